// Fixtures of the launcher's tests: the real orlendar-launcher as a child process with a
// scratch HOME on the test's X server, its window found and driven through X, a process that
// holds the updater lock, and releases of demo clients published for a real nginx.
#pragma once

#include "common/nginx.h"
#include "common/scratch.h"
#include "gui_environment.h"

#include "support/env/files.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test {

// The port the launcher under test was built for.
constexpr int update_port = TEST_UPDATE_PORT;
constexpr char launcher_binary[] = ORLENDAR_LAUNCHER_BINARY;
constexpr char launcher_title[] = "Orlendar Launcher";

inline int64_t milliseconds_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls condition every few milliseconds until it holds or timeout_ms pass.
inline bool wait_until(const std::function<bool()> &condition, int timeout_ms, int interval_ms = 10)
{
    const int64_t deadline = milliseconds_now() + timeout_ms;
    for (;;) {
        if (condition())
            return true;
        if (milliseconds_now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

inline std::string shell_quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline bool file_exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The launcher as a child process: HOME, working directory and arguments of
// the test's choosing, the test's X server, output caught in files.
class launcher_process {
public:
    launcher_process() = default;
    ~launcher_process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    launcher_process(const launcher_process &) = delete;
    launcher_process &operator=(const launcher_process &) = delete;

    // Starts the launcher. home empty: HOME is removed from the environment.
    // extra_environment: "NAME=value" entries added (or replacing).
    bool start(const std::string &home, const std::vector<std::string> &arguments,
               const std::vector<std::string> &extra_environment = {})
    {
        std::vector<std::string> all = {binary_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const std::string out_path = output_ / "stdout";
        const std::string err_path = output_ / "stderr";
        const std::string directory = home.empty() ? output_.path() : home;
        started_at_ = milliseconds_now();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            if (home.empty())
                unsetenv("HOME");
            else
                setenv("HOME", home.c_str(), 1);
            unsetenv("ORLENDAR_DEMO_RECORD");
            // GTK keeps much of what it allocates until the end.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            for (const std::string &entry : extra_environment) {
                const size_t equals = entry.find('=');
                setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
            }
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> argv;
            for (std::string &argument : all)
                argv.push_back(argument.data());
            argv.push_back(nullptr);
            execv(binary_.c_str(), argv.data());
            _exit(127);
        }
        return true;
    }

    // Runs the program at path instead of the build tree's launcher.
    void set_binary(const std::string &path) { binary_ = path; }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && status_ < 0; }

    // Waits at most timeout_ms for the process to end. Returns its exit
    // status, 128 + signal, or -1 when it is still running (it is then left
    // to the destructor).
    int wait(int timeout_ms)
    {
        if (status_ >= 0 || pid_ <= 0)
            return status_;
        wait_until(
            [this] {
                int status = 0;
                struct rusage usage{};
                if (wait4(pid_, &status, WNOHANG, &usage) != pid_)
                    return false;
                ended_at_ = milliseconds_now();
                peak_rss_kib_ = usage.ru_maxrss;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return true;
            },
            timeout_ms, 5);
        return status_;
    }

    // True once the process has ended (looks without waiting).
    bool ended() { return wait(0) >= 0; }

    // SIGKILL, unless it ended already. Returns the status it ended with.
    int kill_now()
    {
        if (running() && !ended()) {
            kill(pid_, SIGKILL);
            wait(60000);
        }
        return status_;
    }

    // Milliseconds from the start to the end seen by wait.
    int64_t run_time() const { return ended_at_ - started_at_; }
    int64_t started_at() const { return started_at_; }
    // The process's peak resident set in KiB (wait4), 0 until wait has seen
    // it end. The kernel keeps the peak across execv, so it covers the
    // launcher, the client it turned into, and the forked copy of this test
    // program that preceded both (whose pages count from the fork on).
    long peak_rss_kib() const { return peak_rss_kib_; }
    int64_t ended_at() const { return ended_at_; }
    std::string out() const { return read_file(output_ / "stdout"); }
    std::string err() const { return read_file(output_ / "stderr"); }

private:
    scratch_dir output_;
    std::string binary_ = launcher_binary;
    pid_t pid_ = -1;
    int status_ = -1;
    int64_t started_at_ = 0;
    int64_t ended_at_ = 0;
    long peak_rss_kib_ = 0;
};

// A field of /proc/self/status or another process's ("VmHWM", "VmRSS") in
// KiB; -1 when it cannot be read.
inline long status_kib(const std::string &status_path, const std::string &field)
{
    const std::string status = read_file(status_path);
    const size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// The peak resident memory of the launcher's own image, sampled from /proc
// every 2 ms while it runs, until it replaces itself with the client. The
// figure that wait4 gives is no good alone: a forked child starts with its
// parent's resident pages counted (this test program's, hundreds of MiB
// under ASan), and the kernel keeps that peak across the exec. The launcher's image starts its own count at the exec;
// a high-water mark cannot be missed between samples, only what the last
// few milliseconds before the client's exec add.
class launcher_memory_sampler {
public:
    explicit launcher_memory_sampler(pid_t pid)
        : thread_([this, pid] {
              const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
              const std::string exe_path = "/proc/" + std::to_string(pid) + "/exe";
              char launcher[PATH_MAX];
              if (realpath(launcher_binary, launcher) == nullptr)
                  return;
              while (!stop_.load()) {
                  // Read before the image is checked: a sample taken after
                  // the exec is then never counted for the launcher.
                  const long high_water = status_kib(status_path, "VmHWM");
                  char image[PATH_MAX];
                  const ssize_t length = readlink(exe_path.c_str(), image, sizeof image - 1);
                  if (length > 0 && high_water > 0) {
                      image[length] = '\0';
                      if (std::strcmp(image, launcher) == 0 && high_water > peak_.load())
                          peak_.store(high_water);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~launcher_memory_sampler() { stop(); }
    launcher_memory_sampler(const launcher_memory_sampler &) = delete;
    launcher_memory_sampler &operator=(const launcher_memory_sampler &) = delete;

    void stop()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    // KiB; 0 when no sample was taken.
    long peak_kib() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// A scratch HOME and the launcher's files in it.
struct launcher_home {
    scratch_dir directory;

    std::string path() const { return directory.path(); }
    std::string config() const { return directory / ".Orlendar"; }
    std::string executables() const { return config() + "/executables"; }
    std::string log() const { return read_file(config() + "/korvane_launcher_log.txt"); }
    std::string settings() const { return read_file(config() + "/launcher.cfg"); }
    std::string bootname() const { return read_file(config() + "/bootname.txt"); }
    std::string local_manifest() const { return read_file(executables() + "/update_manifest.lst"); }
    std::string record_path() const { return directory / "orlendar-demo-client.txt"; }
    // The demo client's record without its start time, which differs per run.
    std::string record() const
    {
        std::string text = read_file(record_path());
        size_t started = text.find("started ");
        if (started != std::string::npos && (started == 0 || text[started - 1] == '\n')) {
            size_t end = text.find('\n', started);
            text.erase(started, end == std::string::npos ? std::string::npos : end - started + 1);
        }
        return text;
    }
    std::string lock_path() const { return executables() + "/lock.tmp"; }

    // True when the log holds line as one whole line.
    bool log_has_line(const std::string &line) const
    {
        return ("\n" + log()).find("\n" + line + "\n") != std::string::npos;
    }
    void make_executables_directory() const
    {
        shell("mkdir -p " + shell_quoted(executables()));
    }
};

// What the demo client recorded for a start by the launcher as image `name`.
inline std::string demo_record_for(const launcher_home &home, const std::string &name)
{
    return "argc 3\n"
           "argv[0] " + name + "\n"
           "argv[1] -l\n"
           "argv[2] 1.097-g64-rc2\n"
           "executable " + home.executables() + "/" + name + "\n"
           "cwd " + home.path() + "\n";
}

// Another process holding the updater lock (vesk_try_lock_file) until
// release() or destruction.
class lock_holder {
public:
    // Returns true once the child holds the lock on path.
    bool hold(const std::string &path)
    {
        int ready[2];
        int release[2];
        // Close-on-exec: a launcher started later must not keep the release
        // pipe open, or the holder would never see its end.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            const char answer = vesk_try_lock_file(path.c_str()) >= 0 ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1)
                _exit(1);
            char ignored;
            while (read(release[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char answer = 'n';
        const bool got = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        return got;
    }
    // Ends the child; the lock goes with it.
    void release()
    {
        if (pid_ <= 0)
            return;
        close(release_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~lock_holder() { release(); }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// A window on the X server found by the process that owns it.
struct x_window {
    Window id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string name;
};

// Reads the test server's window tree through an X connection of its own.
class x_windows {
public:
    x_windows()
    {
        display_ = XOpenDisplay(nullptr);
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    }
    ~x_windows()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    x_windows(const x_windows &) = delete;
    x_windows &operator=(const x_windows &) = delete;

    // The mapped top-level window of process pid titled title, if any.
    bool find(pid_t pid, const std::string &title, x_window &found)
    {
        if (display_ == nullptr)
            return false;
        XSync(display_, False);
        const Window root = DefaultRootWindow(display_);
        Window root_return;
        Window parent_return;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root, &root_return, &parent_return, &children, &count))
            return false;
        bool got = false;
        for (unsigned int index = 0; index < count && !got; ++index) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[index], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            if (window_pid(children[index]) != pid)
                continue;
            char *name = nullptr;
            if (!XFetchName(display_, children[index], &name) || name == nullptr)
                continue;
            const std::string window_name = name;
            XFree(name);
            if (window_name != title)
                continue;
            int x = 0;
            int y = 0;
            Window child;
            XTranslateCoordinates(display_, children[index], root, 0, 0, &x, &y, &child);
            found = {children[index], x, y, attributes.width, attributes.height, window_name};
            got = true;
        }
        if (children != nullptr)
            XFree(children);
        return got;
    }

    // Waits up to timeout_ms for that window.
    bool wait_for(pid_t pid, const std::string &title, x_window &found, int timeout_ms)
    {
        return wait_until([&] { return find(pid, title, found); }, timeout_ms, 5);
    }

private:
    long window_pid(Window window)
    {
        const Atom property = XInternAtom(display_, "_NET_WM_PID", True);
        if (property == None)
            return -1;
        Atom type;
        int format;
        unsigned long items;
        unsigned long remaining;
        unsigned char *data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &remaining, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = *reinterpret_cast<long *>(data);
        if (data != nullptr)
            XFree(data);
        return pid;
    }

    Display *display_ = nullptr;
};

// Gives window the input focus and types keys (X key names, blank-separated)
// into it. Key events sent straight to a window are ignored by the toolkit,
// so the window is focused and the keys typed as from the keyboard.
inline bool send_key(const x_window &window, const std::string &keys)
{
    const std::string command = "xdotool windowfocus --sync " + std::to_string(window.id) + " key " + keys +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A demo client copy named name with `extra` bytes appended (an ELF runs as
// well with trailing bytes), so that each copy has a digest of its own.
inline void make_client(const std::string &path, const std::string &extra)
{
    write_file(path, read_file(ORLENDAR_DEMO_CLIENT_BINARY) + extra);
    chmod(path.c_str(), 0755);
}

// The private half of the throwaway key this build of the launcher trusts
// (empty when the build was configured without ORLENDAR_TEST_KEYS).
#ifdef TEST_SIGNING_KEY
inline const std::string signing_key = TEST_SIGNING_KEY;
#else
inline const std::string signing_key;
#endif

// Publishes directory input into the document root of server with the
// release tool, signed with signing_key. Returns the tool's exit status.
inline int publish(const std::string &input, const nginx_server &server)
{
    if (signing_key.empty()) {
        ADD_FAILURE() << "the launcher under test trusts no signing key of the tests: configure the build with "
                         "-DORLENDAR_TEST_KEYS=ON";
        return -1;
    }
    const std::string command = std::string(ORLENDAR_RELEASE_BINARY) + " publish " + shell_quoted(input) + " " +
                                shell_quoted(server.root()) + " --key " + shell_quoted(signing_key) +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    shell("chmod -R a+rX " + shell_quoted(server.root()));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline const std::string served_path = "downloads/korvane_v3";
inline const std::string manifest_name = "manifest_linux64_executables.txt.gz";

// The published manifest as text.
inline std::string published_manifest(const nginx_server &server)
{
    return command_output("gzip -dc " + shell_quoted(server.root() + "/" + served_path + "/" + manifest_name));
}

// Installs name from the published tree into home as if an earlier run had
// fetched it: the file, and its line of the published manifest in the local
// manifest.
inline void preinstall(const launcher_home &home, const nginx_server &server, const std::string &name)
{
    home.make_executables_directory();
    const std::string source = server.root() + "/" + served_path + "/" + name;
    write_file(home.executables() + "/" + name, read_file(source));
    std::string lines = home.local_manifest();
    const std::string manifest = published_manifest(server);
    size_t start = 0;
    while (start < manifest.size()) {
        size_t end = manifest.find('\n', start);
        if (end == std::string::npos)
            end = manifest.size();
        const std::string line = manifest.substr(start, end - start);
        if (line.size() > name.size() && line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0)
            lines += line + "\n";
        start = end + 1;
    }
    write_file(home.executables() + "/update_manifest.lst", lines);
}

// The request lines of an nginx access log ("GET /path HTTP/1.1").
inline std::vector<std::string> requests(const std::string &access_log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while ((start = access_log.find('"', start)) != std::string::npos) {
        const size_t end = access_log.find('"', start + 1);
        if (end == std::string::npos)
            break;
        const std::string request = access_log.substr(start + 1, end - start - 1);
        if (request.rfind("GET ", 0) == 0)
            lines.push_back(request);
        start = access_log.find('\n', end);
        if (start == std::string::npos)
            break;
    }
    return lines;
}

inline std::string request_for(const std::string &name)
{
    return "GET /" + served_path + "/" + name + " HTTP/1.1";
}

// Stands for the requests of one update check in expected_requests.
inline const std::string update_check = "(update check)";

// The requests the access log should show for steps, each a file name or
// update_check: the manifest's signature, then the manifest.
inline std::vector<std::string> expected_requests(const std::vector<std::string> &steps)
{
    std::vector<std::string> lines;
    for (const std::string &step : steps) {
        if (step == update_check) {
            lines.push_back(request_for(manifest_name + ".sig"));
            lines.push_back(request_for(manifest_name));
        } else {
            lines.push_back(request_for(step));
        }
    }
    return lines;
}

} // namespace test
