// The system's reasons that refuse, rather than fail, for both halves of
// the platform layer to tell the facts they report alike: which reasons
// they are, and what a replacement that was refused its description is.
#ifndef LINESORT_REFUSALS_H
#define LINESORT_REFUSALS_H

#include "linesort/platform.h"

#include <cerrno>

// Whether the reason a file could not be made in a folder, or made to
// show what describes another, says that the folder or its file system
// does not take it (no right, read-only, full, no more names, no such
// thing kept there, busy), rather than that something failed.
inline bool is_refusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EMLINK ||
           error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EBUSY;
}

// What carry_description returns, besides 0 and -1 with errno set, where
// the new file cannot be made to show all that describes the old one.
constexpr int CANNOT_CARRY = 1;

// How a replacement stands that was not given what describes the old
// file: carried as carry_description returned it, error the system's
// reason.  A refusal to give the new file an owner, a mode or an
// attribute says as much as a description that did not take.
inline replacement_result not_carried(int carried, int error)
{
    return carried == CANNOT_CARRY || is_refusal(error) ? REPLACEMENT_CANNOT_CARRY : REPLACEMENT_FAILED;
}

#endif
