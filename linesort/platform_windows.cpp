// The Windows half of the platform layer: wide file functions for every
// name, reads at offsets, and a replacement that is marked for deletion
// from its creation until the moment it takes the output's name, so
// that neither Ctrl-C nor a kill leaves it behind.
#include "linesort/platform.h"
#include "linesort/refusals.h"

#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

const char PLATFORM_LINE_END[] = "\r\n";
const char PLATFORM_SEPARATORS[] = "/\\:";
const bool PLATFORM_WTF8_NAMES = true;

// The longest name the wide functions take, and some room.
constexpr size_t WIDE_PATH = 32768 + 16;

// The most that one ReadFile or WriteFile is asked for: a DWORD holds
// more, but not every device takes more in one call.
constexpr DWORD READ_MOST = 0x40000000;

// A HANDLE crosses the interface as an integer.
static HANDLE handle_of(platform_handle file)
{
    return reinterpret_cast<HANDLE>(file);  // NOLINT(performance-no-int-to-ptr)
}
static platform_handle handle_value(HANDLE handle) { return reinterpret_cast<platform_handle>(handle); }

// Win32 errors as the errno values whose texts say the same.
static void set_errno_from(DWORD error)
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

static int fail_with_last_error()
{
    set_errno_from(GetLastError());
    return -1;
}

static bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// Whether the program runs under wine, whose files are Unix files: they
// may have holes without being marked sparse, and links it does not show.
static bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The longest path that every file function takes without the prefix
// that lifts MAX_PATH: less the 8.3 name that making a folder leaves
// room for.
constexpr size_t PLAIN_PATH_LIMIT = MAX_PATH - 12;

// A path past what MAX_PATH lets through gets the \\?\ prefix, which
// lifts the limit for a full path (\\?\UNC\ for a share's).
static int lift_limit(wchar_t *path, size_t size)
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

// name as the file functions take it: its full path, with the prefix
// that lifts MAX_PATH where that is long, whatever the length of the
// name as given (a short relative name in a deep folder is long).
static int wide_path(const char *name, wchar_t *path)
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

int platform_listed(const char *name, char *spelling, size_t size)
{
    static wchar_t path[WIDE_PATH];
    if (wide_path(name, path) != 0)
        return -1;
    const wchar_t *base = path;
    for (const wchar_t *at = path; *at != L'\0'; at++)
        if (*at == L'\\' || *at == L'/')
            base = at + 1;
    if (*base == L'\0')
        return 1;
    // The entries as the folder lists them: a pattern (the last
    // character any) makes the system read the folder, where a plain
    // name would be looked up, and wine finds any spelling of a name on
    // any file system.  The entry of this very spelling, else the first
    // of another case.
    static wchar_t wanted[MAX_PATH];
    static wchar_t other[MAX_PATH];
    if (wcslen(base) >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    wcscpy(wanted, base);
    path[wcslen(path) - 1] = L'?';
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return -1;
    bool as_given = false;
    other[0] = L'\0';
    do {
        if (wcscmp(entry.cFileName, wanted) == 0)
            as_given = true;
        else if (other[0] == L'\0' && CompareStringOrdinal(entry.cFileName, -1, wanted, -1, TRUE) == CSTR_EQUAL)
            wcscpy(other, entry.cFileName);
    } while (!as_given && FindNextFileW(search, &entry));
    FindClose(search);
    if (as_given)
        return 1;
    if (other[0] == L'\0') {
        errno = ENOENT;
        return -1;
    }
    return utf16_to_utf8(other, spelling, size) < 0 ? -1 : 0;
}

// Ctrl-C and Ctrl-Break end the process as Windows ends a console
// program (wine would end it with status 0); while interrupts are held,
// one that comes waits until they are released.  Closing the console,
// logging off and shutting down end the process once the handler
// returns, or when Windows stops waiting for it (after 5 seconds for a
// closed console, more at a shutdown): the handler waits for the
// release, as long as Windows lets it.
static volatile LONG holding = 0;
static volatile LONG interrupted = 0;
static HANDLE released = nullptr;  // set while nothing is held

static BOOL WINAPI on_interrupt(DWORD event)
{
    bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (InterlockedCompareExchange(&holding, 1, 1) == 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    InterlockedExchange(&interrupted, 1);
    if (!closing)
        return TRUE;
    WaitForSingleObject(released, INFINITE);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void platform_start()
{
    // No dialog box for a drive without a disk: a failure to report.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
}

int platform_open_input(const char *name, platform_handle *file)
{
    static wchar_t path[WIDE_PATH];
    if (wide_path(name, path) != 0)
        return -1;
    // Folders open too, to be told apart and refused as such.
    HANDLE input = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    *file = handle_value(input);
    return 0;
}

int64_t platform_read(platform_handle stream, char *buffer, size_t size)
{
    DWORD ask = size < READ_MOST ? static_cast<DWORD>(size) : READ_MOST;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle_of(stream), buffer, ask, &got, nullptr)) {
            // A pipe whose writer has gone has reached its end.
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
                return 0;
            return fail_with_last_error();
        }
        if (got > 0 || GetFileType(handle_of(stream)) != FILE_TYPE_PIPE)
            return got;
        // A pipe of the system's own says its end as a broken pipe: an
        // empty read is a write of nothing (a message of no bytes), and
        // the stream goes on.
        if (GetNamedPipeInfo(handle_of(stream), nullptr, nullptr, nullptr, nullptr))
            continue;
        // A pipe the system does not know as one, a FIFO under wine,
        // reads as empty alike before its writer has opened it and once
        // the last has closed it.
        return PLATFORM_END_UNTOLD;
    }
}

static int64_t join(DWORD high, DWORD low)
{
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// A FILETIME's count of 100 ns since 1601, as seconds and nanoseconds.
static file_stamp stamp(int64_t ticks)
{
    return {ticks / 10000000, static_cast<int32_t>(ticks % 10000000) * 100};
}

int platform_facts(platform_handle file, file_facts *facts)
{
    memset(facts, 0, sizeof *facts);
    DWORD type = GetFileType(handle_of(file));
    if (type != FILE_TYPE_DISK) {
        facts->kind = KIND_STREAM;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info))
        return fail_with_last_error();
    facts->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? KIND_DIRECTORY : KIND_FILE;
    // File systems with 128-bit file numbers (ReFS) give only part of
    // them in nFileIndex, which then does not tell every file apart.
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(handle_of(file), FileIdInfo, &id, sizeof id)) {
        facts->volume = id.VolumeSerialNumber;
        memcpy(facts->id, id.FileId.Identifier, sizeof facts->id);
    } else {
        facts->volume = info.dwVolumeSerialNumber;
        facts->id[0] = static_cast<uint64_t>(join(info.nFileIndexHigh, info.nFileIndexLow));
    }
    facts->links = info.nNumberOfLinks;
    facts->size = join(info.nFileSizeHigh, info.nFileSizeLow);
    facts->block_size = 4096;  // the usual cluster, and the page under wine
    facts->modified = stamp(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    facts->born = stamp(join(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime));
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic))
        facts->changed = stamp(basic.ChangeTime.QuadPart);
    return 0;
}

static OVERLAPPED at_offset(int64_t offset)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
}

static int64_t read_at(HANDLE file, char *buffer, size_t size, int64_t offset)
{
    OVERLAPPED at = at_offset(offset);
    DWORD ask = size < READ_MOST ? static_cast<DWORD>(size) : READ_MOST;
    DWORD got = 0;
    if (ReadFile(file, buffer, ask, &got, &at))
        return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : fail_with_last_error();
}

int64_t platform_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    // A read at an offset moves the file's place, where the next
    // platform_write goes (an output read before it is written): it is
    // put back.
    LARGE_INTEGER none = {};
    LARGE_INTEGER place;
    if (!SetFilePointerEx(handle_of(file), none, &place, FILE_CURRENT))
        return fail_with_last_error();
    int64_t got = read_at(handle_of(file), buffer, size, offset);
    int error = errno;
    if (!SetFilePointerEx(handle_of(file), place, nullptr, FILE_BEGIN) && got >= 0)
        return fail_with_last_error();
    errno = error;
    return got;
}

// One write, at the file's place or, where at is given, at its offset.
static int64_t write_once(HANDLE file, const char *bytes, size_t size, OVERLAPPED *at)
{
    DWORD ask = size < READ_MOST ? static_cast<DWORD>(size) : READ_MOST;
    DWORD put = 0;
    if (!WriteFile(file, bytes, ask, &put, at))
        return fail_with_last_error();
    return put;
}

int64_t platform_write(platform_handle file, const char *bytes, size_t size)
{
    return write_once(handle_of(file), bytes, size, nullptr);
}

int64_t platform_copy(platform_handle /*from*/, int64_t /*offset*/, platform_handle /*to*/, int64_t /*size*/)
{
    // Windows copies whole files inside the system, never a range of one.
    return PLATFORM_NO_COPY;
}

void platform_close(platform_handle file)
{
    if (file == NO_HANDLE)
        return;
    int error = errno;
    CloseHandle(handle_of(file));
    errno = error;
}

int64_t platform_size_limit()
{
    return INT64_MAX;
}

static int set_end(HANDLE file, int64_t size)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) ? 0 : fail_with_last_error();
}

int platform_reserve(platform_handle file, int64_t size)
{
    // An allocation below the file's size would cut it.  Within its size
    // a file has room already, unless it has holes: one marked sparse,
    // or any file under wine; the caller finds those itself.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info))
        return fail_with_last_error();
    if (size <= join(info.nFileSizeHigh, info.nFileSizeLow)) {
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0 && !under_wine())
            return 0;
        errno = ENOTSUP;
        return -1;
    }
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = size;
    if (SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &allocation, sizeof allocation))
        return 0;
    // Any other refusal (wine does not set room aside) is one to have
    // the room by writing it.
    DWORD error = GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
        return fail_with_last_error();
    errno = ENOTSUP;
    return -1;
}

int64_t platform_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    // A write at an offset moves the file's place: it is put back.
    LARGE_INTEGER none = {};
    LARGE_INTEGER place;
    if (!SetFilePointerEx(handle_of(file), none, &place, FILE_CURRENT))
        return fail_with_last_error();
    OVERLAPPED at = at_offset(offset);
    int64_t written = write_once(handle_of(file), bytes, size, &at);
    int error = errno;
    if (!SetFilePointerEx(handle_of(file), place, nullptr, FILE_BEGIN) && written >= 0)
        return fail_with_last_error();
    errno = error;
    return written;
}

int platform_truncate(platform_handle file, int64_t size)
{
    return set_end(handle_of(file), size);
}

lock_result platform_lock(platform_handle file, bool wait)
{
    // The whole of any size the file can take, held until it is closed.
    OVERLAPPED from_start;
    memset(&from_start, 0, sizeof from_start);
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(handle_of(file), flags, 0, MAXDWORD, MAXDWORD, &from_start))
        return LOCK_TAKEN;
    DWORD error = GetLastError();
    if (!wait && (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING))
        return LOCK_HELD;
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
        return LOCK_TAKEN;
    fail_with_last_error();
    return LOCK_FAILED;
}

int platform_flush(platform_handle file)
{
    return FlushFileBuffers(handle_of(file)) ? 0 : fail_with_last_error();
}

// Room is not set aside on Windows: under wine, setting the allocation
// made the steps after it fail.  NTFS fails a write it cannot store.
int platform_set_aside(platform_handle /*file*/, int64_t /*size*/)
{
    return 0;
}

// Windows writes a file's cache out on its own schedule; FlushFileBuffers
// waits for the rest.
void platform_start_write_out(platform_handle /*file*/, int64_t /*offset*/, int64_t /*size*/) {}

void platform_hold_interrupts(bool hold)
{
    if (hold && released != nullptr)
        ResetEvent(released);
    InterlockedExchange(&holding, hold ? 1 : 0);
    if (!hold && released != nullptr)
        SetEvent(released);
    if (!hold && InterlockedExchange(&interrupted, 0) != 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);
}

void platform_report(const char *line, size_t size)
{
    static wchar_t wide[1 << 16];
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    long units;
    if (GetConsoleMode(error, &mode) && (units = utf8_to_utf16(line, wide, sizeof wide / sizeof wide[0])) >= 0) {
        DWORD written;
        WriteConsoleW(error, wide, static_cast<DWORD>(units), &written, nullptr);
        return;
    }
    // The C library may buffer standard error in a file; a line that
    // says the run waits is read while it waits.
    fwrite(line, 1, size, stderr);
    fflush(stderr);
}

static HANDLE open_attributes(const wchar_t *path, DWORD flags)
{
    return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Whether another program holds the file at path open: a file open
// anywhere cannot be replaced by a rename, and is not opened by one that
// lets no one else in.  undeletable, where it is not null, tells whether
// the right to delete it, which a rename over it takes (its own, or its
// folder's right to delete what it holds), is refused.
static bool held_elsewhere(const wchar_t *path, bool *undeletable)
{
    HANDLE alone = CreateFileW(path, DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (alone != INVALID_HANDLE_VALUE) {
        CloseHandle(alone);
        return false;
    }
    DWORD error = GetLastError();
    if (undeletable != nullptr)
        *undeletable = error == ERROR_ACCESS_DENIED;
    return error == ERROR_SHARING_VIOLATION;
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

// The path without the prefix that lifts MAX_PATH, as a share's or a
// drive's.
static const wchar_t *unprefixed(wchar_t *path)
{
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        path[6] = L'\\';
        return path + 6;
    }
    return starts_with(path, L"\\\\?\\") ? path + 4 : path;
}

// The final path of what path leads to, through every link on the way;
// false where it cannot be told.
static bool final_path_of(const wchar_t *path, wchar_t *final_path)
{
    HANDLE followed = open_attributes(path, 0);
    if (followed == INVALID_HANDLE_VALUE)
        return false;
    DWORD length = GetFinalPathNameByHandleW(followed, final_path, WIDE_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(followed);
    return length != 0 && length < WIDE_PATH;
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

static int find_output(const wchar_t *path, output_target *target)
{
    bool probe_stayed = false;
    HANDLE entry = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return fail_with_last_error();
        target->dangling = hidden_link(path, &probe_stayed);
        if (!probe_stayed) {
            target->exists = target->link = target->dangling;
            return 0;
        }
        entry = open_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
        if (entry == INVALID_HANDLE_VALUE)
            return fail_with_last_error();
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL told = GetFileInformationByHandle(entry, &info);
    CloseHandle(entry);
    target->exists = true;
    if (!told) {
        target->facts.kind = KIND_STREAM;  // a device: opening it tells the rest
        return 0;
    }
    // Windows refuses to write a read-only file whoever asks, where wine
    // would let root through.  A name whose removal is refused, as
    // replacing it would remove it, keeps its file.
    bool undeletable = false;
    bool held = held_elsewhere(path, &undeletable);
    target->obstacle = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? OBSTACLE_WRITES_REFUSED
                       : held                                               ? OBSTACLE_IN_USE
                       : undeletable || probe_stayed                       ? OBSTACLE_NAME_KEPT
                                                                            : OBSTACLE_NONE;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && reached_elsewhere(path)) {
        target->link = true;
        return 0;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        target->link = true;
        HANDLE followed = open_attributes(path, 0);
        if (followed == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return fail_with_last_error();
            target->dangling = true;
        } else {
            if (GetFileInformationByHandle(followed, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
                target->obstacle = OBSTACLE_WRITES_REFUSED;
            CloseHandle(followed);
        }
    }
    return 0;
}

void platform_output_start(platform_output *out, const char *name, const char *base)
{
    out->name = name;
    out->base = base;
    out->existing = NO_HANDLE;
    out->replacement = NO_HANDLE;
}

// What the name stands for is told by a handle that reads nothing of
// it, through a link.
int platform_find_output(platform_output *out, output_target *target)
{
    static wchar_t target_path[WIDE_PATH];
    memset(target, 0, sizeof *target);
    if (wide_path(out->name, target_path) != 0)
        return -1;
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

int platform_open_existing(platform_output *out, bool read_too)
{
    if (out->existing != NO_HANDLE)
        return 0;  // a device, opened once
    static wchar_t target_path[WIDE_PATH];
    if (wide_path(out->name, target_path) != 0)
        return -1;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE existing = INVALID_HANDLE_VALUE;
    if (read_too)
        existing = CreateFileW(target_path, GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = existing == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (existing == INVALID_HANDLE_VALUE &&
        (!read_too || error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION))
        existing = CreateFileW(target_path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, sharing, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    out->existing = handle_value(existing);
    return 0;
}

static int mark_for_deletion(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
               ? 0
               : fail_with_last_error();
}

// The owner, the ACL and whether the ACL takes what the folder passes
// on, as one file's security descriptor tells them.
struct security {
    PSID owner;
    PACL dacl;
    bool protected_dacl;
};

static bool read_security(PSECURITY_DESCRIPTOR description, security *out)
{
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(description, &out->owner, &defaulted) ||
        !GetSecurityDescriptorDacl(description, &present, &out->dacl, &defaulted) ||
        !GetSecurityDescriptorControl(description, &control, &revision))
        return false;
    if (!present)
        out->dacl = nullptr;
    out->protected_dacl = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

static bool same_security(const security &a, const security &b)
{
    bool same_owner = a.owner == nullptr || b.owner == nullptr || EqualSid(a.owner, b.owner);
    bool same_dacl = a.dacl == nullptr || b.dacl == nullptr
                         ? a.dacl == b.dacl
                         : a.dacl->AclSize == b.dacl->AclSize && memcmp(a.dacl, b.dacl, a.dacl->AclSize) == 0;
    return same_owner && same_dacl && a.protected_dacl == b.protected_dacl;
}

// Whether the open file's security is what was.
static int security_matches(HANDLE file, const security &was, bool *same)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR description = nullptr;
    DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 &owner, nullptr, &dacl, nullptr, &description);
    if (read != ERROR_SUCCESS) {
        set_errno_from(read);
        return -1;
    }
    security now = {};
    bool told = read_security(description, &now);
    *same = told && same_security(was, now);
    LocalFree(description);
    return told ? 0 : fail_with_last_error();
}

// Gives the replacement the output's owner and ACL, where it does not
// have them already (as a file in the same folder mostly does), and
// checks that it then has them: a file system that keeps an ACL other
// than the one given (wine turns one into a mode) fails.
static int carry_security(const wchar_t *target_path, HANDLE to)
{
    static char description[64 * 1024];
    DWORD needed = 0;
    security was = {};
    if (!GetFileSecurityW(target_path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, description,
                          sizeof description, &needed) ||
        !read_security(description, &was))
        return fail_with_last_error();
    bool same = false;
    if (security_matches(to, was, &same) != 0)
        return -1;
    if (same)
        return 0;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                (was.protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, what, was.owner, nullptr, was.dacl, nullptr);
    if (set != ERROR_SUCCESS) {
        set_errno_from(set);
        return -1;
    }
    if (security_matches(to, was, &same) != 0)
        return -1;
    if (!same) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// What describes the file beyond its bytes, taken over by the
// replacement: its owner, its ACL, its attributes.  A file with what a
// replacement would not keep (named streams, encryption, compression)
// is not replaced but written in place.
static int carry_description(const wchar_t *target_path, HANDLE from, HANDLE to)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(from, &info))
        return fail_with_last_error();
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED)) != 0) {
        errno = EPERM;
        return -1;
    }
    WIN32_FIND_STREAM_DATA stream;
    HANDLE streams = FindFirstStreamW(target_path, FindStreamInfoStandard, &stream, 0);
    if (streams != INVALID_HANDLE_VALUE) {
        bool named = false;
        do
            named = named || wcscmp(stream.cStreamName, L"::$DATA") != 0;
        while (!named && FindNextStreamW(streams, &stream));
        FindClose(streams);
        if (named) {
            errno = EPERM;
            return -1;
        }
    }

    if (carry_security(target_path, to) != 0)
        return -1;
    // Attributes the replacement shows already are not set again: a file
    // system that keeps none (FAT through wine) may refuse to set any.
    // One that cannot take them gets the output written in place.
    const DWORD settable = kept | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
    BY_HANDLE_FILE_INFORMATION made;
    if (GetFileInformationByHandle(to, &made) && (made.dwFileAttributes & settable) == (info.dwFileAttributes & kept))
        return 0;
    FILE_BASIC_INFO basic;  // the times left as they are
    memset(&basic, 0, sizeof basic);
    basic.FileAttributes = (info.dwFileAttributes & kept) != 0 ? info.dwFileAttributes & kept : FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic))
        return 0;
    errno = EPERM;
    return -1;
}

static uint64_t seed()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return temp_seed(static_cast<uint64_t>(now.QuadPart), GetCurrentProcessId());
}

// A folder's name as a diagnostic shows it, without the backslash that
// ends it; one too long for folder is cut, and ends in "...".
static void show_folder(const wchar_t *path, char *folder, size_t size)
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
    if (make_under_temp_name(name, seed, [&](const char *temp) {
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

replacement_result platform_create_replacement(platform_output *out)
{
    static wchar_t target_path[WIDE_PATH];
    static wchar_t temp_path[WIDE_PATH];
    if (wide_path(out->name, target_path) != 0)
        return REPLACEMENT_FAILED;
    // Beside the output: its full path up to the last backslash.
    wcscpy(temp_path, target_path);
    wchar_t *cut = wcsrchr(temp_path, L'\\');
    if (cut == nullptr) {
        errno = EINVAL;
        return REPLACEMENT_FAILED;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    char temp[TEMP_NAME_SIZE];
    if (make_under_temp_name(temp, seed, [&](const char *name) {
            wchar_t *end = cut + 1;
            for (const char *p = name; *p != '\0'; p++)
                *end++ = static_cast<wchar_t>(*p);
            *end = L'\0';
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
    if (out->existing != NO_HANDLE && carry_description(target_path, handle_of(out->existing), file) != 0) {
        int error = errno;
        CloseHandle(file);
        errno = error;
        return is_refusal(error) ? REPLACEMENT_CANNOT_CARRY : REPLACEMENT_FAILED;
    }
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
    const wchar_t *cut = wcsrchr(target_path, L'\\');
    if (cut == nullptr)
        return false;
    size_t folder_length = static_cast<size_t>(cut + 1 - target_path);
    char temp[TEMP_NAME_SIZE];
    return make_under_temp_name(temp, seed, [&](const char *name) {
               wmemcpy(rename->FileName, target_path, folder_length);
               size_t length = folder_length;
               for (const char *p = name; *p != '\0'; p++)
                   rename->FileName[length++] = static_cast<wchar_t>(*p);
               rename->FileName[length] = L'\0';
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
// stops.
static int rename_replacement(HANDLE file, const wchar_t *target_path, bool replace)
{
    // FileRenameInfoEx, by its number: mingw-w64's header gives the name
    // only for a version number that no _WIN32_WINNT reaches.
    const auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    static char room[sizeof(FILE_RENAME_INFO) + WIDE_PATH * sizeof(wchar_t)];
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(room);
    size_t length = wcslen(target_path);
    memset(rename, 0, sizeof *rename);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    wmemcpy(rename->FileName, target_path, length + 1);
    if (replace) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        if (SetFileInformationByHandle(file, rename_ex, rename, static_cast<DWORD>(sizeof room)))
            return 0;
        rename->Flags = 0;
    }
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    if (SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(sizeof room)))
        return 0;
    DWORD error = GetLastError();
    // Refused as the old file is held open by another program, in a way
    // that bars others or in any way at all (a handle that reads only
    // its attributes stops a rename over it), or for want of a right:
    // to delete the old file, or the folder's to rename what it holds
    // (an append-only folder under wine, which refuses such a rename as
    // it refuses one over a held file).
    bool held = error == ERROR_ACCESS_DENIED &&
                (held_elsewhere(target_path, nullptr) ||
                 (replace && deletable(target_path) && folder_renames(file, target_path, rename)));
    set_errno_from(held ? ERROR_SHARING_VIOLATION : error);
    return -1;
}

int platform_commit_output(platform_output *out, bool replace)
{
    // A write clears nothing of a file's description on Windows; the old
    // file is closed first, since its open handle would stop the rename.
    if (out->replacement != NO_HANDLE) {
        platform_close(out->existing);
        out->existing = NO_HANDLE;
    }
    int committed = 0;
    static wchar_t target_path[WIDE_PATH];
    if (out->replacement != NO_HANDLE && wide_path(out->name, target_path) != 0)
        committed = -1;
    if (committed == 0 && out->replacement != NO_HANDLE) {
        // Between the mark's going and the rename, an interrupt would
        // leave the file under its temporary name.
        platform_hold_interrupts(true);
        HANDLE file = handle_of(out->replacement);
        committed = mark_for_deletion(file, false);
        if (committed == 0)
            committed = rename_replacement(file, target_path, replace);
        if (committed != 0) {
            int error = errno;
            mark_for_deletion(file, true);
            errno = error;
        }
        platform_close(out->replacement);
        out->replacement = NO_HANDLE;
        int error = errno;
        platform_hold_interrupts(false);
        errno = error;
    }
    platform_close(out->existing);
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
