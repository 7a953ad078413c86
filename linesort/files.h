// The two files of a run.  The input is read at offsets through one
// block, which keeps the bytes read last; the output is written through
// one buffer, under the rule that decides whether it replaces the file
// of its name or is written in place.  A function that returns int
// returns 0, or -1 with errno set.
#ifndef LINESORT_FILES_H
#define LINESORT_FILES_H

#include <cstddef>
#include <cstdint>

#include "linesort/platform.h"

constexpr size_t INPUT_BLOCK_SIZE = size_t{128} * 1024;
constexpr size_t OUTPUT_BUFFER_SIZE = size_t{128} * 1024;

// Records of this many bytes or more are copied inside the system.
constexpr int64_t KERNEL_COPY_FROM = int64_t{64} * 1024;

// How the passes read and copy.  The tool runs with PASS_DEFAULTS; a
// test passes settings of its own, so that small inputs cross the
// block's edges, reads come short or fail, and short records are copied
// inside the system or none is.
struct pass_settings {
    size_t block_capacity;  // what one read asks for at most: INPUT_BLOCK_SIZE or less
    // How the input is read at offsets, a step at a time.
    int64_t (*read_at)(platform_handle file, char *buffer, size_t size, int64_t offset);
    int64_t kernel_copy_from;  // records of this many bytes or more are copied inside the system
    // ... where they start on this bound in the input and in the output
    // both (1: wherever they start).
    int64_t kernel_copy_bound;
    // The first pass scans a file on this many threads, MAX_SCAN_THREADS
    // at most, where at least scan_threads_from bytes follow its first
    // block.
    int scan_threads;
    int64_t scan_threads_from;
    // The second pass writes a file on this many threads, MAX_WRITE_THREADS
    // at most, where the output is at least write_threads_from bytes.
    int write_threads;
    int64_t write_threads_from;
};
extern const pass_settings PASS_DEFAULTS;

// Each thread has a block of its own, in static storage: blocks only for
// the threads a pass can use.  Writes into one file gain little from more
// than two writers.
constexpr int MAX_SCAN_THREADS = 8;
constexpr int MAX_WRITE_THREADS = 2;

// PASS_DEFAULTS, with no more threads than the processors this process
// may run on.
pass_settings passes_for_this_machine();

enum open_result {
    OPEN_OK,
    OPEN_FAILED,       // errno tells why
    OPEN_SAME_FILE,    // the output is the input, under any name
    OPEN_DANGLING      // the output is a symbolic link to nothing
};

struct input_file {
    platform_handle handle;
    file_facts facts;       // as they were when it was opened
    bool stream;            // it cannot be read at offsets, and is copied
    platform_handle copy;   // of a stream, while it is made
    char copy_folder[4096]; // where the copy of a stream is made
    char copy_left[TEMP_NAME_SIZE];  // a name of the copy that folder kept; empty where none
    char *block;            // the bytes last read ...
    int64_t block_start;    // ... from this offset
    size_t block_size;      // ... this many
};

// Opens name for reading.  Refuses a folder, as EISDIR.  An input that
// cannot be read at offsets (a pipe, a FIFO, a terminal) is a stream,
// to be copied before it is read.
open_result open_input(const char *name, input_file *input);

// A stream is copied as it is read, through the block, into a file
// that has no name in the temporary folder; once the copy holds all
// that is needed, the input is read from it as a file.
int start_copy(input_file *input);
// Reads the stream's next bytes into the block, as the bytes at offset:
// how many, 0 at its end, or -1.
int64_t stream_fill(input_file *input, const pass_settings *settings, int64_t offset);
// Adds the block's first size bytes to the copy; only they stay in it.
int keep_in_copy(input_file *input, size_t size);
// Reads on from the copy.
int finish_copy(input_file *input);

// Reads into the block, from offset, size bytes (at most its capacity);
// the bytes read, fewer only at the end of the input, or -1.
int64_t input_fill(input_file *input, const pass_settings *settings, int64_t offset, size_t size);

// Reads size bytes at offset into buffer, for a thread of its own; the
// bytes read, fewer only at the end of the input, or -1.
int64_t input_read_at(const input_file *input, const pass_settings *settings, char *buffer, size_t size,
                      int64_t offset);

// Whether the block holds the size bytes at offset.
bool input_holds(const input_file *input, int64_t offset, size_t size);

// The size bytes at offset, from the block when it holds them, else read
// into it together with what follows; null, with errno 0 when the input
// ends before them, when they cannot be read.
const char *input_bytes(input_file *input, const pass_settings *settings, int64_t offset, size_t size,
                        int64_t end);

// Whether the input is still the file it was when opened, with the same
// size and stamps; false as well when that cannot be told.
bool input_unchanged(const input_file *input);

void close_input(input_file *input);

enum output_mode {
    OUTPUT_NEW,       // a new file, named once complete
    OUTPUT_REPLACE,   // a new file, renamed over the old one once complete
    OUTPUT_IN_PLACE,  // the old file, overwritten and cut to size
    OUTPUT_STREAM     // a device or a pipe, written as it comes
};

struct output_file {
    platform_output target;
    output_mode mode;
    platform_handle file;      // where the bytes go
    int64_t old_size;          // of the file replaced or written in place
    int64_t size;              // of the output once complete
    int64_t handed_over;       // bytes handed to the file so far
    int64_t write_out_started_to;  // of those, how far the write to the disk was started
    char *buffer;
    size_t buffered;
    bool kernel_copy;          // copying inside the system may be tried
    // Written in order, on one thread, whatever the passes' settings:
    // its file system has no holes, or its size cannot be set ahead.
    bool in_order;
    bool holding;              // interrupts wait until the file is whole
    // The input, looked at again before each step that changes a file
    // written in place, where it is not null; input_changed is set when
    // it had changed, and the step was not taken.
    const input_file *input;
    bool input_changed;
    // Why closing a file written in place failed, where its sync had
    // failed before (COMMIT_UNFLUSHED tells the sync's reason); else 0.
    int closing_error;
};

// How an existing output is written.
enum output_way {
    WAY_REPLACE,   // by a new file, renamed over it once complete
    WAY_IN_PLACE,  // overwritten and cut to size
    WAY_STREAM,    // as the bytes come
    WAY_REFUSE     // not at all
};

// The rule: the way an existing output is written, from what the system
// told of its name and of the file; where refused, refusal gets the
// reason.  A replacement is tried where the rule says WAY_REPLACE.
output_way output_way_for(const output_target *found, const file_facts *facts, int *refusal);

// The way once a replacement was tried: where it could not be made so
// that it shows as the old file, or where the folder takes no new file,
// the old file is written in place; any other failure refuses it.
output_way output_way_after(replacement_result made);

// Decides how name is written, and opens it so.  The name is replaced
// when the new file can carry all that describes the old one and the
// folder takes a new file; a file that is a link, that has other names,
// or that cannot be replaced so is written in place, as are devices and
// pipes.  Refuses a link to nothing, and the input's own file (input,
// where it is not null, tells what the input is; input_name, where it is
// not null, how it was named, for file systems that fold case).  name is
// kept, not copied, until the output is committed or discarded.
open_result open_output(const char *name, const char *input_name, const file_facts *input, output_file *output);

// Fits the passes to the files, once both are open: records are copied
// inside the system, on one thread, only where both file systems copy
// cheaply (sharing blocks, or on their server); elsewhere they are read
// and written through the block, which is faster than the kernel's copy.
void fit_passes_to_files(pass_settings *passes, const input_file *input, const output_file *output);

// Locks a file written in place against other runs into it, waiting
// for their end where wait is set, else telling that another holds it;
// any other output is taken as it is.
lock_result lock_output(output_file *output, bool wait);

// Gets the output, locked, ready for size bytes: fails with EFBIG past
// the file-size limit.  A file written in place is made size bytes
// long, or fails (ENOSPC where the space cannot be had, or the file
// system says it has not that much free) before any of its bytes
// change.  From now on, where input is not null, each step
// that would change a file written in place (its room, its size, its
// first byte) is taken only while the input is unchanged: else it fails
// with output->input_changed set.
int prepare_output(output_file *output, int64_t size, const input_file *input);

// Writes size bytes after what is buffered.
int output_write(output_file *output, const char *bytes, size_t size);

// Whether the output is a file, which threads may write at offsets.
bool output_at_offsets(const output_file *output);

// Before threads write the output at offsets: writes what is buffered,
// and, for a file written in place, looks at the input once more before
// its first byte changes (failing with input_changed set); then gives
// the file its whole size.  0 to go on; 1 where the file system does
// not let its size be set ahead, and the output is to be written in
// order instead.
int output_begin_at_offsets(output_file *output);

// Writes size bytes at offset of a file, from a thread of its own, with
// nothing buffered; the caller adds what it wrote to output->handed_over
// once the threads have ended.
int output_write_at(const output_file *output, const char *bytes, size_t size, int64_t offset);

// An output that is synced before the run ends (one that replaces or
// overwrites a file the user had) has its write-out started every few
// MiB, as it is written, so that the sync at the end waits for less.
constexpr int64_t WRITE_OUT_STEP = int64_t{8} << 20;

// Starts the write-out of the size bytes at offset, where the output is
// synced once complete.
void output_start_write_out(const output_file *output, int64_t offset, int64_t size);

// Copies size bytes at offset of the input to the output; the bytes
// copied, fewer only where the input ends, or PLATFORM_NO_COPY having
// copied nothing.
int64_t output_copy(output_file *output, const input_file *input, int64_t offset, int64_t size);

enum commit_result {
    COMMIT_OK,
    COMMIT_FAILED,     // errno tells why; the output is discarded
    COMMIT_UNFLUSHED   // written in place, but not flushed to the disk; errno tells why
};

// Writes what is buffered, cuts a file written in place to its size,
// and gives a new file its name.  The bytes of a file the user had, a
// replaced one or one written in place, are on the disk before it
// returns COMMIT_OK, so that a power cut finds the old file or the new
// one whole; a new name is left to the system's write-out.  Where it
// fails before the output is whole, the output is discarded.
commit_result commit_output(output_file *output);

// Leaves the name as it was, where the output is replaced or new; keeps
// errno.
void discard_output(output_file *output);

#endif
