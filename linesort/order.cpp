#include "linesort/order.h"

#include <cstring>

void order_shortest_first(const line_index *index, write_order *order)
{
    const int32_t n = index->count;
    uint64_t any_bits = 0;  // of all the lengths: which bytes of them differ from 0
    for (int32_t k = 0; k < n; k++) {
        order->record[k] = k;
        any_bits |= static_cast<uint64_t>(index->length[k]);
    }
    order->count = n;

    // A radix sort on the lengths, a byte at a time from the lowest: each
    // pass keeps the order of the one before among equal bytes, so equal
    // lengths stay in input order.  Bytes that are 0 in every length are
    // passed over, as is a pass whose byte is the same for all.
    static int32_t scratch[MAX_RECORDS];
    int32_t *from = order->record;
    int32_t *to = scratch;
    for (int shift = 0; shift < 64 && (any_bits >> shift) != 0; shift += 8) {
        int32_t at[257] = {};
        for (int32_t i = 0; i < n; i++)
            at[((static_cast<uint64_t>(index->length[from[i]]) >> shift) & 0xFF) + 1]++;
        bool one_value = false;
        for (int digit = 1; digit <= 256; digit++) {
            one_value = one_value || at[digit] == n;
            at[digit] += at[digit - 1];
        }
        if (one_value)
            continue;
        for (int32_t i = 0; i < n; i++)
            to[at[(static_cast<uint64_t>(index->length[from[i]]) >> shift) & 0xFF]++] = from[i];
        int32_t *sorted = to;
        to = from;
        from = sorted;
    }
    if (from != order->record)
        memcpy(order->record, from, static_cast<size_t>(n) * sizeof *from);
}
