// What the Windows half keeps of an output, besides the name and handles
// that platform.h shows to every platform: the output's full path, as
// the wide file functions take it, found once by platform_find_output.
// The replacement is marked to go with its handle.
#ifndef LINESORT_WINDOWS_STATE_H
#define LINESORT_WINDOWS_STATE_H

#include <cstddef>

// The longest name the wide functions take, and some room.
constexpr size_t WIDE_PATH = 32768 + 16;

struct platform_output_state {
    wchar_t path[WIDE_PATH] = {};
};

#endif
