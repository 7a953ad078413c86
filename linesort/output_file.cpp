// The output: opened the way the output rule says, its room set aside,
// its bytes written through one buffer or at offsets, its write-out
// started as it goes, and its commit.  Every write of the output goes
// through write_all here; the platform's calls return -1 with errno
// set, and each failure becomes its reason, read once, where it fails.
#include "linesort/output_file.h"

#include <cerrno>
#include <cstring>

#include "linesort/output_way.h"

// A new output this large has its room set aside before it is written.
constexpr int64_t NEW_ROOM_FROM = int64_t{1} << 20;

// An output that is synced before the run ends (one that replaces or
// overwrites a file the user had) has its write-out started every few
// MiB, as it is written, so that the sync at the end waits for less.
constexpr int64_t WRITE_OUT_STEP = int64_t{8} << 20;

static char output_buffer[OUTPUT_BUFFER_SIZE];

constexpr output_step DONE = {0, false, 0};
constexpr output_step INPUT_CHANGED = {0, true, 0};

// What a step that the system's error tells of did: done where it is 0.
static output_step step_of(int error)
{
    return {error, false, 0};
}

// The platform writes a step at a time; this goes on to the end.  A
// place of IN_ORDER is the file's current place.
static int write_all(platform_handle file, const char *bytes, size_t size, int64_t offset)
{
    while (size > 0) {
        int64_t put = offset == IN_ORDER ? platform_write(file, bytes, size)
                                         : platform_write_at(file, bytes, size, offset);
        if (put < 0)
            return errno;
        if (put == 0)
            return EIO;  // asking again would move nothing either
        bytes += put;
        size -= static_cast<size_t>(put);
        offset += offset == IN_ORDER ? 0 : put;
    }
    return 0;
}

static void start_output(output_file *output, output_mode mode, platform_handle file)
{
    output->mode = mode;
    output->file = file;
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

// Gives up the output, nothing of it kept open, for error.
static open_outcome refuse_output(output_file *output, int error)
{
    platform_discard_output(&output->target);
    return {OPEN_FAILED, error};
}

// A name not there yet: its file is made beside it, a replacement of
// nothing, which takes the name once whole.
static open_outcome make_new_file(output_file *output)
{
    if (platform_create_replacement(&output->target) != REPLACEMENT_MADE)
        return refuse_output(output, errno);
    output->file = output->target.replacement;
    return {OPEN_OK, 0};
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
        return refuse_output(output, named.refusal);
    // A file is opened to be read as well where it can be, so that the
    // room for it can be had without changing what it holds.
    file_facts facts;
    if (platform_open_existing(out, found.facts.kind == KIND_FILE) != 0 ||
        platform_facts(out->existing, &facts) != 0)
        return refuse_output(output, errno);
    if (is_input_file(facts, name, input, input_name)) {
        platform_discard_output(out);
        return {OPEN_SAME_FILE, 0};
    }
    way_decision opened = output_way_for(&found, &facts);
    if (opened.way == WAY_REPLACE) {
        replacement_result made = platform_create_replacement(out);
        opened = {output_way_after(made), made == REPLACEMENT_FAILED ? errno : 0};
    }
    switch (opened.way) {
    case WAY_REPLACE:
        start_output(output, OUTPUT_REPLACE, out->replacement);
        break;
    case WAY_IN_PLACE:
        start_output(output, OUTPUT_IN_PLACE, out->existing);
        break;
    case WAY_STREAM:
        start_output(output, OUTPUT_STREAM, out->existing);
        return {OPEN_OK, 0};
    case WAY_REFUSE:
        return refuse_output(output, opened.refusal);
    }
    output->old_size = facts.size;
    return {OPEN_OK, 0};
}

open_outcome open_output(const char *name, const char *input_name, const file_facts *input, output_file *output)
{
    platform_output *out = &output->target;
    if (*name == '\0')
        return {OPEN_FAILED, ENOENT};  // as for an input of no name
    const char *base = name + folder_length(name, PLATFORM_SEPARATORS);
    platform_output_start(out, name, *base != '\0' ? base : ".");  // "dir/" names the folder itself
    start_output(output, OUTPUT_NEW, NO_HANDLE);

    output_target found;
    if (platform_find_output(out, &found) != 0)
        return refuse_output(output, errno);
    if (found.dangling) {
        platform_discard_output(out);
        return {OPEN_DANGLING, 0};
    }
    if (!found.exists)
        return make_new_file(output);
    // The input's own file is known before anything opens it for
    // writing, and known again once it is open.
    if (is_input_file(found.facts, name, input, input_name)) {
        platform_discard_output(out);
        return {OPEN_SAME_FILE, 0};
    }
    return open_existing(output, found, name, input, input_name);
}

lock_outcome lock_output(output_file *output, bool wait)
{
    if (output->mode != OUTPUT_IN_PLACE)
        return {LOCK_TAKEN, 0};
    // Runs into one file take turns; waiting, a run can still be
    // stopped, since nothing has changed.  What the file holds once its
    // turn comes (prepare_output looks) is what it gets back should
    // nothing be written.
    lock_result locked = platform_lock(output->file, wait);
    return {locked, locked == LOCK_FAILED ? errno : 0};
}

// Whether the next step may change a file written in place: not once
// the input is seen to have changed, nor where looking at it failed.
static output_step input_lets_change(const output_file *output)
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
static int fill_hole(platform_handle file, int64_t at)
{
    static const char zero = 0;
    char byte = 0;
    if (platform_read_at(file, &byte, 1, at) != 1 || byte != 0)
        return 0;
    return write_all(file, &zero, 1, at);
}

// Room for the bytes from from to to of a file that may lack it there,
// had by writing: a byte in each block of block_size bytes, and the
// last, where it reads as a hole.
static int fill_holes(platform_handle file, int64_t from, int64_t to, int64_t block_size)
{
    int error = 0;
    for (int64_t at = from; error == 0 && at < to; at = (at / block_size + 1) * block_size)
        error = fill_hole(file, at);
    if (error == 0 && to > from)
        error = fill_hole(file, to - 1);
    return error;
}

// Room for a range of holes: set aside by the system where it can, else
// had by writing it.
static int room_for_holes(platform_handle file, int64_t from, int64_t to, int64_t block_size)
{
    reserve_result reserved = platform_reserve(file, from, to - from);
    if (reserved != RESERVE_UNSUPPORTED)
        return reserved == RESERVED ? 0 : errno;
    return fill_holes(file, from, to, block_size);
}

// Room within the first kept bytes of a file written in place, whose
// facts tell how much room it has: none to have where it has room for
// all its bytes; else the holes the file system tells, each set aside;
// else, where it tells none although the room falls short (it keeps no
// record of holes), a byte in each block, where it reads as a hole.
static int room_within(platform_handle file, int64_t kept, const file_facts &facts)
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
            return fill_holes(file, at, kept, block_size);
        if (found == 1)
            return 0;
        told_any = true;
        int error = room_for_holes(file, hole_start, hole_end, block_size);
        if (error != 0 || hole_end >= kept)
            return error;
        at = hole_end;
    }
}

// Zeros from the file's end at old_size up to size, which the file
// then holds as far as *reached.  fusefat refuses the first write past
// the end of a file that does not end on one of its clusters until it
// has read the file's last byte; and once it has read it, it may take a
// write on a full disk that it cannot keep, and fails to read it back.
// So the write is made before any read, tried once more after reading
// that byte alone, and its last byte is read back.
static int grow_by_writing(platform_handle file, int64_t old_size, int64_t size, int64_t *reached)
{
    static const char zeros[64 * 1024] = {};
    int error = 0;
    *reached = old_size;
    for (int64_t at = old_size; error == 0 && at < size; at += static_cast<int64_t>(sizeof zeros)) {
        size_t piece = size - at < static_cast<int64_t>(sizeof zeros) ? static_cast<size_t>(size - at) : sizeof zeros;
        error = write_all(file, zeros, piece, at);
        if (error == EPERM && at == old_size && old_size > 0) {
            char last = 0;
            if (platform_read_at(file, &last, 1, old_size - 1) == 1)
                error = write_all(file, zeros, piece, at);
        }
        *reached = error == 0 ? at + static_cast<int64_t>(piece) : size;
    }
    if (error != 0)
        return error;
    char back = 1;
    int64_t got = platform_read_at(file, &back, 1, size - 1);
    if (got < 0)
        return errno;
    return got == 1 && back == 0 ? 0 : EIO;
}

// Room for a file written in place to become size bytes, only where it
// has none: its growth past the old end first, before any of its bytes
// is read, then the holes within what it keeps.  The growth is set
// aside by the system where it can, else written as zeros, which a
// failure takes back.
static int make_room_in_place(output_file *output, int64_t size, const file_facts &facts)
{
    const int64_t old_size = output->old_size;
    platform_handle file = output->file;
    if (size > old_size) {
        reserve_result reserved = platform_reserve(file, old_size, size - old_size);
        if (reserved == RESERVE_FAILED)
            return errno;
        if (reserved == RESERVE_UNSUPPORTED) {
            int error = grow_by_writing(file, old_size, size, &output->file_size);
            if (error != 0)
                return error;
        }
    }
    return room_within(file, old_size < size ? old_size : size, facts);
}

bool copied_inside(const input_file *input, const output_file *output)
{
    file_facts facts;
    return input != nullptr && input->facts.copies_cheaply && platform_facts(output->file, &facts) == 0 &&
           facts.copies_cheaply;
}

// Room for a new file, where the platform sets it aside for new files
// and its file system can, and where it helps: not where the records
// are copied inside the system, which shares their blocks or skips
// their holes (a sparse input may need far less room than its size).
// Where the room cannot be had all at once, a plain file system is
// written without it, and its writes tell whether the file fits (it may
// compress what it is given); a view of others may take writes it
// cannot keep (fuse-overlayfs on a full disk), and is believed now.
static int reserve_new(const output_file *output, int64_t size, file_system_kind file_system)
{
    if (size == 0 || !PLATFORM_RESERVES_NEW_FILES || copied_inside(output->input, output))
        return 0;
    if (platform_reserve(output->file, 0, size) != RESERVE_FAILED)
        return 0;
    return errno == ENOSPC && file_system == FS_PLAIN ? 0 : errno;
}

// Whether the file system that holds file says it has room for growth
// more bytes; where it does not tell, the writes will.
static bool has_room_for(platform_handle file, int64_t growth)
{
    int64_t free = growth > 0 ? platform_free_space(file) : -1;
    return free < 0 || growth <= free;
}

// A file written in place, about to change, facts telling what it is
// now: its room, where it lacks any, before any of its bytes changes,
// so that a file whose room cannot be had stays as it was.  It keeps
// its size until its first byte is written, and is cut to the output's
// size once every byte is.
static output_step prepare_in_place(output_file *output, int64_t size, const file_facts &facts)
{
    // The input may have been edited while the lock was awaited.
    output_step step = input_lets_change(output);
    if (!output_done(step))
        return step;
    output->old_size = facts.size;
    output->file_size = facts.size;
    // A file system that says it is full is believed, even where it
    // would take the writes: some (a FUSE overlay on a full disk) take
    // bytes they cannot keep.
    if (!has_room_for(output->file, size - output->old_size))
        return step_of(ENOSPC);
    // From the moment the old file may change (its room is made, then
    // its bytes are overwritten), finishing is the only way to leave a
    // whole file behind; discarding it lets interrupts go again.
    platform_hold_interrupts();
    output->holding = true;
    return step_of(make_room_in_place(output, size, facts));
}

output_step prepare_output(output_file *output, int64_t size, const input_file *input)
{
    output->size = size;
    output->input = input;
    // A device or a pipe takes what comes; the limit is on files.
    if (output->mode == OUTPUT_STREAM)
        return DONE;
    if (size > platform_size_limit())
        return step_of(EFBIG);
    // On a file system without holes, the size that threads need set
    // ahead is zeros written first: its files are written in order.
    file_facts facts;
    if (platform_facts(output->file, &facts) != 0)
        return step_of(errno);
    output->in_order = !facts.keeps_holes;
    // A replacement has its room set aside first: the old file is lost
    // once it takes the name, and a file system that takes more than it
    // can store may say so only here.  So has a new file of a MiB or
    // more, whose room is written faster had in one step than a page at
    // a time; for a small one, setting room aside costs more than it
    // saves (on ext4 about a tenth of a typical run).
    if (output->mode == OUTPUT_REPLACE || (output->mode == OUTPUT_NEW && size >= NEW_ROOM_FROM))
        return step_of(reserve_new(output, size, facts.file_system));
    if (output->mode != OUTPUT_IN_PLACE)
        return DONE;
    return prepare_in_place(output, size, facts);
}

static bool synced_at_end(const output_file *output)
{
    return output->mode == OUTPUT_IN_PLACE || (output->mode == OUTPUT_REPLACE && output->old_size > 0);
}

// In order: the write-out of what was handed over since it last started.
static void start_write_out(output_file *output)
{
    if (!synced_at_end(output) || output->handed_over - output->write_out_started_to < WRITE_OUT_STEP)
        return;
    platform_start_write_out(output->file, output->write_out_started_to,
                             output->handed_over - output->write_out_started_to);
    output->write_out_started_to = output->handed_over;
}

// Whether bytes may be handed to the file: a file written in place
// changes with its first byte, taken only while the input is unchanged.
// Where another program's hold can refuse to cut a file, a file that
// shrinks is cut then, so that a refusal finds it whole.
static output_step may_write(output_file *output)
{
    if (output->handed_over > 0 || output->mode != OUTPUT_IN_PLACE)
        return DONE;
    output_step step = input_lets_change(output);
    if (!output_done(step) || !PLATFORM_HOLDS_REFUSE_CUTS || output->file_size <= output->size)
        return step;
    if (platform_truncate(output->file, output->size) != 0)
        return step_of(errno);
    output->file_size = output->size;
    return DONE;
}

// Hands size bytes to the file, at its current place.
static output_step hand_over(output_file *output, const char *bytes, size_t size)
{
    output_step step = may_write(output);
    if (!output_done(step))
        return step;
    output->handed_over += static_cast<int64_t>(size);
    output->file_size = output->handed_over > output->file_size ? output->handed_over : output->file_size;
    return step_of(write_all(output->file, bytes, size, IN_ORDER));
}

static output_step write_buffered(output_file *output)
{
    if (output->buffered == 0)
        return DONE;
    output_step step = hand_over(output, output->buffer, output->buffered);
    if (!step.input_changed)  // else nothing was handed over
        output->buffered = 0;
    return step;
}

// In order: after what is buffered, through the buffer, or, for bytes
// as many as it holds, straight after it.
static output_step put_in_order(output_file *output, const char *bytes, size_t size)
{
    if (output->buffered + size > OUTPUT_BUFFER_SIZE) {
        output_step step = write_buffered(output);
        if (!output_done(step))
            return step;
        start_write_out(output);
        if (size >= OUTPUT_BUFFER_SIZE)
            return hand_over(output, bytes, size);
    }
    memcpy(output->buffer + output->buffered, bytes, size);
    output->buffered += size;
    return DONE;
}

int64_t output_in_order_at(const output_file *output)
{
    return output->handed_over + static_cast<int64_t>(output->buffered);
}

// At an offset, from a thread of its own: nothing of the output is
// changed but the file, and the place's own block and write-out.
static output_step write_gathered(const output_file *output, output_place *place)
{
    if (place->filled == 0)
        return DONE;
    int error = write_all(output->file, place->block, place->filled, output_written_to(place));
    // What failed to be written is not counted as written.
    if (error != 0)
        place->at = output_written_to(place);
    place->filled = 0;
    if (error != 0)
        return step_of(error);
    if (synced_at_end(output) && place->at - place->written_out >= WRITE_OUT_STEP) {
        platform_start_write_out(output->file, place->written_out, place->at - place->written_out);
        place->written_out = place->at;
    }
    return DONE;
}

output_step output_gathered(output_file *output, output_place *place, size_t size)
{
    place->filled += size;
    place->at += static_cast<int64_t>(size);
    return place->at % static_cast<int64_t>(place->capacity) == 0 ? write_gathered(output, place) : DONE;
}

output_step output_end_place(output_file *output, output_place *place)
{
    return write_gathered(output, place);
}

// At an offset: the bytes gathered, a piece up to each bound.
static output_step put_at(output_file *output, output_place *place, const char *bytes, size_t size)
{
    while (size > 0) {
        size_t room = 0;
        char *to = output_room(place, &room);
        size_t piece = size < room ? size : room;
        memcpy(to, bytes, piece);
        output_step step = output_gathered(output, place, piece);
        if (!output_done(step))
            return step;
        bytes += piece;
        size -= piece;
    }
    return DONE;
}

output_step output_put(output_file *output, output_place *place, const char *bytes, size_t size)
{
    return place->at == IN_ORDER ? put_in_order(output, bytes, size) : put_at(output, place, bytes, size);
}

bool output_at_offsets(const output_file *output)
{
    return output->mode != OUTPUT_STREAM && !output->in_order;
}

output_step output_begin_at_offsets(output_file *output)
{
    output_step step = write_buffered(output);
    if (output_done(step))
        step = may_write(output);
    if (!output_done(step))
        return step;
    // Threads write the file only within its size, so that none writes
    // past its end: a file system may refuse that, and then keep the
    // file wrong (FAT through FUSE).  The size is set ahead, room that
    // reads as zeros, which a file written in place loses again should
    // nothing be written; where it cannot be, the file is written in
    // order.
    if (output->file_size < output->size) {
        if (platform_truncate(output->file, output->size) != 0)
            output->in_order = true;
        else
            output->file_size = output->size;
    }
    return DONE;
}

void output_end_at_offsets(output_file *output, int64_t written)
{
    output->handed_over += written;
}

bool output_copies(const output_file *output)
{
    return output->kernel_copy;
}

copy_outcome output_copy(output_file *output, const input_file *input, int64_t offset, int64_t size)
{
    if (!output->kernel_copy)
        return {PLATFORM_NO_COPY, DONE};
    output_step step = write_buffered(output);
    if (output_done(step))
        step = may_write(output);
    if (!output_done(step))
        return {0, step};
    int64_t done = 0;
    while (done < size) {
        int64_t copied = platform_copy(input->handle, offset + done, output->file, size - done);
        if (copied == PLATFORM_NO_COPY && done == 0) {
            output->kernel_copy = false;
            return {PLATFORM_NO_COPY, DONE};
        }
        // At the input's end or on a failure, the caller reads and
        // writes the rest, and so tells which it was.
        if (copied <= 0)
            break;
        done += copied;
        output->handed_over += copied;
        output->file_size = output->handed_over > output->file_size ? output->handed_over : output->file_size;
        start_write_out(output);
    }
    return {done, DONE};
}

// The output's own hold on interrupts, where it has one, let go.
static void let_interrupts_go(output_file *output)
{
    if (output->holding)
        platform_release_interrupts();
    output->holding = false;
}

static commit_outcome commit_failed(output_file *output, output_step step)
{
    discard_output(output);
    return {COMMIT_FAILED, step, 0, 0};
}

// A file written in place holds the whole text: what remains is to cut
// what is left of the old one past its end, have it on the disk, and
// close it.  Whatever of that fails, the text stays written, flushed
// where it can be, and the outcome says so.
static commit_outcome commit_in_place(output_file *output)
{
    int cut = 0;
    if (output->file_size > output->size)
        cut = platform_truncate(output->file, output->size) == 0 ? 0 : errno;
    int synced = platform_sync(output->file) == 0 ? 0 : errno;
    int closed = platform_commit_output(&output->target, false) == 0 ? 0 : errno;
    let_interrupts_go(output);
    if (cut == 0 && synced == 0 && closed == 0)
        return {COMMIT_OK, DONE, 0, 0};
    return {COMMIT_WRITTEN_IN_PLACE, step_of(synced), closed, cut};
}

commit_outcome commit_output(output_file *output)
{
    output_step step = write_buffered(output);
    if (!output_done(step))
        return commit_failed(output, step);
    if (output->mode == OUTPUT_IN_PLACE)
        return commit_in_place(output);
    // A replacement's bytes reach the disk before its name does, or a
    // power cut could leave the name on a file the disk never got.  An
    // empty file has nothing to lose.
    if (output->mode == OUTPUT_REPLACE && output->old_size > 0 && platform_sync(output->file) != 0)
        return commit_failed(output, step_of(errno));
    if (platform_commit_output(&output->target, output->mode == OUTPUT_REPLACE) != 0)
        return {COMMIT_FAILED, step_of(errno), 0, 0};
    return {COMMIT_OK, DONE, 0, 0};
}

void discard_output(output_file *output)
{
    // Where nothing was written yet, a file written in place gets back
    // the size it had before room was made for the output.
    if (output->mode == OUTPUT_IN_PLACE && output->holding && output->handed_over == 0 &&
        output->file_size > output->old_size)
        platform_truncate(output->file, output->old_size);
    platform_discard_output(&output->target);
    let_interrupts_go(output);
}
