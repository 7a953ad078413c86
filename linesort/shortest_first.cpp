// The writing pass: the records of the index, in the order given, each
// read again from the input through read_record, which checks that it
// is what the first pass indexed, and written to the output, in order,
// or, for a large file, on threads that each write a share at its
// offsets.
#include "linesort/shortest_first.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "linesort/shares.h"

// Whether the last line of the input is written somewhere other than last.
static bool last_line_moves(const line_index *index, const write_order *order)
{
    return index->unterminated_last && order->count > 0 &&
           order->record[order->count - 1] != index->count - 1;
}

int64_t output_size(const line_index *index, const write_order *order, size_t line_end_size)
{
    // Records follow each other without a gap: all of them take the
    // input's bytes up to the end of the last.
    int64_t size = index->count > 0 ? index->end - index->start[0] : 0;
    return size + (last_line_moves(index, order) ? static_cast<int64_t>(line_end_size) : 0);
}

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

// The size bytes at from in the record: from the block where they stand
// there, else read into it; null, with *failed set, where they cannot
// be read or are not as indexed.
static const char *read_record(input_file *input, const pass_settings *settings, const record &r, int64_t from,
                               size_t size, char before, int64_t end, write_result *failed)
{
    const char *bytes = input_bytes(input, settings, r.start + from, size, end);
    if (bytes == nullptr) {
        *failed = errno == 0 ? WRITE_CHANGED : WRITE_READ_ERROR;
        return nullptr;
    }
    if (!as_indexed(bytes, size, from, before, r)) {
        *failed = WRITE_CHANGED;
        return nullptr;
    }
    return bytes;
}

// The record's bytes from done to to, read a block at a time, each piece
// checked against the index, and written after what the output holds.
// before is the record's byte ahead of done, 0 at its start.
static write_result copy_through_block(input_file *input, output_file *output, const pass_settings *settings,
                                       const record &r, int64_t done, int64_t to, char before, int64_t end)
{
    write_result failed = WRITE_OK;
    while (done < to) {
        int64_t left = to - done;
        size_t piece = left < static_cast<int64_t>(settings->block_capacity) ? static_cast<size_t>(left)
                                                                             : settings->block_capacity;
        const char *bytes = read_record(input, settings, r, done, piece, before, end, &failed);
        if (bytes == nullptr)
            return failed;
        if (output_write(output, bytes, piece) != 0)
            return WRITE_OUTPUT_ERROR;
        done += static_cast<int64_t>(piece);
        before = bytes[piece - 1];
    }
    return WRITE_OK;
}

// Whether a record written at offset at of the output is copied inside
// the system: it is long enough, and stands on the bound that settings
// give in both files.
static bool copied_inside(const output_file *output, const pass_settings *settings, const record &r, int64_t at)
{
    return output->kernel_copy && r.size >= settings->kernel_copy_from && r.start % settings->kernel_copy_bound == 0 &&
           at % settings->kernel_copy_bound == 0;
}

// A record long enough is copied inside the system where the files allow
// it, once its end is seen to be as indexed (an edit in its middle
// changes the input's stamps); the rest, or all of it, is read and
// written a block at a time.
static write_result write_record(input_file *input, output_file *output, const pass_settings *settings,
                                 const record &r, int64_t end)
{
    write_result failed = WRITE_OK;
    int64_t done = 0;
    char before = 0;
    // Its last two bytes are read through the block, which settings may
    // make smaller than that.
    int64_t at = output->handed_over + static_cast<int64_t>(output->buffered);
    if (copied_inside(output, settings, r, at) && settings->block_capacity >= 2 &&
        !input_holds(input, r.start, static_cast<size_t>(r.size))) {
        int64_t from = r.size > 1 ? r.size - 2 : 0;
        const char *tail = read_record(input, settings, r, from, static_cast<size_t>(r.size - from), 0,
                                       r.start + r.size, &failed);
        if (tail == nullptr)
            return failed;
        before = r.size > 1 ? tail[0] : '\0';  // the byte ahead of a last piece of one byte
        int64_t copied = output_copy(output, input, r.start, r.size);
        if (copied == -1)
            return WRITE_OUTPUT_ERROR;
        done = copied > 0 ? copied : 0;
    }
    return copy_through_block(input, output, settings, r, done, r.size, before, end);
}

// A large file output is written on several threads: the output is cut
// into one share per thread, on page bounds, and each thread gathers its
// records' bytes in a block of its own and writes them at their offsets,
// a block at a time.  A failure in one stops the others.
//
// The gathered block starts and ends on the output's bounds of the
// block's size (but at the share's edges), and is written whole: a bound
// of the page cache written in two pieces, or off its bounds, costs ext4
// a third more than one written at once, since it then has the file's
// pages in small runs.  A piece is read straight into the block, or, a
// record's short end, through the input's block.
struct gathered {
    output_file *output;
    char *block;
    int64_t at;     // the offset of the next byte
    size_t filled;  // the bytes before it, in the block and not yet written
};

struct write_share {
    input_file input;  // the input, seen through a block of the share's own
    gathered out;
    const line_index *index;
    const write_order *order;
    const char *line_end;
    const pass_settings *settings;
    int64_t from;  // its bytes of the output
    int64_t to;
    int64_t written;  // bytes it wrote
    write_result result;
    int error;  // where result tells of one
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

// Room in the block up to the output's next bound.
static size_t room_in(const gathered *out, size_t capacity)
{
    return capacity - static_cast<size_t>(out->at % static_cast<int64_t>(capacity));
}

// Writes the block out, if it holds anything.
static int write_gathered(gathered *out)
{
    if (out->filled == 0)
        return 0;
    int written = output_write_at(out->output, out->block, out->filled, out->at - static_cast<int64_t>(out->filled));
    out->filled = 0;
    return written;
}

// Counts size bytes put at the block's end, and writes the block out once
// they reach a bound.
static int gather(gathered *out, size_t size, size_t capacity)
{
    out->filled += size;
    out->at += static_cast<int64_t>(size);
    return out->at % static_cast<int64_t>(capacity) == 0 ? write_gathered(out) : 0;
}

// A record's short last piece is read through the input's block, with
// what follows it, where the next short record often stands.
static bool read_through_input_block(const input_file *input, const record &r, int64_t from, size_t size,
                                     size_t capacity)
{
    return (from + static_cast<int64_t>(size) == r.size && size < capacity / 8) ||
           input_holds(input, r.start + from, size);
}

// The record's bytes from done to to gathered, each piece checked
// against the index.  before is the record's byte ahead of done, 0 at
// its start.
static write_result gather_record(write_share *share, const record &r, int64_t done, int64_t to, char before)
{
    const size_t capacity = share->settings->block_capacity;
    gathered *out = &share->out;
    while (done < to) {
        size_t room = room_in(out, capacity);
        size_t piece = to - done < static_cast<int64_t>(room) ? static_cast<size_t>(to - done) : room;
        char *place = out->block + out->filled;
        if (read_through_input_block(&share->input, r, done, piece, capacity)) {
            write_result failed = WRITE_OK;
            const char *bytes = read_record(&share->input, share->settings, r, done, piece, before,
                                            share->index->end, &failed);
            if (bytes == nullptr)
                return failed;
            memcpy(place, bytes, piece);
        } else {
            int64_t got = input_read_at(&share->input, share->settings, place, piece, r.start + done);
            if (got < 0)
                return WRITE_READ_ERROR;
            if (static_cast<size_t>(got) < piece || !as_indexed(place, piece, done, before, r))
                return WRITE_CHANGED;
        }
        before = place[piece - 1];
        if (gather(out, piece, capacity) != 0)
            return WRITE_OUTPUT_ERROR;
        done += static_cast<int64_t>(piece);
    }
    return WRITE_OK;
}

// The line end after a record without one, or the share's part of it.
static int gather_line_end(write_share *share, const char *bytes, size_t size)
{
    const size_t capacity = share->settings->block_capacity;
    for (size_t k = 0; k < size; k++) {
        share->out.block[share->out.filled] = bytes[k];
        if (gather(&share->out, 1, capacity) != 0)
            return -1;
    }
    return 0;
}

// The share's part of the record at offset at of the output.
static write_result write_share_of_record(write_share *share, const record &r, int64_t at)
{
    int64_t from = larger(share->from - at, 0);
    int64_t to = smaller(share->to - at, r.size);
    char before = 0;
    if (from > 0) {
        // The byte ahead tells a CR LF that the share's first piece ends.
        write_result failed = WRITE_OK;
        const char *ahead = read_record(&share->input, share->settings, r, from - 1, 1, 0, share->index->end, &failed);
        if (ahead == nullptr)
            return failed;
        before = *ahead;
    }
    return gather_record(share, r, from, to, before);
}

static void write_share_work(void *argument)
{
    auto *share = static_cast<write_share *>(argument);
    const write_order *order = share->order;
    const size_t line_end_size = strlen(share->line_end);
    gathered *out = &share->out;
    int64_t written_out = share->from;
    int64_t at = 0;  // where the record written next stands in the output
    for (int32_t i = 0; i < order->count && at < share->to && share->result == WRITE_OK; i++) {
        if (write_failed.load())
            return;
        record r = record_at(share->index, order->record[i]);
        if (at + r.size > share->from)
            share->result = write_share_of_record(share, r, at);
        at += r.size;
        if (share->result == WRITE_OK && !r.terminated && i + 1 < order->count) {
            int64_t from = larger(share->from - at, 0);
            int64_t to = smaller(share->to - at, static_cast<int64_t>(line_end_size));
            if (from < to && gather_line_end(share, share->line_end + from, static_cast<size_t>(to - from)) != 0)
                share->result = WRITE_OUTPUT_ERROR;
            at += static_cast<int64_t>(line_end_size);
        }
        int64_t handed_over = out->at - static_cast<int64_t>(out->filled);
        if (handed_over - written_out >= WRITE_OUT_STEP) {
            output_start_write_out(out->output, written_out, handed_over - written_out);
            written_out = handed_over;
        }
    }
    // What the block holds at the share's end is written too.
    if (share->result == WRITE_OK && write_gathered(out) != 0)
        share->result = WRITE_OUTPUT_ERROR;
    share->written = out->at - static_cast<int64_t>(out->filled) - share->from;
    if (share->result != WRITE_OK) {
        share->error = errno;
        write_failed.store(true);
    }
}

static write_result write_in_shares(input_file *input, output_file *output, const line_index *index,
                                    const write_order *order, const char *line_end, const pass_settings *settings,
                                    int64_t size)
{
    const int count = settings->write_threads < MAX_WRITE_THREADS ? settings->write_threads : MAX_WRITE_THREADS;
    // Shares of a large output start on page bounds, so that no page is
    // written by two threads.
    const int64_t bound = size / count >= int64_t{64} * 1024 ? 4096 : 1;
    write_failed.store(false);
    for (int k = 0; k < count; k++) {
        write_share *share = &write_shares[k];
        share->input = *input;
        share->input.block = share_blocks[k];
        share->input.block_start = 0;
        share->input.block_size = 0;
        share->index = index;
        share->order = order;
        share->line_end = line_end;
        share->settings = settings;
        share->from = size / count * k / bound * bound;
        share->to = k + 1 < count ? size / count * (k + 1) / bound * bound : size;
        share->out = gathered{output, share_blocks[MAX_WRITE_THREADS + k], share->from, 0};
        share->written = 0;
        share->result = WRITE_OK;
        share->error = 0;
    }
    run_shares(write_share_work, write_shares, count);
    // Where shares failed, the first one's reason is told.
    write_result result = WRITE_OK;
    int error = 0;
    for (int k = 0; k < count; k++) {
        output->handed_over += write_shares[k].written;
        if (result == WRITE_OK && write_shares[k].result != WRITE_OK) {
            result = write_shares[k].result;
            error = write_shares[k].error;
        }
    }
    errno = error;
    return result;
}

// Where blocks are shared only on their bounds, whether most of the
// output can be copied so: then it is written in order, on one thread.
static bool mostly_shared(const output_file *output, const line_index *index, const write_order *order,
                          size_t line_end_size, const pass_settings *settings, int64_t size)
{
    if (settings->kernel_copy_bound <= 1)
        return false;
    int64_t at = 0;
    int64_t shared = 0;
    for (int32_t i = 0; i < order->count; i++) {
        record r = record_at(index, order->record[i]);
        shared += copied_inside(output, settings, r, at) ? r.size : 0;
        at += r.size + (!r.terminated && i + 1 < order->count ? static_cast<int64_t>(line_end_size) : 0);
    }
    return shared >= size - shared;
}

write_result write_shortest_first(input_file *input, output_file *output, const line_index *index,
                                  const write_order *order, const char *line_end, const pass_settings *settings)
{
    size_t line_end_size = strlen(line_end);
    int64_t size = output_size(index, order, line_end_size);
    if (settings->write_threads > 1 && output_at_offsets(output) && size > 0 && size >= settings->write_threads_from &&
        !mostly_shared(output, index, order, line_end_size, settings, size)) {
        int begun = output_begin_at_offsets(output);
        if (begun < 0)
            return WRITE_OUTPUT_ERROR;
        if (begun == 0)
            return write_in_shares(input, output, index, order, line_end, settings, size);
    }
    for (int32_t i = 0; i < order->count; i++) {
        record r = record_at(index, order->record[i]);
        write_result written = write_record(input, output, settings, r, index->end);
        if (written != WRITE_OK)
            return written;
        // Two lines never run together: a line without a newline gets
        // one unless it ends the output, as it ended the input.
        if (!r.terminated && i + 1 < order->count && output_write(output, line_end, line_end_size) != 0)
            return WRITE_OUTPUT_ERROR;
    }
    return WRITE_OK;
}
