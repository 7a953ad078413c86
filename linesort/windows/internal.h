// What the files of the Windows half share among themselves, and
// nothing outside it reads.
#ifndef LINESORT_WINDOWS_INTERNAL_H
#define LINESORT_WINDOWS_INTERNAL_H

#include "linesort/platform.h"
#include "linesort/refusals.h"

#include <windows.h>

#include <cstdint>

// A HANDLE crosses the interface as an integer.
inline HANDLE handle_of(platform_handle file)
{
    return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}
inline platform_handle handle_value(HANDLE handle) { return reinterpret_cast<platform_handle>(handle); }

// errors.cpp: errno set from a Win32 error; -1 with errno set from
// GetLastError().
void set_errno_from(DWORD error);
int fail_with_last_error();

// paths.cpp
bool starts_with(const wchar_t *text, const wchar_t *prefix);
// Whether the program runs under wine, whose files are Unix files: they
// may have holes without being marked sparse, and links it does not show.
bool under_wine();
// A path past what MAX_PATH lets through gets the \\?\ prefix.
int lift_limit(wchar_t *path, size_t size);
// name as the file functions take it: its full path, prefixed where long.
int wide_path(const char *name, wchar_t *path);
HANDLE open_attributes(const wchar_t *path, DWORD flags);
// The final path of what path leads to, through every link on the way;
// false where it cannot be told.
bool final_path_of(const wchar_t *path, wchar_t *final_path);
// The length of path's folder, up to its last backslash and with it; 0
// where it has none.
size_t wide_folder_length(const wchar_t *path);
// Writes into beside the first folder units of path and then name, a
// temporary's name, in ASCII; the units written.
size_t put_beside(wchar_t *beside, const wchar_t *path, size_t folder, const char *name);
// The path without the prefix that lifts MAX_PATH, as a share's or a
// drive's.
const wchar_t *unprefixed(wchar_t *path);
// A folder's name as a diagnostic shows it.
void show_folder(const wchar_t *path, char *folder, size_t size);

// find.cpp: whether another program holds the file at path open so
// that it cannot be deleted; a pause before looking again at a file
// held, false once a holder of a moment would have let it go.
bool held_elsewhere(const wchar_t *path, bool *undeletable);
bool pause_for_holder(int round);

// description.cpp: gives the replacement to what describes from, the
// file at target_path, and checks that it shows it all: 0, -1 with
// errno set, or CANNOT_CARRY (refusals.h).
int carry_description(const wchar_t *target_path, HANDLE from, HANDLE to);

#endif
