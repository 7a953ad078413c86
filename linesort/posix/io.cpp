// Descriptors: the input's opening, what the system tells of a file and
// of its file system, folders listed, reads at offsets, writes, copies
// inside the kernel, room and holes, locks, the write to the disk, and
// the lines on standard output and error.
#include "linesort/posix/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <strings.h>
#include <unistd.h>

const char PLATFORM_LINE_END[] = "\n";
const char PLATFORM_SEPARATORS[] = "/";
const bool PLATFORM_WTF8_NAMES = false;
const bool PLATFORM_RESERVES_NEW_FILES = true;
const bool PLATFORM_HOLDS_REFUSE_CUTS = false;

int platform_open_input(const char *name, platform_handle *file)
{
    // A FIFO is opened as cat opens it: once a writer has it open too.
    int fd = retried(open, name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A pipe holds 64 KiB unless asked for more; with 1 MiB (the most an
    // unprivileged process may ask for) each read takes a whole block and
    // the writer waits far less: a piped input of 250 MB is copied in
    // three quarters of the time.  Advice only: a pipe that keeps its
    // size is read all the same.
    struct stat st;
    if (retried(fstat, fd, &st) == 0 && S_ISFIFO(st.st_mode))
        retried(fcntl, fd, F_SETPIPE_SZ, 1 << 20);
    *file = fd;
    return 0;
}

int64_t platform_read(platform_handle stream, char *buffer, size_t size)
{
    return retried(read, fd_of(stream), buffer, size);
}

static file_stamp stamp(const struct statx_timestamp &t)
{
    return {t.tv_sec, static_cast<int32_t>(t.tv_nsec)};
}

void facts_of(const struct statx &st, file_facts *facts)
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
    facts->allocated = (st.stx_mask & STATX_BLOCKS) != 0 ? static_cast<int64_t>(st.stx_blocks) * 512 : -1;
    facts->block_size = st.stx_blksize > 0 ? static_cast<int64_t>(st.stx_blksize) : 512;
    facts->modified = stamp(st.stx_mtime);
    facts->changed = stamp(st.stx_ctime);
    facts->born = (st.stx_mask & STATX_BTIME) != 0 ? stamp(st.stx_btime) : file_stamp{0, 0};
}

// What a file system is, by its magic number, as far as the portable
// code's decisions go.  One not listed is plain, keeps holes, and copies
// no range at little cost.
struct file_system_type {
    unsigned long magic;
    file_system_kind kind;
    bool shares_blocks;  // copies a range of one file to another by sharing its blocks
    bool server_copies;  // has its server copy a range
    bool keeps_holes;    // a write past a file's end leaves a hole that costs nothing
    bool copies_on_write;  // writes each change into new blocks
};

// Not in every linux/magic.h.
constexpr unsigned long CONFIGFS_MAGIC = 0x62656570;
constexpr unsigned long BCACHEFS_MAGIC = 0xca451a4e;
constexpr unsigned long ZFS_MAGIC = 0x2fc12fc1;
constexpr unsigned long OCFS2_MAGIC = 0x7461636f;
constexpr unsigned long SMB2_MAGIC = 0xfe534d42;
constexpr unsigned long CIFS_MAGIC = 0xff534d42;
constexpr unsigned long EXFAT_MAGIC = 0x2011bab0;

static const file_system_type FILE_SYSTEM_TYPES[] = {
    // magic, kind, shares_blocks, server_copies, keeps_holes, copies_on_write
    {OVERLAYFS_SUPER_MAGIC, FS_LAYERED, false, false, true, false},
    {FUSE_SUPER_MAGIC, FS_LAYERED, false, false, true, false},
    {PROC_SUPER_MAGIC, FS_SETTINGS, false, false, true, false},
    {SYSFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {DEBUGFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {TRACEFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {SECURITYFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {CGROUP_SUPER_MAGIC, FS_SETTINGS, false, false, true, false},
    {CGROUP2_SUPER_MAGIC, FS_SETTINGS, false, false, true, false},
    {CONFIGFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {EFIVARFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {PSTOREFS_MAGIC, FS_SETTINGS, false, false, true, false},
    {BPF_FS_MAGIC, FS_SETTINGS, false, false, true, false},
    {BTRFS_SUPER_MAGIC, FS_PLAIN, true, false, true, true},
    {XFS_SUPER_MAGIC, FS_PLAIN, true, false, true, false},
    {BCACHEFS_MAGIC, FS_PLAIN, true, false, true, true},
    {ZFS_MAGIC, FS_PLAIN, true, false, true, true},
    {OCFS2_MAGIC, FS_PLAIN, true, false, true, false},
    {NFS_SUPER_MAGIC, FS_PLAIN, false, true, true, false},
    {SMB2_MAGIC, FS_PLAIN, false, true, true, false},
    {CIFS_MAGIC, FS_PLAIN, false, true, true, false},
    {MSDOS_SUPER_MAGIC, FS_PLAIN, false, false, false, false},
    {EXFAT_MAGIC, FS_PLAIN, false, false, false, false},
};

static file_system_type type_of(unsigned long magic)
{
    for (const file_system_type &type : FILE_SYSTEM_TYPES) {
        if (type.magic == magic)
            return type;
    }
    return {magic, FS_PLAIN, false, false, true, false};
}

file_system_kind file_system_of(int fd)
{
    struct statfs fs;
    return retried(fstatfs, fd, &fs) == 0 ? type_of(static_cast<unsigned long>(fs.f_type)).kind : FS_UNTOLD;
}

int look_at(int dir, const char *path, int flags, struct statx *st)
{
    if (retried(statx, dir, path, flags, FACTS_ASKED, st) == 0)
        return 0;
    if (errno != EPERM && errno != ENOSYS)
        return -1;
    struct stat plain;
    if (retried(fstatat, dir, path, &plain, flags) != 0)
        return -1;
    memset(st, 0, sizeof *st);
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_blksize = static_cast<uint32_t>(plain.st_blksize);
    st->stx_nlink = static_cast<uint32_t>(plain.st_nlink);
    st->stx_uid = plain.st_uid;
    st->stx_gid = plain.st_gid;
    st->stx_mode = static_cast<uint16_t>(plain.st_mode);
    st->stx_ino = plain.st_ino;
    st->stx_size = static_cast<uint64_t>(plain.st_size);
    st->stx_blocks = static_cast<uint64_t>(plain.st_blocks);
    st->stx_atime = {plain.st_atim.tv_sec, static_cast<uint32_t>(plain.st_atim.tv_nsec), 0};
    st->stx_mtime = {plain.st_mtim.tv_sec, static_cast<uint32_t>(plain.st_mtim.tv_nsec), 0};
    st->stx_ctime = {plain.st_ctim.tv_sec, static_cast<uint32_t>(plain.st_ctim.tv_nsec), 0};
    st->stx_rdev_major = major(plain.st_rdev);
    st->stx_rdev_minor = minor(plain.st_rdev);
    st->stx_dev_major = major(plain.st_dev);
    st->stx_dev_minor = minor(plain.st_dev);
    return 0;
}

int platform_facts(platform_handle file, file_facts *facts)
{
    struct statx st;
    if (look_at(fd_of(file), "", AT_EMPTY_PATH, &st) != 0)
        return -1;
    facts_of(st, facts);
    // One look at the file system tells both what it is and how it copies.
    // Where the file system cannot be asked, it is taken to copy nothing
    // cheaply and to keep holes.
    struct statfs fs;
    bool told = retried(fstatfs, fd_of(file), &fs) == 0;
    file_system_type type = type_of(told ? static_cast<unsigned long>(fs.f_type) : 0);
    facts->file_system = told ? type.kind : FS_UNTOLD;
    facts->shares_blocks = told && type.shares_blocks;
    facts->copies_cheaply = told && (type.shares_blocks || type.server_copies);
    facts->keeps_holes = !told || type.keeps_holes;
    facts->copies_on_write = told && type.copies_on_write;
    return 0;
}

int platform_list_folder(const char *name, entry_visit visit, void *context)
{
    char folder[PATH_MAX];
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0)
        return 1;
    if (!folder_of(name, PLATFORM_SEPARATORS, folder, sizeof folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    DIR *listing = retried(opendir, folder);
    if (listing == nullptr)
        return -1;
    // Another spelling is looked for as the folding file systems of
    // Linux fold ASCII letters at least; one that folds more shows none.
    bool stopped = false;
    struct dirent *entry = nullptr;
    while (!stopped && (entry = retried(readdir, listing)) != nullptr) {
        entry_match match = strcmp(entry->d_name, base) == 0       ? ENTRY_AS_GIVEN
                            : strcasecmp(entry->d_name, base) == 0 ? ENTRY_FOLDED
                                                                   : ENTRY_OTHER;
        stopped = visit(entry->d_name, match, context);
    }
    int listed = !stopped && errno != 0 ? -1 : 0;  // a listing's end leaves errno 0
    int error = errno;
    closedir(listing);
    errno = error;
    return listed;
}

int64_t platform_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    return retried(pread, fd_of(file), buffer, size, static_cast<off_t>(offset));
}

int64_t platform_write(platform_handle file, const char *bytes, size_t size)
{
    return retried(write, fd_of(file), bytes, size);
}

int64_t platform_copy(platform_handle from, int64_t offset, platform_handle to, int64_t size)
{
    // One call moves at most this much; the caller asks again.
    constexpr int64_t most = int64_t{1} << 30;
    off_t at = static_cast<off_t>(offset);
    ssize_t copied = retried(copy_file_range, fd_of(from), &at, fd_of(to), nullptr,
                             static_cast<size_t>(size < most ? size : most), 0U);
    if (copied >= 0)
        return copied;
    // Files on different file systems, or that are not both regular,
    // or a kernel without the call.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
        return PLATFORM_NO_COPY;
    return -1;
}

// A close cut short by a signal has closed the descriptor all the same.
int platform_close_checked(platform_handle file)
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

int64_t platform_free_space(platform_handle file)
{
    // A file system that counts no blocks at all (fusefat, procfs)
    // does not tell its space.
    struct statvfs fs;
    if (retried(fstatvfs, fd_of(file), &fs) != 0 || fs.f_blocks == 0)
        return -1;
    uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return free > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free);
}

reserve_result platform_reserve(platform_handle file, int64_t offset, int64_t size)
{
    if (retried(fallocate, fd_of(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0)
        return RESERVED;
    return errno == EOPNOTSUPP || errno == ENOSYS ? RESERVE_UNSUPPORTED : RESERVE_FAILED;
}

// The first hole at or after offset, and the data after it, asked with
// lseek: 0, 1 or -1 as platform_find_hole tells them.
static int seek_hole(int fd, int64_t offset, int64_t end, int64_t *hole_start, int64_t *hole_end)
{
    // A file system that does not track holes answers as though the
    // file had none: the caller weighs that against the room it has.
    off_t hole = retried(lseek, fd, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0)
        return errno == ENXIO ? 1 : -1;  // ENXIO: offset is past the end
    if (hole >= end)
        return 1;
    off_t data = retried(lseek, fd, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO)  // ENXIO: a hole up to the end
        return -1;
    *hole_start = hole;
    *hole_end = data < 0 || data > end ? end : data;
    return 0;
}

int platform_find_hole(platform_handle file, int64_t offset, int64_t end, int64_t *hole_start, int64_t *hole_end)
{
    // The search moves the descriptor's place, where the output's next
    // bytes in order go: it is put back.
    off_t place = retried(lseek, fd_of(file), off_t{0}, SEEK_CUR);
    if (place < 0)
        return -1;
    int found = seek_hole(fd_of(file), offset, end, hole_start, hole_end);
    int error = errno;
    if (retried(lseek, fd_of(file), place, SEEK_SET) < 0)
        return -1;
    errno = error;
    return found;
}

int64_t platform_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    return retried(pwrite, fd_of(file), bytes, size, static_cast<off_t>(offset));
}

int platform_truncate(platform_handle file, int64_t size)
{
    return retried(ftruncate, fd_of(file), static_cast<off_t>(size));
}

lock_result platform_lock(platform_handle file, bool wait)
{
    // An open file description's lock: held by this open of the file,
    // whichever process or descriptor shares it, and gone at its close.
    // Where the kernel has none (EINVAL), the process's own lock, which
    // other programs' locks and runs meet alike; it holds while the
    // process keeps a descriptor of the file open, as it does until the
    // commit.
    struct flock whole;
    memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int locked = retried(fcntl, fd_of(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &whole);
    if (locked != 0 && errno == EINVAL) {
        memset(&whole, 0, sizeof whole);
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        locked = retried(fcntl, fd_of(file), wait ? F_SETLKW : F_SETLK, &whole);
    }
    if (locked == 0)
        return LOCK_TAKEN;
    if (!wait && (errno == EAGAIN || errno == EACCES))
        return LOCK_HELD;
    // A file system that keeps no locks at all lets the run through.  A
    // lock it could not have (ENOLCK: NFS without its lock manager) is a
    // failure, as a refused wait for one found held is: nothing is
    // written while another program may hold its lock.
    if (!wait && (errno == EOPNOTSUPP || errno == ENOSYS))
        return LOCK_TAKEN;
    return LOCK_FAILED;
}

int platform_sync(platform_handle file)
{
    return retried(fdatasync, fd_of(file));
}

void platform_start_write_out(platform_handle file, int64_t offset, int64_t size)
{
    // Advice only: what fails here, the sync reports.
    retried(sync_file_range, fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(size),
            static_cast<unsigned>(SYNC_FILE_RANGE_WRITE));
}

// A line, or a text on standard output, is written whole, whatever cuts
// its writes short.
static int write_whole(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t put = retried(write, fd, bytes, size);
        if (put <= 0)
            return -1;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

void platform_report(const char *line, size_t size)
{
    write_whole(STDERR_FILENO, line, size);
}

int platform_print(const char *text, size_t size)
{
    return write_whole(STDOUT_FILENO, text, size);
}
