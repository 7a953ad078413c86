// The unit tests' read at an offset.  They are linked with it in place
// of the platform's (the linker's --wrap, tests/CMakeLists.txt): every
// read the passes make at an offset comes here, is counted, and goes on
// to the system's read, or to the one a row sets instead, which may cut
// reads short, make them fail, or change the file first.
#ifndef LINESORT_TESTS_READS_H
#define LINESORT_TESTS_READS_H

#include <atomic>
#include <cstdint>

#include "linesort/platform.h"

namespace support {

using read_call = int64_t (*)(platform_handle file, char *buffer, size_t size, int64_t offset);

// The platform's own read at an offset.
int64_t system_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
    __asm__("__real_" LINESORT_READ_AT_SYMBOL);

// The read a row sets in place of the system's; null for the system's.
inline std::atomic<read_call> read_at_instead{nullptr};

// The bytes read at offsets since a row last set it to 0, whichever
// thread read them.
inline std::atomic<int64_t> bytes_read_at{0};

// For a row's length: reads go through read, and go back to the
// system's when it ends.
class reads_through {
public:
    explicit reads_through(read_call read) { read_at_instead = read; }
    ~reads_through() { read_at_instead = nullptr; }
    reads_through(const reads_through &) = delete;
    reads_through &operator=(const reads_through &) = delete;
};

}  // namespace support

#endif
