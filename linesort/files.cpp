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

// Scan threads pay for their start only where this much is left to
// scan after the first block.
constexpr int64_t SCAN_THREADS_FROM = int64_t{32} << 20;

// Two threads write an output of this size or more: writes into one
// file gain little from more.
constexpr int WRITE_THREADS = 2;
constexpr int64_t WRITE_THREADS_FROM = int64_t{8} << 20;

// A file system that copies by sharing blocks shares them in units of a
// page or more: a record off this bound in either file is moved byte by
// byte, slower than it is read and written through the block.
constexpr int64_t SHARED_BLOCK_BOUND = 4096;

const pass_settings PASS_DEFAULTS = {INPUT_BLOCK_SIZE,  platform_read_at, KERNEL_COPY_FROM,   1,
                                     MAX_SCAN_THREADS,  SCAN_THREADS_FROM, WRITE_THREADS, WRITE_THREADS_FROM};

pass_settings passes_for_this_machine()
{
    pass_settings settings = PASS_DEFAULTS;
    int processors = platform_processors();
    if (settings.scan_threads > processors)
        settings.scan_threads = processors;
    if (settings.write_threads > processors)
        settings.write_threads = processors;
    return settings;
}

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
static int64_t read_all_at(const input_file *input, const pass_settings *settings, char *buffer, size_t size,
                           int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        int64_t got =
            settings->read_at(input->handle, buffer + done, size - done, offset + static_cast<int64_t>(done));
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
    input->stream = false;
    input->copy = NO_HANDLE;
    input->copy_folder[0] = '\0';
    input->copy_left[0] = '\0';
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
    return platform_create_temporary(&input->copy, input->copy_folder, sizeof input->copy_folder, input->copy_left);
}

int64_t stream_fill(input_file *input, const pass_settings *settings, int64_t offset)
{
    // At the stream's end the block keeps the last bytes it was given,
    // which the writing pass may take from it.
    int64_t got = platform_read(input->handle, input->block, settings->block_capacity);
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

int64_t input_fill(input_file *input, const pass_settings *settings, int64_t offset, size_t size)
{
    int64_t got = read_all_at(input, settings, input->block, size, offset);
    input->block_start = offset;
    input->block_size = got > 0 ? static_cast<size_t>(got) : 0;
    return got;
}

// Whether records are copied from the input to the output inside the
// system, which then shares their blocks or skips their holes.
static bool copied_inside(const input_file *input, platform_handle output)
{
    file_facts facts;
    return input != nullptr && input->facts.copies_cheaply && platform_facts(output, &facts) == 0 &&
           facts.copies_cheaply;
}

void fit_passes_to_files(pass_settings *passes, const input_file *input, const output_file *output)
{
    file_facts facts;
    if (copied_inside(input, output->file) && platform_facts(output->file, &facts) == 0) {
        // A server copies any range; blocks are shared only on their
        // bounds, and the rest is written on threads unless most of the
        // output can be copied so (shortest_first.cpp decides).
        if (input->facts.shares_blocks && facts.shares_blocks)
            passes->kernel_copy_bound = SHARED_BLOCK_BOUND;
        else
            passes->write_threads = 1;
        return;
    }
    passes->kernel_copy_from = INT64_MAX;
}

int64_t input_read_at(const input_file *input, const pass_settings *settings, char *buffer, size_t size,
                      int64_t offset)
{
    return read_all_at(input, settings, buffer, size, offset);
}

bool input_holds(const input_file *input, int64_t offset, size_t size)
{
    int64_t in_block = offset - input->block_start;
    return in_block >= 0 && static_cast<uint64_t>(in_block) + size <= input->block_size;
}

const char *input_bytes(input_file *input, const pass_settings *settings, int64_t offset, size_t size,
                        int64_t end)
{
    if (input_holds(input, offset, size))
        return input->block + (offset - input->block_start);
    size_t want = size > READ_AHEAD ? size : READ_AHEAD;
    if (want > settings->block_capacity)
        want = settings->block_capacity;
    if (end - offset < static_cast<int64_t>(want))
        want = end - offset > static_cast<int64_t>(size) ? static_cast<size_t>(end - offset) : size;
    int64_t got = input_fill(input, settings, offset, want);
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
    output->handed_over = 0;
    output->write_out_started_to = 0;
    output->buffer = output_buffer;
    output->buffered = 0;
    output->kernel_copy = true;
    output->in_order = false;
    output->holding = false;
    output->input = nullptr;
    output->input_changed = false;
    output->closing_error = 0;
}

output_way output_way_for(const output_target *found, const file_facts *facts, int *refusal)
{
    struct rule {
        bool holds;
        output_way way;
        int refusal;
    };
    // The first rule whose fact holds decides; where none does, the file
    // is replaced.
    const rule rules[] = {
        {facts->kind == KIND_DIRECTORY, WAY_REFUSE, EISDIR},                 // a folder
        {found->obstacle == OBSTACLE_WRITES_REFUSED, WAY_REFUSE, EACCES},    // read-only, whoever asks
        {facts->kind != KIND_FILE || facts->file_system == FS_SETTINGS,      // a device, a pipe,
         WAY_STREAM, 0},                                                     // a kernel setting
        {found->link || facts->links > 1, WAY_IN_PLACE, 0},                  // other names point at it
        {found->obstacle == OBSTACLE_IN_USE, WAY_REFUSE, EBUSY},             // another program holds it
        {found->obstacle == OBSTACLE_NAME_KEPT, WAY_IN_PLACE, 0},            // the folder keeps its name
        {found->obstacle == OBSTACLE_MOUNTED_OVER, WAY_IN_PLACE, 0},         // a mount stands on its name
    };
    for (const rule &r : rules) {
        if (r.holds) {
            *refusal = r.refusal;
            return r.way;
        }
    }
    *refusal = 0;
    return WAY_REPLACE;
}

output_way output_way_after(replacement_result made)
{
    switch (made) {
    case REPLACEMENT_MADE:
        return WAY_REPLACE;
    case REPLACEMENT_NOT_TAKEN:     // the folder takes no new file
    case REPLACEMENT_CANNOT_CARRY:  // it would not show as the old one
        return WAY_IN_PLACE;
    case REPLACEMENT_FAILED:
        break;
    }
    return WAY_REFUSE;
}

// Gives up the output, nothing of it kept open: where error is not 0, it
// tells why, else errno does.
static open_result refuse_output(output_file *output, int error)
{
    platform_discard_output(&output->target);
    if (error != 0)
        errno = error;
    return OPEN_FAILED;
}

// Whether what the name stands for is the input's own file: the same
// file, or one entry under two spellings.
static bool is_input(const file_facts &found, const char *name, const file_facts *input, const char *input_name)
{
    return input != nullptr && (same_file(found, *input) || one_entry(found, name, *input, input_name));
}

static open_result open_new(output_file *output)
{
    if (platform_create_replacement(&output->target) != REPLACEMENT_MADE)
        return refuse_output(output, 0);
    output->file = output->target.replacement;
    return OPEN_OK;
}

// An output that is there: refused, before anything opens it for
// writing, where the name's facts refuse it; else opened, known again as
// the input or not should the name have changed meanwhile, and written
// the way its facts say, a replacement tried first.  The old file stays
// open: its description is given to the replacement again once the
// bytes are written, which clear some of it.
static open_result open_existing(output_file *output, const output_target &found, const char *name,
                                 const file_facts *input, const char *input_name)
{
    platform_output *out = &output->target;
    int refusal = 0;
    if (output_way_for(&found, &found.facts, &refusal) == WAY_REFUSE)
        return refuse_output(output, refusal);
    // A file is opened to be read as well where it can be, so that the
    // room for it can be had without changing what it holds.
    file_facts facts;
    if (platform_open_existing(out, found.facts.kind == KIND_FILE) != 0 ||
        platform_facts(out->existing, &facts) != 0)
        return refuse_output(output, 0);
    if (is_input(facts, name, input, input_name)) {
        platform_discard_output(out);
        return OPEN_SAME_FILE;
    }
    output_way way = output_way_for(&found, &facts, &refusal);
    if (way == WAY_REPLACE)
        way = output_way_after(platform_create_replacement(out));
    switch (way) {
    case WAY_REPLACE:
        start_output(output, OUTPUT_REPLACE, out->replacement);
        break;
    case WAY_IN_PLACE:
        start_output(output, OUTPUT_IN_PLACE, out->existing);
        break;
    case WAY_STREAM:
        start_output(output, OUTPUT_STREAM, out->existing);
        return OPEN_OK;
    case WAY_REFUSE:
        return refuse_output(output, refusal);
    }
    output->old_size = facts.size;
    return OPEN_OK;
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
    out->left[0] = '\0';
    start_output(output, OUTPUT_NEW, NO_HANDLE);

    output_target found;
    if (platform_find_output(out, &found) != 0)
        return refuse_output(output, 0);
    if (found.dangling) {
        platform_discard_output(out);
        return OPEN_DANGLING;
    }
    if (!found.exists)
        return open_new(output);
    // The input's own file is known before anything opens it for
    // writing, and known again once it is open.
    if (is_input(found.facts, name, input, input_name)) {
        platform_discard_output(out);
        return OPEN_SAME_FILE;
    }
    return open_existing(output, found, name, input, input_name);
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
    if (size == 0)
        return 0;
    reserve_result reserved = platform_reserve(file, size);
    if (reserved != RESERVE_UNSUPPORTED)
        return reserved == RESERVED ? 0 : -1;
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

// A new output this large has its room set aside before it is written.
constexpr int64_t NEW_ROOM_FROM = int64_t{1} << 20;

// Room for a new file, where the platform sets it aside for new files
// and its file system can, and where it helps: not where the records
// are copied inside the system, which shares their blocks or skips
// their holes (a sparse input may need far less room than its size).
// Where the room cannot be had all at once, a plain file system is
// written without it, and its writes tell whether the file fits (it may
// compress what it is given); a view of others may take writes it
// cannot keep (fuse-overlayfs on a full disk), and is believed now.
static int reserve_new(platform_handle file, int64_t size, const input_file *input, file_system_kind file_system)
{
    if (size == 0 || !PLATFORM_RESERVES_NEW_FILES || copied_inside(input, file))
        return 0;
    if (platform_reserve(file, size) != RESERVE_FAILED)
        return 0;
    return errno == ENOSPC && file_system == FS_PLAIN ? 0 : -1;
}

// Whether the file system that holds file says it has room for growth
// more bytes; where it does not tell, the writes will.
static bool has_room_for(platform_handle file, int64_t growth)
{
    int64_t free = growth > 0 ? platform_free_space(file) : -1;
    return free < 0 || growth <= free;
}

lock_result lock_output(output_file *output, bool wait)
{
    if (output->mode != OUTPUT_IN_PLACE)
        return LOCK_TAKEN;
    // Runs into one file take turns; waiting, a run can still be
    // stopped, since nothing has changed.  What the file holds once its
    // turn comes (prepare_output looks) is what it gets back should
    // nothing be written.
    return platform_lock(output->file, wait);
}

// Whether the next step may change a file written in place: not once
// the input is seen to have changed.
static bool input_still(output_file *output)
{
    if (output->mode != OUTPUT_IN_PLACE || output->input == nullptr || input_unchanged(output->input))
        return true;
    output->input_changed = true;
    return false;
}

int prepare_output(output_file *output, int64_t size, const input_file *input)
{
    output->size = size;
    output->input = input;
    // A device or a pipe takes what comes; the limit is on files.
    if (output->mode == OUTPUT_STREAM)
        return 0;
    if (size > platform_size_limit()) {
        errno = EFBIG;
        return -1;
    }
    // On a file system without holes, the size that threads need set
    // ahead is zeros written first: its files are written in order.
    file_facts facts;
    if (platform_facts(output->file, &facts) != 0)
        return -1;
    output->in_order = !facts.keeps_holes;
    // A replacement has its room set aside first: the old file is lost
    // once it takes the name, and a file system that takes more than it
    // can store may say so only here.  So has a new file of a MiB or
    // more, whose room is written faster had in one step than a page at
    // a time; for a small one, setting room aside costs more than it
    // saves (on ext4 about a tenth of a typical run).
    if (output->mode == OUTPUT_REPLACE || (output->mode == OUTPUT_NEW && size >= NEW_ROOM_FROM))
        return reserve_new(output->file, size, input, facts.file_system);
    if (output->mode != OUTPUT_IN_PLACE)
        return 0;
    // The input may have been edited while the lock was awaited.
    if (!input_still(output))
        return -1;
    output->old_size = facts.size;
    // A file system that says it is full is believed, even where it
    // would take the writes: some (a FUSE overlay on a full disk) take
    // bytes they cannot keep.
    if (!has_room_for(output->file, size - output->old_size)) {
        errno = ENOSPC;
        return -1;
    }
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
    if (size >= output->old_size)
        return 0;
    return input_still(output) ? platform_truncate(output->file, size) : -1;
}

static bool may_write(output_file *output);
static int write_buffered(output_file *output);

static bool synced_at_end(const output_file *output)
{
    return output->mode == OUTPUT_IN_PLACE || (output->mode == OUTPUT_REPLACE && output->old_size > 0);
}

static void start_write_out(output_file *output)
{
    if (!synced_at_end(output) || output->handed_over - output->write_out_started_to < WRITE_OUT_STEP)
        return;
    platform_start_write_out(output->file, output->write_out_started_to, output->handed_over - output->write_out_started_to);
    output->write_out_started_to = output->handed_over;
}

void output_start_write_out(const output_file *output, int64_t offset, int64_t size)
{
    if (synced_at_end(output))
        platform_start_write_out(output->file, offset, size);
}

bool output_at_offsets(const output_file *output)
{
    return output->mode != OUTPUT_STREAM && !output->in_order;
}

int output_begin_at_offsets(output_file *output)
{
    if (write_buffered(output) != 0 || !may_write(output))
        return -1;
    // Threads write the file only within its size, so that none writes
    // past its end: a file system may refuse that, and then keep the
    // file wrong (FAT through FUSE).  The size is set ahead, room that
    // reads as zeros, which a file written in place loses again should
    // nothing be written; where it cannot be, the file is written in
    // order.
    file_facts facts;
    if (platform_facts(output->file, &facts) != 0)
        return -1;
    if (facts.size < output->size && platform_truncate(output->file, output->size) != 0) {
        output->in_order = true;
        return 1;
    }
    return 0;
}

int output_write_at(const output_file *output, const char *bytes, size_t size, int64_t offset)
{
    return write_all(output->file, bytes, size, offset);
}

// Whether the first byte of a file written in place may be written.
static bool may_write(output_file *output)
{
    return output->handed_over > 0 || input_still(output);
}

static int write_buffered(output_file *output)
{
    if (output->buffered == 0)
        return 0;
    if (!may_write(output))
        return -1;
    int written = write_all(output->file, output->buffer, output->buffered, AT_PLACE);
    output->handed_over += static_cast<int64_t>(output->buffered);
    output->buffered = 0;
    return written;
}

int output_write(output_file *output, const char *bytes, size_t size)
{
    if (output->buffered + size > OUTPUT_BUFFER_SIZE) {
        if (write_buffered(output) != 0)
            return -1;
        start_write_out(output);
        if (size >= OUTPUT_BUFFER_SIZE) {
            if (!may_write(output))
                return -1;
            output->handed_over += static_cast<int64_t>(size);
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
    if (write_buffered(output) != 0 || !may_write(output))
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
        output->handed_over += copied;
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

// Cuts a file written in place to the output's size where it is not
// that size already: some file systems refuse to set a file's size,
// even to the size it has (FAT through FUSE).
static int cut_to_size(const output_file *output)
{
    file_facts facts;
    if (platform_facts(output->file, &facts) != 0)
        return -1;
    return facts.size == output->size ? 0 : platform_truncate(output->file, output->size);
}

commit_result commit_output(output_file *output)
{
    bool in_place = output->mode == OUTPUT_IN_PLACE;
    if (write_buffered(output) != 0 || (in_place && cut_to_size(output) != 0)) {
        discard_output(output);
        return COMMIT_FAILED;
    }
    if (in_place) {
        // The file is whole: what remains is to have it on the disk.
        int synced = platform_sync(output->file);
        int error = errno;
        int committed = platform_commit_output(&output->target, false);
        output->closing_error = synced != 0 && committed != 0 ? errno : 0;
        release_interrupts(output);
        if (synced != 0) {
            errno = error;
            return COMMIT_UNFLUSHED;
        }
        return committed == 0 ? COMMIT_OK : COMMIT_FAILED;
    }
    // A replacement's bytes reach the disk before its name does, or a
    // power cut could leave the name on a file the disk never got.  An
    // empty file has nothing to lose.
    if (output->mode == OUTPUT_REPLACE && output->old_size > 0 && platform_sync(output->file) != 0) {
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
    if (output->mode == OUTPUT_IN_PLACE && output->holding && output->handed_over == 0 &&
        output->size > output->old_size)
        platform_truncate(output->file, output->old_size);
    platform_discard_output(&output->target);
    release_interrupts(output);
    errno = error;
}
