// What the POSIX half does where no run of the tool can show it: the
// named temporary that stands in for an unnamed file, and the signals
// that would leave it behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "linesort/files.h"
#include "linesort/shortest_first.h"
#include "tests/counted_reads.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

using support::names_in;

// In a child: opens dir/out through a named temporary, writes a line,
// and raises signal_number, ignored first when ignore is set; the child
// ends by the signal, or exits 0 once it has discarded the output.
pid_t write_then_raise(const fs::path &dir, int signal_number, bool ignore)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (ignore)
        signal(signal_number, SIG_IGN);
    input_file input;
    output_file output{};
    output.target.named_temp_only = true;
    const std::string out = (dir / "out").string();  // kept while the output is open
    if (open_input((dir / "in").c_str(), &input) != OPEN_OK ||
        open_output(out.c_str(), nullptr, &input.facts, &output) != OPEN_OK ||
        output.mode != OUTPUT_REPLACE || !output.target.named || output_write(&output, "new\n", 4) != 0)
        _exit(2);
    raise(signal_number);
    bool temp_there = access((dir / output.target.temp).c_str(), F_OK) == 0;
    discard_output(&output);
    _exit(temp_there && access((dir / output.target.temp).c_str(), F_OK) != 0 ? 0 : 3);
}

TEST(PlatformPosix, SignalsThatEndTheProcessRemoveANamedTemporary)
{
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGRTMIN, SIGRTMAX};
    for (int signal_number : signals) {
        for (bool ignore : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + (ignore ? ", ignored before" : ""));
            fs::path dir = support::scratch("signals");
            support::write_bytes(dir / "in", "in\n");
            support::write_bytes(dir / "out", "old\n");
            int status = 0;
            pid_t child = write_then_raise(dir, signal_number, ignore);
            ASSERT_EQ(waitpid(child, &status, 0), child);
            if (ignore) {
                // Left alone, as the parent wanted: the run goes on.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
            }
            EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
            EXPECT_EQ(support::read_file(dir / "out"), "old\n");
        }
    }
}

TEST(PlatformPosix, AWritePastTheFileSizeLimitFails)
{
    // In a child, whose limit can be lowered: the write fails, and the
    // process goes on.
    fs::path dir = support::scratch("limit");
    pid_t child = fork();
    if (child == 0) {
        platform_start();
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 10;
        int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        _exit(platform_write(fd, "past the limit\n", 15) == -1 && errno == EFBIG ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(PlatformPosix, AnUnnamedReplacementHasNoNameUntilCommitted)
{
    fs::path dir = support::scratch("unnamed");
    support::write_bytes(dir / "in", "in\n");
    support::write_bytes(dir / "out", "old\n");
    input_file input;
    ASSERT_EQ(open_input((dir / "in").c_str(), &input), OPEN_OK);
    output_file output{};
    const std::string out = (dir / "out").string();  // kept while the output is open
    ASSERT_EQ(open_output(out.c_str(), nullptr, &input.facts, &output), OPEN_OK);
    EXPECT_EQ(output.mode, OUTPUT_REPLACE);
    EXPECT_FALSE(output.target.named);
    ASSERT_EQ(output_write(&output, "new\n", 4), 0);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
    ASSERT_EQ(commit_output(&output), COMMIT_OK);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(support::read_file(dir / "out"), "new\n");
    close_input(&input);
}

// A new output whose name another program takes meanwhile is not named
// over that file: the run fails with EEXIST, and leaves both the other
// file and no name of its own.  Unnamed (linked at the end) and named
// (renamed at the end), as where the temporary folder's file system has
// no unnamed files.
TEST(PlatformPosix, ANewOutputNeverReplacesAFileThatAppearedMeanwhile)
{
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "a named temporary" : "an unnamed one");
        fs::path dir = support::scratch("appeared");
        support::write_bytes(dir / "in", "in\n");
        input_file input;
        ASSERT_EQ(open_input((dir / "in").c_str(), &input), OPEN_OK);
        output_file output{};
        output.target.named_temp_only = named;
        const std::string out = (dir / "out").string();  // kept while the output is open
        ASSERT_EQ(open_output(out.c_str(), nullptr, &input.facts, &output), OPEN_OK);
        EXPECT_EQ(output.mode, OUTPUT_NEW);
        EXPECT_EQ(output.target.named, named);
        ASSERT_EQ(output_write(&output, "new\n", 4), 0);
        support::write_bytes(dir / "out", "another program's\n");
        EXPECT_EQ(commit_output(&output), COMMIT_FAILED);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(support::read_file(dir / "out"), "another program's\n");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
        close_input(&input);
    }
}

// A short input from a pipe is written from the block it was copied
// through, as a short file is: the writing pass reads nothing again.
TEST(PlatformPosix, AShortPipedInputIsWrittenFromItsBlock)
{
    fs::path dir = support::scratch("piped");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = "pear\nfig\napple\nkiwi\n";
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    input_file input;
    ASSERT_EQ(open_input(("/dev/fd/" + std::to_string(ends[0])).c_str(), &input), OPEN_OK);
    close(ends[0]);
    ASSERT_TRUE(input.stream);
    static line_index the_index;
    static write_order the_order;
    ASSERT_EQ(build_line_index(&input, &the_index), INDEX_OK);
    order_shortest_first(&the_index, &the_order);
    support::bytes_read_at = 0;
    input.read_at = support::counting_read_at;
    output_file output{};
    const std::string out = (dir / "out").string();
    ASSERT_EQ(open_output(out.c_str(), nullptr, nullptr, &output), OPEN_OK);
    EXPECT_EQ(write_shortest_first(&input, &output, &the_index, &the_order, "\n"), WRITE_OK);
    EXPECT_EQ(commit_output(&output), COMMIT_OK);
    close_input(&input);
    EXPECT_EQ(support::read_file(dir / "out"), "fig\npear\nkiwi\napple\n");
    EXPECT_EQ(support::bytes_read_at, 0) << "the records were read again from the copy";
}

TEST(PlatformPosix, AWriteFailureInsideALongRecordIsReported)
{
    auto dir = support::scratch("full");
    // The test's own device where it can make one: a fault that replaced
    // a device would not replace the system's.
    std::string full = "/dev/full";
    if (geteuid() == 0 && mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        full = (dir / "full").string();
    support::write_bytes(dir / "in", "short\n" + std::string(3 << 20, 'w') + "\n");
    input_file input;
    ASSERT_EQ(open_input(support::utf8(dir / "in").c_str(), &input), OPEN_OK);
    static line_index the_index;
    static write_order the_order;
    ASSERT_EQ(build_line_index(&input, &the_index), INDEX_OK);
    order_shortest_first(&the_index, &the_order);
    output_file output{};
    ASSERT_EQ(open_output(full.c_str(), nullptr, &input.facts, &output), OPEN_OK);
    EXPECT_EQ(output.mode, OUTPUT_STREAM);
    EXPECT_EQ(write_shortest_first(&input, &output, &the_index, &the_order, "\n"), WRITE_OUTPUT_ERROR);
    EXPECT_EQ(errno, ENOSPC);
    discard_output(&output);
    close_input(&input);
}

}  // namespace
