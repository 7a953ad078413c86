#include "linesort/files.h"

#include <cerrno>
#include <cstring>

// A record read again is read together with what follows it, up to this
// much, since the next record written often stands near it.
constexpr size_t READ_AHEAD = size_t{16} * 1024;

static char input_block[INPUT_BLOCK_SIZE];
static char output_buffer[OUTPUT_BUFFER_SIZE];

open_result open_input(const char *name, input_file *input)
{
    input->handle = NO_HANDLE;
    input->block = input_block;
    input->block_start = 0;
    input->block_size = 0;
    input->block_capacity = sizeof input_block;
    input->read_at = platform_read_at;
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
    if (input->facts.kind == KIND_STREAM) {
        platform_close(file);
        return OPEN_UNSEEKABLE;
    }
    input->handle = file;
    return OPEN_OK;
}

int64_t input_fill(input_file *input, int64_t offset, size_t size)
{
    int64_t got = input->read_at(input->handle, input->block, size, offset);
    input->block_start = offset;
    input->block_size = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

const char *input_bytes(input_file *input, int64_t offset, size_t size, int64_t end)
{
    int64_t in_block = offset - input->block_start;
    if (in_block >= 0 && static_cast<uint64_t>(in_block) + size <= input->block_size)
        return input->block + in_block;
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

bool input_unchanged(const input_file *input)
{
    file_facts now;
    if (platform_facts(input->handle, &now) != 0)
        return false;
    const file_facts &was = input->facts;
    return now.volume == was.volume && now.id == was.id && now.size == was.size &&
           now.modified == was.modified && now.changed == was.changed;
}

void close_input(input_file *input)
{
    platform_close(input->handle);
    input->handle = NO_HANDLE;
}

static void start_output(output_file *output, output_mode mode, platform_handle file)
{
    output->mode = mode;
    output->file = file;
    output->old_size = 0;
    output->size = 0;
    output->written = 0;
    output->buffer = output_buffer;
    output->buffered = 0;
    output->kernel_copy = true;
    output->kernel_copy_from = KERNEL_COPY_FROM;
}

// Whether a replacement that could not be made leaves writing in place
// as the way: the folder takes no new file or no rename, or the new file
// could not be made to carry what describes the old one.  Any other
// failure is reported.
static bool in_place_will_do(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == ENOTSUP ||
           error == EOPNOTSUPP || error == EBUSY || error == EMLINK;
}

open_result open_output(const char *name, const file_facts *input, output_file *output)
{
    platform_output *target = &output->target;
    if (*name == '\0') {
        errno = ENOENT;  // as for an input of no name
        return OPEN_FAILED;
    }
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    target->name = name;
    target->base = *base != '\0' ? base : ".";  // "dir/" names the folder itself
    target->folder = NO_HANDLE;
    target->existing = NO_HANDLE;
    target->file = NO_HANDLE;
    target->named = false;
    start_output(output, OUTPUT_NEW, NO_HANDLE);

    output_target found;
    if (platform_find_output(target, &found) != 0) {
        platform_discard_output(target);
        return OPEN_FAILED;
    }
    if (found.dangling) {
        platform_discard_output(target);
        return OPEN_DANGLING;
    }
    if (!found.exists) {
        if (platform_create_replacement(target) != 0) {
            platform_discard_output(target);
            return OPEN_FAILED;
        }
        output->file = target->file;
        return OPEN_OK;
    }

    file_facts facts;
    if (platform_open_existing(target) != 0 || platform_facts(target->existing, &facts) != 0) {
        platform_discard_output(target);
        return OPEN_FAILED;
    }
    if (facts.volume == input->volume && facts.id == input->id) {
        platform_discard_output(target);
        return OPEN_SAME_FILE;
    }
    if (facts.kind == KIND_DIRECTORY) {
        platform_discard_output(target);
        errno = EISDIR;
        return OPEN_FAILED;
    }
    if (facts.kind != KIND_FILE) {
        start_output(output, OUTPUT_STREAM, target->existing);
        return OPEN_OK;
    }
    // A link and the file's other names keep pointing at it only if it
    // is written in place; so is a file that cannot be replaced by one
    // indistinguishable from it, or whose folder takes no new file.  The
    // old file stays open: its description is given to the replacement
    // again once the bytes are written, which clear some of it.
    if (!found.link && facts.links == 1) {
        if (platform_create_replacement(target) == 0) {
            start_output(output, OUTPUT_REPLACE, target->file);
            return OPEN_OK;
        }
        if (!in_place_will_do(errno)) {
            platform_discard_output(target);
            return OPEN_FAILED;
        }
    }
    start_output(output, OUTPUT_IN_PLACE, target->existing);
    output->old_size = facts.size;
    return OPEN_OK;
}

void output_to_handle(output_file *output, platform_handle file)
{
    output->target.name = "";
    output->target.base = "";
    output->target.folder = NO_HANDLE;
    output->target.existing = file;
    output->target.file = NO_HANDLE;
    output->target.named = false;
    start_output(output, OUTPUT_STREAM, file);
}

int prepare_output(output_file *output, int64_t size)
{
    output->size = size;
    // The limit is on files; a device or a pipe takes what comes.
    if (output->mode != OUTPUT_STREAM && size > platform_size_limit()) {
        errno = EFBIG;
        return -1;
    }
    if (output->mode != OUTPUT_IN_PLACE)
        return 0;
    // From the moment the old file may change (its space is taken, then
    // its bytes are overwritten), finishing is the only way to leave a
    // whole file behind; discarding it lets interrupts go again.
    platform_hold_interrupts(true);
    return size > output->old_size ? platform_reserve(output->file, size) : 0;
}

static int flush(output_file *output)
{
    if (output->buffered == 0)
        return 0;
    int written = platform_write(output->file, output->buffer, output->buffered);
    output->written += static_cast<int64_t>(output->buffered);
    output->buffered = 0;
    return written;
}

int output_write(output_file *output, const char *bytes, size_t size)
{
    if (output->buffered + size > OUTPUT_BUFFER_SIZE) {
        if (flush(output) != 0)
            return -1;
        if (size >= OUTPUT_BUFFER_SIZE) {
            output->written += static_cast<int64_t>(size);
            return platform_write(output->file, bytes, size);
        }
    }
    memcpy(output->buffer + output->buffered, bytes, size);
    output->buffered += size;
    return 0;
}

int output_write_pieces(output_file *output, const platform_piece *pieces, int32_t count)
{
    if (flush(output) != 0)
        return -1;
    for (int32_t i = 0; i < count; i++)
        output->written += static_cast<int64_t>(pieces[i].size);
    return platform_write_pieces(output->file, pieces, count);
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
    }
    return done;
}

int commit_output(output_file *output)
{
    bool in_place = output->mode == OUTPUT_IN_PLACE;
    if (flush(output) != 0 || (in_place && platform_truncate(output->file, output->size) != 0)) {
        discard_output(output);
        return -1;
    }
    int committed = platform_commit_output(&output->target, output->mode == OUTPUT_REPLACE);
    if (in_place)
        platform_hold_interrupts(false);
    return committed;
}

void discard_output(output_file *output)
{
    int error = errno;
    // Where nothing was written yet, a file written in place gets back
    // the size it had before its space was taken.
    if (output->mode == OUTPUT_IN_PLACE && output->written == 0)
        platform_truncate(output->file, output->old_size);
    platform_discard_output(&output->target);
    if (output->mode == OUTPUT_IN_PLACE)
        platform_hold_interrupts(false);
    errno = error;
}
