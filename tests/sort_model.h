// The plain model of what linesort writes, which the tests and the fuzzer
// compare the tool with: whole lines, a CR LF end counted as one
// character, stably ordered by length; only the first 1000; a line
// without a newline followed by line_end unless it comes last.
#ifndef LINESORT_TESTS_SORT_MODEL_H
#define LINESORT_TESTS_SORT_MODEL_H

#include <algorithm>
#include <string>
#include <vector>

namespace support {

inline std::string sorted_model(const std::string &input, const std::string &line_end = "\n",
                                bool *truncated = nullptr)
{
    struct line {
        std::string bytes;
        size_t length;
        bool terminated;
    };
    std::vector<line> lines;
    for (size_t at = 0; at < input.size();) {
        size_t nl = input.find('\n', at);
        size_t end = nl == std::string::npos ? input.size() : nl + 1;
        line l{input.substr(at, end - at), end - at, nl != std::string::npos};
        if (l.terminated && l.bytes.size() >= 2 && l.bytes[l.bytes.size() - 2] == '\r')
            l.length--;
        lines.push_back(l);
        at = end;
    }
    if (truncated != nullptr)
        *truncated = lines.size() > 1000;
    if (lines.size() > 1000)
        lines.resize(1000);
    std::stable_sort(lines.begin(), lines.end(), [](const line &a, const line &b) { return a.length < b.length; });
    std::string out;
    for (size_t k = 0; k < lines.size(); k++) {
        out += lines[k].bytes;
        if (!lines[k].terminated && k + 1 < lines.size())
            out += line_end;
    }
    return out;
}

}  // namespace support

#endif
