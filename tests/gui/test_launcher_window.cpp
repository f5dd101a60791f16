// The launcher's window in this process on a real X server: its layout, the
// background picture on screen, the three text lines in every state, the keys
// Escape and 'b', progress handed over from another thread, and the timer's
// close when there is nothing to boot or the lock stays taken.
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include "common/log_capture.h"
#include "common/scratch.h"

#include "launcher/background_picture.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_window.h"
#include "launcher/settings.h"
#include "support/env/config_directory.h"

#include <wx/image.h>
#include <wx/stattext.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using test::run_events_for;
using test::run_events_until;
using test::screen_reader;
using test::screen_rgb;

// wxWANTS_CHARS lets the window receive keys such as Escape, and wxFRAME_TOOL_WINDOW keeps the
// frame off the taskbar. wxCLIP_CHILDREN stops the frame from painting over its children.
constexpr long frame_style = wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW;

std::string label_of(const wxStaticText &text)
{
    // The label is converted to a UTF-8 std::string so EXPECT_EQ can compare it with plain
    // literals.
    return text.GetLabel().utf8_string();
}

// One HOME for the whole program: the configuration directory is chosen
// once per process.
const test::scratch_dir &program_home()
{
    // A function-local static is built on the first call and lives until the program exits, so the
    // HOME set in the first SetUp stays valid for every later test.
    static test::scratch_dir home;
    return home;
}

class launcher_window_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One-time preparation shared by every test in the process. If an assertion fails before
        // the flag is set, the next test tries again. HOME must be set before the configuration
        // directory is chosen, and the PNG handler must be registered before the picture is
        // decoded.
        static bool prepared = false;
        if (!prepared) {
            setenv("HOME", program_home().path().c_str(), 1);
            ASSERT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
            register_png_handler();
            ASSERT_EQ(1, decode_background_picture());
            prepared = true;
        }
        build_launcher_paths();
        // No worker, and a lock taken as far as the timer can tell: the
        // timer only counts until a test says otherwise.
        updater_lock_fd = 1000;
        // These globals outlive each test in this one process, so every test starts them from the
        // same values. For example, BetaTestModeTexts leaves the mode at 2.
        worker_done.store(0);
        updater_started = 0;
        beta_test_mode.store(0);
        verbose_mode = 0;
    }

    void TearDown() override
    {
        // A test may already have closed the frame through the timer, so it is destroyed only
        // while it is still listed among the top-level windows.
        if (frame != nullptr && wxTopLevelWindows.Find(frame) != nullptr)
            test::destroy_top_level(frame);
    }

    launcher_mw &open_window(int x = 40, int y = 30)
    {
        frame = new launcher_frame(nullptr, wxID_ANY, "Orlendar Launcher", wxDefaultPosition, wxSize(480, 300),
                                   frame_style);
        // A width and height of -1 with wxSIZE_USE_EXISTING move the frame and keep its 480 x 300
        // size.
        frame->SetSize(x, y, -1, -1, wxSIZE_USE_EXISTING);
        frame->Show();
        return frame->get_main_window();
    }

    void press(launcher_mw &window, int key_code)
    {
        // The key-down event goes straight to the window's handler, so key tests do not depend on
        // which window the window manager gives focus to.
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = key_code;
        event.SetEventObject(&window);
        window.GetEventHandler()->ProcessEvent(event);
    }

    // Only the pointer is compared, never dereferenced, so this is usable after the frame is gone.
    bool frame_gone() const { return wxTopLevelWindows.Find(frame) == nullptr; }

    launcher_frame *frame = nullptr;
};

TEST_F(launcher_window_test, LayoutAndFirstLabels)
{
    launcher_mw &window = open_window();
    EXPECT_EQ(wxSize(480, 300), frame->GetSize());
    EXPECT_EQ("vesk frame Orlendar Launcher", frame->GetName().utf8_string());
    EXPECT_EQ("Orlendar Launcher", frame->GetTitle().utf8_string());
    EXPECT_EQ(wxRect(0, 0, 480, 300), window.GetRect());
    EXPECT_EQ(frame, window.GetParent());
    EXPECT_EQ(*wxBLACK, window.GetBackgroundColour());

    // Three 15-pixel rows are stacked at 230, 245 and 260, with the 10-pixel bar at 280. Each is
    // inset 10 pixels, so the width is 480 - 2 * 10 = 460.
    EXPECT_EQ(wxRect(10, 230, 460, 15), window.get_config_text().GetRect());
    EXPECT_EQ(wxRect(10, 245, 460, 15), window.get_version_text().GetRect());
    EXPECT_EQ(wxRect(10, 260, 460, 15), window.get_status_text().GetRect());
    EXPECT_EQ(wxRect(10, 280, 460, 10), window.get_progress_bar().GetRect());
    EXPECT_EQ("Downloader progress bar", window.get_progress_bar().GetName().utf8_string());
    for (const wxStaticText *text : {&window.get_config_text(), &window.get_version_text(), &window.get_status_text()}) {
        // Until the first status update every line shows the frame's title.
        EXPECT_EQ("Orlendar Launcher", label_of(*text));
        EXPECT_EQ("staticText", text->GetName().utf8_string());
        EXPECT_TRUE(text->HasFlag(wxST_NO_AUTORESIZE));
        EXPECT_EQ(&window, text->GetParent());
    }
    EXPECT_EQ(0, window.get_options_shown());
    EXPECT_EQ(0.0, window.get_progress_bar().get_percent());
    // The timer starts with the window; the other tests rely on it to count and to close.
    EXPECT_TRUE(window.timer_running());
}

TEST_F(launcher_window_test, CentredAsOnA640By480AreaWhenTheDisplayReportsNothing)
{
    test::captured_log log;
    open_window(5, 5);
    // A display size of 0 is replaced by 640 x 480 and logged. (640 - 480) / 2 = 80 and (480 -
    // 300) / 2 = 90.
    center_launcher_frame(frame, 0, 0);
    EXPECT_EQ(wxPoint(80, 90), frame->GetPosition());
    EXPECT_EQ(wxSize(480, 300), frame->GetSize());
    EXPECT_EQ("Error in OnInit(), got bogus screen/display xsize of 0.  Setting to 640.\n"
              "Error in OnInit(), got bogus screen/display ysize of 0.  Setting to 480.\n",
              log.text());

    log.clear();
    // Only the bad height is replaced: (1024 - 480) / 2 = 272, and -7 becomes 480, giving 90 as
    // before.
    center_launcher_frame(frame, 1024, -7);
    EXPECT_EQ(wxPoint(272, 90), frame->GetPosition());
    EXPECT_EQ("Error in OnInit(), got bogus screen/display ysize of -7.  Setting to 480.\n", log.text());

    // The size used is the one asked for, whatever the frame's; a display
    // smaller than the window puts it partly off the screen.
    log.clear();
    frame->SetSize(500, 400);
    center_launcher_frame(frame, 1024, 768);
    // The centring uses 480 x 300 although the frame is now 500 x 400: (768 - 300) / 2 = 234.
    EXPECT_EQ(wxPoint(272, 234), frame->GetPosition());
    center_launcher_frame(frame, 478, 100);
    // (478 - 480) / 2 = -1 and (100 - 300) / 2 = -100, so the frame sits partly off the screen and
    // nothing is logged.
    EXPECT_EQ(wxPoint(-1, -100), frame->GetPosition());
    EXPECT_EQ("", log.text());
}

TEST_F(launcher_window_test, TimerCountsTwentyMillisecondsATick)
{
    launcher_mw &window = open_window();
    // The loop waits up to 3 seconds for 200 ms to be counted. A remainder of 0 modulo 20 shows
    // the count only ever grows by whole ticks.
    ASSERT_TRUE(run_events_until([&] { return window.get_elapsed_milliseconds() >= 200; }, 3000));
    EXPECT_EQ(0, window.get_elapsed_milliseconds() % 20);
    // Nothing to do yet: no worker has finished, so nothing closes.
    EXPECT_FALSE(frame_gone());
}

TEST_F(launcher_window_test, CompiledInPictureIsTheResourceFile)
{
    const std::string file = test::read_file(TEST_SOURCE_DIR "/../resources/background.png");
    // This fails if the compiled-in byte array no longer matches the resource file it was made
    // from.
    ASSERT_EQ(file.size(), background_png_size);
    EXPECT_EQ(0, std::memcmp(file.data(), background_png_bytes, background_png_size));
    ASSERT_NE(nullptr, background_picture);
    EXPECT_EQ(480, background_picture->GetWidth());
    EXPECT_EQ(300, background_picture->GetHeight());
    EXPECT_TRUE(background_picture->HasAlpha());
}

TEST_F(launcher_window_test, PictureAndBarOnScreen)
{
    wxImage image;
    ASSERT_TRUE(image.LoadFile(TEST_SOURCE_DIR "/../resources/background.png", wxBITMAP_TYPE_PNG));
    open_window(40, 30);
    screen_reader screen;
    // Each picture pixel laid over black by its alpha: (c * a) >> 8.
    auto expected = [&](int x, int y) {
        const int alpha = image.HasAlpha() ? image.GetAlpha(x, y) : 255;
        // For example, a white pixel with alpha 255 gives (255 * 255) >> 8 = 254, not 255.
        return screen_rgb{(image.GetRed(x, y) * alpha) >> 8, (image.GetGreen(x, y) * alpha) >> 8,
                          (image.GetBlue(x, y) * alpha) >> 8};
    };
    const int points[][2] = {{0, 0}, {5, 5}, {240, 100}, {479, 0}, {470, 200}, {0, 299}, {479, 299}, {3, 285}};
    // The first pass waits up to 5 seconds for the window to be drawn; the second pass then
    // reports each wrong point by its coordinates.
    EXPECT_TRUE(run_events_until(
        [&] {
            for (const auto &point : points)
                if (screen.read_pixel(40 + point[0], 30 + point[1]) != expected(point[0], point[1]))
                    return false;
            return true;
        },
        5000));
    for (const auto &point : points)
        EXPECT_EQ(expected(point[0], point[1]), screen.read_pixel(40 + point[0], 30 + point[1]))
            << point[0] << ", " << point[1];
    // The empty bar: dark grey from end to end.
    for (int x : {10, 11, 240, 469})
        for (int y : {280, 289})
            EXPECT_EQ((screen_rgb{32, 32, 32}), screen.read_pixel(40 + x, 30 + y)) << x << ", " << y;
}

TEST_F(launcher_window_test, StatusLineFollowsWorkerAndPercentage)
{
    launcher_mw &window = open_window();
    // With no worker started, the status line stays empty and the version line shows only the
    // hint.
    window.update_status_texts();
    EXPECT_EQ("", label_of(window.get_config_text()));
    EXPECT_EQ("(press 'escape' for options)", label_of(window.get_version_text()));
    EXPECT_EQ("", label_of(window.get_status_text()));
    for (const wxStaticText *text : {&window.get_config_text(), &window.get_version_text(), &window.get_status_text()})
        EXPECT_EQ(*wxWHITE, text->GetForegroundColour());

    updater_started = 1;
    window.update_status_texts();
    EXPECT_EQ("Checking for updates...", label_of(window.get_status_text()));

    struct row {
        double percent;
        const char *status;
    };
    // Percentages are shown to one decimal place, so 37.26 gives 37.3 and 99.99 gives 100.0. A
    // percentage of 0.04 still counts as downloading, while exactly 0.0 falls back to the checking
    // text.
    for (const row &r : {row{0.04, "Downloading - 0.0%"}, row{37.26, "Downloading - 37.3%"},
                         row{99.99, "Downloading - 100.0%"}, row{100, "Downloading - 100.0%"},
                         row{0.0, "Checking for updates..."}}) {
        window.get_progress_bar().set_percent_quiet(r.percent);
        window.update_status_texts();
        EXPECT_EQ(r.status, label_of(window.get_status_text())) << r.percent;
        EXPECT_EQ("(press 'escape' for options)", label_of(window.get_version_text()));
    }
}

TEST_F(launcher_window_test, EscapeShowsAndHidesTheOptions)
{
    launcher_mw &window = open_window();
    updater_started = 1;
    window.get_progress_bar().set_percent_quiet(12.5);
    window.update_status_texts();

    // Escape toggles the options view. Leaving it restores the normal lines, including the 12.5%
    // stored before.
    press(window, WXK_ESCAPE);
    EXPECT_EQ(1, window.get_options_shown());
    EXPECT_EQ("", label_of(window.get_config_text()));
    EXPECT_EQ("Launcher Version: 1.097-g64-rc2", label_of(window.get_version_text()));
    EXPECT_EQ("Press 'escape' to continue, 'b' to enter BETA TEST mode.", label_of(window.get_status_text()));

    press(window, WXK_ESCAPE);
    EXPECT_EQ(0, window.get_options_shown());
    EXPECT_EQ("(press 'escape' for options)", label_of(window.get_version_text()));
    EXPECT_EQ("Downloading - 12.5%", label_of(window.get_status_text()));

    // Other keys change nothing.
    press(window, 'X');
    press(window, WXK_RETURN);
    EXPECT_EQ(0, window.get_options_shown());
    EXPECT_EQ("Downloading - 12.5%", label_of(window.get_status_text()));
}

TEST_F(launcher_window_test, BetaTestModeTexts)
{
    launcher_mw &window = open_window();
    // With beta mode set to 1, the top line shows the configuration directory.
    beta_test_mode.store(1);
    updater_started = 1;
    window.update_status_texts();
    const std::string config_line = std::string("Config Dir: ") + vesk_client_get_config_directory();
    EXPECT_EQ(config_line, label_of(window.get_config_text()));
    EXPECT_EQ("(beta test mode - press 'escape' for options)", label_of(window.get_version_text()));
    EXPECT_EQ("Checking for updates...", label_of(window.get_status_text()));

    press(window, WXK_ESCAPE);
    EXPECT_EQ(config_line, label_of(window.get_config_text()));
    EXPECT_EQ("Launcher Version: 1.097-g64-rc2 - beta test mode enabled", label_of(window.get_version_text()));
    EXPECT_EQ("Press 'escape' to continue, 'b' to leave BETA TEST mode.", label_of(window.get_status_text()));

    // A stored mode other than 0 and 1 counts as normal mode, as for the
    // boot and the update run.
    beta_test_mode.store(2);
    window.update_status_texts();
    EXPECT_EQ("", label_of(window.get_config_text()));
    EXPECT_EQ("Launcher Version: 1.097-g64-rc2", label_of(window.get_version_text()));
}

TEST_F(launcher_window_test, KeyBSwitchesAndSavesTheModeWhileTheWorkerRuns)
{
    launcher_mw &window = open_window();
    const std::string settings = std::string(vesk_client_get_config_directory()) + "/launcher.cfg";
    // The settings file is removed first, so reading it after the key press proves the key wrote
    // it.
    std::remove(settings.c_str());

    // Key-down events carry letter keys as upper-case codes, so 'B' is what the b key sends.
    press(window, 'B');
    EXPECT_EQ(1, get_beta_test_mode());
    EXPECT_EQ("(beta test mode - press 'escape' for options)", label_of(window.get_version_text()));
    const std::string saved = test::read_file(settings);
    EXPECT_NE(std::string::npos, saved.find("launcher_config")) << saved;
    // The worker is still running: no second one, and the lock as it was.
    EXPECT_EQ(0, updater_started);
    EXPECT_EQ(1000, updater_lock_fd);

    press(window, 'B');
    EXPECT_EQ(0, get_beta_test_mode());
    EXPECT_EQ("(press 'escape' for options)", label_of(window.get_version_text()));
    // The second press writes the settings again, and with the mode back at 0 the content differs
    // from the first save.
    EXPECT_NE(saved, test::read_file(settings));
}

TEST_F(launcher_window_test, ProgressFromAnotherThreadReachesTextAndBar)
{
    launcher_mw &window = open_window(40, 30);
    updater_started = 1;
    window.update_status_texts();
    // The last of the 100 reports is 100 / 2.0 = 50.0.
    std::thread worker([&window] {
        for (int step = 1; step <= 100; ++step)
            window.report_progress(step / 2.0);
    });
    worker.join();
    // Stored at once; shown when the main thread has handled the events.
    EXPECT_EQ(50.0, window.get_progress_bar().get_percent());
    EXPECT_TRUE(run_events_until([&] { return label_of(window.get_status_text()) == "Downloading - 50.0%"; }));

    screen_reader screen;
    auto bar_shows_half = [&] {
        // Row 284 lies inside the 10-pixel bar, and 230 of its 460 columns should be done at 50%.
        const std::vector<screen_rgb> row = screen.read(40 + 10, 30 + 284, 460, 1);
        if (row.size() != 460)
            return false;
        for (int x = 0; x < 460; ++x)
            if (row[x] != (x < 230 ? screen_rgb{128, 128, 128} : screen_rgb{32, 32, 32}))
                return false;
        return true;
    };
    EXPECT_TRUE(run_events_until(bar_shows_half, 5000));
}

TEST_F(launcher_window_test, NothingToBootClosesTheWindowAfterASecond)
{
    test::captured_log log;
    // A finished worker and no local manifest: the boot finds nothing.
    worker_done.store(1);
    const int64_t opened = test::milliseconds_now();
    open_window();
    ASSERT_TRUE(run_events_until([&] { return frame_gone(); }, 10000));
    // The window must stay open for at least a second before it closes.
    EXPECT_GE(test::milliseconds_now() - opened, 1000);
    EXPECT_TRUE(log.has_line("Sorry, no executables found - cannot start game.")) << log.text();
    EXPECT_TRUE(log.has_line("This launcher will attempt to download one if you restart it.")) << log.text();
}

TEST_F(launcher_window_test, OptionsHoldTheBootUntilEscape)
{
    test::captured_log log;
    worker_done.store(1);
    launcher_mw &window = open_window();
    press(window, WXK_ESCAPE);
    // For 1.5 seconds the frame must never be gone once the count passes 1400 ms. The options view
    // holds the boot past the one second at which NothingToBootClosesTheWindowAfterASecond closes.
    EXPECT_FALSE(run_events_until([&] { return window.get_elapsed_milliseconds() > 1400 && frame_gone(); }, 1500));
    ASSERT_FALSE(frame_gone());
    EXPECT_GT(window.get_elapsed_milliseconds(), 1000);
    EXPECT_EQ("", log.text());
    press(window, WXK_ESCAPE);
    // The second Escape releases the hold, and the window then closes within 2 seconds.
    EXPECT_TRUE(run_events_until([&] { return frame_gone(); }, 2000));
    EXPECT_TRUE(log.has_line("Sorry, no executables found - cannot start game.")) << log.text();
}

TEST_F(launcher_window_test, GivesUpWhenTheLockStaysTaken)
{
    test::captured_log log;
    test::scratch_dir elsewhere;
    const std::string lock = elsewhere / "lock.tmp";
    // Another holder keeps the lock on a file outside the launcher's paths. lock_path is pointed
    // at that file and the descriptor is set to -1 so the timer tries the lock itself.
    test::lock_holder holder;
    ASSERT_TRUE(holder.hold(lock));
    lock_path.reset();
    text_append(lock_path, lock.c_str());
    updater_lock_fd = -1;

    const int64_t opened = test::milliseconds_now();
    launcher_mw &window = open_window();
    ASSERT_TRUE(run_events_until([&] { return window.get_elapsed_milliseconds() >= 1000; }, 5000));
    // After one second the window is still waiting for the lock.
    EXPECT_FALSE(frame_gone());
    // Nobody updated the texts: they still show the title.
    EXPECT_EQ("Orlendar Launcher", label_of(window.get_status_text()));
    ASSERT_TRUE(run_events_until([&] { return frame_gone(); }, 10000));
    // The window gives up no sooner than 3 seconds after opening, without taking the lock or
    // starting a worker.
    EXPECT_GE(test::milliseconds_now() - opened, 3000);
    EXPECT_EQ(-1, updater_lock_fd);
    EXPECT_EQ(0, updater_started);
    EXPECT_EQ("\n"
              "Sorry, it looks like there's another version of the launcher downloading\n"
              "updates right now.  Please try again when it's finished.\n"
              "\n",
              log.text());
}

} // namespace
