// Thin layer over POSIX threads and the clock: detached worker threads, a
// counting blocker for handing work between threads, a millisecond sleep and
// wall-clock readings. Any thread may call these; a started thread owns its
// start record, and a blocker belongs to whoever constructed it.
#pragma once

#include <cstdint>
#include <pthread.h>

// The body of a thread: takes the caller's argument; its result is ignored.
typedef int64_t (*vesk_thread_body)(void *argument);

// What a new thread needs to run, made on the heap by vesk_thread_create and
// released by the new thread itself once the body has returned.
struct vesk_thread_start {
    vesk_thread_body body;
    void *argument;
};

// Starts body(argument) on a new detached thread; nothing joins it. name only
// describes the thread to the caller and is neither passed on nor logged.
// Returns 1 when the thread was created; 0 (reported) when it was not.
int vesk_thread_create(const char *name, vesk_thread_body body, void *argument);

// Entry of every thread made by vesk_thread_create: runs the body of the
// vesk_thread_start it is given, frees that record and ends the thread.
// Always returns nullptr.
void *vesk_thread_main(void *start);

// A counting semaphore: each unblock lets exactly one block through, whether
// it came before or after the block. Shared between threads by pointer; the
// counter is read and changed only with the mutex held.
class vesk_thread_blocker {
public:
    vesk_thread_blocker();
    // Reports (and leaves the mutex and condition variable as they are) when
    // unblocks are still pending; otherwise destroys both.
    ~vesk_thread_blocker();
    vesk_thread_blocker(const vesk_thread_blocker &) = delete;
    vesk_thread_blocker &operator=(const vesk_thread_blocker &) = delete;

    // Waits until the counter is above 0, then takes one from it.
    void block();
    // Adds one to the counter and wakes at most one waiting block.
    void unblock();

    // The pending unblocks, read under the mutex (for diagnostics and tests).
    int pending_unblocks();

private:
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    int unblock_counter;
};

// Suspends the calling thread for ms milliseconds with one nanosleep; returns
// at once for 0 or less. A signal ends the sleep early (the rest is dropped).
void vesk_sleep_milliseconds(int ms);

// Wall-clock time since the epoch in whole seconds; 0 (reported) on failure.
int64_t vesk_gettimeofday_seconds();

// Wall-clock time since the epoch in microseconds (seconds * 1000000 plus
// the microseconds); 0 (reported) on failure.
int64_t vesk_gettimeofday_useconds();
