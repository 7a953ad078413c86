// Runs the built tool on real files, as a user would, and checks the
// output's bytes, both standard streams, the exit status, and what is
// left on disk.
#ifndef LINESORT_TESTS_E2E_SUPPORT_H
#define LINESORT_TESTS_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sort_model.h"
#include "tests/support.h"

namespace e2e {

namespace fs = std::filesystem;

// From the platform's own source (run_posix.cpp, run_windows.cpp):
extern const bool windows;
// arg as one word of the platform's shell.
std::string quote(const std::string &arg);
// Runs a command line, UTF-8, through the platform's shell; its exit
// status, 128 + the signal's number where a signal ended it.
int run_shell(const std::string &command);

// The tool sits in the folder the tests start in.
inline fs::path tool()
{
    static const fs::path path = fs::current_path() / LINESORT_BINARY;
    return path;
}

inline const char ENTER[] = "ENTER FILE NAMES FIRST!!!\n";
inline const char NOT_OPENED[] = "ERROR FILE NOT OPENED!!!\n";

inline const std::string fruit = "pear\nfig\napple\nkiwi\n";
inline const std::string fruit_sorted = "fig\npear\nkiwi\napple\n";

// What a text stream makes of s on this platform.
inline std::string text(const std::string &s)
{
    if (!windows)
        return s;
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool with args in dir, after the shell words of prefix (a
// ulimit, another user), its standard streams caught in files beside dir.
inline outcome run(const fs::path &dir, const std::vector<std::string> &args, const std::string &prefix = "")
{
    std::string command = prefix + quote(support::utf8(tool()));
    for (const auto &arg : args)
        command += " " + arg;
    fs::path streams = dir.parent_path() / (dir.filename().u8string() + ".streams");
    fs::create_directories(streams);
    command += " >" + quote(support::utf8(streams / "out")) + " 2>" + quote(support::utf8(streams / "err"));
    fs::path was = fs::current_path();
    fs::current_path(dir);
    int status = run_shell(command);
    fs::current_path(was);
    outcome o{status, support::read_bytes(streams / "out"), support::read_bytes(streams / "err")};
    fs::remove_all(streams);
    return o;
}

using support::names_in;

// One row of a table: what a run is given, and what it must print and
// leave.  Unless the row says otherwise, the tool is run as
// "linesort in.txt out.txt", neither file is there before the run, the
// run succeeds with both standard streams empty, and out.txt is absent
// after it.  Rows are built with row() below.
struct e2e_case {
    const char *name = "";
    std::vector<std::string> args = {"in.txt", "out.txt"};  // each one word of the shell already
    std::optional<std::string> input;                       // in.txt, when given
    std::optional<std::string> existing;                    // out.txt before the run, when given
    int status = 0;
    std::string message;                                    // standard output
    std::string diagnostic;                                 // how standard error starts; empty: nothing on it
    std::optional<std::string> output;                      // out.txt after the run; none: absent
    std::function<void(const fs::path &)> setup;            // more to lay out
    std::function<void(const fs::path &)> verify;           // more to check
    std::string prefix;                                     // shell words before the tool's name
    std::vector<std::string> made;                          // files the run makes besides out.txt
};

// A row built by name and then told, call by call, what the run is
// given and what it must do, so that it reads as a sentence:
//   row("missing input keeps the output").args({"missing.txt", "out.txt"}).existing("keep\n")
//       .fails(NOT_OPENED, "linesort: missing.txt: No such file or directory").output("keep\n")
// A table of rows is a table of e2e_case.
class row {
  public:
    explicit row(const char *name) { c.name = name; }

    row &args(std::vector<std::string> words)
    {
        c.args = std::move(words);
        return *this;
    }
    row &input(std::string text)
    {
        c.input = std::move(text);
        return *this;
    }
    row &existing(std::string text)
    {
        c.existing = std::move(text);
        return *this;
    }
    // Exit status 1, diagnostic at the start of standard error, and on
    // standard output nothing, or message.
    row &fails(std::string diagnostic) { return fails("", std::move(diagnostic)); }
    row &fails(std::string message, std::string diagnostic)
    {
        c.status = 1;
        c.message = std::move(message);
        c.diagnostic = std::move(diagnostic);
        return *this;
    }
    row &output(std::string text)
    {
        c.output = std::move(text);
        return *this;
    }
    row &setup(std::function<void(const fs::path &)> lay_out)
    {
        c.setup = std::move(lay_out);
        return *this;
    }
    row &verify(std::function<void(const fs::path &)> check)
    {
        c.verify = std::move(check);
        return *this;
    }
    row &prefix(std::string words)
    {
        c.prefix = std::move(words);
        return *this;
    }
    row &makes(std::vector<std::string> names)
    {
        c.made = std::move(names);
        return *this;
    }

    operator e2e_case() const { return c; }

  private:
    e2e_case c;
};

inline void check(const e2e_case &c)
{
    SCOPED_TRACE(c.name);
    fs::path dir = support::scratch(std::string("e2e-") + c.name);
    if (c.input)
        support::write_bytes(dir / "in.txt", *c.input);
    if (c.existing)
        support::write_bytes(dir / "out.txt", *c.existing);
    if (c.setup)
        c.setup(dir);
    std::vector<std::string> before = names_in(dir);

    outcome got = run(dir, c.args, c.prefix);

    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, text(c.message));
    if (c.diagnostic.empty()) {
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_EQ(got.err.rfind(c.diagnostic, 0), 0U) << got.err;
        EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    }
    EXPECT_EQ(support::read_file(dir / "out.txt"), c.output);
    if (c.input) {
        EXPECT_EQ(support::read_file(dir / "in.txt"), c.input) << "the input changed";
    }
    std::vector<std::string> after = names_in(dir);
    for (const auto &name : after)
        if (name != "out.txt" && std::find(c.made.begin(), c.made.end(), name) == c.made.end()) {
            EXPECT_NE(std::find(before.begin(), before.end(), name), before.end()) << "left behind: " << name;
        }
    if (c.verify)
        c.verify(dir);
}

}  // namespace e2e

#endif
