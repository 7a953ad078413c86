// What an output's name stands for, told before anything opens it for
// writing: a link, shown or not, a held file, a name kept; and the
// existing file opened.
#include "linesort/windows/internal.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

// Whether another program holds the file at path open so that it cannot
// be deleted, as a rename over it deletes it.  The look opens it for
// deletion sharing all, so that it bars no one else's look or open (a
// handle that bars all others would fail another run's open of the
// file).  A holder that shares deletion is not seen here; where the
// rename is refused for it all the same (wine), the rename tells.
// undeletable, where it is not null, tells whether the right to delete
// it (its own, or its folder's right to delete what it holds) is
// refused.
bool held_elsewhere(const wchar_t *path, bool *undeletable)
{
    HANDLE look = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
        CloseHandle(look);
        return false;
    }
    DWORD error = GetLastError();
    if (undeletable != nullptr)
        *undeletable = error == ERROR_ACCESS_DENIED;
    return error == ERROR_SHARING_VIOLATION;
}

// Programs hold a file for a moment (a virus scanner, an indexer,
// another run reading what describes it): a file found held is looked
// at again, after pauses that grow to an eighth of a second, for about
// a second in all, before it is told as held.  true, after the pause of
// the given round, while that second has not passed.
bool pause_for_holder(int round)
{
    const int doubling = 7;  // 1 ms to 64 ms
    const int rounds = 14;   // then 128 ms: 1023 ms in all
    if (round >= rounds)
        return false;
    Sleep(round < doubling ? 1U << round : 1U << doubling);
    return true;
}

// Whether a name that cannot be opened is a symbolic link to nothing
// that wine does not show: one that nothing can be made under (a file
// made to tell goes when it is closed).  Windows shows such a link, and
// the question is asked only under wine.  In a folder that refuses to
// delete (append-only) the file made to tell stays, empty: it is the
// tool's own, and becomes the output, written in place, so that no
// other name is left there: stayed tells so.
static bool hidden_link(const wchar_t *path, bool *stayed)
{
    *stayed = false;
    if (!under_wine())
        return false;
    HANDLE probe = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        HANDLE left = open_attributes(path, 0);
        if (left != INVALID_HANDLE_VALUE) {
            CloseHandle(left);
            *stayed = true;
        }
        return false;
    }
    return GetLastError() == ERROR_FILE_EXISTS;
}

// Whether the name at path is itself a link that the file system does
// not show as one (wine shows none): the file it leads to is not its
// folder's entry of that name.  Links among the folders on the way do
// not count, so the folder is followed to its own final path first.
static bool reached_elsewhere(const wchar_t *path)
{
    static wchar_t file_final[WIDE_PATH];
    static wchar_t folder[WIDE_PATH];
    static wchar_t expected[WIDE_PATH];
    static wchar_t long_path[WIDE_PATH];
    DWORD long_length = GetLongPathNameW(path, long_path, WIDE_PATH);
    if (long_length == 0 || long_length >= WIDE_PATH || !final_path_of(path, file_final))
        return false;
    const wchar_t *entry = wcsrchr(long_path, L'\\');
    wcscpy(folder, path);
    wchar_t *cut = wcsrchr(folder, L'\\');
    if (entry == nullptr || cut == nullptr)
        return false;
    cut[1] = L'\0';  // a drive's root keeps its backslash
    if (!final_path_of(folder, expected))
        return false;
    size_t length = wcslen(expected);
    if (length > 0 && expected[length - 1] == L'\\')
        expected[--length] = L'\0';
    if (length + wcslen(entry) >= WIDE_PATH)
        return false;
    wcscat(expected, entry);
    return CompareStringOrdinal(unprefixed(file_final), -1, unprefixed(expected), -1, TRUE) != CSTR_EQUAL;
}

// What stands in the way of replacing the file at path, info its
// attributes.  Windows refuses to write a read-only file whoever asks,
// where wine would let root through.  A name whose removal is refused,
// as replacing it would remove it, keeps its file.
static output_obstacle obstacle_of(const wchar_t *path, const BY_HANDLE_FILE_INFORMATION &info, bool probe_stayed)
{
    bool undeletable = false;
    bool held = held_elsewhere(path, &undeletable);
    for (int round = 0; held && pause_for_holder(round); round++)
        held = held_elsewhere(path, &undeletable);
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? OBSTACLE_WRITES_REFUSED
           : held                                               ? OBSTACLE_IN_USE
           : undeletable || probe_stayed                       ? OBSTACLE_NAME_KEPT
                                                                : OBSTACLE_NONE;
}

// A link the system shows as one (a reparse point): what it leads to,
// where that is there, tells whether it may be written.
static int follow_link(const wchar_t *path, output_target *target)
{
    target->link = true;
    HANDLE followed = open_attributes(path, 0);
    if (followed == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return fail_with_last_error();
        target->dangling = true;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(followed, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        target->obstacle = OBSTACLE_WRITES_REFUSED;
    CloseHandle(followed);
    return 0;
}

// The entry of path itself, not followed, into entry: INVALID_HANDLE_VALUE
// where there is none or a link to nothing that wine does not show
// (target tells which), or where it fails (errno set; failed is set).
static HANDLE open_entry(const wchar_t *path, output_target *target, bool *probe_stayed, bool *failed)
{
    *probe_stayed = false;
    *failed = false;
    HANDLE entry = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry != INVALID_HANDLE_VALUE)
        return entry;
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        *failed = fail_with_last_error() != 0;
        return INVALID_HANDLE_VALUE;
    }
    target->dangling = hidden_link(path, probe_stayed);
    if (!*probe_stayed) {
        target->exists = target->link = target->dangling;
        return INVALID_HANDLE_VALUE;
    }
    entry = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == INVALID_HANDLE_VALUE)
        *failed = fail_with_last_error() != 0;
    return entry;
}

static int find_output(const wchar_t *path, output_target *target)
{
    bool probe_stayed = false;
    bool failed = false;
    HANDLE entry = open_entry(path, target, &probe_stayed, &failed);
    if (entry == INVALID_HANDLE_VALUE)
        return failed ? -1 : 0;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL told = GetFileInformationByHandle(entry, &info);
    CloseHandle(entry);
    target->exists = true;
    if (!told) {
        target->facts.kind = KIND_STREAM;  // a device: opening it tells the rest
        return 0;
    }
    target->obstacle = obstacle_of(path, info, probe_stayed);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return follow_link(path, target);
    if (reached_elsewhere(path))
        target->link = true;
    return 0;
}

// What the name stands for is told by a handle that reads nothing of
// it, through a link.
int platform_find_output(platform_output *out, output_target *target)
{
    memset(target, 0, sizeof *target);
    if (wide_path(out->name, out->own.path) != 0)
        return -1;
    const wchar_t *target_path = out->own.path;
    // A name of the device space (\\.\pipe\NAME, \\.\COM1, CON) may
    // be usable once only, as a pipe of one instance is: it is opened
    // once, to be written, and the handle tells what it is.
    if (starts_with(target_path, L"\\\\.\\")) {
        HANDLE device = CreateFileW(target_path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return fail_with_last_error();
        } else if (GetFileType(device) != FILE_TYPE_DISK) {
            out->existing = handle_value(device);
            target->exists = true;
            target->facts.kind = KIND_STREAM;
            return 0;
        } else {
            CloseHandle(device);  // a file named through the device space
        }
    }
    if (find_output(target_path, target) != 0)
        return -1;
    if (!target->exists || target->dangling || target->facts.kind == KIND_STREAM)
        return 0;
    HANDLE followed = open_attributes(target_path, 0);
    if (followed == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    int told = platform_facts(handle_value(followed), &target->facts);
    CloseHandle(followed);
    return told;
}

// The file at path opened to be written, and read too where read_too is
// set and it lets itself be read.
static HANDLE open_for_writing(const wchar_t *path, bool read_too)
{
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE existing = INVALID_HANDLE_VALUE;
    if (read_too)
        existing = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (existing == INVALID_HANDLE_VALUE &&
        (!read_too || error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION))
        existing = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    return existing;
}

int platform_open_existing(platform_output *out, bool read_too)
{
    if (out->existing != NO_HANDLE)
        return 0;  // a device, opened once
    const wchar_t *target_path = out->own.path;
    HANDLE existing = open_for_writing(target_path, read_too);
    // A holder that bars writing for a moment is waited for, as one that
    // bars a rename is.
    for (int round = 0; existing == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION &&
                        pause_for_holder(round);
         round++)
        existing = open_for_writing(target_path, read_too);
    if (existing == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    out->existing = handle_value(existing);
    return 0;
}
