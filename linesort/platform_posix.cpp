// The POSIX half of the platform layer, for Linux: descriptors, reads at
// offsets, copies inside the kernel, unnamed files that take a name only
// once complete, and the rest of what describes a file carried over to
// its replacement.
#include "linesort/platform.h"
#include "linesort/refusals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <strings.h>
#include <unistd.h>

const char PLATFORM_LINE_END[] = "\n";
const char PLATFORM_SEPARATORS[] = "/";
const bool PLATFORM_WTF8_NAMES = false;

static int fd_of(platform_handle file) { return static_cast<int>(file); }

void platform_start()
{
    // Past the file-size limit a write then fails with EFBIG, and to a
    // pipe whose reader has gone with EPIPE: each is reported, and the
    // old output stays.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int platform_open_input(const char *name, platform_handle *file)
{
    // A FIFO is opened as cat opens it: once a writer has it open too.
    int fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    *file = fd;
    return 0;
}

int64_t platform_read(platform_handle stream, char *buffer, size_t size)
{
    for (;;) {
        ssize_t got = read(fd_of(stream), buffer, size);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -1;
    }
}

static file_stamp stamp(const struct statx_timestamp &t)
{
    return {t.tv_sec, static_cast<int32_t>(t.tv_nsec)};
}

static const unsigned FACTS_ASKED = STATX_BASIC_STATS | STATX_BTIME;

static void facts_of(const struct statx &st, file_facts *facts)
{
    mode_t mode = st.stx_mode;
    facts->kind = S_ISREG(mode)   ? KIND_FILE
                  : S_ISDIR(mode) ? KIND_DIRECTORY
                  : S_ISBLK(mode) ? KIND_BLOCK_DEVICE
                                  : KIND_STREAM;
    facts->volume = makedev(st.stx_dev_major, st.stx_dev_minor);
    facts->id[0] = st.stx_ino;
    facts->id[1] = 0;
    facts->device = S_ISBLK(mode) || S_ISCHR(mode) ? makedev(st.stx_rdev_major, st.stx_rdev_minor) : 0;
    facts->links = st.stx_nlink;
    facts->size = static_cast<int64_t>(st.stx_size);
    facts->block_size = st.stx_blksize > 0 ? static_cast<int64_t>(st.stx_blksize) : 512;
    facts->modified = stamp(st.stx_mtime);
    facts->changed = stamp(st.stx_ctime);
    facts->born = (st.stx_mask & STATX_BTIME) != 0 ? stamp(st.stx_btime) : file_stamp{0, 0};
}

// What holds an open file (a descriptor or a path): told by the file
// system's magic number; untold where it cannot be asked.
static file_system_kind file_system_of(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return FS_UNTOLD;
    constexpr unsigned long CONFIGFS_MAGIC = 0x62656570;  // not in every linux/magic.h
    switch (static_cast<unsigned long>(fs.f_type)) {
    case OVERLAYFS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
        return FS_LAYERED;
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case CONFIGFS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
        return FS_SETTINGS;
    default:
        return FS_PLAIN;
    }
}

// Whether the file system that holds fd copies a range of one file to
// another inside itself at little cost.
static bool copies_cheaply(int fd)
{
    constexpr unsigned long BCACHEFS_MAGIC = 0xca451a4e;  // not in every linux/magic.h
    constexpr unsigned long ZFS_MAGIC = 0x2fc12fc1;
    constexpr unsigned long OCFS2_MAGIC = 0x7461636f;
    constexpr unsigned long SMB2_MAGIC = 0xfe534d42;
    constexpr unsigned long CIFS_MAGIC = 0xff534d42;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BCACHEFS_MAGIC:
    case ZFS_MAGIC:
    case OCFS2_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB2_MAGIC:
    case CIFS_MAGIC:
        return true;
    default:
        return false;
    }
}

int platform_facts(platform_handle file, file_facts *facts)
{
    struct statx st;
    if (statx(fd_of(file), "", AT_EMPTY_PATH, FACTS_ASKED, &st) != 0)
        return -1;
    facts_of(st, facts);
    facts->file_system = file_system_of(fd_of(file));
    facts->copies_cheaply = copies_cheaply(fd_of(file));
    return 0;
}

int platform_listed(const char *name, char *spelling, size_t size)
{
    char folder[PATH_MAX];
    const char *slash = strrchr(name, '/');
    const char *base = slash == nullptr ? name : slash + 1;
    size_t folder_size = slash == nullptr ? 0 : static_cast<size_t>(slash - name);
    if (folder_size + 2 > sizeof folder)
        return -1;
    if (slash == nullptr) {
        strcpy(folder, ".");
    } else {
        memcpy(folder, name, folder_size == 0 ? 1 : folder_size);
        folder[folder_size == 0 ? 1 : folder_size] = '\0';
    }
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0)
        return 1;
    DIR *listing = opendir(folder);
    if (listing == nullptr)
        return -1;
    // Another spelling is looked for as the folding file systems of
    // Linux fold ASCII letters at least; one that folds more shows none.
    int found = -1;
    errno = 0;
    for (struct dirent *entry = readdir(listing); entry != nullptr && found != 1; entry = readdir(listing)) {
        if (strcmp(entry->d_name, base) == 0) {
            found = 1;
        } else if (found == -1 && strcasecmp(entry->d_name, base) == 0 && strlen(entry->d_name) < size) {
            strcpy(spelling, entry->d_name);
            found = 0;
        }
    }
    if (found != 1 && errno != 0)
        found = -1;
    closedir(listing);
    return found;
}

// Each step is tried again where a signal cut it short.

int64_t platform_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    ssize_t got;
    do
        got = pread(fd_of(file), buffer, size, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

int64_t platform_write(platform_handle file, const char *bytes, size_t size)
{
    ssize_t put;
    do
        put = write(fd_of(file), bytes, size);
    while (put < 0 && errno == EINTR);
    return put;
}

int64_t platform_copy(platform_handle from, int64_t offset, platform_handle to, int64_t size)
{
    // One call moves at most this much; the caller asks again.
    constexpr int64_t most = int64_t{1} << 30;
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        ssize_t copied = copy_file_range(fd_of(from), &at, fd_of(to), nullptr,
                                         static_cast<size_t>(size < most ? size : most), 0);
        if (copied >= 0)
            return copied;
        if (errno == EINTR)
            continue;
        // Files on different file systems, or that are not both regular,
        // or a kernel without the call.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
            return PLATFORM_NO_COPY;
        return -1;
    }
}

void platform_close(platform_handle file)
{
    if (file == NO_HANDLE)
        return;
    int error = errno;
    close(fd_of(file));
    errno = error;
}

// close(), as a failure to report: on file systems that write late (NFS)
// it is the last word on whether the bytes arrived.
static int close_checked(platform_handle file)
{
    return close(fd_of(file)) == 0 || errno == EINTR ? 0 : -1;
}

int64_t platform_size_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

int platform_reserve(platform_handle file, int64_t size)
{
    if (fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return 0;
    if (errno == EOPNOTSUPP || errno == ENOSYS)
        errno = ENOTSUP;
    return -1;
}

int64_t platform_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    ssize_t put;
    do
        put = pwrite(fd_of(file), bytes, size, static_cast<off_t>(offset));
    while (put < 0 && errno == EINTR);
    return put;
}

int platform_set_aside(platform_handle file, int64_t size)
{
    if (size == 0 || fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : -1;
}

int platform_truncate(platform_handle file, int64_t size)
{
    return ftruncate(fd_of(file), static_cast<off_t>(size));
}

lock_result platform_lock(platform_handle file, bool wait)
{
    // An open file description's lock: held by this open of the file,
    // whichever process or descriptor shares it, and gone at its close.
    struct flock whole;
    memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd_of(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole) != 0) {
        if (errno == EINTR)
            continue;
        if (!wait && (errno == EAGAIN || errno == EACCES))
            return LOCK_HELD;
        return errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ? LOCK_TAKEN
                                                                                             : LOCK_FAILED;
    }
    return LOCK_TAKEN;
}

int platform_flush(platform_handle file)
{
    while (fdatasync(fd_of(file)) != 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

void platform_start_write_out(platform_handle file, int64_t offset, int64_t size)
{
    // Advice only: what fails here, the flush reports.
    sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

// The signals whose default action ends the process, less those raised
// by the process's own faults when only_interrupts is set.
static void ending_signals(sigset_t *set, bool only_interrupts)
{
    sigfillset(set);
    static const int others[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};
    for (int signal_number : others)
        sigdelset(set, signal_number);
    static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
    if (only_interrupts)
        for (int signal_number : faults)
            sigdelset(set, signal_number);
}

void platform_hold_interrupts(bool hold)
{
    static sigset_t before;
    if (hold) {
        sigset_t interrupts;
        ending_signals(&interrupts, true);
        sigprocmask(SIG_BLOCK, &interrupts, &before);
    } else {
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
}

void platform_report(const char *line, size_t size)
{
    fwrite(line, 1, size, stderr);
}

// The named temporary of the output, while there is one; a signal that
// would end the process removes it first.
static volatile sig_atomic_t temp_pending = 0;
static int temp_folder = -1;
static char temp_pending_name[TEMP_NAME_SIZE];
static sigset_t temp_handled;

static void remove_temp_and_end(int signal_number)
{
    if (temp_pending != 0)
        unlinkat(temp_folder, temp_pending_name, 0);
    // The handler was reset on entry; raised again, the signal takes its
    // default effect once the handler returns.
    raise(signal_number);
}

// Handles every ending signal that still has its default action: one
// that was ignored when the tool started (as nohup leaves SIGHUP) stays
// ignored.
static void watch_temp(int folder, const char *name)
{
    temp_folder = folder;
    memcpy(temp_pending_name, name, TEMP_NAME_SIZE);
    sigset_t ending;
    ending_signals(&ending, false);
    sigemptyset(&temp_handled);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction was;
        if (sigismember(&ending, signal_number) != 1 || sigaction(signal_number, nullptr, &was) != 0 ||
            was.sa_handler != SIG_DFL || (was.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = remove_temp_and_end;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal_number, &action, nullptr) == 0)
            sigaddset(&temp_handled, signal_number);
    }
}

static void unwatch_temp()
{
    temp_pending = 0;
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        if (sigismember(&temp_handled, signal_number) != 1)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
    sigemptyset(&temp_handled);
}

// Signals are held while a temporary name comes or goes, so that none
// lands between the file system's step and the handler's knowing of it.
static void hold_all(sigset_t *before)
{
    sigset_t ending;
    ending_signals(&ending, true);
    sigprocmask(SIG_BLOCK, &ending, before);
}

static void release_all(const sigset_t *before)
{
    sigprocmask(SIG_SETMASK, before, nullptr);
}

static uint64_t seed()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return temp_seed(static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec),
                     static_cast<uint64_t>(getpid()));
}

void platform_output_start(platform_output *out, const char *name, const char *base)
{
    out->name = name;
    out->base = base;
    out->existing = NO_HANDLE;
    out->replacement = NO_HANDLE;
    out->own.folder = -1;
    out->own.named = false;
    out->own.temp[0] = '\0';
}

// Whether the folder takes no rename or removal: append-only or
// immutable.  Told by the folder's attributes, which a folder that may
// not be listed (a drop box) shows too, or else by its flags.
static bool folder_closed(int folder)
{
    const uint64_t closed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx st;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) == 0 && (st.stx_attributes_mask & closed) == closed)
        return (st.stx_attributes & closed) != 0;
    int flags = 0;
    return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

int platform_find_output(platform_output *out, output_target *target)
{
    target->exists = false;
    target->link = false;
    target->dangling = false;
    // The mode and the folder's rights are met as the system's refusals,
    // when the output is opened or replaced; nothing holds a file here.
    target->obstacle = OBSTACLE_NONE;
    size_t cut = folder_length(out->name, PLATFORM_SEPARATORS);
    char folder[PATH_MAX];
    if (cut >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(folder, cut > 0 ? out->name : ".", cut > 0 ? cut : 1);
    folder[cut > 0 ? cut : 1] = '\0';
    // Opened for reading where it can be, to be asked for its flags; a
    // folder that may only be passed through is opened as a path.
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == EACCES)
        dir = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    out->own.folder = dir;

    // Asked of the name, not of an open file: opening a file for
    // writing can change it (an overlay copies it up first).
    struct statx st;
    if (statx(dir, out->base, AT_SYMLINK_NOFOLLOW, FACTS_ASKED, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    target->exists = true;
    if (S_ISLNK(st.stx_mode)) {
        target->link = true;
        if (statx(dir, out->base, 0, FACTS_ASKED, &st) != 0) {
            if (errno != ENOENT)
                return -1;
            target->dangling = true;
            return 0;
        }
    }
    facts_of(st, &target->facts);
    if (folder_closed(dir))
        target->obstacle = OBSTACLE_NAME_KEPT;
    else if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        target->obstacle = OBSTACLE_MOUNTED_OVER;
    // Opened as a path only, which changes nothing, to ask what holds it.
    int path = openat(dir, out->base, O_PATH | O_CLOEXEC);
    target->facts.file_system = path >= 0 ? file_system_of(path) : FS_UNTOLD;
    if (path >= 0)
        close(path);
    return 0;
}

int platform_open_existing(platform_output *out, bool read_too)
{
    int fd = -1;
    if (read_too)
        fd = openat(out->own.folder, out->base, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (!read_too || errno == EACCES))
        fd = openat(out->own.folder, out->base, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    out->existing = fd;
    return 0;
}

// Whether a failure says that the file system keeps no such thing (no
// modes, no owners, no attributes) rather than that it refused it.
static bool unsupported(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == ENOTTY;
}

// What the steps that carry a file's description give where it could
// not be carried, beside 0 and -1: the file is written in place instead.
constexpr int CANNOT_CARRY = 1;

static int cannot_carry()
{
    return CANNOT_CARRY;
}

// What describes a file beyond its bytes, besides owner, group and mode:
// its extended attributes, ACLs among them.
static char old_attribute_names[XATTR_LIST_MAX];
static char new_attribute_names[XATTR_LIST_MAX];
static char attribute_value[XATTR_SIZE_MAX];

static ssize_t list_attributes(int fd, char *names)
{
    ssize_t listed = flistxattr(fd, names, XATTR_LIST_MAX);
    return listed < 0 && unsupported(errno) ? 0 : listed;
}

static bool listed(const char *names, ssize_t size, const char *name)
{
    for (const char *p = names; p < names + size; p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return true;
    return false;
}

static int copy_attributes(int from, int to)
{
    ssize_t old_size = list_attributes(from, old_attribute_names);
    ssize_t new_size = list_attributes(to, new_attribute_names);
    if (old_size < 0 || new_size < 0)
        return -1;
    for (const char *p = old_attribute_names; p < old_attribute_names + old_size; p += strlen(p) + 1) {
        ssize_t value_size = fgetxattr(from, p, attribute_value, sizeof attribute_value);
        if (value_size < 0)
            return -1;
        if (fsetxattr(to, p, attribute_value, static_cast<size_t>(value_size), 0) != 0)
            return unsupported(errno) ? cannot_carry() : -1;
    }
    // What the new file took from its folder (a default ACL) and the old
    // one lacks would tell them apart.
    for (const char *p = new_attribute_names; p < new_attribute_names + new_size; p += strlen(p) + 1)
        if (!listed(old_attribute_names, old_size, p) && fremovexattr(to, p) != 0)
            return -1;
    return 0;
}

// The inode flags that chattr sets and a regular file keeps: secure
// deletion, undeletion, compression, synchronous writes, no dump, no
// access times, no tail merging, data journalling, no compression, no
// copy on write, direct access.  Append-only and immutable files are
// not opened for writing to begin with.
static const int CARRIED_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                 FS_NOATIME_FL | FS_NOTAIL_FL | FS_JOURNAL_DATA_FL | FS_NOCOMP_FL |
                                 FS_NOCOW_FL | FS_DAX_FL;

// Gives the file the old one's flags, and reads them back: a file
// system may take a flag without a word and keep none of it.
static int copy_flags(int from, int to)
{
    int old_flags = 0;
    int new_flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0)
        return unsupported(errno) || errno == EINVAL ? 0 : -1;  // no flags here
    if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0)
        return (old_flags & CARRIED_FLAGS) == 0 ? 0 : cannot_carry();
    if ((old_flags & CARRIED_FLAGS) == (new_flags & CARRIED_FLAGS))
        return 0;
    int wanted = (new_flags & ~CARRIED_FLAGS) | (old_flags & CARRIED_FLAGS);
    if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0 && errno == EIO)
        return -1;
    if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0 && errno == EIO)
        return -1;
    return (new_flags & CARRIED_FLAGS) == (old_flags & CARRIED_FLAGS) ? 0 : cannot_carry();
}

// What XFS (and ext4) keep of a file besides: its project, which
// quotas on folders count by, the extent size hints, and flags that
// only this interface shows.  The flag a file gets when space is
// reserved for it is the file system's own doing, and not carried.
static const unsigned CARRIED_XFLAGS = FS_XFLAG_REALTIME | FS_XFLAG_SYNC | FS_XFLAG_NOATIME | FS_XFLAG_NODUMP |
                                       FS_XFLAG_EXTSIZE | FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM |
                                       FS_XFLAG_DAX | FS_XFLAG_COWEXTSIZE;

static bool same_xattr(const struct fsxattr &a, const struct fsxattr &b)
{
    return (a.fsx_xflags & CARRIED_XFLAGS) == (b.fsx_xflags & CARRIED_XFLAGS) && a.fsx_extsize == b.fsx_extsize &&
           a.fsx_projid == b.fsx_projid && a.fsx_cowextsize == b.fsx_cowextsize;
}

// Set while the replacement is empty, as a hint of extent size can only
// be; asked again once it is written, it is already the same.
static int copy_xattr(int from, int to)
{
    struct fsxattr was;
    struct fsxattr now;
    memset(&was, 0, sizeof was);
    memset(&now, 0, sizeof now);
    if (ioctl(from, FS_IOC_FSGETXATTR, &was) != 0)
        return unsupported(errno) || errno == EINVAL ? 0 : -1;
    if (ioctl(to, FS_IOC_FSGETXATTR, &now) != 0)
        return errno == EIO ? -1 : cannot_carry();
    if (same_xattr(was, now))
        return 0;
    struct fsxattr wanted = now;
    wanted.fsx_xflags = (now.fsx_xflags & ~CARRIED_XFLAGS) | (was.fsx_xflags & CARRIED_XFLAGS);
    wanted.fsx_extsize = was.fsx_extsize;
    wanted.fsx_projid = was.fsx_projid;
    wanted.fsx_cowextsize = was.fsx_cowextsize;
    if (ioctl(to, FS_IOC_FSSETXATTR, &wanted) != 0 && errno == EIO)
        return -1;
    if (ioctl(to, FS_IOC_FSGETXATTR, &now) != 0 && errno == EIO)
        return -1;
    return same_xattr(was, now) ? 0 : cannot_carry();
}

// ntfs-3g shows a file's named streams, where it is told to show them
// as Windows does, only through this attribute, which no listing
// names: a file with any cannot be replaced by one without.
static int has_named_streams(int fd)
{
    char list[8];
    ssize_t size = fgetxattr(fd, "ntfs.streams.list", list, sizeof list);
    if (size < 0)
        return errno == ERANGE ? 1 : 0;
    return size > 0 ? 1 : 0;
}

// Gives the file to the old one's owner and group, its flags, its
// attributes and its mode, and checks that it shows them all; where the
// file system keeps no owners or modes, what the replacement shows
// already is what counts.  Asked again once the bytes are written: a
// write clears the set-user-ID and set-group-ID bits and a file
// capability.
static int carry_description(int from, int to)
{
    struct stat was;
    struct stat now;
    if (fstat(from, &was) != 0 || fstat(to, &now) != 0)
        return -1;
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && fchown(to, was.st_uid, was.st_gid) != 0 &&
        !unsupported(errno))
        return -1;
    int carried = copy_flags(from, to);
    if (carried == 0)
        carried = copy_xattr(from, to);
    if (carried == 0)
        carried = copy_attributes(from, to);
    if (carried != 0)
        return carried;
    if (has_named_streams(from) != 0)
        return cannot_carry();
    if (fchmod(to, was.st_mode & 07777) != 0 && !unsupported(errno))
        return -1;
    if (fstat(to, &now) != 0)
        return -1;
    // The system drops a set-group-ID bit for a group that is not the
    // writer's own without a word.
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid || (now.st_mode & 07777) != (was.st_mode & 07777))
        return cannot_carry();
    return 0;
}

// The descriptor's own entry in /proc, through which an unnamed file is
// given a name.
static void proc_path(int fd, char *path, size_t size)
{
    snprintf(path, size, "/proc/self/fd/%d", fd);
}

static int create_unnamed(int dir, mode_t mode)
{
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    char path[32];
    proc_path(fd, path, sizeof path);
    if (faccessat(AT_FDCWD, path, F_OK, 0) != 0) {
        close(fd);
        errno = EOPNOTSUPP;  // no /proc: no way to name it later
        return -1;
    }
    return fd;
}

// Creates name in dir, where no file has it.  Where that fails for
// another reason than the name being taken, a file system may have made
// the name all the same (ntfs-3g on a full disk): an empty file there is
// the one just asked for, and is removed.
static int create_exclusive(int dir, const char *name, int access, mode_t mode)
{
    int fd = openat(dir, name, access | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0 || errno == EEXIST)
        return fd;
    int error = errno;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        unlinkat(dir, name, 0);
    errno = error;
    return -1;
}

static int create_named(platform_output *out, mode_t mode)
{
    int dir = out->own.folder;
    int fd = -1;
    make_under_temp_name(out->own.temp, seed, [&](const char *temp) {
        sigset_t before;
        hold_all(&before);
        watch_temp(dir, temp);
        fd = create_exclusive(dir, temp, O_WRONLY, mode);
        int error = errno;
        if (fd >= 0) {
            temp_pending = 1;
            out->own.named = true;
        } else {
            unwatch_temp();
        }
        release_all(&before);
        errno = error;
        return fd >= 0 ? 0 : -1;
    });
    return fd;
}

int platform_create_temporary(platform_handle *file, char *folder, size_t size, char left[TEMP_NAME_SIZE])
{
    left[0] = '\0';
    const char *tmpdir = getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = "/tmp";
    snprintf(folder, size, "%s", tmpdir);
    int fd = open(tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        *file = fd;
        return fd >= 0 ? 0 : -1;
    }
    // A file system without unnamed files: a name, removed at once, with
    // every signal held in between.
    int dir = open(tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    char name[TEMP_NAME_SIZE];
    bool kept = false;
    make_under_temp_name(name, seed, [&](const char *temp) {
        sigset_t before;
        hold_all(&before);
        fd = create_exclusive(dir, temp, O_RDWR, 0600);
        int error = errno;
        kept = fd >= 0 && unlinkat(dir, temp, 0) != 0;
        release_all(&before);
        errno = error;
        return fd >= 0 ? 0 : -1;
    });
    platform_close(dir);
    // A name the folder keeps (a FUSE view of an append-only folder)
    // would keep the stream's bytes: the copy is not made there, and the
    // file it names stays empty.
    if (kept) {
        int error = errno;
        ftruncate(fd, 0);
        close(fd);
        memcpy(left, name, TEMP_NAME_SIZE);
        errno = error;
        return -1;
    }
    *file = fd;
    return fd >= 0 ? 0 : -1;
}


// Removes a temporary name of the output's; one the folder keeps is
// noted in out->left, for the diagnostic to name.  Keeps errno.
static void remove_temp(platform_output *out, const char *temp)
{
    int error = errno;
    if (unlinkat(out->own.folder, temp, 0) != 0 && errno != ENOENT)
        memcpy(out->left, temp, TEMP_NAME_SIZE);
    errno = error;
}

// Closes the replacement, and removes its temporary name where it has
// one; keeps errno.
static void remove_replacement(platform_output *out)
{
    int error = errno;
    sigset_t before;
    hold_all(&before);
    // Emptied first where the folder may keep its name.
    if (out->own.named && out->replacement != NO_HANDLE)
        ftruncate(fd_of(out->replacement), 0);
    platform_close(out->replacement);
    out->replacement = NO_HANDLE;
    if (out->own.named) {
        remove_temp(out, out->own.temp);
        out->own.named = false;
        unwatch_temp();
    }
    release_all(&before);
    errno = error;
}

replacement_result platform_create_replacement(platform_output *out)
{
    bool carry = out->existing != NO_HANDLE;
    mode_t mode = carry ? 0600 : 0666;  // a replacement shows nothing before it has the old mode
    int fd = -1;
    if (!out->own.named_temp_only) {
        fd = create_unnamed(out->own.folder, mode);
        // Older kernels and some file systems have no unnamed files.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR)
            return is_refusal(errno) ? REPLACEMENT_NOT_TAKEN : REPLACEMENT_FAILED;
    }
    if (fd < 0)
        fd = create_named(out, mode);
    if (fd < 0) {
        if (errno == EDQUOT)
            errno = ENOSPC;  // no room for one more file, as far as the caller goes
        return is_refusal(errno) ? REPLACEMENT_NOT_TAKEN : REPLACEMENT_FAILED;
    }
    out->replacement = fd;
    int carried = carry ? carry_description(fd_of(out->existing), fd) : 0;
    if (carried == 0)
        return REPLACEMENT_MADE;
    // The system's refusal to give the new file an owner, a mode or an
    // attribute says as much as a description that did not take.
    bool refused = carried == CANNOT_CARRY || is_refusal(errno);
    remove_replacement(out);
    return refused ? REPLACEMENT_CANNOT_CARRY : REPLACEMENT_FAILED;
}

// Gives the unnamed file fd the name base in dir, replacing what is
// there through a temporary name when replace is set.  A folder that
// turned append-only since the run began would keep that name: it is
// asked first.
static int name_unnamed(platform_output *out, int fd, bool replace)
{
    int dir = out->own.folder;
    const char *base = out->base;
    char path[32];
    proc_path(fd, path, sizeof path);
    if (!replace)
        return linkat(AT_FDCWD, path, dir, base, AT_SYMLINK_FOLLOW);
    if (folder_closed(dir)) {
        errno = EPERM;
        return -1;
    }
    char temp[TEMP_NAME_SIZE];
    auto link_to = [&](const char *name) { return linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW); };
    if (make_under_temp_name(temp, seed, link_to) != 0)
        return -1;
    if (renameat(dir, temp, dir, base) == 0)
        return 0;
    remove_temp(out, temp);
    return -1;
}

// Whether a failure to link says that the file system has no links.
static bool no_links(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EMLINK;
}

// Gives the named temporary the name base in dir, where no file may
// have it meanwhile unless replace is set.  A file system that cannot
// rename without replacing nor link has the name taken first, by a file
// of the tool's own that the rename then replaces.
static int name_named(platform_output *out, bool replace)
{
    int dir = out->own.folder;
    const char *temp = out->own.temp;
    const char *base = out->base;
    if (replace)
        return renameat(dir, temp, dir, base);
    if (renameat2(dir, temp, dir, base, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // Named, the output is whole; a second name the folder keeps is
    // told all the same.
    if (linkat(dir, temp, dir, base, 0) == 0) {
        remove_temp(out, temp);
        return 0;
    }
    if (!no_links(errno))
        return -1;
    int own = create_exclusive(dir, base, O_WRONLY, 0600);
    if (own < 0)
        return -1;
    close(own);
    if (renameat(dir, temp, dir, base) == 0)
        return 0;
    int error = errno;
    unlinkat(dir, base, 0);
    errno = error;
    return -1;
}

int platform_commit_output(platform_output *out, bool replace)
{
    // What writing cleared and cannot be given back refuses the commit,
    // as the system would have refused it.
    int carried = out->replacement != NO_HANDLE && out->existing != NO_HANDLE
                      ? carry_description(fd_of(out->existing), fd_of(out->replacement))
                      : 0;
    if (carried != 0) {
        if (carried == CANNOT_CARRY)
            errno = EPERM;
        platform_discard_output(out);
        return -1;
    }
    int committed = 0;
    if (out->replacement != NO_HANDLE) {
        int dir = out->own.folder;
        sigset_t before;
        hold_all(&before);
        if (out->own.named) {
            // Closed first, so that a late write error keeps it from
            // taking the name.
            committed = close_checked(out->replacement);
            out->replacement = NO_HANDLE;
            if (committed == 0)
                committed = name_named(out, replace);
            if (committed != 0)
                remove_temp(out, out->own.temp);
            out->own.named = false;
            unwatch_temp();
        } else {
            // Linked first, then closed: a new file whose close fails
            // loses the name again, so that a failed run leaves nothing.
            struct stat made;
            bool known = fstat(fd_of(out->replacement), &made) == 0;
            committed = name_unnamed(out, fd_of(out->replacement), replace);
            if (close_checked(out->replacement) != 0) {
                int error = errno;
                struct stat named;
                if (committed == 0 && !replace && known && fstatat(dir, out->base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == made.st_dev && named.st_ino == made.st_ino)
                    unlinkat(dir, out->base, 0);
                committed = -1;
                errno = error;
            }
            out->replacement = NO_HANDLE;
        }
        release_all(&before);
    }
    if (out->existing != NO_HANDLE) {
        if (close_checked(out->existing) != 0)
            committed = -1;
        out->existing = NO_HANDLE;
    }
    platform_close(out->own.folder);
    out->own.folder = -1;
    return committed;
}

void platform_discard_output(platform_output *out)
{
    int error = errno;
    remove_replacement(out);
    platform_close(out->existing);
    out->existing = NO_HANDLE;
    platform_close(out->own.folder);
    out->own.folder = -1;
    errno = error;
}
