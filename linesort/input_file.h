// The input of a run: opened by name, read at offsets through one block
// that keeps the bytes read last, a stream copied first, and told by
// what the system says of it: which file it is, and whether it changed.
// A step that can fail returns the system's reason for it, 0 once done.
#ifndef LINESORT_INPUT_FILE_H
#define LINESORT_INPUT_FILE_H

#include <cstddef>
#include <cstdint>

#include "linesort/passes.h"
#include "linesort/platform.h"

enum open_result {
    OPEN_OK,
    OPEN_FAILED,       // error tells why
    OPEN_SAME_FILE,    // the output is the input, under any name
    OPEN_DANGLING      // the output is a symbolic link to nothing
};

// How opening a file went.
struct open_outcome {
    open_result result;
    int error;  // the system's reason, where it failed
};

// The longest name of the folder a stream is copied into.
constexpr size_t COPY_FOLDER_SIZE = 4096;

struct input_file {
    platform_handle handle;
    file_facts facts;       // as they were when it was opened
    bool stream;            // it cannot be read at offsets, and is copied
    platform_handle copy;   // of a stream, while it is made
    char copy_folder[COPY_FOLDER_SIZE];  // where the copy of a stream is made
    char copy_left[TEMP_NAME_SIZE];  // a name of the copy that folder kept; empty where none
    char *block;            // the bytes last read ...
    int64_t block_start;    // ... from this offset
    size_t block_size;      // ... this many
};

// What a read gave: got bytes, fewer than asked only at the input's end;
// or, where error is not 0, nothing, for that reason.
struct input_read {
    int64_t got;
    int error;
};

// Opens name for reading.  Refuses a folder, as EISDIR.  An input that
// cannot be read at offsets (a pipe, a FIFO, a terminal) is a stream,
// to be copied before it is read.
open_outcome open_input(const char *name, input_file *input);

// A stream is copied as it is read, through the block, into a file
// that has no name in the temporary folder; once the copy holds all
// that is needed, the input is read from it as a file.  Where the
// folder kept a name of the copy, copy_left tells it.
int start_copy(input_file *input);
// Reads the stream's next bytes into the block, as the bytes at offset;
// got is 0 at its end, PLATFORM_END_UNTOLD where the system cannot tell
// its end from a writer yet to come.
input_read stream_fill(input_file *input, const pass_settings *settings, int64_t offset);
// Adds the block's first size bytes to the copy; only they stay in it.
int keep_in_copy(input_file *input, size_t size);
// Reads on from the copy.
int finish_copy(input_file *input);

// Reads into the block, from offset, size bytes (at most its capacity).
input_read input_fill(input_file *input, int64_t offset, size_t size);

// Reads size bytes at offset into buffer, for a thread of its own.
input_read input_read_at(const input_file *input, char *buffer, size_t size, int64_t offset);

// Whether the block holds the size bytes at offset.
bool input_holds(const input_file *input, int64_t offset, size_t size);

// The size bytes at offset, in *bytes: from the block when it holds
// them, else read into it together with what follows, up to end.  got
// is less than size where the input ends before them.
input_read input_bytes(input_file *input, const pass_settings *settings, int64_t offset, size_t size, int64_t end,
                       const char **bytes);

// What a look at the input found: whether it is still the file it was
// when opened, with the same size and stamps; or, where error is not 0,
// nothing, the look itself having failed for that reason.
struct input_look {
    bool changed;
    int error;
};
input_look look_at_input(const input_file *input);

// Whether the file of facts found, named name, is the input's own
// (input, where it is not null, tells what the input is; input_name,
// where it is not null, how it was named): the same file, or one entry
// under two spellings on a file system that folds case.
bool is_input_file(const file_facts &found, const char *name, const file_facts *input, const char *input_name);

void close_input(input_file *input);

#endif
