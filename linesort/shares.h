// Work cut into shares and run side by side, for the passes over large
// inputs: the first share on the calling thread, each other on a thread
// of its own.
#ifndef LINESORT_SHARES_H
#define LINESORT_SHARES_H

#include "linesort/passes.h"
#include "linesort/platform.h"

constexpr int MAX_SHARES = 8;

// The block each share reads through.  The passes run one after the
// other, and their shares take the same blocks.
extern char share_blocks[MAX_SHARES][INPUT_BLOCK_SIZE];

// Runs work on each of the count shares (MAX_SHARES at most) and returns
// once all have been run; a share whose thread cannot be started is run
// on the calling thread, after the first.
template <typename share>
void run_shares(void (*work)(void *share_of_it), share *shares, int count)
{
    platform_thread threads[MAX_SHARES];
    bool started[MAX_SHARES] = {};
    for (int k = 1; k < count; k++) {
        threads[k] = platform_thread{work, &shares[k], 0};
        started[k] = platform_start_thread(&threads[k]) == 0;
    }
    work(&shares[0]);
    for (int k = 1; k < count; k++) {
        if (started[k])
            platform_join_thread(&threads[k]);
        else
            work(&shares[k]);
    }
}

#endif
