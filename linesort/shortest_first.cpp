// The writing pass: the records of the index, in the order given, read
// again from the input and written to the output, each checked to be
// what the first pass indexed.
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
    // Records follow each other without a gap: all of them, the most
    // often written, take the input's bytes up to the end of the last.
    int64_t size = order->count == index->count && index->count > 0 ? index->end - index->start[0] : 0;
    for (int32_t i = 0; order->count != index->count && i < order->count; i++)
        size += record_size(index, order->record[i]);
    return size + (last_line_moves(index, order) ? static_cast<int64_t>(line_end_size) : 0);
}

// A record as it was indexed: one newline, at its end, or none at all,
// and its length.
struct record_shape {
    int64_t size;
    int64_t length;
    bool terminated;
};

static bool is_record(const char *bytes, const record_shape &shape)
{
    const char *nl = static_cast<const char *>(memchr(bytes, '\n', static_cast<size_t>(shape.size)));
    if (!shape.terminated)
        return nl == nullptr && shape.size == shape.length;
    return nl == bytes + shape.size - 1 && shape.size - line_end_extra(bytes, shape.size, 0) == shape.length;
}

// A record short enough for the block: from the bytes already there, or
// read again with what follows it.
static write_result copy_short(input_file *input, output_file *output, int64_t start,
                               const record_shape &shape, int64_t end)
{
    const char *bytes = input_bytes(input, start, static_cast<size_t>(shape.size), end);
    if (bytes == nullptr)
        return errno == 0 ? WRITE_CHANGED : WRITE_READ_ERROR;
    if (!is_record(bytes, shape))
        return WRITE_CHANGED;
    if (output_write(output, bytes, static_cast<size_t>(shape.size)) != 0)
        return WRITE_OUTPUT_ERROR;
    return WRITE_OK;
}

// Whether a record's last two bytes end it as indexed: with its newline
// (after a CR where that was counted), or without one.
static bool ends_as_indexed(const char *tail, const record_shape &shape)
{
    if (!shape.terminated)
        return tail[1] != '\n' && shape.size == shape.length;
    return tail[1] == '\n' && shape.size - line_end_extra(tail, 2, 0) == shape.length;
}

// A long record (two bytes or more): copied inside the system where the
// files allow it, once its end is seen to be as indexed (an edit in its
// middle changes the input's stamps); otherwise, and for what the system
// did not copy, read and written a block at a time.
static write_result copy_long(input_file *input, output_file *output, int64_t start,
                              const record_shape &shape)
{
    char tail[2];
    int64_t got = input->read_at(input->handle, tail, sizeof tail, start + shape.size - 2);
    if (got < 0)
        return WRITE_READ_ERROR;
    if (got < 2 || !ends_as_indexed(tail, shape))
        return WRITE_CHANGED;
    int64_t copied = output_copy(output, input, start, shape.size);
    if (copied == -1)
        return WRITE_OUTPUT_ERROR;
    for (int64_t done = copied > 0 ? copied : 0; done < shape.size;) {
        int64_t left = shape.size - done;
        size_t piece = left < static_cast<int64_t>(input->block_capacity) ? static_cast<size_t>(left)
                                                                          : input->block_capacity;
        got = input_fill(input, start + done, piece);
        if (got < 0)
            return WRITE_READ_ERROR;
        if (static_cast<size_t>(got) < piece)
            return WRITE_CHANGED;
        done += static_cast<int64_t>(piece);
        // The record's one newline is its last byte, where it has one.
        const char *nl = static_cast<const char *>(memchr(input->block, '\n', piece));
        const char *last = shape.terminated && done == shape.size ? input->block + piece - 1 : nullptr;
        if (nl != last)
            return WRITE_CHANGED;
        if (output_write(output, input->block, piece) != 0)
            return WRITE_OUTPUT_ERROR;
    }
    return WRITE_OK;
}

// All the records stand in the block as the first pass read them: they
// are written from there, in pieces, with no copy and nothing to check,
// records that follow each other in both orders as one piece.
static write_result write_from_block(input_file *input, output_file *output, line_index *index,
                                     const write_order *order, const char *line_end)
{
    static platform_piece pieces[MAX_RECORDS + 1];  // and the one line end that may be added
    int32_t count = 0;
    for (int32_t i = 0; i < order->count; i++) {
        int32_t k = order->record[i];
        const char *bytes = input->block + (index->start[k] - input->block_start);
        size_t size = static_cast<size_t>(record_size(index, k));
        if (count > 0 && pieces[count - 1].bytes + pieces[count - 1].size == bytes)
            pieces[count - 1].size += size;
        else
            pieces[count++] = {bytes, size};
        if (k == index->count - 1 && index->unterminated_last && i + 1 < order->count)
            pieces[count++] = {line_end, strlen(line_end)};
    }
    if (output_write_pieces(output, pieces, count) != 0)
        return WRITE_OUTPUT_ERROR;
    for (int32_t i = 0; i < order->count; i++)
        index->length[order->record[i]] = 0;
    return WRITE_OK;
}

write_result write_shortest_first(input_file *input, output_file *output, line_index *index,
                                  const write_order *order, const char *line_end)
{
    if (index->count > 0 && index->start[0] >= input->block_start &&
        index->end <= input->block_start + static_cast<int64_t>(input->block_size))
        return write_from_block(input, output, index, order, line_end);
    size_t line_end_size = strlen(line_end);
    for (int32_t i = 0; i < order->count; i++) {
        int32_t k = order->record[i];
        record_shape shape = {record_size(index, k), index->length[k],
                              k != index->count - 1 || !index->unterminated_last};
        bool is_long = shape.size >= 2 && (shape.size >= output->kernel_copy_from ||
                                           shape.size > static_cast<int64_t>(input->block_capacity));
        write_result copied = is_long ? copy_long(input, output, index->start[k], shape)
                                      : copy_short(input, output, index->start[k], shape, index->end);
        if (copied != WRITE_OK)
            return copied;
        // Two lines never run together: a line without a newline gets
        // one unless it ends the output, as it ended the input.
        if (!shape.terminated && i + 1 < order->count && output_write(output, line_end, line_end_size) != 0)
            return WRITE_OUTPUT_ERROR;
        index->length[k] = 0;
    }
    return WRITE_OK;
}
