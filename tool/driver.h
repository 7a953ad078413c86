// The tool's driver, which the platform's entry function calls.
#ifndef LINESORT_DRIVER_H
#define LINESORT_DRIVER_H

// Runs the tool on the command line: argv[1] and argv[2], UTF-8 names,
// are read only when argc is 3.  Returns the exit status.
int linesort_main(int argc, char **argv);

#endif
