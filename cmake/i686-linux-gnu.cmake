# Cross-compiles linesort for 32-bit x86 Linux (Debian's i386) with
# Debian's cross compiler; there size_t is 32 bits.  What it builds runs
# on an x86-64 machine as it is: the tool, linked statically, and the
# test programs, linked dynamically, with the loader and the libraries
# of the cross compiler's own (tests/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LINESORT_RUN_LOADER /usr/i686-linux-gnu/lib/ld-linux.so.2)
