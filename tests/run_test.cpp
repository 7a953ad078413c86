// A run's steps: taken in order up to a step, stopped by the first that
// fails, and ended by finish_run, which gives up an output left unfinished.
#include "linesort/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

sort_run the_run;

// An input edited once its records are written, before the run checks
// it: the run tells so, and the output's name keeps what it had, a new
// output none, and no other name is left in the folder.
TEST(Run, AnInputEditedAfterTheWriteLeavesTheOutputAsItWas)
{
    struct edit_case {
        const char *name;
        bool old_output;   // the output's name holds a file before the run
        bool second_name;  // which has another name: written in place
    };
    const std::vector<edit_case> cases = {
        {"a new output", false, false},
        {"a replaced output", true, false},
        {"an output written in place, its bytes still in the buffer", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = support::scratch("edited-after-write");
        const std::string text = support::numbered_lines(1, 20);
        support::write_bytes(dir / "in", text);
        std::vector<std::string> names = {"in"};
        if (c.old_output) {
            support::write_bytes(dir / "out", "old\n");
            names.emplace_back("out");
        }
        if (c.second_name) {
            fs::create_hard_link(dir / "out", dir / "other");
            names.emplace_back("other");
        }
        const std::string in_name = support::utf8(dir / "in");
        const std::string out_name = support::utf8(dir / "out");
        start_run(&the_run, in_name.c_str(), out_name.c_str(), &PASS_DEFAULTS, "\n");
        ASSERT_EQ(take_steps(&the_run, STEP_WRITE).outcome, RUN_GOES_ON);
        support::write_bytes(dir / "in", text + "edited\n");
        run_result ended = finish_run(&the_run);
        EXPECT_EQ(ended.outcome, RUN_INPUT_CHANGED);
        EXPECT_STREQ(ended.kept, "");
        // Once ended, the steps tell again what stopped them.
        EXPECT_EQ(take_steps(&the_run, STEP_COMMIT).outcome, RUN_INPUT_CHANGED);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(support::names_in(dir), names);
        if (c.old_output) {
            EXPECT_EQ(support::read_bytes(dir / "out"), "old\n");
        }
    }
}

}  // namespace
