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

// What a row's run is given.  Unless the row says otherwise, the tool
// is run as "linesort in.txt out.txt" in a fresh folder, and neither file
// is there before the run.
struct e2e_given {
    std::vector<std::string> args = {"in.txt", "out.txt"};  // each one word of the shell already
    std::string command;                                    // instead of args: a whole command, {} naming the tool
    std::string prefix;                                     // shell words before the tool's name
    bool temporary_folder = false;                          // a fresh one, which the run must leave empty
    std::string out_name = "out.txt";                       // the output, in the folder
    bytes input;                                            // in.txt, when given
    std::optional<std::string> existing;                    // the output before the run, when given
    std::function<void(const fs::path &)> setup;            // more to lay out
    // Something held through the run and the checks, let go after them
    // (a disk mounted for the row); none: it could not be had.
    std::function<std::shared_ptr<void>(const fs::path &)> hold;
    // How the run is made in the folder, where the shell does not make
    // it, with the row's temporary folder where it has one; none: it
    // slipped past what it was to be caught at.
    std::function<std::optional<outcome>(const fs::path &, const fs::path &)> runner;
};

// What the run must do and leave.  Unless the row says otherwise, it
// succeeds with both standard streams empty, the output absent after it,
// the input as it was, and the folder holding the names it held before.
struct e2e_expected {
    int status = 0;
    int signal = 0;                                // that ends the run; 0: it exits
    std::string message;                           // standard output
    std::string diagnostic;                        // the line on standard error; empty: nothing on it
    std::vector<bytes> outputs = {nullptr};        // the output after: one of these (null: absent)
    bool output_unchecked = false;                 // the output may be anything
    bytes input_after;                             // in.txt after the run; none: as it was
    std::vector<std::string> made;                 // names the run makes besides the output
    std::function<void(const fs::path &)> verify;  // more to check
};

// Whether a run that slipped past the stage its runner catches it at
// may be made afresh, and why that is no fault of the tool's.
struct e2e_retry {
    int tries = 1;    // runs in all
    std::string why;  // said with each run after the first
};

// One row of a table.  Rows are built with row() below, and checked by
// check().
struct e2e_case {
    std::string name;
    std::string skip;  // why the row cannot run here
    e2e_given given;
    e2e_expected expected;
    e2e_retry retry;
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
        c.given.args = std::move(words);
        return *this;
    }
    // A shell command in place of the arguments; {} names the tool.
    row &command(std::string shell)
    {
        c.given.command = std::move(shell);
        return *this;
    }
    row &prefix(std::string words)
    {
        c.given.prefix = std::move(words);
        return *this;
    }
    // The run gets a temporary folder of its own, which it must leave
    // empty.
    row &temporary_folder()
    {
        c.given.temporary_folder = true;
        return *this;
    }
    // The output's name in the folder, where it is not out.txt.
    row &into(std::string name)
    {
        c.given.out_name = std::move(name);
        return *this;
    }
    row &input(std::string text) { return input(share(std::move(text))); }
    row &input(bytes text)
    {
        c.given.input = std::move(text);
        return *this;
    }
    // What in.txt is after the run, where the row changes it.
    row &input_after(bytes text)
    {
        c.expected.input_after = std::move(text);
        return *this;
    }
    row &existing(std::string text)
    {
        c.given.existing = std::move(text);
        return *this;
    }
    row &setup(std::function<void(const fs::path &)> lay_out)
    {
        c.given.setup = std::move(lay_out);
        return *this;
    }
    row &holding(std::function<std::shared_ptr<void>(const fs::path &)> had)
    {
        c.given.hold = std::move(had);
        return *this;
    }
    row &runs(std::function<std::optional<outcome>(const fs::path &, const fs::path &)> how)
    {
        c.given.runner = std::move(how);
        return *this;
    }
    // A run that slipped past its runner's stage is made afresh, up to
    // tries runs in all, for the reason why.
    row &may_retry(int tries, std::string why)
    {
        c.retry = {tries, std::move(why)};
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
        c.expected.status = status;
        c.expected.signal = 0;
        return *this;
    }
    row &killed_by(int signal)
    {
        c.expected.status = 128 + signal;
        c.expected.signal = signal;
        return *this;
    }
    // Exit status 1, line the whole of standard error (its line end
    // optional), and on standard output nothing, or message.
    row &fails(std::string line) { return fails("", std::move(line)); }
    row &fails(std::string message, std::string line)
    {
        exits(1);
        c.expected.message = std::move(message);
        c.expected.diagnostic = std::move(line);
        return *this;
    }
    row &output(std::string text) { return output(share(std::move(text))); }
    row &output(bytes text)
    {
        c.expected.outputs = {std::move(text)};
        return *this;
    }
    // Or else this.
    row &or_output(bytes text)
    {
        c.expected.outputs.push_back(std::move(text));
        return *this;
    }
    row &any_output()
    {
        c.expected.output_unchecked = true;
        return *this;
    }
    row &verify(std::function<void(const fs::path &)> check)
    {
        c.expected.verify = std::move(check);
        return *this;
    }
    row &makes(std::vector<std::string> names)
    {
        c.expected.made = std::move(names);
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
                                   return name == c.given.out_name ||
                                          std::find(c.expected.made.begin(), c.expected.made.end(), name) !=
                                              c.expected.made.end();
                               }),
                names.end());
    return names;
}

// A row's folders as its run finds them.
struct laid_out {
    std::shared_ptr<void> held;       // what the row holds, let go before a try lays out afresh
    fs::path dir;
    fs::path tmp;                     // the row's temporary folder, where it has one
    std::vector<std::string> before;  // the folder's names, but the output's
};

// The first step: the row's folder, fresh, with what the row gives.
inline void lay_out(const e2e_case &c, laid_out *at)
{
    const e2e_given &g = c.given;
    *at = laid_out{};
    at->dir = support::scratch("e2e-" + c.name);
    if (g.temporary_folder)
        at->tmp = support::scratch("tmp-" + c.name);
    if (g.hold) {
        at->held = g.hold(at->dir);
        ASSERT_TRUE(at->held != nullptr) << "what the row holds could not be had";
    }
    if (g.input)
        support::write_bytes(at->dir / "in.txt", *g.input);
    if (g.existing)
        support::write_bytes(at->dir / fs::u8path(g.out_name), *g.existing);
    if (g.setup)
        g.setup(at->dir);
    at->before = names_but(at->dir, c);
}

// The second step: the run, by the row's runner, else through the
// shell; none where the runner missed its stage.
inline std::optional<outcome> run_row(const e2e_case &c, const laid_out &at)
{
    const e2e_given &g = c.given;
    if (g.runner)
        return g.runner(at.dir, at.tmp);
    std::string line = g.prefix;
    if (g.command.empty()) {
        line += quote(support::utf8(tool()));
        for (const auto &arg : g.args)
            line += " " + arg;
    } else {
        std::string command = g.command;
        command.replace(command.find("{}"), 2, quote(support::utf8(tool())));
        line += command;
    }
    if (g.temporary_folder)
        line = temporary_folder_is(at.tmp) + line;
    return run_line(at.dir, g.command.empty() ? line : grouped(line));
}

// A whole line on standard error as the platform's text stream writes
// it, from a line with its end or without.
inline std::string error_line(std::string line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return text(line + "\n");
}

// The last step: all that the row says the run must do and leave.
inline void assert_outcome(const e2e_case &c, const laid_out &at, const outcome &got)
{
    const e2e_expected &e = c.expected;
    EXPECT_EQ(got.status, e.status) << got.err;
    if (c.given.runner) {
        EXPECT_EQ(got.signal, e.signal) << "the signal that ended the run";
    }
    EXPECT_EQ(got.out, text(e.message));
    if (e.diagnostic.empty()) {
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_EQ(got.err, error_line(e.diagnostic));
    }
    if (!e.output_unchecked) {
        std::optional<std::string> left = support::read_file(at.dir / fs::u8path(c.given.out_name));
        auto as_file = [](const bytes &b) { return b ? std::optional<std::string>(*b) : std::nullopt; };
        if (std::none_of(e.outputs.begin(), e.outputs.end(), [&](const bytes &b) { return left == as_file(b); })) {
            for (const auto &output : e.outputs)
                EXPECT_TRUE(same_bytes(left, as_file(output))) << "the output";
        }
    }
    if (c.given.input) {
        EXPECT_TRUE(same_bytes(support::read_file(at.dir / "in.txt"), *(e.input_after ? e.input_after : c.given.input)))
            << "the input";
    }
    EXPECT_EQ(names_but(at.dir, c), at.before) << "names left behind or gone";
    if (c.given.temporary_folder) {
        EXPECT_EQ(names_in(at.tmp), std::vector<std::string>{}) << "a copy was left behind";
    }
    if (e.verify)
        e.verify(at.dir);
}

// Lays out the row's folder, runs it, and checks all that the row says;
// a run that slipped past its stage is made afresh where the row says it
// may be.
inline void check(const e2e_case &c)
{
    if (!c.skip.empty())
        GTEST_SKIP() << c.skip;
    laid_out at;
    std::optional<outcome> got;
    for (int attempt = 1; attempt <= c.retry.tries && !got; attempt++) {
        if (attempt > 1)
            printf("%s: the run slipped past the stage asked; try %d of %d (%s)\n", c.name.c_str(), attempt,
                   c.retry.tries, c.retry.why.c_str());
        lay_out(c, &at);
        if (::testing::Test::HasFatalFailure())
            return;
        got = run_row(c, at);
    }
    ASSERT_TRUE(got) << "the run was not caught at the stage asked in " << c.retry.tries << " tries"
                     << (c.retry.tries == 1 ? ", and the row may not be tried again" : "");
    assert_outcome(c, at, *got);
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
