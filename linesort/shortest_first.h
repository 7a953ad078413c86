// The second pass: the records of an index, shortest first, written in
// the order that order.h gives.
#ifndef LINESORT_SHORTEST_FIRST_H
#define LINESORT_SHORTEST_FIRST_H

#include <cstddef>
#include <cstdint>

#include "linesort/line_index.h"
#include "linesort/output_file.h"
#include "linesort/order.h"

// The bytes the output will hold, with line_end_size bytes for the line
// end that follows a last line without a newline not written last.
int64_t output_size(const line_index *index, const write_order *order, size_t line_end_size);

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

// Writes the records to output in the given order, each read again from
// the input at its start.  A record without a newline that is not
// written last is followed by line_end.  Stops at the first failure;
// what was written before it stays written.
write_outcome write_shortest_first(input_file *input, output_file *output, const line_index *index,
                                   const write_order *order, const char *line_end, const pass_settings *settings);

#endif
