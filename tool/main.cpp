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

// One line on standard error, "linesort: NAME: reason", the name shown
// with its control characters escaped.
static int fail(const char *name, const char *why)
{
    static char line[1 << 16];
    static const char program[] = "linesort: ";
    size_t n = sizeof program - 1;
    memcpy(line, program, n);
    n += escape_name(name, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, line + n, sizeof line / 2);
    // A reason too long for what is left is cut, and the line still ends.
    int told = snprintf(line + n, sizeof line - n, ": %s\n", why);
    if (told < 0 || static_cast<size_t>(told) >= sizeof line - n) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    } else {
        n += static_cast<size_t>(told);
    }
    platform_report(line, n);
    return 1;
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

    open_result opened = open_input(input_name, &input);
    if (opened != OPEN_OK)
        return refuse(input_name, opened);
    // A pipe or a terminal is read once, into a copy that is read again.
    index_result indexed = build_line_index(&input, &index_of_input);
    if (indexed == INDEX_READ_ERROR)
        return fail(input_name, reason(errno));
    if (indexed == INDEX_END_UNTOLD)
        return fail(input_name, "gave nothing, and the system does not tell an empty stream from one whose writer "
                                "has yet to open it; nothing was written");
    if (indexed == INDEX_COPY_ERROR) {
        // The folder is a name too, shown as names are.
        const char *why = reason(errno);
        static char folder[4 * sizeof input.copy_folder];
        escape_name(input.copy_folder, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, folder, sizeof folder);
        static char copying[sizeof folder + 64];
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
    if (prepare_output(&output, output_size(&index_of_input, &order, strlen(PLATFORM_LINE_END))) != 0) {
        discard_output(&output);
        return fail(output_name, reason(errno));
    }
    write_result written = write_shortest_first(&input, &output, &index_of_input, &order, PLATFORM_LINE_END);
    if (written != WRITE_OK) {
        discard_output(&output);
        if (written == WRITE_OUTPUT_ERROR)
            return fail(output_name, reason(errno));
        return fail(input_name, written == WRITE_CHANGED ? CHANGED : reason(errno));
    }
    if (!input_unchanged(&input)) {
        discard_output(&output);
        return fail(input_name, CHANGED);
    }
    commit_result committed = commit_output(&output);
    if (committed == COMMIT_UNFLUSHED) {
        static char unflushed[160];
        snprintf(unflushed, sizeof unflushed, "written in place, but not flushed to the disk: %s", reason(errno));
        return fail(output_name, unflushed);
    }
    if (committed != COMMIT_OK)
        return fail(output_name, reason(errno));
    close_input(&input);

    if (indexed == INDEX_TRUNCATED) {
        static char truncated[96];
        snprintf(truncated, sizeof truncated, "more than %d lines; only the first %d were sorted and written",
                 MAX_RECORDS, MAX_RECORDS);
        return fail(input_name, truncated);
    }
    return 0;
}
