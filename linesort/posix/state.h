// What the POSIX half keeps of an output, besides the name and handles
// that platform.h shows to every platform.
#ifndef LINESORT_POSIX_STATE_H
#define LINESORT_POSIX_STATE_H

#include "linesort/names.h"

struct platform_output_state {
    int folder = -1;            // the folder that holds the output, open, or -1
    bool named = false;         // the replacement has the name temp
    char temp[TEMP_NAME_SIZE] = {};
};

#endif
