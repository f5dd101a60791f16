// The progress bar on a real X server, placed as the launcher places it: a
// 460 x 10 bar at (10, 280) of a 480 x 300 window that shows the background
// picture. The done part and the rest are checked pixel by pixel on screen.
#include "gui_environment.h"

#include "support/gfx/frame.h"
#include "support/gfx/progress_bar.h"

#include <wx/image.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

using test::run_events_until;
using test::screen_reader;
using test::screen_rgb;

// These are the colours SetUp gives the bar, so the done part and the rest can be told apart on
// screen.
constexpr screen_rgb done_grey{128, 128, 128};
constexpr screen_rgb remaining_grey{32, 32, 32};

// The bar with a count of the repaints it asked for.
class counting_progress_bar : public vesk_progress_bar {
public:
    using vesk_progress_bar::vesk_progress_bar;

    // Counts each repaint request and then defers to the bar itself, so the bar's behaviour is
    // unchanged.
    void content_update(int size_changed) override
    {
        ++repaint_requests;
        vesk_progress_bar::content_update(size_changed);
    }
    // Counts each paint of the bar's bitmap, again deferring to the bar.
    void draw_content(vesk_bitmap &bitmap) override
    {
        ++draws;
        vesk_progress_bar::draw_content(bitmap);
    }

    int repaint_requests = 0;
    int draws = 0;
};

// The main window's stand-in: the background picture laid over black.
class picture_window : public vesk_embedded_window {
public:
    picture_window(wxWindow *parent, vesk_bitmap &picture)
        : vesk_embedded_window(parent, wxID_ANY, wxDefaultPosition, wxSize(480, 300), wxBORDER_NONE,
                               "Orlendar Launcher"),
          picture_(picture)
    {
    }
    // Refresh(false) asks for a repaint without erasing the background first.
    void content_update(int) override { Refresh(false); }
    void draw_content(vesk_bitmap &bitmap) override
    {
        ++draws;
        // The picture is drawn with its alpha over the bitmap, which the pixel checks expect to be
        // black beneath it.
        bitmap.DrawBitmapUseAlpha(picture_, 0, 0);
    }
    int draws = 0;

private:
    vesk_bitmap &picture_;
};

wxImage background_image()
{
    wxImage image;
    // EXPECT rather than ASSERT is used here because GoogleTest's fatal assertions need a function
    // that returns void; SetUp asserts IsOk instead.
    EXPECT_TRUE(image.LoadFile(TEST_SOURCE_DIR "/../resources/background.png", wxBITMAP_TYPE_PNG));
    // The toolkit's PNG decoder drops an alpha channel that is opaque throughout.
    if (image.IsOk() && !image.HasAlpha())
        image.InitAlpha();
    return image;
}

class progress_bar_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bitmap is built only after the image has loaded, hence the optional.
        image = background_image();
        ASSERT_TRUE(image.IsOk());
        picture.emplace(image);
        // The bar sits at (10, 280) inside a window placed at the frame's (30, 20), which puts it
        // at (40, 300) on screen as StartsEmpty checks.
        frame = new vesk_frame(nullptr, wxID_ANY, "Orlendar Launcher", wxPoint(30, 20), wxSize(480, 300),
                               wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW);
        window = new picture_window(frame, *picture);
        bar = new counting_progress_bar(window, wxID_ANY, "Downloader progress bar");
        bar->set_remaining_colour(32, 32, 32);
        bar->set_done_colour(128, 128, 128);
        bar->set_position_and_size(10, 280, 460, 10);
        bar->Show();
        frame->Show();
    }
    // Destroying the frame also takes down the window and the bar it parents.
    void TearDown() override { test::destroy_top_level(frame); }

    // Waits until the bar on screen shows `filled` done columns; returns the
    // number of differing pixels at the last look.
    int wait_for_bar(int filled)
    {
        screen_reader screen;
        // This stays -1 if the screen was never read successfully; an empty read is retried.
        int differing = -1;
        run_events_until([&] {
            const wxPoint origin = bar->GetScreenPosition();
            const std::vector<screen_rgb> colours = screen.read(origin.x, origin.y, 460, 10);
            if (colours.empty())
                return false;
            differing = 0;
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 460; ++x)
                    differing += colours[static_cast<size_t>(y) * 460 + x] != (x < filled ? done_grey : remaining_grey);
            return differing == 0;
        });
        return differing;
    }

    wxImage image;
    std::optional<vesk_bitmap> picture;
    vesk_frame *frame = nullptr;
    picture_window *window = nullptr;
    counting_progress_bar *bar = nullptr;
};

TEST_F(progress_bar_test, StartsEmpty)
{
    EXPECT_EQ(0.0, bar->get_percent());
    // Nothing is done at 0%, so every column shows the remaining grey.
    EXPECT_EQ(0, wait_for_bar(0));
    EXPECT_EQ(0.0, bar->get_last_drawn_percent());
    EXPECT_EQ(wxPoint(40, 300), bar->GetScreenPosition());
}

TEST_F(progress_bar_test, DonePartGrowsWithThePercentage)
{
    struct row {
        double percent;
        int filled;
    };
    // Columns are floored: 460 * 33.3 / 100 = 153.18 gives 153, and 0.25 gives 1.15, so 1. 99.9
    // gives 459.54, so 459. 150 is clamped to 460 and -5 to 0.
    for (const row &r : {row{0.04, 0}, row{50, 230}, row{100, 460}, row{33.3, 153}, row{150, 460}, row{-5, 0},
                         row{0, 0}, row{0.25, 1}, row{99.9, 459}}) {
        bar->set_percent(r.percent);
        EXPECT_EQ(0, wait_for_bar(r.filled)) << r.percent << "%";
        // The value recorded as last drawn is the one set, even when it is out of range, such as
        // 150.
        EXPECT_TRUE(run_events_until([&] { return bar->get_last_drawn_percent() == r.percent; }));
    }
}

TEST_F(progress_bar_test, PercentageFromAnotherThreadShowsAfterRefreshIfChanged)
{
    ASSERT_EQ(0, wait_for_bar(0));
    const int requests = bar->repaint_requests;
    std::thread worker([this] {
        for (int step = 1; step <= 50; ++step)
            bar->set_percent_quiet(step);
    });
    worker.join();
    // set_percent_quiet only stores the value.
    EXPECT_EQ(requests, bar->repaint_requests); // stored only
    EXPECT_EQ(50.0, bar->get_percent());
    bar->refresh_if_changed();
    // refresh_if_changed asks for exactly one repaint for all 50 stored values.
    EXPECT_EQ(requests + 1, bar->repaint_requests);
    EXPECT_EQ(0, wait_for_bar(230));
    EXPECT_TRUE(run_events_until([&] { return bar->get_last_drawn_percent() == 50.0; }));
    bar->refresh_if_changed(); // nothing new since the last paint
    EXPECT_EQ(requests + 1, bar->repaint_requests);
}

TEST_F(progress_bar_test, WorkerAndPaintsRunTogether)
{
    std::atomic<bool> running{true};
    std::thread worker([&] {
        // The worker sweeps 0 to 99.9 without pause while the main thread refreshes 20 times, each
        // with 10 ms of event handling.
        for (int step = 0; running.load(); step = (step + 1) % 1000)
            bar->set_percent_quiet(step / 10.0);
    });
    for (int round = 0; round < 20; ++round) {
        bar->refresh_if_changed();
        run_events_until([] { return false; }, 10);
    }
    running = false;
    worker.join();
    bar->set_percent(100);
    // Once the worker has stopped, the bar must still show the final 100% in full.
    EXPECT_EQ(0, wait_for_bar(460));
}

TEST_F(progress_bar_test, SetPercentWithTheLastDrawnValueAsksForNoRepaint)
{
    bar->set_percent(42);
    ASSERT_TRUE(run_events_until([&] { return bar->get_last_drawn_percent() == 42.0; }));
    const int requests = bar->repaint_requests;
    // Setting the value last drawn again asks for no repaint; a new value asks for one.
    bar->set_percent(42);
    EXPECT_EQ(requests, bar->repaint_requests);
    bar->set_percent(43);
    EXPECT_EQ(requests + 1, bar->repaint_requests);
}

TEST_F(progress_bar_test, ColourSettersAskForNoRepaint)
{
    ASSERT_EQ(0, wait_for_bar(0));
    const int requests = bar->repaint_requests;
    bar->set_done_colour(1, 2, 3);
    bar->set_remaining_colour(4, 5, 6);
    // New colours take effect only at the next paint.
    EXPECT_EQ(requests, bar->repaint_requests);
}

TEST_F(progress_bar_test, BackgroundPictureShowsAroundTheBar)
{
    ASSERT_EQ(0, wait_for_bar(0));
    screen_reader screen;
    const wxPoint origin = window->GetScreenPosition();
    int differing = -1;
    run_events_until([&] {
        const std::vector<screen_rgb> colours = screen.read(origin.x, origin.y, 480, 300);
        if (colours.empty())
            return false;
        differing = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 480; ++x) {
                // The bar's own rectangle is left out; every other pixel must be the picture laid
                // over black.
                if (x >= 10 && x < 470 && y >= 280 && y < 290)
                    continue; // the bar
                const int a = image.GetAlpha(x, y);
                const screen_rgb expected{(image.GetRed(x, y) * a) >> 8, (image.GetGreen(x, y) * a) >> 8,
                                          (image.GetBlue(x, y) * a) >> 8};
                differing += colours[static_cast<size_t>(y) * 480 + x] != expected;
            }
        return differing == 0;
    });
    EXPECT_EQ(0, differing);
}

// ---------------------------------------------------------------- without a screen check

TEST(ProgressBar, StartsWithItsDocumentedState)
{
    auto *frame = new vesk_frame(nullptr, wxID_ANY, "t", wxDefaultPosition, wxSize(100, 100), 0);
    auto *bar = new counting_progress_bar(frame, wxID_ANY, "Downloader progress bar");
    EXPECT_EQ(wxSize(20, 20), bar->GetSize());
    EXPECT_EQ(wxSize(20, 20), bar->get_bitmap().GetSize());
    EXPECT_EQ("Downloader progress bar", bar->GetName());
    EXPECT_TRUE(bar->GetWindowStyleFlag() & wxBORDER_NONE);
    EXPECT_EQ(0.0, bar->get_percent());
    // The last drawn value starts at -1, so the first set_percent, even to 0, differs from it.
    EXPECT_EQ(-1.0, bar->get_last_drawn_percent());
    // The first set_percent asks for a repaint whatever its value.
    bar->set_percent(0);
    EXPECT_EQ(1, bar->repaint_requests);
    test::destroy_top_level(frame);
}

TEST(ProgressBar, DrawsDefaultColoursIntoItsBitmap)
{
    auto *frame = new vesk_frame(nullptr, wxID_ANY, "t", wxDefaultPosition, wxSize(100, 100), 0);
    auto *bar = new counting_progress_bar(frame, wxID_ANY, "bar");
    bar->set_position_and_size(0, 0, 10, 2);
    // At 30% of 10 columns, 3 are done.
    bar->set_percent_quiet(30);
    bar->draw_content(bar->get_bitmap());
    vesk_pixel_access access(bar->get_bitmap());
    ASSERT_TRUE(access.ok());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            const unsigned char *p = access.row(y) + x * 4;
            // The first three pixels carry the default done colour's bytes, the rest the default
            // remaining colour's.
            if (x < 3)
                EXPECT_EQ((std::vector<int>{0, 255, 0, 255}), (std::vector<int>{p[0], p[1], p[2], p[3]}));
            else
                EXPECT_EQ((std::vector<int>{0, 0, 0, 255}), (std::vector<int>{p[0], p[1], p[2], p[3]}));
        }
    // Drawing records the value that was painted.
    EXPECT_EQ(30.0, bar->get_last_drawn_percent());
    test::destroy_top_level(frame);
}

TEST(ProgressBar, FilledColumns)
{
    struct row {
        double percent;
        int filled;
    };
    // Infinities clamp to the ends, and NaN gives no columns.
    for (const row &r : {row{0, 0}, row{0.04, 0}, row{50, 230}, row{100, 460}, row{150, 460}, row{-5, 0},
                         row{33.3, 153}, row{1e300, 460}, row{-1e300, 0},
                         row{std::numeric_limits<double>::infinity(), 460},
                         row{-std::numeric_limits<double>::infinity(), 0},
                         row{std::numeric_limits<double>::quiet_NaN(), 0}})
        EXPECT_EQ(r.filled, vesk_progress_bar::filled_columns(460, r.percent)) << r.percent;
    // A width of zero or less has no columns to fill, whatever the percentage.
    EXPECT_EQ(0, vesk_progress_bar::filled_columns(0, 50));
    EXPECT_EQ(0, vesk_progress_bar::filled_columns(-3, 50));
}

} // namespace
