// The second pass, which writes: the records of an index, shortest
// first, in the order that order.h gives, at the places that the write
// plan gives.
#ifndef LINESORT_SHORTEST_FIRST_H
#define LINESORT_SHORTEST_FIRST_H

#include <cstddef>
#include <cstdint>

#include "linesort/line_index.h"
#include "linesort/order.h"
#include "linesort/output_file.h"
#include "linesort/write_plan.h"

enum write_result {
    WRITE_OK,
    WRITE_READ_ERROR,   // reading the input failed
    WRITE_CHANGED,      // a record read again is not what was indexed, or the
                        // input changed before a file written in place did
    WRITE_OUTPUT_ERROR  // writing the output failed
};

struct write_outcome {
    write_result result;
    int error;  // the system's reason, where reading or writing failed
};

// Writes the records to output in the given order, as the plan made for
// them says, each read again from the input at its start.  A record
// without a newline that is not written last is followed by line_end.
// Stops at the first failure; what was written before it stays written.
write_outcome write_shortest_first(input_file *input, output_file *output, const line_index *index,
                                   const write_order *order, const write_plan *plan, const char *line_end,
                                   const pass_settings *settings);

#endif
