#include "shortest_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string repeat(char c, size_t n) { return std::string(n, c); }

line_index the_index;
char buffer[LINE_BUFFER_SIZE];

struct sorted {
    write_result result;
    std::string output;
};

// Indexes in, then lets change_input alter the file, then writes.
template <typename Change>
sorted sort_file(const fs::path &dir, const std::string &bytes, Change change_input,
                 const char *line_end = "\n")
{
    support::write_bytes(dir / "in", bytes);
    FILE *input = fopen((dir / "in").string().c_str(), "rb");
    EXPECT_NE(input, nullptr);
    the_index = line_index{};
    EXPECT_NE(build_line_index(input, &the_index, buffer), INDEX_READ_ERROR);
    change_input(dir / "in");
    FILE *output = fopen((dir / "out").string().c_str(), "wb");
    EXPECT_NE(output, nullptr);
    sorted out;
    out.result = write_shortest_first(input, output, &the_index, buffer, line_end);
    fclose(output);
    fclose(input);
    out.output = support::read_bytes(dir / "out");
    return out;
}

sorted sort_bytes(const std::string &bytes, const char *line_end = "\n")
{
    return sort_file(support::scratch("writer"), bytes, [](const fs::path &) {}, line_end);
}

TEST(ShortestFirst, WritesShortestFirstKeepingInputOrderAmongEquals)
{
    const std::string a600 = repeat('a', 600) + "\n";
    const std::string b300 = repeat('b', 300) + "\n";
    const std::string c300 = repeat('c', 300) + "\r\n";  // as long as b300
    struct writer_case {
        const char *name;
        std::string input;
        std::string expected;
    };
    const std::vector<writer_case> cases = {
        {"empty", "", ""},
        {"one line", "only\n", "only\n"},
        {"one length keeps order", "bb\naa\ncc\n", "bb\naa\ncc\n"},
        {"fruit", "pear\nfig\napple\nkiwi\n", "fig\npear\nkiwi\napple\n"},
        {"empty lines first", "x\n\nyy\n\r\n\n", "\n\r\n\nx\nyy\n"},
        {"crlf counts once", "abc\r\nab\nabcd\r\nabc\n", "ab\nabc\r\nabc\nabcd\r\n"},
        {"long lines whole", a600 + b300 + "s\n" + c300, "s\n" + b300 + c300 + a600},
        {"nul bytes copied", std::string("a\0\nb\n\0\0\0\n", 9), std::string("b\na\0\n\0\0\0\n", 9)},
        {"unterminated line last stays so", "a\nbcd", "a\nbcd"},
        {"unterminated line gets a line end", "abcd\nabc", "abc;abcd\n"},
        {"long unterminated line", repeat('q', 700) + "\n" + repeat('r', 500),
         repeat('r', 500) + ";" + repeat('q', 700) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorted got = sort_bytes(c.input, ";");
        EXPECT_EQ(got.result, WRITE_OK);
        EXPECT_EQ(got.output, c.expected);
        for (int32_t k = 0; k < the_index.count; k++)
            EXPECT_EQ(the_index.length[k], 0) << "record " << k;
    }
}

TEST(ShortestFirst, RecordsOfTheSameLengthComeOutInInputOrderAtTheLimit)
{
    std::string input;
    for (int k = 0; k < MAX_RECORDS; k++)
        input += (k % 2 == 0 ? "even " : "odd! ") + std::to_string(k % 10) + "\n";
    sorted got = sort_bytes(input);
    EXPECT_EQ(got.result, WRITE_OK);
    EXPECT_EQ(got.output, input);
}

TEST(ShortestFirst, InputThatChangedIsReportedAndNothingFalseWritten)
{
    const std::string input = "ccc\na\nbb\n";
    struct change_case {
        const char *name;
        std::string now;
        std::string written;  // what stands in the output when it stops
    };
    const std::vector<change_case> cases = {
        {"shrank", "ccc\na\n", "a\n"},
        {"truncated to nothing", "", ""},
        {"a line grew", "ccc\na\nbbbb\n", "a\n"},
        {"a newline removed", "ccc\na\nbbX", "a\n"},
        {"first line shorter", "cc\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorted got = sort_file(support::scratch("changed"), input, [&](const fs::path &in) {
            support::write_bytes(in, c.now);
        });
        EXPECT_EQ(got.result, WRITE_CHANGED);
        EXPECT_EQ(got.output, c.written);
    }
}

TEST(ShortestFirst, ReportsAWriteFailureInsideALongRecord)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    auto dir = support::scratch("full");
    support::write_bytes(dir / "in", repeat('w', 3 << 20) + "\n");
    FILE *input = fopen((dir / "in").string().c_str(), "rb");
    ASSERT_NE(input, nullptr);
    the_index = line_index{};
    ASSERT_EQ(build_line_index(input, &the_index, buffer), INDEX_OK);
    FILE *output = fopen("/dev/full", "wb");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(write_shortest_first(input, output, &the_index, buffer, "\n"), WRITE_OUTPUT_ERROR);
    fclose(output);
    fclose(input);
}

}  // namespace
