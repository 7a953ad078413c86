// The output's bytes: written in order through one buffer, or at
// offsets from threads that each gather their share in a block of their
// own, records copied inside the system where it can, the write-out to
// the disk started as it goes for an output that is synced at the end;
// then committed, so that a power cut finds the old file or the new one
// whole, or given up, its name left as it was.
#include "linesort/output_internal.h"

#include <cerrno>
#include <cstring>

// An output that is synced before the run ends (one that replaces or
// overwrites a file the user had) has its write-out started every few
// MiB, as it is written, so that the sync at the end waits for less.
constexpr int64_t WRITE_OUT_STEP = int64_t{8} << 20;

// The platform writes a step at a time; this goes on to the end.  A
// place of IN_ORDER is the file's current place.
int write_all(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    while (size > 0) {
        int64_t put = offset == IN_ORDER ? platform_write(file, bytes, size)
                                         : platform_write_at(file, bytes, size, offset);
        if (put < 0)
            return errno;
        if (put == 0)
            return EIO;  // asking again would move nothing either
        bytes += put;
        size -= static_cast<size_t>(put);
        offset += offset == IN_ORDER ? 0 : put;
    }
    return 0;
}

static bool synced_at_end(const output_file *output)
{
    return output->mode == OUTPUT_IN_PLACE || (output->mode == OUTPUT_REPLACE && output->old_size > 0);
}

// In order: the write-out of what was handed over since it last started.
static void start_write_out(output_file *output)
{
    if (!synced_at_end(output) || output->handed_over - output->write_out_started_to < WRITE_OUT_STEP)
        return;
    platform_start_write_out(output_handle(output), output->write_out_started_to,
                             output->handed_over - output->write_out_started_to);
    output->write_out_started_to = output->handed_over;
}

// A file written in place changes with its first byte, taken only while
// the input is unchanged.  Where another program's hold can refuse to
// cut a file, a file that shrinks is cut then, so that a refusal finds
// it whole.
output_step may_write(output_file *output)
{
    if (output->handed_over > 0 || output->mode != OUTPUT_IN_PLACE)
        return DONE;
    output_step step = input_lets_change(output);
    if (!output_done(step) || !PLATFORM_HOLDS_REFUSE_CUTS || output->file_size <= output->size)
        return step;
    if (platform_truncate(output_handle(output), output->size) != 0)
        return step_of(errno);
    output->file_size = output->size;
    return DONE;
}

// Hands size bytes to the file, at its current place.
static output_step hand_over(output_file *output, const char *bytes, size_t size)
{
    output_step step = may_write(output);
    if (!output_done(step))
        return step;
    output->handed_over += static_cast<int64_t>(size);
    output->file_size = output->handed_over > output->file_size ? output->handed_over : output->file_size;
    return step_of(write_all(output_handle(output), bytes, size, IN_ORDER));
}

output_step write_buffered(output_file *output)
{
    if (output->buffered == 0)
        return DONE;
    output_step step = hand_over(output, output->buffer, output->buffered);
    if (!step.input_changed)  // else nothing was handed over
        output->buffered = 0;
    return step;
}

// In order: after what is buffered, through the buffer, or, for bytes
// as many as it holds, straight after it.
static output_step put_in_order(output_file *output, const char *bytes, size_t size)
{
    if (output->buffered + size > OUTPUT_BUFFER_SIZE) {
        output_step step = write_buffered(output);
        if (!output_done(step))
            return step;
        start_write_out(output);
        if (size >= OUTPUT_BUFFER_SIZE)
            return hand_over(output, bytes, size);
    }
    memcpy(output->buffer + output->buffered, bytes, size);
    output->buffered += size;
    return DONE;
}

int64_t output_in_order_at(const output_file *output)
{
    return output->handed_over + static_cast<int64_t>(output->buffered);
}

// At an offset, from a thread of its own: nothing of the output is
// changed but the file, and the place's own block and write-out.
static output_step write_gathered(const output_file *output, output_place *place)
{
    if (place->filled == 0)
        return DONE;
    int error = write_all(output_handle(output), place->block, place->filled, output_written_to(place));
    // What failed to be written is not counted as written.
    if (error != 0)
        place->at = output_written_to(place);
    place->filled = 0;
    if (error != 0)
        return step_of(error);
    if (synced_at_end(output) && place->at - place->written_out >= WRITE_OUT_STEP) {
        platform_start_write_out(output_handle(output), place->written_out, place->at - place->written_out);
        place->written_out = place->at;
    }
    return DONE;
}

output_step output_gathered(output_file *output, output_place *place, size_t size)
{
    place->filled += size;
    place->at += static_cast<int64_t>(size);
    return place->at % static_cast<int64_t>(place->capacity) == 0 ? write_gathered(output, place) : DONE;
}

output_step output_end_place(output_file *output, output_place *place)
{
    return write_gathered(output, place);
}

// At an offset: the bytes gathered, a piece up to each bound.
static output_step put_at(output_file *output, output_place *place, const char *bytes, size_t size)
{
    while (size > 0) {
        size_t room = 0;
        char *to = output_room(place, &room);
        size_t piece = size < room ? size : room;
        memcpy(to, bytes, piece);
        output_step step = output_gathered(output, place, piece);
        if (!output_done(step))
            return step;
        bytes += piece;
        size -= piece;
    }
    return DONE;
}

output_step output_put(output_file *output, output_place *place, const char *bytes, size_t size)
{
    return place->at == IN_ORDER ? put_in_order(output, bytes, size) : put_at(output, place, bytes, size);
}

output_step output_begin_at_offsets(output_file *output)
{
    output_step step = write_buffered(output);
    if (output_done(step))
        step = may_write(output);
    if (!output_done(step))
        return step;
    // Threads write the file only within its size, so that none writes
    // past its end: a file system may refuse that, and then keep the
    // file wrong (FAT through FUSE).  The size is set ahead, room that
    // reads as zeros, which a file written in place loses again should
    // nothing be written; where it cannot be, the file is written in
    // order.
    if (output->file_size < output->size) {
        if (platform_truncate(output_handle(output), output->size) != 0)
            output->in_order = true;
        else
            output->file_size = output->size;
    }
    return DONE;
}

void output_end_at_offsets(output_file *output, int64_t written)
{
    output->handed_over += written;
}

bool output_copies(const output_file *output)
{
    return output->kernel_copy;
}

copy_outcome output_copy(output_file *output, const input_file *input, int64_t offset, int64_t size)
{
    if (!output->kernel_copy)
        return {PLATFORM_NO_COPY, DONE};
    output_step step = write_buffered(output);
    if (output_done(step))
        step = may_write(output);
    if (!output_done(step))
        return {0, step};
    int64_t done = 0;
    while (done < size) {
        int64_t copied = platform_copy(input->handle, offset + done, output_handle(output), size - done);
        if (copied == PLATFORM_NO_COPY && done == 0) {
            output->kernel_copy = false;
            return {PLATFORM_NO_COPY, DONE};
        }
        // At the input's end or on a failure, the caller reads and
        // writes the rest, and so tells which it was.
        if (copied <= 0)
            break;
        done += copied;
        output->handed_over += copied;
        output->file_size = output->handed_over > output->file_size ? output->handed_over : output->file_size;
        start_write_out(output);
    }
    return {done, DONE};
}

// The output's own hold on interrupts, where it has one, let go.

void let_interrupts_go(output_file *output)
{
    if (output->holding)
        platform_release_interrupts();
    output->holding = false;
}

// A file written in place holds the whole text: what remains is to cut
// what is left of the old one past its end, have it on the disk, and
// close it.  Whatever of that fails, the text stays written, flushed
// where it can be, and the outcome says so.
static commit_outcome commit_in_place(output_file *output)
{
    // Its size is looked at, not only taken from what the run did to
    // it: fusefat can round a file's size up, and give one that was cut
    // its old size back.  Where the look fails, what the run made it
    // stands.
    platform_handle file = output_handle(output);
    file_facts now;
    int64_t size_now = platform_facts(file, &now) == 0 ? now.size : output->file_size;
    int cut = 0;
    if (size_now != output->size)
        cut = platform_truncate(file, output->size) == 0 ? 0 : errno;
    int synced = platform_sync(file) == 0 ? 0 : errno;
    int closed = platform_commit_output(&output->target, false) == 0 ? 0 : errno;
    let_interrupts_go(output);
    if (cut == 0 && synced == 0 && closed == 0)
        return {COMMIT_OK, DONE, 0, 0};
    return {COMMIT_WRITTEN_IN_PLACE, step_of(synced), closed, cut};
}

commit_outcome commit_output(output_file *output)
{
    output_step step = write_buffered(output);
    if (!output_done(step))
        return {COMMIT_FAILED, step, 0, 0};
    if (output->mode == OUTPUT_IN_PLACE)
        return commit_in_place(output);
    // A replacement's bytes reach the disk before its name does, or a
    // power cut could leave the name on a file the disk never got.  An
    // empty file has nothing to lose.
    if (output->mode == OUTPUT_REPLACE && output->old_size > 0 && platform_sync(output_handle(output)) != 0)
        return {COMMIT_FAILED, step_of(errno), 0, 0};
    if (platform_commit_output(&output->target, output->mode == OUTPUT_REPLACE) != 0)
        return {COMMIT_FAILED, step_of(errno), 0, 0};
    return {COMMIT_OK, DONE, 0, 0};
}

void discard_output(output_file *output)
{
    // Where nothing was written yet, a file written in place gets back
    // the size it had before room was made for the output.
    if (output->mode == OUTPUT_IN_PLACE && output->holding && output->handed_over == 0 &&
        output->file_size > output->old_size)
        platform_truncate(output_handle(output), output->old_size);
    platform_discard_output(&output->target);
    let_interrupts_go(output);
}
