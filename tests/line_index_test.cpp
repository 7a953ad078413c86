#include "linesort/line_index.h"

#include <gtest/gtest.h>

#include <vector>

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
// device is set, as from a device, whose size is not known beforehand.
indexed index_bytes(const std::string &bytes, size_t capacity, bool device = false)
{
    auto path = support::scratch("index") / "in";
    support::write_bytes(path, bytes);
    input_file input;
    EXPECT_EQ(open_input(support::utf8(path).c_str(), &input), OPEN_OK);
    input.block_capacity = capacity;
    if (device)
        input.facts.kind = KIND_BLOCK_DEVICE;
    static line_index index;
    index = line_index{};
    indexed out{build_line_index(&input, &index), {}, index.end, index.unterminated_last};
    close_input(&input);
    for (int32_t k = 0; k < index.count; k++)
        out.records.push_back({index.start[k], index.length[k]});
    return out;
}

using support::repeat;

// Block edges fall everywhere with the small ones.
const size_t capacities[] = {1, 2, 3, 7, 256, INPUT_BLOCK_SIZE};

TEST(LineIndex, RecordsAreWholeLinesWithLineEndsCountedOnce)
{
    struct index_case {
        const char *name;
        std::string input;
        std::vector<record> expected;
        bool unterminated_last;
    };
    const std::vector<index_case> cases = {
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
    for (size_t capacity : capacities) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(capacity));
            indexed got = index_bytes(c.input, capacity, capacity == 3);
            EXPECT_EQ(got.result, INDEX_OK);
            EXPECT_EQ(got.records, c.expected);
            EXPECT_EQ(got.end, static_cast<int64_t>(c.input.size()));
            EXPECT_EQ(got.unterminated_last, c.unterminated_last);
        }
    }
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
    for (size_t capacity : {size_t{256}, INPUT_BLOCK_SIZE}) {
        for (bool device : {false, true}) {
          for (const auto &c : cases) {
            SCOPED_TRACE("rest \"" + c.rest + "\", blocks of " + std::to_string(capacity) +
                         (device ? ", as a device" : ""));
            indexed got = index_bytes(c.first_lines + c.rest, capacity, device);
            EXPECT_EQ(got.result, c.result);
            ASSERT_EQ(got.records.size(), static_cast<size_t>(MAX_RECORDS));
            EXPECT_EQ(got.end, static_cast<int64_t>(c.first_lines.size()));
            EXPECT_FALSE(got.unterminated_last);
          }
        }
    }
}

}  // namespace
