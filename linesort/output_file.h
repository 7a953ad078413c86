// The output of a run, from its name to its commit: opened the way the
// output rule says, locked, given its room, written through one buffer
// in order or at offsets from threads of their own (records copied
// inside the system where it can), its write-out started as it goes,
// and committed so that a power cut finds the old file or the new one
// whole; or given up, by discard_output alone, whatever step failed.
// A step that can fail returns the system's reason for it.
#ifndef LINESORT_OUTPUT_FILE_H
#define LINESORT_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>

#include "linesort/input_file.h"
#include "linesort/platform.h"

constexpr size_t OUTPUT_BUFFER_SIZE = size_t{128} * 1024;

enum output_mode {
    OUTPUT_NEW,       // a new file, named once complete
    OUTPUT_REPLACE,   // a new file, renamed over the old one once complete
    OUTPUT_IN_PLACE,  // the old file, overwritten and cut to size
    OUTPUT_STREAM     // a device or a pipe, written as it comes
};

struct output_file {
    platform_output target;    // the name, and the handles the platform holds of it
    output_mode mode;
    file_facts facts;          // of the file the bytes go to, as it was opened
    int64_t old_size;          // of the file replaced or written in place
    int64_t file_size;         // of a file written in place, as the run has made it so far
    int64_t size;              // of the output once complete
    int64_t handed_over;       // bytes handed to the file so far
    int64_t write_out_started_to;  // of those, how far the write to the disk was started
    char *buffer;
    size_t buffered;
    bool kernel_copy;          // copying inside the system may be tried
    // Written in order, on one thread, whatever the plan: its size could
    // not be set ahead for the threads.
    bool in_order;
    bool holding;              // interrupts wait until the file is whole
    // The input, looked at again before each step that changes a file
    // written in place, where it is not null.
    const input_file *input;
};

// What a step on the output did: done where error is 0 and the input
// was seen unchanged; where it had changed, or the look at it failed
// (input_error), the step was not taken.
struct output_step {
    int error;
    bool input_changed;
    int input_error;
};

inline bool output_done(output_step step)
{
    return step.error == 0 && !step.input_changed && step.input_error == 0;
}

// The handle the bytes go to: the replacement while there is one, else
// the file written in place or as a stream; NO_HANDLE once committed or
// given up.
inline platform_handle output_handle(const output_file *output)
{
    return output->target.replacement != NO_HANDLE ? output->target.replacement : output->target.existing;
}

// Decides how name is written, and opens it so.  The name is replaced
// when the new file can carry all that describes the old one and the
// folder takes a new file; a file that is a link, that has other names,
// or that cannot be replaced so is written in place, as are devices and
// pipes.  Refuses a link to nothing, and the input's own file (input,
// where it is not null, tells what the input is; input_name, where it is
// not null, how it was named, for file systems that fold case).  name is
// kept, not copied, until the output is committed or discarded.  Where
// it fails, what it opened stays for discard_output.
open_outcome open_output(const char *name, const char *input_name, const file_facts *input, output_file *output);

struct lock_outcome {
    lock_result result;
    int error;  // where it failed
};

// Locks a file written in place against other runs into it, waiting
// for their end where wait is set, else telling that another holds it;
// any other output is taken as it is.
lock_outcome lock_output(output_file *output, bool wait);

// Gets the output, locked, ready for size bytes, copied_inside telling
// whether records are copied inside the system (which shares their
// blocks or skips their holes, so that room set aside would not help):
// fails with EFBIG past the file-size limit.  A file written in place gets the room it lacks
// for size bytes, or fails (ENOSPC where the space cannot be had, or
// the file system says it has not that much free) before any of its
// bytes change.  From now on, where input is not null, each step
// that would change a file written in place (its room, its size, its
// first byte) is taken only while the input is unchanged.
output_step prepare_output(output_file *output, int64_t size, bool copied_inside, const input_file *input);

// Where a writer puts its bytes next: after what the output holds, or
// at an offset of a file, from a thread of its own.  At offsets, the
// bytes gather in a block of the writer's own, and are written a whole
// block at a time, from one of the output's bounds of the block's size
// to the next (but at the writer's first and last bytes): a bound of the
// page cache written in two pieces, or off its bounds, costs ext4 a
// third more than one written at once, since it then has the file's
// pages in small runs.
constexpr int64_t IN_ORDER = -1;
struct output_place {
    int64_t at;           // the offset of the next byte, or IN_ORDER
    char *block;          // at offsets: where the bytes gather ...
    size_t capacity;      // ... the bound ...
    size_t filled;        // ... and how many gathered, which end at at
    int64_t written_out;  // at offsets: how far the write-out was started
};

inline output_place output_in_order()
{
    return {IN_ORDER, nullptr, 0, 0, 0};
}

// From offset on, gathering in block, of capacity bytes.
inline output_place output_at(int64_t offset, char *block, size_t capacity)
{
    return {offset, block, capacity, 0, offset};
}

// The bytes put at an offset place so far that are in the file, not
// gathered.
inline int64_t output_written_to(const output_place *place)
{
    return place->at - static_cast<int64_t>(place->filled);
}

// Where the next bytes put in order land.
int64_t output_in_order_at(const output_file *output);

// Whether the output is a file that threads may write at offsets: one
// whose file system keeps holes, not a stream, and not one that has had
// to be written in order.
bool output_at_offsets(const output_file *output);

// Before threads write the output at offsets: writes what is buffered,
// and, for a file written in place, looks at the input once more before
// its first byte changes; then gives the file its whole size, or, where
// the file system does not let it be set ahead, has the output written
// in order (output_at_offsets tells which).
output_step output_begin_at_offsets(output_file *output);

// Puts size bytes at place: in order, through the buffer; at an offset,
// gathered, which threads may do side by side, each at its own places,
// once output_begin_at_offsets is done.  An output that is synced once
// complete has its write-out started every few MiB.
output_step output_put(output_file *output, output_place *place, const char *bytes, size_t size);

// At an offset: where the next bytes gather, and in *room how many fit
// there up to the next bound, for a writer to read them into in place.
inline char *output_room(const output_place *place, size_t *room)
{
    *room = place->capacity - static_cast<size_t>(place->at % static_cast<int64_t>(place->capacity));
    return place->block + place->filled;
}

// At an offset: size bytes are in the room output_room gave; put them.
output_step output_gathered(output_file *output, output_place *place, size_t size);

// At an offset: writes what is gathered, at the writer's last byte.
output_step output_end_place(output_file *output, output_place *place);

// Once the threads that wrote at offsets have ended: they wrote this
// many bytes.
void output_end_at_offsets(output_file *output, int64_t written);

// Whether records may be copied inside the system: not once it refused.
bool output_copies(const output_file *output);

struct copy_outcome {
    int64_t copied;  // fewer than asked only where the input ends or a copy failed;
                     // PLATFORM_NO_COPY, having copied nothing, where the system does not copy
    output_step step;
};

// Copies size bytes at offset of the input to the output, in order,
// inside the system.
copy_outcome output_copy(output_file *output, const input_file *input, int64_t offset, int64_t size);

enum commit_result {
    COMMIT_OK,
    COMMIT_FAILED,           // the output is left for discard_output
    COMMIT_WRITTEN_IN_PLACE  // written in place, whole, but what followed failed
};

// Written in place, step.error tells why the file was not flushed to the
// disk, closing_error why it did not close, cutting_error why what
// followed the new text was not cut away; each 0 where that was done.
struct commit_outcome {
    commit_result result;
    output_step step;   // why it failed, or why it was not flushed
    int closing_error;
    int cutting_error;
};

// Writes what is buffered, cuts a file written in place to its size,
// and gives a new file its name.  The bytes of a file the user had, a
// replaced one or one written in place, are on the disk before it
// returns COMMIT_OK, so that a power cut finds the old file or the new
// one whole; a new name is left to the system's write-out.
commit_outcome commit_output(output_file *output);

// Gives the output up at whatever step it stands: leaves the name as it
// was, where the output is replaced or new, and closes what is open.  A
// temporary name the folder would not let go stays in target.left, and
// a new output's own name that could not be taken back is told by
// target.name_kept.
void discard_output(output_file *output);

#endif
