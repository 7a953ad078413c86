// Win32's errors, as the errno values whose texts say the same.
#include "linesort/windows/windows.h"

#include <cerrno>

// Win32 errors as the errno values whose texts say the same.
void set_errno_from(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        errno = ENOENT;
        break;
    case ERROR_DIRECTORY:
        errno = ENOTDIR;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
        errno = EACCES;
        break;
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER:  // another's owner, without the right to give it
        errno = EPERM;
        break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        errno = EBUSY;  // another program holds the file
        break;
    case ERROR_WRITE_PROTECT:
        errno = EROFS;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILE_TOO_LARGE:
        errno = EFBIG;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
        errno = EINVAL;
        break;
    case ERROR_INVALID_HANDLE:  // CON and CONIN$ where there is no console, as /dev/tty without one
        errno = ENXIO;
        break;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        errno = ENOTSUP;
        break;
    default:
        errno = EIO;
        break;
    }
}

int fail_with_last_error()
{
    set_errno_from(GetLastError());
    return -1;
}
