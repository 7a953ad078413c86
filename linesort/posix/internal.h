// What the files of the POSIX half share among themselves, and nothing
// outside it reads.  The half is written for Linux: beside POSIX's calls
// it uses Linux's own (statx, O_TMPFILE and /proc/self/fd, renameat2,
// copy_file_range, fallocate, SEEK_HOLE, sync_file_range, open-file-
// description locks, name_to_handle_at, the FS_IOC_* ioctls of
// linux/fs.h, the magic numbers of linux/magic.h), each with a way on
// where the kernel or the file system refuses it.
#ifndef LINESORT_POSIX_INTERNAL_H
#define LINESORT_POSIX_INTERNAL_H

#include "linesort/platform.h"
#include "linesort/refusals.h"

#include <cerrno>
#include <cstdint>
#include <type_traits>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every system call of this half goes through retried: called again
// while a signal cuts it short (EINTR), so that no interrupted call is
// taken for a failure.  Its result, which is negative (or null, for a
// call that returns a pointer) where it failed, errno telling why.
template <typename Call, typename... Args>
auto retried(Call call, Args... args) -> decltype(call(args...))
{
    using result = decltype(call(args...));
    for (;;) {
        if constexpr (std::is_pointer_v<result>) {
            errno = 0;  // a null that is no failure (the end of a listing) leaves it so
            result got = call(args...);
            if (got != nullptr || errno != EINTR)
                return got;
        } else {
            result got = call(args...);
            if (got >= 0 || errno != EINTR)
                return got;
        }
    }
}

// A descriptor crosses the interface as an integer.
inline int fd_of(platform_handle file) { return static_cast<int>(file); }

// io.cpp: what a file's facts are read from, and read so.
constexpr unsigned FACTS_ASKED = STATX_BASIC_STATS | STATX_BTIME;
void facts_of(const struct statx &st, file_facts *facts);
// statx of path at dir, with flags (AT_EMPTY_PATH for dir itself,
// AT_SYMLINK_NOFOLLOW): where the system refuses statx (a seccomp
// filter says EPERM, an old kernel ENOSYS), what fstatat tells, in a
// statx whose masks tell only the basic facts, no birth and no
// attributes.
int look_at(int dir, const char *path, int flags, struct statx *st);
// What holds an open file (a descriptor or a path): told by the file
// system's magic number; untold where it cannot be asked.
file_system_kind file_system_of(int fd);

// interrupts.cpp: the named temporary of the output, while there is
// one, which a signal that would end the process removes first.  Its
// name is watched from before it is made (watch_temp), and removed on
// a signal once it is (temp_made); unwatch_temp when it is gone.
void watch_temp(int folder, const char *name);
void temp_made();
void unwatch_temp();
// Interrupts are held (platform_hold_interrupts) while a temporary name
// comes or goes, so that none lands between the file system's step and
// the handler's knowing of it.

// temporary.cpp: creates name in dir, where no file has it, with the
// access given.
int create_exclusive(int dir, const char *name, int access, mode_t mode);

// find.cpp: whether the folder, open, takes no rename or removal of
// what it holds; and the output's folder, which platform_find_output
// opens, closed.
bool folder_closed(int folder);
void let_go_of_folder(platform_output *out);

// description.cpp: gives to what describes from, and checks that it
// shows it all: 0, -1 with errno set, or CANNOT_CARRY (refusals.h).
int carry_description(int from, int to);

// Cuts fd to nothing, so that a name the folder keeps holds no bytes of
// the run's: whether it could.  Where the system refuses, the name is
// told all the same.
inline bool empty_file(int fd)
{
    return retried(ftruncate, fd, off_t{0}) == 0;
}

#endif
