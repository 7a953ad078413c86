// Runs the built tool on real files, as a user would, and checks the
// output's bytes, both standard streams, the exit status, and what is
// left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using support::read_bytes;
using support::write_bytes;

const bool windows = strcmp(PLATFORM_NAME, "windows") == 0;

// The tool sits in the folder the tests start in.
const fs::path tool = fs::current_path() / LINESORT_BINARY;

const char ENTER[] = "ENTER FILE NAMES FIRST!!!\n";
const char NOT_OPENED[] = "ERROR FILE NOT OPENED!!!\n";

// What a text stream makes of s on this platform.
std::string text(const std::string &s)
{
    if (!windows)
        return s;
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool with args in dir, its standard streams caught in files.
outcome run(const fs::path &dir, const std::vector<std::string> &args)
{
    std::string command = tool.string();
    for (const auto &arg : args)
        command += " " + arg;
    command += " >stdout.txt 2>stderr.txt";
    fs::path was = fs::current_path();
    fs::current_path(dir);
    int status = std::system(command.c_str());
    fs::current_path(was);
    // system() gives the wait status on POSIX and the exit code on Windows.
    outcome o{status > 255 ? status >> 8 : status, read_bytes(dir / "stdout.txt"),
              read_bytes(dir / "stderr.txt")};
    fs::remove(dir / "stdout.txt");
    fs::remove(dir / "stderr.txt");
    return o;
}

std::string first_lines_sorted()
{
    // "line 1".."line 9" are shortest, then the two-digit and the
    // three-digit numbers, each group in input order.
    return support::numbered_lines(1, 9) + support::numbered_lines(10, 90) +
           support::numbered_lines(100, 900) + support::numbered_lines(1000, 1);
}

struct e2e_case {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::string> input;     // in.txt, when given
    std::optional<std::string> existing;  // out.txt before the run, when given
    int status;
    std::string message;                  // standard output
    std::string diagnostic;               // how standard error starts
    std::optional<std::string> output;    // out.txt after the run; none: absent
    std::function<void(const fs::path &)> setup;  // more to lay out, on POSIX
};

void check(const e2e_case &c)
{
    SCOPED_TRACE(c.name);
    fs::path dir = support::scratch(std::string("e2e-") + c.name);
    if (c.input)
        write_bytes(dir / "in.txt", *c.input);
    if (c.existing)
        write_bytes(dir / "out.txt", *c.existing);
    if (c.setup)
        c.setup(dir);
    std::vector<std::string> names = {"out.txt"};
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());

    outcome got = run(dir, c.args);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, text(c.message));
    if (c.diagnostic.empty()) {
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_EQ(got.err.rfind(c.diagnostic, 0), 0U) << got.err;
        EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    }
    if (c.output) {
        EXPECT_EQ(read_bytes(dir / "out.txt"), *c.output);
    } else {
        EXPECT_FALSE(fs::exists(dir / "out.txt"));
    }
    if (c.input) {
        EXPECT_EQ(read_bytes(dir / "in.txt"), *c.input) << "the input changed";
    }
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "left behind: " << name;
    }
}

const std::string fruit = "pear\nfig\napple\nkiwi\n";
const std::string fruit_sorted = "fig\npear\nkiwi\napple\n";

TEST(EndToEnd, ArgumentsAndOpening)
{
    const std::vector<e2e_case> cases = {
        {"no names", {}, fruit, std::nullopt, 1, ENTER, "usage: linesort INPUT OUTPUT", std::nullopt, {}},
        {"one name", {"in.txt"}, fruit, std::nullopt, 1, ENTER, "usage: linesort INPUT OUTPUT",
         std::nullopt, {}},
        {"three names", {"in.txt", "out.txt", "more.txt"}, fruit, std::nullopt, 1, ENTER,
         "usage: linesort INPUT OUTPUT", std::nullopt, {}},
        {"sorts", {"in.txt", "out.txt"}, fruit, std::nullopt, 0, "", "", fruit_sorted, {}},
        {"replaces an output", {"in.txt", "out.txt"}, fruit, "old content\n", 0, "", "", fruit_sorted, {}},
        {"empty input", {"in.txt", "out.txt"}, "", std::nullopt, 0, "", "", "", {}},
        {"missing input keeps the output", {"missing.txt", "out.txt"}, std::nullopt, "keep\n", 1,
         NOT_OPENED, "linesort: missing.txt: ", "keep\n", {}},
        {"missing input creates no output", {"missing.txt", "out.txt"}, std::nullopt, std::nullopt, 1,
         NOT_OPENED, "linesort: missing.txt: ", std::nullopt, {}},
        {"input is a folder", {"sub", "out.txt"}, std::nullopt, "keep\n", 1, NOT_OPENED,
         "linesort: sub: ", "keep\n", [](const fs::path &dir) { fs::create_directory(dir / "sub"); }},
        {"output in a missing folder", {"in.txt", "nowhere/out.txt"}, fruit, std::nullopt, 1,
         NOT_OPENED, "linesort: nowhere/out.txt: ", std::nullopt, {}},
        {"output is a folder", {"in.txt", "sub"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: sub: ", std::nullopt, [](const fs::path &dir) { fs::create_directory(dir / "sub"); }},
        {"same name twice", {"in.txt", "in.txt"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: in.txt: is the input file", std::nullopt, {}},
        {"same file by another spelling", {"in.txt", "sub/../in.txt"}, fruit, std::nullopt, 1,
         NOT_OPENED, "linesort: sub/../in.txt: is the input file", std::nullopt,
         [](const fs::path &dir) { fs::create_directory(dir / "sub"); }},
        {"more than 1000 lines", {"in.txt", "out.txt"}, support::numbered_lines(1, 1200) + "no newline",
         std::nullopt, 1, "", "linesort: in.txt: more than 1000 lines", first_lines_sorted(), {}},
    };
    for (const auto &c : cases)
        check(c);

    // Every argument is a file name, whatever it begins with.
    fs::path dir = support::scratch("dashes");
    write_bytes(dir / "-in", "bb\na\n");
    write_bytes(dir / "--out", "old\n");
    outcome got = run(dir, {"-in", "--out"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_bytes(dir / "--out"), "a\nbb\n");
}

TEST(EndToEnd, LineEndsAndLinesWithoutNewline)
{
    const std::string eol = PLATFORM_LINE_END;
    const std::vector<e2e_case> cases = {
        {"crlf file", {"in.txt", "out.txt"}, "pear\r\nfig\r\napple\r\nkiwi\r\n", std::nullopt, 0, "", "",
         "fig\r\npear\r\nkiwi\r\napple\r\n", {}},
        {"lf file", {"in.txt", "out.txt"}, fruit, std::nullopt, 0, "", "", fruit_sorted, {}},
        {"mixed file", {"in.txt", "out.txt"}, "pear\r\nfig\napple\nkiwi\r\n\r\n\n", std::nullopt, 0, "",
         "", "\r\n\nfig\npear\r\nkiwi\r\napple\n", {}},
        {"lone cr counts", {"in.txt", "out.txt"}, "ab\rc\nabcd\n", std::nullopt, 0, "", "",
         "ab\rc\nabcd\n", {}},
        {"unterminated line not last", {"in.txt", "out.txt"}, "abcd\nabc", std::nullopt, 0, "", "",
         "abc" + eol + "abcd\n", {}},
        {"unterminated line last", {"in.txt", "out.txt"}, "a\nbcd", std::nullopt, 0, "", "", "a\nbcd", {}},
        {"nul bytes", {"in.txt", "out.txt"}, std::string("\0\0\0\n\0\n", 6), std::nullopt, 0, "", "",
         std::string("\0\n\0\0\0\n", 6), {}},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEnd, PosixFilesAndFailures)
{
    if (windows)
        GTEST_SKIP() << "links, FIFOs and devices as POSIX has them";
    const std::vector<e2e_case> cases = {
        {"symbolic link to the input", {"in.txt", "link"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: link: is the input file", std::nullopt,
         [](const fs::path &dir) { fs::create_symlink("in.txt", dir / "link"); }},
        {"hard link to the input", {"in.txt", "link"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: link: is the input file", std::nullopt,
         [](const fs::path &dir) { fs::create_hard_link(dir / "in.txt", dir / "link"); }},
        {"input from a fifo", {"fifo", "out.txt"}, std::nullopt, "keep\n", 1, "",
         "linesort: fifo: not a regular file", "keep\n",
         [](const fs::path &dir) {
             ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
         }},
        {"write error inside a long line", {"in.txt", "/dev/full"},
         "short\n" + std::string(900000, 'w') + "\n", std::nullopt, 1, "",
         "linesort: /dev/full: No space left on device", std::nullopt, {}},
        {"read error", {"/proc/self/mem", "out.txt"}, std::nullopt, "keep\n", 1, "",
         "linesort: /proc/self/mem: Input/output error", "keep\n", {}},
        {"output through a symbolic link", {"in.txt", "link"}, fruit, "old\n", 0, "", "", fruit_sorted,
         [](const fs::path &dir) { fs::create_symlink("out.txt", dir / "link"); }},
    };
    for (const auto &c : cases)
        check(c);

    // A replaced output keeps its permissions.
    fs::path dir = support::scratch("mode");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(dir / "out.txt", mode);
    EXPECT_EQ(run(dir, {"in.txt", "out.txt"}).status, 0);
    EXPECT_EQ(read_bytes(dir / "out.txt"), fruit_sorted);
    EXPECT_EQ(fs::status(dir / "out.txt").permissions(), mode);
}

}  // namespace
