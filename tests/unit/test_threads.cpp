// Detached threads, the counting blocker, the millisecond sleep and clocks.
#include "support/env/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/log_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define HAVE_LEAK_CHECK 1
#endif

namespace {

// The exact text the blocker's destructor logs when more unblocks than blocks were made, compared
// whole, trailing newline included.
const char *const nonzero_on_destruct =
    "Error in ~vesk_thread_blocker(), unblock counter was nonzero on destruct?\n";

// Runs action on a std::thread and reports whether it finished within the
// time limit; if not, release() is called until it does, so nothing is left
// waiting on an object that is about to go away.
bool finishes_within(std::chrono::seconds limit, std::function<void()> action,
                     std::function<void()> release)
{
    // Wrapping action in a packaged_task gives a future that becomes ready when action returns, so
    // one wait_for can time it against the limit.
    std::packaged_task<void()> task(action);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    // The verdict is taken before any release() call, so a late finish forced by the loop below
    // still counts as too slow.
    bool in_time = done.wait_for(limit) == std::future_status::ready;
    // After the limit, release() is called every 50 ms until action returns, so join() cannot hang
    // and the objects action waits on outlive it.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        release();
    runner.join();
    return in_time;
}

// State passed through the thread body's void pointer. value and creator are set before the thread
// starts; the body writes the two atomics and then unblocks finished.
struct handover {
    // Atomic because it is written on the worker thread and read on the test thread after block()
    // returns.
    std::atomic<int> seen_value{0};
    std::atomic<int> ran_elsewhere{0};
    pthread_t creator;
    int value = 0;
    vesk_thread_blocker finished;
};

// Has the body signature that vesk_thread_create takes. The 77 it returns is not checked by the
// tests.
int64_t record_argument(void *argument)
{
    handover *state = static_cast<handover *>(argument);
    state->seen_value = state->value;
    // pthread_equal is nonzero for the same thread, so a 1 here means the body ran on a thread
    // other than the creator.
    state->ran_elsewhere = pthread_equal(pthread_self(), state->creator) ? 0 : 1;
    // Unblocking last means that, once the test's block() returns, both atomics already hold their
    // values.
    state->finished.unblock();
    return 77;
}

// A global because return_at_once gets a null argument. The test resets it before starting
// threads.
std::atomic<int> immediate_bodies_run{0};

int64_t return_at_once(void *argument)
{
    (void)argument;
    immediate_bodies_run++;
    return 0;
}

}  // namespace

TEST(ThreadCreate, RunsBodyWithArgumentOnAnotherThread)
{
    handover state;
    state.creator = pthread_self();
    state.value = 4242;
    // A result of 1 means the thread was started. state lives on this stack frame, so the block()
    // below keeps it alive until the body is done with it.
    ASSERT_EQ(vesk_thread_create("test worker", record_argument, &state), 1);
    state.finished.block();
    EXPECT_EQ(state.seen_value.load(), 4242);
    EXPECT_EQ(state.ran_elsewhere.load(), 1);
}

TEST(ThreadCreate, BodiesThatReturnAtOnceLeaveNothingBehind)
{
    const int threads = 20;
    // Reset so that a repeated run of the test starts from zero.
    immediate_bodies_run = 0;
    for (int i = 0; i < threads; i++)
        ASSERT_EQ(vesk_thread_create("short", return_at_once, nullptr), 1);
    // Polls in 10 ms steps for at most 10000 ms, so a lost thread fails the assert below instead
    // of hanging the test.
    for (int waited = 0; immediate_bodies_run < threads && waited < 10000; waited += 10)
        vesk_sleep_milliseconds(10);
    ASSERT_EQ(immediate_bodies_run.load(), threads);
    // Give the threads time to free their start records and end.
    vesk_sleep_milliseconds(300);
#ifdef HAVE_LEAK_CHECK
    // A nonzero result means the leak checker found unfreed memory, such as a thread's start
    // record that was never released.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(ThreadBlocker, EarlierUnblocksLetTheSameNumberOfBlocksThrough)
{
    vesk_thread_blocker blocker;
    blocker.unblock();
    blocker.unblock();
    // Two unblocks made before any block are kept as a count of 2.
    EXPECT_EQ(blocker.pending_unblocks(), 2);
    // Both block() calls should consume the pending count without waiting. If they do wait,
    // release() unblocks them so the test fails rather than hangs.
    bool in_time = finishes_within(
        std::chrono::seconds(10),
        [&] {
            blocker.block();
            blocker.block();
        },
        [&] { blocker.unblock(); });
    EXPECT_TRUE(in_time) << "block waited although two unblocks were pending";
    EXPECT_EQ(blocker.pending_unblocks(), 0);
}

TEST(ThreadBlocker, BlockWaitsUntilAnotherThreadUnblocks)
{
    vesk_thread_blocker blocker;
    std::atomic<int> passed{0};
    std::thread waiter([&] {
        blocker.block();
        passed = 1;
    });
    // 200 ms lets the waiter reach block(); passed still being 0 shows that it is waiting there.
    vesk_sleep_milliseconds(200);
    EXPECT_EQ(passed.load(), 0) << "block returned without an unblock";
    blocker.unblock();
    waiter.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(blocker.pending_unblocks(), 0);
}

TEST(ThreadBlocker, EachUnblockReleasesExactlyOneWaiter)
{
    vesk_thread_blocker blocker;
    std::atomic<int> passed{0};
    std::thread waiters[3];
    for (std::thread &waiter : waiters)
        waiter = std::thread([&] {
            blocker.block();
            passed++;
        });
    // Two unblocks for three waiters, so exactly two should pass.
    blocker.unblock();
    blocker.unblock();
    for (int waited = 0; passed < 2 && waited < 10000; waited += 10)
        vesk_sleep_milliseconds(10);
    // The extra 200 ms gives a third, wrongly released waiter time to show up in passed.
    vesk_sleep_milliseconds(200);
    EXPECT_EQ(passed.load(), 2);
    // The third unblock frees the last waiter so the joins below return.
    blocker.unblock();
    for (std::thread &waiter : waiters)
        waiter.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(blocker.pending_unblocks(), 0);
}

TEST(ThreadBlocker, DestroyWithPendingUnblockReports)
{
    test::captured_log log;
    {
        vesk_thread_blocker blocker;
        // One unmatched unblock leaves the counter at 1 when the blocker is destroyed, which
        // triggers the message.
        blocker.unblock();
    }
    EXPECT_EQ(log.text(), nonzero_on_destruct);
}

TEST(ThreadBlocker, DestroyWhenBalancedIsSilent)
{
    test::captured_log log;
    {
        vesk_thread_blocker blocker;
        blocker.unblock();
        // unblock then block returns the counter to 0.
        blocker.block();
    }
    {
        // A blocker that was never used must also be silent.
        vesk_thread_blocker unused;
    }
    EXPECT_EQ(log.text(), "");
}

TEST(SleepMilliseconds, SleepsAtLeastTheWholeTime)
{
    auto start = std::chrono::steady_clock::now();
    vesk_sleep_milliseconds(1500);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // steady_clock is not stepped, so the measured interval cannot come out shorter than the real
    // sleep.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

TEST(SleepMilliseconds, ZeroAndNegativeReturnAtOnce)
{
    // The list covers zero, small and whole-second negative values, and the most negative int,
    // written as -2147483647 - 1 because the literal 2147483648 does not fit in an int. Each must
    // return well under one second.
    for (int ms : {0, -1, -999, -1000, -1500, -2147483647 - 1}) {
        auto start = std::chrono::steady_clock::now();
        vesk_sleep_milliseconds(ms);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::milliseconds(900)) << "ms = " << ms;
    }
}

TEST(Clocks, SecondsAndMicrosecondsAgreeWithTheSystemClock)
{
    // A fixed lower bound in seconds since the epoch that rejects a zero or very small result.
    const int64_t year_2020 = 1577836800;
    // The readings are taken in order, so each later value must be no less than the one before it:
    // time, seconds, microseconds, seconds again, time.
    int64_t before = time(nullptr);
    int64_t seconds = vesk_gettimeofday_seconds();
    int64_t microseconds = vesk_gettimeofday_useconds();
    int64_t seconds_after = vesk_gettimeofday_seconds();
    int64_t after = time(nullptr);

    EXPECT_GT(seconds, year_2020);
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds_after, after);
    // Integer division truncates to whole seconds. For example, 12345678 microseconds / 1000000 =
    // 12, which must lie between the two second readings.
    EXPECT_LE(seconds, microseconds / 1000000);
    EXPECT_LE(microseconds / 1000000, seconds_after);
}

TEST(Clocks, MicrosecondsAdvanceAcrossASleep)
{
    int64_t first = vesk_gettimeofday_useconds();
    vesk_sleep_milliseconds(50);
    int64_t second = vesk_gettimeofday_useconds();
    // The wall clock could be stepped, but not by this much in this window.
    EXPECT_GE(second - first, 50000);
    // An upper bound of 60 s catches a result given in the wrong unit, or a large jump.
    EXPECT_LT(second - first, 60 * 1000000);
}
