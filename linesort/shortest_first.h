// The second pass: the records of an index, shortest first.
#ifndef LINESORT_SHORTEST_FIRST_H
#define LINESORT_SHORTEST_FIRST_H

#include "line_index.h"

enum write_result {
    WRITE_OK,
    WRITE_READ_ERROR,    // reading the input failed; errno tells why
    WRITE_SEEK_ERROR,    // repositioning the input failed; errno tells why
    WRITE_CHANGED,       // a record read again had another length
    WRITE_OUTPUT_ERROR   // writing the output failed; errno tells why
};

// Writes every record of the index to output, in order of increasing
// length, records of equal length in input order, each read again from
// input at its start.  A record without a newline that is not written
// last is followed by line_end.  Each written record's length becomes 0.
// Stops at the first failure; what was written before it stays written.
write_result write_shortest_first(FILE *input, FILE *output, line_index *index,
                                  char *buffer, const char *line_end);

#endif
