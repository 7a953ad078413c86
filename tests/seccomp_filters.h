// Seccomp filters that stand in for a file system or a kernel that
// refuses a call: installed in a child process, inherited by what it
// runs.
#ifndef LINESORT_TESTS_SECCOMP_FILTERS_H
#define LINESORT_TESTS_SECCOMP_FILTERS_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/prctl.h>

#include <cstddef>

namespace support {

// The low half of a system call's argument n, where a filter loads it.
constexpr __u32 argument_low(int n)
{
    return static_cast<__u32>(offsetof(seccomp_data, args) + sizeof(__u64) * static_cast<size_t>(n)) +
           (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
}

// A call number that the test's own machine never makes.
constexpr __u32 NO_CALL = ~0U;

// fcntl64, through which a 32-bit system's C library makes fcntl; where
// there is none, no call.
#ifdef __NR_fcntl64
constexpr __u32 FCNTL64 = __NR_fcntl64;
#else
constexpr __u32 FCNTL64 = NO_CALL;
#endif

// Installs filter for the rest of this process and the programs it
// runs; whether it could be.
template <size_t size>
bool install_filter(sock_filter (&filter)[size])
{
    sock_fprog program = {static_cast<unsigned short>(size), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace support

#endif
