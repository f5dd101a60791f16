// Detached threads, the counting blocker, sleeping and the wall clock.
#include "support/env/threads.h"

#include <sys/time.h>
#include <time.h>

#include "support/env/debug_log.h"

namespace {
// Wraps POSIX threads, a mutex and condition variable, nanosleep and gettimeofday.
// vesk_thread_create hands a heap start record to vesk_thread_main on the new thread, which runs
// the body and then frees it; the creator frees it only when creation failed. The blocker's
// counter, changed only under its mutex, lets an unblock given before the matching block still
// release it, and each clock reading reports a failed call and gives 0.
const int log_area = 1;
}

int vesk_thread_create(const char *name, vesk_thread_body body, void *argument)
{
    (void)name;  // for the caller's benefit only
    vesk_thread_start *start = new vesk_thread_start{body, argument};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached, the thread's resources are released when it ends, with nothing joining it.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, vesk_thread_main, start);
    pthread_attr_destroy(&attributes);

    if (result != 0) {
        delete start;
        debug_report("Error in vesk_thread_create(), thread create failed?",
                     debug_category_resource, log_area);
        return 0;
    }
    // From here on the record belongs to the new thread.
    return 1;
}

void *vesk_thread_main(void *start)
{
    vesk_thread_start *record = static_cast<vesk_thread_start *>(start);
    record->body(record->argument);
    // Freed by this thread, since the creator may have returned long before the body ends.
    delete record;
    return nullptr;  // ends the thread with a null result
}

vesk_thread_blocker::vesk_thread_blocker() : unblock_counter(0)
{
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&condition, nullptr);
}

vesk_thread_blocker::~vesk_thread_blocker()
{
    if (pending_unblocks() != 0) {
        // Someone may still be relying on these; leave them alone.
        debug_report("Error in ~vesk_thread_blocker(), unblock counter was nonzero on destruct?",
                     debug_category_library, log_area);
        return;
    }
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
}

void vesk_thread_blocker::block()
{
    pthread_mutex_lock(&mutex);
    // A loop rather than one wait: a wakeup can come while the counter is still 0, or another
    // block may take the unit first.
    while (unblock_counter <= 0)
        pthread_cond_wait(&condition, &mutex);
    unblock_counter--;
    pthread_mutex_unlock(&mutex);
}

void vesk_thread_blocker::unblock()
{
    pthread_mutex_lock(&mutex);
    // Signalling before the increment is harmless: the woken block cannot look at the counter
    // until this mutex is released.
    pthread_cond_signal(&condition);
    unblock_counter++;
    pthread_mutex_unlock(&mutex);
}

int vesk_thread_blocker::pending_unblocks()
{
    pthread_mutex_lock(&mutex);
    int pending = unblock_counter;
    pthread_mutex_unlock(&mutex);
    return pending;
}

void vesk_sleep_milliseconds(int ms)
{
    // nanosleep refuses negative times; spare it the call.
    if (ms <= 0)
        return;
    struct timespec duration;
    // 2500 ms becomes 2 s and 500000000 ns, keeping tv_nsec below one second.
    duration.tv_sec = ms / 1000;
    duration.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&duration, nullptr);
}

int64_t vesk_gettimeofday_seconds()
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        debug_report("Error in vesk_gettimeofday_seconds(), syscall failed.",
                     debug_category_error, log_area);
        return 0;
    }
    return now.tv_sec;
}

int64_t vesk_gettimeofday_useconds()
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        debug_report("Error in vesk_gettimeofday_useconds(), syscall failed.",
                     debug_category_error, log_area);
        return 0;
    }
    // Widened to 64 bits before multiplying, whatever width tv_sec has.
    return (int64_t)now.tv_sec * 1000000 + now.tv_usec;
}
