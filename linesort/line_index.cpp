#include "line_index.h"

#include <cstring>

#include "platform.h"

index_result build_line_index(FILE *input, line_index *index, char *buffer)
{
    int64_t record_start = platform_tell(input);
    if (record_start < 0)
        return INDEX_READ_ERROR;

    int32_t count = 0;
    int64_t record_size = 0;  // bytes of the current record so far
    char before = 0;          // its last byte in an earlier block
    bool more = false;        // input follows record MAX_RECORDS
    while (!more) {
        size_t got = fread(buffer, 1, LINE_BUFFER_SIZE, input);
        if (got == 0)
            break;
        if (count == MAX_RECORDS) {
            more = true;
            break;
        }
        const char *p = buffer;
        const char *end = buffer + got;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
            if (nl == nullptr) {
                record_size += end - p;
                before = end[-1];
                break;
            }
            int64_t piece = nl + 1 - p;
            record_size += piece;
            index->start[count] = record_start;
            index->length[count] = record_size - line_end_extra(p, piece, before);
            count++;
            record_start += record_size;
            record_size = 0;
            before = 0;
            p = nl + 1;
            if (count == MAX_RECORDS && p < end) {
                more = true;
                break;
            }
        }
    }
    index->count = count;
    index->unterminated_last = false;
    if (ferror(input))
        return INDEX_READ_ERROR;
    if (more)
        return INDEX_TRUNCATED;
    if (record_size > 0) {
        // The input ends without a newline: its last line is a record.
        index->start[count] = record_start;
        index->length[count] = record_size;
        index->count = count + 1;
        index->unterminated_last = true;
    }
    return INDEX_OK;
}
