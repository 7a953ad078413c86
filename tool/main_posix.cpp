// The entry on POSIX systems: the arguments are the names as given.
#include "tool/driver.h"

int main(int argc, char **argv)
{
    return linesort_main(argc, argv);
}
