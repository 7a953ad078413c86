// Signals: what the tool ignores from its start, interrupts held while
// a file is changed in place, and the handlers that remove a named
// temporary before a signal ends the process.
#include "linesort/posix/internal.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void platform_start()
{
    // Past the file-size limit a write then fails with EFBIG, and to a
    // pipe whose reader has gone with EPIPE: each is reported, and the
    // old output stays.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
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

void platform_hold_interrupts(bool hold)
{
    static sigset_t before;
    if (hold) {
        sigset_t interrupts;
        ending_signals(&interrupts, true);
        sigprocmask(SIG_BLOCK, &interrupts, &before);
    } else {
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
}

// The named temporary of the output, while there is one; a signal that
// would end the process removes it first.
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
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = remove_temp_and_end;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal_number, &action, nullptr) == 0)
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
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        if (sigismember(&temp_handled, signal_number) != 1)
            continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
    sigemptyset(&temp_handled);
}

// Signals are held while a temporary name comes or goes, so that none
// lands between the file system's step and the handler's knowing of it.
void hold_all(sigset_t *before)
{
    sigset_t ending;
    ending_signals(&ending, true);
    sigprocmask(SIG_BLOCK, &ending, before);
}

void release_all(const sigset_t *before)
{
    sigprocmask(SIG_SETMASK, before, nullptr);
}
