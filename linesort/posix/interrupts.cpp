// Signals: what the tool ignores from its start, interrupts held while
// a file is changed in place, and the handlers that remove a named
// temporary before a signal ends the process.
#include "linesort/posix/internal.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// Has handler take signal_number, with flags, holding no other signal
// while it runs.
static int set_action(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return sigaction(signal_number, &action, nullptr);
}

void platform_start()
{
    // Past the file-size limit a write then fails with EFBIG, and to a
    // pipe whose reader has gone with EPIPE: each is reported, and the
    // old output stays.
    set_action(SIGXFSZ, SIG_IGN, 0);
    set_action(SIGPIPE, SIG_IGN, 0);
}

// The signals whose default action ends the process, less those raised
// by the process's own faults when only_interrupts is set.
static void ending_signals(sigset_t *set, bool only_interrupts)
{
    sigfillset(set);
    static const int others[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH};
    for (int signal_number : others)
        sigdelset(set, signal_number);
    static const int faults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
    if (only_interrupts)
        for (int signal_number : faults)
            sigdelset(set, signal_number);
}

// How many holds stand, and the mask from before the first.
static int holds = 0;
static sigset_t before_holds;

void platform_hold_interrupts()
{
    if (holds++ > 0)
        return;
    sigset_t interrupts;
    ending_signals(&interrupts, true);
    sigprocmask(SIG_BLOCK, &interrupts, &before_holds);
}

void platform_release_interrupts()
{
    if (holds == 0 || --holds > 0)
        return;
    sigprocmask(SIG_SETMASK, &before_holds, nullptr);
}

// What the handler removes, the folder and the name, once the name is
// made; and the signals it is set for.
static volatile sig_atomic_t temp_pending = 0;
static int temp_folder = -1;
static char temp_pending_name[TEMP_NAME_SIZE];
static sigset_t temp_handled;

static void remove_temp_and_end(int signal_number)
{
    if (temp_pending != 0)
        unlinkat(temp_folder, temp_pending_name, 0);
    // The handler was reset on entry; raised again, the signal takes its
    // default effect once the handler returns.
    raise(signal_number);
}

// Handles every ending signal that still has its default action: one
// that was ignored when the tool started (as nohup leaves SIGHUP) stays
// ignored.
void watch_temp(int folder, const char *name)
{
    temp_folder = folder;
    memcpy(temp_pending_name, name, TEMP_NAME_SIZE);
    sigset_t ending;
    ending_signals(&ending, false);
    sigemptyset(&temp_handled);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction was;
        if (sigismember(&ending, signal_number) != 1 || sigaction(signal_number, nullptr, &was) != 0 ||
            was.sa_handler != SIG_DFL || (was.sa_flags & SA_SIGINFO) != 0)
            continue;
        if (set_action(signal_number, remove_temp_and_end, SA_RESETHAND) == 0)
            sigaddset(&temp_handled, signal_number);
    }
}

void temp_made()
{
    temp_pending = 1;
}

void unwatch_temp()
{
    temp_pending = 0;
    for (int signal_number = 1; signal_number < NSIG; signal_number++)
        if (sigismember(&temp_handled, signal_number) == 1)
            set_action(signal_number, SIG_DFL, 0);
    sigemptyset(&temp_handled);
}
