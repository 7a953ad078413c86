// The tool as a user meets it, alike on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "linesort/files.h"
#include "linesort/platform.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using support::read_file;
using support::write_bytes;

std::string first_lines_sorted()
{
    // "line 1".."line 9" are shortest, then the two-digit and the
    // three-digit numbers, each group in input order.
    return support::numbered_lines(1, 9) + support::numbered_lines(10, 90) +
           support::numbered_lines(100, 900) + support::numbered_lines(1000, 1);
}

void make_folder(const fs::path &dir) { fs::create_directory(dir / "sub"); }

TEST(EndToEnd, ArgumentsAndOpening)
{
    const std::string usage = "usage: linesort INPUT OUTPUT";
    const std::vector<e2e_case> cases = {
        {"no names", {}, fruit, std::nullopt, 1, ENTER, usage, std::nullopt},
        {"one name", {"in.txt"}, fruit, std::nullopt, 1, ENTER, usage, std::nullopt},
        {"three names", {"in.txt", "out.txt", "more.txt"}, fruit, std::nullopt, 1, ENTER, usage, std::nullopt},
        {"sorts", {"in.txt", "out.txt"}, fruit, std::nullopt, 0, "", "", fruit_sorted},
        {"replaces an output", {"in.txt", "out.txt"}, fruit, "old content\n", 0, "", "", fruit_sorted},
        {"empty input", {"in.txt", "out.txt"}, "", std::nullopt, 0, "", "", ""},
        {"empty input over an output", {"in.txt", "out.txt"}, "", "old\n", 0, "", "", ""},
        {"missing input keeps the output", {"missing.txt", "out.txt"}, std::nullopt, "keep\n", 1,
         NOT_OPENED, "linesort: missing.txt: No such file or directory", "keep\n"},
        {"missing input creates no output", {"missing.txt", "out.txt"}, std::nullopt, std::nullopt, 1,
         NOT_OPENED, "linesort: missing.txt: No such file or directory", std::nullopt},
        {"input is a folder", {"sub", "out.txt"}, std::nullopt, "keep\n", 1, NOT_OPENED,
         "linesort: sub: Is a directory", "keep\n", make_folder},
        {"output of no name", {"in.txt", quote("")}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: : No such file or directory", std::nullopt},
        {"output in a missing folder", {"in.txt", quote("nowhere/out.txt")}, fruit, std::nullopt, 1,
         NOT_OPENED, "linesort: nowhere/out.txt: No such file or directory", std::nullopt},
        {"output is a folder", {"in.txt", "sub"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: sub: Is a directory", std::nullopt, make_folder},
        {"output names a folder", {"in.txt", quote("sub/")}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: sub/: Is a directory", std::nullopt, make_folder},
        {"same name twice", {"in.txt", "in.txt"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: in.txt: is the input file", std::nullopt},
        {"same file by another spelling", {"in.txt", quote("sub/../in.txt")}, fruit, std::nullopt, 1,
         NOT_OPENED, "linesort: sub/../in.txt: is the input file", std::nullopt, make_folder},
        {"hard link to the input", {"in.txt", "link"}, fruit, std::nullopt, 1, NOT_OPENED,
         "linesort: link: is the input file", std::nullopt,
         [](const fs::path &dir) { fs::create_hard_link(dir / "in.txt", dir / "link"); }},
        {"more than 1000 lines", {"in.txt", "out.txt"}, support::numbered_lines(1, 1200) + "no newline",
         std::nullopt, 1, "", "linesort: in.txt: more than 1000 lines", first_lines_sorted()},
        // The file's other names keep showing it: it is written in place.
        {"hard-linked output", {"in.txt", "out.txt"}, fruit, "old\n", 0, "", "", fruit_sorted,
         [](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); },
         [](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), fruit_sorted); }},
        // An output longer than the one it overwrites in place, and shorter.
        {"in place, shorter", {"in.txt", "out.txt"}, fruit, std::string(100, 'o'), 0, "", "", fruit_sorted,
         [](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); }},
        {"a missing name with a tab", {quote("a\tb"), "out.txt"}, std::nullopt, std::nullopt, 1, NOT_OPENED,
         "linesort: a\\tb: ", std::nullopt},
    };
    for (const auto &c : cases)
        check(c);

    // Every argument is a file name, whatever it begins with.
    fs::path dir = support::scratch("dashes");
    write_bytes(dir / "-in", "bb\na\n");
    write_bytes(dir / "--out", "old\n");
    outcome got = run(dir, {"-in", "--out"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(dir / "--out"), "a\nbb\n");
}

TEST(EndToEnd, NamesOutsideAscii)
{
    const std::string omega = "\xCF\x89\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1.txt";  // ωμέγα.txt
    const std::string file = "\xE6\x96\x87\xE4\xBB\xB6.txt";                   // 文件.txt
    const std::string emoji = "\xF0\x9F\x98\x80.txt";                          // an emoji
    const std::string missing = "\xCE\xBB\xCE\xB5\xCE\xAF\xCF\x80\xCE\xB5\xCE\xB9.txt";  // λείπει.txt
    const std::string folder = "\xCF\x86\xCE\xAC\xCE\xBA\xCE\xB5\xCE\xBB\xCE\xBF\xCF\x82";  // φάκελος
    auto at = [](const fs::path &dir, const std::string &name) { return dir / fs::u8path(name); };
    const std::string alpha = "\xCE\xB1.txt";                                     // α.txt
    const std::vector<e2e_case> cases = {
        {"input", {quote(omega), "out.txt"}, std::nullopt, std::nullopt, 0, "", "", fruit_sorted,
         [&](const fs::path &dir) { write_bytes(at(dir, omega), fruit); }},
        {"output replacing a file", {"in.txt", quote(file)}, fruit, std::nullopt, 0, "", "", std::nullopt,
         [&](const fs::path &dir) { write_bytes(at(dir, file), "old\n"); },
         [&](const fs::path &dir) { EXPECT_EQ(read_file(at(dir, file)), fruit_sorted); }},
        // A code page would take the name for a.txt's.
        {"input with a look-alike", {quote(alpha), "out.txt"}, std::nullopt, std::nullopt, 0, "", "",
         fruit_sorted,
         [&](const fs::path &dir) {
             write_bytes(at(dir, alpha), fruit);
             write_bytes(dir / "a.txt", "zz\nz\n");
         }},
        {"output with a look-alike", {"in.txt", quote(alpha)}, fruit, std::nullopt, 0, "", "", std::nullopt,
         [&](const fs::path &dir) {
             write_bytes(at(dir, alpha), "old\n");
             write_bytes(dir / "a.txt", "other\n");
         },
         [&](const fs::path &dir) {
             EXPECT_EQ(read_file(at(dir, alpha)), fruit_sorted);
             EXPECT_EQ(read_file(dir / "a.txt"), "other\n");
         }},
        {"emoji", {quote(emoji), quote(emoji + ".out")}, std::nullopt, std::nullopt, 0, "", "", std::nullopt,
         [&](const fs::path &dir) { write_bytes(at(dir, emoji), fruit); },
         [&](const fs::path &dir) { EXPECT_EQ(read_file(at(dir, emoji + ".out")), fruit_sorted); }, "",
         {emoji + ".out"}},
        {"missing input", {quote(missing), "out.txt"}, std::nullopt, std::nullopt, 1, NOT_OPENED,
         "linesort: " + missing + ": No such file or directory", std::nullopt},
        {"folder", {quote(folder + "/in.txt"), quote(folder + "/" + omega)}, std::nullopt, std::nullopt, 0, "",
         "", std::nullopt,
         [&](const fs::path &dir) {
             fs::create_directory(at(dir, folder));
             write_bytes(at(dir, folder) / "in.txt", fruit);
         },
         [&](const fs::path &dir) { EXPECT_EQ(read_file(at(at(dir, folder), omega)), fruit_sorted); }, "",
         {folder + "/" + omega}},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEnd, LongNames)
{
    // Past the 260 characters of MAX_PATH, in folders and in the last
    // part.
    const std::string part(120, 'n');
    const std::string deep = part + "/" + part + "/" + part;
    const std::vector<e2e_case> cases = {
        {"deep folders", {quote(deep + "/in.txt"), quote(deep + "/out.txt")}, std::nullopt, std::nullopt, 0, "",
         "", std::nullopt,
         [&](const fs::path &dir) {
             fs::create_directories(dir / deep);
             write_bytes(dir / deep / "in.txt", fruit);
             write_bytes(dir / deep / "out.txt", "old\n");
         },
         [&](const fs::path &dir) { EXPECT_EQ(read_file(dir / deep / "out.txt"), fruit_sorted); }},
        {"a long last part", {"in.txt", quote(part + part)}, fruit, std::nullopt, 0, "", "", std::nullopt, {},
         [&](const fs::path &dir) { EXPECT_EQ(read_file(dir / (part + part)), fruit_sorted); }, "", {part + part}},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEnd, LineEndsAndLinesWithoutNewline)
{
    const std::string eol = PLATFORM_LINE_END;
    const std::vector<e2e_case> cases = {
        {"crlf file", {"in.txt", "out.txt"}, "pear\r\nfig\r\napple\r\nkiwi\r\n", std::nullopt, 0, "", "",
         "fig\r\npear\r\nkiwi\r\napple\r\n"},
        {"lf file", {"in.txt", "out.txt"}, fruit, std::nullopt, 0, "", "", fruit_sorted},
        {"mixed file", {"in.txt", "out.txt"}, "pear\r\nfig\napple\nkiwi\r\n\r\n\n", std::nullopt, 0, "", "",
         "\r\n\nfig\npear\r\nkiwi\r\napple\n"},
        {"lone cr counts", {"in.txt", "out.txt"}, "ab\rc\nabcd\n", std::nullopt, 0, "", "", "ab\rc\nabcd\n"},
        {"unterminated line not last", {"in.txt", "out.txt"}, "abcd\nabc", std::nullopt, 0, "", "",
         "abc" + eol + "abcd\n"},
        {"unterminated line last", {"in.txt", "out.txt"}, "a\nbcd", std::nullopt, 0, "", "", "a\nbcd"},
        {"nul bytes", {"in.txt", "out.txt"}, std::string("\0\0\0\n\0\n", 6), std::nullopt, 0, "", "",
         std::string("\0\n\0\0\0\n", 6)},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEnd, RecordsAroundTheBlockAndTheKernelCopy)
{
    // An input of exactly one block, one a byte longer, and records of
    // 64 KiB and a byte either side, short lines among them.
    auto line = [](char c, size_t size) { return std::string(size - 1, c) + "\n"; };
    const size_t block = INPUT_BLOCK_SIZE;
    const size_t copy = KERNEL_COPY_FROM;
    const std::string one_block = line('a', block - 3) + line('b', 3);
    const std::string longer = line('a', block - 2) + line('b', 3);
    const std::string around = line('x', copy + 1) + "s\n" + line('y', copy) + line('z', copy - 1) + "t\r\n";
    const std::vector<e2e_case> cases = {
        {"one block", {"in.txt", "out.txt"}, one_block, std::nullopt, 0, "", "", line('b', 3) + line('a', block - 3)},
        {"a byte more", {"in.txt", "out.txt"}, longer, std::nullopt, 0, "", "", line('b', 3) + line('a', block - 2)},
        {"about 64 KiB", {"in.txt", "out.txt"}, around, "old\n", 0, "", "",
         "s\nt\r\n" + line('z', copy - 1) + line('y', copy) + line('x', copy + 1)},
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEnd, RunsIntoOneFileWrittenInPlaceTakeTurns)
{
    // Runs at once into a file with a second name, each from an input of
    // its own: each ends well, and the file is what one of them wrote.
    fs::path dir = support::scratch("turns");
    const int runs = 16;
    std::vector<std::string> sorted(runs);
    for (int k = 0; k < runs; k++) {
        std::string text;
        for (int n = 0; n < 200; n++) {
            size_t size = 1 + static_cast<size_t>((n * 7919 + k * 104729) % 20000);
            text += std::string(size, static_cast<char>('a' + k)) + "\n";
        }
        write_bytes(dir / ("in" + std::to_string(k) + ".txt"), text);
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at) + 1;
            lines.push_back(text.substr(at, end - at));
            at = end;
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
        for (const auto &line : lines)
            sorted[k] += line;
    }
    write_bytes(dir / "out.txt", "old\n");
    fs::create_hard_link(dir / "out.txt", dir / "other.txt");
    std::vector<int> status(runs, -1);
    std::vector<std::thread> threads;
    for (int k = 0; k < runs; k++)
        threads.emplace_back([&, k] {
            const std::string in = support::utf8(dir / ("in" + std::to_string(k) + ".txt"));
            const std::string out = support::utf8(dir / "out.txt");
            status[k] = run_shell(quote(support::utf8(tool())) + " " + quote(in) + " " + quote(out));
        });
    for (auto &thread : threads)
        thread.join();
    for (int k = 0; k < runs; k++)
        EXPECT_EQ(status[k], 0) << "run " << k;
    std::string got = support::read_bytes(dir / "out.txt");
    EXPECT_NE(std::find(sorted.begin(), sorted.end(), got), sorted.end()) << "the file is what no run wrote";
    EXPECT_EQ(support::read_bytes(dir / "other.txt"), got);
}

}  // namespace
