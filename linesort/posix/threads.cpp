// Threads for the passes, from pthreads, which the C library holds: no
// other library is loaded for them.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>

#include "linesort/platform.h"

int platform_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

static void *run(void *thread)
{
    auto *t = static_cast<platform_thread *>(thread);
    t->work(t->argument);
    return nullptr;
}

int platform_start_thread(platform_thread *thread)
{
    // The new thread takes the mask of the one that starts it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t id;
    int error = pthread_create(&id, nullptr, run, thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    thread->handle = static_cast<intptr_t>(id);
    return 0;
}

void platform_join_thread(platform_thread *thread)
{
    pthread_join(static_cast<pthread_t>(thread->handle), nullptr);
}

void platform_yield_thread()
{
    sched_yield();
}
