// What the POSIX half keeps of an output, besides the name and handles
// that platform.h shows to every platform.
#ifndef LINESORT_POSIX_STATE_H
#define LINESORT_POSIX_STATE_H

#include "linesort/names.h"

#include <sys/types.h>

struct platform_output_state {
    int folder = -1;            // the folder that holds the output, open, or -1
    bool named = false;         // the replacement has the name temp
    char temp[TEMP_NAME_SIZE] = {};
    // A new output has the output's name, and its close failed: the file
    // made, by its device and number, to take the name from again.
    bool named_new = false;
    dev_t made_device = 0;
    ino_t made_number = 0;
};

#endif
