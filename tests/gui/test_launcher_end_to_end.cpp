// The real orlendar-launcher end to end: a release of demo clients published
// with the release tool and served by a real nginx on the port the launcher
// was built for, the launcher run with a scratch HOME on this program's X
// server, and what it did read back from the demo client's record, the boot
// marker, the local manifest, nginx's access log, the debug log and the
// screen (its window compared with the same window drawn in this process).
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include "launcher/background_picture.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "launcher/settings.h"
#include "support/env/config_directory.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using test::launcher_home;
using test::launcher_process;
using test::nginx_server;
using test::expected_requests;
using test::update_check;
using test::screen_reader;
using test::screen_rgb;
using test::x_window;
using test::x_windows;

// Where the launcher centres its 480 x 300 window on the 1024 x 768 screen.
constexpr int window_x = (test::screen_width - 480) / 2;
constexpr int window_y = (test::screen_height - 300) / 2;

// The three text lines: 460 x 45 pixels from (10, 230) of the window.
constexpr int band_x = 10;
constexpr int band_y = 230;
constexpr int band_width = 460;
constexpr int band_height = 45;

constexpr screen_rgb done_grey{128, 128, 128};
constexpr screen_rgb remaining_grey{32, 32, 32};

const std::string no_executables_message = "\n"
                                           "Sorry, no executables found - cannot start game.\n"
                                           "This launcher will attempt to download one if you restart it.\n"
                                           "If this message continues to occur, please notify the game admin.\n"
                                           "\n";

const std::string lock_given_up_message = "\n"
                                          "Sorry, it looks like there's another version of the launcher downloading\n"
                                          "updates right now.  Please try again when it's finished.\n"
                                          "\n";

std::vector<screen_rgb> read_band(screen_reader &screen)
{
    return screen.read(window_x + band_x, window_y + band_y, band_width, band_height);
}

// What the launcher's window should show in its text lines, drawn by the
// same window class in this process at the same place on the same server.
struct shown_state {
    bool texts_updated = true;  // false: the lines still show the title
    bool options = false;
    bool beta = false;
    double percent = 0;
    int worker_started = 1;
};

class launcher_end_to_end : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool picture_ready = false;
        if (!picture_ready) {
            register_png_handler();
            ASSERT_EQ(1, decode_background_picture());
            picture_ready = true;
        }
        ASSERT_TRUE(screen.ok());
    }

    // Draws the window in this process in state and returns its text lines
    // as they appear on screen. The window's timer is kept idle.
    std::vector<screen_rgb> expected_band(const shown_state &state)
    {
        // The configuration line names the launcher's directory.
        if (vesk_client_get_config_directory() == nullptr || home.config() != vesk_client_get_config_directory()) {
            setenv("HOME", home.path().c_str(), 1);
            EXPECT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
        }
        updater_lock_fd = 1000;
        worker_done.store(0);
        updater_started = state.worker_started;
        beta_test_mode.store(state.beta ? 1 : 0);

        launcher_frame *frame = new launcher_frame(nullptr, wxID_ANY, "Orlendar Launcher", wxDefaultPosition,
                                                   wxSize(480, 300),
                                                   wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW);
        frame->SetSize(window_x, window_y, -1, -1, wxSIZE_USE_EXISTING);
        launcher_mw &window = frame->get_main_window();
        if (state.texts_updated) {
            window.get_progress_bar().set_percent_quiet(state.percent);
            window.update_status_texts();
        }
        if (state.options) {
            wxKeyEvent escape(wxEVT_KEY_DOWN);
            escape.m_keyCode = WXK_ESCAPE;
            escape.SetEventObject(&window);
            window.GetEventHandler()->ProcessEvent(escape);
        }
        frame->Show();
        // Until two looks in a row agree: the window is drawn completely.
        std::vector<screen_rgb> band;
        std::vector<screen_rgb> previous;
        test::run_events_for(150);
        test::run_events_until(
            [&] {
                previous = band;
                band = read_band(screen);
                return !band.empty() && band == previous;
            },
            3000);
        test::destroy_top_level(frame);
        return band;
    }

    // Waits until the launcher's text lines look like expected; false when
    // they never did while the launcher ran.
    bool wait_for_band(const std::vector<screen_rgb> &expected, int timeout_ms)
    {
        return test::wait_until([&] { return read_band(screen) == expected; }, timeout_ms, 20);
    }

    // The done columns at the left of the bar on screen, or -1 when the bar
    // shows other colours than its two.
    int bar_done_columns()
    {
        const std::vector<screen_rgb> row = screen.read(window_x + 10, window_y + 285, 460, 1);
        if (row.size() != 460)
            return -1;
        int done = 0;
        while (done < 460 && row[done] == done_grey)
            ++done;
        for (int x = done; x < 460; ++x)
            if (row[x] != remaining_grey)
                return -1;
        return done;
    }

    std::unique_ptr<nginx_server> serve(const std::string &extra_config = "")
    {
        auto server = std::make_unique<nginx_server>(extra_config, test::update_port);
        EXPECT_TRUE(server->running()) << "nginx could not listen on port " << test::update_port;
        return server;
    }

    // client_v101, client_v102 and client_v103_beta, each a demo client with
    // bytes of its own appended; client_v102 grows to big_client_size when
    // that is given.
    void publish_release(const nginx_server &server, size_t big_client_size = 0)
    {
        const std::string input = release_input.path();
        test::make_client(input + "/client_v101", "1");
        std::string padding = "22";
        const size_t client_size = test::read_file(ORLENDAR_DEMO_CLIENT_BINARY).size();
        if (big_client_size > client_size)
            padding = std::string(big_client_size - client_size, '2');
        test::make_client(input + "/client_v102", padding);
        test::make_client(input + "/client_v103_beta", "333");
        ASSERT_EQ(0, test::publish(input, server));
    }

    std::string published(const nginx_server &server, const std::string &name)
    {
        return test::read_file(server.root() + "/" + test::served_path + "/" + name);
    }

    launcher_home home;
    test::scratch_dir release_input;
    screen_reader screen;
    x_windows windows;
};

TEST_F(launcher_end_to_end, FirstStartBootsTheNewestThenTheNextStartSkipsItAsFailed)
{
    auto server = serve();
    publish_release(*server);
    test::preinstall(home, *server, "client_v101");

    // First start: the newest plain client is fetched and booted.
    launcher_process first;
    ASSERT_TRUE(first.start(home.path(), {}));
    ASSERT_EQ(0, first.wait(60000)) << home.log();
    EXPECT_EQ(test::demo_record_for(home, "client_v102"), home.record()) << home.log();
    EXPECT_EQ("client_v102\n", home.bootname());
    EXPECT_EQ(expected_requests({update_check, "client_v102"}), test::requests(server->access_log()));
    EXPECT_EQ(published(*server, "client_v102"), test::read_file(home.executables() + "/client_v102"));
    EXPECT_NE(std::string::npos, home.local_manifest().find(" client_v102\n")) << home.local_manifest();
    EXPECT_NE(std::string::npos, home.local_manifest().find(" client_v101\n")) << home.local_manifest();
    EXPECT_FALSE(test::file_exists(home.executables() + "/client_v103_beta"));
    EXPECT_FALSE(test::file_exists(home.executables() + "/download.tmp"));
    EXPECT_TRUE(home.log_has_line("One file to update.")) << home.log();
    EXPECT_GE(first.run_time(), 1000);

    // Second start: the marker names the newest, which is taken to have
    // failed; the older one is booted. Nothing is downloaded.
    std::remove(home.record_path().c_str());
    launcher_process second;
    ASSERT_TRUE(second.start(home.path(), {}));
    ASSERT_EQ(0, second.wait(60000)) << home.log();
    EXPECT_EQ(test::demo_record_for(home, "client_v101"), home.record()) << home.log();
    EXPECT_EQ("client_v101\n", home.bootname());
    EXPECT_EQ(expected_requests({update_check, "client_v102", update_check}), test::requests(server->access_log()));
    EXPECT_TRUE(home.log_has_line("Previous boot of image 'client_v102' failed.")) << home.log();
    EXPECT_TRUE(home.log_has_line("Skipping, will try older images.")) << home.log();
}

TEST_F(launcher_end_to_end, UpToDateDownloadsNothingAndBootsAfterASecond)
{
    auto server = serve();
    publish_release(*server);
    test::preinstall(home, *server, "client_v102");
    const std::vector<screen_rgb> checking = expected_band({});

    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    x_window window;
    ASSERT_TRUE(windows.wait_for(launcher.pid(), test::launcher_title, window, 20000)) << home.log();
    const int64_t window_seen = test::milliseconds_now();
    // The status line says so until the boot.
    EXPECT_TRUE(wait_for_band(checking, 5000));
    ASSERT_EQ(0, launcher.wait(30000)) << home.log();

    EXPECT_EQ(test::demo_record_for(home, "client_v102"), home.record()) << home.log();
    EXPECT_EQ(expected_requests({update_check}), test::requests(server->access_log()));
    EXPECT_TRUE(home.log_has_line("Everything appears to be up to date already.")) << home.log();
    // Not before a second has passed, and not long after the window came up.
    EXPECT_GE(launcher.run_time(), 1000);
    EXPECT_LE(launcher.ended_at() - window_seen, 3000);
}

TEST_F(launcher_end_to_end, ServerDownBootsTheInstalledClient)
{
    auto server = serve();
    publish_release(*server);
    test::preinstall(home, *server, "client_v101");
    server->stop();

    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    ASSERT_EQ(0, launcher.wait(30000)) << home.log();
    EXPECT_EQ(test::demo_record_for(home, "client_v101"), home.record()) << home.log();
    EXPECT_EQ("client_v101\n", home.bootname());
    EXPECT_TRUE(home.log_has_line(
        "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote server, aborting update."))
        << home.log();
}

TEST_F(launcher_end_to_end, NothingInstalledAndServerDownEndsWithStatusZero)
{
    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    x_window window;
    EXPECT_TRUE(windows.wait_for(launcher.pid(), test::launcher_title, window, 20000)) << home.log();
    ASSERT_EQ(0, launcher.wait(30000)) << home.log();
    EXPECT_GE(launcher.run_time(), 1000);
    EXPECT_NE(std::string::npos, home.log().find(no_executables_message)) << home.log();
    EXPECT_FALSE(test::file_exists(home.record_path()));
    EXPECT_FALSE(test::file_exists(home.bootname()));
    EXPECT_TRUE(test::file_exists(home.lock_path()));
}

TEST_F(launcher_end_to_end, WindowWhileDownloadingAndItsKeys)
{
    // client_v102 comes at full speed up to half its bytes, then (nearly)
    // stops: the launcher sits at 50.0 % for as long as the test needs. nginx
    // sends a file in whole pages, so half of it is a page boundary.
    constexpr size_t client_size = 1000 * 4096;
    auto server = serve("    location /downloads/korvane_v3/client_ { limit_rate_after " +
                        std::to_string(client_size / 2) + "; limit_rate 1; }\n");
    publish_release(*server, client_size);
    const std::vector<screen_rgb> downloading = expected_band({.percent = 50.0});
    const std::vector<screen_rgb> options = expected_band({.options = true, .percent = 50.0});
    const std::vector<screen_rgb> beta_options = expected_band({.options = true, .beta = true, .percent = 50.0});
    ASSERT_NE(downloading, options);
    ASSERT_NE(options, beta_options);

    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    x_window window;
    ASSERT_TRUE(windows.wait_for(launcher.pid(), test::launcher_title, window, 20000)) << home.log();
    // The title, the size and the centre of the screen.
    EXPECT_EQ("Orlendar Launcher", window.name);
    EXPECT_EQ(480, window.width);
    EXPECT_EQ(300, window.height);
    EXPECT_EQ(window_x, window.x);
    EXPECT_EQ(window_y, window.y);

    // "Downloading - 50.0%" in white, and the bar half grey.
    EXPECT_TRUE(wait_for_band(downloading, 30000)) << home.log();
    int done = -1;
    EXPECT_TRUE(test::wait_until(
        [&] {
            done = bar_done_columns();
            return done == 230;
        },
        5000))
        << done;

    // Escape: the options instead of the hint and the percentage.
    ASSERT_TRUE(test::send_key(window, "Escape"));
    EXPECT_TRUE(wait_for_band(options, 5000));

    // 'b': beta test mode, shown and saved at once; the running worker
    // keeps going (no second manifest fetch).
    ASSERT_TRUE(test::send_key(window, "b"));
    EXPECT_TRUE(wait_for_band(beta_options, 5000));
    EXPECT_TRUE(test::wait_until(
        [&] { return home.settings().find("<beta_test_enable>1</beta_test_enable>") != std::string::npos; }, 5000))
        << home.settings();
    // (nginx logs a request when it is over: the running download is not
    // there yet.)
    EXPECT_EQ(expected_requests({update_check}), test::requests(server->access_log()));

    // 'q': at once, status 0, nothing booted; the download ends with it.
    ASSERT_TRUE(test::send_key(window, "q"));
    EXPECT_EQ(0, launcher.wait(5000));
    const std::vector<std::string> all = expected_requests({update_check, "client_v102"});
    EXPECT_TRUE(test::wait_until([&] { return test::requests(server->access_log()).size() == all.size(); }, 5000));
    EXPECT_EQ(all, test::requests(server->access_log()));
    EXPECT_FALSE(test::file_exists(home.record_path()));
    EXPECT_EQ(std::string::npos, home.log().find("LAUNCHER EXIT"));
    EXPECT_FALSE(test::file_exists(home.executables() + "/client_v102"));
}

TEST_F(launcher_end_to_end, OptionsHoldTheBootAndBFetchesTheBetaClient)
{
    auto server = serve();
    publish_release(*server);
    const std::vector<screen_rgb> titles = expected_band({.texts_updated = false});
    const std::vector<screen_rgb> options = expected_band({.options = true, .worker_started = 0});

    // Another launcher holds the lock at the start: the window comes up
    // without a worker and shows the title in all three lines.
    home.make_executables_directory();
    test::lock_holder other_launcher;
    ASSERT_TRUE(other_launcher.hold(home.lock_path()));
    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    x_window window;
    ASSERT_TRUE(windows.wait_for(launcher.pid(), test::launcher_title, window, 20000)) << home.log();
    EXPECT_TRUE(wait_for_band(titles, 5000));
    ASSERT_TRUE(test::send_key(window, "Escape"));
    ASSERT_TRUE(wait_for_band(options, 2000));

    // The other launcher finishes: a late start, which fetches the newest
    // plain client; then the options hold the boot.
    other_launcher.release();
    ASSERT_TRUE(test::wait_until(
        [&] { return home.local_manifest().find(" client_v102\n") != std::string::npos; }, 20000))
        << home.log();
    EXPECT_EQ(-1, launcher.wait(1500)) << home.log();
    EXPECT_FALSE(test::file_exists(home.record_path()));

    // 'b' with the worker done: saved, and a new worker starts for the
    // beta client. Escape right after it: the boot waits for that worker
    // and then takes the greatest name, now that beta images count.
    ASSERT_TRUE(test::send_key(window, "b Escape"));
    ASSERT_EQ(0, launcher.wait(20000)) << home.log();
    EXPECT_NE(std::string::npos, home.settings().find("<beta_test_enable>1</beta_test_enable>")) << home.settings();
    EXPECT_EQ(test::demo_record_for(home, "client_v103_beta"), home.record()) << home.log();
    EXPECT_EQ("client_v103_beta\n", home.bootname());
    const std::vector<std::string> all =
        expected_requests({update_check, "client_v102", update_check, "client_v103_beta"});
    test::wait_until([&] { return test::requests(server->access_log()).size() >= all.size(); }, 5000);
    EXPECT_EQ(all, test::requests(server->access_log()));
    EXPECT_NE(std::string::npos, home.local_manifest().find(" client_v103_beta\n")) << home.local_manifest();
}

TEST_F(launcher_end_to_end, SecondLauncherGivesUpAfterThreeSeconds)
{
    home.make_executables_directory();
    test::lock_holder first_launcher;
    ASSERT_TRUE(first_launcher.hold(home.lock_path()));

    launcher_process second;
    ASSERT_TRUE(second.start(home.path(), {}));
    x_window window;
    EXPECT_TRUE(windows.wait_for(second.pid(), test::launcher_title, window, 20000)) << home.log();
    ASSERT_EQ(0, second.wait(30000)) << home.log();
    EXPECT_GE(second.run_time(), 3000);
    EXPECT_NE(std::string::npos, home.log().find(lock_given_up_message)) << home.log();
    EXPECT_EQ(std::string::npos, home.log().find("Error fetching")) << home.log();
    EXPECT_FALSE(test::file_exists(home.record_path()));
}

TEST_F(launcher_end_to_end, UnusableLockFileLooksLikeAHeldLock)
{
    // "executables" is a file: neither the directory nor the lock can be made.
    test::shell("mkdir -p " + test::shell_quoted(home.config()));
    test::write_file(home.executables(), "not a directory");

    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    ASSERT_EQ(0, launcher.wait(30000)) << home.log();
    EXPECT_GE(launcher.run_time(), 3000);
    EXPECT_NE(std::string::npos, home.log().find(lock_given_up_message)) << home.log();
}

} // namespace
