// What the POSIX half keeps of an output, besides the name and handles
// that platform.h shows to every platform.
#ifndef LINESORT_PLATFORM_POSIX_H
#define LINESORT_PLATFORM_POSIX_H

#include "linesort/names.h"

struct platform_output_state {
    int folder;                 // the folder that holds the output, open, or -1
    bool named;                 // the replacement has the name temp
    char temp[TEMP_NAME_SIZE];
    // Never an unnamed replacement: tests take the way of file systems
    // that have no unnamed files, which the scratch folder's has.
    bool named_temp_only;
};

#endif
