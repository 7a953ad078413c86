// The cost of choosing the order alone, without process start-up or any
// file: the stable sort of an index's records by length, for indexes of
// 10 to 1000 records of random lengths, and of records all of one length.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "linesort/shortest_first.h"

namespace {

line_index the_index;
write_order the_order;

void fill(int32_t count, bool same_length)
{
    the_index = line_index{};
    the_index.count = count;
    uint32_t seed = 1;
    for (int32_t k = 0; k < count; k++) {
        seed = seed * 1103515245 + 12345;
        the_index.length[k] = same_length ? 40 : 1 + (seed >> 16) % 121;
    }
}

void order_random_lengths(benchmark::State &state)
{
    fill(static_cast<int32_t>(state.range(0)), false);
    for (auto _ : state) {
        order_shortest_first(&the_index, &the_order);
        benchmark::DoNotOptimize(the_order.record[0]);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(order_random_lengths)->Arg(10)->Arg(100)->Arg(MAX_RECORDS);

void order_one_length(benchmark::State &state)
{
    fill(MAX_RECORDS, true);
    for (auto _ : state) {
        order_shortest_first(&the_index, &the_order);
        benchmark::DoNotOptimize(the_order.record[0]);
    }
    state.SetItemsProcessed(state.iterations() * MAX_RECORDS);
}
BENCHMARK(order_one_length);

}  // namespace
