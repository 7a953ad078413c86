#include "shortest_first.h"

#include <cstring>

#include "platform.h"

// The earliest of the shortest records not yet written, or -1 when every
// record is written.  Subtracting 1 turns the written mark into the
// largest key, so one unsigned compare both skips written records and
// keeps the earliest among equals.
static int32_t select_shortest(const line_index *index)
{
    uint64_t best_key = UINT64_MAX;
    int32_t best = -1;
    for (int32_t k = 0; k < index->count; k++) {
        uint64_t key = static_cast<uint64_t>(index->length[k]) - 1;
        if (key < best_key) {
            best_key = key;
            best = k;
        }
    }
    return best;
}

// Copies the record of length want that starts at the input's current
// place, checking that it still has that length and still ends as it
// did.  An unchanged record has at most want + 1 bytes (a CR LF end), so
// no more are asked for.
static write_result copy_record(FILE *input, FILE *output, char *buffer,
                                int64_t want, bool terminated)
{
    int64_t size = 0;  // bytes of the record read so far
    char before = 0;   // the last of them
    for (;;) {
        int64_t room = want + 1 - size;
        size_t ask = room < LINE_BUFFER_SIZE ? static_cast<size_t>(room) : LINE_BUFFER_SIZE;
        size_t got = fread(buffer, 1, ask, input);
        const char *nl = static_cast<const char *>(memchr(buffer, '\n', got));
        size_t piece = nl != nullptr ? static_cast<size_t>(nl + 1 - buffer) : got;
        if (nl != nullptr) {
            int64_t extra = line_end_extra(buffer, static_cast<int64_t>(piece), before);
            if (!terminated || size + static_cast<int64_t>(piece) - extra != want)
                return WRITE_CHANGED;
        } else if (got < ask) {
            if (ferror(input))
                return WRITE_READ_ERROR;
            if (terminated || size + static_cast<int64_t>(got) != want)
                return WRITE_CHANGED;  // the input ends where it did not
        } else if (size + static_cast<int64_t>(got) > want) {
            return WRITE_CHANGED;  // no newline where one had to be
        }
        if (piece > 0 && fwrite(buffer, 1, piece, output) != piece)
            return WRITE_OUTPUT_ERROR;
        if (nl != nullptr || got < ask)
            return WRITE_OK;
        size += static_cast<int64_t>(got);
        before = buffer[got - 1];
    }
}

write_result write_shortest_first(FILE *input, FILE *output, line_index *index,
                                  char *buffer, const char *line_end)
{
    int32_t waiting = 0;
    for (int32_t k = 0; k < index->count; k++)
        waiting += index->length[k] != 0;

    for (; waiting > 0; waiting--) {
        int32_t best = select_shortest(index);
        if (platform_seek(input, index->start[best]) != 0)
            return WRITE_SEEK_ERROR;
        bool terminated = best != index->count - 1 || !index->unterminated_last;
        write_result copied = copy_record(input, output, buffer, index->length[best], terminated);
        if (copied != WRITE_OK)
            return copied;
        // Two lines never run together: a line without a newline gets
        // one unless it ends the output, as it ended the input.
        if (!terminated && waiting > 1 && fputs(line_end, output) == EOF)
            return WRITE_OUTPUT_ERROR;
        index->length[best] = 0;
    }
    return WRITE_OK;
}
