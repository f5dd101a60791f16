// Fixtures of the window tests: each test program starts its own X server
// (Xvfb, display number chosen by the server itself), starts the toolkit on
// it, and reads back what reached the screen through a separate X connection.
// The server dies with the test program, even when the program crashes.
#pragma once

#include <gtest/gtest.h>

#include "common/toolkit_checks.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/toplevel.h>
#include <wx/image.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test {

constexpr int screen_width = 1024;
constexpr int screen_height = 768;

// One colour read back from the screen.
struct screen_rgb {
    int red;
    int green;
    int blue;
    bool operator==(const screen_rgb &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const screen_rgb &colour)
{
    return out << "(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

// Xvfb started with -displayfd: it picks a free display, writes its number
// once it accepts connections, and gets SIGTERM when this process ends.
class xvfb_server {
public:
    bool start()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            close(ready[0]);
            const std::string descriptor = std::to_string(ready[1]);
            const std::string screen = std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24";
            const int null_output = open("/dev/null", O_WRONLY);
            dup2(null_output, STDOUT_FILENO);
            dup2(null_output, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", descriptor.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        char c;
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (number.empty())
            return false;
        display_ = ":" + number;
        return true;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs the toolkit's pending work until condition() holds or timeout_ms
// passes; returns whether it held.
inline bool run_events_until(const std::function<bool()> &condition, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        wxTheApp->Yield();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the toolkit's pending work for about ms milliseconds.
inline void run_events_for(int ms)
{
    run_events_until([] { return false; }, ms);
}

// Destroys a top-level window the toolkit's way and waits until it is gone.
inline void destroy_top_level(wxTopLevelWindow *window)
{
    window->Destroy();
    run_events_until([window] { return wxTopLevelWindows.Find(window) == nullptr; }, 2000);
}

// Reads pixels of the screen (the root window of the test server).
class screen_reader {
public:
    screen_reader()
    {
        display_ = XOpenDisplay(nullptr);
        // An X protocol error must not end the test program.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    }
    ~screen_reader()
    {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    screen_reader(const screen_reader &) = delete;
    screen_reader &operator=(const screen_reader &) = delete;

    bool ok() const { return display_ != nullptr; }

    // The colours of the width x height area at (x, y), row by row; empty when
    // the area could not be read.
    std::vector<screen_rgb> read(int x, int y, int width, int height)
    {
        std::vector<screen_rgb> colours;
        if (display_ == nullptr || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > screen_width ||
            y + height > screen_height)
            return colours;
        XSync(display_, False);
        XImage *image = XGetImage(display_, DefaultRootWindow(display_), x, y, width, height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return colours;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const unsigned long value = XGetPixel(image, column, row);
                colours.push_back({channel(value, image->red_mask), channel(value, image->green_mask),
                                   channel(value, image->blue_mask)});
            }
        XDestroyImage(image);
        return colours;
    }

    screen_rgb read_pixel(int x, int y)
    {
        const std::vector<screen_rgb> one = read(x, y, 1, 1);
        return one.empty() ? screen_rgb{-1, -1, -1} : one[0];
    }

private:
    static int channel(unsigned long value, unsigned long mask)
    {
        if (mask == 0)
            return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        const unsigned long bits = mask >> shift;
        const unsigned long level = (value & mask) >> shift;
        return static_cast<int>(level * 255 / bits);
    }

    Display *display_ = nullptr;
};

// The test program's X server and toolkit, set up once before its tests.
class gui_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(server_.start()) << "could not start Xvfb";
        setenv("DISPLAY", server_.display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        wxApp::SetInstance(new wxApp);
        static char program_name[] = "gui_test";
        static char *arguments[] = {program_name, nullptr};
        int argument_count = 1;
        ASSERT_TRUE(wxEntryStart(argument_count, arguments)) << "the toolkit did not start on "
                                                             << server_.display();
        started_ = true;
        // A toolkit assertion is a test failure, not a dialog on the screen.
        test::set_up_toolkit_checks();
    }

    void TearDown() override
    {
        if (started_) {
            while (!wxTopLevelWindows.empty()) {
                auto *window = static_cast<wxTopLevelWindow *>(wxTopLevelWindows.GetFirst()->GetData());
                destroy_top_level(window);
                if (wxTopLevelWindows.Find(window) != nullptr)
                    delete window;
            }
            wxEntryCleanup();
        }
        server_.stop();
    }

private:
    xvfb_server server_;
    bool started_ = false;
};

inline ::testing::Environment *const gui = ::testing::AddGlobalTestEnvironment(new gui_environment);

} // namespace test
