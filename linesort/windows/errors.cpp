// Win32's errors, as the errno values whose texts say the same.
#include "linesort/windows/internal.h"

#include <cerrno>

namespace {

struct error_meaning {
    DWORD error;
    int meaning;
};

const error_meaning MEANINGS[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_INVALID_OWNER, EPERM},  // another's owner, without the right to give it
    {ERROR_SHARING_VIOLATION, EBUSY},  // another program holds the file
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_USER_MAPPED_FILE, EBUSY},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_BAD_PATHNAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_HANDLE, ENXIO},  // CON and CONIN$ where there is no console, as /dev/tty without one
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_INVALID_FUNCTION, ENOTSUP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOTSUP},
};

}  // namespace

// Any other error is told as an input/output error.
void set_errno_from(DWORD error)
{
    errno = EIO;
    for (const error_meaning &known : MEANINGS)
        if (known.error == error)
            errno = known.meaning;
}

int fail_with_last_error()
{
    set_errno_from(GetLastError());
    return -1;
}
