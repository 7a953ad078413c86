// How the second pass writes the output, decided once, before its first
// byte: from the index, the order, the passes' settings fitted to what
// both files are, where each record lands in the output, which records
// are copied inside the system, and how many threads write, each which
// share.  The writing pass and the output's writer read the plan;
// nothing works out a place again.
#ifndef LINESORT_WRITE_PLAN_H
#define LINESORT_WRITE_PLAN_H

#include <cstddef>
#include <cstdint>

#include "linesort/line_index.h"
#include "linesort/order.h"
#include "linesort/passes.h"
#include "linesort/platform.h"

// The bytes the output will hold, with line_end_size bytes for the line
// end that follows a last line without a newline not written last.
int64_t output_size(const line_index *index, const write_order *order, size_t line_end_size);

// Fits the passes' settings to the two files: records are copied inside
// the system only where both file systems copy cheaply; where they do
// so by sharing blocks, only records on the blocks' bounds; where a
// server copies them, on one thread.
void fit_passes_to_files(pass_settings *passes, const file_facts &input, const file_facts &output);

// Whether records are copied from the input to the output inside the
// system, as the passes were fitted: the system then shares their
// blocks or skips their holes.
bool copied_inside(const pass_settings *passes);

struct write_plan {
    int64_t size;    // the bytes the output will hold
    int32_t count;   // the records written
    // The i-th record written (the order's i-th): where it lands in the
    // output, whether it is copied inside the system, and whether a line
    // end follows it (a last line without one, not written last).
    int64_t at[MAX_RECORDS];
    bool copied[MAX_RECORDS];
    bool line_end[MAX_RECORDS];
    // The threads that write the output, each its share at its offsets,
    // writer k from share_start[k] to share_start[k + 1]; 1: in order.
    int writers;
    int64_t share_start[MAX_WRITE_THREADS + 1];
};

// Plans the writing of the index's records in the given order, with a
// line end of line_end_size bytes, into an output that threads may
// write at offsets where at_offsets is set.
void plan_writing(write_plan *plan, const line_index *index, const write_order *order, size_t line_end_size,
                  const pass_settings *settings, bool at_offsets);

#endif
