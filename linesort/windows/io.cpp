// Handles: opening, what the system tells of a file, reads at offsets,
// writes, room set aside, locks, the write to the disk and the
// diagnostic line.
#include "linesort/windows/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

const char PLATFORM_LINE_END[] = "\r\n";
const char PLATFORM_SEPARATORS[] = "/\\:";
const bool PLATFORM_WTF8_NAMES = true;
const bool PLATFORM_RESERVES_NEW_FILES = true;
const bool PLATFORM_HOLDS_REFUSE_CUTS = true;  // a file another program maps

// The most that one ReadFile or WriteFile is asked for: a DWORD holds
// more, but not every device takes more in one call.
constexpr DWORD READ_MOST = 0x40000000;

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
    FILE_STANDARD_INFO standard;
    facts->allocated = GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &standard, sizeof standard)
                           ? standard.AllocationSize.QuadPart
                           : -1;
    facts->block_size = 4096;  // the usual cluster, and the page under wine
    facts->modified = stamp(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    facts->born = stamp(join(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime));
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic))
        facts->changed = stamp(basic.ChangeTime.QuadPart);
    // FAT and exFAT have no holes: a write past the end has the gap
    // written with zeros first.  Btrfs (its Windows driver names it so)
    // writes each change into new blocks.
    wchar_t system[MAX_PATH + 1];
    const bool named = GetVolumeInformationByHandleW(handle_of(file), nullptr, 0, nullptr, nullptr, nullptr, system,
                                                     MAX_PATH + 1) != 0;
    facts->keeps_holes =
        !named || (wcscmp(system, L"FAT") != 0 && wcscmp(system, L"FAT32") != 0 && wcscmp(system, L"exFAT") != 0);
    facts->copies_on_write = named && wcscmp(system, L"Btrfs") == 0;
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

// A read or a write at an offset moves the file's place, where the next
// platform_write goes (an output read before it is written): step runs,
// and the place is put back.  Its result, keeping its errno.
template <typename Step>
static int64_t keeping_place(HANDLE file, Step step)
{
    LARGE_INTEGER none = {};
    LARGE_INTEGER place;
    if (!SetFilePointerEx(file, none, &place, FILE_CURRENT))
        return fail_with_last_error();
    int64_t moved = step();
    int error = errno;
    if (!SetFilePointerEx(file, place, nullptr, FILE_BEGIN) && moved >= 0)
        return fail_with_last_error();
    errno = error;
    return moved;
}

int64_t platform_read_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    return keeping_place(handle_of(file), [&] { return read_at(handle_of(file), buffer, size, offset); });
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

int platform_close_checked(platform_handle file)
{
    return CloseHandle(handle_of(file)) ? 0 : fail_with_last_error();
}

int64_t platform_size_limit()
{
    return INT64_MAX;
}

static int set_end(HANDLE file, int64_t size)
{
    // Where the file system will not let a file grow (FAT through FUSE),
    // wine grows it by writing a byte past the new end and cutting that
    // back, which such a file system may not do: under wine, a file is
    // grown by writing its last byte, a zero, as a hole reads.
    LARGE_INTEGER now;
    if (under_wine() && size > 0 && GetFileSizeEx(file, &now) && now.QuadPart < size) {
        static const char zero = 0;
        return platform_write_at(handle_value(file), &zero, 1, size - 1) == 1 ? 0 : -1;
    }
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) ? 0 : fail_with_last_error();
}

int64_t platform_free_space(platform_handle file)
{
    // The free space is asked of a folder: the one that holds the file.
    static wchar_t path[WIDE_PATH];
    DWORD length = GetFinalPathNameByHandleW(handle_of(file), path, WIDE_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= WIDE_PATH)
        return -1;
    size_t folder = wide_folder_length(path);
    if (folder == 0)
        return -1;
    path[folder] = L'\0';
    // A file system that counts no room at all (fusefat under wine) does
    // not tell its space.
    ULARGE_INTEGER caller;
    ULARGE_INTEGER total;
    if (!GetDiskFreeSpaceExW(path, &caller, &total, nullptr) || total.QuadPart == 0)
        return -1;
    return caller.QuadPart > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(caller.QuadPart);
}

reserve_result platform_reserve(platform_handle file, int64_t offset, int64_t size)
{
    // Windows sets room aside for a file as a whole, from its start: an
    // allocation below its size would cut it.  Within its size a file
    // has room already, unless it has holes: one marked sparse, or any
    // file under wine; the caller finds those itself.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) {
        fail_with_last_error();
        return RESERVE_FAILED;
    }
    if (offset + size <= join(info.nFileSizeHigh, info.nFileSizeLow))
        return (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0 && !under_wine() ? RESERVED
                                                                                          : RESERVE_UNSUPPORTED;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = offset + size;
    if (SetFileInformationByHandle(handle_of(file), FileAllocationInfo, &allocation, sizeof allocation))
        return RESERVED;
    // wine (8.0) refuses the call as one it does not implement
    // (ERROR_CALL_NOT_IMPLEMENTED), the file left as it was: that
    // refusal, as any other but a full disk, is one to have the room by
    // writing it.
    DWORD error = GetLastError();
    if (error != ERROR_DISK_FULL && error != ERROR_HANDLE_DISK_FULL)
        return RESERVE_UNSUPPORTED;
    set_errno_from(error);
    return RESERVE_FAILED;
}

int platform_find_hole(platform_handle file, int64_t /*offset*/, int64_t /*end*/, int64_t * /*hole_start*/,
                       int64_t * /*hole_end*/)
{
    // A file not marked sparse has no holes on Windows; under wine any
    // file may have them, and neither is asked where they are.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info))
        return -1;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) == 0 && !under_wine() ? 1 : -1;
}

int64_t platform_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    return keeping_place(handle_of(file), [&] {
        OVERLAPPED at = at_offset(offset);
        return write_once(handle_of(file), bytes, size, &at);
    });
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

int platform_sync(platform_handle file)
{
    return FlushFileBuffers(handle_of(file)) ? 0 : fail_with_last_error();
}

// Windows writes a file's cache out on its own schedule; FlushFileBuffers
// waits for the rest.
void platform_start_write_out(platform_handle /*file*/, int64_t /*offset*/, int64_t /*size*/) {}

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

int platform_print(const char *text, size_t size)
{
    // Through the C library's stream, whose text mode ends a line as
    // Windows does.
    if (fwrite(text, 1, size, stdout) != size || fflush(stdout) != 0)
        return -1;
    return 0;
}

int platform_list_folder(const char *name, entry_visit visit, void *context)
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
    // any file system.
    static wchar_t wanted[MAX_PATH];
    static char entry_name[3 * MAX_PATH + 1];

    if (wcslen(base) >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    wcscpy(wanted, base);
    path[wcslen(path) - 1] = L'?';
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return fail_with_last_error();
    bool stopped = false;
    do {
        entry_match match = wcscmp(entry.cFileName, wanted) == 0 ? ENTRY_AS_GIVEN
                            : CompareStringOrdinal(entry.cFileName, -1, wanted, -1, TRUE) == CSTR_EQUAL ? ENTRY_FOLDED
                                                                                                        : ENTRY_OTHER;
        if (utf16_to_utf8(entry.cFileName, entry_name, sizeof entry_name) >= 0)
            stopped = visit(entry_name, match, context);
    } while (!stopped && FindNextFileW(search, &entry));
    FindClose(search);
    return 0;
}
