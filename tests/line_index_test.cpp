#include "line_index.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support.h"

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
};

indexed index_bytes(const std::string &name, const std::string &bytes)
{
    auto path = support::scratch("index-" + name) / "in";
    support::write_bytes(path, bytes);
    FILE *input = fopen(path.string().c_str(), "rb");
    EXPECT_NE(input, nullptr);
    static line_index index;
    index = line_index{};
    char buffer[LINE_BUFFER_SIZE];
    indexed out;
    out.result = build_line_index(input, &index, buffer);
    fclose(input);
    for (int32_t k = 0; k < index.count; k++)
        out.records.push_back({index.start[k], index.length[k]});
    return out;
}

struct index_case {
    const char *name;
    std::string input;
    std::vector<record> expected;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(LineIndex, RecordsAreWholeLinesWithLineEndsCountedOnce)
{
    const std::vector<index_case> cases = {
        {"empty", "", {}},
        {"newlines only", "\n\n\n", {{0, 1}, {1, 1}, {2, 1}}},
        {"fruit", "pear\nfig\napple\nkiwi\n", {{0, 5}, {5, 4}, {9, 6}, {15, 5}}},
        {"crlf counts as one", "ab\r\ncd\n\r\n", {{0, 3}, {4, 3}, {7, 1}}},
        {"lone cr is a character", "a\rb\nab\r", {{0, 4}, {4, 3}}},
        {"cr of a crlf at a block edge", repeat('x', 255) + "\r\n" + "y\n", {{0, 256}, {257, 2}}},
        {"cr ending a block, no lf", repeat('x', 255) + "\ry\n", {{0, 258}}},
        {"long lines stay whole",
         repeat('a', 600) + "\n" + repeat('b', 255) + "\n" + repeat('c', 256),
         {{0, 601}, {601, 256}, {857, 256}}},
        {"nul bytes count", std::string("a\0b\n\0\n", 6), {{0, 4}, {4, 2}}},
        {"last line without newline", "abc\nabc", {{0, 4}, {4, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        indexed got = index_bytes("table", c.input);
        EXPECT_EQ(got.result, INDEX_OK);
        EXPECT_EQ(got.records, c.expected);
    }
}

TEST(LineIndex, StopsAfterTheLastRecordThatFits)
{
    const std::string numbered = support::numbered_lines(1, MAX_RECORDS);
    // Lines of 256 bytes put the end of record 1000 on a block boundary,
    // so telling whether more follows takes one more read.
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        indexed got = index_bytes("limit", c.first_lines + c.rest);
        EXPECT_EQ(got.result, c.result);
        ASSERT_EQ(got.records.size(), static_cast<size_t>(MAX_RECORDS));
        const record &last = got.records.back();
        EXPECT_EQ(last.start + last.length, static_cast<int64_t>(c.first_lines.size()));
    }
}

}  // namespace
