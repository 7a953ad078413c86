// linesort: rewrites a text file with its lines ordered shortest first,
// lines of equal length keeping their input order.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line_index.h"
#include "platform.h"
#include "shortest_first.h"

// Each stream gets a fixed buffer of its own, large enough that most
// repositionings land inside what was read last.
constexpr size_t STREAM_BUFFER_SIZE = size_t{256} * 1024;

static line_index index_of_input;
static char line_buffer[LINE_BUFFER_SIZE];
static char input_stream_buffer[STREAM_BUFFER_SIZE];
static char output_stream_buffer[STREAM_BUFFER_SIZE];

static int fail(const char *name, const char *reason)
{
    fprintf(stderr, "linesort: %s: %s\n", name, reason);
    return 1;
}

static int not_opened(const char *name, int error)
{
    printf("ERROR FILE NOT OPENED!!!\n");
    return fail(name, strerror(error));
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("ENTER FILE NAMES FIRST!!!\n");
        fprintf(stderr, "usage: linesort INPUT OUTPUT\n");
        return 1;
    }
    const char *input_name = argv[1];
    const char *output_name = argv[2];

    FILE *input = nullptr;
    open_result opened = platform_open_input(input_name, &input);
    if (opened == OPEN_UNSEEKABLE)
        return fail(input_name, "not a regular file; the input is read twice and must be one");
    if (opened != OPEN_OK)
        return not_opened(input_name, errno);
    setvbuf(input, input_stream_buffer, _IOFBF, sizeof input_stream_buffer);

    index_result indexed = build_line_index(input, &index_of_input, line_buffer);
    if (indexed == INDEX_READ_ERROR)
        return fail(input_name, strerror(errno));

    output_file output;
    opened = platform_open_output(output_name, input, &output);
    if (opened == OPEN_SAME_FILE) {
        printf("ERROR FILE NOT OPENED!!!\n");
        return fail(output_name, "is the input file; give another output name");
    }
    if (opened != OPEN_OK)
        return not_opened(output_name, errno);
    setvbuf(output.stream, output_stream_buffer, _IOFBF, sizeof output_stream_buffer);

    write_result written = write_shortest_first(input, output.stream, &index_of_input,
                                                line_buffer, PLATFORM_LINE_END);
    int error = errno;
    if (written != WRITE_OK)
        platform_discard_output(&output);
    switch (written) {
    case WRITE_OK:
        break;
    case WRITE_READ_ERROR:
    case WRITE_SEEK_ERROR:
        return fail(input_name, strerror(error));
    case WRITE_CHANGED:
        return fail(input_name, "changed while it was being sorted");
    case WRITE_OUTPUT_ERROR:
        return fail(output_name, strerror(error));
    }
    // The input was only read, and every read was checked.
    fclose(input);
    if (platform_commit_output(&output) != 0)
        return fail(output_name, strerror(errno));

    if (indexed == INDEX_TRUNCATED) {
        fprintf(stderr, "linesort: %s: more than %d lines; only the first %d were sorted and written\n",
                input_name, MAX_RECORDS, MAX_RECORDS);
        return 1;
    }
    return 0;
}
