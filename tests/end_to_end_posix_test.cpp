// The tool on what POSIX systems have and Windows does not: links,
// FIFOs and devices, owners and modes, extended attributes, limits,
// small file systems, other users, and signals in the middle of a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

struct stat stat_of(const fs::path &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A device that takes no byte: one of the test's own where it can make
// one, so that a fault that replaced a device would not replace the
// system's /dev/full.
std::string full_device(const fs::path &dir)
{
    const fs::path own = dir / "full";
    if (root && (fs::exists(own) || mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0))
        return own.string();
    return "/dev/full";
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

TEST(EndToEndPosix, LinksAndDevices)
{
    const std::string full_path = full_device(support::scratch("devices"));
    const std::string full = quote(full_path);
    const std::string long_line = std::string(900000, 'w') + "\n";
    // Longer than the kernel copy's start, on another file system, where
    // the kernel does not copy from.
    const std::string shm_input = std::string(70000, 'm') + "\n" + std::string(80000, 'n') + "\ns\n";
    const fs::path shm = fs::path("/dev/shm") / ("linesort-e2e-" + std::to_string(getpid()));
    const std::vector<e2e_case> cases = {
        row("symbolic link to the input").args({"in.txt", "link"}).input(fruit)
            .setup([](const fs::path &dir) { fs::create_symlink("in.txt", dir / "link"); })
            .fails(NOT_OPENED, "linesort: link: is the input file"),
        row("write error inside a long line").args({"in.txt", full}).input("short\n" + long_line)
            .fails("linesort: " + full_path + ": No space left on device"),
        row("write error at the end").args({"in.txt", full}).input(fruit)
            .fails("linesort: " + full_path + ": No space left on device"),
        row("read error").args({"/proc/self/mem", "out.txt"}).existing("keep\n")
            .fails("linesort: /proc/self/mem: Input/output error").output("keep\n"),
        row("output through a symbolic link").args({"in.txt", "link"}).input(fruit).existing("old\n")
            .setup([](const fs::path &dir) { fs::create_symlink("out.txt", dir / "link"); })
            .output(fruit_sorted)
            .verify([](const fs::path &dir) { EXPECT_TRUE(fs::is_symlink(dir / "link")); }),
        row("output a symbolic link to nothing").args({"in.txt", "link"}).input(fruit)
            .setup([](const fs::path &dir) { fs::create_symlink("nowhere.txt", dir / "link"); })
            .fails(NOT_OPENED, "linesort: link: is a symbolic link to nothing")
            .verify([](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "nowhere.txt")); }),
        row("input on another file system").args({quote(support::utf8(shm)), "out.txt"}).existing("old\n")
            .setup([&](const fs::path &) { write_bytes(shm, shm_input); })
            .output("s\n" + std::string(70000, 'm') + "\n" + std::string(80000, 'n') + "\n"),
        row("a newline in a name").args({quote("a\nb"), "out.txt"})
            .fails(NOT_OPENED, "linesort: a\\nb: No such file or directory"),
        // A kernel setting shows as an empty file and takes each write as
        // a command: it gets the bytes as they come, no room made with
        // zeros first, nothing cut.  This one names the tool's own process.
        row("an input of no name").args({quote(""), "out.txt"}).existing("keep\n")
            .fails(NOT_OPENED, "linesort: : No such file or directory").output("keep\n"),
        row("a kernel setting as the output").args({"in.txt", "/proc/self/comm"}).input(fruit),
    };
    for (const auto &c : cases)
        check(c);
    fs::remove(shm);
}

// The folder a run of that name gets as TMPDIR: fresh and empty.
fs::path temporary_folder(const std::string &name)
{
    return support::scratch("tmp-" + name);
}

// What the tool writes of in.txt when it reads it as a file.
std::string sorted_from_file(const fs::path &dir)
{
    outcome got = run(dir, {"in.txt", quote(support::utf8(dir.parent_path() / "from-file.txt"))});
    EXPECT_EQ(got.status, 0) << got.err;
    return support::read_bytes(dir.parent_path() / "from-file.txt");
}

TEST(EndToEndPosix, StreamsAreCopiedOnceAndSortedAsFiles)
{
    std::string over_limit = support::numbered_lines(1, 1000);
    const std::string limit_sorted = support::numbered_lines(1, 9) + support::numbered_lines(10, 90) +
                                     support::numbered_lines(100, 900) + support::numbered_lines(1000, 1);
    std::string a_line_per_yes;
    for (int k = 0; k < 1000; k++)
        a_line_per_yes += "a line\n";
    const std::string long_line = std::string(3 << 20, 'w') + "\n";
    // One row: a run of the tool through a shell command, TMPDIR a fresh
    // folder.  Unless the row says otherwise, the command pipes in.txt to
    // the tool as /dev/stdin, in.txt is empty, out.txt holds "old\n"
    // before the run, the run succeeds with nothing on standard error, and
    // out.txt is then what the tool writes of in.txt read as a file.  Rows
    // are built with stream_row below.
    struct stream_case {
        const char *name = "";
        std::string command = "cat in.txt | {} /dev/stdin out.txt";  // {} names the tool
        std::string input;                                           // in.txt, the bytes the stream carries
        std::optional<std::string> existing = "old\n";               // out.txt before the run
        std::function<void(const fs::path &)> setup;                 // more to lay out
        int status = 0;
        std::string diagnostic;                                      // how standard error starts
        std::optional<std::string> output;                           // none: as from the file
    };
    class stream_row {
      public:
        explicit stream_row(const char *name) { c.name = name; }

        stream_row &command(std::string shell)
        {
            c.command = std::move(shell);
            return *this;
        }
        stream_row &input(std::string text)
        {
            c.input = std::move(text);
            return *this;
        }
        stream_row &existing(std::string text)
        {
            c.existing = std::move(text);
            return *this;
        }
        stream_row &setup(std::function<void(const fs::path &)> lay_out)
        {
            c.setup = std::move(lay_out);
            return *this;
        }
        // Exit status 1, diagnostic at the start of standard error.
        stream_row &fails(std::string diagnostic)
        {
            c.status = 1;
            c.diagnostic = std::move(diagnostic);
            return *this;
        }
        stream_row &output(std::string text)
        {
            c.output = std::move(text);
            return *this;
        }

        operator stream_case() const { return c; }

      private:
        stream_case c;
    };
    const std::string too_many = "linesort: /dev/stdin: more than 1000 lines";
    const std::vector<stream_case> cases = {
        stream_row("a pipe by name").input(fruit),
        stream_row("process substitution").command("bash -c 'exec \"$0\" <(cat in.txt) out.txt' {}").input(fruit),
        stream_row("a fifo").command("cat in.txt > fifo & {} fifo out.txt").input(fruit)
            .setup([](const fs::path &dir) { ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0); }),
        stream_row("a long line across many blocks").input("tt\n" + long_line + "s\n"),
        stream_row("no newline at the end").input("abcd\nabc"),
        stream_row("an empty pipe").command(": | {} /dev/stdin out.txt").output(""),
        stream_row("exactly 1000 lines").input(over_limit).output(limit_sorted),
        stream_row("one byte more").input(over_limit + "x").fails(too_many).output(limit_sorted),
        stream_row("an endless producer").command("yes 'a line' | {} /dev/stdin out.txt").fails(too_many)
            .output(a_line_per_yes),
        // Read whole before the output is opened.
        stream_row("the output's own bytes").command("cat out.txt | {} /dev/stdin out.txt").existing(fruit)
            .output(fruit_sorted),
        stream_row("a missing temporary folder").command("cat in.txt | TMPDIR=/nonexistent/tmp {} /dev/stdin out.txt")
            .input(fruit).fails("linesort: /dev/stdin: copying to /nonexistent/tmp: No such file or directory")
            .output("old\n"),
        // The folder's name is shown as names are, on one line.
        stream_row("a temporary folder named with controls")
            .command("cat in.txt | TMPDIR=\"$(printf '/nonexistent/a\\nb\\033[2J')\" {} /dev/stdin out.txt")
            .input(fruit)
            .fails("linesort: /dev/stdin: copying to /nonexistent/a\\nb\\x1b[2J: No such file or directory\n")
            .output("old\n"),
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch(c.name);
        fs::path tmp = temporary_folder(c.name);
        write_bytes(dir / "in.txt", c.input);
        if (c.existing)
            write_bytes(dir / "out.txt", *c.existing);
        if (c.setup)
            c.setup(dir);
        std::string expected = c.output ? *c.output : sorted_from_file(dir);
        std::vector<std::string> before = names_in(dir);
        std::string command = c.command;
        command.replace(command.find("{}"), 2, quote(tool().string()));
        std::string err = (dir.parent_path() / "err").string();
        int status = run_shell("cd " + quote(dir.string()) + " && export TMPDIR=" + quote(tmp.string()) + " && { " +
                               command + "; } 2>" + quote(err));
        EXPECT_EQ(status, c.status);
        std::string diagnostic = support::read_bytes(err);
        if (c.diagnostic.empty()) {
            EXPECT_EQ(diagnostic, "");
        } else {
            EXPECT_EQ(diagnostic.rfind(c.diagnostic, 0), 0U) << diagnostic;
        }
        EXPECT_EQ(read_file(dir / "out.txt"), expected);
        EXPECT_EQ(names_in(dir), before) << "a file was left behind";
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a copy was left behind";
    }

    // Every argument is a file name: "-" is a file of that name.
    fs::path dir = support::scratch("dash");
    write_bytes(dir / "-", fruit);
    EXPECT_EQ(run(dir, {"-", "out.txt"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.txt"), fruit_sorted);
}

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
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!names_in(under).empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(names_in(under), std::vector<std::string>{}) << "a copy was left behind";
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

TEST(EndToEndPosix, AnInterruptWhileAStreamIsAwaitedLeavesNothing)
{
    struct wait_case {
        const char *name;
        const char *input;  // "-": standard input, a pipe that is written to and left open
        int signal;
    };
    const std::vector<wait_case> cases = {
        {"a slow producer, interrupted", "-", SIGINT},
        {"a slow producer, terminated", "-", SIGTERM},
        {"a slow producer, killed", "-", SIGKILL},
        {"a fifo nobody writes to, interrupted", "fifo", SIGINT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch(c.name);
        fs::path tmp = temporary_folder(c.name);
        write_bytes(dir / "out.txt", "old\n");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        std::vector<std::string> before = names_in(dir);
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        ASSERT_EQ(write(pipe_ends[1], "a line not yet ended", 20), 20);

        std::string tool_path = tool().string();
        std::string input = c.input[0] == '-' ? "/dev/stdin" : c.input;
        std::vector<char *> argv = {tool_path.data(), input.data(), const_cast<char *>("out.txt"), nullptr};
        std::vector<std::string> env_strings = {"TMPDIR=" + tmp.string(), "LC_ALL=C"};
        std::vector<char *> env = {env_strings[0].data(), env_strings[1].data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
        std::string err = (dir.parent_path() / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[0]);

        // Waiting: asleep, and, for the pipe, with its copy begun.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (state_of(pid) != 'S' || (c.input[0] == '-' && !holds_file_in(pid, tmp))) {
            if (std::chrono::steady_clock::now() > give_up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(state_of(pid), 'S') << "the tool is not waiting";
        kill(pid, c.signal);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        close(pipe_ends[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
        EXPECT_EQ(names_in(dir), before) << "a file was left behind";
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a copy was left behind";
    }
}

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
    EXPECT_EQ(got.status, 0) << got.err;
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
    EXPECT_EQ(got.status, 0) << got.err;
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

    // A new output has the mode that the umask leaves.
    const std::vector<std::pair<std::string, mode_t>> masks = {
        {"000", 0666}, {"022", 0644}, {"027", 0640}, {"077", 0600}};
    for (const auto &[mask, mode] : masks) {
        SCOPED_TRACE("umask " + mask);
        fs::remove(out);
        EXPECT_EQ(run(dir, {"in.txt", "out.txt"}, "umask " + mask + "; ").status, 0);
        EXPECT_EQ(stat_of(out).st_mode & 07777, mode);
    }
}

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
    EXPECT_EQ(run(dir, {"in.txt", "sub/out.txt"}).status, 0);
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

TEST(EndToEndPosix, WhatWritingClearsIsGivenBack)
{
    if (!root)
        GTEST_SKIP() << "a file capability, and another user, take root";
    // A write clears a file capability, and, for a writer that is not
    // root, the set-user-ID and set-group-ID bits; a replacement has them
    // again, as it has the inode flags.
    struct kept_case {
        const char *name;
        mode_t mode;
        bool capability;
        std::string prefix;
    };
    const std::vector<kept_case> cases = {
        {"set-user-ID, another user", 04755, false, as_nobody},
        {"set-group-ID, another user", 02755, false, as_nobody},
        {"a file capability", 0755, true, ""},
    };
    // A capability (CAP_NET_BIND_SERVICE), as setcap writes it.
    const uint32_t capability[] = {0x02000001, 1U << 10, 0, 0, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch(c.name);
        write_bytes(dir / "in.txt", fruit);
        write_bytes(dir / "out.txt", "old\n");
        const fs::path out = dir / "out.txt";
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        if (c.capability) {
            ASSERT_EQ(setxattr(out.c_str(), "security.capability", capability, sizeof capability, 0), 0);
        }
        struct stat was = stat_of(out);
        outcome got = run(dir, {"in.txt", "out.txt"}, c.prefix);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(out), fruit_sorted);
        struct stat now = stat_of(out);
        EXPECT_NE(now.st_ino, was.st_ino) << "replaced, not written in place";
        EXPECT_EQ(now.st_mode, was.st_mode);
        uint32_t value[8] = {};
        if (c.capability) {
            EXPECT_EQ(getxattr(out.c_str(), "security.capability", value, sizeof value),
                      static_cast<ssize_t>(sizeof capability));
            EXPECT_EQ(value[1], capability[1]);
        }
    }
}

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
    EXPECT_EQ(got.status, 0) << got.err;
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
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(dir / "a" / "out.txt"), fruit_sorted);
    EXPECT_EQ(stat_of(dir / "a" / "out.txt").st_ino, inode);
    EXPECT_EQ(names_in(dir / "a"), std::vector<std::string>{"out.txt"});
}

// A file mounted over its name: the file mounted is written in place.
TEST(EndToEndPosix, AFileMountedOverItsNameIsWrittenInPlace)
{
    if (!root)
        GTEST_SKIP() << "bind mounts take root";
    fs::path dir = support::scratch("bind");
    write_bytes(dir / "in.txt", fruit);
    write_bytes(dir / "source.txt", "old\n");
    write_bytes(dir / "out.txt", "");
    std::string mount = "mount --bind '" + (dir / "source.txt").string() + "' '" + (dir / "out.txt").string() + "'";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "mount --bind failed here (a container without mounts?)";
    outcome got = run(dir, {"in.txt", "out.txt"});
    EXPECT_EQ(std::system(("umount '" + (dir / "out.txt").string() + "'").c_str()), 0);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_file(dir / "source.txt"), fruit_sorted);
}

TEST(EndToEndPosix, LimitsLeaveTheOldOutput)
{
    const std::string big = std::string(200000, 'b') + "\n" + fruit;  // past 100 blocks of 1 KiB
    auto linked = [](const fs::path &dir) { fs::create_hard_link(dir / "out.txt", dir / "other.txt"); };
    auto other_kept = [](const fs::path &dir) { EXPECT_EQ(read_file(dir / "other.txt"), "old\n"); };
    const std::vector<e2e_case> cases = {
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
            .fails(NOT_OPENED, "linesort: out.txt: Too many open files").output("old\n"),
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEndPosix, WhatARunFindsAtItsStart)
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
    const std::vector<e2e_case> cases = {
        row("a pending signal, in place past the size limit").input(big).existing("old\n").setup(linked)
            .prefix("ulimit -f 100; " + pending_term).fails("linesort: out.txt: File too large").output("old\n"),
        row("a pending signal, replaced").input(fruit).existing("old\n").prefix(pending_term).output(fruit_sorted),
        row("an input stamped in 2300").input(fruit).existing("old\n").setup(stamped).output(fruit_sorted),
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEndPosix, ATemporaryNameIsNeverLeftBehind)
{
    if (!root || sanitized)
        GTEST_SKIP() << "hiding /proc takes root, and a build without sanitizers";
    const std::string big = std::string(200000, 'b') + "\n" + fruit;
    const std::vector<e2e_case> cases = {
        row("a new output").input(fruit).prefix(without_proc).output(fruit_sorted),
        row("replaces an output").input(fruit).existing("old\n").prefix(without_proc).output(fruit_sorted),
        row("file-size limit").input(big).existing("old\n").prefix("ulimit -f 100; " + without_proc)
            .fails("linesort: out.txt: File too large").output("old\n"),
    };
    for (const auto &c : cases)
        check(c);
}

TEST(EndToEndPosix, FullDisksLeaveTheOldOutput)
{
    if (!root)
        GTEST_SKIP() << "mounting a small file system takes root";
    const std::string big = std::string(2 << 20, 'b') + "\n" + fruit;
    static const std::string old(8000, 'o');
    // 200 KB in lines of 1000 bytes: the disk fills on the last write,
    // of what is still buffered when the output is complete.
    std::string lines;
    for (int k = 0; k < 200; k++)
        lines += std::string(999, 'l') + "\n";
    // One row: a run of "linesort in.txt m/out.txt", a small disk mounted
    // at m, m/out.txt holding old before the run.  Unless the row says
    // otherwise, the disk has 64 KiB, the run succeeds, and m/out.txt
    // holds old after it.  Rows are built with disk_row below.
    struct disk_case {
        const char *name = "";
        std::string options = "size=64k";  // the disk's, as mount takes them
        std::string input;                 // in.txt
        std::string prefix;                // shell words before the tool's name
        int status = 0;
        std::string diagnostic;            // how standard error starts
        std::string output = old;          // m/out.txt after the run
    };
    class disk_row {
      public:
        explicit disk_row(const char *name) { c.name = name; }

        disk_row &disk(std::string options)
        {
            c.options = std::move(options);
            return *this;
        }
        disk_row &input(std::string text)
        {
            c.input = std::move(text);
            return *this;
        }
        disk_row &prefix(std::string words)
        {
            c.prefix = std::move(words);
            return *this;
        }
        // Exit status 1, diagnostic at the start of standard error.
        disk_row &fails(std::string diagnostic)
        {
            c.status = 1;
            c.diagnostic = std::move(diagnostic);
            return *this;
        }
        disk_row &output(std::string text)
        {
            c.output = std::move(text);
            return *this;
        }

        operator disk_case() const { return c; }

      private:
        disk_case c;
    };
    const std::string no_space = "linesort: m/out.txt: No space left on device";
    // With no inode left, the folder takes no new file and the output is
    // written in place.
    const std::vector<disk_case> cases = {
        disk_row("no space").input(big).fails(no_space),
        disk_row("no space and no inode").disk("size=64k,nr_inodes=2").input(big).fails(no_space),
        disk_row("no inode, room in place").disk("size=64k,nr_inodes=2").input(fruit).output(fruit_sorted),
        disk_row("no space for the last bytes").disk("size=160k").input(lines).fails(no_space),
        disk_row("no space, a named temporary").input(big).prefix(without_proc).fails(no_space),
    };
    for (const auto &c : cases) {
        if (sanitized && c.prefix == without_proc)
            continue;
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch(c.name);
        small_disk disk(dir / "m", c.options);
        ASSERT_TRUE(disk.mounted);
        write_bytes(dir / "in.txt", c.input);
        write_bytes(dir / "m" / "out.txt", old);
        outcome got = run(dir, {"in.txt", "m/out.txt"}, c.prefix);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, "");
        if (c.diagnostic.empty()) {
            EXPECT_EQ(got.err, "");
        } else {
            EXPECT_EQ(got.err.rfind(c.diagnostic, 0), 0U) << got.err;
        }
        EXPECT_EQ(read_file(dir / "m" / "out.txt"), c.output);
        EXPECT_EQ(names_in(dir / "m"), std::vector<std::string>{"out.txt"});
    }
}

TEST(EndToEndPosix, AnotherUser)
{
    if (!root)
        GTEST_SKIP() << "runs the tool as user 65534, which takes root";
    fs::path probe = support::scratch("probe");
    fs::permissions(probe, fs::perms::all);
    if (std::system((as_nobody + "test -w '" + probe.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "user 65534 cannot reach " << probe;

    // The output, when there is one, writable by all, in a folder of mode.
    auto folder = [](mode_t mode) {
        return [mode](const fs::path &dir) {
            if (fs::exists(dir / "out.txt")) {
                ASSERT_EQ(chmod((dir / "out.txt").c_str(), 0666), 0);
            }
            ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        };
    };
    ino_t inode = 0;
    auto owner_kept = [](const fs::path &dir) {
        EXPECT_EQ(stat_of(dir / "out.txt").st_uid, 0U);
        EXPECT_EQ(stat_of(dir / "out.txt").st_mode & 07777, 0666U);
    };
    const std::vector<e2e_case> cases = {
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
            .setup([&](const fs::path &dir) {
                ASSERT_EQ(chown((dir / "out.txt").c_str(), 65534, 0), 0);
                ASSERT_EQ(chmod((dir / "out.txt").c_str(), 02666), 0);
                ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
                inode = stat_of(dir / "out.txt").st_ino;
            })
            .prefix(as_nobody)
            .output(fruit_sorted)
            .verify([&](const fs::path &dir) {
                EXPECT_EQ(stat_of(dir / "out.txt").st_ino, inode) << "not written in place";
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
    for (const auto &c : cases)
        check(c);
}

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
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string err = (dir.parent_path() / "stderr.txt").string();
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
        if (that == READING)
            return input && !other;
        uintmax_t size = fs::file_size(dir / "out.txt", error);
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

TEST(EndToEndPosix, SignalsAndEditsInTheMiddleOfARun)
{
    static const large_input large;
    enum mode { REPLACE, NEW, IN_PLACE };
    enum expect { OLD, SORTED, OLD_OR_SORTED, NONE, ANY };
    // One row: a run of "linesort in.txt out.txt" on the large input,
    // stopped at a stage, then sent a signal or its input edited, and
    // resumed.  Unless the row says otherwise, out.txt holds "old\n" and
    // is replaced, hang-up is not ignored, the run is stopped once it
    // writes, the signal ends it, and out.txt holds "old\n" after it.
    // Rows are built with signal_row below.
    struct signal_case {
        const char *name = "";
        int signal = 0;  // 0: the input is edited instead
        mode output = REPLACE;
        bool ignore_hangup = false;
        stage stopped = WRITING;
        int exit_status = -1;  // -1: ended by the signal
        expect left = OLD;
    };
    class signal_row {
      public:
        explicit signal_row(const char *name) { c.name = name; }

        signal_row &signal(int number)
        {
            c.signal = number;
            return *this;
        }
        signal_row &edited()
        {
            c.signal = 0;
            return *this;
        }
        signal_row &output(mode how)
        {
            c.output = how;
            return *this;
        }
        signal_row &hangup_ignored()
        {
            c.ignore_hangup = true;
            return *this;
        }
        signal_row &stopped_at(stage where)
        {
            c.stopped = where;
            return *this;
        }
        signal_row &exits(int status)
        {
            c.exit_status = status;
            return *this;
        }
        signal_row &leaves(expect what)
        {
            c.left = what;
            return *this;
        }

        operator signal_case() const { return c; }

      private:
        signal_case c;
    };
    const std::vector<signal_case> cases = {
        signal_row("hang-up").signal(SIGHUP),
        signal_row("interrupt").signal(SIGINT),
        signal_row("quit").signal(SIGQUIT),
        signal_row("terminate").signal(SIGTERM),
        signal_row("user signal").signal(SIGUSR1),
        signal_row("alarm").signal(SIGALRM),
        // Ignored, so that a write to a pipe without a reader is reported.
        signal_row("broken pipe").signal(SIGPIPE).exits(0).leaves(SORTED),
        signal_row("kill").signal(SIGKILL),
        signal_row("terminate, new output").signal(SIGTERM).output(NEW).leaves(NONE),
        signal_row("kill, new output").signal(SIGKILL).output(NEW).leaves(NONE),
        signal_row("hang-up ignored, as nohup leaves it").signal(SIGHUP).hangup_ignored().exits(0).leaves(SORTED),
        // In place, an interrupt waits for the output to be whole; one
        // that comes before the first byte is written finds the old one.
        signal_row("terminate in place").signal(SIGTERM).output(IN_PLACE).leaves(OLD_OR_SORTED),
        signal_row("kill in place").signal(SIGKILL).output(IN_PLACE).leaves(ANY),
        signal_row("terminate in place, once written to").signal(SIGTERM).output(IN_PLACE).stopped_at(PART_WRITTEN)
            .leaves(SORTED),
        signal_row("an edit that keeps the size").edited().exits(1),
        // The output is not opened before the whole input is read.
        signal_row("an edit while it reads, in place").edited().output(IN_PLACE).stopped_at(READING).exits(1),
    };
    // A loaded machine may let a run slip past the stage before it is
    // seen there: such a run is started afresh, a few times, and says so.
    const int tries = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir;
        std::vector<std::string> before;
        std::optional<run_in_progress> tool_run;
        for (int attempt = 1; attempt <= tries && !tool_run; attempt++) {
            dir = support::scratch(c.name);
            write_bytes(dir / "in.txt", large.text);
            // An hour old: an edit cannot share its stamp.
            fs::last_write_time(dir / "in.txt", fs::last_write_time(dir / "in.txt") - std::chrono::hours(1));
            if (c.output != NEW)
                write_bytes(dir / "out.txt", "old\n");
            if (c.output == IN_PLACE)
                fs::create_hard_link(dir / "out.txt", dir / "other.txt");
            before = names_in(dir);
            ino_t old_inode = c.output == NEW ? 0 : stat_of(dir / "out.txt").st_ino;

            tool_run.emplace(dir, c.ignore_hangup);
            bool stopped = tool_run->stop_at(dir, c.stopped);
            if (stopped && c.output == REPLACE)
                stopped = stat_of(dir / "out.txt").st_ino == old_inode;
            if (stopped && c.output == NEW)
                stopped = !fs::exists(dir / "out.txt");
            if (!stopped) {
                tool_run->let_go();
                tool_run.reset();
                printf("%s: the run slipped past the stage asked, try %d of %d\n", c.name, attempt, tries);
            }
        }
        if (!tool_run) {
            ADD_FAILURE() << "the run was not caught at the stage asked in " << tries << " tries";
            continue;
        }
        if (c.signal != 0) {
            kill(tool_run->pid, c.signal);
        } else {
            int fd = open((dir / "in.txt").c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, "#", 1, 100), 1);
            close(fd);
        }
        int status = tool_run->finish();
        if (c.exit_status < 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << "status " << status;
        }
        if (c.signal == 0) {
            EXPECT_EQ(read_file(dir.parent_path() / "stderr.txt"),
                      "linesort: in.txt: changed while it was being sorted\n");
        }
        if (c.left == OLD) {
            EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
        }
        if (c.left == OLD_OR_SORTED) {
            std::optional<std::string> left = read_file(dir / "out.txt");
            EXPECT_TRUE(left == "old\n" || left == large.sorted) << "the output is neither the old nor the new";
        }
        if (c.left == SORTED) {
            EXPECT_TRUE(read_file(dir / "out.txt") == large.sorted) << "the output is not the whole sorted input";
        }
        if (c.left == NONE) {
            EXPECT_FALSE(fs::exists(dir / "out.txt"));
        }
        std::vector<std::string> after = names_in(dir);
        if (c.output == NEW)
            after.erase(std::remove(after.begin(), after.end(), "out.txt"), after.end());
        EXPECT_EQ(after, before) << "a file was left behind";
    }
}

// A folder that turns append-only while the replacement is written: the
// rename is refused at the end, and nothing is left but the old output.
// Under a temporary name (without /proc), that name cannot be removed
// either: the diagnostic names it.
TEST(EndToEndPosix, AFolderThatTurnsAppendOnlyDuringARunKeepsTheOldOutput)
{
    if (!root)
        GTEST_SKIP() << "append-only folders take root";
    static const large_input large;
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "a named temporary" : "an unnamed replacement");
        if (named && sanitized) {
            printf("hiding /proc takes a build without sanitizers; the named temporary is not tried\n");
            continue;
        }
        fs::path dir = support::scratch(named ? "turns-append-only-named" : "turns-append-only");
        write_bytes(dir / "in.txt", large.text);
        write_bytes(dir / "out.txt", "old\n");
        if (!set_flags(dir, FS_APPEND_FL, true))
            GTEST_SKIP() << "the scratch folder's file system has no append-only flag";
        set_flags(dir, FS_APPEND_FL, false);
        std::vector<std::string> before = names_in(dir);
        run_in_progress tool_run(dir, false, named);
        bool stopped = tool_run.stop_at(dir, WRITING);
        EXPECT_TRUE(set_flags(dir, FS_APPEND_FL, true));
        int status = tool_run.finish();
        set_flags(dir, FS_APPEND_FL, false);
        ASSERT_TRUE(stopped) << "the run was not caught while writing";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
        std::string err = read_file(dir.parent_path() / "stderr.txt").value_or("");
        std::vector<std::string> after = names_in(dir);
        if (!named) {
            EXPECT_EQ(err, "linesort: out.txt: Operation not permitted\n");
            EXPECT_EQ(after, before) << "a file was left behind";
            continue;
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
        write_bytes(dir / "tgt.txt", old_text);
        fs::create_symlink("tgt.txt", dir / "out.txt");
        int held = open((dir / "tgt.txt").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0) << strerror(errno);
        std::vector<std::string> before = names_in(dir);

        run_in_progress tool_run(dir, false);
        const fs::path err = dir.parent_path() / "stderr.txt";
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(err).value_or("") != waiting && std::chrono::steady_clock::now() < give_up &&
               waitpid(tool_run.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(read_file(err), waiting) << "the wait was not said";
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

}  // namespace
