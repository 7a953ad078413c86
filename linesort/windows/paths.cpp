// Names as the wide file functions take them: full paths, the prefix
// that lifts MAX_PATH, final paths, and a folder's name as shown.
#include "linesort/windows/internal.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The longest path that every file function takes without the prefix
// that lifts MAX_PATH: less the 8.3 name that making a folder leaves
// room for.
constexpr size_t PLAIN_PATH_LIMIT = MAX_PATH - 12;

// The prefix lifts the limit for a full path; a share's is \\?\UNC\.
int lift_limit(wchar_t *path, size_t size)
{
    size_t length = wcslen(path);
    if (length < PLAIN_PATH_LIMIT || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\"))
        return 0;
    bool share = starts_with(path, L"\\\\");
    const wchar_t *prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    size_t skip = share ? 1 : 0;  // of a share's two backslashes, one stays
    size_t prefix_length = wcslen(prefix);
    if (length - skip + prefix_length + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    wmemmove(path + prefix_length, path + skip, length - skip + 1);
    for (size_t k = 0; k < prefix_length; k++)
        path[k] = prefix[k];
    return 0;
}

// Prefixed where the full path is long, whatever the length of the name
// as given (a short relative name in a deep folder is long).
int wide_path(const char *name, wchar_t *path)
{
    static wchar_t given[WIDE_PATH];
    if (utf8_to_utf16(name, given, WIDE_PATH) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (starts_with(given, L"\\\\?\\")) {
        wcscpy(path, given);
        return 0;
    }
    DWORD length = GetFullPathNameW(given, WIDE_PATH - 16, path, nullptr);
    if (length == 0)
        return fail_with_last_error();
    if (length >= WIDE_PATH - 16) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return lift_limit(path, WIDE_PATH);
}

HANDLE open_attributes(const wchar_t *path, DWORD flags)
{
    return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

const wchar_t *unprefixed(wchar_t *path)
{
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        path[6] = L'\\';
        return path + 6;
    }
    return starts_with(path, L"\\\\?\\") ? path + 4 : path;
}

bool final_path_of(const wchar_t *path, wchar_t *final_path)
{
    HANDLE followed = open_attributes(path, 0);
    if (followed == INVALID_HANDLE_VALUE)
        return false;
    DWORD length = GetFinalPathNameByHandleW(followed, final_path, WIDE_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(followed);
    return length != 0 && length < WIDE_PATH;
}

// Without the backslash that ends it; one too long for folder is cut,
// and ends in "...".
void show_folder(const wchar_t *path, char *folder, size_t size)
{
    static wchar_t shown[WIDE_PATH];
    size_t length = wcslen(path);
    if (length >= WIDE_PATH)
        length = WIDE_PATH - 1;
    wmemcpy(shown, path, length);
    shown[length] = L'\0';
    while (length > 1 && (shown[length - 1] == L'\\' || shown[length - 1] == L'/'))
        shown[--length] = L'\0';
    if (utf16_to_utf8(shown, folder, size) >= 0)
        return;
    // A unit of UTF-16 takes at most 3 bytes of UTF-8; half a pair at
    // the cut is dropped.
    size_t keep = size > 16 ? (size - 8) / 3 : 0;
    if (keep < length) {
        if (keep > 0 && shown[keep - 1] >= 0xD800 && shown[keep - 1] <= 0xDBFF)
            keep--;
        shown[keep] = L'\0';
    }
    long made = utf16_to_utf8(shown, folder, size - 4);
    if (made < 0)
        made = 0;
    memcpy(folder + made, "...", 4);
}

size_t wide_folder_length(const wchar_t *path)
{
    const wchar_t *cut = wcsrchr(path, L'\\');
    return cut == nullptr ? 0 : static_cast<size_t>(cut + 1 - path);
}

size_t put_beside(wchar_t *beside, const wchar_t *path, size_t folder, const char *name)
{
    wmemmove(beside, path, folder);
    size_t length = folder;
    for (const char *p = name; *p != '\0'; p++)
        beside[length++] = static_cast<wchar_t>(*p);
    beside[length] = L'\0';
    return length;
}
