// How the two passes read, copy and share out their work.  A run takes
// passes_for_this_machine(); a test takes settings of its own, so that
// small inputs cross the block's edges, short records are copied inside
// the system or none is, and small files are cut into shares.
#ifndef LINESORT_PASSES_H
#define LINESORT_PASSES_H

#include <cstddef>
#include <cstdint>

// The most one read of the input asks for.
constexpr size_t INPUT_BLOCK_SIZE = size_t{128} * 1024;

// Records of this many bytes or more are copied inside the system.
constexpr int64_t KERNEL_COPY_FROM = int64_t{64} * 1024;

// Each thread has a block of its own, in static storage: blocks only for
// the threads a pass can use.  Writes into one file gain little from more
// than two writers.
constexpr int MAX_SCAN_THREADS = 8;
constexpr int MAX_WRITE_THREADS = 2;

struct pass_settings {
    size_t block_capacity;     // what one read asks for at most: INPUT_BLOCK_SIZE or less
    int64_t kernel_copy_from;  // records of this many bytes or more are copied inside the system
    // ... where they start on this bound in the input and in the output
    // both (1: wherever they start).
    int64_t kernel_copy_bound;
    // The first pass scans a file on this many threads, MAX_SCAN_THREADS
    // at most, where at least scan_threads_from bytes follow its first
    // block.
    int scan_threads;
    int64_t scan_threads_from;
    // The second pass writes a file on this many threads, MAX_WRITE_THREADS
    // at most, where the output is at least write_threads_from bytes.
    int write_threads;
    int64_t write_threads_from;
};
extern const pass_settings PASS_DEFAULTS;

// PASS_DEFAULTS, with no more threads than the processors this process
// may run on.
pass_settings passes_for_this_machine();

#endif
