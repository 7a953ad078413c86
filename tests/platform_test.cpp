// What the tool needs of either platform, and the name handling that
// both share.
#include "linesort/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "linesort/output_way.h"
#include "linesort/names.h"
#include "linesort/run.h"
#include "linesort/shortest_first.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Past 4 GiB, where a 32-bit offset would wrap.
constexpr int64_t FAR = (int64_t{5} << 30) + 17;

TEST(Platform, OffsetsPastFourGibAreReadAndCopiedExactly)
{
    auto dir = support::scratch("far");
    {
        std::ofstream f(dir / "sparse", std::ios::binary);
        f.seekp(FAR - 5);
        f << "near\nfar away\n";
        ASSERT_TRUE(f.good());
    }
    input_file input;
    ASSERT_EQ(open_input(support::utf8(dir / "sparse").c_str(), &input).result, OPEN_OK);
    char got[16] = {};
    ASSERT_EQ(platform_read_at(input.handle, got, sizeof got, FAR), 9);
    EXPECT_STREQ(got, "far away\n");

    // The two records, the later one written first: read again, or
    // copied by the system.
    for (bool kernel_copy : {true, false}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "read and written");
        static line_index index;
        index = line_index{};
        index.count = 2;
        index.start[0] = FAR - 5;
        index.length[0] = 5;
        index.start[1] = FAR;
        index.length[1] = 9;
        index.end = FAR + 9;
        write_order order = {2, {1, 0}};
        output_file output{};
        const std::string out = support::utf8(dir / "out");  // kept while the output is open
        ASSERT_EQ(open_output(out.c_str(), nullptr, &input.facts, &output).result, OPEN_OK);
        pass_settings copy_from_2 = PASS_DEFAULTS;
        copy_from_2.kernel_copy_from = kernel_copy ? 2 : INT64_MAX;
        static write_plan plan;
        plan_writing(&plan, &index, &order, 1, &copy_from_2, output_at_offsets(&output));
        EXPECT_EQ(write_shortest_first(&input, &output, &index, &order, &plan, "\n", &copy_from_2).result, WRITE_OK);
        EXPECT_EQ(commit_output(&output).result, COMMIT_OK);
        EXPECT_EQ(support::read_bytes(dir / "out"), "far away\nnear\n");
    }
    close_input(&input);
    fs::remove(dir / "sparse");
}

TEST(Platform, AnEditThatKeepsTheSizeIsSeen)
{
    auto dir = support::scratch("edit");
    support::write_bytes(dir / "in", "abc\n");
    // A stamp an hour old: the edit cannot fall in the same tick.
    fs::last_write_time(dir / "in", fs::last_write_time(dir / "in") - std::chrono::hours(1));
    input_file input;
    ASSERT_EQ(open_input(support::utf8(dir / "in").c_str(), &input).result, OPEN_OK);
    EXPECT_FALSE(look_at_input(&input).changed);
    support::write_bytes(dir / "in", "abd\n");
    EXPECT_TRUE(look_at_input(&input).changed);
    close_input(&input);
}

sort_run room_run;

// A replacement, and a new output of a MiB or more, have their room
// once the output is prepared, before their first byte: the file shows
// that room while it holds nothing yet.  Where the file lacks it, the
// platform asked once more for the same room must say that the system
// sets none aside, or the run should have had it.
TEST(Platform, ANewOutputHasItsRoomBeforeItsFirstByte)
{
    struct room_case {
        const char *name;
        bool old_output;  // the output's name holds a file: replaced
        int lines;        // of length bytes each, which keep their order
        size_t length;
    };
    const std::vector<room_case> cases = {
        {"replacement", true, 40, 1000},
        {"new-of-a-MiB", false, 1000, 1100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch(c.name);
        std::string text;
        for (int k = 0; k < c.lines; k++)
            text += std::string(c.length - 1, 'r') + "\n";
        const auto size = static_cast<int64_t>(text.size());
        support::write_bytes(dir / "in", text);
        if (c.old_output)
            support::write_bytes(dir / fs::u8path("ältere"), "old\n");
        const std::string in_name = support::utf8(dir / "in");
        const std::string out_name = support::utf8(dir / fs::u8path("ältere"));
        start_run(&room_run, in_name.c_str(), out_name.c_str(), &PASS_DEFAULTS, "\n");
        ASSERT_EQ(take_steps(&room_run, STEP_PREPARE).outcome, RUN_GOES_ON);
        ASSERT_EQ(room_run.output.mode, c.old_output ? OUTPUT_REPLACE : OUTPUT_NEW);
        if (copied_inside(&room_run.passes)) {
            finish_run(&room_run);
            GTEST_SKIP() << "the file system copies the records inside itself, which sets no room aside first";
        }
        file_facts facts;
        ASSERT_EQ(platform_facts(output_handle(&room_run.output), &facts), 0);
        EXPECT_EQ(facts.size, 0) << "the output was written before its room was had";
        if (facts.allocated < size) {
            reserve_result told = platform_reserve(output_handle(&room_run.output), 0, size);
            finish_run(&room_run);
            if (told == RESERVE_UNSUPPORTED)
                GTEST_SKIP() << "the system sets no room aside for a file here (wine 8.0 does not implement "
                                "FileAllocationInfo)";
            ADD_FAILURE() << "the output had " << facts.allocated << " bytes of room for " << size
                          << " before its first byte, yet the system "
                          << (told == RESERVED ? "sets that room aside" : "tells an error setting it aside");
            continue;
        }
        EXPECT_EQ(finish_run(&room_run).outcome, RUN_DONE);
        EXPECT_EQ(support::read_bytes(dir / fs::u8path("ältere")), text);
    }
}

// How a name stands in its folder's listing: as given, under another
// spelling of letters in another case (the first listed), or not there.
TEST(Platform, ANameIsListedAsGivenOrUnderAnotherCase)
{
    auto dir = support::scratch("listed");
    support::write_bytes(dir / fs::u8path("Grüße.txt"), "x\n");
    const std::string folder = support::utf8(dir);
    char spelling[1024] = {};
    EXPECT_EQ(platform_listed((folder + "/Grüße.txt").c_str(), spelling, sizeof spelling), 1);
    EXPECT_EQ(platform_listed((folder + "/GRüße.TXT").c_str(), spelling, sizeof spelling), 0);
    EXPECT_STREQ(spelling, "Grüße.txt");
    EXPECT_EQ(platform_listed((folder + "/Grüße.txt.old").c_str(), spelling, sizeof spelling), -1);
    EXPECT_EQ(platform_listed((folder + "/").c_str(), spelling, sizeof spelling), 1);
    // Too small a room for the other spelling: not told as one.
    char small[4] = {};
    EXPECT_EQ(platform_listed((folder + "/GRüße.TXT").c_str(), small, sizeof small), -1);
}

TEST(Names, FolderAndTemporaryName)
{
    EXPECT_EQ(folder_length("out.txt", "/"), 0U);
    EXPECT_EQ(folder_length("a/b/out.txt", "/"), 4U);
    EXPECT_EQ(folder_length("/out.txt", "/"), 1U);
    EXPECT_EQ(folder_length("dir/", "/"), 4U);
    EXPECT_EQ(folder_length("C:out.txt", "/\\:"), 2U);
    EXPECT_EQ(folder_length("C:\\a\\out.txt", "/\\:"), 5U);

    char a[TEMP_NAME_SIZE];
    char b[TEMP_NAME_SIZE];
    temp_name(a, 1);
    temp_name(b, 2);
    EXPECT_EQ(strlen(a), TEMP_NAME_SIZE - 1);
    EXPECT_EQ(std::string(a).rfind(".linesort-", 0), 0U);
    EXPECT_STRNE(a, b);
}

TEST(Names, Utf16AndUtf8RoundTripEveryName)
{
    struct name_case {
        const char *name;
        std::vector<unsigned> utf16;
        std::string utf8;
    };
    const std::vector<name_case> cases = {
        {"ascii", {'a', '.', 't'}, "a.t"},
        {"greek", {0x3C9, 0x3BC}, "\xCF\x89\xCE\xBC"},
        {"cjk", {0x6587, 0x4EF6}, "\xE6\x96\x87\xE4\xBB\xB6"},
        {"emoji, a surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"a lone high surrogate", {'x', 0xD83D, 'y'}, "x\xED\xA0\xBDy"},
        {"a lone low surrogate", {0xDE00}, "\xED\xB8\x80"},
        {"the ends of each length", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0xD800, 0xDC00},
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring wide(c.utf16.begin(), c.utf16.end());
        char narrow[64];
        ASSERT_EQ(utf16_to_utf8(wide.c_str(), narrow, sizeof narrow), static_cast<long>(c.utf8.size()));
        EXPECT_EQ(std::string(narrow), c.utf8);
        wchar_t back[64];
        ASSERT_EQ(utf8_to_utf16(narrow, back, 64), static_cast<long>(wide.size()));
        EXPECT_EQ(std::wstring(back), wide);
    }

    // What would reach another file, or not fit, is refused.
    wchar_t out[8];
    for (const char *bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "ab\xC3"})
        EXPECT_EQ(utf8_to_utf16(bad, out, 8), -1) << bad;
    EXPECT_EQ(utf8_to_utf16("12345678", out, 8), -1);
    char small[4];
    EXPECT_EQ(utf16_to_utf8(L"\x6587\x4EF6", small, sizeof small), -1);
}

TEST(Names, DiagnosticNamesStayOnOneLineAndReadAsWhatTheyAre)
{
    struct escape_case {
        std::string name;
        std::string posix;    // shown where a backslash is a character
        std::string windows;  // shown where it separates folders, and names are WTF-8
    };
    const std::vector<escape_case> cases = {
        {"plain.txt", "plain.txt", "plain.txt"},
        {"new\nline", "new\\nline", "new\\nline"},
        {"tab\tand\rcr", "tab\\tand\\rcr", "tab\\tand\\rcr"},
        {"bell\x07" "del\x7F", "bell\\x07del\\x7f", "bell\\x07del\\x7f"},
        {"back\\nslash", "back\\\\nslash", "back\\nslash"},
        {"next line \xC2\x85 here", "next line \\u0085 here", "next line \\u0085 here"},
        {"\xC2\x9F and \xC2\xA3", "\\u009f and \xC2\xA3", "\\u009f and \xC2\xA3"},  // the last C1 control, a pound sign
        // Controls of writing direction, and separators of lines.
        {"a\xE2\x80\xAEtxt.exe", "a\\u202etxt.exe", "a\\u202etxt.exe"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
        {"\xE2\x80\x8F\xD8\x9C", "\\u200f\\u061c", "\\u200f\\u061c"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029", "line\\u2028para\\u2029"},
        // Bytes that start no character: an 8-bit CSI, a cut sequence,
        // an overlong form, and half a surrogate pair, which Windows
        // names can hold.
        {"csi\x9B" "2J", "csi\\x9b2J", "csi\\x9b2J"},
        {"cut\xCF", "cut\\xcf", "cut\\xcf"},
        {"\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"x\xED\xA0\xBDy", "x\\xed\\xa0\\xbdy", "x\\ud83dy"},
        {"\xF0\x9F\x98\x80 \xCF\x89\xCE\xBC.txt", "\xF0\x9F\x98\x80 \xCF\x89\xCE\xBC.txt",
         "\xF0\x9F\x98\x80 \xCF\x89\xCE\xBC.txt"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(std::string(out, escape_name(c.name.c_str(), "/", false, out, sizeof out)), c.posix);
        EXPECT_EQ(std::string(out, escape_name(c.name.c_str(), "/\\:", true, out, sizeof out)), c.windows);
    }
    // A name too long for the line is cut before a whole character, or a
    // whole escape.
    char out[8];
    EXPECT_EQ(std::string(out, escape_name("abcdefgh", "/", false, out, sizeof out)), "abcd...");
    EXPECT_EQ(std::string(out, escape_name("abc\xCF\x89\xCE\xBCxyz", "/", false, out, sizeof out)), "abc...");
    EXPECT_EQ(std::string(out, escape_name("ab\ncdefg", "/", false, out, sizeof out)), "ab\\n...");
    EXPECT_EQ(std::string(out, escape_name("a\x9b" "bcdefg", "/", false, out, sizeof out)), "a...");
    EXPECT_EQ(std::string(out, escape_name("abcdefg", "/", false, out, sizeof out)), "abcdefg");
}

// The rule that decides how an existing output is written, fact by
// fact: each row is what the system told, and the way it must lead to.
TEST(Platform, EachFactAboutAnOutputLeadsToItsWay)
{
    struct way_case {
        const char *name;
        file_kind kind;
        file_system_kind file_system;
        bool link;
        uint64_t links;
        output_obstacle obstacle;
        output_way way;
        int refusal;
    };
    const std::vector<way_case> cases = {
        {"a plain file", KIND_FILE, FS_PLAIN, false, 1, OBSTACLE_NONE, WAY_REPLACE, 0},
        {"a folder", KIND_DIRECTORY, FS_PLAIN, false, 1, OBSTACLE_NONE, WAY_REFUSE, EISDIR},
        {"read-only whoever asks", KIND_FILE, FS_PLAIN, false, 1, OBSTACLE_WRITES_REFUSED, WAY_REFUSE, EACCES},
        {"read-only, through a link", KIND_FILE, FS_PLAIN, true, 1, OBSTACLE_WRITES_REFUSED, WAY_REFUSE, EACCES},
        {"a device", KIND_STREAM, FS_PLAIN, false, 1, OBSTACLE_NONE, WAY_STREAM, 0},
        {"a block device", KIND_BLOCK_DEVICE, FS_PLAIN, false, 1, OBSTACLE_NONE, WAY_STREAM, 0},
        {"a kernel setting", KIND_FILE, FS_SETTINGS, false, 1, OBSTACLE_NONE, WAY_STREAM, 0},
        {"a symbolic link", KIND_FILE, FS_PLAIN, true, 1, OBSTACLE_NONE, WAY_IN_PLACE, 0},
        {"other names", KIND_FILE, FS_PLAIN, false, 2, OBSTACLE_NONE, WAY_IN_PLACE, 0},
        {"held by another program", KIND_FILE, FS_PLAIN, false, 1, OBSTACLE_IN_USE, WAY_REFUSE, EBUSY},
        {"held, with other names", KIND_FILE, FS_PLAIN, false, 3, OBSTACLE_IN_USE, WAY_IN_PLACE, 0},
        {"a folder that keeps its names", KIND_FILE, FS_PLAIN, false, 1, OBSTACLE_NAME_KEPT, WAY_IN_PLACE, 0},
        {"mounted over", KIND_FILE, FS_PLAIN, false, 1, OBSTACLE_MOUNTED_OVER, WAY_IN_PLACE, 0},
        {"through an overlay", KIND_FILE, FS_LAYERED, false, 1, OBSTACLE_NONE, WAY_REPLACE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        output_target found{};
        found.exists = true;
        found.link = c.link;
        found.obstacle = c.obstacle;
        found.facts.kind = c.kind;
        found.facts.file_system = c.file_system;
        found.facts.links = c.links;
        way_decision decided = output_way_for(&found, &found.facts);
        EXPECT_EQ(decided.way, c.way);
        EXPECT_EQ(decided.refusal, c.refusal);
    }
    // A replacement that cannot be made as the old file shows, or that
    // the folder does not take, leaves writing in place.
    EXPECT_EQ(output_way_after(REPLACEMENT_MADE), WAY_REPLACE);
    EXPECT_EQ(output_way_after(REPLACEMENT_NOT_TAKEN), WAY_IN_PLACE);
    EXPECT_EQ(output_way_after(REPLACEMENT_CANNOT_CARRY), WAY_IN_PLACE);
    EXPECT_EQ(output_way_after(REPLACEMENT_FAILED), WAY_REFUSE);
}

}  // namespace
