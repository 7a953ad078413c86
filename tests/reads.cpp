// The unit tests' platform_read_at, which the linker puts in place of
// the platform's: see reads.h.
#include "tests/reads.h"

int64_t read_at_in_tests(platform_handle file, char *buffer, size_t size, int64_t offset)
    __asm__("__wrap_" LINESORT_READ_AT_SYMBOL);

int64_t read_at_in_tests(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    support::read_call instead = support::read_at_instead;
    int64_t got = instead != nullptr ? instead(file, buffer, size, offset)
                                     : support::system_read_at(file, buffer, size, offset);
    if (got > 0)
        support::bytes_read_at += got;
    return got;
}
