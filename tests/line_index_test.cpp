#include "linesort/line_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "linesort/input_file.h"
#include "linesort/order.h"
#include "tests/reads.h"
#include "tests/support.h"

namespace {

struct record {
    int64_t start;
    int64_t length;
    bool operator==(const record &o) const { return start == o.start && length == o.length; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// record; without it a failed comparison would not show the fields by name.
void PrintTo(const record &r, std::ostream *os)
{
    *os << "{" << r.start << ", " << r.length << "}";
}

// A copy of what the tests compare, since index_bytes reuses one static index and the next call
// overwrites it.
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
    // A start counts raw bytes, while a length counts a line end as one, so the two need not add
    // up to the next start. In "ab\r\ncd\n\r\n" the first line fills bytes 0 to 3 but has length
    // 3, and the next starts at 4. A last line without a newline has only its own bytes:
    // "abc\nabc" ends in {4, 3}. The case with NUL bytes passes its size, 6, because a plain
    // literal would end at the first NUL.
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
            // Blocks of 3 bytes stand for the device runs; the other capacities read the input as
            // a file.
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
    // Cuts are offsets in rising order, each the end of one piece; what follows the last cut is
    // the final piece. Equal cuts, or a cut at 0, give an empty piece, which must change nothing.
    auto scan_pieces = [](const std::string &bytes, const std::vector<size_t> &cuts) {
        line_scan scan;
        // The index is not cleared between splits here, so starting a scan has to drop the records
        // of the one before.
        scan_start(&index, &scan);
        size_t at = 0;
        for (size_t cut : cuts) {
            EXPECT_EQ(scan_bytes(&index, &scan, bytes.data() + at, cut - at), cut - at);
            at = cut;
        }
        EXPECT_EQ(scan_bytes(&index, &scan, bytes.data() + at, bytes.size() - at), bytes.size() - at);
        // The scanner is never told the total size, so this call is what tells it that a last line
        // without a newline is complete.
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
        // Pairs grow with the square of the size: 20 bytes give 231 and 32 give 561. Longer cases
        // are only fed byte by byte.
        for (size_t i = 0; n <= 32 && i <= n; i++)
            for (size_t j = i; j <= n; j++)
                splits.push_back({i, j});
        for (const auto &cuts : splits) {
            // The empty input has no cuts in its first split, so cuts[0] may not be read there.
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
    // The count returned falls short of the size given, which is how a caller learns that the
    // index is full.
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

    // first_lines is a reference, so numbered and aligned must outlive the cases.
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
            // Holds for the rest "x" too: the unfinished line lies past the last record kept, so
            // it leaves no mark on the index.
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
            EXPECT_TRUE(look_at_input(&input).changed);
            close_input(&input);
        }
    }
}

// A thousand long lines, a few to a block, and then a tail without a
// newline as long as a file gets: the first pass, on any number of
// threads, reads no more than a block a thread past the lines.  The
// file systems here take 10 GiB but not 8 EiB: that tail is made of
// zeros read past the file's end, as a sparse file's would be.
int64_t zeros_from = INT64_MAX;
int64_t reading_a_tail_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    if (offset < zeros_from)
        return support::system_read_at(file, buffer, size, offset);
    memset(buffer, 0, size);
    return static_cast<int64_t>(size);
}

TEST(LineIndex, ReadsNoFurtherThanABlockAThreadPastTheRecords)
{
    std::string lines;
    for (int k = 0; k < MAX_RECORDS; k++)
        lines += repeat(static_cast<char>('a' + k % 26), 41940 + k % 7) + "\n";
    auto path = support::scratch("tail") / "in";
    support::write_bytes(path, lines);
    const int64_t ten_gib = int64_t{10} << 30;
    struct tail_case {
        const char *name;
        int64_t size;  // of the whole input
        bool real;     // the file is made that long, else its tail is zeros read past its end
    };
    const tail_case tails[] = {
        {"10 GiB", static_cast<int64_t>(lines.size()) + ten_gib, true},
        {"8 EiB", INT64_MAX, false},
    };
    for (const auto &tail : tails) {
        std::filesystem::resize_file(path, static_cast<uintmax_t>(tail.real ? tail.size : lines.size()));
        for (int threads : {2, 8}) {
            SCOPED_TRACE(std::string(tail.name) + " tail, " + std::to_string(threads) + " threads");
            input_file input;
            ASSERT_EQ(open_input(support::utf8(path).c_str(), &input).result, OPEN_OK);
            ASSERT_EQ(input.facts.size, tail.real ? tail.size : static_cast<int64_t>(lines.size()));
            input.facts.size = tail.size;
            zeros_from = tail.real ? INT64_MAX : static_cast<int64_t>(lines.size());
            support::bytes_read_at = 0;
            pass_settings counted = PASS_DEFAULTS;
            counted.scan_threads = threads;
            static line_index index;
            {
                support::reads_through tail_reads(reading_a_tail_at);
                EXPECT_EQ(build_line_index(&input, &index, &counted).result, INDEX_TRUNCATED);
            }
            close_input(&input);
            EXPECT_EQ(index.count, MAX_RECORDS);
            EXPECT_EQ(index.end, static_cast<int64_t>(lines.size()));
            EXPECT_EQ(index.length[MAX_RECORDS - 1], 41940 + (MAX_RECORDS - 1) % 7 + 1);
            // The bytes before a block whose first byte is a newline are
            // read too, one each.
            EXPECT_LE(support::bytes_read_at.load(),
                      static_cast<int64_t>(lines.size()) + threads * static_cast<int64_t>(INPUT_BLOCK_SIZE) + 4096);
        }
    }
    std::filesystem::remove(path);
}

// A read that fails on any thread of the first pass fails the pass, on
// two threads or eight.  The reads of the calling thread wait until one
// of another thread has failed, so that the failure is never the calling
// thread's own.
std::thread::id calling_thread;
std::atomic<bool> other_thread_failed;
int64_t failing_on_other_threads(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    if (std::this_thread::get_id() != calling_thread) {
        other_thread_failed = true;
        errno = EIO;
        return -1;
    }
    while (offset > 0 && !other_thread_failed)
        std::this_thread::yield();
    return support::system_read_at(file, buffer, size, offset);
}

TEST(LineIndex, AReadErrorOnAnyThreadFailsThePass)
{
    auto path = support::scratch("failing") / "in";
    support::write_bytes(path, support::numbered_lines(1, 200));
    for (int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        input_file input;
        ASSERT_EQ(open_input(support::utf8(path).c_str(), &input).result, OPEN_OK);
        pass_settings failing = PASS_DEFAULTS;
        failing.block_capacity = 64;
        failing.scan_threads = threads;
        failing.scan_threads_from = 0;
        calling_thread = std::this_thread::get_id();
        other_thread_failed = false;
        static line_index index;
        support::reads_through failing_reads(failing_on_other_threads);
        index_outcome indexed = build_line_index(&input, &index, &failing);
        EXPECT_EQ(indexed.result, INDEX_READ_ERROR);
        EXPECT_EQ(indexed.error, EIO);
        EXPECT_TRUE(other_thread_failed);
        close_input(&input);
    }
}

// Lengths of 4 GiB and more, in an index made by hand: ordered on all
// their bits, equal ones in input order.
TEST(Order, LengthsPast32BitsAreOrderedOnAllTheirBits)
{
    const int64_t four_gib = int64_t{1} << 32;
    struct order_case {
        const char *name;
        std::vector<int64_t> lengths;
        std::vector<int32_t> expected;
    };
    const order_case cases[] = {
        {"low bits alike", {four_gib + 2, 2}, {1, 0}},
        {"low bits in the other order", {four_gib + 1, 2, four_gib, 1}, {3, 1, 2, 0}},
        {"equal long lengths keep input order", {four_gib + 7, 7, four_gib + 7, 8}, {1, 3, 0, 2}},
        {"only the top bytes differ", {int64_t{3} << 56, int64_t{1} << 40, int64_t{2} << 56, int64_t{1} << 33},
         {3, 1, 2, 0}},
    };
    static line_index index;
    static write_order order;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        index = line_index{};
        index.count = static_cast<int32_t>(c.lengths.size());
        for (size_t k = 0; k < c.lengths.size(); k++)
            index.length[k] = c.lengths[k];
        order_shortest_first(&index, &order);
        EXPECT_EQ(std::vector<int32_t>(order.record, order.record + order.count), c.expected);
    }
}

}  // namespace
