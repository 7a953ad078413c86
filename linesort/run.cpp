// The pipeline: each step of a run, taken in order, its result a value;
// and the one place where a run that failed gives its output up.
#include "linesort/run.h"

#include <cstring>

#include "linesort/shortest_first.h"

// Scan threads pay for their start only where this much is left to
// scan after the first block.
constexpr int64_t SCAN_THREADS_FROM = int64_t{32} << 20;

// Two threads write an output of this size or more: writes into one
// file gain little from more.
constexpr int WRITE_THREADS = 2;
constexpr int64_t WRITE_THREADS_FROM = int64_t{8} << 20;

const pass_settings PASS_DEFAULTS = {INPUT_BLOCK_SIZE,  KERNEL_COPY_FROM, 1,
                                     MAX_SCAN_THREADS,  SCAN_THREADS_FROM, WRITE_THREADS, WRITE_THREADS_FROM};

pass_settings passes_for_this_machine()
{
    pass_settings settings = PASS_DEFAULTS;
    int processors = platform_processors();
    if (settings.scan_threads > processors)
        settings.scan_threads = processors;
    if (settings.write_threads > processors)
        settings.write_threads = processors;
    return settings;
}

static constexpr run_result told(run_outcome outcome, int error = 0)
{
    return {outcome, error, 0, 0, "", ""};
}

constexpr run_result GOES_ON = told(RUN_GOES_ON);

void start_run(sort_run *run, const char *input_name, const char *output_name, const pass_settings *passes,
               const char *line_end)
{
    run->input_name = input_name;
    run->output_name = output_name;
    run->line_end = line_end;
    run->passes = *passes;
    run->next = STEP_OPEN_INPUT;
    run->stopped = STEP_END;
    run->last = GOES_ON;
    run->input.handle = NO_HANDLE;
    run->input.copy = NO_HANDLE;
    run->wait_for_lock = false;
    run->indexed = {INDEX_OK, 0};
    run->index.count = 0;
    run->order.count = 0;
}

// The input looked at again: changed only where it is seen to differ; a
// look that fails is a failure to read it.
static run_result input_still(const input_file *input)
{
    input_look look = look_at_input(input);
    if (look.error != 0)
        return told(RUN_INPUT_READ_FAILED, look.error);
    return look.changed ? told(RUN_INPUT_CHANGED) : GOES_ON;
}

static run_result open_the_input(sort_run *run)
{
    open_outcome opened = open_input(run->input_name, &run->input);
    return opened.result == OPEN_OK ? GOES_ON : told(RUN_INPUT_NOT_OPENED, opened.error);
}

// A pipe or a terminal is read once, into a copy that is read again.
static run_result index_the_input(sort_run *run)
{
    run->indexed = build_line_index(&run->input, &run->index, &run->passes);
    switch (run->indexed.result) {
    case INDEX_OK:
    case INDEX_TRUNCATED:
        break;
    case INDEX_READ_ERROR:
        return told(RUN_INPUT_READ_FAILED, run->indexed.error);
    case INDEX_END_UNTOLD:
        return told(RUN_END_UNTOLD);
    case INDEX_COPY_ERROR: {
        run_result failed = told(RUN_COPY_FAILED, run->indexed.error);
        failed.kept = run->input.copy_left;
        failed.copy_folder = run->input.copy_folder;
        return failed;
    }
    }
    return input_still(&run->input);
}

static run_result order_the_records(sort_run *run)
{
    order_shortest_first(&run->index, &run->order);
    return GOES_ON;
}

// The output is not touched before the whole input has been read.  A
// copy is whole before the output is opened: whatever the output is,
// the input can no longer be lost by writing it.
static run_result open_the_output(sort_run *run)
{
    const input_file *input = &run->input;
    open_outcome opened =
        open_output(run->output_name, run->input_name, input->stream ? nullptr : &input->facts, &run->output);
    // What each open_result tells.
    static const run_outcome tells[] = {RUN_GOES_ON, RUN_OUTPUT_NOT_OPENED, RUN_OUTPUT_IS_INPUT, RUN_OUTPUT_DANGLING};
    static_assert(sizeof tells / sizeof tells[0] == OPEN_DANGLING + 1, "an outcome for each open_result");
    if (opened.result != OPEN_OK)
        return told(tells[opened.result], opened.error);
    fit_passes_to_files(&run->passes, input->facts, run->output.facts);
    return GOES_ON;
}

// Another program's lock on a file written in place is waited for,
// once the driver has said so.
static run_result lock_the_output(sort_run *run)
{
    lock_outcome locked = lock_output(&run->output, run->wait_for_lock);
    switch (locked.result) {
    case LOCK_TAKEN:
        return GOES_ON;
    case LOCK_HELD:
        run->wait_for_lock = true;
        return told(RUN_LOCK_HELD);
    case LOCK_FAILED:
        break;
    }
    return told(RUN_OUTPUT_FAILED, locked.error);
}

static run_result from_output_step(output_step step)
{
    if (step.input_changed)
        return told(RUN_INPUT_CHANGED);
    if (step.input_error != 0)
        return told(RUN_INPUT_READ_FAILED, step.input_error);
    return step.error != 0 ? told(RUN_OUTPUT_FAILED, step.error) : GOES_ON;
}

static run_result plan_the_writing(sort_run *run)
{
    plan_writing(&run->plan, &run->index, &run->order, strlen(run->line_end), &run->passes,
                 output_at_offsets(&run->output));
    return GOES_ON;
}

static run_result prepare_the_output(sort_run *run)
{
    return from_output_step(prepare_output(&run->output, run->plan.size, copied_inside(&run->passes), &run->input));
}

static run_result write_the_records(sort_run *run)
{
    write_outcome written = write_shortest_first(&run->input, &run->output, &run->index, &run->order, &run->plan,
                                                 run->line_end, &run->passes);
    // What each write_result tells.
    static const run_outcome tells[] = {RUN_GOES_ON, RUN_INPUT_READ_FAILED, RUN_INPUT_CHANGED, RUN_OUTPUT_FAILED};
    static_assert(sizeof tells / sizeof tells[0] == WRITE_OUTPUT_ERROR + 1, "an outcome for each write_result");
    return told(tells[written.result], written.error);
}

static run_result check_the_input(sort_run *run)
{
    return input_still(&run->input);
}

static run_result commit_the_output(sort_run *run)
{
    commit_outcome committed = commit_output(&run->output);
    if (committed.result == COMMIT_WRITTEN_IN_PLACE) {
        run_result written = told(RUN_WRITTEN_IN_PLACE, committed.step.error);
        written.closing_error = committed.closing_error;
        written.cutting_error = committed.cutting_error;
        return written;
    }
    if (committed.result != COMMIT_OK)
        return from_output_step(committed.step);
    // Whole, and named, but with a second name the folder kept.
    if (run->output.target.left[0] != '\0') {
        run_result kept = told(RUN_NAME_KEPT);
        kept.kept = run->output.target.left;
        return kept;
    }
    return told(run->indexed.result == INDEX_TRUNCATED ? RUN_TRUNCATED : RUN_DONE);
}

// The steps, in the order of run_step.
static run_result (*const steps[])(sort_run *run) = {
    open_the_input,   index_the_input,    order_the_records, open_the_output, lock_the_output,
    plan_the_writing, prepare_the_output, write_the_records, check_the_input, commit_the_output,
};
static_assert(sizeof steps / sizeof steps[0] == STEP_END, "a function for each step");

run_result take_steps(sort_run *run, run_step until)
{
    while (run->next <= until && run->next < STEP_END) {
        run->last = steps[run->next](run);
        // A held lock is asked for again, waiting; any other stop ends
        // the run at the step that stopped it.
        if (run->last.outcome == RUN_LOCK_HELD)
            break;
        if (run->last.outcome != RUN_GOES_ON) {
            run->stopped = run->next;
            run->next = STEP_END;
            break;
        }
        run->next = static_cast<run_step>(run->next + 1);
    }
    return run->last;
}

// Whether a run that stopped so failed once it came to its output, and
// leaves it to be given up: whatever the failed step made or opened of
// it is given up here, once.
static bool gives_up_output(const sort_run *run, run_outcome outcome)
{
    switch (outcome) {
    case RUN_GOES_ON:
    case RUN_DONE:
    case RUN_TRUNCATED:
    case RUN_NAME_KEPT:
    case RUN_LOCK_HELD:
    case RUN_WRITTEN_IN_PLACE:
        return false;
    default:
        return run->stopped >= STEP_OPEN_OUTPUT;
    }
}

run_result finish_run(sort_run *run)
{
    run_result result = take_steps(run, STEP_COMMIT);
    if (result.outcome == RUN_LOCK_HELD)
        return result;
    if (gives_up_output(run, result.outcome)) {
        discard_output(&run->output);
        // A temporary name the folder would not let go, or the output's
        // own, given to a new file and not taken away again.
        const platform_output &target = run->output.target;
        result.kept = target.name_kept ? target.base : target.left;
    }
    close_input(&run->input);
    return result;
}
