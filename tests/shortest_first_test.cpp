#include "linesort/shortest_first.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "linesort/run.h"
#include "tests/reads.h"
#include "tests/support.h"
#include "tests/writes.h"

namespace {

namespace fs = std::filesystem;

using support::repeat;

sort_run the_run;
line_index the_index;
write_order the_order;

// Reads of 5 bytes at most, as a system may give fewer than asked.
int64_t short_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    return support::system_read_at(file, buffer, size < 5 ? size : 5, offset);
}

// How the passes read and write: the default, and settings that put
// block edges inside records, read records again, copy short records
// inside the system, never copy there, or get short reads.
struct setting {
    const char *name;
    size_t capacity;
    int64_t kernel_copy_from;
    bool kernel_copy;
    bool short_reads = false;
    int threads = 1;  // scanning and writing, whatever the size
    int64_t kernel_copy_bound = 1;
};
const setting settings[] = {
    {"defaults", INPUT_BLOCK_SIZE, KERNEL_COPY_FROM, true},
    {"blocks of 7", 7, KERNEL_COPY_FROM, true},
    {"blocks of 7, no kernel copy", 7, KERNEL_COPY_FROM, false},
    {"kernel copy from 2 bytes", 64, 2, true},
    {"blocks of 7, reads of 5 bytes at most", 7, KERNEL_COPY_FROM, false, true},
    {"2 threads", INPUT_BLOCK_SIZE, KERNEL_COPY_FROM, true, false, 2},
    {"2 threads, blocks of 7", 7, KERNEL_COPY_FROM, true, false, 2},
    {"2 threads, blocks of 7, reads of 5 bytes at most", 7, KERNEL_COPY_FROM, true, true, 2},
    {"8 threads, blocks of 64", 64, KERNEL_COPY_FROM, true, false, 8},
};

// The passes' settings for a row.
pass_settings settings_for(const setting &how)
{
    pass_settings settings = PASS_DEFAULTS;
    settings.block_capacity = how.capacity;
    settings.kernel_copy_from = how.kernel_copy ? how.kernel_copy_from : INT64_MAX;
    settings.kernel_copy_bound = how.kernel_copy_bound;
    settings.scan_threads = how.threads;
    settings.scan_threads_from = 0;
    settings.write_threads = how.threads;
    settings.write_threads_from = 0;
    return settings;
}

struct sorted {
    run_outcome result;  // once written
    int error;
    int64_t size;  // as computed before writing
    std::string output;
    int64_t read_again;  // bytes the second pass read itself
};


using change = std::function<void(const fs::path &in)>;

// Runs the tool's steps on bytes with the row's settings: indexes them,
// lets between_passes alter the file or the reads, then writes the
// records to a new file and gives its bytes, whatever happened: where
// writing failed, what it wrote is committed to be seen.
sorted sort_bytes(const std::string &bytes, const setting &how = settings[0],
                  const change &between_passes = {}, const char *line_end = ";")
{
    fs::path dir = support::scratch("writer");
    support::write_bytes(dir / "in", bytes);
    const std::string in_name = support::utf8(dir / "in");
    const std::string out_name = support::utf8(dir / "out");  // kept while the output is open
    support::reads_through reads(how.short_reads ? short_read_at : nullptr);
    const pass_settings passes = settings_for(how);
    start_run(&the_run, in_name.c_str(), out_name.c_str(), &passes, line_end);
    EXPECT_EQ(take_steps(&the_run, STEP_ORDER).outcome, RUN_GOES_ON);
    if (between_passes)
        between_passes(dir / "in");
    support::bytes_read_at = 0;
    EXPECT_EQ(take_steps(&the_run, STEP_OPEN_OUTPUT).outcome, RUN_GOES_ON);
    the_run.passes = passes;  // the row's, not those fitted to the files
    EXPECT_EQ(take_steps(&the_run, STEP_PREPARE).outcome, RUN_GOES_ON);

    sorted out{};
    out.size = output_size(&the_run.index, &the_run.order, strlen(line_end));
    run_result written = take_steps(&the_run, STEP_WRITE);
    out.result = written.outcome;
    out.error = written.error;
    out.read_again = support::bytes_read_at;
    if (written.outcome == RUN_GOES_ON) {
        EXPECT_EQ(finish_run(&the_run).outcome, RUN_DONE);
    } else {
        EXPECT_EQ(commit_output(&the_run.output).result, COMMIT_OK);
        close_input(&the_run.input);
    }
    out.output = support::read_bytes(dir / "out");
    return out;
}

TEST(ShortestFirst, WritesShortestFirstKeepingInputOrderAmongEquals)
{
    const std::string a600 = repeat('a', 600) + "\n";
    const std::string b300 = repeat('b', 300) + "\n";
    const std::string c300 = repeat('c', 300) + "\r\n";  // as long as b300
    const std::string k64 = repeat('k', 64 * 1024 - 1) + "\n";  // copied inside the system
    const std::string j64 = repeat('j', 64 * 1024 - 2) + "\n";  // one byte short of it
    const std::string l64 = repeat('l', 64 * 1024) + "\n";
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
        {"records about 64 KiB", l64 + "x\n" + k64 + j64 + "y\r\n" + k64,
         "x\ny\r\n" + j64 + k64 + k64 + l64},
        {"a long unterminated line copied inside the system", "x\n" + repeat('u', 70000),
         "x\n" + repeat('u', 70000)},
    };
    for (const setting &how : settings) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + how.name);
            sorted got = sort_bytes(c.input, how);
            EXPECT_EQ(got.result, RUN_GOES_ON);
            EXPECT_EQ(got.output, c.expected);
            EXPECT_EQ(got.size, static_cast<int64_t>(c.expected.size()));
        }
    }
}

// Whether the system copies bytes from one file to another here.
bool system_copies()
{
    fs::path dir = support::scratch("kernel-copy");
    support::write_bytes(dir / "from", "probe\n");
    support::write_bytes(dir / "to", "");
    input_file probe;
    EXPECT_EQ(open_input(support::utf8(dir / "from").c_str(), &probe).result, OPEN_OK);
    output_file to{};
    const std::string to_name = support::utf8(dir / "to");
    EXPECT_EQ(open_output(to_name.c_str(), nullptr, &probe.facts, &to).result, OPEN_OK);
    int64_t copied = platform_copy(probe.handle, 0, output_handle(&to), 6);
    discard_output(&to);
    close_input(&probe);
    return copied != PLATFORM_NO_COPY;
}

// Records past the kernel copy's start are copied inside the system: the
// second pass itself reads only their ends, where the system copies.
TEST(ShortestFirst, LongRecordsAreCopiedInsideTheSystem)
{
    if (!system_copies())
        GTEST_SKIP() << "the system copies nothing between files here";

    const std::string long_records = repeat('l', 200000) + "\n" + repeat('k', 100000) + "\n";
    sorted got = sort_bytes(long_records + "s\n", settings[0]);
    EXPECT_EQ(got.result, RUN_GOES_ON);
    EXPECT_EQ(got.output, "s\n" + repeat('k', 100000) + "\n" + repeat('l', 200000) + "\n");
    EXPECT_LT(got.read_again, 64 * 1024) << "the long records were read, not copied inside the system";
}

// Where the file system shares blocks only on their bounds, a long record
// is copied inside the system only where it stands on them in the input
// and in the output; the others are read and written, on two threads
// unless most of the output is copied.
TEST(ShortestFirst, OnlyRecordsOnSharedBoundsAreCopiedInsideTheSystem)
{
    if (!system_copies())
        GTEST_SKIP() << "the system copies nothing between files here";
    const std::string l = repeat('l', 3 * 65536 - 1) + "\n";  // 48 bounds of 4096
    const std::string k = repeat('k', 2 * 65536 - 1) + "\n";  // 32
    const int64_t both = static_cast<int64_t>(l.size() + k.size());
    // Records of 32 bounds and a bit, the two short ones a bound together.
    const std::string x = repeat('x', 131072 - 1) + "\n";
    const std::string y = repeat('y', 131172 - 1) + "\n";
    const std::string z = repeat('z', 131200 - 1) + "\n";
    const std::string q = repeat('q', 3996 - 1) + "\n";
    const std::string r = repeat('r', 100 - 1) + "\n";
    struct bound_case {
        const char *name;
        std::string input;
        std::string expected;
        int64_t read_from;  // bytes the second pass reads itself, at least
        int64_t read_below;
    };
    const std::vector<bound_case> cases = {
        {"on bounds in both files", l + k, k + l, 0, 64 * 1024},
        {"off bounds in the input", "s\n" + l + k, "s\n" + k + l, both, INT64_MAX},
        {"on bounds in the input, off them in the output", l + k + "s\n", "s\n" + k + l, both, INT64_MAX},
        // x and y on bounds in both, z on one in the input only: z alone is
        // read, in order, since most of the output is copied.
        {"one of three off bounds in the output", y + q + x + z + r, r + q + x + y + z,
         static_cast<int64_t>(z.size()), static_cast<int64_t>(z.size()) + 64 * 1024},
    };
    const setting sharing = {"", INPUT_BLOCK_SIZE, KERNEL_COPY_FROM, true, false, 2, 4096};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorted got = sort_bytes(c.input, sharing);
        EXPECT_EQ(got.result, RUN_GOES_ON);
        EXPECT_EQ(got.output, c.expected);
        EXPECT_GE(got.read_again, c.read_from) << "records were copied off bounds";
        EXPECT_LT(got.read_again, c.read_below) << "records on bounds were read, not copied inside the system";
    }
}

TEST(ShortestFirst, OrdersStablyAtTheLimit)
{
    std::string input;
    for (int k = 0; k < MAX_RECORDS; k++)
        input += (k % 2 == 0 ? "even " : "odd! ") + std::to_string(k % 10) + "\n";
    EXPECT_EQ(sort_bytes(input).output, input);

    // Lengths in every order, many of each: the order is by length, and
    // by place among equals.
    the_index = line_index{};
    the_index.count = MAX_RECORDS;
    for (int32_t k = 0; k < MAX_RECORDS; k++)
        the_index.length[k] = 1 + (k * 7919) % 37;
    order_shortest_first(&the_index, &the_order);
    ASSERT_EQ(the_order.count, MAX_RECORDS);
    for (int32_t i = 1; i < the_order.count; i++) {
        int32_t a = the_order.record[i - 1];
        int32_t b = the_order.record[i];
        EXPECT_TRUE(the_index.length[a] < the_index.length[b] ||
                    (the_index.length[a] == the_index.length[b] && a < b))
            << "at " << i;
    }
}

TEST(ShortestFirst, InputThatChangedIsReportedAndNothingFalseWritten)
{
    const std::string input = "ccc\na\nbb\n" + repeat('l', 100) + "\n";
    struct change_case {
        const char *name;
        std::string now;
        std::string written;  // what stands in the output when it stops
        bool in_the_middle;   // of a long record, which a kernel copy does not look at
    };
    const std::vector<change_case> cases = {
        {"shrank", "ccc\na\n", "a\n", false},
        {"truncated to nothing", "", "", false},
        {"a line grew", "ccc\na\nbbbb\n", "a\n", false},
        {"a newline removed", "ccc\na\nbbX\n", "a\n", false},
        {"a line end now CR LF, as long in bytes", "ccc\na\nb\r\n" + repeat('l', 100) + "\n", "a\n", false},
        {"first line shorter", "cc\n", "", false},
        {"a newline inside the long line", "ccc\na\nbb\n" + repeat('l', 99) + "\n\n",
         "a\nbb\nccc\n" + repeat('l', 98), true},  // the pieces before the one that shows it
    };
    for (const setting &how : settings) {
        // With the whole input in the block, nothing is read again: a
        // change shows in the input's stamps instead, as it does for one
        // that a kernel copy passes over.
        if (how.capacity == INPUT_BLOCK_SIZE)
            continue;
        for (const auto &c : cases) {
            // Threads read and write every record themselves.
            if (c.in_the_middle && how.kernel_copy && how.threads == 1)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + how.name);
            sorted got = sort_bytes(input, how, [&](const fs::path &in) { support::write_bytes(in, c.now); });
            EXPECT_EQ(got.result, RUN_INPUT_CHANGED);
            // Threads write their shares side by side: what the others
            // wrote before the one that saw the change stopped them
            // stands at its place, and the output is discarded all the
            // same.
            if (how.threads == 1) {
                EXPECT_EQ(got.output, c.written);
            }
        }
        // A last line without a newline, longer than a block: it has no
        // newline to be missed, and is told cut short by the bytes gone.
        SCOPED_TRACE(std::string("an unterminated last line cut short, ") + how.name);
        sorted got = sort_bytes("a\n" + repeat('u', 100), how,
                                [&](const fs::path &in) { support::write_bytes(in, "a\n" + repeat('u', 50)); });
        EXPECT_EQ(got.result, RUN_INPUT_CHANGED);
    }
}

// Reads fail from the given call on, after the first pass; threads count
// down together.
std::atomic<int> reads_before_failure;
int64_t failing_read(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    if (reads_before_failure-- <= 0) {
        errno = EIO;
        return -1;
    }
    return support::system_read_at(file, buffer, size, offset);
}

TEST(ShortestFirst, ReadFailuresInTheWritingPassAreReported)
{
    // Blocks of 7 bytes: every record is read again, a piece at a time;
    // of 32, the two shortest are read again together.
    const std::string input = repeat('a', 20) + "\n" + "bb\n" + repeat('c', 9) + "\n";
    struct failure_case {
        const char *name;
        setting how;
        int reads_before;
        std::string written;
    };
    const std::vector<failure_case> cases = {
        {"a short record read again", {"", 7, KERNEL_COPY_FROM, true}, 0, ""},
        {"a record's end, read before it is copied inside the system", {"", 7, 2, true}, 0, ""},
        {"a long record's first piece", {"", 7, KERNEL_COPY_FROM, false}, 1, "bb\n"},
        {"a later piece", {"", 7, KERNEL_COPY_FROM, false}, 2, "bb\n" + repeat('c', 7)},
        // Where no record follows to fail as well.
        {"the last record, short", {"", 32, KERNEL_COPY_FROM, true}, 1, "bb\n" + repeat('c', 9) + "\n"},
        {"a piece of the last record", {"", 7, KERNEL_COPY_FROM, false}, 4,
         "bb\n" + repeat('c', 9) + "\n" + repeat('a', 7)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sorted got = sort_bytes(input, c.how, [&](const fs::path &) {
            reads_before_failure = c.reads_before;
            support::read_at_instead = failing_read;
        });
        EXPECT_EQ(got.result, RUN_INPUT_READ_FAILED);
        EXPECT_EQ(got.error, EIO);
        EXPECT_EQ(got.output, c.written);
    }
    // On threads, a read that fails in any of them fails the pass with its
    // reason, whichever fails.
    for (const setting &how : settings) {
        if (how.threads == 1)
            continue;
        for (int reads_before : {0, 1}) {  // each share reads once at least
            SCOPED_TRACE(std::string(how.name) + ", failing after " + std::to_string(reads_before) + " reads");
            sorted got = sort_bytes(input, how, [&](const fs::path &) {
                reads_before_failure = reads_before;
                support::read_at_instead = failing_read;
            });
            EXPECT_EQ(got.result, RUN_INPUT_READ_FAILED);
            EXPECT_EQ(got.error, EIO);
        }
    }
}

// Every write at an offset fails, as a disk that fails does.
int64_t failing_write(platform_handle, const char *, size_t, int64_t)
{
    errno = EIO;
    return -1;
}

// Two writers, each of whose shares is one gathered block, written only
// at the share's end: where that write fails, the run fails with its
// reason, and leaves no file (new, replaced) or the old one (in place,
// where nothing else was written).
TEST(ShortestFirst, AWriterWhoseLastGatheredBlockFailsFailsTheRun)
{
    struct block_case {
        const char *name;
        const char *old_text;  // nullptr: no output before
        bool second_name;      // written in place
    };
    const block_case cases[] = {
        {"a new output", nullptr, false},
        {"a replaced output", "old\n", false},
        {"an output written in place", "old\n", true},
    };
    const std::string text = support::numbered_lines(1, 300);
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch("last block");
        support::write_bytes(dir / "in", text);
        std::vector<std::string> names = {"in"};
        if (c.old_text != nullptr) {
            support::write_bytes(dir / "out", c.old_text);
            names.emplace_back("out");
        }
        if (c.second_name) {
            fs::create_hard_link(dir / "out", dir / "other");
            names.insert(names.begin() + 1, "other");
        }
        pass_settings writers = PASS_DEFAULTS;
        writers.block_capacity = 4096;  // more than a share
        writers.write_threads = 2;
        writers.write_threads_from = 0;
        const std::string in_name = support::utf8(dir / "in");
        const std::string out_name = support::utf8(dir / "out");
        start_run(&the_run, in_name.c_str(), out_name.c_str(), &writers, "\n");
        ASSERT_EQ(take_steps(&the_run, STEP_OPEN_OUTPUT).outcome, RUN_GOES_ON);
        ASSERT_EQ(the_run.output.mode, c.second_name ? OUTPUT_IN_PLACE : c.old_text ? OUTPUT_REPLACE : OUTPUT_NEW);
        the_run.passes = writers;  // the row's, not those fitted to the files
        ASSERT_EQ(take_steps(&the_run, STEP_PREPARE).outcome, RUN_GOES_ON);
        ASSERT_LT(output_size(&the_run.index, &the_run.order, 1), 2 * 4096);
        run_result ended{};
        {
            support::writes_through failing(failing_write);
            ended = finish_run(&the_run);
        }
        EXPECT_EQ(ended.outcome, RUN_OUTPUT_FAILED);
        EXPECT_EQ(ended.error, EIO);
        EXPECT_EQ(support::names_in(dir), names);
        if (c.old_text != nullptr) {
            EXPECT_EQ(support::read_bytes(dir / "out"), c.old_text);
        }
    }
}

}  // namespace

namespace {

// A file written in place (it has a second name) is looked at again
// before its first byte changes, by one writer or several: an input
// edited after the output was made ready leaves the old file whole.
TEST(ShortestFirst, AnInputEditedBeforeTheFirstByteLeavesAFileWrittenInPlaceWhole)
{
    for (int threads : {1, 2}) {
        SCOPED_TRACE(std::to_string(threads) + " writers");
        fs::path dir = support::scratch("edited");
        const std::string text = support::numbered_lines(1, 20);
        support::write_bytes(dir / "in", text);
        support::write_bytes(dir / "out", "old\n");
        fs::create_hard_link(dir / "out", dir / "other");
        pass_settings writers = PASS_DEFAULTS;
        writers.write_threads = threads;
        writers.write_threads_from = 0;
        const std::string in_name = support::utf8(dir / "in");
        const std::string out_name = support::utf8(dir / "out");
        start_run(&the_run, in_name.c_str(), out_name.c_str(), &writers, "\n");
        ASSERT_EQ(take_steps(&the_run, STEP_OPEN_OUTPUT).outcome, RUN_GOES_ON);
        ASSERT_EQ(the_run.output.mode, OUTPUT_IN_PLACE);
        the_run.passes = writers;  // the row's, not those fitted to the files
        ASSERT_EQ(take_steps(&the_run, STEP_PREPARE).outcome, RUN_GOES_ON);
        support::write_bytes(dir / "in", text + "edited\n");
        // One writer keeps a short output in its buffer until the commit.
        if (take_steps(&the_run, STEP_WRITE).outcome == RUN_GOES_ON) {
            EXPECT_EQ(threads, 1);
        }
        EXPECT_EQ(finish_run(&the_run).outcome, RUN_INPUT_CHANGED);
        EXPECT_EQ(support::read_bytes(dir / "out"), "old\n");
    }
}

}  // namespace
