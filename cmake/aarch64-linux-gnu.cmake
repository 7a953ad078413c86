# Cross-compiles linesort for 64-bit ARM Linux (Debian's arm64) with
# Debian's cross compiler, and runs what it builds under qemu's user-mode
# emulator, with the machine's libraries for the programs not linked
# statically.  On arm64, char is unsigned.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LINESORT_QEMU qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(LINESORT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LINESORT_QEMU} -L /usr/aarch64-linux-gnu)
endif()
