// linesort: rewrites a text file with its lines ordered shortest first,
// lines of equal length keeping their input order.
#include <cerrno>
#include <cstdarg>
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
    case EBUSY: return "in use by another program";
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

// One line on standard error, "linesort: NAME: " and what format makes
// of the rest, the name shown with its control characters escaped; a
// line too long for the buffer is cut, and still ends.
static void vwarn(const char *name, const char *format, va_list rest)
{
    static char line[1 << 16];
    static const char program[] = "linesort: ";
    size_t n = sizeof program - 1;
    memcpy(line, program, n);
    n += escape_name(name, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, line + n, sizeof line / 2);
    line[n++] = ':';
    line[n++] = ' ';
    int told = vsnprintf(line + n, sizeof line - n - 1, format, rest);
    if (told < 0)
        told = 0;
    n += static_cast<size_t>(told) < sizeof line - n - 1 ? static_cast<size_t>(told) : sizeof line - n - 2;
    line[n++] = '\n';
    platform_report(line, n);
}

// A printf format, checked by the compiler as printf's is.
// NOLINTNEXTLINE(cert-dcl50-cpp)
[[gnu::format(printf, 2, 3)]] static void warn(const char *name, const char *format, ...)
{
    va_list rest;
    va_start(rest, format);
    vwarn(name, format, rest);
    va_end(rest);
}

// A failure, told as warn tells it; the exit status.
// NOLINTNEXTLINE(cert-dcl50-cpp): a printf format, as warn's
[[gnu::format(printf, 2, 3)]] static int fail(const char *name, const char *format, ...)
{
    va_list rest;
    va_start(rest, format);
    vwarn(name, format, rest);
    va_end(rest);
    return 1;
}

// What the output's folder kept of a temporary name, to follow what a
// failure says: "; left NAME, which ...", or nothing.
static const char *left_behind(const char *after)
{
    static char kept[160];
    if (output.target.left[0] == '\0')
        return "";
    snprintf(kept, sizeof kept, "%sleft %s, which the folder does not let be removed", after, output.target.left);
    return kept;
}

// Gives up a run once its output is open, the one way out of it: the
// output is left as it was and the failure told, of the input where it
// changed meanwhile, else of name.
static int abandon(const char *input_name, const char *name, const char *why)
{
    int error = errno;
    discard_output(&output);
    errno = error;
    if (output.input_changed) {
        name = input_name;
        why = CHANGED;
    }
    return fail(name, "%s%s", why, left_behind("; "));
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
    return fail(name, "%s", why);
}

// "--help" or "--version" as the only argument: what the tool is, on
// standard output.  With two arguments every argument is a file name, so
// that a file named "--help" can still be sorted.  Returns -1 when the
// argument asks for neither, else the exit status: 1 when standard
// output could not take the text.
static int answer_help_or_version(int argc, char **argv)
{
    static const char help[] =
        "usage: linesort INPUT OUTPUT\n"
        "Writes the lines of INPUT to OUTPUT shortest first; lines of equal length\n"
        "keep their input order, and every byte is kept. OUTPUT must not be INPUT.\n"
        "Every argument is a file name (\"-\" too); the manual is \"man linesort\",\n"
        "or linesort.html beside linesort.exe on Windows.\n";
    static const char version[] = "linesort " LINESORT_VERSION "\n";
    if (argc != 2)
        return -1;
    const char *text = strcmp(argv[1], "--help") == 0      ? help
                       : strcmp(argv[1], "--version") == 0 ? version
                                                           : nullptr;
    if (text == nullptr)
        return -1;
    if (fputs(text, stdout) == EOF || fflush(stdout) != 0)
        return fail("standard output", "%s", reason(errno));
    return 0;
}

int linesort_main(int argc, char **argv)
{
    platform_start();
    int answered = answer_help_or_version(argc, argv);
    if (answered >= 0)
        return answered;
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
        return fail(input_name, "%s", reason(errno));
    if (indexed == INDEX_END_UNTOLD)
        return fail(input_name, "gave nothing, and the system does not tell an empty stream from one whose writer "
                                "has yet to open it; nothing was written");
    if (indexed == INDEX_COPY_ERROR) {
        // The folder is a name too, shown as names are.
        static char folder[4 * sizeof input.copy_folder];
        escape_name(input.copy_folder, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, folder, sizeof folder);
        if (input.copy_left[0] != '\0')
            return fail(input_name, "copying to %s: left %s, which the folder does not let be removed", folder,
                        input.copy_left);
        return fail(input_name, "copying to %s: %s", folder, reason(errno));
    }
    if (!input_unchanged(&input))
        return fail(input_name, "%s", CHANGED);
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
        warn(output_name, "waiting for another program's lock");
        locked = lock_output(&output, true);
    }
    if (locked != LOCK_TAKEN)
        return abandon(input_name, output_name, reason(errno));
    if (prepare_output(&output, output_size(&index_of_input, &order, strlen(PLATFORM_LINE_END)), &input) != 0)
        return abandon(input_name, output_name, reason(errno));
    write_result written = write_shortest_first(&input, &output, &index_of_input, &order, PLATFORM_LINE_END, &passes);
    if (written == WRITE_OUTPUT_ERROR)
        return abandon(input_name, output_name, reason(errno));
    if (written != WRITE_OK)
        return abandon(input_name, input_name, written == WRITE_CHANGED ? CHANGED : reason(errno));
    if (!input_unchanged(&input))
        return abandon(input_name, input_name, CHANGED);
    commit_result committed = commit_output(&output);
    if (committed == COMMIT_UNFLUSHED) {
        const char *why = reason(errno);
        if (output.closing_error != 0)
            return fail(output_name, "written in place, but not flushed to the disk: %s; closing it: %s", why,
                        reason(output.closing_error));
        return fail(output_name, "written in place, but not flushed to the disk: %s", why);
    }
    if (committed != COMMIT_OK)
        return abandon(input_name, output_name, reason(errno));
    // Whole, and named, but with a second name the folder kept.
    if (output.target.left[0] != '\0')
        return fail(output_name, "%s", left_behind(""));
    close_input(&input);

    if (indexed == INDEX_TRUNCATED)
        return fail(input_name, "more than %d lines; only the first %d were sorted and written", MAX_RECORDS,
                    MAX_RECORDS);
    return 0;
}
