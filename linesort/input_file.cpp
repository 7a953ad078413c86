// The input: its opening, its reads through the block (a stream copied
// first), and its identity: which file it is, and whether it changed
// since it was opened.  The platform's calls return -1 with errno set;
// here each failure becomes its reason, read once, where the call fails.
#include "linesort/input_file.h"

#include <cerrno>
#include <cstring>

// A record read again is read together with what follows it, up to this
// much, since the next record written often stands near it.
constexpr size_t READ_AHEAD = size_t{16} * 1024;

static char input_block[INPUT_BLOCK_SIZE];

// The platform reads a step at a time; this goes on to size bytes, or
// to the end of the input.
static input_read read_all_at(platform_handle file, char *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        int64_t got = platform_read_at(file, buffer + done, size - done, offset + static_cast<int64_t>(done));
        if (got < 0)
            return {0, errno};
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return {static_cast<int64_t>(done), 0};
}

open_outcome open_input(const char *name, input_file *input)
{
    input->handle = NO_HANDLE;
    input->block = input_block;
    input->block_start = 0;
    input->block_size = 0;
    input->stream = false;
    input->copy = NO_HANDLE;
    input->copy_folder[0] = '\0';
    input->copy_left[0] = '\0';
    if (*name == '\0')
        return {OPEN_FAILED, ENOENT};  // as for an output of no name
    platform_handle file = NO_HANDLE;
    if (platform_open_input(name, &file) != 0)
        return {OPEN_FAILED, errno};
    if (platform_facts(file, &input->facts) != 0) {
        open_outcome failed = {OPEN_FAILED, errno};
        platform_close(file);
        return failed;
    }
    if (input->facts.kind == KIND_DIRECTORY) {
        platform_close(file);
        return {OPEN_FAILED, EISDIR};
    }
    input->handle = file;
    input->stream = input->facts.kind == KIND_STREAM;
    return {OPEN_OK, 0};
}

int start_copy(input_file *input)
{
    if (platform_create_temporary(&input->copy, input->copy_folder, sizeof input->copy_folder, input->copy_left) != 0)
        return errno;
    return 0;
}

input_read stream_fill(input_file *input, const pass_settings *settings, int64_t offset)
{
    // At the stream's end the block keeps the last bytes it was given,
    // which the writing pass may take from it.
    int64_t got = platform_read(input->handle, input->block, settings->block_capacity);
    if (got == -1)
        return {0, errno};
    if (got > 0) {
        input->block_start = offset;
        input->block_size = static_cast<size_t>(got);
    }
    return {got, 0};
}

int keep_in_copy(input_file *input, size_t size)
{
    input->block_size = size;
    // The copy is a file: a write that moves nothing would move nothing
    // again, and is taken as the disk's failure.
    for (size_t done = 0; done < size;) {
        int64_t put = platform_write(input->copy, input->block + done, size - done);
        if (put < 0)
            return errno;
        if (put == 0)
            return EIO;
        done += static_cast<size_t>(put);
    }
    return 0;
}

int finish_copy(input_file *input)
{
    file_facts facts;
    if (platform_facts(input->copy, &facts) != 0)
        return errno;
    platform_close(input->handle);
    input->handle = input->copy;
    input->copy = NO_HANDLE;
    input->facts = facts;
    return 0;
}

input_read input_fill(input_file *input, int64_t offset, size_t size)
{
    input_read read = read_all_at(input->handle, input->block, size, offset);
    input->block_start = offset;
    input->block_size = read.error == 0 ? static_cast<size_t>(read.got) : 0;
    return read;
}

input_read input_read_at(const input_file *input, char *buffer, size_t size, int64_t offset)
{
    return read_all_at(input->handle, buffer, size, offset);
}

bool input_holds(const input_file *input, int64_t offset, size_t size)
{
    int64_t in_block = offset - input->block_start;
    return in_block >= 0 && static_cast<uint64_t>(in_block) + size <= input->block_size;
}

input_read input_bytes(input_file *input, const pass_settings *settings, int64_t offset, size_t size, int64_t end,
                       const char **bytes)
{
    *bytes = input->block + (offset - input->block_start);
    if (input_holds(input, offset, size))
        return {static_cast<int64_t>(size), 0};
    size_t want = size > READ_AHEAD ? size : READ_AHEAD;
    if (want > settings->block_capacity)
        want = settings->block_capacity;
    if (end - offset < static_cast<int64_t>(want))
        want = end - offset > static_cast<int64_t>(size) ? static_cast<size_t>(end - offset) : size;
    *bytes = input->block;
    input_read read = input_fill(input, offset, want);
    if (read.got > static_cast<int64_t>(size))
        read.got = static_cast<int64_t>(size);
    return read;
}

static bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Whether two sets of facts are of one file.  A block device is the
// device it names, whichever node names it.  A file is its number on
// its file system; the same file seen through an overlay or a FUSE view
// shows its number on another device, with its size and stamps to the
// nanosecond, which two different files share only if made to.  Two
// plain file systems are two sets of files, even where one was copied
// from the other with its numbers (a btrfs snapshot); where the system
// does not say what a file system is, it may be such a view.
static bool same_file(const file_facts &a, const file_facts &b)
{
    if (a.kind == KIND_BLOCK_DEVICE || b.kind == KIND_BLOCK_DEVICE)
        return a.kind == b.kind && a.device == b.device;
    if (a.id[0] != b.id[0] || a.id[1] != b.id[1])
        return false;
    if (a.volume == b.volume)
        return true;
    if (a.file_system == FS_PLAIN && b.file_system == FS_PLAIN)
        return false;
    return a.kind == b.kind && a.size == b.size && same_stamp(a.modified, b.modified) &&
           same_stamp(a.changed, b.changed) && same_stamp(a.born, b.born);
}

// Whether a name not listed as given is the entry other is listed as.
static bool names_entry(const char *name, const char *other)
{
    static char spelling[1024];
    static char other_spelling[1024];
    int listed = platform_listed(name, spelling, sizeof spelling);
    if (listed == 1)
        return false;
    if (listed < 0)
        return true;
    int other_listed = platform_listed(other, other_spelling, sizeof other_spelling);
    const char *entry = other_listed == 1 ? other + folder_length(other, PLATFORM_SEPARATORS) : other_spelling;
    return other_listed < 0 || strcmp(spelling, entry) == 0;
}

// Whether two names are one entry under two spellings, on a file system
// that folds case and gives each spelling a number of its own: the two
// show the same size and stamps, and a name that is not listed as given
// is found in its folder under the other's spelling.  Told by what the
// file system does, not by its kind; where the folder cannot be listed,
// the doubt refuses the output.
static bool one_entry(const file_facts &a, const char *a_name, const file_facts &b, const char *b_name)
{
    if (a_name == nullptr || b_name == nullptr || a.kind != KIND_FILE || b.kind != KIND_FILE ||
        a.volume != b.volume || a.size != b.size || !same_stamp(a.modified, b.modified) ||
        !same_stamp(a.changed, b.changed))
        return false;
    return names_entry(a_name, b_name) || names_entry(b_name, a_name);
}

bool is_input_file(const file_facts &found, const char *name, const file_facts *input, const char *input_name)
{
    return input != nullptr && (same_file(found, *input) || one_entry(found, name, *input, input_name));
}

input_look look_at_input(const input_file *input)
{
    file_facts now;
    if (platform_facts(input->handle, &now) != 0)
        return {false, errno};
    const file_facts &was = input->facts;
    bool same = now.volume == was.volume && now.id[0] == was.id[0] && now.id[1] == was.id[1] &&
                now.size == was.size && same_stamp(now.modified, was.modified) && same_stamp(now.changed, was.changed);
    return {!same, 0};
}

void close_input(input_file *input)
{
    platform_close(input->handle);
    platform_close(input->copy);
    input->handle = NO_HANDLE;
    input->copy = NO_HANDLE;
}
