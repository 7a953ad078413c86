// The first pass: the scanner, which finds the records in the input's
// bytes, and the two readers that give it those bytes, a file read at
// offsets and a stream copied as it is read.
#include "linesort/line_index.h"

#include <cstring>

#include "linesort/files.h"

void scan_start(line_index *index, line_scan *scan)
{
    index->count = 0;
    index->end = 0;
    index->unterminated_last = false;
    *scan = line_scan{0, 0, 0};
}

size_t scan_bytes(line_index *index, line_scan *scan, const char *bytes, size_t size)
{
    const char *p = bytes;
    const char *end = bytes + size;
    while (p < end && index->count < MAX_RECORDS) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
            scan->before = end[-1];
            p = end;
            break;
        }
        int64_t record_end = scan->offset + (nl + 1 - bytes);
        int32_t k = index->count++;
        index->start[k] = scan->record_start;
        index->length[k] = record_end - scan->record_start - line_end_extra(p, nl + 1 - p, scan->before);
        scan->record_start = record_end;
        scan->before = 0;
        p = nl + 1;
    }
    size_t taken = static_cast<size_t>(p - bytes);
    scan->offset += static_cast<int64_t>(taken);
    index->end = scan->record_start;
    return taken;
}

void scan_finish(line_index *index, const line_scan *scan)
{
    index->end = scan->record_start;
    if (scan->offset > scan->record_start && index->count < MAX_RECORDS) {
        int32_t k = index->count++;
        index->start[k] = scan->record_start;
        index->length[k] = scan->offset - scan->record_start;
        index->end = scan->offset;
        index->unterminated_last = true;
    }
}

// A stream is read once: what it gives is indexed as it is copied, and
// the copy is read again in its place.  Past record MAX_RECORDS, one
// byte tells that more follows, and only it is kept.
static index_result index_stream(input_file *input, line_index *index, line_scan *scan,
                                 const pass_settings *settings)
{
    if (start_copy(input) != 0)
        return INDEX_COPY_ERROR;
    bool more = false;
    while (!more) {
        // A pipe gives what it has, and ends only with 0.
        int64_t got = stream_fill(input, settings, scan->offset);
        if (got < 0)
            return INDEX_READ_ERROR;
        if (got == 0)
            break;
        size_t taken = scan_bytes(index, scan, input->block, static_cast<size_t>(got));
        more = taken < static_cast<size_t>(got);
        if (keep_in_copy(input, more ? taken + 1 : static_cast<size_t>(got)) != 0)
            return INDEX_COPY_ERROR;
    }
    if (finish_copy(input) != 0)
        return INDEX_COPY_ERROR;
    return more ? INDEX_TRUNCATED : INDEX_OK;
}

// A file is read at offsets, a block at a time.  Its size is known:
// reading up to it, and not past, spares the read that would only find
// its end (one that grows meanwhile changes its stamps).  Files of /proc
// and the like say 0, whatever they hold, and are read to their end, as
// devices are.
static index_result index_file(input_file *input, line_index *index, line_scan *scan,
                               const pass_settings *settings)
{
    const bool sized = input->facts.kind == KIND_FILE && input->facts.size > 0;
    const int64_t size = input->facts.size;
    for (;;) {
        size_t ask = settings->block_capacity;
        if (sized && size - scan->offset < static_cast<int64_t>(ask))
            ask = static_cast<size_t>(size - scan->offset);
        if (ask == 0)
            return INDEX_OK;
        int64_t got = input_fill(input, settings, scan->offset, ask);
        if (got < 0)
            return INDEX_READ_ERROR;
        if (scan_bytes(index, scan, input->block, static_cast<size_t>(got)) < static_cast<size_t>(got))
            return INDEX_TRUNCATED;
        // A read gives fewer bytes than asked only at the input's end.
        if (got < static_cast<int64_t>(ask))
            return INDEX_OK;
        if (index->count == MAX_RECORDS) {
            // Record MAX_RECORDS ends with the block: the size, or for a
            // device one byte more, tells whether input follows, and the
            // block stays as it is.
            if (sized)
                return scan->offset < size ? INDEX_TRUNCATED : INDEX_OK;
            char probe;
            int64_t next = settings->read_at(input->handle, &probe, 1, scan->offset);
            if (next < 0)
                return INDEX_READ_ERROR;
            return next > 0 ? INDEX_TRUNCATED : INDEX_OK;
        }
    }
}

index_result build_line_index(input_file *input, line_index *index, const pass_settings *settings)
{
    line_scan scan;
    scan_start(index, &scan);
    index_result result = input->stream ? index_stream(input, index, &scan, settings)
                                        : index_file(input, index, &scan, settings);
    if (result == INDEX_OK)
        scan_finish(index, &scan);
    return result;
}
