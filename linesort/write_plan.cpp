// The write plan: the output's size, each record's place in it, which
// records the system copies, and the writers' shares.
#include "linesort/write_plan.h"

// A file system that copies by sharing blocks shares them in units of a
// page or more: a record off this bound in either file is moved byte by
// byte, slower than it is read and written through the block.
constexpr int64_t SHARED_BLOCK_BOUND = 4096;

// Shares of an output this large a writer start on page bounds, so that
// no page is written by two threads.
constexpr int64_t PAGE_BOUND_SHARES_FROM = int64_t{64} * 1024;
constexpr int64_t PAGE = 4096;

// Whether the last line of the input is written somewhere other than last.
static bool last_line_moves(const line_index *index, const write_order *order)
{
    return index->unterminated_last && order->count > 0 && order->record[order->count - 1] != index->count - 1;
}

int64_t output_size(const line_index *index, const write_order *order, size_t line_end_size)
{
    // Records follow each other without a gap: all of them take the
    // input's bytes up to the end of the last.
    int64_t size = index->count > 0 ? index->end - index->start[0] : 0;
    return size + (last_line_moves(index, order) ? static_cast<int64_t>(line_end_size) : 0);
}

// Elsewhere records are read and written through the block, which is
// faster than the kernel's copy.
void fit_passes_to_files(pass_settings *passes, const file_facts &input, const file_facts &output)
{
    if (!input.copies_cheaply || !output.copies_cheaply) {
        passes->kernel_copy_from = INT64_MAX;
        return;
    }
    if (input.shares_blocks && output.shares_blocks)
        passes->kernel_copy_bound = SHARED_BLOCK_BOUND;
    else
        passes->write_threads = 1;
}

bool copied_inside(const pass_settings *passes)
{
    return passes->kernel_copy_from != INT64_MAX;
}

void plan_writing(write_plan *plan, const line_index *index, const write_order *order, size_t line_end_size,
                  const pass_settings *settings, bool at_offsets)
{
    const int64_t bound = settings->kernel_copy_bound > 1 ? settings->kernel_copy_bound : 1;
    plan->size = output_size(index, order, line_end_size);
    plan->count = order->count;
    // Each record where the one before it ends, and a line end after a
    // last line without one that is not written last, as it ended the
    // input.
    int64_t at = 0;
    int64_t copied = 0;
    for (int32_t i = 0; i < order->count; i++) {
        int32_t k = order->record[i];
        int64_t size = record_size(index, k);
        plan->at[i] = at;
        plan->copied[i] = size >= settings->kernel_copy_from && index->start[k] % bound == 0 && at % bound == 0;
        plan->line_end[i] = k == index->count - 1 && index->unterminated_last && i + 1 < order->count;
        copied += plan->copied[i] ? size : 0;
        at += size + (plan->line_end[i] ? static_cast<int64_t>(line_end_size) : 0);
    }
    // Threads write a large file, unless most of it is copied by the
    // system sharing blocks, which takes it best in order, on one.
    bool mostly_shared = bound > 1 && copied >= plan->size - copied;
    int writers = settings->write_threads < MAX_WRITE_THREADS ? settings->write_threads : MAX_WRITE_THREADS;
    if (writers < 2 || !at_offsets || plan->size == 0 || plan->size < settings->write_threads_from || mostly_shared)
        writers = 1;
    plan->writers = writers;
    const int64_t page = plan->size / writers >= PAGE_BOUND_SHARES_FROM ? PAGE : 1;
    for (int k = 0; k < writers; k++)
        plan->share_start[k] = plan->size / writers * k / page * page;
    plan->share_start[writers] = plan->size;
}
