// The two files of a run, in portable code: the input read through its
// block (a stream copied first), the input's identity and whether it
// changed, and the output from its name to its commit.  Every decision
// on how an output is written (new, replaced, in place or as a stream,
// refused) is made here, as are the room set aside for it, its write-out
// and the loops over the platform's single reads and writes; the
// platform only takes the steps.
#include "linesort/files.h"

#include <cerrno>
#include <cstring>

// A record read again is read together with what follows it, up to this
// much, since the next record written often stands near it.
constexpr size_t READ_AHEAD = size_t{16} * 1024;

static char input_block[INPUT_BLOCK_SIZE];
static char output_buffer[OUTPUT_BUFFER_SIZE];

// The platform reads and writes a step at a time; these go on to the
// end.  A place of AT_PLACE is the file's current place.
constexpr int64_t AT_PLACE = -1;

static int write_all(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    while (size > 0) {
        int64_t put = offset == AT_PLACE ? platform_write(file, bytes, size)
                                         : platform_write_at(file, bytes, size, offset);
        if (put < 0)
            return -1;
        if (put == 0) {
            errno = EIO;  // asking again would move nothing either
            return -1;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
        offset += offset == AT_PLACE ? 0 : put;
    }
    return 0;
}

// The bytes read, fewer only at the end of the input, or -1.
static int64_t read_all_at(const input_file *input, char *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        int64_t got = input->read_at(input->handle, buffer + done, size - done, offset + static_cast<int64_t>(done));
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

open_result open_input(const char *name, input_file *input)
{
    input->handle = NO_HANDLE;
    input->block = input_block;
    input->block_start = 0;
    input->block_size = 0;
    input->block_capacity = sizeof input_block;
    input->read_at = platform_read_at;
    input->stream = false;
    input->copy = NO_HANDLE;
    input->copy_folder[0] = '\0';
    if (*name == '\0') {
        errno = ENOENT;  // as for an output of no name
        return OPEN_FAILED;
    }
    platform_handle file = NO_HANDLE;
    if (platform_open_input(name, &file) != 0)
        return OPEN_FAILED;
    if (platform_facts(file, &input->facts) != 0) {
        platform_close(file);
        return OPEN_FAILED;
    }
    if (input->facts.kind == KIND_DIRECTORY) {
        platform_close(file);
        errno = EISDIR;
        return OPEN_FAILED;
    }
    input->handle = file;
    input->stream = input->facts.kind == KIND_STREAM;
    return OPEN_OK;
}

int start_copy(input_file *input)
{
    return platform_create_temporary(&input->copy, input->copy_folder, sizeof input->copy_folder);
}

int64_t stream_fill(input_file *input, int64_t offset)
{
    // At the stream's end the block keeps the last bytes it was given,
    // which the writing pass may take from it.
    int64_t got = platform_read(input->handle, input->block, input->block_capacity);
    if (got > 0) {
        input->block_start = offset;
        input->block_size = static_cast<size_t>(got);
    }
    return got;
}

int keep_in_copy(input_file *input, size_t size)
{
    input->block_size = size;
    return write_all(input->copy, input->block, size, AT_PLACE);
}

int finish_copy(input_file *input)
{
    file_facts facts;
    if (platform_facts(input->copy, &facts) != 0)
        return -1;
    platform_close(input->handle);
    input->handle = input->copy;
    input->copy = NO_HANDLE;
    input->facts = facts;
    return 0;
}

int64_t input_fill(input_file *input, int64_t offset, size_t size)
{
    int64_t got = read_all_at(input, input->block, size, offset);
    input->block_start = offset;
    input->block_size = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

bool input_holds(const input_file *input, int64_t offset, size_t size)
{
    int64_t in_block = offset - input->block_start;
    return in_block >= 0 && static_cast<uint64_t>(in_block) + size <= input->block_size;
}

const char *input_bytes(input_file *input, int64_t offset, size_t size, int64_t end)
{
    if (input_holds(input, offset, size))
        return input->block + (offset - input->block_start);
    size_t want = size > READ_AHEAD ? size : READ_AHEAD;
    if (want > input->block_capacity)
        want = input->block_capacity;
    if (end - offset < static_cast<int64_t>(want))
        want = end - offset > static_cast<int64_t>(size) ? static_cast<size_t>(end - offset) : size;
    int64_t got = input_fill(input, offset, want);
    if (got < 0)
        return nullptr;
    if (static_cast<size_t>(got) < size) {
        errno = 0;
        return nullptr;
    }
    return input->block;
}

static bool same_stamp(const file_stamp &a, const file_stamp &b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Whether two sets of facts are of one file.  A block device is the
// device it names, whichever node names it.  A file is its number on
// its file system; the same file seen through an overlay shows its
// number on another device, with its size and stamps to the nanosecond,
// which two different files share only if made to.
static bool same_file(const file_facts &a, const file_facts &b)
{
    if (a.kind == KIND_BLOCK_DEVICE || b.kind == KIND_BLOCK_DEVICE)
        return a.kind == b.kind && a.device == b.device;
    if (a.id[0] != b.id[0] || a.id[1] != b.id[1])
        return false;
    if (a.volume == b.volume)
        return true;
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

bool input_unchanged(const input_file *input)
{
    file_facts now;
    if (platform_facts(input->handle, &now) != 0)
        return false;
    const file_facts &was = input->facts;
    return now.volume == was.volume && now.id[0] == was.id[0] && now.id[1] == was.id[1] && now.size == was.size &&
           same_stamp(now.modified, was.modified) && same_stamp(now.changed, was.changed);
}

void close_input(input_file *input)
{
    platform_close(input->handle);
    platform_close(input->copy);
    input->handle = NO_HANDLE;
    input->copy = NO_HANDLE;
}

static void start_output(output_file *output, output_mode mode, platform_handle file)
{
    output->mode = mode;
    output->file = file;
    output->old_size = 0;
    output->size = 0;
    output->written = 0;
    output->written_out = 0;
    output->buffer = output_buffer;
    output->buffered = 0;
    output->kernel_copy = true;
    output->kernel_copy_from = KERNEL_COPY_FROM;
    output->holding = false;
}

// Whether a replacement that could not be made leaves writing in place
// as the way: the folder takes no new file or no rename, or the new file
// could not be made to carry what describes the old one.  Any other
// failure is reported.
static bool in_place_will_do(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == ENOTSUP ||
           error == EOPNOTSUPP || error == ENOSYS || error == EBUSY || error == EMLINK;
}

open_result open_output(const char *name, const char *input_name, const file_facts *input, output_file *output)
{
    platform_output *out = &output->target;
    if (*name == '\0') {
        errno = ENOENT;  // as for an input of no name
        return OPEN_FAILED;
    }
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    platform_output_start(out, name, *base != '\0' ? base : ".");  // "dir/" names the folder itself
    start_output(output, OUTPUT_NEW, NO_HANDLE);

    output_target found;
    if (platform_find_output(out, &found) != 0) {
        platform_discard_output(out);
        return OPEN_FAILED;
    }
    if (found.dangling) {
        platform_discard_output(out);
        return OPEN_DANGLING;
    }
    if (!found.exists) {
        if (platform_create_replacement(out) != 0) {
            platform_discard_output(out);
            return OPEN_FAILED;
        }
        output->file = out->replacement;
        return OPEN_OK;
    }

    // The input's own file is known before anything opens it for
    // writing, and known again once it is open, should the name have
    // changed meanwhile.
    if (input != nullptr && (same_file(found.facts, *input) || one_entry(found.facts, name, *input, input_name))) {
        platform_discard_output(out);
        return OPEN_SAME_FILE;
    }
    // A folder, and a file that the system would refuse to write, are
    // refused before anything opens them for writing.
    if (found.facts.kind == KIND_DIRECTORY || found.read_only) {
        platform_discard_output(out);
        errno = found.read_only ? EACCES : EISDIR;
        return OPEN_FAILED;
    }
    file_facts facts;
    // A file is opened to be read as well where it can be, so that the
    // room for it can be had without changing what it holds.
    if (platform_open_existing(out, found.facts.kind == KIND_FILE) != 0 ||
        platform_facts(out->existing, &facts) != 0) {
        platform_discard_output(out);
        return OPEN_FAILED;
    }
    if (input != nullptr && (same_file(facts, *input) || one_entry(facts, name, *input, input_name))) {
        platform_discard_output(out);
        return OPEN_SAME_FILE;
    }
    if (facts.kind == KIND_DIRECTORY) {
        platform_discard_output(out);
        errno = EISDIR;
        return OPEN_FAILED;
    }
    if (facts.kind != KIND_FILE) {
        start_output(output, OUTPUT_STREAM, out->existing);
        return OPEN_OK;
    }
    // A link and the file's other names keep pointing at it only if it
    // is written in place; so is a file that cannot be replaced by one
    // indistinguishable from it, or whose folder takes no new file.  The
    // old file stays open: its description is given to the replacement
    // again once the bytes are written, which clear some of it.
    // A file another program holds cannot be replaced, and is refused
    // now rather than once the replacement is written; one that may not
    // be removed, as replacing it would, is written in place.
    if (!found.link && facts.links == 1) {
        if (found.held) {
            platform_discard_output(out);
            errno = ERRNO_IN_USE;
            return OPEN_FAILED;
        }
        if (!found.undeletable && platform_create_replacement(out) == 0) {
            start_output(output, OUTPUT_REPLACE, out->replacement);
            output->old_size = facts.size;
            return OPEN_OK;
        }
        if (!found.undeletable && !in_place_will_do(errno)) {
            platform_discard_output(out);
            return OPEN_FAILED;
        }
    }
    start_output(output, OUTPUT_IN_PLACE, out->existing);
    output->old_size = facts.size;
    return OPEN_OK;
}

void output_to_handle(output_file *output, platform_handle file)
{
    platform_output_start(&output->target, "", "");
    output->target.existing = file;
    start_output(output, OUTPUT_STREAM, file);
}

// Room for the first size bytes of a file of old_size bytes, holes and
// growth alike: set aside by the system where it can, else had by
// writing it: zeros past the old end, and, within it, in each block of
// block_size bytes, a byte that reads as 0 (as a hole does) written as
// 0, which changes nothing but gives the hole its room.  A failure
// gives the old size back.
static int fill_hole(platform_handle file, int64_t at)
{
    static const char zero = 0;
    char byte = 0;
    // A file that cannot be read keeps its holes: its old bytes are not
    // written without being known.
    if (platform_read_at(file, &byte, 1, at) != 1 || byte != 0)
        return 0;
    return write_all(file, &zero, 1, at);
}

static int reserve(platform_handle file, int64_t old_size, int64_t size, int64_t block_size)
{
    if (size == 0 || platform_reserve(file, size) == 0)
        return 0;
    if (errno != ENOTSUP)
        return -1;
    if (block_size <= 0)
        block_size = 512;
    int written = 0;
    int64_t kept = old_size < size ? old_size : size;
    for (int64_t at = 0; written == 0 && at < kept; at += block_size)
        written = fill_hole(file, at);
    if (written == 0 && kept > 0)
        written = fill_hole(file, kept - 1);
    static const char zeros[64 * 1024] = {};
    for (int64_t at = old_size; written == 0 && at < size; at += static_cast<int64_t>(sizeof zeros)) {
        size_t piece = size - at < static_cast<int64_t>(sizeof zeros) ? static_cast<size_t>(size - at) : sizeof zeros;
        written = write_all(file, zeros, piece, at);
    }
    if (written != 0 && size > old_size) {
        int error = errno;
        platform_truncate(file, old_size);
        errno = error;
    }
    return written;
}

int prepare_output(output_file *output, int64_t size)
{
    output->size = size;
    // The limit is on files; a device or a pipe takes what comes.
    if (output->mode != OUTPUT_STREAM && size > platform_size_limit()) {
        errno = EFBIG;
        return -1;
    }
    // A replacement has its room set aside first: the old file is lost
    // once it takes the name, and a file system that takes more than it
    // can store may say so only here.
    if (output->mode == OUTPUT_REPLACE)
        return platform_set_aside(output->file, size);
    if (output->mode != OUTPUT_IN_PLACE)
        return 0;
    // Runs into one file take turns; waiting, a run can still be
    // stopped, since nothing has changed.  What the file holds once its
    // turn comes is what it gets back should nothing be written.
    file_facts facts;
    if (platform_lock(output->file) != 0 || platform_facts(output->file, &facts) != 0)
        return -1;
    output->old_size = facts.size;
    // From the moment the old file may change (its size is set, then
    // its bytes are overwritten), finishing is the only way to leave a
    // whole file behind; discarding it lets interrupts go again.  The
    // size is set first, so that a file that cannot be made that size
    // (mapped by another program, or with no room) is refused while
    // its bytes still stand.
    platform_hold_interrupts(true);
    output->holding = true;
    // Room for all of it, holes in the old file too, before anything is
    // cut: a file whose room cannot be had stays as it was.
    if (reserve(output->file, output->old_size, size, facts.block_size) != 0)
        return -1;
    return size < output->old_size ? platform_truncate(output->file, size) : 0;
}

// An output that is flushed before the run ends (one that replaces or
// overwrites a file the user had) has its write-out started every few
// MiB, as it is written, so that the flush at the end waits for less.
constexpr int64_t WRITE_OUT_STEP = int64_t{8} << 20;

static void start_write_out(output_file *output)
{
    bool flushed_at_end = output->mode == OUTPUT_IN_PLACE || (output->mode == OUTPUT_REPLACE && output->old_size > 0);
    if (!flushed_at_end || output->written - output->written_out < WRITE_OUT_STEP)
        return;
    platform_start_write_out(output->file, output->written_out, output->written - output->written_out);
    output->written_out = output->written;
}

static int flush(output_file *output)
{
    if (output->buffered == 0)
        return 0;
    int written = write_all(output->file, output->buffer, output->buffered, AT_PLACE);
    output->written += static_cast<int64_t>(output->buffered);
    output->buffered = 0;
    return written;
}

int output_write(output_file *output, const char *bytes, size_t size)
{
    if (output->buffered + size > OUTPUT_BUFFER_SIZE) {
        if (flush(output) != 0)
            return -1;
        start_write_out(output);
        if (size >= OUTPUT_BUFFER_SIZE) {
            output->written += static_cast<int64_t>(size);
            return write_all(output->file, bytes, size, AT_PLACE);
        }
    }
    memcpy(output->buffer + output->buffered, bytes, size);
    output->buffered += size;
    return 0;
}

int64_t output_copy(output_file *output, const input_file *input, int64_t offset, int64_t size)
{
    if (!output->kernel_copy)
        return PLATFORM_NO_COPY;
    if (flush(output) != 0)
        return -1;
    int64_t done = 0;
    while (done < size) {
        int64_t copied = platform_copy(input->handle, offset + done, output->file, size - done);
        if (copied == PLATFORM_NO_COPY && done == 0) {
            output->kernel_copy = false;
            return PLATFORM_NO_COPY;
        }
        // At the input's end or on a failure, the caller reads and
        // writes the rest, and so tells which it was.
        if (copied <= 0)
            break;
        done += copied;
        output->written += copied;
        start_write_out(output);
    }
    return done;
}

static void release_interrupts(output_file *output)
{
    if (output->holding)
        platform_hold_interrupts(false);
    output->holding = false;
}

commit_result commit_output(output_file *output)
{
    bool in_place = output->mode == OUTPUT_IN_PLACE;
    if (flush(output) != 0 || (in_place && platform_truncate(output->file, output->size) != 0)) {
        discard_output(output);
        return COMMIT_FAILED;
    }
    if (in_place) {
        // The file is whole: what remains is to have it on the disk.
        int flushed = platform_flush(output->file);
        int error = errno;
        int committed = platform_commit_output(&output->target, false);
        release_interrupts(output);
        if (flushed != 0) {
            errno = error;
            return COMMIT_UNFLUSHED;
        }
        return committed == 0 ? COMMIT_OK : COMMIT_FAILED;
    }
    // A replacement's bytes reach the disk before its name does, or a
    // power cut could leave the name on a file the disk never got.  An
    // empty file has nothing to lose.
    if (output->mode == OUTPUT_REPLACE && output->old_size > 0 && platform_flush(output->file) != 0) {
        discard_output(output);
        return COMMIT_FAILED;
    }
    return platform_commit_output(&output->target, output->mode == OUTPUT_REPLACE) == 0 ? COMMIT_OK : COMMIT_FAILED;
}

void discard_output(output_file *output)
{
    int error = errno;
    // Where nothing was written yet, a file written in place gets back
    // the size it had before room was made for the output.
    if (output->mode == OUTPUT_IN_PLACE && output->holding && output->written == 0 &&
        output->size > output->old_size)
        platform_truncate(output->file, output->old_size);
    platform_discard_output(&output->target);
    release_interrupts(output);
    errno = error;
}
