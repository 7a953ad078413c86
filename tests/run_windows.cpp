// Running the tool through cmd.exe, with the command line as UTF-16 so
// that names outside the code page arrive as they are.
#include <cstdlib>
#include <process.h>
#include <string>

#include "linesort/names.h"
#include "tests/e2e_support.h"

namespace e2e {

const bool windows = true;

std::string quote(const std::string &arg)
{
    return "\"" + arg + "\"";
}

std::string grouped(const std::string &command)
{
    return "(" + command + ")";
}

std::string temporary_folder_is(const fs::path &folder)
{
    return "set \"TMP=" + support::utf8(folder) + "\"&& ";
}

int run_shell(const std::string &command)
{
    // cmd /c takes a command that starts with a quote apart unless the
    // whole is quoted once more.
    std::string whole = "\"" + command + "\"";
    std::wstring wide(whole.size() + 1, L'\0');
    if (utf8_to_utf16(whole.c_str(), wide.data(), wide.size()) < 0)
        return -1;
    return _wsystem(wide.c_str());
}

}  // namespace e2e
