// Runs the built tool on real files, as a user would, and checks the
// output's bytes, both standard streams, the exit status, and what is
// left on disk.
#ifndef LINESORT_TESTS_E2E_SUPPORT_H
#define LINESORT_TESTS_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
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
// command as one command of the platform's shell, whose streams one
// redirection takes, however many programs it runs.
std::string grouped(const std::string &command);
// Shell words, before a command, that make folder the temporary folder
// of the programs it runs.
std::string temporary_folder_is(const fs::path &folder);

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
    int signal = 0;  // the signal that ended the run, where the runner can tell
};

// Runs a whole command line in dir, its standard streams caught in files
// beside dir.
inline outcome run_line(const fs::path &dir, std::string command)
{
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

// Runs the tool with args in dir, after the shell words of prefix (a
// ulimit, another user).
inline outcome run(const fs::path &dir, const std::vector<std::string> &args, const std::string &prefix = "")
{
    std::string command = prefix + quote(support::utf8(tool()));
    for (const auto &arg : args)
        command += " " + arg;
    return run_line(dir, command);
}

using support::names_in;

// Bytes that rows share without a copy each (an input of many megabytes).
using bytes = std::shared_ptr<const std::string>;

inline bytes share(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}

// One row of a table: what a run is given, and what it must print and
// leave.  Unless the row says otherwise, the tool is run as
// "linesort in.txt out.txt", neither file is there before the run, the
// run succeeds with both standard streams empty, out.txt is absent
// after it, and the folder holds the names it held before.  Rows are
// built with row() below, and checked by check().
struct e2e_case {
    std::string name;
    std::vector<std::string> args = {"in.txt", "out.txt"};  // each one word of the shell already
    std::string command;                                    // instead of args: a whole command, {} naming the tool
    std::string prefix;                                     // shell words before the tool's name
    bool temporary_folder = false;                          // a fresh one, left empty by the run
    std::string out_name = "out.txt";                       // the output, in the folder
    bytes input;                                            // in.txt, when given
    bytes input_after;                                      // in.txt after the run; none: as it was
    std::optional<std::string> existing;                    // the output before the run, when given
    std::function<void(const fs::path &)> setup;            // more to lay out
    // Something held through the run and the checks, let go after them
    // (a disk mounted for the row); none: it could not be had.
    std::function<std::shared_ptr<void>(const fs::path &)> hold;
    // How the run is made in the folder, where the shell does not make
    // it, with the row's temporary folder where it has one; none: it
    // slipped past what it was to be caught at, and is made afresh.
    std::function<std::optional<outcome>(const fs::path &, const fs::path &)> runner;
    std::string skip;                                       // why the row cannot run here
    int status = 0;
    int signal = 0;                                         // that ends the run; 0: it exits
    std::string message;                                    // standard output
    std::string diagnostic;                                 // how standard error starts; empty: nothing on it
    std::vector<bytes> outputs = {nullptr};                 // the output after: one of these (null: absent)
    bool output_unchecked = false;                          // the output may be anything
    std::function<void(const fs::path &)> verify;           // more to check
    std::vector<std::string> made;                          // names the run makes besides the output
};

// A row shows as its name, where GoogleTest and CTest name the test.
inline void PrintTo(const e2e_case &c, std::ostream *os)
{
    *os << c.name;
}

// A row built by name and then told, call by call, what the run is
// given and what it must do, so that it reads as a sentence:
//   row("missing input keeps the output").args({"missing.txt", "out.txt"}).existing("keep\n")
//       .fails(NOT_OPENED, "linesort: missing.txt: No such file or directory").output("keep\n")
// A table of rows is a table of e2e_case.
class row {
  public:
    explicit row(std::string name) { c.name = std::move(name); }

    row &args(std::vector<std::string> words)
    {
        c.args = std::move(words);
        return *this;
    }
    // A shell command in place of the arguments; {} names the tool.
    row &command(std::string shell)
    {
        c.command = std::move(shell);
        return *this;
    }
    row &prefix(std::string words)
    {
        c.prefix = std::move(words);
        return *this;
    }
    // The run gets a temporary folder of its own, which it must leave
    // empty.
    row &temporary_folder()
    {
        c.temporary_folder = true;
        return *this;
    }
    // The output's name in the folder, where it is not out.txt.
    row &into(std::string name)
    {
        c.out_name = std::move(name);
        return *this;
    }
    row &input(std::string text) { return input(share(std::move(text))); }
    row &input(bytes text)
    {
        c.input = std::move(text);
        return *this;
    }
    // What in.txt is after the run, where the row changes it.
    row &input_after(bytes text)
    {
        c.input_after = std::move(text);
        return *this;
    }
    row &existing(std::string text)
    {
        c.existing = std::move(text);
        return *this;
    }
    row &setup(std::function<void(const fs::path &)> lay_out)
    {
        c.setup = std::move(lay_out);
        return *this;
    }
    row &holding(std::function<std::shared_ptr<void>(const fs::path &)> had)
    {
        c.hold = std::move(had);
        return *this;
    }
    row &runs(std::function<std::optional<outcome>(const fs::path &, const fs::path &)> how)
    {
        c.runner = std::move(how);
        return *this;
    }
    // The row cannot run here, for reason.
    row &skip_if(bool cannot, std::string reason)
    {
        if (cannot && c.skip.empty())
            c.skip = std::move(reason);
        return *this;
    }
    row &exits(int status)
    {
        c.status = status;
        c.signal = 0;
        return *this;
    }
    row &killed_by(int signal)
    {
        c.status = 128 + signal;
        c.signal = signal;
        return *this;
    }
    // Exit status 1, diagnostic at the start of standard error, and on
    // standard output nothing, or message.
    row &fails(std::string diagnostic) { return fails("", std::move(diagnostic)); }
    row &fails(std::string message, std::string diagnostic)
    {
        exits(1);
        c.message = std::move(message);
        c.diagnostic = std::move(diagnostic);
        return *this;
    }
    row &output(std::string text) { return output(share(std::move(text))); }
    row &output(bytes text)
    {
        c.outputs = {std::move(text)};
        return *this;
    }
    // Or else this.
    row &or_output(bytes text)
    {
        c.outputs.push_back(std::move(text));
        return *this;
    }
    row &any_output()
    {
        c.output_unchecked = true;
        return *this;
    }
    row &verify(std::function<void(const fs::path &)> check)
    {
        c.verify = std::move(check);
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

// Where two texts part, for texts too long to print whole.
inline ::testing::AssertionResult same_bytes(const std::optional<std::string> &got,
                                            const std::optional<std::string> &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    auto told = [](const std::optional<std::string> &t) {
        if (!t)
            return std::string("no file");
        if (t->size() <= 200)
            return ::testing::PrintToString(*t);
        return std::to_string(t->size()) + " bytes";
    };
    auto failure = ::testing::AssertionFailure() << told(got) << ", not " << told(want);
    if (got && want) {
        size_t at = std::mismatch(got->begin(), got->begin() + std::min(got->size(), want->size()), want->begin()).first -
                    got->begin();
        failure << ", apart from byte " << at;
    }
    return failure;
}

// The names of the folder but the output's and the ones the run makes.
inline std::vector<std::string> names_but(const fs::path &dir, const e2e_case &c)
{
    std::vector<std::string> names = names_in(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string &name) {
                                   return name == c.out_name ||
                                          std::find(c.made.begin(), c.made.end(), name) != c.made.end();
                               }),
                names.end());
    return names;
}

// A run that slips past the stage a runner catches it at is made afresh,
// up to this many times.
inline const int tries = 5;

// Lays out the row's folder, runs it, and checks all that the row says.
inline void check(const e2e_case &c)
{
    if (!c.skip.empty())
        GTEST_SKIP() << c.skip;
    fs::path dir;
    std::vector<std::string> before;
    std::shared_ptr<void> held;
    std::optional<outcome> got;
    fs::path tmp;
    for (int attempt = 1; attempt <= tries && !got; attempt++) {
        held.reset();
        dir = support::scratch("e2e-" + c.name);
        if (c.temporary_folder)
            tmp = support::scratch("tmp-" + c.name);
        if (c.hold) {
            held = c.hold(dir);
            ASSERT_TRUE(held != nullptr) << "what the row holds could not be had";
        }
        if (c.input)
            support::write_bytes(dir / "in.txt", *c.input);
        if (c.existing)
            support::write_bytes(dir / fs::u8path(c.out_name), *c.existing);
        if (c.setup)
            c.setup(dir);
        if (::testing::Test::HasFatalFailure())
            return;
        before = names_but(dir, c);
        if (c.runner) {
            got = c.runner(dir, tmp);
            if (!got)
                printf("%s: the run slipped past the stage asked, try %d of %d\n", c.name.c_str(), attempt, tries);
            continue;
        }
        std::string line = c.prefix;
        if (c.command.empty()) {
            line += quote(support::utf8(tool()));
            for (const auto &arg : c.args)
                line += " " + arg;
        } else {
            std::string command = c.command;
            command.replace(command.find("{}"), 2, quote(support::utf8(tool())));
            line += command;
        }
        if (c.temporary_folder)
            line = temporary_folder_is(tmp) + line;
        got = run_line(dir, c.command.empty() ? line : grouped(line));
    }
    ASSERT_TRUE(got) << "the run was not caught at the stage asked in " << tries << " tries";

    EXPECT_EQ(got->status, c.status) << got->err;
    if (c.runner) {
        EXPECT_EQ(got->signal, c.signal) << "the signal that ended the run";
    }
    EXPECT_EQ(got->out, text(c.message));
    if (c.diagnostic.empty()) {
        EXPECT_EQ(got->err, "");
    } else {
        EXPECT_EQ(got->err.rfind(c.diagnostic, 0), 0U) << got->err;
        EXPECT_EQ(std::count(got->err.begin(), got->err.end(), '\n'), 1) << got->err;
    }
    if (!c.output_unchecked) {
        std::optional<std::string> left = support::read_file(dir / fs::u8path(c.out_name));
        auto as_file = [](const bytes &b) { return b ? std::optional<std::string>(*b) : std::nullopt; };
        if (std::none_of(c.outputs.begin(), c.outputs.end(), [&](const bytes &b) { return left == as_file(b); })) {
            for (const auto &output : c.outputs)
                EXPECT_TRUE(same_bytes(left, as_file(output))) << "the output";
        }
    }
    if (c.input) {
        EXPECT_TRUE(same_bytes(support::read_file(dir / "in.txt"), *(c.input_after ? c.input_after : c.input)))
            << "the input";
    }
    EXPECT_EQ(names_but(dir, c), before) << "names left behind or gone";
    if (c.temporary_folder) {
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "a copy was left behind";
    }
    if (c.verify)
        c.verify(dir);
}

// A table as tests of their own, one a row, named by the row's name:
//   struct Suite : e2e::table {};
//   TEST_P(Suite, Row) { check(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::ValuesIn(rows()), e2e::row_name);
using table = ::testing::TestWithParam<e2e_case>;

// The row's name as a test's: letters and digits, other runs of
// characters one underscore.
inline std::string row_name(const ::testing::TestParamInfo<e2e_case> &info)
{
    std::string name;
    for (char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

}  // namespace e2e

#endif
