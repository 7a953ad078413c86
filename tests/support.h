// Small file helpers shared by the tests.
#ifndef LINESORT_TESTS_SUPPORT_H
#define LINESORT_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// A fresh, empty folder below the working folder, one for each test and
// name, so that tests can run side by side.
inline fs::path scratch(const std::string &name)
{
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::current_path() / "scratch" / test->test_suite_name() / test->name() / fs::u8path(name);
    std::error_code error;  // what is past MAX_PATH may stay on Windows
    fs::remove_all(dir, error);
    fs::create_directories(dir);
    return dir;
}

// A path's name as the tool takes it: UTF-8.
inline std::string utf8(const fs::path &path)
{
    return path.u8string();
}

// Through streams that take the path as it is, wide on Windows.
inline void write_bytes(const fs::path &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw fs::filesystem_error("cannot write", path, std::error_code());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; none when it cannot be opened.
inline std::optional<std::string> read_file(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_bytes(const fs::path &path)
{
    return read_file(path).value_or("");
}

// count lines of the form "line N\n", N from first.
inline std::string numbered_lines(int first, int count)
{
    std::string text;
    for (int n = first; n < first + count; n++)
        text += "line " + std::to_string(n) + "\n";
    return text;
}

// c, n times over.
inline std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// The names in dir, and in the folders below it, as far as they can be
// listed (the C runtime of Windows lists no folder past MAX_PATH).
inline std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    std::error_code error;
    fs::recursive_directory_iterator entry(dir, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error))
        names.push_back(fs::relative(entry->path(), dir).generic_u8string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace support

#endif
