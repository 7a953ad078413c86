// What the files of the output share among themselves, and nothing
// outside them reads: output_file.cpp opens it the rule's way, locks it
// and gives it its room; output_write.cpp writes its bytes and commits
// it, or gives it up.  Every write of
// the output goes through write_all; the platform's calls return -1
// with errno set, and each failure becomes its reason, read once, where
// it fails.
#ifndef LINESORT_OUTPUT_INTERNAL_H
#define LINESORT_OUTPUT_INTERNAL_H

#include "linesort/output_file.h"

constexpr output_step DONE = {0, false, 0};
constexpr output_step INPUT_CHANGED = {0, true, 0};

// What a step that the system's error tells of did: done where it is 0.
inline output_step step_of(int error)
{
    return {error, false, 0};
}

// Writes size bytes to file at offset, or at its current place where
// offset is IN_ORDER, to the end: 0, or the system's reason.
int write_all(platform_handle file, const char *bytes, size_t size, int64_t offset);

// output_write.cpp: whether bytes may be handed to the file now (a file
// written in place changes with its first byte), and the buffered bytes
// written.
output_step may_write(output_file *output);
output_step write_buffered(output_file *output);

// output_file.cpp: whether the next step may change a file written in
// place: not once the input is seen to have changed, nor where looking
// at it failed.
output_step input_lets_change(const output_file *output);

// output_write.cpp: the output's own hold on interrupts, where it has
// one, let go.
void let_interrupts_go(output_file *output);

#endif
