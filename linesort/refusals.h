// The system's reasons that refuse, rather than fail, for both halves of
// the platform layer to tell the facts they report alike.
#ifndef LINESORT_REFUSALS_H
#define LINESORT_REFUSALS_H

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

#endif
