// Everything that differs between POSIX and Windows: 64-bit stream
// offsets, opening the files with the checks the tool needs, file
// identity, and the line end.
#ifndef LINESORT_PLATFORM_H
#define LINESORT_PLATFORM_H

#include <cstdint>
#include <cstdio>

// "posix" or "windows".
extern const char PLATFORM_NAME[];

// What ends a line that the tool adds: LF, or CR LF on Windows.
extern const char PLATFORM_LINE_END[];

// The stream's offset from its beginning, or -1 with errno set.
int64_t platform_tell(FILE *stream);

// Repositions the stream to offset from its beginning; 0, or -1 with
// errno set.
int platform_seek(FILE *stream, int64_t offset);

enum open_result {
    OPEN_OK,
    OPEN_FAILED,      // errno tells why
    OPEN_UNSEEKABLE,  // the input is a pipe, a terminal or a device
    OPEN_SAME_FILE    // the output is the input, under any name
};

// Opens name for reading bytes.  A directory fails with EISDIR; an
// input that cannot be repositioned is refused without waiting for it.
open_result platform_open_input(const char *name, FILE **input);

constexpr int PLATFORM_PATH_SIZE = 4096;

// An output being written.  A regular file, new or replaced, is written
// under a temporary name beside it and takes its name only once it is
// complete, so a failure leaves what was there before.  Anything else
// (a device, a pipe, a link) is written in place.
struct output_file {
    FILE *stream;
    const char *name;
    bool replace;  // written under temp, renamed to name on commit
    bool existed;  // name was there before
    char temp[PLATFORM_PATH_SIZE];
};

// Opens name for writing bytes, leaving the file as it is until the
// output is committed where that can be done.  Refuses the input's own
// file, by identity rather than by name.
open_result platform_open_output(const char *name, FILE *input, output_file *output);

// Closes the output and gives it its name; 0, or -1 with errno set, in
// which case the output is discarded.
int platform_commit_output(output_file *output);

// Closes the output and removes what was written under the temporary
// name.
void platform_discard_output(output_file *output);

#endif
