// The tool as a user meets it, alike on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "linesort/passes.h"
#include "linesort/platform.h"
#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using support::read_file;
using support::write_bytes;

// Checks the linesort program from outside: its exit status, its messages and the files it leaves.
// Most cases are rows built with chained calls, naming the arguments, the files laid out
// beforehand and the expected result; functions return them as vectors, and a parameterised suite
// for each vector hands its rows one at a time to check(). The two tests at the end do without
// rows, because they need several processes at once: they prepare inputs with known sorted forms,
// start one run per input on its own thread, and accept the output only if it equals one of those
// forms in full.
std::string first_lines_sorted()
{
    // "line 1".."line 9" are shortest, then the two-digit and the
    // three-digit numbers, each group in input order.
    return support::numbered_lines(1, 9) + support::numbered_lines(10, 90) +
           support::numbered_lines(100, 900) + support::numbered_lines(1000, 1);
}

// Makes "sub" only, so dir must already exist. The row that spells the input "sub/../in.txt" needs
// it too: POSIX resolves ".." through the folder, and without "sub" the name would lead nowhere
// instead of to the input.
void make_folder(const fs::path &dir) { fs::create_directory(dir / "sub"); }

// The failing rows that lay out an old output also expect its text afterwards, so a tool that
// emptied the output before finding the input unusable would fail them. The two hard-link rows for
// out.txt differ in length: fruit_sorted goes over 4 bytes in one and over 100 in the other, where
// a missed cut would leave a tail of 'o'.
std::vector<e2e_case> arguments_and_opening()
{
    // Written without a final newline, like the other messages handed to fails(); the help text
    // further down carries its own.
    const std::string usage = "usage: linesort INPUT OUTPUT";
    return {
        row("no names").args({}).input(fruit).fails(ENTER, usage),
        row("one name").args({"in.txt"}).input(fruit).fails(ENTER, usage),
        row("three names").args({"in.txt", "out.txt", "more.txt"}).input(fruit).fails(ENTER, usage),
        row("sorts").input(fruit).output(fruit_sorted),
        row("replaces an output").input(fruit).existing("old content\n").output(fruit_sorted),
        row("empty input").input("").output(""),
        row("empty input over an output").input("").existing("old\n").output(""),
        row("missing input keeps the output").args({"missing.txt", "out.txt"}).existing("keep\n")
            .fails(NOT_OPENED, "linesort: missing.txt: No such file or directory").output("keep\n"),
        row("missing input creates no output").args({"missing.txt", "out.txt"})
            .fails(NOT_OPENED, "linesort: missing.txt: No such file or directory"),
        row("input is a folder").args({"sub", "out.txt"}).existing("keep\n").setup(make_folder)
            .fails(NOT_OPENED, "linesort: sub: Is a directory").output("keep\n"),
        row("input of no name").args({quote(""), "out.txt"}).existing("keep\n")
            .fails(NOT_OPENED, "linesort: : No such file or directory").output("keep\n"),
        row("output of no name").args({"in.txt", quote("")}).input(fruit)
            .fails(NOT_OPENED, "linesort: : No such file or directory"),
        row("output in a missing folder").args({"in.txt", quote("nowhere/out.txt")}).input(fruit)
            .fails(NOT_OPENED, "linesort: nowhere/out.txt: No such file or directory"),
        row("output is a folder").args({"in.txt", "sub"}).input(fruit).setup(make_folder)
            .fails(NOT_OPENED, "linesort: sub: Is a directory"),
        row("output names a folder").args({"in.txt", quote("sub/")}).input(fruit).setup(make_folder)
            .fails(NOT_OPENED, "linesort: sub/: Is a directory"),
        row("same name twice").args({"in.txt", "in.txt"}).input(fruit)
            .fails(NOT_OPENED, "linesort: in.txt: is the input file; give another output name"),
        row("same file by another spelling").args({"in.txt", quote("sub/../in.txt")}).input(fruit).setup(make_folder)
            .fails(NOT_OPENED, "linesort: sub/../in.txt: is the input file; give another output name"),
        row("hard link to the input").args({"in.txt", "link"}).input(fruit)
            .setup([](const fs::path &dir) { fs::create_hard_link(dir / "in.txt", dir / "link"); })
            .fails(NOT_OPENED, "linesort: link: is the input file; give another output name"),
        row("more than 1000 lines").input(support::numbered_lines(1, 1200) + "no newline")
            .fails("linesort: in.txt: more than 1000 lines; only the first 1000 were sorted and written")
            .output(first_lines_sorted()),
        // The file's other names keep showing it: it is written in place.
        row("hard-linked output").input(fruit).existing("old\n")
            .setup([](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); })
            .output(fruit_sorted)
            .verify([](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), fruit_sorted); }),
        // An output longer than the one it overwrites in place, and shorter.
        row("in place, shorter").input(fruit).existing(std::string(100, 'o'))
            .setup([](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); })
            .output(fruit_sorted),
        // A tab is a character of a name on POSIX systems; Windows takes
        // no name with one.
        row("a missing name with a tab").args({quote("a\tb"), "out.txt"})
            .fails(NOT_OPENED, windows ? "linesort: a\\tb: Invalid argument" : "linesort: a\\tb: No such file or directory"),
        // Every argument is a file name, whatever it begins with.
        row("names that begin with dashes").args({"-in", "--out"}).into("--out").existing("old\n")
            .setup([](const fs::path &dir) { write_bytes(dir / "-in", "bb\na\n"); })
            .output("a\nbb\n"),
    };
}

// An empty type of its own gives the suite its name: GoogleTest groups TEST_P cases by fixture
// class, so using table directly would put the rows of every vector into one suite.
struct ArgumentsAndOpening : table {};
TEST_P(ArgumentsAndOpening, Row) { check(GetParam()); }
// row_name makes the last part of each test's name. GoogleTest wants these unique within an
// instantiation, so two rows of one vector must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(EndToEnd, ArgumentsAndOpening, ::testing::ValuesIn(arguments_and_opening()), row_name);

// A row whose run succeeds and prints message on standard output.
e2e_case prints(const row &r, std::string message)
{
    // Works on a copy, since the row comes by const reference; what the row already expects
    // besides the message is carried over unchanged.
    e2e_case c = r;
    c.expected.message = std::move(message);
    return c;
}

std::vector<e2e_case> help_and_version()
{
    // The whole text, compared with its line breaks and final newline; a change of wording in the
    // tool's help has to be made here as well.
    const std::string help = "usage: linesort INPUT OUTPUT\n"
                             "Writes the lines of INPUT to OUTPUT shortest first; lines of equal length\n"
                             "keep their input order, and every byte is kept. OUTPUT must not be INPUT.\n"
                             "Every argument is a file name (\"-\" too); the manual is \"man linesort\",\n"
                             "or linesort.html beside linesort.exe on Windows.\n";
    const std::string usage = "usage: linesort INPUT OUTPUT";
    // Returns a setup step that writes one file. The inner lambda copies the two pointers, not the
    // characters, because it runs after this call has returned; the string literals passed below
    // live for the whole program. A plain pointer carries no length, so contents with a NUL byte
    // could not be passed this way.
    auto file = [](const char *name, const char *bytes) {
        return [=](const fs::path &dir) { write_bytes(dir / name, bytes); };
    };
    return {
        prints(row("help").args({"--help"}), help),
        prints(row("version").args({"--version"}), "linesort " LINESORT_VERSION "\n"),
        // Only the whole argument asks; anything else alone is a name
        // too few.
        row("a dash alone").args({"-"}).fails(ENTER, usage),
        row("help cut short").args({"--hel"}).fails(ENTER, usage),
        row("help in capitals").args({"--HELP"}).fails(ENTER, usage),
        // With two arguments each is a file name, whatever it spells.
        row("a file named --help").args({"--help", "out.txt"}).setup(file("--help", "bb\na\n")).output("a\nbb\n"),
        row("into a file named --version").args({"in.txt", "--version"}).into("--version").input(fruit)
            .output(fruit_sorted),
        row("a file named dash").args({"-", "out.txt"}).setup(file("-", "ccc\nb\n")).output("b\nccc\n"),
        row("--help and --version").args({"--help", "--version"}).into("--version")
            .setup(file("--help", "bb\na\n")).output("a\nbb\n"),
    };
}

struct HelpAndVersion : table {};
TEST_P(HelpAndVersion, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEnd, HelpAndVersion, ::testing::ValuesIn(help_and_version()), row_name);

// Names are held as UTF-8 bytes throughout: quoted for the command line, turned into paths by at,
// and expected unchanged in diagnostics.
std::vector<e2e_case> names_outside_ascii()
{
    // Escapes keep the bytes independent of how the compiler reads the source. A hex escape runs
    // on for as long as hex digits follow, so the "." after \xB1 matters: a letter from a to f
    // there would be taken into the escape.
    const std::string omega = "\xCF\x89\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1.txt";  // ωμέγα.txt
    const std::string file = "\xE6\x96\x87\xE4\xBB\xB6.txt";                   // 文件.txt
    // One character of four bytes, U+1F600. In the UTF-16 names of Windows it takes two units,
    // D83D DE00, so it catches code that takes one unit for one character.
    const std::string emoji = "\xF0\x9F\x98\x80.txt";                          // an emoji
    // No setup creates this file; its name has to come back in the diagnostic as it was given, not
    // escaped as the tab in an earlier row is.
    const std::string missing = "\xCE\xBB\xCE\xB5\xCE\xAF\xCF\x80\xCE\xB5\xCE\xB9.txt";  // λείπει.txt
    const std::string folder = "\xCF\x86\xCE\xAC\xCE\xBA\xCE\xB5\xCE\xBB\xCE\xBF\xCF\x82";  // φάκελος
    // u8path reads the name as UTF-8 on every platform. A path made straight from a std::string
    // would go through the code page on Windows, and the test would then create a file other than
    // the one it names.
    auto at = [](const fs::path &dir, const std::string &name) { return dir / fs::u8path(name); };
    const std::string alpha = "\xCE\xB1.txt";                                     // α.txt
    return {
        row("input").args({quote(omega), "out.txt"})
            .setup([=](const fs::path &dir) { write_bytes(at(dir, omega), fruit); })
            .output(fruit_sorted),
        row("output replacing a file").args({"in.txt", quote(file)}).input(fruit)
            .setup([=](const fs::path &dir) { write_bytes(at(dir, file), "old\n"); })
            .verify([=](const fs::path &dir) { EXPECT_EQ(read_file(at(dir, file)), fruit_sorted); }),
        // A code page would take the name for a.txt's.
        row("input with a look-alike").args({quote(alpha), "out.txt"})
            .setup([=](const fs::path &dir) {
                // The two files hold different lines, so opening the wrong one shows: a.txt would
                // sort to "z\nzz\n", not to fruit_sorted.
                write_bytes(at(dir, alpha), fruit);
                write_bytes(dir / "a.txt", "zz\nz\n");
            })
            .output(fruit_sorted),
        row("output with a look-alike").args({"in.txt", quote(alpha)}).input(fruit)
            .setup([=](const fs::path &dir) {
                write_bytes(at(dir, alpha), "old\n");
                write_bytes(dir / "a.txt", "other\n");
            })
            .verify([=](const fs::path &dir) {
                // Both files are read back: the first check shows that the named file was written,
                // the second that its look-alike was left alone.
                EXPECT_EQ(read_file(at(dir, alpha)), fruit_sorted);
                EXPECT_EQ(read_file(dir / "a.txt"), "other\n");
            }),
        row("emoji").args({quote(emoji), quote(emoji + ".out")})
            .setup([=](const fs::path &dir) { write_bytes(at(dir, emoji), fruit); })
            .verify([=](const fs::path &dir) { EXPECT_EQ(read_file(at(dir, emoji + ".out")), fruit_sorted); })
            .makes({emoji + ".out"}),
        row("missing input").args({quote(missing), "out.txt"})
            .fails(NOT_OPENED, "linesort: " + missing + ": No such file or directory"),
        row("folder").args({quote(folder + "/in.txt"), quote(folder + "/" + omega)})
            .setup([=](const fs::path &dir) {
                // The folder has to come first, as writing a file does not make the folders above
                // it.
                fs::create_directory(at(dir, folder));
                write_bytes(at(dir, folder) / "in.txt", fruit);
            })
            .verify([=](const fs::path &dir) { EXPECT_EQ(read_file(at(at(dir, folder), omega)), fruit_sorted); })
            .makes({folder + "/" + omega}),
    };
}

struct NamesOutsideAscii : table {};
TEST_P(NamesOutsideAscii, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEnd, NamesOutsideAscii, ::testing::ValuesIn(names_outside_ascii()), row_name);

std::vector<e2e_case> long_names()
{
    // Past the 260 characters of MAX_PATH, in folders and in the last
    // part.
    const std::string part(120, 'n');
    // Three parts of 120 and two slashes make 362 characters, past 260 before dir is even added,
    // while each part stays under the 255 that common file systems allow for one name. The second
    // row's single part of 240 is also under 255 and gets past 260 only together with the folder's
    // path.
    const std::string deep = part + "/" + part + "/" + part;
    return {
        row("deep folders").args({quote(deep + "/in.txt"), quote(deep + "/out.txt")})
            .setup([=](const fs::path &dir) {
                // Makes all three levels, which create_directory would not. The test reaches these
                // paths through its own calls too, so the test program must itself be able to use
                // long names.
                fs::create_directories(dir / deep);
                write_bytes(dir / deep / "in.txt", fruit);
                // With an old file here the deep row covers overwriting, while the row with the
                // long last part covers a new file.
                write_bytes(dir / deep / "out.txt", "old\n");
            })
            .verify([=](const fs::path &dir) { EXPECT_EQ(read_file(dir / deep / "out.txt"), fruit_sorted); }),
        row("a long last part").args({"in.txt", quote(part + part)}).input(fruit)
            .verify([=](const fs::path &dir) { EXPECT_EQ(read_file(dir / (part + part)), fruit_sorted); })
            .makes({part + part}),
    };
}

struct LongNames : table {};
TEST_P(LongNames, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEnd, LongNames, ::testing::ValuesIn(long_names()), row_name);

// The line end does not count towards a line's length. In the mixed file "\r\n" and "\n" are both
// of length 0 and so keep their input order, and "pear\r\n" ties with "kiwi\r\n" at 4. The row of
// NUL bytes gives its size, 6, because a string made from the bare literal would stop at the first
// NUL and be empty.
std::vector<e2e_case> line_ends()
{
    // Expected only where an unterminated line moves away from the end: "abc" goes before "abcd\n"
    // and needs a line end to stay apart, whereas "bcd" stays last and gets none. Lines that have
    // an end keep their own, whatever the platform's is.
    const std::string eol = PLATFORM_LINE_END;
    return {
        row("crlf file").input("pear\r\nfig\r\napple\r\nkiwi\r\n").output("fig\r\npear\r\nkiwi\r\napple\r\n"),
        row("lf file").input(fruit).output(fruit_sorted),
        row("mixed file").input("pear\r\nfig\napple\nkiwi\r\n\r\n\n").output("\r\n\nfig\npear\r\nkiwi\r\napple\n"),
        row("lone cr counts").input("ab\rc\nabcd\n").output("ab\rc\nabcd\n"),
        row("unterminated line not last").input("abcd\nabc").output("abc" + eol + "abcd\n"),
        row("unterminated line last").input("a\nbcd").output("a\nbcd"),
        row("nul bytes").input(std::string("\0\0\0\n\0\n", 6)).output(std::string("\0\n\0\0\0\n", 6)),
    };
}

struct LineEndsAndLinesWithoutNewline : table {};
TEST_P(LineEndsAndLinesWithoutNewline, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEnd, LineEndsAndLinesWithoutNewline, ::testing::ValuesIn(line_ends()), row_name);

std::vector<e2e_case> around_the_block()
{
    // An input of exactly one block, one a byte longer, and records of
    // 64 KiB and a byte either side, short lines among them.
    auto line = [](char c, size_t size) { return std::string(size - 1, c) + "\n"; };
    // Both sizes come from the tool's own constants, so the rows follow if those change. The size
    // given to line() includes the newline and must be at least 1, since size - 1 would otherwise
    // wrap round.
    const size_t block = INPUT_BLOCK_SIZE;
    const size_t copy = KERNEL_COPY_FROM;
    // The sizes add up to block - 3 + 3, exactly one block, with the last newline as its last
    // byte. In longer they add up to block + 1, which leaves that newline alone beyond the block.
    // In both, the short second line has to come out first.
    const std::string one_block = line('a', block - 3) + line('b', 3);
    const std::string longer = line('a', block - 2) + line('b', 3);
    // The long records stand in descending order and come out reversed, with "s" and "t" ahead of
    // them. No two neighbours in the output follow one another in the input, so no two lines can
    // be copied as one stretch.
    const std::string around = line('x', copy + 1) + "s\n" + line('y', copy) + line('z', copy - 1) + "t\r\n";
    return {
        row("one block").input(one_block).output(line('b', 3) + line('a', block - 3)),
        row("a byte more").input(longer).output(line('b', 3) + line('a', block - 2)),
        row("about 64 KiB").input(around).existing("old\n")
            .output("s\nt\r\n" + line('z', copy - 1) + line('y', copy) + line('x', copy + 1)),
    };
}

struct RecordsAroundTheBlockAndTheKernelCopy : table {};
TEST_P(RecordsAroundTheBlockAndTheKernelCopy, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEnd, RecordsAroundTheBlockAndTheKernelCopy, ::testing::ValuesIn(around_the_block()), row_name);

// Runs the tool at once from each of inputs into out, all in dir; each
// run's exit status, and its standard error, kept in a file of its own,
// shown where the run failed.
void run_at_once(const fs::path &dir, const std::vector<std::string> &inputs, const std::string &out)
{
    const size_t runs = inputs.size();
    // Sized before any thread starts, and each thread writes only its own element, so no lock is
    // needed; the vector must not grow while they run. The -1 stays where a thread never stored a
    // status, and fails the check below.
    std::vector<int> status(runs, -1);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < runs; k++)
        threads.emplace_back([&, k] {
            // Kept beside dir, not in it, because a caller counts the names in dir to find
            // leftovers. The folder's name and k keep the file apart from those of other tests and
            // runs.
            const fs::path err = dir.parent_path() / (dir.filename().u8string() + "-err" + std::to_string(k));
            const std::string in = support::utf8(dir / fs::u8path(inputs[k]));
            status[k] = run_shell(quote(support::utf8(tool())) + " " + quote(in) + " " +
                                  quote(support::utf8(dir / fs::u8path(out))) + " 2>" + quote(support::utf8(err)));
        });
    // All are joined before anything is checked: the threads use this function's locals by
    // reference, and a status or error file is complete only once its run has ended.
    for (auto &thread : threads)
        thread.join();
    for (size_t k = 0; k < runs; k++) {
        const fs::path err = dir.parent_path() / (dir.filename().u8string() + "-err" + std::to_string(k));
        EXPECT_EQ(status[k], 0) << "run " << k << " said: \"" << read_file(err).value_or("") << "\"";
        // Removed so that a later round starts without it and nothing gathers beside the scratch
        // folder.
        fs::remove(err);
    }
}

// An input of 200 lines for each of runs runs, each its own, named
// outside ASCII; what each sorts to.
std::vector<std::string> inputs_of_their_own(const fs::path &dir, int runs, std::vector<std::string> *sorted)
{
    std::vector<std::string> names;
    for (int k = 0; k < runs; k++) {
        std::string text;
        for (int n = 0; n < 200; n++) {
            // Sizes run from 1 to 20000: for k = 0 they begin 1, 7920, 15839, 3758. As 7919 shares
            // no factor with 20000, the 200 sizes within one input all differ, and k shifts where
            // the sequence starts. With 16 runs the sum stays near 3.1 million, well within an
            // int.
            size_t size = 1 + static_cast<size_t>((n * 7919 + k * 104729) % 20000);
            // One letter for each run, so bytes from two runs in one output cannot pass for either
            // run's text. The letters last for 26 runs.
            text += std::string(size, static_cast<char>('a' + k)) + "\n";
        }
        names.push_back(u8"eingabe-\u00e4" + std::to_string(k) + ".txt");
        write_bytes(dir / fs::u8path(names.back()), text);
        // Appended in step with names, so an index means the same run in both, provided the caller
        // passes an empty vector.
        sorted->push_back(support::sorted_model(text));
    }
    return names;
}

TEST(EndToEnd, RunsIntoOneFileWrittenInPlaceTakeTurns)
{
    // Runs at once into a file with a second name, each from an input of
    // its own: each ends well, and the file is what one of them wrote.
    fs::path dir = support::scratch("turns");
    std::vector<std::string> sorted;
    std::vector<std::string> inputs = inputs_of_their_own(dir, 16, &sorted);
    write_bytes(dir / "out.txt", "old\n");
    // The second name must exist before the runs start, as it is what makes the tool write in
    // place instead of replacing the file.
    fs::create_hard_link(dir / "out.txt", dir / "other.txt");
    run_at_once(dir, inputs, "out.txt");
    std::string got = support::read_bytes(dir / "out.txt");
    // A whole match is asked for: lines of two runs mixed, or the tail of a longer output left
    // behind a shorter one, equal none of the sorted texts.
    EXPECT_NE(std::find(sorted.begin(), sorted.end(), got), sorted.end()) << "the file is what no run wrote";
    // Shows that both names still lead to one file; had a run replaced out.txt, other.txt would
    // have kept older contents.
    EXPECT_EQ(support::read_bytes(dir / "other.txt"), got);
}

TEST(EndToEnd, RunsReplacingOneOutputAtOnce)
{
    // Runs at once, each replacing one output: each ends well, the last
    // to give it its name wins, and the output is that run's whole.  A
    // run that holds the old file a moment (to read what describes it)
    // does not stop another from replacing it.
    fs::path dir = support::scratch("replacing");
    std::vector<std::string> sorted;
    std::vector<std::string> inputs = inputs_of_their_own(dir, 4, &sorted);
    const std::string out = u8"ausgabe-\u00f8.txt";
    // Present before the first round, so even the first run to finish replaces a file; later
    // rounds replace what the round before left.
    write_bytes(dir / fs::u8path(out), "old\n");
    // How the runs overlap is up to the system's scheduling, so the same four are started ten
    // times to meet more of the possible orders.
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_at_once(dir, inputs, out);
        std::string got = support::read_bytes(dir / fs::u8path(out));
        EXPECT_NE(std::find(sorted.begin(), sorted.end(), got), sorted.end()) << "the output is what no run wrote";
        // Four inputs and the output make five names; a sixth would be a temporary file that some
        // run did not remove or rename.
        EXPECT_EQ(names_in(dir).size(), inputs.size() + 1) << "a run left a file behind";
        // Stops at the first bad round: a leftover file would fail the count in each later round
        // as well and bury the first report.
        if (testing::Test::HasFailure())
            break;
    }
}

}  // namespace
