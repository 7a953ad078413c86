// The first pass: the scanner, which finds the records in the input's
// bytes, and the readers that give it those bytes: a file read at
// offsets, a block at a time on one thread or in shares on several, and
// a stream copied as it is read.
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

// A large file is scanned on several threads after its first block.  The
// rest is cut into blocks, which the threads claim one at a time in file
// order; each reads its blocks through a block of its own and notes the
// newlines they hold, and the notes are joined in file order.  No block
// is claimed once the blocks before it, the first one with them, hold
// MAX_RECORDS records, nor one that is as many blocks as there are
// threads past the first block still being scanned: a thread that is
// that far ahead waits.  So the pass reads at most a block a thread past
// the end of record MAX_RECORDS, whatever follows it.  Any read that
// fails, or an input that ends before its size, stops every thread.
constexpr int64_t NOT_SCANNING = INT64_MAX;

struct scan_share {
    const input_file *input;
    const pass_settings *settings;
    char *block;
    int32_t count;                     // newlines noted
    int64_t newline_end[MAX_RECORDS];  // the offset just past each
    bool after_cr[MAX_RECORDS];        // whether a CR stands before it
    std::atomic<int32_t> found;        // count, for the other threads
    std::atomic<int64_t> scanning;     // the block it scans, or NOT_SCANNING
    int64_t ended_at;                  // where the input ended before its size, or -1
    int error;                         // of a read that failed, else 0
};

// The blocks of one scan on threads.
struct scan_blocks {
    int threads;
    int32_t wanted;      // newlines still to find: MAX_RECORDS less the first block's
    int64_t from;        // block 0 starts here
    int64_t block_size;
    int64_t count;       // blocks up to the input's size
    std::atomic<int64_t> next;  // the block claimed next
    std::atomic<bool> stop;     // a read failed or the input ended
};

static_assert(MAX_SCAN_THREADS <= MAX_SHARES, "a share for each scan thread");
static scan_share shares[MAX_SCAN_THREADS];
static scan_blocks blocks;

static int32_t newlines_found()
{
    int32_t found = 0;
    for (int k = 0; k < blocks.threads; k++)
        found += shares[k].found.load();
    return found;
}

static int64_t lowest_scanning()
{
    int64_t lowest = NOT_SCANNING;
    for (int k = 0; k < blocks.threads; k++) {
        int64_t b = shares[k].scanning.load();
        lowest = b < lowest ? b : lowest;
    }
    return lowest;
}

// The next block for the share, or -1 where no more is needed.  Every
// block before the one claimed has been claimed: once their newlines,
// counted as each block is scanned, make up MAX_RECORDS with the first
// block's records, no block is.
static int64_t claim_block(scan_share *share)
{
    for (;;) {
        // The share scans nothing now: the lowest block being scanned is
        // another's.  It is looked at before the newlines are counted, so
        // that a block still being scanned when they fall short is seen.
        int64_t b = blocks.next.load();
        int64_t lowest = lowest_scanning();
        if (blocks.stop.load() || newlines_found() >= blocks.wanted || b >= blocks.count)
            return -1;
        if (lowest != NOT_SCANNING && b - lowest >= blocks.threads) {
            platform_yield_thread();
            continue;
        }
        // Seen as scanning before the claim, so that no other runs
        // ahead of it meanwhile.
        share->scanning.store(b);
        if (blocks.next.compare_exchange_weak(b, b + 1))
            return b;
        share->scanning.store(NOT_SCANNING);
    }
}

static void fail_share(scan_share *share, int error)
{
    share->error = error;
    blocks.stop.store(true);
}

// Notes the newlines of the size bytes at offset, as many as are wanted;
// the reason where the byte ahead of them was needed and not read, else 0.
static int note_newlines(scan_share *share, const char *bytes, size_t size, int64_t offset)
{
    const char *p = bytes;
    const char *end = bytes + size;
    while (p < end && share->count < blocks.wanted) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr)
            break;
        char before = 0;
        if (nl > bytes) {
            before = nl[-1];
        } else {
            input_read ahead = input_read_at(share->input, &before, 1, offset - 1);
            if (ahead.error != 0)
                return ahead.error;
        }
        share->newline_end[share->count] = offset + (nl + 1 - bytes);
        share->after_cr[share->count] = before == '\r';
        share->count++;
        p = nl + 1;
    }
    return 0;
}

static void scan_share_work(void *argument)
{
    auto *share = static_cast<scan_share *>(argument);
    const int64_t size = share->input->facts.size;
    for (int64_t b; (b = claim_block(share)) >= 0;) {
        int64_t offset = blocks.from + b * blocks.block_size;
        size_t ask = size - offset < blocks.block_size ? static_cast<size_t>(size - offset)
                                                       : static_cast<size_t>(blocks.block_size);
        input_read read = input_read_at(share->input, share->block, ask, offset);
        int error = read.error != 0 ? read.error : note_newlines(share, share->block, static_cast<size_t>(read.got), offset);
        if (error != 0) {
            fail_share(share, error);
            return;
        }
        share->found.store(share->count);
        if (read.got < static_cast<int64_t>(ask)) {
            share->ended_at = offset + read.got;
            blocks.stop.store(true);
        }
        share->scanning.store(NOT_SCANNING);
    }
}

// Adds the records that the shares' newlines end to the index, in file
// order, up to where the input ended; the first starts where the scan
// stands.
static index_outcome join_shares(line_index *index, line_scan *scan, int64_t size)
{
    int64_t ended = size;
    for (int k = 0; k < blocks.threads; k++) {
        if (shares[k].ended_at >= 0 && shares[k].ended_at < ended)
            ended = shares[k].ended_at;
    }
    int32_t taken[MAX_SCAN_THREADS] = {};
    while (index->count < MAX_RECORDS) {
        int first = -1;  // the share with the next newline
        int64_t first_end = 0;
        for (int k = 0; k < blocks.threads; k++) {
            if (taken[k] == shares[k].count)
                continue;
            int64_t end = shares[k].newline_end[taken[k]];
            if (end <= ended && (first < 0 || end < first_end)) {
                first = k;
                first_end = end;
            }
        }
        if (first < 0)
            break;
        bool after_cr = shares[first].after_cr[taken[first]++];
        int32_t c = index->count++;
        index->start[c] = scan->record_start;
        index->length[c] = first_end - scan->record_start - (after_cr ? 1 : 0);
        scan->record_start = first_end;
    }
    index->end = scan->record_start;
    if (index->count < MAX_RECORDS) {
        scan->offset = ended;
        return {INDEX_OK, 0};
    }
    scan->offset = scan->record_start;
    return {scan->record_start < size ? INDEX_TRUNCATED : INDEX_OK, 0};
}

static index_outcome index_in_shares(input_file *input, line_index *index, line_scan *scan,
                                    const pass_settings *settings)
{
    const int64_t size = input->facts.size;
    const int64_t block_size = static_cast<int64_t>(settings->block_capacity);
    blocks.threads = settings->scan_threads < MAX_SCAN_THREADS ? settings->scan_threads : MAX_SCAN_THREADS;
    blocks.wanted = MAX_RECORDS - index->count;
    blocks.from = scan->offset;
    blocks.block_size = block_size;
    blocks.count = (size - scan->offset) / block_size + ((size - scan->offset) % block_size != 0 ? 1 : 0);
    blocks.next.store(0);
    blocks.stop.store(false);
    for (int k = 0; k < blocks.threads; k++) {
        scan_share *share = &shares[k];
        share->input = input;
        share->settings = settings;
        share->block = share_blocks[k];
        share->count = 0;
        share->found.store(0);
        share->scanning.store(NOT_SCANNING);
        share->ended_at = -1;
        share->error = 0;
    }
    run_shares(scan_share_work, shares, blocks.threads);
    for (int k = 0; k < blocks.threads; k++) {
        if (shares[k].error != 0)
            return {INDEX_READ_ERROR, shares[k].error};
    }
    return join_shares(index, scan, size);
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
