/*
 * Wraps the system's file calls for a program that reads a seekable input and writes one output;
 * the Windows and POSIX halves offer the same functions and only one is compiled. Opening an
 * output needs the input already open, so that writing onto the input can be refused before
 * anything is emptied. The output then goes either to a temporary file beside its target, which
 * commit moves over the name, or straight into the existing file; the replace field records which,
 * and commit and discard act on it. A successful open is followed by one commit or one discard,
 * and a failed commit removes the temporary file itself. The POSIX half also keeps the temporary
 * name in a static for its signal handler, so it serves one output at a time.
 */
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
static bool is_separator(char c)
{
    // The colon counts because a name may be relative to a drive: "C:out.txt" is cut after "C:",
    // which stays its folder.
    return c == '/' || c == '\\' || c == ':';
}
#else
static bool is_separator(char c)
{
    return c == '/';
}
#endif

// Puts into dir the folder that holds name, "." when name has none; 0,
// or -1 with errno set when it does not fit.
static int folder_of(const char *name, char *dir, size_t size)
{
    size_t cut = strlen(name);
    // Scans back to just after the last separator and keeps that separator, so "out/a.txt" gives
    // "out/" with cut at 4, and "/a.txt" gives "/" rather than an empty name.
    while (cut > 0 && !is_separator(name[cut - 1]))
        cut--;
    if (cut == 0) {
        strcpy(dir, ".");
        return 0;
    }
    // The folder needs cut bytes and a terminating zero: "out/" fits a size of 5 but not of 4.
    if (cut + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, name, cut);
    dir[cut] = '\0';
    return 0;
}

#ifdef _WIN32

const char PLATFORM_NAME[] = "windows";
// The streams here are opened in binary mode, so the C library does not turn the LF into CR LF a
// second time.
const char PLATFORM_LINE_END[] = "\r\n";

// The 64-bit calls are needed because long, which ftell and fseek use, has 32 bits on Windows and
// cannot hold offsets past 2 GB.
int64_t platform_tell(FILE *stream)
{
    return _ftelli64(stream);
}

int platform_seek(FILE *stream, int64_t offset)
{
    return _fseeki64(stream, offset, SEEK_SET);
}

// Win32 calls report through GetLastError and leave errno alone, so their failures are translated
// here for callers that read only errno. Codes not listed become EIO.
static void set_errno_from(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        errno = EINVAL;
        break;
    default:
        errno = EIO;
        break;
    }
}

// The handle still belongs to the stream: fclose closes it, and CloseHandle must not be called on
// it.
static HANDLE handle_of(FILE *stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

open_result platform_open_input(const char *name, FILE **input)
{
    // Asked first because fopen on a folder fails with a mere access error. When the attributes
    // cannot be read, fopen is left to fail and set errno.
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return OPEN_FAILED;
    }
    FILE *stream = fopen(name, "rb");
    if (stream == nullptr)
        return OPEN_FAILED;
    if (GetFileType(handle_of(stream)) != FILE_TYPE_DISK) {
        fclose(stream);
        return OPEN_UNSEEKABLE;
    }
    *input = stream;
    return OPEN_OK;
}

open_result platform_open_output(const char *name, FILE *input, output_file *output)
{
    output->stream = nullptr;
    output->name = name;
    output->replace = false;
    output->existed = false;
    output->temp[0] = '\0';

    BY_HANDLE_FILE_INFORMATION in_info;
    if (!GetFileInformationByHandle(handle_of(input), &in_info)) {
        set_errno_from(GetLastError());
        return OPEN_FAILED;
    }
    // Opening what is there, without emptying it, tests that it may be
    // written and tells what it is.
    HANDLE existing = CreateFileA(name, GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Only a missing file means a new output. A missing folder gives ERROR_PATH_NOT_FOUND and
        // is a failure.
        if (error != ERROR_FILE_NOT_FOUND) {
            set_errno_from(error);
            return OPEN_FAILED;
        }
    } else {
        output->existed = true;
        bool disk = GetFileType(existing) == FILE_TYPE_DISK;
        BY_HANDLE_FILE_INFORMATION info;
        if (disk && !GetFileInformationByHandle(existing, &info)) {
            set_errno_from(GetLastError());
            CloseHandle(existing);
            return OPEN_FAILED;
        }
        // Volume and file index together identify a file whatever name it was reached by. This has
        // to come before SetEndOfFile, which would otherwise empty the input. The info is filled
        // in only for disk files, hence the test of disk first.
        if (disk && info.dwVolumeSerialNumber == in_info.dwVolumeSerialNumber &&
            info.nFileIndexHigh == in_info.nFileIndexHigh &&
            info.nFileIndexLow == in_info.nFileIndexLow) {
            CloseHandle(existing);
            return OPEN_SAME_FILE;
        }
        // A file with further hard links is written in place, since a replacement would take over
        // this one name and leave the others on the old content.
        output->replace = disk && info.nNumberOfLinks == 1 &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (!output->replace) {
            // The handle was just opened, so its position is 0 and setting the end there empties
            // the file.
            if (disk && !SetEndOfFile(existing)) {
                set_errno_from(GetLastError());
                CloseHandle(existing);
                return OPEN_FAILED;
            }
            // Ownership moves at each step: once the descriptor exists it owns the handle, and
            // once the stream exists it owns the descriptor. Each failure therefore closes only
            // the outermost owner.
            int fd = _open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                CloseHandle(existing);
                return OPEN_FAILED;
            }
            output->stream = _fdopen(fd, "wb");
            if (output->stream == nullptr) {
                _close(fd);
                return OPEN_FAILED;
            }
            return OPEN_OK;
        }
        CloseHandle(existing);
    }

    char dir[PLATFORM_PATH_SIZE];
    if (folder_of(name, dir, sizeof dir - 14) != 0)
        return OPEN_FAILED;
    // With 0 as its number, the call picks an unused name and creates the file, so from here on
    // every failure has to delete it. It lies in the target's folder so that the final move stays
    // on one volume.
    if (GetTempFileNameA(dir, "lso", 0, output->temp) == 0) {
        set_errno_from(GetLastError());
        return OPEN_FAILED;
    }
    output->stream = fopen(output->temp, "wb");
    if (output->stream == nullptr) {
        int error = errno;
        DeleteFileA(output->temp);
        errno = error;
        return OPEN_FAILED;
    }
    output->replace = true;
    return OPEN_OK;
}

int platform_commit_output(output_file *output)
{
    // The stream is closed before the move because Windows does not rename a file that is open
    // without delete sharing. Closing also flushes the last buffer, so a full disk may show only
    // here.
    int closed = fclose(output->stream);
    output->stream = nullptr;
    if (closed != 0) {
        int error = errno;
        if (output->replace)
            DeleteFileA(output->temp);
        errno = error;
        return -1;
    }
    if (!output->replace)
        return 0;
    // Replacing keeps the attributes and the security of the file that
    // was there; a new file takes the folder's defaults.  Full paths,
    // since wine's ReplaceFile refuses relative ones.
    char target[PLATFORM_PATH_SIZE];
    char temp[PLATFORM_PATH_SIZE];
    DWORD target_size = GetFullPathNameA(output->name, sizeof target, target, nullptr);
    DWORD temp_size = GetFullPathNameA(output->temp, sizeof temp, temp, nullptr);
    // GetFullPathNameA returns 0 on failure and the size it needs when the buffer is too small, so
    // only a result between the two means a complete path. ReplaceFileA requires an existing
    // target, which is why a new output goes through MoveFileExA.
    BOOL moved = target_size > 0 && target_size < sizeof target && temp_size > 0 &&
                 temp_size < sizeof temp &&
                 (output->existed ? ReplaceFileA(target, temp, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                                 nullptr, nullptr)
                                  : MoveFileExA(temp, target, MOVEFILE_REPLACE_EXISTING));
    if (!moved) {
        set_errno_from(GetLastError());
        int error = errno;
        DeleteFileA(output->temp);
        errno = error;
        return -1;
    }
    return 0;
}

void platform_discard_output(output_file *output)
{
    // Closed first, since Windows would refuse to delete the file while it is open. An output
    // written in place is only closed, not deleted.
    if (output->stream != nullptr)
        fclose(output->stream);
    output->stream = nullptr;
    if (output->replace)
        DeleteFileA(output->temp);
}

#else

const char PLATFORM_NAME[] = "posix";
const char PLATFORM_LINE_END[] = "\n";

int64_t platform_tell(FILE *stream)
{
    return ftello(stream);
}

int platform_seek(FILE *stream, int64_t offset)
{
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

// For failure paths, where close could overwrite the errno that the caller is to see.
static void close_keeping_errno(int fd)
{
    int error = errno;
    close(fd);
    errno = error;
}

open_result platform_open_input(const char *name, FILE **input)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before
    // it could be refused.
    int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return OPEN_FAILED;
    struct stat st;
    // The checks are made on the open descriptor, not the name, so they hold for the very file
    // that will be read.
    if (fstat(fd, &st) != 0) {
        close_keeping_errno(fd);
        return OPEN_FAILED;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EISDIR;
        return OPEN_FAILED;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        close(fd);
        return OPEN_UNSEEKABLE;
    }
    // O_NONBLOCK served only the opening; the other status flags are kept as they are.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close_keeping_errno(fd);
        return OPEN_FAILED;
    }
    FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close_keeping_errno(fd);
        return OPEN_FAILED;
    }
    *input = stream;
    return OPEN_OK;
}

// The temporary file of the output being written, removed if the run is
// interrupted.
static const char *volatile pending_temp = nullptr;

// Runs as a signal handler, so it keeps to calls that are allowed there. The default action is
// restored before the signal is raised again, so the process still ends by that signal and its
// parent sees so. The signal is blocked while its handler runs, so the raised one takes effect on
// return.
static void remove_pending_temp(int signal_number)
{
    const char *temp = pending_temp;
    if (temp != nullptr)
        unlink(temp);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Null stops the watching and restores the default actions. The path is stored, not copied, so the
// output_file that holds it must stay in place until then. Setting it before the handlers change
// means that a signal arriving during the switch finds the right path or none.
static void watch_interrupts(const char *temp)
{
    pending_temp = temp;
    static const int signals[] = {SIGHUP, SIGINT, SIGTERM};
    for (int signal_number : signals) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = temp != nullptr ? remove_pending_temp : SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

// Writes over the file open as fd, emptied first if it is a regular one.
static open_result write_in_place(int fd, const struct stat &st, output_file *output)
{
    // The function owns fd from here and closes it on failure. Devices and pipes cannot be
    // truncated, so they skip this. Once a regular file is emptied, a later discard cannot bring
    // its content back.
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        close_keeping_errno(fd);
        return OPEN_FAILED;
    }
    output->stream = fdopen(fd, "wb");
    if (output->stream == nullptr) {
        close_keeping_errno(fd);
        return OPEN_FAILED;
    }
    return OPEN_OK;
}

open_result platform_open_output(const char *name, FILE *input, output_file *output)
{
    // Fields are set before the first return, so after an early failure discard finds no stream to
    // close and no file to remove.
    output->stream = nullptr;
    output->name = name;
    output->replace = false;
    output->existed = false;
    output->temp[0] = '\0';

    struct stat in_st;
    if (fstat(fileno(input), &in_st) != 0)
        return OPEN_FAILED;
    struct stat link_st;
    struct stat st = {};
    int existing = -1;
    // lstat sees the link itself, so a dangling link counts as existing; the open below then fails
    // instead of a new file taking the link's place.
    if (lstat(name, &link_st) == 0) {
        output->existed = true;
        // Opening what is there, without emptying it, tests that it may
        // be written and tells what it is.
        existing = open(name, O_WRONLY | O_NOCTTY);
        if (existing < 0)
            return OPEN_FAILED;
        if (fstat(existing, &st) != 0) {
            close_keeping_errno(existing);
            return OPEN_FAILED;
        }
        // Device and inode together identify a file, also through links. Tested before
        // write_in_place can truncate what may be the input.
        if (st.st_dev == in_st.st_dev && st.st_ino == in_st.st_ino) {
            close(existing);
            return OPEN_SAME_FILE;
        }
        // Renaming over a symbolic link would replace the link, not its target; over one of
        // several hard links it would part that name from the rest; over a device it would put a
        // plain file there. These are written in place.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || S_ISLNK(link_st.st_mode))
            return write_in_place(existing, st, output);
    } else if (errno != ENOENT) {
        return OPEN_FAILED;
    }

    static const char pattern[] = ".linesort-XXXXXX";
    int fd = -1;
    // The size of pattern counts its terminating zero, and that byte makes room for the slash
    // added next, so the longest folder accepted fills temp exactly.
    if (folder_of(name, output->temp, sizeof output->temp - sizeof pattern) == 0) {
        strcat(output->temp, "/");
        strcat(output->temp, pattern);
        fd = mkstemp(output->temp);
    }
    if (fd < 0) {
        // A folder that takes no new file may still hold a file that can
        // be written: that one is written in place.
        if (existing >= 0)
            return write_in_place(existing, st, output);
        return OPEN_FAILED;
    }
    if (existing >= 0)
        close(existing);
    watch_interrupts(output->temp);
    // Set as soon as the file exists, because discard removes the temporary file only when this is
    // true, and the failure path below relies on that.
    output->replace = true;
    // The file gets the mode of the one it replaces, or that of a new file.
    mode_t mode;
    if (output->existed) {
        mode = st.st_mode & 07777;
        // Done before fchmod, since a change of owner may clear the set-user-ID and set-group-ID
        // bits that mode restores.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the owner's own groups, or root, can keep them.
        }
    } else {
        // umask can be read only by setting it, so the old value is put back at once. With a mask
        // of 022 a new file gets 0666 & ~022, which is 0644; mkstemp alone would leave it at 0600.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    output->stream = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (output->stream == nullptr) {
        close_keeping_errno(fd);
        platform_discard_output(output);
        return OPEN_FAILED;
    }
    return OPEN_OK;
}

int platform_commit_output(output_file *output)
{
    int closed = fclose(output->stream);
    output->stream = nullptr;
    // The rename is tried only after a clean close, so an output whose last bytes failed to arrive
    // does not take the name. Within one folder rename swaps the file in one step: others see the
    // old content or the new, not a part.
    if (closed == 0 && (!output->replace || rename(output->temp, output->name) == 0)) {
        watch_interrupts(nullptr);
        return 0;
    }
    int error = errno;
    platform_discard_output(output);
    errno = error;
    return -1;
}

void platform_discard_output(output_file *output)
{
    if (output->stream != nullptr)
        fclose(output->stream);
    output->stream = nullptr;
    if (output->replace)
        unlink(output->temp);
    // Handlers go back to default only after the unlink, so an interrupt just before it still
    // removes the file.
    watch_interrupts(nullptr);
}

#endif
