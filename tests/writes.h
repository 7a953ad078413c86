// The unit tests' write at an offset.  They are linked with it in place
// of the platform's (the linker's --wrap, tests/CMakeLists.txt): every
// write the writers make at an offset comes here and goes on to the
// system's write, or to the one a row sets instead, which may fail it.
#ifndef LINESORT_TESTS_WRITES_H
#define LINESORT_TESTS_WRITES_H

#include <atomic>
#include <cstdint>

#include "linesort/platform.h"

namespace support {

using write_call = int64_t (*)(platform_handle file, const char *bytes, size_t size, int64_t offset);

// The platform's own write at an offset.
int64_t system_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset)
    __asm__("__real_" LINESORT_WRITE_AT_SYMBOL);

// The write a row sets in place of the system's; null for the system's.
inline std::atomic<write_call> write_at_instead{nullptr};

// For a row's length: writes at offsets go through write, and go back to
// the system's when it ends.
class writes_through {
public:
    explicit writes_through(write_call write) { write_at_instead = write; }
    ~writes_through() { write_at_instead = nullptr; }
    writes_through(const writes_through &) = delete;
    writes_through &operator=(const writes_through &) = delete;
};

}  // namespace support

#endif
