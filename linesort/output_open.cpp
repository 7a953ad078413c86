// The output: its name found and opened the way the output rule says,
// and, written in place, locked against other runs into it.  What an
// open that fails has opened stays for discard_output, which the run
// calls once, whatever step failed.
#include "linesort/output_internal.h"

#include <cerrno>

#include "linesort/output_way.h"

static char output_buffer[OUTPUT_BUFFER_SIZE];

static void start_output(output_file *output, output_mode mode)
{
    output->mode = mode;
    output->old_size = 0;
    output->file_size = 0;
    output->size = 0;
    output->handed_over = 0;
    output->write_out_started_to = 0;
    output->buffer = output_buffer;
    output->buffered = 0;
    output->kernel_copy = true;
    output->in_order = false;
    output->holding = false;
    output->input = nullptr;
}

static open_outcome refused(int error)
{
    return {OPEN_FAILED, error};
}

// What the new file the bytes go to is.
static open_outcome with_facts_of_the_new_file(output_file *output)
{
    if (platform_facts(output->target.replacement, &output->facts) != 0)
        return refused(errno);
    return {OPEN_OK, 0};
}

// A name not there yet: its file is made beside it, a replacement of
// nothing, which takes the name once whole.
static open_outcome make_new_file(output_file *output)
{
    if (platform_create_replacement(&output->target) != REPLACEMENT_MADE)
        return refused(errno);
    return with_facts_of_the_new_file(output);
}

// An output that is there: refused, before anything opens it for
// writing, where the name's facts refuse it; else opened, known again as
// the input or not should the name have changed meanwhile, and written
// the way its facts say, a replacement tried first.  The old file stays
// open: its description is given to the replacement again once the
// bytes are written, which clear some of it.
static open_outcome open_existing(output_file *output, const output_target &found, const char *name,
                                  const file_facts *input, const char *input_name)
{
    platform_output *out = &output->target;
    way_decision named = output_way_for(&found, &found.facts);
    if (named.way == WAY_REFUSE)
        return refused(named.refusal);
    // A file is opened to be read as well where it can be, so that the
    // room for it can be had without changing what it holds.
    file_facts facts;
    if (platform_open_existing(out, found.facts.kind == KIND_FILE) != 0 ||
        platform_facts(out->existing, &facts) != 0)
        return refused(errno);
    if (is_input_file(facts, name, input, input_name))
        return {OPEN_SAME_FILE, 0};
    way_decision opened = output_way_for(&found, &facts);
    if (opened.way == WAY_REPLACE) {
        replacement_result made = platform_create_replacement(out);
        opened = {output_way_after(made), made == REPLACEMENT_FAILED ? errno : 0};
    }
    output->facts = facts;
    switch (opened.way) {
    case WAY_REPLACE:
        start_output(output, OUTPUT_REPLACE);
        output->old_size = facts.size;
        return with_facts_of_the_new_file(output);
    case WAY_IN_PLACE:
        start_output(output, OUTPUT_IN_PLACE);
        output->old_size = facts.size;
        return {OPEN_OK, 0};
    case WAY_STREAM:
        start_output(output, OUTPUT_STREAM);
        return {OPEN_OK, 0};
    case WAY_REFUSE:
        break;
    }
    return refused(opened.refusal);
}

open_outcome open_output(const char *name, const char *input_name, const file_facts *input, output_file *output)
{
    platform_output *out = &output->target;
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    platform_output_start(out, name, *base != '\0' ? base : ".");  // "dir/" names the folder itself
    start_output(output, OUTPUT_NEW);
    if (*name == '\0')
        return refused(ENOENT);  // as for an input of no name

    output_target found;
    if (platform_find_output(out, &found) != 0)
        return refused(errno);
    if (found.dangling)
        return {OPEN_DANGLING, 0};
    if (!found.exists)
        return make_new_file(output);
    // The input's own file is known before anything opens it for
    // writing, and known again once it is open.
    if (is_input_file(found.facts, name, input, input_name))
        return {OPEN_SAME_FILE, 0};
    return open_existing(output, found, name, input, input_name);
}

lock_outcome lock_output(output_file *output, bool wait)
{
    if (output->mode != OUTPUT_IN_PLACE)
        return {LOCK_TAKEN, 0};
    // Runs into one file take turns; waiting, a run can still be
    // stopped, since nothing has changed.  What the file holds once its
    // turn comes (prepare_output looks) is what it gets back should
    // nothing be written.
    lock_result locked = platform_lock(output_handle(output), wait);
    return {locked, locked == LOCK_FAILED ? errno : 0};
}
