// Temporary names: their seed, a file made under one where no file has
// it, and the scratch file that holds a stream's bytes.
#include "linesort/posix/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint64_t platform_clock()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t platform_process_id()
{
    return static_cast<uint64_t>(getpid());
}

// Where the exclusive create fails for another reason than the name
// being taken, a file system may have made the name all the same
// (ntfs-3g on a full disk): an empty file there is the one just asked
// for, and is removed.
int create_exclusive(int dir, const char *name, int access, mode_t mode)
{
    int fd = retried(openat, dir, name, access | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0 || errno == EEXIST)
        return fd;
    int error = errno;
    struct stat st;
    if (retried(fstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        retried(unlinkat, dir, name, 0);
    errno = error;
    return -1;
}

int platform_create_temporary(platform_handle *file, char *folder, size_t size, char left[TEMP_NAME_SIZE])
{
    left[0] = '\0';
    const char *tmpdir = getenv("TMPDIR");
    if (tmpdir == nullptr || *tmpdir == '\0')
        tmpdir = "/tmp";
    snprintf(folder, size, "%s", tmpdir);
    int fd = retried(open, tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        *file = fd;
        return fd >= 0 ? 0 : -1;
    }
    // A file system without unnamed files: a name, removed at once, with
    // every signal held in between.
    int dir = retried(open, tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    char name[TEMP_NAME_SIZE];
    bool kept = false;
    make_under_temp_name(name, platform_temp_seed, [&](const char *temp) {
        platform_hold_interrupts();
        fd = create_exclusive(dir, temp, O_RDWR, 0600);
        int error = errno;
        kept = fd >= 0 && retried(unlinkat, dir, temp, 0) != 0;
        platform_release_interrupts();
        errno = error;
        return fd >= 0 ? 0 : -1;
    });
    platform_close(dir);
    // A name the folder keeps (a FUSE view of an append-only folder)
    // would keep the stream's bytes: the copy is not made there, and the
    // file it names stays empty.
    if (kept) {
        int error = errno;
        empty_file(fd);
        close(fd);
        memcpy(left, name, TEMP_NAME_SIZE);
        errno = error;
        return -1;
    }
    *file = fd;
    return fd >= 0 ? 0 : -1;
}
