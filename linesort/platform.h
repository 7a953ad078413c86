// Everything that differs between POSIX and Windows, behind one
// interface: open files and what the system tells of them, reading at
// an offset, writing, copying inside the system, and the steps by which
// an output is made and takes its name.  Which of those steps a run
// takes is decided once, in portable code (output_file.cpp and the
// rule in output_way.cpp).
//
// Names are UTF-8.  Functions that can fail return -1 with errno set.
#ifndef LINESORT_PLATFORM_H
#define LINESORT_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "linesort/names.h"
// What each platform keeps of an output (platform_output_state).
#ifdef _WIN32
#include "linesort/windows/state.h"
#else
#include "linesort/posix/state.h"
#endif

// What ends a line that the tool adds: LF, or CR LF on Windows.
extern const char PLATFORM_LINE_END[];

// The characters after which a name's last part begins.
extern const char PLATFORM_SEPARATORS[];

// Whether a name can hold half a surrogate pair (WTF-8), as a name
// that comes from Windows's UTF-16 can.
extern const bool PLATFORM_WTF8_NAMES;

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using platform_handle = intptr_t;
constexpr platform_handle NO_HANDLE = -1;

enum file_kind {
    KIND_FILE,          // a regular file
    KIND_DIRECTORY,
    KIND_BLOCK_DEVICE,  // a disk or block device: readable at any offset
    KIND_STREAM         // a pipe, a terminal, a character device
};

// What a file system is, as far as the portable code's decisions go.
enum file_system_kind {
    FS_UNTOLD,    // the system does not say (Windows, under wine too):
                  // it may be a view of others, as FS_LAYERED
    FS_PLAIN,     // a file is its number on its device
    FS_LAYERED,   // a view of other file systems (an overlay, FUSE), which
                  // can show one file under two devices' numbers
    FS_SETTINGS   // the kernel's settings and state (procfs, sysfs and the
                  // like): a file there takes each write as a command
};

// A time stamp, as two fields, so that any date the system can hold
// compares exactly.
struct file_stamp {
    int64_t seconds;
    int32_t nanoseconds;
};

// What the system tells of an open file: what it is, which file it is
// (input_file.cpp decides when two are one), and what shows that it
// changed.
struct file_facts {
    file_kind kind;
    uint64_t volume;   // the file system that holds it
    uint64_t id[2];    // its number there (128 bits where the system has them)
    uint64_t device;   // for a device, the device it names
    uint64_t links;
    int64_t size;
    int64_t allocated;   // the room it has on the disk, in bytes; -1 where not told
    int64_t block_size;  // the unit of room it takes on the disk; 512 where not told
    file_stamp modified;
    file_stamp changed;
    file_stamp born;   // all 0 where the system does not tell
    file_system_kind file_system;
    // The file system copies bytes from one file to another inside itself
    // at little cost: it shares their blocks (btrfs, XFS, bcachefs, ZFS,
    // OCFS2) or has its server copy them (NFS, SMB).
    bool copies_cheaply;
    // A write past the file's end leaves a hole that costs nothing:
    // false where the file system has no holes (FAT, exFAT), and either
    // writes zeros up to the write first or refuses it.
    bool keeps_holes;
    // It writes each change of a file into new blocks (btrfs, ZFS,
    // bcachefs), so that overwriting a file needs room for all it writes.
    bool copies_on_write;
    // It does so by sharing blocks, which it can only for a range that
    // stands on its blocks' bounds in both files; elsewhere it moves every
    // byte, at more cost than a read and a write.
    bool shares_blocks;
};

// Called once, before anything else: a write past the file-size limit
// then fails with EFBIG instead of ending the process.
void platform_start();

// Opens name for reading; a FIFO once a writer has it open (wine opens
// one at once, writer or not: see platform_read).
int platform_open_input(const char *name, platform_handle *file);

int platform_facts(platform_handle file, file_facts *facts);

// How the last part of name stands in its folder's listing: 1 exactly
// as given, byte for byte; 0 under another spelling (the file system
// folds case), which spelling gets, as UTF-8: the first such entry
// listed; -1 where the folder cannot be listed or shows no such entry.
int platform_listed(const char *name, char *spelling, size_t size);

// How an entry of a folder stands to the name looked for.
enum entry_match {
    ENTRY_OTHER,
    ENTRY_AS_GIVEN,  // byte for byte
    ENTRY_FOLDED     // another spelling of it, as the file system folds names
};

// Offered each entry, as UTF-8, of a listing; true stops the listing.
using entry_visit = bool (*)(const char *entry, entry_match match, void *context);

// Lists the folder that holds name, offering visit each entry and how it
// stands to name's last part: 0 once listed; 1, listing nothing, where
// that part names the folder itself; -1 where the folder cannot be
// listed, errno telling why.
int platform_list_folder(const char *name, entry_visit visit, void *context);

// Reads at most size bytes from where a stream stands (a pipe, a
// terminal); the bytes read, 0 at its end.  PLATFORM_END_UNTOLD, having
// read nothing, where the system does not tell whether the stream has
// ended or its writer has yet to come (a FIFO under wine reads as empty
// alike before a writer has opened it and after the last has closed
// it): what came before tells the caller which.
constexpr int64_t PLATFORM_END_UNTOLD = -3;
int64_t platform_read(platform_handle stream, char *buffer, size_t size);

// A seed for temporary names, new at each call: the clock and the
// process's number, as the platform tells them.
uint64_t platform_clock();
uint64_t platform_process_id();
uint64_t platform_temp_seed();

// Creates a file to read and write in the temporary folder (TMPDIR, else
// /tmp; on Windows GetTempPathW's), one that has no name or loses it at
// once, so that nothing of it is left when the process ends, however it
// ends.  folder gets the folder's name, as a diagnostic shows it.  Where
// the folder keeps a name the file was made under, it fails, the file
// emptied and closed, and left gets that name (else it is made empty).
int platform_create_temporary(platform_handle *file, char *folder, size_t size, char left[TEMP_NAME_SIZE]);

// Reads and writes are single steps: each may move fewer bytes than
// asked, and the caller asks again for the rest.

// Reads at most size bytes at offset, leaving the file's place where it
// was; the bytes read, 0 at the end of the file.
int64_t platform_read_at(platform_handle file, char *buffer, size_t size, int64_t offset);

// Writes at most size bytes at the file's current place; the bytes
// written.
int64_t platform_write(platform_handle file, const char *bytes, size_t size);

// Copies size bytes from offset in from to the current place of to,
// inside the system; the bytes copied, fewer only where from ends.
// PLATFORM_NO_COPY, having copied nothing, where the two files do not
// allow it: the caller then reads and writes.
constexpr int64_t PLATFORM_NO_COPY = -2;
int64_t platform_copy(platform_handle from, int64_t offset, platform_handle to, int64_t size);

// Closes file, keeping errno; NO_HANDLE is let be.
void platform_close(platform_handle file);

// Closes file, as a failure to report: on file systems that write late
// (NFS) a close is the last word on whether the bytes arrived.
int platform_close_checked(platform_handle file);

// The largest file this process may write.
int64_t platform_size_limit();

// The bytes that this user may still have on the file system that
// holds file, as the file system tells it; -1 where it does not tell.
int64_t platform_free_space(platform_handle file);

// Sets room for the size bytes of file at offset aside, so that writing
// them cannot run out of space, leaving its content and size as they
// are.
enum reserve_result {
    RESERVED,
    RESERVE_UNSUPPORTED,  // the file system sets no room aside, or not for this range
    RESERVE_FAILED        // errno tells why: ENOSPC where the room is not there
};
reserve_result platform_reserve(platform_handle file, int64_t offset, int64_t size);

// The first hole of file at or after offset and before end, as the file
// system tells it, in *hole_start and *hole_end (end at most): 0 where
// there is one, 1 where there is none, -1 where the system cannot tell.
// A file system that keeps no record of holes may tell none where there
// are some.
int platform_find_hole(platform_handle file, int64_t offset, int64_t end, int64_t *hole_start, int64_t *hole_end);

// Whether room is set aside for a new file, before it is written, where
// the file system can: a file system that takes writes it cannot store
// (fuse-overlayfs on a full disk) then says so at once.  On Windows
// too, where wine (8.0) sets no room aside past a file's end (it does
// not implement FileAllocationInfo): the reservation tells it there as
// RESERVE_UNSUPPORTED.
extern const bool PLATFORM_RESERVES_NEW_FILES;

// Writes at most size bytes at offset, leaving the file's place, where
// the next platform_write goes, where it was; the bytes written.
int64_t platform_write_at(platform_handle file, const char *bytes, size_t size, int64_t offset);

int platform_truncate(platform_handle file, int64_t size);

// Locks the whole file against other runs that lock it, waiting for
// theirs to end where wait is set, else telling that another holds it.
// A file system without locks lets it through.
enum lock_result {
    LOCK_TAKEN,
    LOCK_HELD,    // by another program, and not waited for
    LOCK_FAILED   // errno tells why
};
lock_result platform_lock(platform_handle file, bool wait);

// Has the file's bytes, and what reading them back needs (its size),
// written to the disk before it returns.
int platform_sync(platform_handle file);

// Starts writing the bytes from offset, size of them, out to the disk,
// without waiting, so that a sync later has less left to do.  Where the
// system has no such call, does nothing.
void platform_start_write_out(platform_handle file, int64_t offset, int64_t size);

// While held, an interrupt (Ctrl-C, a hang-up, a termination request)
// waits, and takes effect once released.  Holds nest: an interrupt waits
// until the last hold is released.  Only the run's own thread holds
// them; the passes' threads take no interrupt.
void platform_hold_interrupts();
void platform_release_interrupts();

// The processors this process may run on: 1 at least.
int platform_processors();

// A thread of the passes' own, which runs work(argument).  It starts with
// every signal blocked, so that an interrupt always reaches the thread
// that holds and releases interrupts.
struct platform_thread {
    void (*work)(void *argument);
    void *argument;
    intptr_t handle;  // the platform's, while it runs
};

int platform_start_thread(platform_thread *thread);

// Waits for the thread to end.
void platform_join_thread(platform_thread *thread);

// Lets other threads run before this one goes on, for a thread that
// waits for another's progress.
void platform_yield_thread();

// Writes one diagnostic line to standard error: in a Windows console as
// its characters, elsewhere as its UTF-8 bytes.
void platform_report(const char *line, size_t size);

// Writes text to standard output, whole, as the C library's text
// streams write it there: 0, or -1 with errno set.
int platform_print(const char *text, size_t size);

// Whether another program's hold on a file (a mapping, on Windows) can
// refuse to cut it shorter.
extern const bool PLATFORM_HOLDS_REFUSE_CUTS;

// An output is made in these steps, in this order, each decided on in
// output_file.cpp from what the one before told:
//   0. the name, nothing open yet (portable code sets out so);
//   1. platform_find_output: what the name stands for, opening nothing
//      of it for writing;
//   2. platform_open_existing, where it is there: opened to be written
//      in place, or to have its description carried;
//   3. platform_create_replacement, where it is new or is to be replaced:
//      a file without a name, or with a temporary one, beside it;
//   4. platform_commit_output once the bytes are written, or
//      platform_discard_output at any step instead.
// The platform keeps what it needs between the steps in platform_output
// and nowhere else: in its handles, and in own, which portable code
// never reads (linesort/posix/state.h, linesort/windows/state.h).

// The output's name and what the platform holds of it while it is
// written.
struct platform_output {
    const char *name;             // as given
    const char *base;             // its last part
    platform_handle existing;     // the file the name stands for, open for writing
    platform_handle replacement;  // while it is written
    // A temporary name the folder would not let be removed, which stays
    // beside the output; empty where there is none.
    char left[TEMP_NAME_SIZE];
    // The output's own name, given to a new file whose close then failed,
    // which the folder would not let be removed again.
    bool name_kept;
    platform_output_state own;    // what only the platform reads
};

// What stands in the way of replacing an existing output, as the system
// tells it before anything opens the output for writing.
enum output_obstacle {
    OBSTACLE_NONE,
    OBSTACLE_WRITES_REFUSED,  // the system refuses to write it, whoever asks
    OBSTACLE_IN_USE,          // another program holds it so that it cannot be replaced
    OBSTACLE_NAME_KEPT,       // its folder lets no name in it be removed or replaced
                              // (append-only, immutable, no right to delete)
    OBSTACLE_MOUNTED_OVER     // a file system is mounted over the name
};

// What an output's name stands for.
struct output_target {
    bool exists;        // the name is there
    bool link;          // and is a symbolic link
    bool dangling;      // to nothing
    file_facts facts;   // of what it stands for, where that is there
    output_obstacle obstacle;
};

// Opens the folder of out->name and tells what the name stands for,
// without opening that for writing.
int platform_find_output(platform_output *out, output_target *target);

// Opens what the name stands for, through a link, for writing, as it
// is: out->existing; for reading too where read_too is set and the file
// lets itself be read.
int platform_open_existing(platform_output *out, bool read_too);

// How making a replacement went.
enum replacement_result : int {
    REPLACEMENT_MADE,
    REPLACEMENT_FAILED,        // errno tells why
    REPLACEMENT_NOT_TAKEN,     // the folder takes no new file: no right to add one, a
                               // read-only or full file system, no more names; errno tells which
    REPLACEMENT_CANNOT_CARRY   // the new file cannot be made to show all that describes the old
};

// Makes out->replacement, a new file in the output's folder that nothing
// can leave behind until it is committed, whatever ends the process: on
// POSIX a file without a name (or, where the file system has none, a
// named temporary that an interrupt removes), on Windows a temporary
// name marked to go with its handle.  When out->existing is open the new file takes its
// owner, group, permissions and the rest of what describes it, where it
// can be made to.
replacement_result platform_create_replacement(platform_output *out);

// Gives the replacement, where there is one, the output's name in one
// step, replacing the file there when replace is set (else failing with
// EEXIST should one have appeared), once it has been given again what
// describes the old file, which writing its bytes may have cleared (a
// set-user-ID bit, a file capability); closes what is open.  Where that
// fails, nothing made is left behind.
int platform_commit_output(platform_output *out, bool replace);

// Closes what is open and removes the replacement; keeps errno.
void platform_discard_output(platform_output *out);

#endif
