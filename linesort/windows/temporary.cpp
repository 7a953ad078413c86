// Temporary names: their seed, and the scratch file that holds a
// stream's bytes, which goes with its last handle.
#include "linesort/windows/internal.h"

#include <cerrno>
#include <cwchar>

uint64_t platform_clock()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

uint64_t platform_process_id()
{
    return GetCurrentProcessId();
}

int platform_create_temporary(platform_handle *file, char *folder, size_t size, char left[TEMP_NAME_SIZE])
{
    left[0] = '\0';  // the name goes with the last handle
    static wchar_t path[WIDE_PATH];
    static wchar_t full[WIDE_PATH];
    DWORD length = GetTempPathW(WIDE_PATH - TEMP_NAME_SIZE, path);
    if (length == 0 || length >= WIDE_PATH - TEMP_NAME_SIZE) {
        // The folder that was refused (one whose name is past MAX_PATH)
        // is the first of those GetTempPathW looks at that is set.
        int error = ENAMETOOLONG;
        if (length == 0) {
            set_errno_from(GetLastError());
            error = errno;
        }
        const wchar_t *variables[] = {L"TMP", L"TEMP", L"USERPROFILE"};
        folder[0] = '\0';
        // The room is given as no more than a variable can hold: wine
        // counts it in bytes in 16 bits, and takes more as less.
        const DWORD room = 32767;
        for (const wchar_t *variable : variables) {
            DWORD got = GetEnvironmentVariableW(variable, path, room);
            if (got > 0 && got < room) {
                show_folder(path, folder, size);
                break;
            }
        }
        errno = error;
        return -1;
    }
    show_folder(path, folder, size);
    HANDLE made = INVALID_HANDLE_VALUE;
    char name[TEMP_NAME_SIZE];
    if (make_under_temp_name(name, platform_temp_seed, [&](const char *temp) {
            wmemcpy(full, path, length);
            for (size_t k = 0; k < TEMP_NAME_SIZE; k++)
                full[length + k] = static_cast<wchar_t>(temp[k]);
            // A folder near MAX_PATH leaves no room for the name without
            // the prefix that lifts the limit.
            if (lift_limit(full, WIDE_PATH) != 0)
                return -1;
            // Deleted when the last handle to it goes, as the process
            // ends, however it ends.
            made = CreateFileW(full, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            return made != INVALID_HANDLE_VALUE ? 0 : fail_with_last_error();
        }) != 0)
        return -1;
    *file = handle_value(made);
    return 0;
}
