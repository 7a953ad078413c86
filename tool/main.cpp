// linesort: rewrites a text file with its lines ordered shortest first,
// lines of equal length keeping their input order.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linesort/files.h"
#include "linesort/line_index.h"
#include "linesort/names.h"
#include "linesort/platform.h"
#include "linesort/shortest_first.h"
#include "tool/driver.h"

static input_file input;
static line_index index_of_input;
static write_order order;
static output_file output;

static const char CHANGED[] = "changed while it was being sorted";

// The system's reasons as the GNU C library words them, so that a
// diagnostic reads the same on every platform.
static const char *reason(int error)
{
    switch (error) {
    case ERRNO_IN_USE: return "in use by another program";
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case EEXIST: return "File exists";
    case EISDIR: return "Is a directory";
    case ENOTDIR: return "Not a directory";
    case ENOSPC: return "No space left on device";
    case EFBIG: return "File too large";
    case ENAMETOOLONG: return "File name too long";
    case EINVAL: return "Invalid argument";
    case EROFS: return "Read-only file system";
    case EIO: return "Input/output error";
    default: return strerror(error);
    }
}

// One line on standard error, "linesort: NAME: what", the name shown
// with its control characters escaped.
static void tell(const char *name, const char *what)
{
    static char line[1 << 16];
    static const char program[] = "linesort: ";
    size_t n = sizeof program - 1;
    memcpy(line, program, n);
    n += escape_name(name, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, line + n, sizeof line / 2);
    // A reason too long for what is left is cut, and the line still ends.
    int told = snprintf(line + n, sizeof line - n, ": %s\n", what);
    if (told < 0 || static_cast<size_t>(told) >= sizeof line - n) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    } else {
        n += static_cast<size_t>(told);
    }
    platform_report(line, n);
}

// A failure: its line, and the exit status.
static int fail(const char *name, const char *why)
{
    tell(name, why);
    return 1;
}

// A failure, why where it is not null, with the temporary name the
// output's folder kept, where there is one.
static int fail_leaving(const char *name, const char *why)
{
    const char *left = output.target.left;
    if (*left == '\0')
        return fail(name, why);
    static char kept[256];
    snprintf(kept, sizeof kept, "%s%sleft %s, which the folder does not let be removed", why != nullptr ? why : "",
             why != nullptr ? "; " : "", left);
    return fail(name, kept);
}

// The output's failure, or that the input changed meanwhile, where that
// stopped it.
static int output_failed(const char *input_name, const char *output_name, const char *why)
{
    return output.input_changed ? fail_leaving(input_name, CHANGED) : fail_leaving(output_name, why);
}

// A file the tool cannot use: the message on standard output, then the
// diagnostic.
static int refuse(const char *name, open_result opened)
{
    // The reason is taken first: printing the message may set errno.
    const char *why = opened == OPEN_SAME_FILE ? "is the input file; give another output name"
                      : opened == OPEN_DANGLING  ? "is a symbolic link to nothing; not written through"
                                                 : reason(errno);
    printf("ERROR FILE NOT OPENED!!!\n");
    return fail(name, why);
}

int linesort_main(int argc, char **argv)
{
    platform_start();
    if (argc != 3) {
        printf("ENTER FILE NAMES FIRST!!!\n");
        static const char usage[] = "usage: linesort INPUT OUTPUT\n";
        platform_report(usage, sizeof usage - 1);
        return 1;
    }
    const char *input_name = argv[1];
    const char *output_name = argv[2];
    pass_settings passes = passes_for_this_machine();

    open_result opened = open_input(input_name, &input);
    if (opened != OPEN_OK)
        return refuse(input_name, opened);
    // A pipe or a terminal is read once, into a copy that is read again.
    index_result indexed = build_line_index(&input, &index_of_input, &passes);
    if (indexed == INDEX_READ_ERROR)
        return fail(input_name, reason(errno));
    if (indexed == INDEX_COPY_ERROR) {
        // The folder is a name too, shown as names are.
        static char kept[96];
        snprintf(kept, sizeof kept, "left %s, which the folder does not let be removed", input.copy_left);
        const char *why = input.copy_left[0] != '\0' ? kept : reason(errno);
        static char folder[4 * sizeof input.copy_folder];
        escape_name(input.copy_folder, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, folder, sizeof folder);
        static char copying[sizeof folder + sizeof kept + 16];
        snprintf(copying, sizeof copying, "copying to %s: %s", folder, why);
        return fail(input_name, copying);
    }
    if (!input_unchanged(&input))
        return fail(input_name, CHANGED);
    order_shortest_first(&index_of_input, &order);

    // The output is not touched before the whole input has been read.
    // A copy is whole before the output is opened: whatever the output
    // is, the input can no longer be lost by writing it.
    opened = open_output(output_name, input_name, input.stream ? nullptr : &input.facts, &output);
    if (opened != OPEN_OK)
        return refuse(output_name, opened);
    fit_passes_to_files(&passes, &input, &output);
    // Another program's lock on a file written in place is waited for,
    // and the wait is said, once.
    lock_result locked = lock_output(&output, false);
    if (locked == LOCK_HELD) {
        tell(output_name, "waiting for another program's lock");
        locked = lock_output(&output, true);
    }
    if (locked != LOCK_TAKEN) {
        discard_output(&output);
        return output_failed(input_name, output_name, reason(errno));
    }
    if (prepare_output(&output, output_size(&index_of_input, &order, strlen(PLATFORM_LINE_END)), &input) != 0) {
        discard_output(&output);
        return output_failed(input_name, output_name, reason(errno));
    }
    write_result written = write_shortest_first(&input, &output, &index_of_input, &order, PLATFORM_LINE_END, &passes);
    if (written != WRITE_OK) {
        discard_output(&output);
        if (written == WRITE_OUTPUT_ERROR)
            return output_failed(input_name, output_name, reason(errno));
        return fail_leaving(input_name, written == WRITE_CHANGED ? CHANGED : reason(errno));
    }
    if (!input_unchanged(&input)) {
        discard_output(&output);
        return fail_leaving(input_name, CHANGED);
    }
    commit_result committed = commit_output(&output);
    if (committed == COMMIT_UNFLUSHED) {
        static char unflushed[160];
        int told = snprintf(unflushed, sizeof unflushed, "written in place, but not flushed to the disk: %s",
                            reason(errno));
        if (output.closing_error != 0 && told > 0 && static_cast<size_t>(told) < sizeof unflushed)
            snprintf(unflushed + told, sizeof unflushed - static_cast<size_t>(told), "; closing it: %s",
                     reason(output.closing_error));
        return fail(output_name, unflushed);
    }
    if (committed != COMMIT_OK)
        return output_failed(input_name, output_name, reason(errno));
    // Whole, and named, but with a second name the folder kept.
    if (output.target.left[0] != '\0')
        return fail_leaving(output_name, nullptr);
    close_input(&input);

    if (indexed == INDEX_TRUNCATED) {
        static char truncated[96];
        snprintf(truncated, sizeof truncated, "more than %d lines; only the first %d were sorted and written",
                 MAX_RECORDS, MAX_RECORDS);
        return fail(input_name, truncated);
    }
    return 0;
}
