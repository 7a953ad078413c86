#include "linesort/line_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "linesort/input_file.h"
#include "tests/reads.h"
#include "tests/support.h"

namespace {

struct record {
    int64_t start;
    int64_t length;
    bool operator==(const record &o) const { return start == o.start && length == o.length; }
};

void PrintTo(const record &r, std::ostream *os)
{
    *os << "{" << r.start << ", " << r.length << "}";
}

struct indexed {
    index_result result;
    std::vector<record> records;
    int64_t end;
    bool unterminated_last;
};

// Indexes bytes read capacity bytes at a time, from a file or, when
// device is set, as from a device, whose size is not known beforehand;
// a file's bytes after its first block on the given number of threads.
indexed index_bytes(const std::string &bytes, size_t capacity, bool device = false, int threads = 1)
{
    auto path = support::scratch("index") / "in";
    support::write_bytes(path, bytes);
    input_file input;
    EXPECT_EQ(open_input(support::utf8(path).c_str(), &input).result, OPEN_OK);
    pass_settings blocks = PASS_DEFAULTS;
    blocks.block_capacity = capacity;
    blocks.scan_threads = threads;
    blocks.scan_threads_from = 0;
    if (device)
        input.facts.kind = KIND_BLOCK_DEVICE;
    static line_index index;
    index = line_index{};
    indexed out{build_line_index(&input, &index, &blocks).result, {}, index.end, index.unterminated_last};
    close_input(&input);
    for (int32_t k = 0; k < index.count; k++)
        out.records.push_back({index.start[k], index.length[k]});
    return out;
}

using support::repeat;

// Block edges fall everywhere with the small ones.
const size_t capacities[] = {1, 2, 3, 7, 256, INPUT_BLOCK_SIZE};

struct index_case {
    const char *name;
    std::string input;
    std::vector<record> expected;
    bool unterminated_last;
};
const std::vector<index_case> &index_cases()
{
    static const std::vector<index_case> cases = {
        {"empty", "", {}, false},
        {"newlines only", "\n\n\n", {{0, 1}, {1, 1}, {2, 1}}, false},
        {"fruit", "pear\nfig\napple\nkiwi\n", {{0, 5}, {5, 4}, {9, 6}, {15, 5}}, false},
        {"crlf counts as one", "ab\r\ncd\n\r\n", {{0, 3}, {4, 3}, {7, 1}}, false},
        {"lone cr is a character", "a\rb\nab\r", {{0, 4}, {4, 3}}, true},
        {"cr of a crlf at a block edge", repeat('x', 255) + "\r\n" + "y\n", {{0, 256}, {257, 2}}, false},
        {"cr without lf", repeat('x', 255) + "\ry\n", {{0, 258}}, false},
        {"long lines stay whole",
         repeat('a', 600) + "\n" + repeat('b', 255) + "\n" + repeat('c', 256),
         {{0, 601}, {601, 256}, {857, 256}}, true},
        {"nul bytes count", std::string("a\0b\n\0\n", 6), {{0, 4}, {4, 2}}, false},
        {"last line without newline", "abc\nabc", {{0, 4}, {4, 3}}, true},
    };
    return cases;
}

TEST(LineIndex, RecordsAreWholeLinesWithLineEndsCountedOnce)
{
    for (int threads : {1, 2, 8}) {
      for (size_t capacity : capacities) {
        for (const auto &c : index_cases()) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(capacity) + ", " +
                         std::to_string(threads) + " threads");
            indexed got = index_bytes(c.input, capacity, capacity == 3, threads);
            EXPECT_EQ(got.result, INDEX_OK);
            EXPECT_EQ(got.records, c.expected);
            EXPECT_EQ(got.end, static_cast<int64_t>(c.input.size()));
            EXPECT_EQ(got.unterminated_last, c.unterminated_last);
        }
      }
    }
}

// The scanner alone, no file: the same records whatever pieces the
// bytes come in, here every split in two and three pieces of the
// short cases, and pieces of one byte.
TEST(LineIndex, TheScannerGivesTheSameRecordsForAnySplit)
{
    static line_index index;
    auto scan_pieces = [](const std::string &bytes, const std::vector<size_t> &cuts) {
        line_scan scan;
        scan_start(&index, &scan);
        size_t at = 0;
        for (size_t cut : cuts) {
            EXPECT_EQ(scan_bytes(&index, &scan, bytes.data() + at, cut - at), cut - at);
            at = cut;
        }
        EXPECT_EQ(scan_bytes(&index, &scan, bytes.data() + at, bytes.size() - at), bytes.size() - at);
        scan_finish(&index, &scan);
        std::vector<record> records;
        for (int32_t k = 0; k < index.count; k++)
            records.push_back({index.start[k], index.length[k]});
        return records;
    };
    for (const auto &c : index_cases()) {
        const size_t n = c.input.size();
        std::vector<std::vector<size_t>> splits;
        std::vector<size_t> bytes_one_by_one;
        for (size_t i = 1; i < n; i++)
            bytes_one_by_one.push_back(i);
        splits.push_back(bytes_one_by_one);
        for (size_t i = 0; n <= 32 && i <= n; i++)
            for (size_t j = i; j <= n; j++)
                splits.push_back({i, j});
        for (const auto &cuts : splits) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cuts.size()) + " cuts from " +
                         (cuts.empty() ? "none" : std::to_string(cuts[0])));
            EXPECT_EQ(scan_pieces(c.input, cuts), c.expected);
            EXPECT_EQ(index.end, static_cast<int64_t>(n));
            EXPECT_EQ(index.unterminated_last, c.unterminated_last);
        }
    }
    // Past record MAX_RECORDS it takes nothing more.
    const std::string first = support::numbered_lines(1, MAX_RECORDS);
    const std::string more = first + "line 1001\n";
    line_scan scan;
    scan_start(&index, &scan);
    EXPECT_EQ(scan_bytes(&index, &scan, more.data(), more.size()), first.size());
    EXPECT_EQ(scan_bytes(&index, &scan, more.data() + first.size(), 10), 0u);
    EXPECT_EQ(index.count, MAX_RECORDS);
    EXPECT_EQ(index.end, static_cast<int64_t>(first.size()));
}

TEST(LineIndex, StopsAfterTheLastRecordThatFits)
{
    const std::string numbered = support::numbered_lines(1, MAX_RECORDS);
    // With blocks of 256 bytes, lines of 256 bytes put the end of record
    // 1000 on a block edge, so telling whether more follows takes a read
    // past the block.
    std::string aligned;
    for (int k = 0; k < MAX_RECORDS; k++)
        aligned += repeat('z', 255) + "\n";

    struct limit_case {
        const std::string &first_lines;
        std::string rest;
        index_result result;
    };
    const std::vector<limit_case> cases = {
        {numbered, "", INDEX_OK},
        {numbered, "line 1001\n", INDEX_TRUNCATED},
        {numbered, "x", INDEX_TRUNCATED},
        {aligned, "", INDEX_OK},
        {aligned, "\n", INDEX_TRUNCATED},
    };
    for (int threads : {1, 2, 8}) {
      for (size_t capacity : {size_t{256}, INPUT_BLOCK_SIZE}) {
        for (bool device : {false, true}) {
          for (const auto &c : cases) {
            SCOPED_TRACE("rest \"" + c.rest + "\", blocks of " + std::to_string(capacity) +
                         (device ? ", as a device" : "") + ", " + std::to_string(threads) + " threads");
            indexed got = index_bytes(c.first_lines + c.rest, capacity, device, threads);
            EXPECT_EQ(got.result, c.result);
            ASSERT_EQ(got.records.size(), static_cast<size_t>(MAX_RECORDS));
            EXPECT_EQ(got.end, static_cast<int64_t>(c.first_lines.size()));
            EXPECT_FALSE(got.unterminated_last);
          }
        }
      }
    }
}

// A file cut while the first pass reads it, on one thread or several:
// the pass ends where the bytes end, and the input is seen to have
// changed, as the tool then reports.
std::atomic<int> reads_before_cut;
std::string cut_path;
int64_t cutting_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    if (reads_before_cut-- == 0)
        std::filesystem::resize_file(std::filesystem::u8path(cut_path), 10);
    return support::system_read_at(file, buffer, size, offset);
}

TEST(LineIndex, AFileCutDuringThePassIsSeenToHaveChanged)
{
    const std::string bytes = support::numbered_lines(1, 200);
    for (int threads : {1, 2, 8}) {
        for (int reads_before : {0, 1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, cut after " + std::to_string(reads_before) + " reads");
            auto path = support::scratch("cut") / "in";
            support::write_bytes(path, bytes);
            cut_path = support::utf8(path);
            input_file input;
            ASSERT_EQ(open_input(cut_path.c_str(), &input).result, OPEN_OK);
            pass_settings cutting = PASS_DEFAULTS;
            cutting.block_capacity = 64;
            cutting.scan_threads = threads;
            cutting.scan_threads_from = 0;
            reads_before_cut = reads_before;
            static line_index index;
            support::reads_through cut(cutting_read_at);
            EXPECT_EQ(build_line_index(&input, &index, &cutting).result, INDEX_OK);
            EXPECT_LT(index.count, 200);
            EXPECT_FALSE(input_unchanged(&input));
            close_input(&input);
        }
    }
}

}  // namespace
