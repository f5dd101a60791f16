// The worker thread's body: after a run (here one that cannot reach the
// build-time server) the updater lock is released before worker_done is set,
// it is free for another process by the time worker_done reads 1, and the
// lock's descriptor is closed.
#include "common/log_capture.h"
#include "common/scratch.h"

#include "launcher/launcher_state.h"
#include "support/env/config_directory.h"
#include "support/env/files.h"
#include "support/env/threads.h"
#include "updater/update_run.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Every unlock of the updater lock passes through here on its way to the C
// library, which records what worker_done held at that moment: 0 proves the
// lock was released before the flag was set, whatever the timing.
std::atomic<int> unlock_count{0};
std::atomic<int> worker_done_at_unlock{-1};

extern "C" int lockf(int descriptor, int command, off_t length)
{
    using lockf_function = int (*)(int, int, off_t);
    static lockf_function real_lockf = reinterpret_cast<lockf_function>(dlsym(RTLD_NEXT, "lockf"));
    if (command == F_ULOCK) {
        worker_done_at_unlock.store(worker_done.load());
        unlock_count.fetch_add(1);
    }
    return real_lockf(descriptor, command, length);
}

namespace {

using test::run_in_child;
using test::scratch_dir;

class recording_sink : public update_progress_sink {
public:
    void report_progress(double percent) override { reports.push_back(percent); }
    std::vector<double> reports;
};

// A second base before the sink, so that the sink sits at another offset
// than the window object itself, as in the launcher's window class.
struct window_base {
    virtual ~window_base() = default;
    char padding[64] = {};
};
struct fake_window : window_base, recording_sink {};

// The lock type another holder would meet at the lock file: an open file
// description lock conflicts with the process's own record lock, so this
// sees this process's lock without a second process.
short lock_seen_at(const char *path)
{
    int descriptor = open(path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    int result = fcntl(descriptor, F_OFD_GETLK, &probe);
    close(descriptor);
    return result == 0 ? probe.l_type : -1;
}

TEST(UpdaterThreadMain, LockIsFreeOnceWorkerDoneIsSeen)
{
    scratch_dir home;
    test::captured_log log;
    int status = run_in_child([&] {
        ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
        ASSERT_EQ(vesk_client_set_up_config_directory("Orlendar"), 1);
        build_launcher_paths();
        ASSERT_EQ(vesk_recursive_mkdir(lock_path.text, 0700), 1);
        updater_lock_fd = vesk_try_lock_file(lock_path.text);
        ASSERT_GE(updater_lock_fd, 0);

        // Held: another process cannot take it.
        EXPECT_EQ(run_in_child([] { EXPECT_LT(vesk_try_lock_file(lock_path.text), 0); }), 0);
        EXPECT_EQ(lock_seen_at(lock_path.text), F_WRLCK);

        fake_window window;
        worker_done.store(0);
        ASSERT_EQ(vesk_thread_create("executable updater", updater_thread_main,
                                     static_cast<update_progress_sink *>(&window)),
                  1);
        // Spin rather than sleep, so the lock is looked at the moment the
        // flag turns.
        int64_t give_up = vesk_gettimeofday_seconds() + 60;
        while (worker_done.load(std::memory_order_acquire) == 0 && vesk_gettimeofday_seconds() < give_up) {
        }
        EXPECT_EQ(lock_seen_at(lock_path.text), F_UNLCK);
        ASSERT_EQ(worker_done.load(std::memory_order_acquire), 1);
        EXPECT_EQ(unlock_count.load(), 1);
        EXPECT_EQ(worker_done_at_unlock.load(), 0);

        // Released before the flag: another process takes it at once.
        EXPECT_EQ(run_in_child([] { EXPECT_GE(vesk_try_lock_file(lock_path.text), 0); }), 0);
        errno = 0;
        EXPECT_EQ(fcntl(updater_lock_fd, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_GE(updater_lock_fd, 0) << "the released descriptor's number stays";
    });
    EXPECT_EQ(status, 0) << log.text();
}

} // namespace
