// What an output's name stands for, told before anything opens it for
// writing: a link, a folder that keeps its names, a mount over it; and
// the existing file opened.
#include "linesort/posix/internal.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Whether the folder takes no rename or removal: append-only or
// immutable.  Told by the folder's attributes, which a folder that may
// not be listed (a drop box) shows too, or else by its flags.
bool folder_closed(int folder)
{
    const uint64_t closed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx st;
    if (look_at(folder, "", AT_EMPTY_PATH, &st) == 0 && (st.stx_attributes_mask & closed) == closed)
        return (st.stx_attributes & closed) != 0;
    int flags = 0;
    return retried(ioctl, folder, static_cast<unsigned long>(FS_IOC_GETFLAGS), &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The mount that holds path at dir, by the number a file handle tells;
// false where the file system gives no handles.
static bool mount_of(int dir, const char *path, int flags, int *mount)
{
    alignas(struct file_handle) char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto *handle = reinterpret_cast<struct file_handle *>(room);
    handle->handle_bytes = MAX_HANDLE_SZ;
    return retried(name_to_handle_at, dir, path, handle, mount, flags) == 0;
}

// Whether a file system is mounted over the name whose facts st tells,
// in the folder dir.  Where statx does not tell (it was refused), the
// mount that holds the name is asked through a file handle; where that
// cannot be had either, a file on another device than its folder stands
// for one.  Either takes the safe side: such a file is written in place,
// not renamed over.  A link leads anywhere, and is written in place
// anyway.
static bool mounted_over(int dir, const char *base, const struct statx &st, bool link)
{
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (link)
        return false;
    int file_mount = 0;
    int folder_mount = 0;
    // name_to_handle_at follows no link unless asked to.
    if (mount_of(dir, base, 0, &file_mount) && mount_of(dir, "", AT_EMPTY_PATH, &folder_mount))
        return file_mount != folder_mount;
    struct statx folder;
    return look_at(dir, "", AT_EMPTY_PATH, &folder) == 0 &&
           (folder.stx_dev_major != st.stx_dev_major || folder.stx_dev_minor != st.stx_dev_minor);
}

int platform_find_output(platform_output *out, output_target *target)
{
    target->exists = false;
    target->link = false;
    target->dangling = false;
    // The mode and the folder's rights are met as the system's refusals,
    // when the output is opened or replaced; nothing holds a file here.
    target->obstacle = OBSTACLE_NONE;
    char folder[PATH_MAX];
    if (!folder_of(out->name, PLATFORM_SEPARATORS, folder, sizeof folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Opened for reading where it can be, to be asked for its flags; a
    // folder that may only be passed through is opened as a path.
    int dir = retried(open, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == EACCES)
        dir = retried(open, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    out->own.folder = dir;

    // Asked of the name, not of an open file: opening a file for
    // writing can change it (an overlay copies it up first).
    struct statx st;
    if (look_at(dir, out->base, AT_SYMLINK_NOFOLLOW, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    target->exists = true;
    if (S_ISLNK(st.stx_mode)) {
        target->link = true;
        if (look_at(dir, out->base, 0, &st) != 0) {
            if (errno != ENOENT)
                return -1;
            target->dangling = true;
            return 0;
        }
    }
    facts_of(st, &target->facts);
    if (folder_closed(dir))
        target->obstacle = OBSTACLE_NAME_KEPT;
    else if (mounted_over(dir, out->base, st, target->link))
        target->obstacle = OBSTACLE_MOUNTED_OVER;
    // Opened as a path only, which changes nothing, to ask what holds it.
    int path = retried(openat, dir, out->base, O_PATH | O_CLOEXEC);
    target->facts.file_system = path >= 0 ? file_system_of(path) : FS_UNTOLD;
    if (path >= 0)
        close(path);
    return 0;
}

void let_go_of_folder(platform_output *out)
{
    if (out->own.folder >= 0)
        close(out->own.folder);  // a folder's close tells nothing of the run
    out->own.folder = -1;
}

int platform_open_existing(platform_output *out, bool read_too)
{
    int fd = -1;
    if (read_too)
        fd = retried(openat, out->own.folder, out->base, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (!read_too || errno == EACCES))
        fd = retried(openat, out->own.folder, out->base, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    out->existing = fd;
    return 0;
}
