// What describes a file besides its bytes, carried over to its
// replacement: owner, group, mode, extended attributes (ACLs among
// them), inode flags, XFS's attributes, ntfs-3g's named streams.
#include "linesort/posix/internal.h"

#include <cerrno>
#include <cstring>

#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

// Whether a failure says that the file system keeps no such thing (no
// modes, no owners, no attributes) rather than that it refused it.
static bool unsupported(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == ENOTTY;
}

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
    ssize_t listed = retried(flistxattr, fd, names, static_cast<size_t>(XATTR_LIST_MAX));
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
        ssize_t value_size = retried(fgetxattr, from, p, static_cast<void *>(attribute_value), sizeof attribute_value);
        if (value_size < 0)
            return -1;
        if (retried(fsetxattr, to, p, static_cast<const void *>(attribute_value), static_cast<size_t>(value_size), 0) != 0)
            return unsupported(errno) ? cannot_carry() : -1;
    }
    // What the new file took from its folder (a default ACL) and the old
    // one lacks would tell them apart.
    for (const char *p = new_attribute_names; p < new_attribute_names + new_size; p += strlen(p) + 1)
        if (!listed(old_attribute_names, old_size, p) && retried(fremovexattr, to, p) != 0)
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
    if (retried(ioctl, from, static_cast<unsigned long>(FS_IOC_GETFLAGS), &old_flags) != 0)
        return unsupported(errno) || errno == EINVAL ? 0 : -1;  // no flags here
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_GETFLAGS), &new_flags) != 0)
        return (old_flags & CARRIED_FLAGS) == 0 ? 0 : cannot_carry();
    if ((old_flags & CARRIED_FLAGS) == (new_flags & CARRIED_FLAGS))
        return 0;
    int wanted = (new_flags & ~CARRIED_FLAGS) | (old_flags & CARRIED_FLAGS);
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_SETFLAGS), &wanted) != 0 && errno == EIO)
        return -1;
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_GETFLAGS), &new_flags) != 0 && errno == EIO)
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
    if (retried(ioctl, from, static_cast<unsigned long>(FS_IOC_FSGETXATTR), &was) != 0)
        return unsupported(errno) || errno == EINVAL ? 0 : -1;
    // A replacement that shows none of these lacks nothing where the old
    // file has none to show.
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_FSGETXATTR), &now) != 0) {
        if (errno == EIO)
            return -1;
        struct fsxattr none;
        memset(&none, 0, sizeof none);
        return unsupported(errno) && same_xattr(was, none) ? 0 : cannot_carry();
    }
    if (same_xattr(was, now))
        return 0;
    struct fsxattr wanted = now;
    wanted.fsx_xflags = (now.fsx_xflags & ~CARRIED_XFLAGS) | (was.fsx_xflags & CARRIED_XFLAGS);
    wanted.fsx_extsize = was.fsx_extsize;
    wanted.fsx_projid = was.fsx_projid;
    wanted.fsx_cowextsize = was.fsx_cowextsize;
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_FSSETXATTR), &wanted) != 0 && errno == EIO)
        return -1;
    if (retried(ioctl, to, static_cast<unsigned long>(FS_IOC_FSGETXATTR), &now) != 0 && errno == EIO)
        return -1;
    return same_xattr(was, now) ? 0 : cannot_carry();
}

// ntfs-3g shows a file's named streams, where it is told to show them
// as Windows does, only through this attribute, which no listing
// names: a file with any cannot be replaced by one without.
static int has_named_streams(int fd)
{
    char list[8];
    ssize_t size = retried(fgetxattr, fd, "ntfs.streams.list", static_cast<void *>(list), sizeof list);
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
int carry_description(int from, int to)
{
    struct stat was;
    struct stat now;
    if (retried(fstat, from, &was) != 0 || retried(fstat, to, &now) != 0)
        return -1;
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && retried(fchown, to, was.st_uid, was.st_gid) != 0 &&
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
    if (retried(fchmod, to, was.st_mode & 07777) != 0 && !unsupported(errno))
        return -1;
    if (retried(fstat, to, &now) != 0)
        return -1;
    // The system drops a set-group-ID bit for a group that is not the
    // writer's own without a word.
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid || (now.st_mode & 07777) != (was.st_mode & 07777))
        return cannot_carry();
    return 0;
}
