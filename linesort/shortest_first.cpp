// The writing pass: the records of the index, in the order given, each
// read again from the input through read_record, which checks that it
// is what the first pass indexed, and written to the output.
#include "linesort/shortest_first.h"

#include <cerrno>
#include <cstring>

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
    if (output->kernel_copy && r.size >= settings->kernel_copy_from && settings->block_capacity >= 2 &&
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
    while (done < r.size) {
        int64_t left = r.size - done;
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

write_result write_shortest_first(input_file *input, output_file *output, const line_index *index,
                                  const write_order *order, const char *line_end, const pass_settings *settings)
{
    size_t line_end_size = strlen(line_end);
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
