#include "linesort/line_index.h"

#include <cstring>

index_result build_line_index(input_file *input, line_index *index)
{
    int32_t count = 0;
    int64_t offset = 0;        // of the block being read
    int64_t record_start = 0;  // of the record not yet ended
    char before = 0;           // its last byte in an earlier block
    bool more = false;         // input follows record MAX_RECORDS
    index->count = 0;
    index->unterminated_last = false;
    // A stream is read once: what it gives is indexed as it is copied,
    // and the copy is read again in its place.
    const bool stream = input->stream;
    if (stream && start_copy(input) != 0)
        return INDEX_COPY_ERROR;
    // A file's size is known: reading up to it, and not past, spares the
    // read that would only find its end (one that grows meanwhile
    // changes its stamps).  Files of /proc and the like say 0, whatever
    // they hold, and are read to their end.
    bool sized = input->facts.kind == KIND_FILE && input->facts.size > 0;
    for (;;) {
        size_t ask = input->block_capacity;
        if (sized && input->facts.size - offset < static_cast<int64_t>(ask))
            ask = static_cast<size_t>(input->facts.size - offset);
        if (ask == 0)
            break;
        int64_t got = stream ? stream_fill(input, offset) : input_fill(input, offset, ask);
        // A stream that gave bytes and then reads as empty has ended,
        // said so or not; one that has given none may have a writer
        // still to come, and taking it as empty would empty the output.
        if (got == PLATFORM_END_UNTOLD) {
            if (offset == 0)
                return INDEX_END_UNTOLD;
            got = 0;
        }
        if (got < 0)
            return INDEX_READ_ERROR;
        if (got == 0)
            break;
        const char *block = input->block;
        const char *p = block;
        const char *end = block + got;
        while (p < end) {
            if (count == MAX_RECORDS) {
                more = true;
                break;
            }
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (nl == nullptr) {
                before = end[-1];
                break;
            }
            int64_t record_end = offset + (nl + 1 - block);
            index->start[count] = record_start;
            index->length[count] = record_end - record_start - line_end_extra(p, nl + 1 - p, before);
            count++;
            record_start = record_end;
            before = 0;
            p = nl + 1;
        }
        if (stream) {
            // Past record MAX_RECORDS, one byte tells that more follows.
            size_t keep = more ? static_cast<size_t>(p + 1 - block) : static_cast<size_t>(got);
            if (keep_in_copy(input, keep) != 0)
                return INDEX_COPY_ERROR;
            if (more)
                break;
            offset += got;
            continue;  // a pipe gives what it has, and ends only with 0
        }
        offset += got;
        // A read gives fewer bytes than asked only at the input's end.
        if (more || got < static_cast<int64_t>(ask) || (sized && offset == input->facts.size))
            break;
        if (count == MAX_RECORDS) {
            // Record MAX_RECORDS ends with the block: the size, or for a
            // device one byte more, tells whether input follows, and the
            // block stays as it is.
            if (sized) {
                more = offset < input->facts.size;
                break;
            }
            char probe;
            int64_t next = input->read_at(input->handle, &probe, 1, offset);
            if (next < 0)
                return INDEX_READ_ERROR;
            more = next > 0;
            break;
        }
    }
    if (stream && finish_copy(input) != 0)
        return INDEX_COPY_ERROR;
    index->count = count;
    index->end = record_start;
    if (more)
        return INDEX_TRUNCATED;
    if (offset > record_start) {
        // The input ends without a newline: its last line is a record.
        index->start[count] = record_start;
        index->length[count] = offset - record_start;
        index->count = count + 1;
        index->end = offset;
        index->unterminated_last = true;
    }
    return INDEX_OK;
}
