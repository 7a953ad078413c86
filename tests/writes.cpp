// The unit tests' platform_write_at, which the linker puts in place of
// the platform's: see writes.h.
#include "tests/writes.h"

int64_t write_at_in_tests(platform_handle file, const char *bytes, size_t size, int64_t offset)
    __asm__("__wrap_" LINESORT_WRITE_AT_SYMBOL);

int64_t write_at_in_tests(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    support::write_call instead = support::write_at_instead;
    return instead != nullptr ? instead(file, bytes, size, offset) : support::system_write_at(file, bytes, size, offset);
}
