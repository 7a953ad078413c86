// What the POSIX half does where no run of the tool can show it: the
// named temporary that stands in for an unnamed file, and the signals
// that would leave it behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "linesort/run.h"
#include "tests/reads.h"
#include "tests/seccomp_filters.h"
#include "tests/sort_model.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

using support::names_in;

// Puts bytes after what the output holds; whether that was done.
bool put(output_file *output, const char *bytes, size_t size)
{
    output_place in_order = output_in_order();
    return output_done(output_put(output, &in_order, bytes, size));
}

}  // namespace

// The unit tests are linked with --wrap=fallocate64: the tool's calls
// that set room aside for a file come here, and go on to the system's.
// Where a test has set after_room, it is run once, as soon as the room
// is had, before the tool goes on.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the names the linker's --wrap makes
static void (*after_room)() = nullptr;
extern "C" int __real_fallocate64(int fd, int mode, off_t offset, off_t size);
extern "C" int __wrap_fallocate64(int fd, int mode, off_t offset, off_t size)
{
    int done = __real_fallocate64(fd, mode, offset, size);
    void (*then)() = after_room;
    after_room = nullptr;
    if (then != nullptr) {
        int error = errno;
        then();
        errno = error;
    }
    return done;
}

// And with --wrap=openat64: where a test has set no_unnamed_files, a
// file without a name is refused as a file system without them refuses
// it, and the tool makes its files under temporary names instead.
static bool no_unnamed_files = false;
extern "C" int __real_openat64(int dir, const char *path, int flags, ...);
extern "C" int __wrap_openat64(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, int));
        va_end(rest);
    }
    if (no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return __real_openat64(dir, path, flags, mode);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// open_output, its replacement made unnamed where the scratch folder's
// file system has unnamed files, or, where named is set, under a
// temporary name, as on a file system without them.
open_result open_output_as(const char *name, const input_file &input, output_file *output, bool named)
{
    no_unnamed_files = named;
    open_result opened = open_output(name, nullptr, &input.facts, output).result;
    no_unnamed_files = false;
    return opened;
}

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
    const std::string out = (dir / "out").string();  // kept while the output is open
    if (open_input((dir / "in").c_str(), &input).result != OPEN_OK || open_output_as(out.c_str(), input, &output, true) != OPEN_OK ||
        output.mode != OUTPUT_REPLACE || !output.target.own.named || !put(&output, "new\n", 4))
        _exit(2);
    raise(signal_number);
    bool temp_there = access((dir / output.target.own.temp).c_str(), F_OK) == 0;
    discard_output(&output);
    _exit(temp_there && access((dir / output.target.own.temp).c_str(), F_OK) != 0 ? 0 : 3);
}

// A folder that holds a name under two spellings: the one as given is
// found whatever the order of the listing.
TEST(PlatformPosix, ANameListedAsGivenIsFoundBesideAnotherSpelling)
{
    fs::path dir = support::scratch("two spellings");
    support::write_bytes(dir / "Out.txt", "a\n");
    support::write_bytes(dir / "out.txt", "b\n");
    char spelling[64] = {};
    for (const char *name : {"Out.txt", "out.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform_listed((dir / name).c_str(), spelling, sizeof spelling), 1);
    }
    ASSERT_EQ(platform_listed((dir / "OUT.TXT").c_str(), spelling, sizeof spelling), 0);
    EXPECT_TRUE(strcmp(spelling, "Out.txt") == 0 || strcmp(spelling, "out.txt") == 0) << spelling;
}

TEST(PlatformPosix, SignalsThatEndTheProcessRemoveANamedTemporary)
{
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR, SIGRTMIN, SIGRTMAX};
    // qemu's user-mode emulator keeps the last real-time signal for
    // itself: there it is never delivered.
    const bool emulated = LINESORT_EMULATED != 0;
    for (int signal_number : signals) {
        if (emulated && signal_number == SIGRTMAX)
            continue;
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
    if (emulated)
        GTEST_SKIP() << "every signal but SIGRTMAX tried: the emulator never delivers that one";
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
        // Up to the limit, then no further.
        bool stopped = platform_write(fd, "past the limit\n", 15) == 10 && platform_write(fd, "\n", 1) == -1;
        _exit(stopped && errno == EFBIG ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A write that fails in one of the threads that write an output fails
// the pass with its reason: past the file-size limit, lowered in a child
// once the output is ready, the shares beyond it fail.
TEST(PlatformPosix, AWriteThatFailsInOneThreadFailsThePass)
{
    fs::path dir = support::scratch("threads");
    support::write_bytes(dir / "in", std::string(300000, 'a') + "\n" + std::string(200000, 'b') + "\n");
    for (int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        pid_t child = fork();
        if (child == 0) {
            platform_start();
            static sort_run run;
            pass_settings settings = PASS_DEFAULTS;
            settings.write_threads = threads;
            settings.write_threads_from = 0;
            const std::string in = (dir / "in").string();
            const std::string out = (dir / "out").string();
            start_run(&run, in.c_str(), out.c_str(), &settings, "\n");
            if (take_steps(&run, STEP_OPEN_OUTPUT).outcome != RUN_GOES_ON)
                _exit(2);
            run.passes = settings;  // the row's, not those fitted to the files
            if (take_steps(&run, STEP_PREPARE).outcome != RUN_GOES_ON)
                _exit(3);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 250000;  // within the first share
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(4);
            run_result ended = finish_run(&run);
            _exit(ended.outcome == RUN_OUTPUT_FAILED && ended.error == EFBIG ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in"}));
    }
}

TEST(PlatformPosix, AnUnnamedReplacementHasNoNameUntilCommitted)
{
    fs::path dir = support::scratch("unnamed");
    support::write_bytes(dir / "in", "in\n");
    support::write_bytes(dir / "out", "old\n");
    input_file input;
    ASSERT_EQ(open_input((dir / "in").c_str(), &input).result, OPEN_OK);
    output_file output{};
    const std::string out = (dir / "out").string();  // kept while the output is open
    ASSERT_EQ(open_output(out.c_str(), nullptr, &input.facts, &output).result, OPEN_OK);
    EXPECT_EQ(output.mode, OUTPUT_REPLACE);
    EXPECT_FALSE(output.target.own.named);
    ASSERT_TRUE(put(&output, "new\n", 4));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
    ASSERT_EQ(commit_output(&output).result, COMMIT_OK);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(support::read_file(dir / "out"), "new\n");
    close_input(&input);
}

// What broke when a new output in dir, whose name another program takes
// before the commit, is committed: nothing when the commit fails with
// EEXIST and leaves the other file and no name of its own.  Reported,
// not asserted, so that a child can run it too.
std::string commit_over_a_file_that_appeared(const fs::path &dir, bool named)
{
    support::write_bytes(dir / "in", "in\n");
    input_file input;
    if (open_input((dir / "in").c_str(), &input).result != OPEN_OK)
        return "the input did not open";
    output_file output{};
    const std::string out = (dir / "out").string();  // kept while the output is open
    if (open_output_as(out.c_str(), input, &output, named) != OPEN_OK)
        return "the output did not open";
    if (output.mode != OUTPUT_NEW || output.target.own.named != named)
        return "not a new output through the temporary asked for";
    if (!put(&output, "new\n", 4))
        return "the write failed";
    support::write_bytes(dir / "out", "another program's\n");
    commit_outcome committed = commit_output(&output);
    commit_result result = committed.result;
    int error = committed.step.error;
    if (result == COMMIT_FAILED)
        discard_output(&output);  // as a run gives its output up
    close_input(&input);
    std::string broke;
    auto note = [&broke](const std::string &what) { broke += (broke.empty() ? "" : "; ") + what; };
    if (result != COMMIT_FAILED)
        note("the commit did not fail");
    else if (error != EEXIST)
        note(std::string("the commit failed with \"") + strerror(error) + "\", not EEXIST");
    if (support::read_file(dir / "out") != "another program's\n")
        note("the other program's file was replaced");
    std::vector<std::string> names = names_in(dir);
    if (names != std::vector<std::string>{"in", "out"}) {
        std::string held = "the folder holds";
        for (const std::string &name : names)
            held += " " + name;
        note(held);
    }
    return broke;
}

using support::argument_low;
using support::install_filter;
using support::NO_CALL;

// Has every later RENAME_NOREPLACE rename of this process refused with
// error, as a file system without it refuses it, and every link with
// EPERM where links is false; plain renames go on.  Whether the filter
// could be installed.
bool refuse_rename_noreplace(int error, bool links)
{
    const __u32 flags = argument_low(4);  // renameat2's flags
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, links ? NO_CALL : __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_filter(filter);
}

// The exit status of a child that could not refuse RENAME_NOREPLACE.
constexpr int NO_FILTER = 77;

// In a child: commit_over_a_file_that_appeared where the file system
// refuses RENAME_NOREPLACE with refusal, and links where links is
// false.  Exits 0 when everything held, NO_FILTER, or 1 after saying
// what broke.
[[noreturn]] void commit_where_the_flag_is_refused(const fs::path &dir, bool named, int refusal, bool links)
{
    if (!refuse_rename_noreplace(refusal, links))
        _exit(NO_FILTER);
    std::string broke;
    // An empty name gives ENOENT unless the call is refused first.
    // (glibc on x86_64 hands the tool an ENOSYS as EINVAL; elsewhere it
    // comes as it is.)
    if (renameat2(AT_FDCWD, "", AT_FDCWD, "", RENAME_NOREPLACE) == 0 || errno == ENOENT)
        broke = "the filter let RENAME_NOREPLACE through";
    else
        broke = commit_over_a_file_that_appeared(dir, named);
    if (!broke.empty())
        fprintf(stderr, "%s\n", broke.c_str());
    _exit(broke.empty() ? 0 : 1);
}

// A new output whose name another program takes meanwhile is not named
// over that file.  Unnamed (linked at the end) and named (renamed at the
// end), as where the temporary folder's file system has no unnamed
// files; and, in a child, where the output's file system refuses
// RENAME_NOREPLACE, so that the named temporary takes the name another
// way.
struct appeared_case {
    const char *name;
    int refusal;  // 0: RENAME_NOREPLACE taken
    bool links;
    bool named;   // the temporary: named, or unnamed
};

class ANewOutputNeverReplacesAFileThatAppearedMeanwhile : public ::testing::TestWithParam<appeared_case> {};

TEST_P(ANewOutputNeverReplacesAFileThatAppearedMeanwhile, Row)
{
    const appeared_case &c = GetParam();
    fs::path dir = support::scratch("appeared");
    if (c.refusal == 0) {
        std::string broke = commit_over_a_file_that_appeared(dir, c.named);
        EXPECT_TRUE(broke.empty()) << broke;
        return;
    }
    bool no_filter = false;
    auto held = [&no_filter](int status) {
        no_filter = WIFEXITED(status) && WEXITSTATUS(status) == NO_FILTER;
        return no_filter || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    EXPECT_EXIT(commit_where_the_flag_is_refused(dir, c.named, c.refusal, c.links), held, "");
    if (no_filter)
        GTEST_SKIP() << "this machine lets no process install a seccomp filter, "
                        "which stands in here for a file system that refuses RENAME_NOREPLACE";
}

INSTANTIATE_TEST_SUITE_P(PlatformPosix, ANewOutputNeverReplacesAFileThatAppearedMeanwhile,
    ::testing::Values(
        appeared_case{"flag_taken_unnamed", 0, true, false},
        appeared_case{"flag_taken_named", 0, true, true},
        appeared_case{"flag_refused_with_EINVAL_unnamed", EINVAL, true, false},
        appeared_case{"flag_refused_with_EINVAL_named", EINVAL, true, true},
        // As by an old kernel.
        appeared_case{"flag_refused_with_ENOSYS_unnamed", ENOSYS, true, false},
        appeared_case{"flag_refused_with_ENOSYS_named", ENOSYS, true, true},
        // Where there are no links either, the name is taken first by a
        // file of the tool's own (an unnamed temporary cannot be named
        // there at all).
        appeared_case{"flag_and_links_refused_named", EINVAL, false, true}),
    [](const ::testing::TestParamInfo<appeared_case> &info) { return std::string(info.param.name); });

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
    static sort_run run;
    const std::string in = "/dev/fd/" + std::to_string(ends[0]);
    const std::string out = (dir / "out").string();
    start_run(&run, in.c_str(), out.c_str(), &PASS_DEFAULTS, "\n");
    ASSERT_EQ(take_steps(&run, STEP_OPEN_INPUT).outcome, RUN_GOES_ON);
    close(ends[0]);
    ASSERT_TRUE(run.input.stream);
    ASSERT_EQ(take_steps(&run, STEP_ORDER).outcome, RUN_GOES_ON);
    support::bytes_read_at = 0;
    EXPECT_EQ(finish_run(&run).outcome, RUN_DONE);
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
    static sort_run run;
    const std::string in = support::utf8(dir / "in");
    start_run(&run, in.c_str(), full.c_str(), &PASS_DEFAULTS, "\n");
    ASSERT_EQ(take_steps(&run, STEP_OPEN_OUTPUT).outcome, RUN_GOES_ON);
    EXPECT_EQ(run.output.mode, OUTPUT_STREAM);
    run.passes = PASS_DEFAULTS;  // not those fitted to the files
    run_result ended = finish_run(&run);
    EXPECT_EQ(ended.outcome, RUN_OUTPUT_FAILED);
    EXPECT_EQ(ended.error, ENOSPC);
}

// The kind of file system the platform tells: a kernel's settings, which
// decide that such a file is written as a stream, and a plain one.
struct kind_case {
    const char *name;
    std::string file;  // empty: a plain file of the scratch folder
    file_system_kind kind;
};

class KernelSettingsAreToldFromFiles : public ::testing::TestWithParam<kind_case> {};

TEST_P(KernelSettingsAreToldFromFiles, Row)
{
    const kind_case &c = GetParam();
    std::string file = c.file;
    if (file.empty()) {
        fs::path dir = support::scratch("settings");
        support::write_bytes(dir / "in", "in\n");
        file = (dir / "in").string();
    }
    if (access(file.c_str(), R_OK) != 0)
        GTEST_SKIP() << file << " is not here";
    input_file input;
    ASSERT_EQ(open_input(file.c_str(), &input).result, OPEN_OK);
    file_system_kind told = input.facts.file_system;
    close_input(&input);
    if (c.kind == FS_PLAIN && told == FS_LAYERED)
        GTEST_SKIP() << "the scratch folder is on an overlay or FUSE";
    EXPECT_EQ(told, c.kind);
}

INSTANTIATE_TEST_SUITE_P(PlatformPosix, KernelSettingsAreToldFromFiles,
    ::testing::Values(kind_case{"proc", "/proc/self/comm", FS_SETTINGS},
                      kind_case{"sys", "/sys/kernel/uevent_seqnum", FS_SETTINGS},
                      kind_case{"a_plain_file", "", FS_PLAIN}),
    [](const ::testing::TestParamInfo<kind_case> &info) { return std::string(info.param.name); });

// The process's own name, opened as an output: a stream, that nothing
// writes to before the bytes come.
TEST(PlatformPosix, AKernelSettingOpenedAsAnOutputIsAStream)
{
    output_file output{};
    ASSERT_EQ(open_output("/proc/self/comm", nullptr, nullptr, &output).result, OPEN_OK);
    EXPECT_EQ(output.mode, OUTPUT_STREAM);
    discard_output(&output);
}

// Has every later close of fd in this process fail with EIO, as a file
// system that writes late (NFS) fails it, and every flush too where
// flush is set; whether the filter could be installed.
bool fail_close_of(int fd, bool flush = false)
{
    const __u32 first = argument_low(0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flush ? __NR_fdatasync : NO_CALL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_filter(filter);
}

// In a child: a new output in dir whose close fails late, unnamed (named
// first, then closed) or under a temporary name.  Exits 0 when the commit
// failed with EIO and left no name in dir, NO_FILTER, or 1 after saying
// what broke.
[[noreturn]] void commit_with_a_late_close_error(const fs::path &dir, bool named)
{
    std::string broke;
    auto note = [&broke](const std::string &what) { broke += (broke.empty() ? "" : "; ") + what; };
    support::write_bytes(dir / "in", "in\n");
    input_file input;
    output_file output{};
    const std::string out = (dir / "out").string();  // kept while the output is open
    if (open_input((dir / "in").c_str(), &input).result != OPEN_OK || open_output_as(out.c_str(), input, &output, named) != OPEN_OK ||
        output.mode != OUTPUT_NEW ||
        output.target.own.named != named || !put(&output, "new\n", 4))
        _exit(2);
    if (!fail_close_of(static_cast<int>(output_handle(&output))))
        _exit(NO_FILTER);
    commit_outcome committed = commit_output(&output);
    commit_result result = committed.result;
    int error = committed.step.error;
    if (result == COMMIT_FAILED)
        discard_output(&output);  // as a run gives its output up
    if (result != COMMIT_FAILED)
        note("the commit did not fail");
    else if (error != EIO)
        note(std::string("the commit failed with \"") + strerror(error) + "\", not EIO");
    std::vector<std::string> names = names_in(dir);
    if (names != std::vector<std::string>{"in"}) {
        std::string held = "the folder holds";
        for (const std::string &name : names)
            held += " " + name;
        note(held);
    }
    if (!broke.empty())
        fprintf(stderr, "%s\n", broke.c_str());
    _exit(broke.empty() ? 0 : 1);
}

// A new output whose close fails after it was written (a late write
// error) fails the run and leaves no name: where it was named before the
// close, the name goes again.
TEST(PlatformPosix, ANewOutputThatFailsAtItsCloseLeavesNoName)
{
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "a named temporary" : "an unnamed one");
        fs::path dir = support::scratch("late-close");
        bool no_filter = false;
        auto held = [&no_filter](int status) {
            no_filter = WIFEXITED(status) && WEXITSTATUS(status) == NO_FILTER;
            return no_filter || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        };
        EXPECT_EXIT(commit_with_a_late_close_error(dir, named), held, "");
        if (no_filter)
            GTEST_SKIP() << "this machine lets no process install a seccomp filter, "
                            "which stands in here for a file system that fails a close";
    }
}

// In a child: a file written in place (it has a second name) whose flush
// and close both fail.  Exits 0 when the commit says that it is not
// flushed and tells the close's failure too, NO_FILTER, or 1.
[[noreturn]] void commit_in_place_failing_flush_and_close(const fs::path &dir)
{
    support::write_bytes(dir / "in", "in\n");
    support::write_bytes(dir / "out", "old\n");
    fs::create_hard_link(dir / "out", dir / "other");
    input_file input;
    output_file output{};
    const std::string out = (dir / "out").string();  // kept while the output is open
    if (open_input((dir / "in").c_str(), &input).result != OPEN_OK ||
        open_output(out.c_str(), nullptr, &input.facts, &output).result != OPEN_OK || output.mode != OUTPUT_IN_PLACE ||
        lock_output(&output, true).result != LOCK_TAKEN || !output_done(prepare_output(&output, 3, false, &input)) ||
        !put(&output, "in\n", 3))
        _exit(2);
    if (!fail_close_of(static_cast<int>(output_handle(&output)), true))
        _exit(NO_FILTER);
    commit_outcome committed = commit_output(&output);
    commit_result result = committed.result;
    int error = committed.step.error;
    bool told = result == COMMIT_WRITTEN_IN_PLACE && error == EIO && committed.closing_error == EIO;
    if (!told)
        fprintf(stderr, "commit %d, errno %d, closing error %d\n", result, error, committed.closing_error);
    _exit(told ? 0 : 1);
}

TEST(PlatformPosix, AFileWrittenInPlaceTellsAFailedFlushAndAFailedClose)
{
    fs::path dir = support::scratch("in-place-close");
    bool no_filter = false;
    auto held = [&no_filter](int status) {
        no_filter = WIFEXITED(status) && WEXITSTATUS(status) == NO_FILTER;
        return no_filter || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    EXPECT_EXIT(commit_in_place_failing_flush_and_close(dir), held, "");
    if (no_filter)
        GTEST_SKIP() << "this machine lets no process install a seccomp filter, "
                        "which stands in here for a file system that fails a flush and a close";
}


// A file written in place that is shorter once sorted is cut only once
// it is whole: an edit made once the room for its holes is set aside,
// after the looks before it, leaves the old file whole.
TEST(PlatformPosix, AFileWrittenInPlaceIsNotCutOnceTheInputChanged)
{
    static fs::path dir;
    dir = support::scratch("cut");
    // Its first block a hole, which needs room before it is written.
    const std::string tail = std::string(99, 'o') + "\n";
    const std::string old_text = std::string(8192, '\0') + tail;
    support::write_bytes(dir / "in", "pear\nfig\n");
    {
        int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 8192), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    fs::create_hard_link(dir / "out", dir / "other");
    static sort_run run;
    const std::string in = (dir / "in").string();
    const std::string out = (dir / "out").string();  // kept while the output is open
    start_run(&run, in.c_str(), out.c_str(), &PASS_DEFAULTS, "\n");
    ASSERT_EQ(take_steps(&run, STEP_LOCK).outcome, RUN_GOES_ON);
    ASSERT_EQ(run.output.mode, OUTPUT_IN_PLACE);

    static bool edited;
    edited = false;
    after_room = [] {
        int fd = open((dir / "in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        edited = fd >= 0 && write(fd, "kiwi\n", 5) == 5;
        if (fd >= 0)
            close(fd);
    };
    run_result ended = finish_run(&run);
    after_room = nullptr;
    ASSERT_TRUE(edited) << "the room was set aside without fallocate, or the edit failed";
    EXPECT_EQ(ended.outcome, RUN_INPUT_CHANGED);
    EXPECT_EQ(support::read_file(dir / "out"), old_text);
    EXPECT_EQ(support::read_file(dir / "other"), old_text);
}

// A file written in place whose old file has holes gets its room there
// and then the new text, whole, from its first byte: looking for the
// holes leaves the place where the bytes in order go as it was.  One
// writer and two; the new text shorter than the old file's first data,
// and as long as the old file.
TEST(PlatformPosix, AFileWrittenInPlaceOverHolesGetsTheWholeText)
{
    struct hole_case {
        const char *name;
        std::string text;
        int64_t old_size;
        int64_t hole_at;
        int64_t hole_size;
    };
    std::string long_text;  // 1000 lines, about 450 KB
    for (int k = 0; k < 1000; k++)
        long_text += std::string(static_cast<size_t>(k * 7919 % 900), 'x') + "\n";
    const std::vector<hole_case> cases = {
        {"a short text over a hole at 4 KiB", "ccc\nbb\na\n", 73728, 4096, 65536},
        {"as long as the old file, a hole at 256 KiB", long_text, static_cast<int64_t>(long_text.size()), 262144,
         131072},
    };
    for (int writers : {1, 2}) {
        for (const hole_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(writers) + " writers");
            fs::path dir = support::scratch("holes");
            support::write_bytes(dir / "in", c.text);
            int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string before(static_cast<size_t>(c.hole_at), 'o');
            const std::string after(static_cast<size_t>(c.old_size - c.hole_at - c.hole_size), 'o');
            ASSERT_EQ(pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
            ASSERT_EQ(pwrite(fd, after.data(), after.size(), c.hole_at + c.hole_size),
                      static_cast<ssize_t>(after.size()));
            close(fd);
            fs::create_hard_link(dir / "out", dir / "other");
            pass_settings settings = PASS_DEFAULTS;
            settings.write_threads = writers;
            settings.write_threads_from = 0;
            static sort_run run;
            const std::string in = (dir / "in").string();
            const std::string out = (dir / "out").string();
            start_run(&run, in.c_str(), out.c_str(), &settings, "\n");
            ASSERT_EQ(take_steps(&run, STEP_OPEN_OUTPUT).outcome, RUN_GOES_ON);
            ASSERT_EQ(run.output.mode, OUTPUT_IN_PLACE);
            run.passes = settings;  // the row's, not those fitted to the files
            EXPECT_EQ(finish_run(&run).outcome, RUN_DONE);
            EXPECT_EQ(support::read_file(dir / "out"), support::sorted_model(c.text));
        }
    }
}
}  // namespace
