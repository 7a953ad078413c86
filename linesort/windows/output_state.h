// What the Windows half keeps of an output, besides the name and handles
// that platform.h shows to every platform: nothing.  Each step finds
// what it needs from the name, and the replacement is marked to go
// with its handle.
#ifndef LINESORT_WINDOWS_OUTPUT_STATE_H
#define LINESORT_WINDOWS_OUTPUT_STATE_H

struct platform_output_state {};

#endif
