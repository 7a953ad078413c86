// Small file helpers shared by the tests.
#ifndef LINESORT_TESTS_SUPPORT_H
#define LINESORT_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace support {

namespace fs = std::filesystem;

// A fresh, empty folder below the working folder, one for each test and
// name, so that tests can run side by side.
inline fs::path scratch(const std::string &name)
{
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::current_path() / "scratch" / test->test_suite_name() / test->name() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline void write_bytes(const fs::path &path, const std::string &bytes)
{
    FILE *f = fopen(path.string().c_str(), "wb");
    if (f == nullptr)
        throw fs::filesystem_error("cannot write", path, std::error_code());
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

inline std::string read_bytes(const fs::path &path)
{
    std::string bytes;
    FILE *f = fopen(path.string().c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0)
        bytes.append(block, got);
    fclose(f);
    return bytes;
}

// count lines of the form "line N\n", N from first.
inline std::string numbered_lines(int first, int count)
{
    std::string text;
    for (int n = first; n < first + count; n++)
        text += "line " + std::to_string(n) + "\n";
    return text;
}


}  // namespace support

#endif
