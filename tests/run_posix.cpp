// Running the tool through the POSIX shell.
#include <sys/wait.h>

#include <cstdlib>

#include "tests/e2e_support.h"

namespace e2e {

const bool windows = false;

// The shell expands nothing inside single quotes; a quote in arg closes them, stands escaped, and
// opens them again: it's becomes 'it'\''s'.
std::string quote(const std::string &arg)
{
    std::string quoted = "'";
    for (char c : arg)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string grouped(const std::string &command)
{
    // Without the space and the last semicolon the shell would not see a group.
    return "{ " + command + "; }";
}

std::string temporary_folder_is(const fs::path &folder)
{
    return "export TMPDIR=" + quote(support::utf8(folder)) + "; ";
}

int run_shell(const std::string &command)
{
    int status = std::system(command.c_str());
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Death by signal 9 gives 137, as shells report it.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace e2e
