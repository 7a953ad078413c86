// What the files of the POSIX half share among themselves, and nothing
// outside it reads.
#ifndef LINESORT_POSIX_INTERNAL_H
#define LINESORT_POSIX_INTERNAL_H

#include "linesort/platform.h"
#include "linesort/refusals.h"

#include <cerrno>
#include <cstdint>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Calls step again while a signal cuts it short: its result, which is
// negative where it failed.
template <typename Step>
auto retried(Step step) -> decltype(step())
{
    decltype(step()) result;
    do
        result = step();
    while (result < 0 && errno == EINTR);
    return result;
}

// A descriptor crosses the interface as an integer.
inline int fd_of(platform_handle file) { return static_cast<int>(file); }

// io.cpp: what a file's facts are read from, and read so.
constexpr unsigned FACTS_ASKED = STATX_BASIC_STATS | STATX_BTIME;
void facts_of(const struct statx &st, file_facts *facts);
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
// The interrupts that platform_hold_interrupts holds, held until
// release_interrupts gives back the mask that before keeps.  Held while
// a temporary name comes or goes, so that none lands between the file
// system's step and the handler's knowing of it.
void hold_interrupts(sigset_t *before);
void release_interrupts(const sigset_t *before);

// temporary.cpp: creates name in dir, where no file has it, with the
// access given.
int create_exclusive(int dir, const char *name, int access, mode_t mode);

// find.cpp: whether the folder, open, takes no rename or removal of
// what it holds.
bool folder_closed(int folder);

// description.cpp: gives to what describes from, and checks that it
// shows it all: 0, -1 with errno set, or CANNOT_CARRY (refusals.h).
int carry_description(int from, int to);

// Cuts fd to nothing, so that a name the folder keeps holds no bytes of
// the run's: whether it could.  Where the system refuses, the name is
// told all the same.
inline bool empty_file(int fd)
{
    return ftruncate(fd, 0) == 0;
}

#endif
