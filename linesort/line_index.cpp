// The first pass: the scanner, which finds the records in the input's
// bytes, and the two readers that give it those bytes, a file read at
// offsets and a stream copied as it is read.
#include "linesort/line_index.h"

#include <atomic>
#include <cstring>

#include "linesort/input_file.h"
#include "linesort/shares.h"

// An index of records from offset on, the first of them starting there,
// after before, the byte ahead of it (0 at the input's start).
static void scan_start_at(line_index *index, line_scan *scan, int64_t offset, char before)
{
    index->count = 0;
    index->end = offset;
    index->unterminated_last = false;
    *scan = line_scan{offset, offset, before};
}

void scan_start(line_index *index, line_scan *scan)
{
    scan_start_at(index, scan, 0, 0);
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
static index_outcome index_stream(input_file *input, line_index *index, line_scan *scan,
                                  const pass_settings *settings)
{
    int error = start_copy(input);
    if (error != 0)
        return {INDEX_COPY_ERROR, error};
    bool more = false;
    while (!more) {
        // A pipe gives what it has, and ends only with 0.
        input_read read = stream_fill(input, settings, scan->offset);
        if (read.error != 0)
            return {INDEX_READ_ERROR, read.error};
        // A stream that gave bytes and then reads as empty has ended,
        // said so or not; one that has given none may have a writer
        // still to come, and taking it as empty would empty the output.
        if (read.got == PLATFORM_END_UNTOLD) {
            if (scan->offset == 0)
                return {INDEX_END_UNTOLD, 0};
            read.got = 0;
        }
        if (read.got == 0)
            break;
        size_t taken = scan_bytes(index, scan, input->block, static_cast<size_t>(read.got));
        more = taken < static_cast<size_t>(read.got);
        error = keep_in_copy(input, more ? taken + 1 : static_cast<size_t>(read.got));
        if (error != 0)
            return {INDEX_COPY_ERROR, error};
    }
    error = finish_copy(input);
    if (error != 0)
        return {INDEX_COPY_ERROR, error};
    return {more ? INDEX_TRUNCATED : INDEX_OK, 0};
}

// A large file is scanned on several threads after its first block: the
// rest is cut into one share per thread, each read through a block of
// its own into an index of its own, and the shares' records are joined
// in order.  A share stops once it holds MAX_RECORDS, or once the shares
// before it hold that many together, or once any read failed.
struct scan_share {
    const input_file *input;
    const pass_settings *settings;
    int number;
    int64_t from;  // the bytes it scans
    int64_t to;
    char *block;
    line_index index;
    line_scan scan;
    std::atomic<int32_t> found;  // records in its index so far
    bool cut_short;              // the input ended before to
    int error;                   // of a read that failed, else 0
};

static_assert(MAX_SCAN_THREADS <= MAX_SHARES, "a share for each scan thread");
static scan_share shares[MAX_SCAN_THREADS];
static char share_blocks[MAX_SCAN_THREADS][INPUT_BLOCK_SIZE];
static std::atomic<bool> share_failed;

static bool shares_before_are_full(int number)
{
    int32_t found = 0;
    for (int k = 0; k < number; k++)
        found += shares[k].found.load(std::memory_order_acquire);
    return found >= MAX_RECORDS;
}

static void fail_share(scan_share *share, int error)
{
    share->error = error;
    share_failed.store(true);
}

static void scan_share_work(void *argument)
{
    auto *share = static_cast<scan_share *>(argument);
    const pass_settings *settings = share->settings;
    // The byte ahead of the share tells a CR LF from a newline alone.
    char before = 0;
    input_read read = input_read_at(share->input, &before, 1, share->from - 1);
    scan_start_at(&share->index, &share->scan, share->from, before);
    if (read.error != 0) {
        fail_share(share, read.error);
        return;
    }
    if (read.got == 0) {  // the input ends before the share
        share->cut_short = true;
        return;
    }
    while (share->scan.offset < share->to && !share_failed.load() && !shares_before_are_full(share->number)) {
        int64_t left = share->to - share->scan.offset;
        size_t ask = left < static_cast<int64_t>(settings->block_capacity) ? static_cast<size_t>(left)
                                                                           : settings->block_capacity;
        read = input_read_at(share->input, share->block, ask, share->scan.offset);
        if (read.error != 0) {
            fail_share(share, read.error);
            return;
        }
        size_t taken = scan_bytes(&share->index, &share->scan, share->block, static_cast<size_t>(read.got));
        share->found.store(share->index.count, std::memory_order_release);
        if (taken < static_cast<size_t>(read.got))
            return;
        if (read.got < static_cast<int64_t>(ask)) {
            share->cut_short = true;
            return;
        }
    }
}

// Adds the shares' records to the index, in order, as if scanned there:
// a record that began in a share before is given its true start.
static index_outcome join_shares(line_index *index, line_scan *scan, int count, int64_t size)
{
    for (int k = 0; k < count && index->count < MAX_RECORDS; k++) {
        const scan_share *share = &shares[k];
        for (int32_t r = 0; r < share->index.count && index->count < MAX_RECORDS; r++) {
            int32_t c = index->count++;
            index->start[c] = scan->record_start;
            index->length[c] = share->index.length[r] + (share->index.start[r] - scan->record_start);
            scan->record_start = r + 1 < share->index.count ? share->index.start[r + 1] : share->index.end;
        }
        scan->offset = share->scan.offset;
        if (share->cut_short)
            break;
    }
    index->end = scan->record_start;
    if (index->count < MAX_RECORDS)
        return {INDEX_OK, 0};
    scan->offset = scan->record_start;
    return {scan->record_start < size ? INDEX_TRUNCATED : INDEX_OK, 0};
}

static index_outcome index_in_shares(input_file *input, line_index *index, line_scan *scan,
                                    const pass_settings *settings)
{
    const int count = settings->scan_threads < MAX_SCAN_THREADS ? settings->scan_threads : MAX_SCAN_THREADS;
    const int64_t from = scan->offset;
    const int64_t size = input->facts.size;
    const int64_t share_size = (size - from + count - 1) / count;
    share_failed.store(false);
    for (int k = 0; k < count; k++) {
        scan_share *share = &shares[k];
        share->input = input;
        share->settings = settings;
        share->number = k;
        share->from = from + share_size * k < size ? from + share_size * k : size;
        share->to = share->from + share_size < size ? share->from + share_size : size;
        share->block = share_blocks[k];
        share->index.count = 0;
        share->scan = line_scan{share->from, share->from, 0};
        share->found.store(0);
        share->cut_short = false;
        share->error = 0;
    }
    run_shares(scan_share_work, shares, count);
    for (int k = 0; k < count; k++) {
        if (shares[k].error != 0)
            return {INDEX_READ_ERROR, shares[k].error};
    }
    return join_shares(index, scan, count, size);
}

// Whether what follows the first block is scanned on threads: a file of
// known size, with enough of it left.
static bool scan_on_threads(const input_file *input, const line_index *index, const line_scan *scan,
                            const pass_settings *settings)
{
    int64_t left = input->facts.size - scan->offset;
    return input->facts.kind == KIND_FILE && settings->scan_threads > 1 && index->count < MAX_RECORDS && left > 0 &&
           left >= settings->scan_threads_from;
}

// Record MAX_RECORDS ends where the block does: the size, or for a device
// one byte more, tells whether input follows.  The block stays as it is.
static index_outcome more_after(const input_file *input, const line_scan *scan, bool sized)
{
    if (sized)
        return {scan->offset < input->facts.size ? INDEX_TRUNCATED : INDEX_OK, 0};
    char probe;
    input_read next = input_read_at(input, &probe, 1, scan->offset);
    if (next.error != 0)
        return {INDEX_READ_ERROR, next.error};
    return {next.got > 0 ? INDEX_TRUNCATED : INDEX_OK, 0};
}

// A file is read at offsets, a block at a time.  Its size is known:
// reading up to it, and not past, spares the read that would only find
// its end (one that grows meanwhile changes its stamps).  Files of /proc
// and the like say 0, whatever they hold, and are read to their end, as
// devices are.
static index_outcome index_file(input_file *input, line_index *index, line_scan *scan,
                               const pass_settings *settings)
{
    const bool sized = input->facts.kind == KIND_FILE && input->facts.size > 0;
    const int64_t size = input->facts.size;
    for (;;) {
        size_t ask = settings->block_capacity;
        if (sized && size - scan->offset < static_cast<int64_t>(ask))
            ask = static_cast<size_t>(size - scan->offset);
        if (ask == 0)
            return {INDEX_OK, 0};
        input_read read = input_fill(input, scan->offset, ask);
        if (read.error != 0)
            return {INDEX_READ_ERROR, read.error};
        if (scan_bytes(index, scan, input->block, static_cast<size_t>(read.got)) < static_cast<size_t>(read.got))
            return {INDEX_TRUNCATED, 0};
        // A read gives fewer bytes than asked only at the input's end.
        if (read.got < static_cast<int64_t>(ask))
            return {INDEX_OK, 0};
        // After the first block, a large rest is scanned on threads.
        if (scan->offset == read.got && sized && scan_on_threads(input, index, scan, settings))
            return index_in_shares(input, index, scan, settings);
        if (index->count == MAX_RECORDS)
            return more_after(input, scan, sized);
    }
}

index_outcome build_line_index(input_file *input, line_index *index, const pass_settings *settings)
{
    line_scan scan;
    scan_start(index, &scan);
    index_outcome indexed = input->stream ? index_stream(input, index, &scan, settings)
                                          : index_file(input, index, &scan, settings);
    if (indexed.result == INDEX_OK)
        scan_finish(index, &scan);
    return indexed;
}
