// An input's reads at offsets, counted: set as its read_at, the bytes it
// reads add up in bytes_read_at.
#ifndef LINESORT_TESTS_COUNTED_READS_H
#define LINESORT_TESTS_COUNTED_READS_H

#include <atomic>
#include <cstdint>

#include "linesort/platform.h"

namespace support {

inline std::atomic<int64_t> bytes_read_at{0};  // threads read at once

inline int64_t counting_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    int64_t got = platform_read_at(file, buffer, size, offset);
    if (got > 0)
        bytes_read_at += got;
    return got;
}

}  // namespace support

#endif
