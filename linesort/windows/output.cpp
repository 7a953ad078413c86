// The replacement, marked for deletion from its creation until it
// takes the output's name (or after, where that name is linked to it:
// the mark then takes only its temporary name), and the commit.
#include "linesort/windows/internal.h"
#include "linesort/refusals.h"

#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

static int mark_for_deletion(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
               ? 0
               : fail_with_last_error();
}

replacement_result platform_create_replacement(platform_output *out)
{
    static wchar_t temp_path[WIDE_PATH];
    const wchar_t *target_path = out->own.path;
    // Beside the output: its full path up to the last backslash.
    size_t folder = wide_folder_length(target_path);
    if (folder == 0) {
        errno = EINVAL;
        return REPLACEMENT_FAILED;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    char temp[TEMP_NAME_SIZE];
    if (make_under_temp_name(temp, platform_temp_seed, [&](const char *name) {
            put_beside(temp_path, target_path, folder, name);
            if (lift_limit(temp_path, WIDE_PATH) != 0)
                return -1;
            file = CreateFileW(temp_path,
                               GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            return file != INVALID_HANDLE_VALUE ? 0 : fail_with_last_error();
        }) != 0)
        return is_refusal(errno) ? REPLACEMENT_NOT_TAKEN : REPLACEMENT_FAILED;
    // Marked at once: whatever ends the process, the file goes with it.
    if (mark_for_deletion(file, true) != 0) {
        int error = errno;
        CloseHandle(file);
        DeleteFileW(temp_path);
        errno = error;
        return REPLACEMENT_FAILED;
    }
    int carried = out->existing != NO_HANDLE ? carry_description(target_path, handle_of(out->existing), file) : 0;
    if (carried != 0) {
        int error = errno;
        CloseHandle(file);
        errno = error;
        return not_carried(carried, error);
    }
    // Writing clears nothing of what describes a file here: the old file
    // is let go at once, so that another run replacing it at the same
    // time is not stopped by this one's handle.
    platform_close(out->existing);
    out->existing = NO_HANDLE;
    out->replacement = handle_value(file);
    return REPLACEMENT_MADE;
}

// Whether this process may delete the file at path, as a rename over it
// takes, whoever else has it open.
static bool deletable(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// Whether the folder of target_path lets its entries be renamed, as an
// append-only folder does not: the replacement, which is in it, is
// given another temporary name there.
static bool folder_renames(HANDLE file, const wchar_t *target_path, FILE_RENAME_INFO *rename)
{
    size_t folder = wide_folder_length(target_path);
    if (folder == 0)
        return false;
    char temp[TEMP_NAME_SIZE];
    return make_under_temp_name(temp, platform_temp_seed, [&](const char *name) {
               size_t length = put_beside(rename->FileName, target_path, folder, name);
               rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
               rename->ReplaceIfExists = FALSE;
               return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                                 static_cast<DWORD>(sizeof(FILE_RENAME_INFO) +
                                                                    WIDE_PATH * sizeof(wchar_t)))
                          ? 0
                          : fail_with_last_error();
           }) == 0;
}

// Gives the replacement the name target_path, replacing what is there
// when replace is set.  A replacement takes the name in POSIX's way
// where the file system can (NTFS since Windows 10 1809): the old file
// goes from its name even while other programs hold it open, and they
// keep what they have.  Where that is refused (an older system, another
// file system, wine), by the plain rename, which a file open anywhere
// stops.  0, or the system's error.
static DWORD rename_replacement(HANDLE file, const wchar_t *target_path, bool replace, FILE_RENAME_INFO *rename)
{
    // FileRenameInfoEx, by its number: mingw-w64's header gives the name
    // only for a version number that no _WIN32_WINNT reaches.
    const auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const auto room = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + WIDE_PATH * sizeof(wchar_t));
    size_t length = wcslen(target_path);
    memset(rename, 0, sizeof *rename);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    wmemcpy(rename->FileName, target_path, length + 1);
    if (replace) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        if (SetFileInformationByHandle(file, rename_ex, rename, room))
            return 0;
        rename->Flags = 0;
    }
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileRenameInfo, rename, room) ? 0 : GetLastError();
}

// Tells why a rename was refused, in errno.  held_before tells that a
// try before was refused for a hold: a refusal of the same kind is told
// as the hold again, without looking.
static void tell_refusal(HANDLE file, const wchar_t *target_path, bool replace, bool held_before, DWORD error,
                         FILE_RENAME_INFO *rename)
{
    // Refused as the old file is held open by another program, in a way
    // that bars others or in any way at all (a handle that reads only
    // its attributes stops a rename over it), or for want of a right:
    // to delete the old file, or the folder's to rename what it holds
    // (an append-only folder under wine, which refuses such a rename as
    // it refuses one over a held file).
    bool held = error == ERROR_ACCESS_DENIED &&
                (held_before || held_elsewhere(target_path, nullptr) ||
                 (replace && deletable(target_path) && folder_renames(file, target_path, rename)));
    set_errno_from(held ? ERROR_SHARING_VIOLATION : error);
}

enum link_result { LINKED, LINK_REFUSED, LINK_UNAVAILABLE };

// The replacement given target_path as a second name, replacing what is
// there when replace is set, while it stays marked: its temporary name
// goes when it is closed, by whoever closes it (the system, for a
// process killed), and the output's name stays.  LINK_REFUSED where the
// system refuses it as it refuses a rename over a file held open;
// LINK_UNAVAILABLE where it takes no link here (FAT), or none to a file
// marked for deletion, or the path has no form for it.
static link_result link_replacement(HANDLE file, const wchar_t *target_path, bool replace)
{
    static char room[sizeof(FILE_LINK_INFORMATION) + (WIDE_PATH + 8) * sizeof(wchar_t)];
    auto *link = reinterpret_cast<FILE_LINK_INFORMATION *>(room);
    // The system's own form of the path: \??\ before a drive's, and
    // \??\UNC\ before a share's.
    const wchar_t *rest = target_path;
    const wchar_t *prefix = L"\\??\\";
    if (starts_with(target_path, L"\\\\?\\")) {
        rest = target_path + 4;
    } else if (starts_with(target_path, L"\\\\") && !starts_with(target_path, L"\\\\.\\")) {
        rest = target_path + 2;
        prefix = L"\\??\\UNC\\";
    } else if (target_path[0] == L'\0' || target_path[1] != L':') {
        return LINK_UNAVAILABLE;
    }
    size_t prefix_length = wcslen(prefix);
    size_t length = wcslen(rest);
    if (prefix_length + length >= WIDE_PATH + 8)
        return LINK_UNAVAILABLE;
    memset(link, 0, sizeof *link);
    link->ReplaceIfExists = replace ? TRUE : FALSE;
    link->RootDirectory = nullptr;
    wmemcpy(link->FileName, prefix, prefix_length);
    wmemcpy(link->FileName + prefix_length, rest, length);
    link->FileNameLength = static_cast<ULONG>((prefix_length + length) * sizeof(wchar_t));
    IO_STATUS_BLOCK status;
    NTSTATUS linked = NtSetInformationFile(file, &status, link, sizeof room, FileLinkInformation);
    const auto access_denied = static_cast<NTSTATUS>(0xC0000022L);
    return linked == 0 ? LINKED : linked == access_denied ? LINK_REFUSED : LINK_UNAVAILABLE;
}

// The rename of the replacement to target_path.  Between the mark's
// going and the rename, an interrupt or a kill would leave the file
// under its temporary name; where the rename fails, the mark is back at
// once, before the refusal is looked into.
static int rename_unmarked(HANDLE file, const wchar_t *target_path, bool replace, bool held_before)
{
    static char room[sizeof(FILE_RENAME_INFO) + WIDE_PATH * sizeof(wchar_t)];
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(room);
    if (mark_for_deletion(file, false) != 0) {
        int error = errno;
        mark_for_deletion(file, true);
        errno = error;
        return -1;
    }
    DWORD error = rename_replacement(file, target_path, replace, rename);
    if (error == 0)
        return 0;
    mark_for_deletion(file, true);
    tell_refusal(file, target_path, replace, held_before, error, rename);
    return -1;
}

// One try at giving the replacement its name, with interrupts held: by
// a link where the system takes one, which leaves no moment when a kill
// would leave the file, else by the rename.  held_before tells that a
// try before was refused for a hold: a link refused as it was is told
// as the hold again, without the rename, unless last is set.
static int give_name(HANDLE file, const wchar_t *target_path, bool replace, bool held_before, bool last)
{
    platform_hold_interrupts();
    int named = 0;
    link_result linked = link_replacement(file, target_path, replace);
    if (linked == LINK_REFUSED && held_before && !last) {
        errno = EBUSY;
        named = -1;
    } else if (linked != LINKED) {
        named = rename_unmarked(file, target_path, replace, held_before);
    }
    int error = errno;
    platform_release_interrupts();
    errno = error;
    return named;
}

int platform_commit_output(platform_output *out, bool replace)
{
    int committed = 0;
    const wchar_t *target_path = out->own.path;
    if (out->replacement != NO_HANDLE) {
        // A program that holds the old file for a moment is given that
        // moment; the replacement waits marked for deletion, so that a
        // kill meanwhile leaves nothing.
        HANDLE file = handle_of(out->replacement);
        committed = give_name(file, target_path, replace, false, false);
        for (int round = 0; committed != 0 && errno == EBUSY && pause_for_holder(round); round++)
            committed = give_name(file, target_path, replace, true, false);
        // A system that refuses to link a file marked for deletion as it
        // refuses a rename over a held one is given the rename at the end.
        if (committed != 0 && errno == EBUSY)
            committed = give_name(file, target_path, replace, true, true);
        // A replacement that did not take the name stays marked, for
        // platform_discard_output to close and so remove.
        if (committed != 0)
            return -1;
        // Once named, the replacement is the output: closing a handle
        // on Windows tells nothing more of its bytes, and its result is
        // not the run's.
        platform_close(out->replacement);
        out->replacement = NO_HANDLE;
        platform_close(out->existing);
        out->existing = NO_HANDLE;
        return 0;
    }
    // A file written in place: its close is the last word on its bytes.
    if (out->existing != NO_HANDLE && platform_close_checked(out->existing) != 0)
        committed = -1;
    out->existing = NO_HANDLE;
    return committed;
}

void platform_discard_output(platform_output *out)
{
    // The replacement is marked for deletion: closing it removes it.
    platform_close(out->replacement);
    out->replacement = NO_HANDLE;
    platform_close(out->existing);
    out->existing = NO_HANDLE;
}
