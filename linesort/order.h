// The order of the second pass: the records of an index by increasing
// length, records of equal length in input order.
#ifndef LINESORT_ORDER_H
#define LINESORT_ORDER_H

#include <cstdint>

#include "linesort/line_index.h"

// The records in the order they are written.
struct write_order {
    int32_t count;
    int32_t record[MAX_RECORDS];
};

// Orders the records of the index by increasing length, records of equal
// length in input order.
void order_shortest_first(const line_index *index, write_order *order);

#endif
