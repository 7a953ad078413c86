// Threads for the passes, from the system's own calls.  Windows sends no
// signals to a thread: Ctrl-C and the rest reach a thread that the
// system starts for them.
#include "linesort/windows/internal.h"

#include <cerrno>

int platform_processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    int count = 0;
    for (; process != 0; process &= process - 1)
        count++;
    return count;
}

static DWORD WINAPI run(LPVOID thread)
{
    auto *t = static_cast<platform_thread *>(thread);
    t->work(t->argument);
    return 0;
}

int platform_start_thread(platform_thread *thread)
{
    HANDLE handle = CreateThread(nullptr, 0, run, thread, 0, nullptr);
    if (handle == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    thread->handle = handle_value(handle);
    return 0;
}

void platform_join_thread(platform_thread *thread)
{
    HANDLE handle = handle_of(thread->handle);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

void platform_yield_thread()
{
    SwitchToThread();
}
