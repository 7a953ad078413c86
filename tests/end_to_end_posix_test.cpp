// The tool on what POSIX systems have and Windows does not: links,
// FIFOs and devices, owners and modes, extended attributes, limits,
// small file systems, other users, and signals in the middle of a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/seccomp_filters.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using support::read_file;
using support::write_bytes;

const bool root = geteuid() == 0;
const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
// Without /proc an unnamed file cannot be given a name: the output is
// made under a temporary name instead, as on file systems without
// unnamed files.  Hiding it takes root, and a mount namespace of the
// run's own: unshare makes all its mounts private, which fails where /
// is not a mount point (a chroot); there /proc alone is made private, so
// that what is mounted over it stays in the namespace.
const bool private_mounts = root && std::system("unshare -m true 2>/dev/null") == 0;
const std::string without_proc =
    private_mounts ? "unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' "
                   : "unshare -m --propagation unchanged sh -c "
                     "'mount --make-private /proc && mount -t tmpfs none /proc && exec \"$0\" \"$@\"' ";
// The sanitizers read /proc for themselves, and fail a run without it.
constexpr bool sanitized = LINESORT_SANITIZED != 0;
// The tool runs under qemu's user-mode emulator (a build for another
// machine), which needs room and descriptors of its own and says so on
// standard error when the program it runs dumps core.
constexpr bool emulated = LINESORT_EMULATED != 0;

struct stat stat_of(const fs::path &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A device that takes no byte: as root, "full" in the row's folder, a
// node of its own (where no node can be made, a link to /dev/full), so
// that a fault that replaced a device would not replace the system's.
const std::string full_device = root ? "full" : "/dev/full";

void make_full_device(const fs::path &dir)
{
    if (root && mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        fs::create_symlink("/dev/full", dir / "full");
}

// A tmpfs mounted for one test, as small as asked; unmounted at the end.
struct small_disk {
    fs::path at;
    bool mounted = false;
    small_disk(const fs::path &where, const std::string &options) : at(where)
    {
        fs::create_directories(at);
        mounted = root && std::system(("mount -t tmpfs -o " + options + " tmpfs '" + at.string() + "'").c_str()) == 0;
    }
    ~small_disk()
    {
        if (mounted && std::system(("umount '" + at.string() + "'").c_str()) != 0) {
            ADD_FAILURE() << "cannot unmount " << at;
        }
    }
};

std::vector<e2e_case> links_and_devices()
{
    const std::string full = quote(full_device);
    const std::string long_line = std::string(900000, 'w') + "\n";
    // Longer than the kernel copy's start, on another file system, where
    // the kernel does not copy from.
    const std::string shm_input = std::string(70000, 'm') + "\n" + std::string(80000, 'n') + "\ns\n";
    const fs::path shm = fs::path("/dev/shm") / ("linesort-e2e-" + std::to_string(getpid()));
    return {
        row("symbolic link to the input").args({"in.txt", "link"}).input(fruit)
            .setup([](const fs::path &dir) { fs::create_symlink("in.txt", dir / "link"); })
            .fails(NOT_OPENED, "linesort: link: is the input file; give another output name"),
        row("write error inside a long line").args({"in.txt", full}).input("short\n" + long_line).setup(make_full_device)
            .fails("linesort: " + full_device + ": No space left on device"),
        row("write error at the end").args({"in.txt", full}).input(fruit).setup(make_full_device)
            .fails("linesort: " + full_device + ": No space left on device"),
        row("read error").args({"/proc/self/mem", "out.txt"}).existing("keep\n")
            .fails("linesort: /proc/self/mem: Input/output error").output("keep\n"),
        row("output through a symbolic link").args({"in.txt", "link"}).input(fruit).existing("old\n")
            .setup([](const fs::path &dir) { fs::create_symlink("out.txt", dir / "link"); })
            .output(fruit_sorted)
            .verify([](const fs::path &dir) { EXPECT_TRUE(fs::is_symlink(dir / "link")); }),
        row("output a symbolic link to nothing").args({"in.txt", "link"}).input(fruit)
            .setup([](const fs::path &dir) { fs::create_symlink("nowhere.txt", dir / "link"); })
            .fails(NOT_OPENED, "linesort: link: is a symbolic link to nothing; not written through")
            .verify([](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "nowhere.txt")); }),
        row("input on another file system").args({quote(support::utf8(shm)), "out.txt"}).existing("old\n")
            .setup([=](const fs::path &) { write_bytes(shm, shm_input); })
            .output("s\n" + std::string(70000, 'm') + "\n" + std::string(80000, 'n') + "\n")
            .verify([=](const fs::path &) { fs::remove(shm); }),
        row("a newline in a name").args({quote("a\nb"), "out.txt"})
            .fails(NOT_OPENED, "linesort: a\\nb: No such file or directory"),
        // A kernel setting shows as an empty file and takes each write as
        // a command: it gets the bytes as they come, no room made with
        // zeros first, nothing cut.  This one names the tool's own process.
        row("an input of no name").args({quote(""), "out.txt"}).existing("keep\n")
            .fails(NOT_OPENED, "linesort: : No such file or directory").output("keep\n"),
        row("a kernel setting as the output").args({"in.txt", "/proc/self/comm"}).input(fruit),
    };
}

struct LinksAndDevices : table {};
TEST_P(LinksAndDevices, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, LinksAndDevices, ::testing::ValuesIn(links_and_devices()), row_name);

// A run of the tool through a shell command that pipes in.txt to it as
// /dev/stdin, TMPDIR a fresh folder that it must leave empty, out.txt
// holding "old\n" before the run and then the input sorted, as the same
// bytes in a file are.  The rows change what they need.
row stream_row(const char *name, const std::string &input)
{
    return row(name).command("cat in.txt | {} /dev/stdin out.txt").temporary_folder().input(input).existing("old\n")
        .output(support::sorted_model(input));
}

std::vector<e2e_case> streams()
{
    std::string over_limit = support::numbered_lines(1, 1000);
    const std::string limit_sorted = support::numbered_lines(1, 9) + support::numbered_lines(10, 90) +
                                     support::numbered_lines(100, 900) + support::numbered_lines(1000, 1);
    std::string a_line_per_yes;
    for (int k = 0; k < 1000; k++)
        a_line_per_yes += "a line\n";
    const std::string long_line = std::string(3 << 20, 'w') + "\n";
    const std::string too_many =
        "linesort: /dev/stdin: more than 1000 lines; only the first 1000 were sorted and written";
    return {
        stream_row("a pipe by name", fruit),
        stream_row("process substitution", fruit).command("bash -c 'exec \"$0\" <(cat in.txt) out.txt' {}"),
        stream_row("a fifo", fruit).command("cat in.txt > fifo & {} fifo out.txt")
            .setup([](const fs::path &dir) { ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0); }),
        stream_row("a long line across many blocks", "tt\n" + long_line + "s\n"),
        stream_row("no newline at the end", "abcd\nabc"),
        stream_row("an empty pipe", "").command(": | {} /dev/stdin out.txt").output(""),
        stream_row("exactly 1000 lines", over_limit).output(limit_sorted),
        stream_row("one byte more", over_limit + "x").fails(too_many).output(limit_sorted),
        stream_row("an endless producer", "").command("yes 'a line' | {} /dev/stdin out.txt").fails(too_many)
            .output(a_line_per_yes),
        // Read whole before the output is opened.
        stream_row("the output's own bytes", "").command("cat out.txt | {} /dev/stdin out.txt").existing(fruit)
            .output(fruit_sorted),
        stream_row("a missing temporary folder", fruit)
            .command("cat in.txt | TMPDIR=/nonexistent/tmp {} /dev/stdin out.txt")
            .fails("linesort: /dev/stdin: copying to /nonexistent/tmp: No such file or directory").output("old\n"),
        // The folder's name is shown as names are, on one line.
        stream_row("a temporary folder named with controls", fruit)
            .command("cat in.txt | TMPDIR=\"$(printf '/nonexistent/a\\nb\\033[2J')\" {} /dev/stdin out.txt")
            .fails("linesort: /dev/stdin: copying to /nonexistent/a\\nb\\x1b[2J: No such file or directory\n")
            .output("old\n"),
        // Every argument is a file name: "-" is a file of that name.
        row("a dash as a file name").args({"-", "out.txt"})
            .setup([](const fs::path &dir) { write_bytes(dir / "-", fruit); })
            .output(fruit_sorted),
    };
}

struct StreamsAreCopiedOnceAndSortedAsFiles : table {};
TEST_P(StreamsAreCopiedOnceAndSortedAsFiles, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, StreamsAreCopiedOnceAndSortedAsFiles, ::testing::ValuesIn(streams()), row_name);

TEST(EndToEndPosix, AFullTemporaryFolderLeavesTheOldOutput)
{
    if (!root)
        GTEST_SKIP() << "mounting a small file system takes root";
    fs::path dir = support::scratch("full");
    small_disk tmp(dir.parent_path() / "tmp", "size=64k");
    ASSERT_TRUE(tmp.mounted);
    const std::string big = std::string(1 << 20, 'b') + "\n";
    write_bytes(dir / "in.txt", big);
    write_bytes(dir / "out.txt", "old\n");
    const std::string prefix = "TMPDIR=" + quote(tmp.at.string()) + " ";
    // A pipe, and an endless line from a device.
    for (const std::string &command : {std::string("cat in.txt | ") + prefix + quote(tool().string()) + " /dev/stdin out.txt",
                                       prefix + quote(tool().string()) + " /dev/zero out.txt"}) {
        SCOPED_TRACE(command);
        std::string err = (dir.parent_path() / "err").string();
        EXPECT_EQ(run_shell("cd " + quote(dir.string()) + " && { " + command + "; } 2>" + quote(err)), 1);
        std::string name = command.find("zero") != std::string::npos ? "/dev/zero" : "/dev/stdin";
        EXPECT_EQ(read_file(err), "linesort: " + name + ": copying to " + tmp.at.string() +
                                      ": No space left on device\n");
        EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
        EXPECT_EQ(names_in(tmp.at), std::vector<std::string>{});
    }
}

TEST(EndToEndPosix, ATemporaryFolderWithoutUnnamedFilesGetsACopyRemovedAtOnce)
{
    if (!root || std::system("command -v bindfs >/dev/null") != 0)
        GTEST_SKIP() << "a file system without unnamed files takes root and bindfs (FUSE)";
    fs::path dir = support::scratch("bound");
    fs::path under = support::scratch("under");
    fs::path tmp = support::scratch("tmp");
    ASSERT_EQ(std::system(("bindfs " + quote(under.string()) + " " + quote(tmp.string())).c_str()), 0);
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    int status = run_shell("cd " + quote(dir.string()) + " && cat in.txt | TMPDIR=" + quote(tmp.string()) + " " +
                           quote(tool().string()) + " /dev/stdin out.txt");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "out.txt"), fruit_sorted);
    // FUSE keeps a file removed while open under a hidden name of its own
    // until it hears, after the process is gone, that the file was closed.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!names_in(under).empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(names_in(under), std::vector<std::string>{}) << "a copy was left behind, 60 s after the run";
    EXPECT_EQ(std::system(("fusermount3 -u " + quote(tmp.string())).c_str()), 0);
}

// The state of a process, as /proc shows it: 'S' while it waits.
char state_of(pid_t pid)
{
    std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->rfind(')') == std::string::npos || stat->rfind(')') + 2 >= stat->size())
        return '?';
    return (*stat)[stat->rfind(')') + 2];
}

// Whether the process holds a file in folder open.
bool holds_file_in(pid_t pid, const fs::path &folder)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(entry.path(), error).string().rfind(folder.string() + "/", 0) == 0)
            return true;
    }
    return false;
}

// A run on a stream that gives part of a line and then nothing (input
// "-": standard input, a pipe that is written to and left open; else a
// FIFO nobody writes to), sent signal once it waits: asleep, and, for
// the pipe, with its copy begun.  The old output stays, and no copy.
row awaited_row(const char *name, const std::string &input, int signal)
{
    return row(name).existing("old\n").temporary_folder()
        .setup([](const fs::path &dir) { ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0); })
        .runs([=](const fs::path &dir, const fs::path &tmp) -> std::optional<outcome> {
            int pipe_ends[2];
            EXPECT_EQ(pipe(pipe_ends), 0);
            EXPECT_EQ(write(pipe_ends[1], "a line not yet ended", 20), 20);
            std::string tool_path = tool().string();
            std::string named = input == "-" ? "/dev/stdin" : input;
            std::vector<char *> argv = {tool_path.data(), named.data(), const_cast<char *>("out.txt"), nullptr};
            std::vector<std::string> env_strings = {"TMPDIR=" + tmp.string(), "LC_ALL=C"};
            std::vector<char *> env = {env_strings[0].data(), env_strings[1].data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
            posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
            std::string out = (dir.parent_path() / "stdout.txt").string();
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::string err = (dir.parent_path() / "stderr.txt").string();
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t pid = -1;
            int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
            posix_spawn_file_actions_destroy(&actions);
            close(pipe_ends[0]);
            if (spawned != 0) {
                close(pipe_ends[1]);
                ADD_FAILURE() << "the tool did not start: " << strerror(spawned);
                return outcome{-1, "", "", 0};
            }
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (state_of(pid) != 'S' || (input == "-" && !holds_file_in(pid, tmp))) {
                if (std::chrono::steady_clock::now() > give_up)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(state_of(pid), 'S') << "the tool was not seen waiting for the stream within 60 s";
            kill(pid, signal);
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
            close(pipe_ends[1]);
            return outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                           support::read_bytes(out), support::read_bytes(err),
                           WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        })
        .killed_by(signal)
        .output("old\n");
}

std::vector<e2e_case> awaited_streams()
{
    return {
        awaited_row("a slow producer, interrupted", "-", SIGINT),
        awaited_row("a slow producer, terminated", "-", SIGTERM),
        awaited_row("a slow producer, killed", "-", SIGKILL),
        awaited_row("a fifo nobody writes to, interrupted", "fifo", SIGINT),
    };
}

struct AnInterruptWhileAStreamIsAwaitedLeavesNothing : table {};
TEST_P(AnInterruptWhileAStreamIsAwaitedLeavesNothing, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, AnInterruptWhileAStreamIsAwaitedLeavesNothing,
                         ::testing::ValuesIn(awaited_streams()), row_name);

TEST(EndToEndPosix, StandardStreamsThatAreClosedOrGone)
{
    fs::path dir = support::scratch("streams");
    // With standard output closed, the message cannot be printed, and
    // the diagnostic still gives the reason of the failure itself.
    std::string err = (dir / "err").string();
    int status = run_shell("cd '" + dir.string() + "' && " + quote(tool().string()) + " missing.txt out.txt >&- 2>'" +
                           err + "'");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(err), "linesort: missing.txt: No such file or directory\n");

    // A pipe whose reader has gone: reported, not a silent death.
    std::string lines;
    for (int k = 0; k < 1000; k++)
        lines += std::string(1000, 'p') + "\n";
    write_bytes(dir / "in.txt", lines);
    status = run_shell("cd '" + dir.string() + "' && { " + quote(tool().string()) + " in.txt /dev/stdout 2>'" + err +
                       "'; echo $? >status; } | head -c 1 >/dev/null");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_EQ(read_file(err), "linesort: /dev/stdout: Broken pipe\n");
}

TEST(EndToEndPosix, AnOutputNameWithNoRoomToSpare)
{
    // A path of 4081 bytes: its folder and a temporary name would not
    // fit in PATH_MAX together.
    fs::path dir = support::scratch("long");
    const size_t whole = 4081;
    std::string name;
    while (dir.string().size() + 1 + name.size() + 201 + 50 <= whole)
        name += std::string(200, 'f') + "/";
    fs::create_directories(dir / name);
    name += std::string(whole - dir.string().size() - 1 - name.size(), 'o');
    const fs::path out = dir / name;
    ASSERT_EQ(out.string().size(), whole);
    write_bytes(dir / "in.txt", fruit);
    write_bytes(out, "old\n");
    std::vector<std::string> before = names_in(dir);
    outcome got = run(dir, {"in.txt", quote(out.string())});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(out), fruit_sorted);
    EXPECT_EQ(names_in(dir), before);
}

// An ACL giving user 65534 read: header, then tag, permissions, id.
const unsigned char acl_for_nobody[] = {2, 0, 0, 0, 1, 0, 6, 0, 255, 255, 255, 255, 2, 0, 4, 0, 254, 255, 0, 0,
                                        4, 0, 4, 0, 255, 255, 255, 255, 16, 0, 4, 0, 255, 255, 255, 255,
                                        32, 0, 0, 0, 255, 255, 255, 255};

// Replaces dir/out.txt from dir/in.txt, which must succeed, and checks
// that a new file with the sorted text took the name, with was's mode and
// owner.
void replace_keeping(const fs::path &dir, const struct stat &was)
{
    const fs::path out = dir / "out.txt";
    outcome got = run(dir, {"in.txt", "out.txt"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(out), fruit_sorted);
    struct stat now = stat_of(out);
    EXPECT_NE(now.st_ino, was.st_ino) << "replaced, not written in place";
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, was.st_gid);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"in.txt", "out.txt"}));
}

TEST(EndToEndPosix, AReplacedFileKeepsWhatDescribesIt)
{
    // The mode and (as root) the owner.
    fs::path dir = support::scratch("kept");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    const fs::path out = dir / "out.txt";
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    if (root) {
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    replace_keeping(dir, stat_of(out));
}

// A new output has the mode that the umask leaves.
row umask_row(const std::string &mask, mode_t mode)
{
    return row("umask " + mask).prefix("umask " + mask + "; ").input(fruit).output(fruit_sorted)
        .verify([=](const fs::path &dir) { EXPECT_EQ(stat_of(dir / "out.txt").st_mode & 07777, mode); });
}

std::vector<e2e_case> umasks()
{
    return {umask_row("000", 0666), umask_row("022", 0644), umask_row("027", 0640), umask_row("077", 0600)};
}

struct ANewOutputHasTheModeTheUmaskLeaves : table {};
TEST_P(ANewOutputHasTheModeTheUmaskLeaves, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, ANewOutputHasTheModeTheUmaskLeaves, ::testing::ValuesIn(umasks()), row_name);

TEST(EndToEndPosix, AReplacedFileKeepsItsAttributesAndACL)
{
    fs::path dir = support::scratch("kept-attributes");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    const fs::path out = dir / "out.txt";
    if (setxattr(out.c_str(), "user.linesort", "kept", 4, 0) != 0 ||
        setxattr(out.c_str(), "system.posix_acl_access", acl_for_nobody, sizeof acl_for_nobody, 0) != 0)
        GTEST_SKIP() << "the scratch folder's file system takes no user attributes or no ACLs: " << strerror(errno);
    replace_keeping(dir, stat_of(out));
    char value[64];
    ASSERT_EQ(getxattr(out.c_str(), "user.linesort", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "kept");
    ASSERT_EQ(getxattr(out.c_str(), "system.posix_acl_access", value, sizeof value),
              static_cast<ssize_t>(sizeof acl_for_nobody));
    EXPECT_EQ(std::string(value, sizeof acl_for_nobody),
              std::string(reinterpret_cast<const char *>(acl_for_nobody), sizeof acl_for_nobody));
}

// An ACL that the replacement takes from its folder's default, and the
// old file lacks, is not kept.
TEST(EndToEndPosix, AnACLTheOldFileLackedIsNotGiven)
{
    fs::path dir = support::scratch("default-acl");
    write_bytes(dir / "in.txt", fruit);
    fs::create_directory(dir / "sub");
    write_bytes(dir / "sub" / "out.txt", "old\n");
    if (setxattr((dir / "sub").c_str(), "system.posix_acl_default", acl_for_nobody, sizeof acl_for_nobody, 0) != 0)
        GTEST_SKIP() << "the scratch folder's file system takes no default ACL: " << strerror(errno);
    outcome got = run(dir, {"in.txt", "sub/out.txt"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(dir / "sub" / "out.txt"), fruit_sorted);
    char value[64];
    EXPECT_LT(getxattr((dir / "sub" / "out.txt").c_str(), "system.posix_acl_access", value, sizeof value), 0);
}

// Sets or clears the inode flags of path (chattr); false where the file
// system has none.
bool set_flags(const fs::path &path, int flags, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int now = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    now = on ? now | flags : now & ~flags;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

int flags_of(const fs::path &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    close(fd);
    return flags;
}

// A write clears a file capability, and, for a writer that is not root,
// the set-user-ID and set-group-ID bits; a replacement has them again, as
// it has the inode flags.  The row's out.txt, another user's (65534) in
// that user's folder, of mode, with a capability where asked.
row kept_row(const char *name, mode_t mode, bool capability)
{
    // A capability (CAP_NET_BIND_SERVICE), as setcap writes it.
    static const uint32_t given[] = {0x02000001, 1U << 10, 0, 0, 0};
    auto was = std::make_shared<struct stat>();
    return row(name).input(fruit).existing("old\n")
        .setup([=](const fs::path &dir) {
            const fs::path out = dir / "out.txt";
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(out.c_str(), mode), 0);
            if (capability) {
                ASSERT_EQ(setxattr(out.c_str(), "security.capability", given, sizeof given, 0), 0);
            }
            *was = stat_of(out);
        })
        .output(fruit_sorted)
        .verify([=](const fs::path &dir) {
            const fs::path out = dir / "out.txt";
            struct stat now = stat_of(out);
            EXPECT_NE(now.st_ino, was->st_ino) << "replaced, not written in place";
            EXPECT_EQ(now.st_mode, was->st_mode);
            uint32_t value[8] = {};
            if (capability) {
                EXPECT_EQ(getxattr(out.c_str(), "security.capability", value, sizeof value),
                          static_cast<ssize_t>(sizeof given));
                EXPECT_EQ(value[1], given[1]);
            }
        });
}

std::vector<e2e_case> cleared_by_writing()
{
    return {
        kept_row("set-user-ID, another user", 04755, false).prefix(as_nobody),
        kept_row("set-group-ID, another user", 02755, false).prefix(as_nobody),
        kept_row("a file capability", 0755, true),
    };
}

struct WhatWritingClearsIsGivenBack : table {};
TEST_P(WhatWritingClearsIsGivenBack, Row)
{
    if (!root)
        GTEST_SKIP() << "a file capability, and another user, take root";
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, WhatWritingClearsIsGivenBack, ::testing::ValuesIn(cleared_by_writing()),
                         row_name);

// An inode flag that writing leaves alone is the replacement's too.
TEST(EndToEndPosix, AReplacedFileKeepsItsInodeFlags)
{
    fs::path dir = support::scratch("no-dump");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "out.txt", "old\n");
    const fs::path out = dir / "out.txt";
    if (!set_flags(out, FS_NODUMP_FL, true))
        GTEST_SKIP() << "the scratch folder's file system has no inode flags";
    ino_t inode = stat_of(out).st_ino;
    outcome got = run(dir, {"in.txt", "out.txt"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(out), fruit_sorted);
    EXPECT_NE(stat_of(out).st_ino, inode) << "replaced, not written in place";
    EXPECT_NE(flags_of(out) & FS_NODUMP_FL, 0);
}

// A folder that takes no rename: the output is written in place.
TEST(EndToEndPosix, AnAppendOnlyFolderGetsItsOutputInPlace)
{
    if (!root)
        GTEST_SKIP() << "append-only folders take root";
    fs::path dir = support::scratch("append-only");
    fs::create_directory(dir / "a");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "a" / "out.txt", "old\n");
    ino_t inode = stat_of(dir / "a" / "out.txt").st_ino;
    if (!set_flags(dir / "a", FS_APPEND_FL, true))
        GTEST_SKIP() << "the scratch folder's file system has no append-only flag";
    outcome got = run(dir, {"in.txt", "a/out.txt"});
    set_flags(dir / "a", FS_APPEND_FL, false);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(dir / "a" / "out.txt"), fruit_sorted);
    EXPECT_EQ(stat_of(dir / "a" / "out.txt").st_ino, inode);
    EXPECT_EQ(names_in(dir / "a"), std::vector<std::string>{"out.txt"});
}

// A file mounted over its name (a bind mount of source.txt over out.txt),
// sorted onto by run_it: the file mounted is written in place.
void sort_onto_a_file_mounted_over_its_name(const std::function<outcome(const fs::path &dir)> &run_it)
{
    fs::path dir = support::scratch("bind");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "source.txt", "old\n");
    write_bytes(dir / "out.txt", "");
    std::string mount = "mount --bind '" + (dir / "source.txt").string() + "' '" + (dir / "out.txt").string() + "'";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "mount --bind failed here (a container without mounts?)";
    outcome got = run_it(dir);
    EXPECT_EQ(std::system(("umount '" + (dir / "out.txt").string() + "'").c_str()), 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(dir / "source.txt"), fruit_sorted);
}

TEST(EndToEndPosix, AFileMountedOverItsNameIsWrittenInPlace)
{
    if (!root)
        GTEST_SKIP() << "bind mounts take root";
    sort_onto_a_file_mounted_over_its_name([](const fs::path &dir) { return run(dir, {"in.txt", "out.txt"}); });
}

std::vector<e2e_case> limits()
{
    const std::string big = std::string(200000, 'b') + "\n" + fruit;  // past 100 blocks of 1 KiB
    auto linked = [](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); };
    auto other_kept = [](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), "old\n"); };
    return {
        row("file-size limit").input(big).existing("old\n").prefix("ulimit -f 100; ")
            .fails("linesort: out.txt: File too large").output("old\n"),
        row("file-size limit in place").input(big).existing("old\n").setup(linked).prefix("ulimit -f 100; ")
            .fails("linesort: out.txt: File too large").output("old\n").verify(other_kept),
        row("file-size limit, new output").input(big).prefix("ulimit -f 100; ")
            .fails("linesort: out.txt: File too large"),
        // The limit is on files; a device takes all.
        row("file-size limit, a device").args({"in.txt", "/dev/null"}).input(big).existing("old\n")
            .prefix("ulimit -f 100; ").output("old\n"),
        // Out of descriptors is no reason to write in place: it is reported.
        row("no descriptor left").input(big).existing("old\n").prefix("sh -c 'ulimit -n 6; exec \"$0\" \"$@\"' ")
            .fails(NOT_OPENED, "linesort: out.txt: Too many open files").output("old\n")
            .skip_if(emulated, "the emulator, and the script that starts it, take descriptors of their own"),
        // What --help prints is checked as it is written.
        row("help into a full standard output").command("sh -c '\"$0\" --help >/dev/full' {}")
            .fails("linesort: standard output: No space left on device"),
    };
}

struct LimitsLeaveTheOldOutput : table {};
TEST_P(LimitsLeaveTheOldOutput, Row)
{
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, LimitsLeaveTheOldOutput, ::testing::ValuesIn(limits()), row_name);

// The tool starts and runs within 3 MiB of address space, on a small
// input and on one long enough for the passes' threads (longest line
// first): where no thread can be started, the passes run on the calling
// one.
TEST(EndToEndPosix, TheToolRunsInThreeMiBOfAddressSpace)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers take more address space than that";
    if (emulated)
        GTEST_SKIP() << "the emulator takes more address space than that";
    std::string for_threads;
    for (int k = 0; k < 1000; k++)
        for_threads += std::string(43000 - k, static_cast<char>('a' + k % 26)) + "\n";
    std::string for_threads_sorted;
    for (int k = 999; k >= 0; k--)
        for_threads_sorted += std::string(43000 - k, static_cast<char>('a' + k % 26)) + "\n";
    const std::vector<e2e_case> rows = {
        row("small input").input(fruit).existing("old\n").prefix("ulimit -v 3072; ").output(fruit_sorted),
        row("input for the threads").input(for_threads).prefix("ulimit -v 3072; ").output(for_threads_sorted),
    };
    for (const e2e_case &c : rows) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

std::vector<e2e_case> at_the_start()
{
    // A termination request that the caller blocked and left pending
    // stays pending through a refusal: the run ends with its own status.
    const std::string pending_term =
        "perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); kill TERM => $$; exec @ARGV or die' ";
    const std::string big = std::string(200000, 'b') + "\n" + fruit;
    auto linked = [](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); };
    // A stamp far from now: past 2262 a count of nanoseconds no longer
    // fits in 64 bits.
    auto stamped = [](const fs::path &dir) {
        ASSERT_EQ(std::system(("touch -d 2300-01-01 '" + (dir / "in.txt").string() + "'").c_str()), 0);
    };
    return {
        row("a pending signal, in place past the size limit").input(big).existing("old\n").setup(linked)
            .prefix("ulimit -f 100; " + pending_term).fails("linesort: out.txt: File too large").output("old\n"),
        row("a pending signal, replaced").input(fruit).existing("old\n").prefix(pending_term).output(fruit_sorted),
        row("an input stamped in 2300").input(fruit).existing("old\n").setup(stamped).output(fruit_sorted),
    };
}

struct WhatARunFindsAtItsStart : table {};
TEST_P(WhatARunFindsAtItsStart, Row)
{
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, WhatARunFindsAtItsStart, ::testing::ValuesIn(at_the_start()), row_name);

std::vector<e2e_case> no_temporary_left()
{
    const std::string big = std::string(200000, 'b') + "\n" + fruit;
    return {
        row("a new output").input(fruit).prefix(without_proc).output(fruit_sorted),
        row("replaces an output").input(fruit).existing("old\n").prefix(without_proc).output(fruit_sorted),
        row("file-size limit").input(big).existing("old\n").prefix("ulimit -f 100; " + without_proc)
            .fails("linesort: out.txt: File too large").output("old\n"),
    };
}

struct ATemporaryNameIsNeverLeftBehind : table {};
TEST_P(ATemporaryNameIsNeverLeftBehind, Row)
{
    if (!root || sanitized)
        GTEST_SKIP() << "hiding /proc takes root, and a build without sanitizers";
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, ATemporaryNameIsNeverLeftBehind, ::testing::ValuesIn(no_temporary_left()), row_name);

// A run of "linesort in.txt m/out.txt", a tmpfs of options mounted at
// m, m/out.txt holding old before the run.  Unless the row says
// otherwise, the run succeeds and m/out.txt holds old after it.
const std::string old_on_disk(8000, 'o');

row disk_row(const char *name, const std::string &options, const std::string &input)
{
    return row(name).args({"in.txt", "m/out.txt"}).into("m/out.txt").input(input).existing(old_on_disk)
        .holding([=](const fs::path &dir) -> std::shared_ptr<void> {
            auto disk = std::make_shared<small_disk>(dir / "m", options);
            if (!disk->mounted)
                return nullptr;
            return disk;
        })
        .output(old_on_disk);
}

std::vector<e2e_case> full_disks()
{
    const std::string big = std::string(2 << 20, 'b') + "\n" + fruit;
    // 200 KB in lines of 1000 bytes: the disk fills on the last write,
    // of what is still buffered when the output is complete.
    std::string lines;
    for (int k = 0; k < 200; k++)
        lines += std::string(999, 'l') + "\n";
    const std::string no_space = "linesort: m/out.txt: No space left on device";
    // With no inode left, the folder takes no new file and the output is
    // written in place.
    return {
        disk_row("no space", "size=64k", big).fails(no_space),
        disk_row("no space and no inode", "size=64k,nr_inodes=2", big).fails(no_space),
        disk_row("no inode, room in place", "size=64k,nr_inodes=2", fruit).output(fruit_sorted),
        disk_row("no space for the last bytes", "size=160k", lines).fails(no_space),
        disk_row("no space, a named temporary", "size=64k", big).prefix(without_proc).fails(no_space)
            .skip_if(sanitized, "hiding /proc takes a build without sanitizers"),
    };
}

struct FullDisksLeaveTheOldOutput : table {};
TEST_P(FullDisksLeaveTheOldOutput, Row)
{
    if (!root)
        GTEST_SKIP() << "mounting a small file system takes root";
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, FullDisksLeaveTheOldOutput, ::testing::ValuesIn(full_disks()), row_name);

// Whether this machine lets a process install a seccomp filter, which
// the rows below use to stand in for a disk that fails a flush.
bool filters_allowed()
{
    static const bool allowed = [] {
        pid_t child = fork();
        if (child == 0) {
            sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
            _exit(support::install_filter(allow_all) ? 0 : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return allowed;
}

// "linesort in.txt out.txt" in dir, where every flush to the disk fails
// with EIO, as on a disk that has gone bad under a file written in
// place, and, where close_too is set, every close of a descriptor from
// 4, as on a file system that writes late.  The tool starts with none
// open past its standard streams; a dynamically linked build's loader
// opens each library at 3 and closes it before the next, and the input
// is 3 while the output is open.
std::optional<outcome> run_where_flushes_fail(const fs::path &dir, bool close_too)
{
    const std::string out = (dir.parent_path() / "stdout.txt").string();
    const std::string err = (dir.parent_path() / "stderr.txt").string();
    std::string tool_path = tool().string();
    pid_t pid = fork();
    if (pid == 0) {
        const __u32 fd = support::argument_low(0);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, close_too ? __NR_close : support::NO_CALL, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, fd),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 4, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) != 1 || dup2(err_fd, 2) != 2 || chdir(dir.c_str()) != 0 ||
            close_range(3, ~0U, 0) != 0 || !support::install_filter(filter))
            _exit(126);
        execl(tool_path.c_str(), tool_path.c_str(), "in.txt", "out.txt", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), support::read_bytes(out),
                   support::read_bytes(err), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// A file written in place (it has a second name) whose flush fails: the
// run fails and says so, and that its bytes are written, and why its
// close failed where that failed too.
row unflushed_row(const char *name, bool close_too)
{
    return row(name).input(fruit).existing("old\n")
        .setup([](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); })
        .runs([=](const fs::path &dir, const fs::path &) { return run_where_flushes_fail(dir, close_too); })
        .skip_if(!filters_allowed(), "this machine lets no process install a seccomp filter, which stands in "
                                     "here for a disk that fails a flush")
        .output(fruit_sorted)
        .verify([](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), fruit_sorted); });
}

std::vector<e2e_case> unflushed()
{
    const std::string told = "linesort: out.txt: written in place, but not flushed to the disk: Input/output error";
    return {
        unflushed_row("the flush fails", false).fails(told),
        unflushed_row("the flush and the close fail", true).fails(told + "; closing it: Input/output error"),
    };
}

struct AFileWrittenInPlaceThatIsNotFlushedSaysSo : table {};
TEST_P(AFileWrittenInPlaceThatIsNotFlushedSaysSo, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, AFileWrittenInPlaceThatIsNotFlushedSaysSo, ::testing::ValuesIn(unflushed()),
                         row_name);

std::vector<e2e_case> another_user()
{
    // The output, when there is one, writable by all, in a folder of mode.
    auto folder = [](mode_t mode) {
        return [mode](const fs::path &dir) {
            if (fs::exists(dir / "out.txt")) {
                ASSERT_EQ(chmod((dir / "out.txt").c_str(), 0666), 0);
            }
            ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        };
    };
    auto inode = std::make_shared<ino_t>(0);
    auto owner_kept = [](const fs::path &dir) {
        EXPECT_EQ(stat_of(dir / "out.txt").st_uid, 0U);
        EXPECT_EQ(stat_of(dir / "out.txt").st_mode & 07777, 0666U);
    };
    return {
        // Written in place, as a shell's redirection would.
        row("a folder that takes no new file").input(fruit).existing("old\n").setup(folder(0555)).prefix(as_nobody)
            .output(fruit_sorted).verify(owner_kept),
        row("a new output there").args({"in.txt", "new.txt"}).input(fruit).setup(folder(0555)).prefix(as_nobody)
            .fails(NOT_OPENED, "linesort: new.txt: Permission denied"),
        row("a read-only output").input(fruit).existing("old\n")
            .setup([](const fs::path &dir) {
                ASSERT_EQ(chmod((dir / "out.txt").c_str(), 0444), 0);
                ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
            })
            .prefix(as_nobody)
            .fails(NOT_OPENED, "linesort: out.txt: Permission denied").output("old\n"),
        // Another's file that the user may write keeps its owner.
        row("another's writable file").input(fruit).existing("old\n").setup(folder(0777)).prefix(as_nobody)
            .output(fruit_sorted).verify(owner_kept),
        row("another's file in a sticky folder").input(fruit).existing("old\n").setup(folder(01777)).prefix(as_nobody)
            .output(fruit_sorted).verify(owner_kept),
        // The user's file, set-group-ID to a group not the user's: the
        // system would drop the bit on a replacement, so it is written in
        // place.
        row("a set-group-ID file").input(fruit).existing("old\n")
            .setup([=](const fs::path &dir) {
                ASSERT_EQ(chown((dir / "out.txt").c_str(), 65534, 0), 0);
                ASSERT_EQ(chmod((dir / "out.txt").c_str(), 02666), 0);
                ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
                *inode = stat_of(dir / "out.txt").st_ino;
            })
            .prefix(as_nobody)
            .output(fruit_sorted)
            .verify([=](const fs::path &dir) {
                EXPECT_EQ(stat_of(dir / "out.txt").st_ino, *inode) << "not written in place";
            }),
        // An attribute that only root can give a file.
        row("the user's file with a security attribute").input(fruit).existing("old\n")
            .setup([](const fs::path &dir) {
                ASSERT_EQ(chown((dir / "out.txt").c_str(), 65534, 65534), 0);
                ASSERT_EQ(setxattr((dir / "out.txt").c_str(), "security.linesort", "kept", 4, 0), 0);
                ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
            })
            .prefix(as_nobody)
            .output(fruit_sorted)
            .verify([](const fs::path &dir) {
                char value[8];
                EXPECT_EQ(getxattr((dir / "out.txt").c_str(), "security.linesort", value, sizeof value), 4);
            }),
    };
}

struct AnotherUser : table {};
TEST_P(AnotherUser, Row)
{
    if (!root)
        GTEST_SKIP() << "runs the tool as user 65534, which takes root";
    fs::path probe = support::scratch("probe");
    fs::permissions(probe, fs::perms::all);
    if (std::system((as_nobody + "test -w '" + probe.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "user 65534 cannot reach " << probe;
    check(GetParam());
}
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, AnotherUser, ::testing::ValuesIn(another_user()), row_name);

// Where a test stops a run.
enum stage {
    READING,       // the input is open, the output not yet
    WRITING,       // the output is open
    PART_WRITTEN,  // and out.txt has grown past its 4 old bytes
};

// A run of the tool that a test can stop, signal and resume.
struct run_in_progress {
    pid_t pid = -1;

    // Without /proc where hide_proc is set (which takes root): the
    // output is made under a temporary name.
    run_in_progress(const fs::path &dir, bool ignore_hangup, bool hide_proc = false)
    {
        std::string tool_path = tool().string();
        std::vector<char *> argv = {tool_path.data(), const_cast<char *>("in.txt"),
                                    const_cast<char *>("out.txt"), nullptr};
        // unshare and sh each end in an exec: the process is the tool's.
        // As without_proc hides it, /proc alone made private where / is
        // not a mount point.
        static const char *hiding[] = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
        static const char *hiding_in_a_chroot[] = {
            "unshare", "-m", "--propagation", "unchanged", "sh", "-c",
            "mount --make-private /proc && mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
        if (hide_proc && private_mounts)
            argv.insert(argv.begin(), const_cast<char **>(std::begin(hiding)), const_cast<char **>(std::end(hiding)));
        else if (hide_proc)
            argv.insert(argv.begin(), const_cast<char **>(std::begin(hiding_in_a_chroot)),
                        const_cast<char **>(std::end(hiding_in_a_chroot)));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // What a run before this one wrote goes first: posix_spawn may
        // return before the child has opened its streams (it does under
        // qemu's user-mode emulator), and a test that reads them while
        // the run goes on must not take the old ones for this run's.
        std::string out = (dir.parent_path() / "stdout.txt").string();
        std::string err = (dir.parent_path() / "stderr.txt").string();
        unlink(out.c_str());
        unlink(err.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // As nohup leaves it: ignored before the tool starts.
        struct sigaction was;
        struct sigaction ignore = {};
        ignore.sa_handler = ignore_hangup ? SIG_IGN : SIG_DFL;
        sigaction(SIGHUP, &ignore, &was);
        EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        sigaction(SIGHUP, &was, nullptr);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Whether the tool is at that stage, by the files of dir it holds.
    // They are told by what they are, not by the names /proc shows for
    // them, which a run in a mount namespace of its own inside a chroot
    // shows from the namespace's root: a file of dir is one listed there,
    // or one without a name on dir's file system (an unnamed output).
    bool at(const fs::path &dir, stage that) const
    {
        bool input = false;
        bool other = false;
        struct stat in_file;
        struct stat folder;
        if (stat((dir / "in.txt").c_str(), &in_file) != 0 || stat(dir.c_str(), &folder) != 0)
            return false;
        std::vector<ino_t> listed;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(dir, error)) {
            struct stat st;
            if (lstat(entry.path().c_str(), &st) == 0)
                listed.push_back(st.st_ino);
        }
        for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
            struct stat held;
            if (stat(entry.path().c_str(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_dev != folder.st_dev)
                continue;
            if (held.st_ino == in_file.st_ino)
                input = true;
            else if (held.st_nlink == 0 || std::find(listed.begin(), listed.end(), held.st_ino) != listed.end())
                other = true;
        }
        // Once the run has written its output and closed it, it holds the
        // input alone again: the output's old four bytes, or no output,
        // tell reading from that end.
        uintmax_t size = fs::file_size(dir / "out.txt", error);
        if (that == READING)
            return input && !other && (error || size <= 4);
        return other && (that == WRITING || (!error && size > 4));
    }

    // Stops the tool at that stage; false when it got past it first.
    bool stop_at(const fs::path &dir, stage that) const
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!at(dir, that)) {
            if (std::chrono::steady_clock::now() > give_up || waitpid(pid, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        kill(pid, SIGSTOP);
        return at(dir, that);
    }

    int finish()
    {
        kill(pid, SIGCONT);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    // Lets a run that slipped past go on to its end, whether or not
    // stop_at has seen that end already.
    void let_go() const
    {
        kill(pid, SIGCONT);
        waitpid(pid, nullptr, 0);
    }
};

// 1000 lines of up to 64 KiB, about 32 MB, and the same sorted.
struct large_input {
    std::string text;
    std::string sorted;
    large_input()
    {
        uint32_t seed = 7;
        for (int k = 0; k < 1000; k++) {
            seed = seed * 1103515245 + 12345;
            text += std::string(1 + (seed >> 8) % 65536, static_cast<char>('a' + k % 26)) + "\n";
        }
        sorted = support::sorted_model(text);
    }
};

const large_input &large()
{
    static const large_input built;
    return built;
}

// How a signalled run's output is laid out before it.
enum mode { REPLACE, NEW, IN_PLACE };

// A run of "linesort in.txt out.txt" on the large input, an hour old
// (an edit cannot share its stamp), stopped at a stage, then sent signal
// (0: its input edited instead), and resumed.  Unless the row says
// otherwise, out.txt holds "old\n" before and after the run (with a
// second name, other.txt, in place; absent before and after, new), the
// run is stopped once it writes, and the signal ends it.
row signal_row(const char *name, int signal, mode output, stage stopped = WRITING, bool ignore_hangup = false)
{
    static const bytes text = share(large().text);
    row r(name);
    r.input(text).setup([=](const fs::path &dir) {
        fs::last_write_time(dir / "in.txt", fs::last_write_time(dir / "in.txt") - std::chrono::hours(1));
        if (output == IN_PLACE)
            fs::create_hard_link(dir / "out.txt", dir / "other.txt");
    });
    if (output != NEW)
        r.existing("old\n").output("old\n");
    r.runs([=](const fs::path &dir, const fs::path &) -> std::optional<outcome> {
        ino_t old_inode = output == NEW ? 0 : stat_of(dir / "out.txt").st_ino;
        run_in_progress tool_run(dir, ignore_hangup);
        bool caught = tool_run.stop_at(dir, stopped);
        if (caught && output == REPLACE)
            caught = stat_of(dir / "out.txt").st_ino == old_inode;
        if (caught && output == NEW)
            caught = !fs::exists(dir / "out.txt");
        if (!caught) {
            tool_run.let_go();
            return std::nullopt;
        }
        if (signal != 0) {
            kill(tool_run.pid, signal);
        } else {
            int fd = open((dir / "in.txt").c_str(), O_WRONLY);
            EXPECT_EQ(pwrite(fd, "#", 1, 100), 1);
            close(fd);
        }
        int status = tool_run.finish();
        outcome got{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                    support::read_bytes(dir.parent_path() / "stdout.txt"),
                    support::read_bytes(dir.parent_path() / "stderr.txt"), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        return got;
    });
    r.may_retry(5, "a loaded machine may let the run past the stage before the test sees it there");
    if (signal != 0) {
        r.killed_by(signal);
    } else {
        static const bytes edited = share(std::string(large().text).replace(100, 1, "#"));
        r.input_after(edited).fails("linesort: in.txt: changed while it was being sorted\n");
    }
    return r;
}

// Sends fd over the socket; whether it went.
bool send_descriptor(int socket, int fd)
{
    char data = 0;
    iovec part = {&data, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(socket, &message, 0) == 1;
}

// The descriptor that came over the socket, or -1.
int receive_descriptor(int socket)
{
    char data = 0;
    iovec part = {&data, 1};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    if (recvmsg(socket, &message, 0) != 1)
        return -1;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Whether the process's descriptor fd is the file of path.
bool holds_file(pid_t pid, uint64_t fd, const fs::path &path)
{
    struct stat held;
    struct stat file;
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return stat(link.c_str(), &held) == 0 && stat(path.c_str(), &file) == 0 && held.st_dev == file.st_dev &&
           held.st_ino == file.st_ino;
}

// Whether this kernel lets a process have its calls put to another
// (seccomp's user notifications, Linux 5.5 and later).
bool notifications_allowed()
{
    static const bool allowed = [] {
        pid_t child = fork();
        if (child == 0) {
            sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
            sock_fprog program = {1, allow_all};
            _exit(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) >= 0
                      ? 0
                      : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return allowed;
}

// Which of the tool's calls a held run stops at: of the calls of number
// nr or other (-1: none), whose first argument is a descriptor held()
// tells, the count-th.
struct held_call {
    int nr;
    int other;
    std::function<bool(pid_t pid, uint64_t fd)> held;
    int count;
};

// "linesort in.txt out.txt" in dir, started through prefix where it is
// not empty (a command that ends in an exec of the tool), each of its
// calls of the numbers at names put to the test first (a seccomp
// filter's user notification), which lets each go on once seen: at the
// one that at tells, at_call is done first.  Nothing waits for time: the
// tool is held at that call.
std::optional<outcome> run_held_at(const fs::path &dir, const held_call &at, const std::function<void()> &at_call,
                                   const std::vector<std::string> &prefix = {})
{
    const std::string out = (dir.parent_path() / "stdout.txt").string();
    const std::string err = (dir.parent_path() / "stderr.txt").string();
    std::vector<std::string> words = prefix;
    for (const std::string &word : {tool().string(), std::string("in.txt"), std::string("out.txt")})
        words.push_back(word);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pid_t pid = fork();
    if (pid == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(at.nr), 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(at.other), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) != 1 || dup2(err_fd, 2) != 2 || chdir(dir.c_str()) != 0 ||
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            _exit(126);
        long listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        if (listener < 0 || !send_descriptor(ends[1], static_cast<int>(listener)))
            _exit(126);
        close(static_cast<int>(listener));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    int listener = receive_descriptor(ends[0]);
    close(ends[0]);
    EXPECT_GE(listener, 0) << "the tool's calls were not put to the test";
    int seen = 0;
    bool done = false;
    for (pollfd watched = {listener, POLLIN, 0}; listener >= 0 && poll(&watched, 1, -1) > 0; watched.revents = 0) {
        if ((watched.revents & POLLIN) == 0)
            break;  // the tool has ended
        seccomp_notif call = {};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            continue;  // the caller has gone meanwhile
        if (!done && at.held(static_cast<pid_t>(call.pid), call.data.args[0]) &&
            ++seen == at.count) {
            at_call();
            done = true;
        }
        seccomp_notif_resp answer = {};
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
    if (listener >= 0)
        close(listener);
    EXPECT_TRUE(done) << "the tool made " << seen << " of the calls looked for only";
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), support::read_bytes(out),
                   support::read_bytes(err), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// The tool's second read at an offset of in.txt in dir: while the first
// pass reads it, before the output is opened.
held_call second_read_of_the_input(const fs::path &dir)
{
    return {__NR_pread64, -1, [dir](pid_t pid, uint64_t fd) { return holds_file(pid, fd, dir / "in.txt"); }, 2};
}

// The tool's first write of its output in dir, in order or at an offset:
// of a file of dir's file system, not the input, nor a standard stream.
held_call first_write_of_the_output(const fs::path &dir)
{
    return {__NR_write, __NR_pwrite64,
            [dir](pid_t pid, uint64_t fd) {
                struct stat held;
                struct stat folder;
                std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
                return fd > 2 && stat(link.c_str(), &held) == 0 && stat(dir.c_str(), &folder) == 0 &&
                       S_ISREG(held.st_mode) && held.st_dev == folder.st_dev && !holds_file(pid, fd, dir / "in.txt");
            },
            1};
}

// The large input edited while the first pass reads it, the output
// written in place (it has a second name): the edit is seen, and the
// output is not opened before the whole input is read.
row edited_while_read_row(const char *name)
{
    static const bytes text = share(large().text);
    static const bytes edited = share(std::string(large().text).replace(100, 1, "#"));
    return row(name).input(text).existing("old\n").output("old\n")
        .setup([](const fs::path &dir) {
            fs::last_write_time(dir / "in.txt", fs::last_write_time(dir / "in.txt") - std::chrono::hours(1));
            fs::create_hard_link(dir / "out.txt", dir / "other.txt");
        })
        .runs([](const fs::path &dir, const fs::path &) {
            return run_held_at(dir, second_read_of_the_input(dir), [&dir] {
                int fd = open((dir / "in.txt").c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(pwrite(fd, "#", 1, 100), 1);
                close(fd);
            });
        })
        .skip_if(!notifications_allowed(), "this kernel lets no process put another's calls to itself (seccomp's "
                                           "user notifications), which hold the tool at a read here")
        .input_after(edited)
        .fails("linesort: in.txt: changed while it was being sorted\n")
        .verify([](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), "old\n"); });
}

std::vector<e2e_case> signals()
{
    const bytes sorted = share(large().sorted);
    return {
        signal_row("hang-up", SIGHUP, REPLACE),
        signal_row("interrupt", SIGINT, REPLACE),
        signal_row("quit", SIGQUIT, REPLACE)
            .skip_if(emulated, "the emulator says on standard error that the tool dumped core"),
        signal_row("terminate", SIGTERM, REPLACE),
        signal_row("user signal", SIGUSR1, REPLACE),
        signal_row("alarm", SIGALRM, REPLACE),
        // Ignored, so that a write to a pipe without a reader is reported.
        signal_row("broken pipe", SIGPIPE, REPLACE).exits(0).output(sorted),
        signal_row("kill", SIGKILL, REPLACE),
        signal_row("terminate, new output", SIGTERM, NEW),
        signal_row("kill, new output", SIGKILL, NEW),
        signal_row("hang-up ignored, as nohup leaves it", SIGHUP, REPLACE, WRITING, true).exits(0).output(sorted),
        // In place, an interrupt waits for the output to be whole; one
        // that comes before the first byte is written finds the old one.
        signal_row("terminate in place", SIGTERM, IN_PLACE).or_output(sorted),
        signal_row("kill in place", SIGKILL, IN_PLACE).any_output(),
        signal_row("terminate in place, once written to", SIGTERM, IN_PLACE, PART_WRITTEN).output(sorted),
        signal_row("an edit that keeps the size", 0, REPLACE),
        edited_while_read_row("an edit while it reads, in place"),
    };
}

struct SignalsAndEditsInTheMiddleOfARun : table {};
TEST_P(SignalsAndEditsInTheMiddleOfARun, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, SignalsAndEditsInTheMiddleOfARun, ::testing::ValuesIn(signals()), row_name);

// A folder that turns append-only while the replacement is written: the
// rename is refused at the end, and nothing is left but the old output.
// Under a temporary name (without /proc), that name cannot be removed
// either: the diagnostic names it.
void turn_append_only_during_a_run(bool named)
{
    if (!root)
        GTEST_SKIP() << "append-only folders take root";
    if (named && sanitized)
        GTEST_SKIP() << "hiding /proc takes a build without sanitizers";
    if (!notifications_allowed())
        GTEST_SKIP() << "this kernel lets no process put another's calls to itself (seccomp's user notifications), "
                        "which hold the tool at its first write here";
    const std::string &large_text = large().text;
    fs::path dir = support::scratch(named ? "turns-append-only-named" : "turns-append-only");
    write_bytes(dir / "in.txt", large_text);
    write_bytes(dir / "out.txt", "old\n");
    if (!set_flags(dir, FS_APPEND_FL, true))
        GTEST_SKIP() << "the scratch folder's file system has no append-only flag";
    set_flags(dir, FS_APPEND_FL, false);
    std::vector<std::string> before = names_in(dir);
    // The folder turns append-only at the output's first write.
    // Without /proc where named is set, as run_in_progress hides it.
    std::vector<std::string> prefix;
    if (named && private_mounts)
        prefix = {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    else if (named)
        prefix = {"unshare", "-m", "--propagation", "unchanged", "sh", "-c",
                  "mount --make-private /proc && mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    bool turned = false;
    std::optional<outcome> got =
        run_held_at(dir, first_write_of_the_output(dir), [&] { turned = set_flags(dir, FS_APPEND_FL, true); }, prefix);
    set_flags(dir, FS_APPEND_FL, false);
    ASSERT_TRUE(turned) << "the folder did not turn append-only at the output's first write";
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
    std::string err = read_file(dir.parent_path() / "stderr.txt").value_or("");
    std::vector<std::string> after = names_in(dir);
    if (!named) {
        EXPECT_EQ(err, "linesort: out.txt: Operation not permitted\n");
        EXPECT_EQ(after, before) << "a file was left behind";
        return;
    }
    const std::string told = "linesort: out.txt: Operation not permitted; left ";
    const std::string why = ", which the folder does not let be removed\n";
    ASSERT_EQ(err.rfind(told, 0), 0U) << err;
    ASSERT_GT(err.size(), told.size() + why.size()) << err;
    EXPECT_EQ(err.substr(err.size() - why.size()), why) << err;
    std::string left = err.substr(told.size(), err.size() - told.size() - why.size());
    EXPECT_TRUE(fs::exists(dir / left)) << "the name told, " << left << ", is not there";
    after.erase(std::remove(after.begin(), after.end(), left), after.end());
    EXPECT_EQ(after, before) << "a file was left behind besides the one told";
}

TEST(EndToEndPosix, AFolderThatTurnsAppendOnlyDuringARunKeepsTheOldOutput)
{
    turn_append_only_during_a_run(false);
}

TEST(EndToEndPosix, AFolderThatTurnsAppendOnlyDuringARunKeepsTheOldOutputUnderATemporaryName)
{
    turn_append_only_during_a_run(true);
}

// Starts "linesort in.txt OUTPUT" in dir under filter, its standard
// output and error in files beside dir; -1 where it could not start.
template <size_t size>
pid_t start_under_filter(const fs::path &dir, sock_filter (&filter)[size], const char *output = "out.txt")
{
    const std::string out = (dir.parent_path() / "stdout.txt").string();
    const std::string err = (dir.parent_path() / "stderr.txt").string();
    std::string tool_path = tool().string();
    pid_t pid = fork();
    if (pid == 0) {
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) != 1 || dup2(err_fd, 2) != 2 || chdir(dir.c_str()) != 0 ||
            close_range(3, ~0U, 0) != 0 || !support::install_filter(filter))
            _exit(126);
        execl(tool_path.c_str(), tool_path.c_str(), "in.txt", output, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// What the run started so ended with.
outcome finished(const fs::path &dir, pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                   support::read_bytes(dir.parent_path() / "stdout.txt"),
                   support::read_bytes(dir.parent_path() / "stderr.txt"), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// "linesort in.txt OUTPUT" where statx is refused with error, as some
// containers' seccomp filters and old kernels refuse it.
std::optional<outcome> run_where_statx_is_refused(const fs::path &dir, int error, const char *output)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return finished(dir, start_under_filter(dir, filter, output));
}

// Whether fstatat answers where statx is refused with error: the C
// library of a 32-bit system makes fstatat through statx, and falls back
// from it only where the kernel lacks it (ENOSYS), so that where statx is
// refused otherwise nothing is left to fall back to.
bool fstatat_without_statx(int error)
{
    static bool answers[2] = {};
    static bool asked[2] = {};
    int k = error == EPERM ? 0 : 1;
    if (!asked[k]) {
        asked[k] = true;
        pid_t child = fork();
        if (child == 0) {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(error)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct stat st;
            _exit(support::install_filter(filter) && fstatat(AT_FDCWD, ".", &st, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        answers[k] = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return answers[k];
}

const char STATX_ONLY[] = "this C library makes fstatat through statx (as 32-bit systems' does), so that where statx "
                          "is refused nothing tells a file's facts";

// A system that refuses statx: the tool falls back to what fstatat
// tells, and runs as it does elsewhere, whatever its output.
row statx_row(const char *name, int error, const char *output = "out.txt")
{
    return row(name).input(fruit)
        .args({"in.txt", output})
        .runs([=](const fs::path &dir, const fs::path &) { return run_where_statx_is_refused(dir, error, output); })
        .skip_if(!filters_allowed(), "this machine lets no process install a seccomp filter, which stands in "
                                     "here for a system that refuses statx")
        .skip_if(filters_allowed() && !fstatat_without_statx(error), STATX_ONLY);
}

std::vector<e2e_case> refused_statx()
{
    std::vector<e2e_case> rows;
    for (int error : {EPERM, ENOSYS}) {
        std::string why = error == EPERM ? "EPERM" : "ENOSYS";
        rows.push_back(statx_row(("statx refused with " + why + ", a new output").c_str(), error)
                           .output(fruit_sorted));
        rows.push_back(statx_row(("statx refused with " + why + ", an output replaced").c_str(), error)
                           .existing("old\n").output(fruit_sorted));
        rows.push_back(statx_row(("statx refused with " + why + ", an output written in place").c_str(), error)
                           .existing("old\n")
                           .setup([](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); })
                           .output(fruit_sorted)
                           .verify([](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), fruit_sorted); }));
        rows.push_back(statx_row(("statx refused with " + why + ", the input as the output").c_str(), error, "in.txt")
                           .fails(NOT_OPENED, "linesort: in.txt: is the input file; give another output name"));
    }
    return rows;
}

struct ASystemThatRefusesStatxIsRunOn : table {};
TEST_P(ASystemThatRefusesStatxIsRunOn, Row) { check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(EndToEndPosix, ASystemThatRefusesStatxIsRunOn, ::testing::ValuesIn(refused_statx()),
                         row_name);

// A file mounted over its name where statx, which tells of mounts, is
// refused: the file mounted is written in place all the same.
TEST(EndToEndPosix, AFileMountedOverItsNameIsWrittenInPlaceWhereStatxIsRefused)
{
    if (!root)
        GTEST_SKIP() << "bind mounts take root";
    if (!filters_allowed())
        GTEST_SKIP() << "this machine lets no process install a seccomp filter, which stands in here for a "
                        "system that refuses statx";
    if (!fstatat_without_statx(EPERM))
        GTEST_SKIP() << STATX_ONLY;
    sort_onto_a_file_mounted_over_its_name(
        [](const fs::path &dir) { return *run_where_statx_is_refused(dir, EPERM, "out.txt"); });
}

// How the system stands to the tool's locks.
enum lock_refusal {
    LOCKS_TAKEN,     // as they come
    NO_OFD_LOCKS,    // open-file-description locks refused with EINVAL, as by a kernel before them
    WAITS_REFUSED    // every lock that waits refused with ENOLCK, as NFS without its lock manager does
};

// "linesort in.txt out.txt" in dir, started where the system stands so
// to its locks; -1 where it could not start.
pid_t start_with_locks(const fs::path &dir, lock_refusal refusal)
{
    const __u32 command = support::argument_low(1);
    const __u32 first = refusal == NO_OFD_LOCKS ? F_OFD_SETLK : F_OFD_SETLKW;
    const __u32 second = refusal == NO_OFD_LOCKS ? F_OFD_SETLKW : F_SETLKW;
    const __u32 error = refusal == NO_OFD_LOCKS ? EINVAL : ENOLCK;
    const __u32 fcntl_call = refusal == LOCKS_TAKEN ? support::NO_CALL : __NR_fcntl;
    const __u32 fcntl64_call = refusal == LOCKS_TAKEN ? support::NO_CALL : support::FCNTL64;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fcntl_call, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fcntl64_call, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, command),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return start_under_filter(dir, filter);
}

// dir/tgt.txt holding text, out.txt a symbolic link to it, and the whole
// of it locked, with command (F_OFD_SETLK, or F_SETLK for the classic
// lock), through *held, which the caller closes to let it go.
void lock_a_linked_target(const fs::path &dir, const std::string &text, int command, int *held)
{
    write_bytes(dir / "tgt.txt", text);
    fs::create_symlink("tgt.txt", dir / "out.txt");
    *held = open((dir / "tgt.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(*held, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(*held, command, &whole), 0) << strerror(errno);
}

// An output written in place (a symbolic link to it) that another
// program holds a lock on: the run says, once, that it waits, and waits.
// An edit of the input meanwhile is seen once the lock is had, before
// the old output changes: the run fails and the old output stays whole.
TEST(EndToEndPosix, AnOutputLockedByAnotherProgramIsWaitedFor)
{
    const std::string old_text = "a much longer old line\nanother old line\n";
    const std::string waiting = "linesort: out.txt: waiting for another program's lock\n";
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "the input edited during the wait" : "the input left as it was");
        fs::path dir = support::scratch(edited ? "locked-edited" : "locked");
        write_bytes(dir / "in.txt", fruit);
        // An hour old: an edit cannot share its stamp.
        fs::last_write_time(dir / "in.txt", fs::last_write_time(dir / "in.txt") - std::chrono::hours(1));
        int held = -1;
        ASSERT_NO_FATAL_FAILURE(lock_a_linked_target(dir, old_text, F_OFD_SETLK, &held));
        std::vector<std::string> before = names_in(dir);

        run_in_progress tool_run(dir, false);
        const fs::path err = dir.parent_path() / "stderr.txt";
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(err).value_or("") != waiting && std::chrono::steady_clock::now() < give_up &&
               waitpid(tool_run.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(read_file(err), waiting) << "the wait for the lock was not said within 60 s";
        EXPECT_EQ(read_file(dir / "tgt.txt"), old_text) << "changed before the lock was had";
        if (edited) {
            int fd = open((dir / "in.txt").c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, "edit\n", 5), 5);
            close(fd);
        }
        close(held);
        int status = tool_run.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (edited ? 1 : 0)) << "status " << status;
        if (edited) {
            EXPECT_EQ(read_file(err), waiting + "linesort: in.txt: changed while it was being sorted\n");
            EXPECT_EQ(read_file(dir / "tgt.txt"), old_text);
        } else {
            EXPECT_EQ(read_file(err), waiting);
            EXPECT_EQ(read_file(dir / "tgt.txt"), fruit_sorted);
        }
        EXPECT_EQ(names_in(dir), before) << "a file was left behind";
    }
}


// An output written in place (a symbolic link to it) that another
// program holds a lock on, where the system refuses some locks.  Without
// open-file-description locks the tool takes the classic lock, which
// meets the other's classic lock, and waits; where every wait is refused
// (ENOLCK), it fails, having said that it waits, and writes nothing
// while the other holds its lock.
TEST(EndToEndPosix, AnOutputLockedWhereTheSystemRefusesSomeLocksIsNotWrittenUnlocked)
{
    if (!filters_allowed())
        GTEST_SKIP() << "this machine lets no process install a seccomp filter, which stands in here for a "
                        "system that refuses some locks";
    const std::string old_text = "a much longer old line\nanother old line\n";
    const std::string waiting = "linesort: out.txt: waiting for another program's lock\n";
    for (lock_refusal refusal : {NO_OFD_LOCKS, WAITS_REFUSED}) {
        SCOPED_TRACE(refusal == NO_OFD_LOCKS ? "no open-file-description locks" : "every wait refused");
        fs::path dir = support::scratch(refusal == NO_OFD_LOCKS ? "classic" : "no-waits");
        write_bytes(dir / "in.txt", fruit);
        int held = -1;
        // The test's own lock is a classic one where the tool's must be.
        ASSERT_NO_FATAL_FAILURE(
            lock_a_linked_target(dir, old_text, refusal == NO_OFD_LOCKS ? F_SETLK : F_OFD_SETLK, &held));
        std::vector<std::string> before = names_in(dir);

        const fs::path err = dir.parent_path() / "stderr.txt";
        fs::remove(err);  // another case's
        pid_t pid = start_with_locks(dir, refusal);
        ASSERT_GT(pid, 0);
        // Until the run says that it waits, or ends (seen, not reaped).
        auto ended = [pid] {
            siginfo_t info = {};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
        };
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(err).value_or("").rfind(waiting, 0) != 0 && std::chrono::steady_clock::now() < give_up &&
               !ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (refusal == WAITS_REFUSED) {
            outcome got = finished(dir, pid);  // ends while the lock is held
            EXPECT_EQ(read_file(dir / "tgt.txt"), old_text) << "written while another held its lock";
            close(held);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, waiting + "linesort: out.txt: No locks available\n");
        } else {
            EXPECT_EQ(read_file(err), waiting) << "the wait for the lock was not said within 60 s";
            EXPECT_EQ(read_file(dir / "tgt.txt"), old_text) << "changed before the lock was had";
            close(held);
            outcome got = finished(dir, pid);
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, waiting);
            EXPECT_EQ(read_file(dir / "tgt.txt"), fruit_sorted);
        }
        EXPECT_EQ(names_in(dir), before) << "a file was left behind";
    }
}
}  // namespace
