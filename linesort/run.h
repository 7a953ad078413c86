// A run of the tool, as one pipeline of steps taken in order: the input
// opened, indexed, its records ordered, the output opened and locked,
// the writing planned, the output made ready, the records written, the
// input checked, the output committed.  The driver takes the steps and words what they tell; a
// test takes them too, up to a step, to look at the files or change
// them before the rest.
#ifndef LINESORT_RUN_H
#define LINESORT_RUN_H

#include "linesort/line_index.h"
#include "linesort/order.h"
#include "linesort/output_file.h"
#include "linesort/passes.h"
#include "linesort/write_plan.h"

enum run_step {
    STEP_OPEN_INPUT,
    STEP_INDEX,        // and the input seen unchanged by it
    STEP_ORDER,
    STEP_OPEN_OUTPUT,  // and the passes fitted to both files
    STEP_LOCK,
    STEP_PLAN,
    STEP_PREPARE,
    STEP_WRITE,
    STEP_CHECK,        // the input unchanged once written
    STEP_COMMIT,
    STEP_END           // past the last step
};

enum run_outcome {
    RUN_GOES_ON,            // the steps asked for are taken; the next follow
    RUN_DONE,               // the output is whole and named
    RUN_TRUNCATED,          // done, with the first MAX_RECORDS records only
    RUN_NAME_KEPT,          // done, but the folder kept a temporary name: kept
    RUN_LOCK_HELD,          // another program holds the output's lock: taking
                            // the steps again waits for it
    RUN_INPUT_NOT_OPENED,   // error
    RUN_INPUT_READ_FAILED,  // error
    RUN_COPY_FAILED,        // copying a stream into copy_folder: error, or kept
    RUN_END_UNTOLD,         // a stream gave nothing, and may yet
    RUN_INPUT_CHANGED,      // while it was being sorted
    RUN_OUTPUT_NOT_OPENED,  // error
    RUN_OUTPUT_IS_INPUT,
    RUN_OUTPUT_DANGLING,    // a symbolic link to nothing
    RUN_OUTPUT_FAILED,      // error
    RUN_WRITTEN_IN_PLACE    // written in place, whole, but not cut to its size
                            // (cutting_error), not flushed to the disk (error),
                            // or not closed (closing_error): each 0 where done
};

// What the steps taken tell.  kept is a temporary name that a folder
// would not let be removed, "" where there is none; once the output is
// open, a failure tells the output's, which stays beside it.
struct run_result {
    run_outcome outcome;
    int error;          // the system's reason, where it tells one
    int closing_error;
    int cutting_error;
    const char *kept;
    const char *copy_folder;
};

struct sort_run {
    const char *input_name;
    const char *output_name;
    const char *line_end;  // added after a last line without one that moves
    pass_settings passes;
    run_step next;
    run_step stopped;  // the step that stopped the run; STEP_END while none has
    run_result last;   // what the last step taken told
    bool wait_for_lock;
    input_file input;
    index_outcome indexed;
    line_index index;
    write_order order;
    output_file output;
    write_plan plan;
};

// A run of input_name into output_name with these passes and line end,
// no step taken yet.
void start_run(sort_run *run, const char *input_name, const char *output_name, const pass_settings *passes,
               const char *line_end);

// Takes the next steps, up to and including until, and stops at the
// first that does not go on: its failure leaves the files as they are,
// for finish_run, or for a test to look at.  Once the run has stopped,
// tells again what stopped it.
run_result take_steps(sort_run *run, run_step until);

// Takes the steps left, and ends the run: where one failed, the output
// is given up, here and only here, so that its name is left as it was;
// the input is closed.  Where the lock is held, it
// ends nothing, and taking the steps again waits for the lock.
run_result finish_run(sort_run *run);

#endif
