// The output's end: committed, so that a power cut finds the old file or
// the new one whole; or given up, its name left as it was.
#include "linesort/output_internal.h"

#include <cerrno>

void let_interrupts_go(output_file *output)
{
    if (output->holding)
        platform_release_interrupts();
    output->holding = false;
}

// A file written in place holds the whole text: what remains is to cut
// what is left of the old one past its end, have it on the disk, and
// close it.  Whatever of that fails, the text stays written, flushed
// where it can be, and the outcome says so.
static commit_outcome commit_in_place(output_file *output)
{
    platform_handle file = output_handle(output);
    int cut = 0;
    if (output->file_size > output->size)
        cut = platform_truncate(file, output->size) == 0 ? 0 : errno;
    int synced = platform_sync(file) == 0 ? 0 : errno;
    int closed = platform_commit_output(&output->target, false) == 0 ? 0 : errno;
    let_interrupts_go(output);
    if (cut == 0 && synced == 0 && closed == 0)
        return {COMMIT_OK, DONE, 0, 0};
    return {COMMIT_WRITTEN_IN_PLACE, step_of(synced), closed, cut};
}

commit_outcome commit_output(output_file *output)
{
    output_step step = write_buffered(output);
    if (!output_done(step))
        return {COMMIT_FAILED, step, 0, 0};
    if (output->mode == OUTPUT_IN_PLACE)
        return commit_in_place(output);
    // A replacement's bytes reach the disk before its name does, or a
    // power cut could leave the name on a file the disk never got.  An
    // empty file has nothing to lose.
    if (output->mode == OUTPUT_REPLACE && output->old_size > 0 && platform_sync(output_handle(output)) != 0)
        return {COMMIT_FAILED, step_of(errno), 0, 0};
    if (platform_commit_output(&output->target, output->mode == OUTPUT_REPLACE) != 0)
        return {COMMIT_FAILED, step_of(errno), 0, 0};
    return {COMMIT_OK, DONE, 0, 0};
}

void discard_output(output_file *output)
{
    // Where nothing was written yet, a file written in place gets back
    // the size it had before room was made for the output.
    if (output->mode == OUTPUT_IN_PLACE && output->holding && output->handed_over == 0 &&
        output->file_size > output->old_size)
        platform_truncate(output_handle(output), output->old_size);
    platform_discard_output(&output->target);
    let_interrupts_go(output);
}
