// The console's control events: Ctrl-C, Ctrl-Break, a closed console,
// a log-off or a shutdown, held while a file is changed in place.
#include "linesort/windows/internal.h"

// Ctrl-C and Ctrl-Break end the process as Windows ends a console
// program (wine would end it with status 0); while interrupts are held,
// one that comes waits until they are released.  Closing the console,
// logging off and shutting down end the process once the handler
// returns, or when Windows stops waiting for it (after 5 seconds for a
// closed console, more at a shutdown): the handler waits for the
// release, as long as Windows lets it.
static volatile LONG holding = 0;
static volatile LONG interrupted = 0;
static HANDLE released = nullptr;  // set while nothing is held

static BOOL WINAPI on_interrupt(DWORD event)
{
    bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (InterlockedCompareExchange(&holding, 0, 0) == 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    InterlockedExchange(&interrupted, 1);
    if (!closing)
        return TRUE;
    WaitForSingleObject(released, INFINITE);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void platform_start()
{
    // No dialog box for a drive without a disk: a failure to report.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    SetConsoleCtrlHandler(on_interrupt, TRUE);
}

// holding counts the holds; only the run's thread changes it, and the
// handler's thread reads it.  The event is set again, and an interrupt
// that came meanwhile taken, at the last release.
void platform_hold_interrupts()
{
    if (InterlockedCompareExchange(&holding, 0, 0) == 0 && released != nullptr)
        ResetEvent(released);
    InterlockedIncrement(&holding);
}

void platform_release_interrupts()
{
    if (InterlockedCompareExchange(&holding, 0, 0) == 0 || InterlockedDecrement(&holding) > 0)
        return;
    if (released != nullptr)
        SetEvent(released);
    if (InterlockedExchange(&interrupted, 0) != 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);
}
