// linesort: rewrites a text file with its lines ordered shortest first,
// lines of equal length keeping their input order.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "linesort/names.h"
#include "linesort/platform.h"
#include "linesort/run.h"
#include "tool/driver.h"

static sort_run run;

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

// What a failure says, in one line with the name it is of; the exit
// status.
static int fail(const char *name, const char *why)
{
    warn(name, "%s", why);
    return 1;
}

// What a folder kept of a temporary name, to follow what a failure
// says: "; left NAME, which ...", or nothing.
static const char *left_behind(const char *after, const char *kept)
{
    static char told[160];
    if (kept[0] == '\0')
        return "";
    snprintf(told, sizeof told, "%sleft %s, which the folder does not let be removed", after, kept);
    return told;
}

// A failure, and what its folder kept.
static int fail_leaving(const char *name, const char *why, const char *kept)
{
    warn(name, "%s%s", why, left_behind("; ", kept));
    return 1;
}

// One of the tool's fixed messages, on standard output.
static void say(const char *message)
{
    platform_print(message, strlen(message));
}

// A file the tool cannot use: the message on standard output, then the
// diagnostic.
static int refuse(const char *name, const char *why)
{
    say("ERROR FILE NOT OPENED!!!\n");
    return fail(name, why);
}

// A stream's copy that could not be made or written; the folder is a
// name too, shown as names are.
static int copy_failed(const run_result &result)
{
    static char folder[4 * COPY_FOLDER_SIZE];
    escape_name(result.copy_folder, PLATFORM_SEPARATORS, PLATFORM_WTF8_NAMES, folder, sizeof folder);
    const char *why = result.kept[0] != '\0' ? left_behind("", result.kept) : reason(result.error);
    warn(run.input_name, "copying to %s: %s", folder, why);
    return 1;
}

// A file written in place holds the whole text, but what had to follow
// failed: "written in place, but " and each of those, in the order they
// were done.
static int written_in_place(const run_result &result)
{
    static char told[256];
    size_t n = 0;
    auto add = [&n](const char *what, int error) {
        if (error != 0 && n < sizeof told)
            n += static_cast<size_t>(snprintf(told + n, sizeof told - n, "%s%s: %s", n > 0 ? "; " : "", what,
                                              reason(error)));
    };
    add("not cut to its size", result.cutting_error);
    add("not flushed to the disk", result.error);
    add(n > 0 ? "closing it" : "closing it failed", result.closing_error);
    warn(run.output_name, "written in place, but %s", told);
    return 1;
}

// What a run's end says, and its exit status.
static int tell(const run_result &result)
{
    const char *input_name = run.input_name;
    const char *output_name = run.output_name;
    switch (result.outcome) {
    case RUN_DONE:
    case RUN_GOES_ON:    // not an end: finish_run takes the steps to one
    case RUN_LOCK_HELD:  // not an end: taken again, waiting for the lock
        return 0;
    case RUN_TRUNCATED:
        warn(input_name, "more than %d lines; only the first %d were sorted and written", MAX_RECORDS, MAX_RECORDS);
        return 1;
    case RUN_NAME_KEPT:
        return fail(output_name, left_behind("", result.kept));
    case RUN_INPUT_NOT_OPENED:
        return refuse(input_name, reason(result.error));
    case RUN_INPUT_READ_FAILED:
        return fail_leaving(input_name, reason(result.error), result.kept);
    case RUN_COPY_FAILED:
        return copy_failed(result);
    case RUN_END_UNTOLD:
        return fail(input_name, "gave nothing, and the system does not tell an empty stream from one whose writer "
                                "has yet to open it; nothing was written");
    case RUN_INPUT_CHANGED:
        return fail_leaving(input_name, CHANGED, result.kept);
    case RUN_OUTPUT_NOT_OPENED:
        return refuse(output_name, reason(result.error));
    case RUN_OUTPUT_IS_INPUT:
        return refuse(output_name, "is the input file; give another output name");
    case RUN_OUTPUT_DANGLING:
        return refuse(output_name, "is a symbolic link to nothing; not written through");
    case RUN_OUTPUT_FAILED:
        return fail_leaving(output_name, reason(result.error), result.kept);
    case RUN_WRITTEN_IN_PLACE:
        return written_in_place(result);
    }
    return 1;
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
    if (platform_print(text, strlen(text)) != 0)
        return fail("standard output", reason(errno));
    return 0;
}

int linesort_main(int argc, char **argv)
{
    platform_start();
    int answered = answer_help_or_version(argc, argv);
    if (answered >= 0)
        return answered;
    if (argc != 3) {
        say("ENTER FILE NAMES FIRST!!!\n");
        static const char usage[] = "usage: linesort INPUT OUTPUT\n";
        platform_report(usage, sizeof usage - 1);
        return 1;
    }
    pass_settings passes = passes_for_this_machine();
    start_run(&run, argv[1], argv[2], &passes, PLATFORM_LINE_END);
    run_result result = finish_run(&run);
    // Another program's lock on a file written in place is waited for,
    // and the wait is said, once.
    if (result.outcome == RUN_LOCK_HELD) {
        warn(run.output_name, "waiting for another program's lock");
        result = finish_run(&run);
    }
    return tell(result);
}
