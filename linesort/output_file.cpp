// The output made ready: its name found and opened the way the output
// rule says, locked against other runs where it is written in place,
// and given its room: set aside where it helps for a new file or a
// replacement, had where the file lacks it (its growth, its holes)
// before any byte of a file written in place changes.  What a step that
// fails has made or opened stays for discard_output, which the run
// calls once, whatever step failed.
#include "linesort/output_internal.h"

#include <cerrno>
#include <cstring>

#include "linesort/output_way.h"

// A new output this large has its room set aside before it is written.
constexpr int64_t NEW_ROOM_FROM = int64_t{1} << 20;

static char output_buffer[OUTPUT_BUFFER_SIZE];

static void start_output(output_file *output, output_mode mode)
{
    output->mode = mode;
    output->old_size = 0;
    output->file_size = 0;
    output->size = 0;
    output->handed_over = 0;
    output->write_out_started_to = 0;
    output->buffer = output_buffer;
    output->buffered = 0;
    output->kernel_copy = true;
    output->in_order = false;
    output->holding = false;
    output->input = nullptr;
}

static open_outcome refused(int error)
{
    return {OPEN_FAILED, error};
}

// What the new file the bytes go to is.
static open_outcome with_facts_of_the_new_file(output_file *output)
{
    if (platform_facts(output->target.replacement, &output->facts) != 0)
        return refused(errno);
    return {OPEN_OK, 0};
}

// A name not there yet: its file is made beside it, a replacement of
// nothing, which takes the name once whole.
static open_outcome make_new_file(output_file *output)
{
    if (platform_create_replacement(&output->target) != REPLACEMENT_MADE)
        return refused(errno);
    return with_facts_of_the_new_file(output);
}

// An output that is there: refused, before anything opens it for
// writing, where the name's facts refuse it; else opened, known again as
// the input or not should the name have changed meanwhile, and written
// the way its facts say, a replacement tried first.  The old file stays
// open: its description is given to the replacement again once the
// bytes are written, which clear some of it.
static open_outcome open_existing(output_file *output, const output_target &found, const char *name,
                                  const file_facts *input, const char *input_name)
{
    platform_output *out = &output->target;
    way_decision named = output_way_for(&found, &found.facts);
    if (named.way == WAY_REFUSE)
        return refused(named.refusal);
    // A file is opened to be read as well where it can be, so that the
    // room for it can be had without changing what it holds.
    file_facts facts;
    if (platform_open_existing(out, found.facts.kind == KIND_FILE) != 0 ||
        platform_facts(out->existing, &facts) != 0)
        return refused(errno);
    if (is_input_file(facts, name, input, input_name))
        return {OPEN_SAME_FILE, 0};
    way_decision opened = output_way_for(&found, &facts);
    if (opened.way == WAY_REPLACE) {
        replacement_result made = platform_create_replacement(out);
        opened = {output_way_after(made), made == REPLACEMENT_FAILED ? errno : 0};
    }
    output->facts = facts;
    switch (opened.way) {
    case WAY_REPLACE:
        start_output(output, OUTPUT_REPLACE);
        output->old_size = facts.size;
        return with_facts_of_the_new_file(output);
    case WAY_IN_PLACE:
        start_output(output, OUTPUT_IN_PLACE);
        output->old_size = facts.size;
        return {OPEN_OK, 0};
    case WAY_STREAM:
        start_output(output, OUTPUT_STREAM);
        return {OPEN_OK, 0};
    case WAY_REFUSE:
        break;
    }
    return refused(opened.refusal);
}

open_outcome open_output(const char *name, const char *input_name, const file_facts *input, output_file *output)
{
    platform_output *out = &output->target;
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    // Standing for no file yet, nothing open and no name made.
    out->name = name;
    out->base = *base != '\0' ? base : ".";  // "dir/" names the folder itself
    out->existing = NO_HANDLE;
    out->replacement = NO_HANDLE;
    out->left[0] = '\0';
    out->name_kept = false;
    out->own = platform_output_state{};
    start_output(output, OUTPUT_NEW);
    if (*name == '\0')
        return refused(ENOENT);  // as for an input of no name

    output_target found;
    if (platform_find_output(out, &found) != 0)
        return refused(errno);
    if (found.dangling)
        return {OPEN_DANGLING, 0};
    if (!found.exists)
        return make_new_file(output);
    // The input's own file is known before anything opens it for
    // writing, and known again once it is open.
    if (is_input_file(found.facts, name, input, input_name))
        return {OPEN_SAME_FILE, 0};
    return open_existing(output, found, name, input, input_name);
}

// On a file system without holes, the size that threads need set ahead
// would be zeros written first: its files are written in order.
bool output_at_offsets(const output_file *output)
{
    return output->mode != OUTPUT_STREAM && output->facts.keeps_holes && !output->in_order;
}

lock_outcome lock_output(output_file *output, bool wait)
{
    if (output->mode != OUTPUT_IN_PLACE)
        return {LOCK_TAKEN, 0};
    // Runs into one file take turns; waiting, a run can still be
    // stopped, since nothing has changed.  What the file holds once its
    // turn comes (prepare_output looks) is what it gets back should
    // nothing be written.
    lock_result locked = platform_lock(output_handle(output), wait);
    return {locked, locked == LOCK_FAILED ? errno : 0};
}

output_step input_lets_change(const output_file *output)
{
    if (output->mode != OUTPUT_IN_PLACE || output->input == nullptr)
        return DONE;
    input_look look = look_at_input(output->input);
    if (look.error != 0)
        return {0, false, look.error};
    return look.changed ? INPUT_CHANGED : DONE;
}

// A byte of a file written in place that reads as 0, as a hole does,
// written as 0, which changes nothing but gives the hole its room.  A
// file that cannot be read keeps its holes: its old bytes are not
// written without being known.
static int fill_hole(platform_handle file, int64_t at, bool *wrote)
{
    static const char zero = 0;
    char byte = 0;
    if (platform_read_at(file, &byte, 1, at) != 1 || byte != 0)
        return 0;
    *wrote = true;
    return write_all(file, &zero, 1, at);
}

// Room for the bytes from from to to of a file that may lack it there,
// had by writing: a byte in each block of block_size bytes, and the
// last, where it reads as a hole.
static int fill_holes(platform_handle file, int64_t from, int64_t to, int64_t block_size, bool *wrote)
{
    int error = 0;
    for (int64_t at = from; error == 0 && at < to; at = (at / block_size + 1) * block_size)
        error = fill_hole(file, at, wrote);
    if (error == 0 && to > from)
        error = fill_hole(file, to - 1, wrote);
    return error;
}

// Room for a range of holes: set aside by the system where it can, else
// had by writing it.
static int room_for_holes(platform_handle file, int64_t from, int64_t to, int64_t block_size, bool *wrote)
{
    reserve_result reserved = platform_reserve(file, from, to - from);
    if (reserved != RESERVE_UNSUPPORTED)
        return reserved == RESERVED ? 0 : errno;
    return fill_holes(file, from, to, block_size, wrote);
}

// Room within the first kept bytes of a file written in place, whose
// facts tell how much room it has: none to have where it has room for
// all its bytes; else the holes the file system tells, each set aside;
// else, where it tells none although the room falls short (it keeps no
// record of holes), a byte in each block, where it reads as a hole.
static int room_within(platform_handle file, int64_t kept, const file_facts &facts, bool *wrote)
{
    if (kept == 0 || (facts.allocated >= 0 && facts.allocated >= facts.size))
        return 0;
    int64_t block_size = facts.block_size > 0 ? facts.block_size : 512;
    int64_t at = 0;
    bool told_any = false;
    for (;;) {
        int64_t hole_start = 0;
        int64_t hole_end = 0;
        int found = platform_find_hole(file, at, kept, &hole_start, &hole_end);
        if (found < 0 || (found == 1 && !told_any))
            return fill_holes(file, at, kept, block_size, wrote);
        if (found == 1)
            return 0;
        told_any = true;
        int error = room_for_holes(file, hole_start, hole_end, block_size, wrote);
        if (error != 0 || hole_end >= kept)
            return error;
        at = hole_end;
    }
}

// The count bytes of a file at offset at, read into buffer; a file that
// ends before them fails with EIO.
static int read_whole(platform_handle file, char *buffer, int64_t count, int64_t at)
{
    int64_t got = 0;
    while (got < count) {
        int64_t step = platform_read_at(file, buffer + got, static_cast<size_t>(count - got), at + got);
        if (step < 0)
            return errno;
        if (step == 0)
            return EIO;
        got += step;
    }
    return 0;
}

// Where the room of a file's growth is had by writing, the unit of the
// piece of its old end that is written back with it.
constexpr int64_t GROWTH_FROM_BOUND = 4096;

// The growth of a file from old_size to size bytes had by writing: the
// old bytes from the bound before its last one written back as they
// are, and zeros after them; the file holds them as far as *reached.
// fusefat mishandles a write that starts at a file's end (it refuses one
// where the end is not on a cluster, and one at a cluster's end can
// round the size up and cut the file's clusters), and takes one that
// starts within the file.  Its last byte is read back: once it has read
// a file, fusefat takes a write on a full disk that it cannot keep, and
// then cannot read it back.
static int grow_by_writing(platform_handle file, int64_t old_size, int64_t size, int64_t *reached)
{
    static char piece[64 * 1024];
    const auto room = static_cast<int64_t>(sizeof piece);
    const int64_t from = old_size > 0 ? (old_size - 1) / GROWTH_FROM_BOUND * GROWTH_FROM_BOUND : 0;
    *reached = old_size;
    for (int64_t at = from; at < size; at += room) {
        const int64_t end = size - at < room ? size : at + room;
        const int64_t old_bytes = at < old_size ? old_size - at : 0;
        int error = read_whole(file, piece, old_bytes, at);
        if (error != 0)
            return error;
        memset(piece + old_bytes, 0, static_cast<size_t>(end - at - old_bytes));
        error = write_all(file, piece, static_cast<size_t>(end - at), at);
        *reached = error == 0 ? end : size;
        if (error != 0)
            return error;
    }
    char back = 1;
    int64_t got = platform_read_at(file, &back, 1, size - 1);
    if (got < 0)
        return errno;
    return got == 1 && back == 0 ? 0 : EIO;
}

// Room for a file written in place to become size bytes, only where it
// has none: its growth past the old end first, before any other of its
// bytes is read, then the holes within what it keeps.  The growth is
// set aside by the system where it can, else written as zeros, which a
// failure takes back.  Room had by writing is flushed to the disk
// before any byte of the old text changes: a file system that takes
// writes it cannot keep (a FUSE view with a write-back cache) tells so
// then, if at all.
static int make_room_in_place(output_file *output, int64_t size, const file_facts &facts)
{
    const int64_t old_size = output->old_size;
    platform_handle file = output_handle(output);
    bool wrote = false;
    if (size > old_size) {
        reserve_result reserved = platform_reserve(file, old_size, size - old_size);
        if (reserved == RESERVE_FAILED)
            return errno;
        if (reserved == RESERVE_UNSUPPORTED) {
            wrote = true;
            int error = grow_by_writing(file, old_size, size, &output->file_size);
            if (error != 0)
                return error;
        }
    }
    int error = room_within(file, old_size < size ? old_size : size, facts, &wrote);
    if (error == 0 && wrote && platform_sync(file) != 0)
        error = errno;
    return error;
}

// Room for a new file, where the platform sets it aside for new files
// and its file system can, and where it helps: not where the records
// are copied inside the system, which shares their blocks or skips
// their holes (a sparse input may need far less room than its size).
// Where the room cannot be had all at once, a plain file system is
// written without it, and its writes tell whether the file fits (it may
// compress what it is given); a view of others may take writes it
// cannot keep (fuse-overlayfs on a full disk), and is believed now.
static int reserve_new(const output_file *output, int64_t size, bool copied_inside)
{
    if (size == 0 || !PLATFORM_RESERVES_NEW_FILES || copied_inside)
        return 0;
    if (platform_reserve(output_handle(output), 0, size) != RESERVE_FAILED)
        return 0;
    return errno == ENOSPC && output->facts.file_system == FS_PLAIN ? 0 : errno;
}

// The room a file written in place needs and lacks, as its facts tell
// before any of it is read or written: its growth past its old end and,
// within what it keeps, what its room falls short of its size (its
// holes); on a file system that writes each change into new blocks, all
// of the new text.
static int64_t room_needed(int64_t old_size, int64_t size, const file_facts &facts)
{
    if (facts.copies_on_write)
        return size;
    const int64_t kept = old_size < size ? old_size : size;
    int64_t short_of = facts.allocated >= 0 && facts.allocated < old_size ? old_size - facts.allocated : 0;
    short_of = short_of < kept ? short_of : kept;
    return (size > old_size ? size - old_size : 0) + short_of;
}

// Whether the file system that holds file says it has room for needed
// more bytes; where it does not tell, the writes will.
static bool has_room_for(platform_handle file, int64_t needed)
{
    int64_t free = needed > 0 ? platform_free_space(file) : -1;
    return free < 0 || needed <= free;
}

// A file written in place, about to change, told afresh (the lock may
// have been awaited): its room, where it lacks any, before any of its
// bytes changes, so that a file whose room cannot be had stays as it
// was.  It keeps its size until its first byte is written, and is cut
// to the output's size once every byte is.
static output_step prepare_in_place(output_file *output, int64_t size)
{
    // The input may have been edited while the lock was awaited.
    output_step step = input_lets_change(output);
    if (!output_done(step))
        return step;
    file_facts facts;
    if (platform_facts(output_handle(output), &facts) != 0)
        return step_of(errno);
    output->old_size = facts.size;
    output->file_size = facts.size;
    // A file system that says it is full is believed, even where it
    // would take the writes: some (a FUSE overlay on a full disk) take
    // bytes they cannot keep.
    if (!has_room_for(output_handle(output), room_needed(output->old_size, size, facts)))
        return step_of(ENOSPC);
    // From the moment the old file may change (its room is made, then
    // its bytes are overwritten), finishing is the only way to leave a
    // whole file behind; discarding it lets interrupts go again.
    platform_hold_interrupts();
    output->holding = true;
    return step_of(make_room_in_place(output, size, facts));
}

output_step prepare_output(output_file *output, int64_t size, bool copied_inside, const input_file *input)
{
    output->size = size;
    output->input = input;
    // A device or a pipe takes what comes; the limit is on files.
    if (output->mode == OUTPUT_STREAM)
        return DONE;
    if (size > platform_size_limit())
        return step_of(EFBIG);
    // A replacement has its room set aside first: the old file is lost
    // once it takes the name, and a file system that takes more than it
    // can store may say so only here.  So has a new file of a MiB or
    // more, whose room is written faster had in one step than a page at
    // a time; for a small one, setting room aside costs more than it
    // saves (on ext4 about a tenth of a typical run).
    if (output->mode == OUTPUT_REPLACE || (output->mode == OUTPUT_NEW && size >= NEW_ROOM_FROM))
        return step_of(reserve_new(output, size, copied_inside));
    if (output->mode != OUTPUT_IN_PLACE)
        return DONE;
    return prepare_in_place(output, size);
}

