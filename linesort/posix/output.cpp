// The replacement made beside the output (unnamed where the file system
// allows, else under a temporary name), and the commit that gives it
// the output's name.
#include "linesort/posix/internal.h"
#include "linesort/refusals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The descriptor's own entry in /proc, through which an unnamed file is
// given a name.
static void proc_path(int fd, char *path, size_t size)
{
    snprintf(path, size, "/proc/self/fd/%d", fd);
}

static int create_unnamed(int dir, mode_t mode)
{
    int fd = retried(openat, dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    char path[32];
    proc_path(fd, path, sizeof path);
    if (retried(faccessat, AT_FDCWD, static_cast<const char *>(path), F_OK, 0) != 0) {
        close(fd);
        errno = EOPNOTSUPP;  // no /proc: no way to name it later
        return -1;
    }
    return fd;
}

// Makes something under a temporary name beside the output, watched from
// before it is made so that a signal that would end the process removes
// it: make(temp) returns what it made (a descriptor, or 0), or -1 with
// errno set.
template <typename Make>
static int under_watched_temp_name(platform_output *out, Make make)
{
    int dir = out->own.folder;
    int made = -1;
    make_under_temp_name(out->own.temp, platform_temp_seed, [&](const char *temp) {
        platform_hold_interrupts();
        watch_temp(dir, temp);
        made = make(temp);
        int error = errno;
        if (made >= 0) {
            temp_made();
            out->own.named = true;
        } else {
            unwatch_temp();
        }
        platform_release_interrupts();
        errno = error;
        return made >= 0 ? 0 : -1;
    });
    return made;
}

static int create_named(platform_output *out, mode_t mode)
{
    int dir = out->own.folder;
    return under_watched_temp_name(out, [&](const char *temp) { return create_exclusive(dir, temp, O_WRONLY, mode); });
}

// Removes a temporary name of the output's; one the folder keeps is
// noted in out->left, for the diagnostic to name.  Keeps errno.
static void remove_temp(platform_output *out, const char *temp)
{
    int error = errno;
    if (retried(unlinkat, out->own.folder, temp, 0) != 0 && errno != ENOENT)
        memcpy(out->left, temp, TEMP_NAME_SIZE);
    errno = error;
}

// Closes the replacement, and removes its temporary name where it has
// one; keeps errno.
static void remove_replacement(platform_output *out)
{
    int error = errno;
    platform_hold_interrupts();
    // Emptied first where the folder may keep its name.
    if (out->own.named && out->replacement != NO_HANDLE)
        empty_file(fd_of(out->replacement));
    platform_close(out->replacement);
    out->replacement = NO_HANDLE;
    if (out->own.named) {
        remove_temp(out, out->own.temp);
        out->own.named = false;
        unwatch_temp();
    }
    platform_release_interrupts();
    errno = error;
}

// A replacement shows nothing before it has the old mode.
static mode_t replacement_mode(const platform_output *out)
{
    return out->existing != NO_HANDLE ? 0600 : 0666;
}

// Once the replacement is made (fd, or -1 with errno set): what the
// old file carries, given to it.
static replacement_result replacement_made(platform_output *out, int fd)
{
    bool carry = out->existing != NO_HANDLE;
    if (fd < 0) {
        if (errno == EDQUOT)
            errno = ENOSPC;  // no room for one more file, as far as the caller goes
        return is_refusal(errno) ? REPLACEMENT_NOT_TAKEN : REPLACEMENT_FAILED;
    }
    out->replacement = fd;
    int carried = carry ? carry_description(fd_of(out->existing), fd) : 0;
    if (carried == 0)
        return REPLACEMENT_MADE;
    remove_replacement(out);
    return not_carried(carried, errno);
}

replacement_result platform_create_replacement(platform_output *out)
{
    int fd = create_unnamed(out->own.folder, replacement_mode(out));
    // Older kernels and some file systems have no unnamed files.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR)
        return is_refusal(errno) ? REPLACEMENT_NOT_TAKEN : REPLACEMENT_FAILED;
    return replacement_made(out, fd >= 0 ? fd : create_named(out, replacement_mode(out)));
}

// Gives the unnamed file a temporary name beside the output, watched as
// a named replacement's is, so that a signal removes it.
static int link_under_temp_name(platform_output *out, const char *path)
{
    int dir = out->own.folder;
    return under_watched_temp_name(out, [&](const char *temp) {
        return retried(linkat, AT_FDCWD, path, dir, temp, AT_SYMLINK_FOLLOW);
    }) >= 0 ? 0 : -1;
}

// Whether a failure to link says that the file system has no links.
static bool no_links(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EMLINK;
}

// Gives the named temporary the output's name in its folder, where no
// file may have it meanwhile unless replace is set.  A file system that cannot
// rename without replacing nor link has the name taken first, by a file
// of the tool's own that the rename then replaces.
static int name_named(platform_output *out, bool replace)
{
    int dir = out->own.folder;
    const char *temp = out->own.temp;
    const char *base = out->base;
    if (replace)
        return retried(renameat, dir, temp, dir, base);
    if (retried(renameat2, dir, temp, dir, base, static_cast<unsigned>(RENAME_NOREPLACE)) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // Named, the output is whole; a second name the folder keeps is
    // told all the same.
    if (retried(linkat, dir, temp, dir, base, 0) == 0) {
        remove_temp(out, temp);
        return 0;
    }
    if (!no_links(errno))
        return -1;
    int own = create_exclusive(dir, base, O_WRONLY, 0600);
    if (own < 0)
        return -1;
    platform_close(own);
    if (retried(renameat, dir, temp, dir, base) == 0)
        return 0;
    int error = errno;
    retried(unlinkat, dir, base, 0);
    errno = error;
    return -1;
}

// The named temporary takes the output's name: closed first, so that a
// late write error keeps it from taking the name.  Where it fails, the
// temporary stays for platform_discard_output to remove.
static int commit_named(platform_output *out, bool replace)
{
    int closed = platform_close_checked(out->replacement);
    out->replacement = NO_HANDLE;
    if (closed != 0 || name_named(out, replace) != 0)
        return -1;
    out->own.named = false;
    unwatch_temp();
    return 0;
}

// A new unnamed file takes the output's name at once, which a folder
// that takes no rename (append-only) lets it, and is then closed.  A
// close that fails leaves the name to platform_discard_output, which
// takes it away again.
static int name_new_unnamed(platform_output *out, const char *path)
{
    struct stat made;
    if (retried(fstat, fd_of(out->replacement), &made) != 0 ||
        retried(linkat, AT_FDCWD, path, out->own.folder, out->base, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    out->own.named_new = true;
    out->own.made_device = made.st_dev;
    out->own.made_number = made.st_ino;
    int closed = platform_close_checked(out->replacement);
    out->replacement = NO_HANDLE;
    if (closed != 0)
        return -1;
    out->own.named_new = false;
    return 0;
}

// The unnamed file takes the output's name.  Replacing a file, it is
// linked under a temporary name first and then committed as a named
// one: closed before it is renamed over the old file, so that every
// failure leaves the old file.  A folder that turned append-only since
// the run began would keep that temporary name: it is asked first.
static int commit_unnamed(platform_output *out, bool replace)
{
    char path[32];
    proc_path(fd_of(out->replacement), path, sizeof path);
    if (!replace)
        return name_new_unnamed(out, path);
    if (folder_closed(out->own.folder)) {
        errno = EPERM;
        return -1;
    }
    if (link_under_temp_name(out, path) != 0)
        return -1;
    return commit_named(out, true);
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
        return -1;
    }
    int committed = 0;
    if (out->replacement != NO_HANDLE) {
        // The old file, read for its description and never written, is
        // let go before its name is taken: nothing its close could say
        // tells of the run's bytes.
        close(fd_of(out->existing));
        out->existing = NO_HANDLE;
        platform_hold_interrupts();
        committed = out->own.named ? commit_named(out, replace) : commit_unnamed(out, replace);
        platform_release_interrupts();
        // What a failure leaves, platform_discard_output takes away.
        if (committed != 0)
            return -1;
    } else if (out->existing != NO_HANDLE) {
        // A file written in place: its close is the last word on its
        // bytes.
        committed = platform_close_checked(out->existing);
        out->existing = NO_HANDLE;
    }
    let_go_of_folder(out);
    return committed;
}

// A new output's name, given before its close failed, taken away again
// where it is still the file made; where the folder refuses, it is told
// as kept.
static void take_back_new_name(platform_output *out)
{
    if (!out->own.named_new)
        return;
    struct stat named;
    if (retried(fstatat, out->own.folder, out->base, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == out->own.made_device && named.st_ino == out->own.made_number &&
        retried(unlinkat, out->own.folder, out->base, 0) != 0 && errno != ENOENT)
        out->name_kept = true;
    out->own.named_new = false;
}

void platform_discard_output(platform_output *out)
{
    int error = errno;
    remove_replacement(out);
    take_back_new_name(out);
    platform_close(out->existing);
    out->existing = NO_HANDLE;
    let_go_of_folder(out);
    errno = error;
}
