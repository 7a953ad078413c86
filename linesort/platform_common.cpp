// What the platform layer does alike on every platform, written once:
// the steps of platform.h that are the same rule whatever the system.
#include "linesort/platform.h"

#include <cerrno>

void platform_close(platform_handle file)
{
    if (file == NO_HANDLE)
        return;
    int error = errno;
    platform_close_checked(file);
    errno = error;
}

void platform_output_start(platform_output *out, const char *name, const char *base)
{
    out->name = name;
    out->base = base;
    out->existing = NO_HANDLE;
    out->replacement = NO_HANDLE;
    out->own = platform_output_state{};
}
