// The entry on Windows: the C runtime splits the command line into
// UTF-16 arguments by its own rules, and the tool takes the two names as
// UTF-8, so that every name Windows can hold reaches the file it names.
#include <cwchar>

#include "linesort/names.h"
#include "tool/driver.h"

int wmain(int argc, wchar_t **argv)
{
    // A command line holds at most 32767 UTF-16 units, and a unit takes
    // at most three bytes of UTF-8.
    static char names[2][3 * 32768];
    static char program[] = "linesort";
    static char *narrow[] = {program, names[0], names[1], nullptr};
    // Two names, or one argument ("--help", "--version"); more or fewer
    // are refused whatever they hold.  Neither conversion can fail for a
    // name from the command line; an empty name would be refused as a
    // file that does not exist.
    for (int i = 1; i < argc && argc <= 3; i++)
        if (utf16_to_utf8(argv[i], names[i - 1], sizeof names[i - 1]) < 0)
            names[i - 1][0] = '\0';
    return linesort_main(argc, narrow);
}
