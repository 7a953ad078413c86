// The writing pass: the records of the index, in the order and at the
// places the write plan gives, each read again from the input through
// read_record, which checks that it is what the first pass indexed, and
// handed to the output's writer (output_put, output_copy): in order,
// or, where the plan has writers, on threads that each put a share at
// its offsets.
#include "linesort/shortest_first.h"

#include <atomic>
#include <cstring>

#include "linesort/shares.h"

// A record as the first pass indexed it.
struct record {
    int64_t start;
    int64_t size;
    int64_t length;
    bool terminated;  // by a newline, its last byte
};

static record record_at(const line_index *index, int32_t k)
{
    return {index->start[k], record_size(index, k), index->length[k],
            k != index->count - 1 || !index->unterminated_last};
}

// Whether size bytes at from in the record, before the byte just ahead
// of them (0 at the record's start), are as indexed: no newline but the
// record's last byte where it has one, and at its end the line end that
// gave it its length.
static bool as_indexed(const char *bytes, size_t size, int64_t from, char before, const record &r)
{
    bool at_end = from + static_cast<int64_t>(size) == r.size;
    const char *newline = static_cast<const char *>(memchr(bytes, '\n', size));
    if (newline != (r.terminated && at_end ? bytes + size - 1 : nullptr))
        return false;
    int64_t extra = r.terminated && at_end ? line_end_extra(bytes, static_cast<int64_t>(size), before) : 0;
    return !at_end || r.size - extra == r.length;
}

constexpr write_outcome WRITTEN = {WRITE_OK, 0};

// What a step on the output tells the pass.
static write_outcome from_step(output_step step)
{
    if (step.input_changed)
        return {WRITE_CHANGED, 0};
    if (step.input_error != 0)
        return {WRITE_READ_ERROR, step.input_error};
    return step.error != 0 ? write_outcome{WRITE_OUTPUT_ERROR, step.error} : WRITTEN;
}

// The size bytes at from in the record, in *bytes: from the block where
// they stand there, else read into it; a failure where they cannot be
// read or are not as indexed.
static write_outcome read_record(input_file *input, const pass_settings *settings, const record &r, int64_t from,
                                 size_t size, char before, int64_t end, const char **bytes)
{
    input_read read = input_bytes(input, settings, r.start + from, size, end, bytes);
    if (read.error != 0)
        return {WRITE_READ_ERROR, read.error};
    if (read.got < static_cast<int64_t>(size) || !as_indexed(*bytes, size, from, before, r))
        return {WRITE_CHANGED, 0};
    return WRITTEN;
}

// The record's bytes from done to to, read a block at a time, each piece
// checked against the index, and put after what the output holds.
// before is the record's byte ahead of done, 0 at its start.
static write_outcome copy_through_block(input_file *input, output_file *output, const pass_settings *settings,
                                        const record &r, int64_t done, int64_t to, char before, int64_t end)
{
    output_place in_order = output_in_order();
    while (done < to) {
        int64_t left = to - done;
        size_t piece = left < static_cast<int64_t>(settings->block_capacity) ? static_cast<size_t>(left)
                                                                             : settings->block_capacity;
        const char *bytes = nullptr;
        write_outcome read = read_record(input, settings, r, done, piece, before, end, &bytes);
        if (read.result != WRITE_OK)
            return read;
        write_outcome put = from_step(output_put(output, &in_order, bytes, piece));
        if (put.result != WRITE_OK)
            return put;
        done += static_cast<int64_t>(piece);
        before = bytes[piece - 1];
    }
    return WRITTEN;
}

// A record the plan has the system copy is copied inside it, where the
// system does, once its end is seen to be as indexed (an edit in its
// middle changes the input's stamps); the rest, or all of it, is read
// and written a block at a time.
static write_outcome write_record(input_file *input, output_file *output, const pass_settings *settings,
                                  const record &r, bool copied, int64_t end)
{
    int64_t done = 0;
    char before = 0;
    // Its last two bytes are read through the block, which settings may
    // make smaller than that.
    if (copied && output_copies(output) && settings->block_capacity >= 2 &&
        !input_holds(input, r.start, static_cast<size_t>(r.size))) {
        int64_t from = r.size > 1 ? r.size - 2 : 0;
        const char *tail = nullptr;
        write_outcome read = read_record(input, settings, r, from, static_cast<size_t>(r.size - from), 0,
                                         r.start + r.size, &tail);
        if (read.result != WRITE_OK)
            return read;
        before = r.size > 1 ? tail[0] : '\0';  // the byte ahead of a last piece of one byte
        copy_outcome copied_so = output_copy(output, input, r.start, r.size);
        if (!output_done(copied_so.step))
            return from_step(copied_so.step);
        done = copied_so.copied > 0 ? copied_so.copied : 0;
    }
    return copy_through_block(input, output, settings, r, done, r.size, before, end);
}

// A large file output is written on the plan's writers, each a share of
// it on threads of their own; each gathers its records' bytes at their
// place in the output (output_place), which writes them a block at a
// time.  A piece is read straight into the place's block, or, a record's
// short end, through the input's block.  A failure in one stops the
// others.
struct write_share {
    input_file input;  // the input, seen through a block of the share's own
    output_file *output;
    output_place place;
    const line_index *index;
    const write_order *order;
    const write_plan *plan;
    const char *line_end;
    const pass_settings *settings;
    int64_t from;  // its bytes of the output
    int64_t to;
    int64_t written;  // bytes it wrote
    write_outcome outcome;
};

static_assert(MAX_WRITE_THREADS <= MAX_SHARES, "a share for each writer thread");
static write_share write_shares[MAX_WRITE_THREADS];
// Each writer reads through a block of the shares' pool and gathers
// what it writes in another, after those of the writers.
static_assert(2 * MAX_WRITE_THREADS <= MAX_SHARES, "a read block and a gather block for each writer");
static std::atomic<bool> write_failed;

static int64_t larger(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

static int64_t smaller(int64_t a, int64_t b)
{
    return a < b ? a : b;
}

// A record's short last piece is read through the input's block, with
// what follows it, where the next short record often stands.
static bool read_through_input_block(const input_file *input, const record &r, int64_t from, size_t size,
                                     size_t capacity)
{
    return (from + static_cast<int64_t>(size) == r.size && size < capacity / 8) ||
           input_holds(input, r.start + from, size);
}

// Reads the record's size bytes at from into place, checked against the
// index; before is the record's byte ahead of them.
static write_outcome read_into(write_share *share, const record &r, int64_t from, size_t size, char before,
                               char *place)
{
    if (read_through_input_block(&share->input, r, from, size, share->settings->block_capacity)) {
        const char *bytes = nullptr;
        write_outcome read = read_record(&share->input, share->settings, r, from, size, before, share->index->end,
                                         &bytes);
        if (read.result == WRITE_OK)
            memcpy(place, bytes, size);
        return read;
    }
    input_read read = input_read_at(&share->input, place, size, r.start + from);
    if (read.error != 0)
        return {WRITE_READ_ERROR, read.error};
    if (read.got < static_cast<int64_t>(size) || !as_indexed(place, size, from, before, r))
        return {WRITE_CHANGED, 0};
    return WRITTEN;
}

// The record's bytes from done to to gathered, a piece up to each of the
// output's bounds.  before is the record's byte ahead of done, 0 at its
// start.
static write_outcome gather_record(write_share *share, const record &r, int64_t done, int64_t to, char before)
{
    while (done < to) {
        size_t room = 0;
        char *place = output_room(&share->place, &room);
        size_t piece = to - done < static_cast<int64_t>(room) ? static_cast<size_t>(to - done) : room;
        write_outcome read = read_into(share, r, done, piece, before, place);
        if (read.result != WRITE_OK)
            return read;
        before = place[piece - 1];
        write_outcome put = from_step(output_gathered(share->output, &share->place, piece));
        if (put.result != WRITE_OK)
            return put;
        done += static_cast<int64_t>(piece);
    }
    return WRITTEN;
}

// The share's part of the record at offset at of the output.
static write_outcome write_share_of_record(write_share *share, const record &r, int64_t at)
{
    int64_t from = larger(share->from - at, 0);
    int64_t to = smaller(share->to - at, r.size);
    char before = 0;
    if (from > 0) {
        // The byte ahead tells a CR LF that the share's first piece ends.
        const char *ahead = nullptr;
        write_outcome read =
            read_record(&share->input, share->settings, r, from - 1, 1, 0, share->index->end, &ahead);
        if (read.result != WRITE_OK)
            return read;
        before = *ahead;
    }
    return gather_record(share, r, from, to, before);
}

// The share's part of the line end that follows a record at offset at.
static write_outcome write_share_of_line_end(write_share *share, int64_t at)
{
    const int64_t line_end_size = static_cast<int64_t>(strlen(share->line_end));
    int64_t from = larger(share->from - at, 0);
    int64_t to = smaller(share->to - at, line_end_size);
    if (from >= to)
        return WRITTEN;
    return from_step(
        output_put(share->output, &share->place, share->line_end + from, static_cast<size_t>(to - from)));
}

static void write_share_work(void *argument)
{
    auto *share = static_cast<write_share *>(argument);
    const write_plan *plan = share->plan;
    for (int32_t i = 0; i < plan->count && plan->at[i] < share->to && share->outcome.result == WRITE_OK; i++) {
        if (write_failed.load())
            return;
        record r = record_at(share->index, share->order->record[i]);
        int64_t at = plan->at[i];
        if (at + r.size > share->from)
            share->outcome = write_share_of_record(share, r, at);
        if (share->outcome.result == WRITE_OK && plan->line_end[i])
            share->outcome = write_share_of_line_end(share, at + r.size);
    }
    // What is gathered at the share's end is written too.
    if (share->outcome.result == WRITE_OK)
        share->outcome = from_step(output_end_place(share->output, &share->place));
    share->written = output_written_to(&share->place) - share->from;
    if (share->outcome.result != WRITE_OK)
        write_failed.store(true);
}

static write_outcome write_in_shares(input_file *input, output_file *output, const line_index *index,
                                     const write_order *order, const write_plan *plan, const char *line_end,
                                     const pass_settings *settings)
{
    const int count = plan->writers;
    write_failed.store(false);
    for (int k = 0; k < count; k++) {
        write_share *share = &write_shares[k];
        share->input = *input;
        share->input.block = share_blocks[k];
        share->input.block_start = 0;
        share->input.block_size = 0;
        share->output = output;
        share->index = index;
        share->order = order;
        share->plan = plan;
        share->line_end = line_end;
        share->settings = settings;
        share->from = plan->share_start[k];
        share->to = plan->share_start[k + 1];
        share->place = output_at(share->from, share_blocks[MAX_WRITE_THREADS + k], settings->block_capacity);
        share->written = 0;
        share->outcome = WRITTEN;
    }
    run_shares(write_share_work, write_shares, count);
    // Where shares failed, the first one's reason is told.
    write_outcome outcome = WRITTEN;
    int64_t written = 0;
    for (int k = 0; k < count; k++) {
        written += write_shares[k].written;
        if (outcome.result == WRITE_OK)
            outcome = write_shares[k].outcome;
    }
    output_end_at_offsets(output, written);
    return outcome;
}

write_outcome write_shortest_first(input_file *input, output_file *output, const line_index *index,
                                   const write_order *order, const write_plan *plan, const char *line_end,
                                   const pass_settings *settings)
{
    if (plan->writers > 1) {
        // The file is given its whole size first, or, where it cannot
        // be, is written in order.
        write_outcome begun = from_step(output_begin_at_offsets(output));
        if (begun.result != WRITE_OK)
            return begun;
        if (output_at_offsets(output))
            return write_in_shares(input, output, index, order, plan, line_end, settings);
    }
    const size_t line_end_size = strlen(line_end);
    output_place in_order = output_in_order();
    for (int32_t i = 0; i < plan->count; i++) {
        record r = record_at(index, order->record[i]);
        write_outcome written = write_record(input, output, settings, r, plan->copied[i], index->end);
        if (written.result != WRITE_OK)
            return written;
        // Two lines never run together: a line without a newline gets
        // one unless it ends the output, as it ended the input.
        if (plan->line_end[i]) {
            written = from_step(output_put(output, &in_order, line_end, line_end_size));
            if (written.result != WRITE_OK)
                return written;
        }
    }
    return WRITTEN;
}
