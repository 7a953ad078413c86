// libFuzzer target: any bytes as an input file, sorted by the index and
// the writer, compared with a plain model of what the output must be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include "line_index.h"
#include "shortest_first.h"

namespace {

struct model_line {
    std::string bytes;
    size_t length;
    bool terminated;
};

// Whole lines, a CR LF end counted as one character, stably ordered by
// length; only the first MAX_RECORDS; a line without a newline followed
// by ";" unless it comes last.
std::string model(const std::string &input, bool *truncated)
{
    std::vector<model_line> lines;
    size_t at = 0;
    while (at < input.size()) {
        size_t nl = input.find('\n', at);
        size_t end = nl == std::string::npos ? input.size() : nl + 1;
        model_line line{input.substr(at, end - at), end - at, nl != std::string::npos};
        if (line.terminated && line.bytes.size() >= 2 && line.bytes[line.bytes.size() - 2] == '\r')
            line.length--;
        lines.push_back(line);
        at = end;
    }
    *truncated = lines.size() > static_cast<size_t>(MAX_RECORDS);
    if (*truncated)
        lines.resize(MAX_RECORDS);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const model_line &a, const model_line &b) { return a.length < b.length; });
    std::string out;
    for (size_t k = 0; k < lines.size(); k++) {
        out += lines[k].bytes;
        if (!lines[k].terminated && k + 1 < lines.size())
            out += ";";
    }
    return out;
}

line_index the_index;
char buffer[LINE_BUFFER_SIZE];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    bool truncated = false;
    const std::string expected = model(input, &truncated);

    // Memory streams: the same stdio calls as on a file, without the disk.
    static char empty = 0;
    FILE *in = fmemopen(size > 0 ? const_cast<char *>(input.data()) : &empty, size, "rb");
    char *got_bytes = nullptr;
    size_t got_size = 0;
    FILE *out = open_memstream(&got_bytes, &got_size);
    if (in == nullptr || out == nullptr)
        abort();
    // A small stream buffer puts block edges everywhere.
    static char in_buffer[97];
    setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);

    the_index = line_index{};
    index_result indexed = build_line_index(in, &the_index, buffer);
    if (indexed != (truncated ? INDEX_TRUNCATED : INDEX_OK))
        abort();
    if (write_shortest_first(in, out, &the_index, buffer, ";") != WRITE_OK)
        abort();
    for (int32_t k = 0; k < the_index.count; k++)
        if (the_index.length[k] != 0)
            abort();
    fclose(in);
    fclose(out);
    const std::string got(got_bytes, got_size);
    free(got_bytes);
    if (got != expected)
        abort();
    return 0;
}
