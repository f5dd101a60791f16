// Embedded windows, frames, the animation list and centring, on a real X
// server: what a window draws into its bitmap must reach the screen as it is.
#include "gui_environment.h"

#include "common/log_capture.h"

#include "support/env/debug_log.h"
#include "support/gfx/embedded_window.h"
#include "support/gfx/frame.h"

#include <wx/display.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using test::run_events_for;
using test::run_events_until;
using test::screen_reader;
using test::screen_rgb;

// The style every test frame gets; Frame.IsNamedAfterItsTitleAndGetsTheIconsAddedSoFar checks that
// the tool-window flag is still in the frame's style afterwards.
constexpr long launcher_frame_style = wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW;

// A window that paints a known picture and records what is asked of it.
class recording_window : public vesk_embedded_window {
public:
    // wxBORDER_NONE keeps the window's whole size as its own content, which
    // wait_for_window_on_screen compares against expected_at pixel by pixel.
    recording_window(wxWindow *parent, const wxPoint &position, const wxSize &size)
        : vesk_embedded_window(parent, wxID_ANY, position, size, wxBORDER_NONE, "recording window")
    {
    }

    // Each call appends its size_changed flag, so a test can compare updates with an exact
    // sequence such as {1, 0} for a resize followed by a move; Refresh(false) asks for a repaint
    // without erasing the background first.
    void content_update(int size_changed) override
    {
        updates.push_back(size_changed);
        Refresh(false);
    }

    // A background with a marker rectangle, so that a misplaced bitmap shows.
    void draw_content(vesk_bitmap &bitmap) override
    {
        // draws counts paints, so HiddenWindowPaintsNothing can show that a hidden window was
        // never painted.
        ++draws;
        bitmap.Clear(background);
        // expected_at treats these as inclusive corners, x 100..199 and y 50..99; on a window
        // smaller than that, such as 30 x 30, only the background shows.
        bitmap.DrawFilledRectangle(100, 50, 199, 99, marker);
    }

    int animation_callback(int elapsed_ms) override
    {
        // The elapsed time is recorded before on_tick runs, so ticks lists every call even when
        // on_tick ends the animation or deletes windows.
        ticks.push_back(elapsed_ms);
        // When set, on_tick decides the return value instead of keep_animating; the tests use it
        // to record call order and to delete or register windows from inside a tick.
        if (on_tick)
            return on_tick();
        return keep_animating;
    }

    screen_rgb expected_at(int x, int y) const
    {
        // Mirrors draw_content in window coordinates: (150, 60) falls in the marker, while (10,
        // 279) and (30, 30) fall in the background.
        const vesk_rgb &c = (x >= 100 && x <= 199 && y >= 50 && y <= 99) ? marker : background;
        return {c.red, c.green, c.blue};
    }

    // background and marker are public so a test can change them before asking for a repaint, as
    // RepaintShowsNewContent does.
    vesk_rgb background{10, 200, 30};
    vesk_rgb marker{250, 120, 5};
    std::vector<int> updates;
    std::vector<int> ticks;
    int draws = 0;
    // Returned when on_tick is empty; the tests expect 1 to keep the window on the animation list
    // and 0 to take it off.
    int keep_animating = 1;
    std::function<int()> on_tick;
};

// A window that keeps the base animation_callback.
class plain_window : public vesk_embedded_window {
public:
    // Used by BaseCallbackReportsAndLeaves, which expects the inherited animation_callback to log
    // an error and leave the list.
    explicit plain_window(wxWindow *parent)
        : vesk_embedded_window(parent, wxID_ANY, wxDefaultPosition, wxSize(10, 10), wxBORDER_NONE, "plain")
    {
    }
    void content_update(int) override { Refresh(false); }
    void draw_content(vesk_bitmap &bitmap) override { bitmap.Clear(vesk_rgb{0, 0, 0}); }
};

// With the defaults, a child at (0, 0) of the same 480 x 300 fills the frame, and its screen
// position is the frame's (40, 30), since Frame.HasTheRequestedPlaceAndSize expects the client
// size to equal the frame size.
vesk_frame *make_frame(const wxPoint &position = wxPoint(40, 30), const wxSize &size = wxSize(480, 300))
{
    return new vesk_frame(nullptr, wxID_ANY, "Orlendar Launcher", position, size, launcher_frame_style);
}

// Waits until the window's whole area on screen shows what it drew;
// returns the number of differing pixels at the last look.
int wait_for_window_on_screen(recording_window *window, int timeout_ms = 5000)
{
    // One X connection for the whole wait; each poll reads the window's current screen rectangle,
    // so moves and resizes made before the wait are followed.
    screen_reader screen;
    // Stays -1 if no read ever succeeds, for example when the window reaches past the 1024 x 768
    // screen, which screen_reader::read refuses.
    int differing = -1;
    run_events_until(
        [&] {
            const wxPoint origin = window->GetScreenPosition();
            const wxSize size = window->GetSize();
            const std::vector<screen_rgb> colours = screen.read(origin.x, origin.y, size.x, size.y);
            // An empty read is not a match; polling goes on until the timeout.
            if (colours.empty())
                return false;
            // Reset on each poll, so the result counts only the last complete look.
            differing = 0;
            for (int y = 0; y < size.y; ++y)
                for (int x = 0; x < size.x; ++x)
                    differing += colours[static_cast<size_t>(y) * size.x + x] != window->expected_at(x, y);
            return differing == 0;
        },
        timeout_ms);
    // 0 when the screen matched, a positive count if time ran out with wrong pixels, and -1 if the
    // area was never read.
    return differing;
}

// ---------------------------------------------------------------- painting

TEST(EmbeddedWindow, ShowsItsBitmapOnScreen)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    frame->Show();
    // The frame is shown at (40, 30), so the window's 480 x 300 area starting there must match
    // draw_content exactly.
    EXPECT_EQ(0, wait_for_window_on_screen(window));
    EXPECT_GE(window->draws, 1);
    EXPECT_EQ(wxPoint(40, 30), window->GetScreenPosition());
    // Destroying the frame also destroys the child window it owns.
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, RepaintShowsNewContent)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    frame->Show();
    ASSERT_EQ(0, wait_for_window_on_screen(window));
    // The new colours only reach the screen through another draw_content call, so the second wait
    // shows that refresh_content led to a repaint.
    window->background = vesk_rgb{90, 0, 160};
    window->marker = vesk_rgb{0, 0, 0};
    window->refresh_content();
    EXPECT_EQ(0, wait_for_window_on_screen(window));
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, ChildWindowShowsOverItsParent)
{
    vesk_frame *frame = make_frame();
    auto *parent = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    // The child starts at 20 x 20, then set_position_and_size moves it to (10, 280) in the parent
    // at 460 x 10, touching the parent's bottom edge at row 289.
    auto *child = new recording_window(parent, wxDefaultPosition, wxSize(20, 20));
    // Both colours are the same blue, so the whole child is uniform; its marker rectangle would
    // lie below its 10 rows anyway.
    child->background = vesk_rgb{1, 2, 250};
    child->marker = vesk_rgb{1, 2, 250};
    child->set_position_and_size(10, 280, 460, 10);
    frame->Show();
    EXPECT_EQ(0, wait_for_window_on_screen(child));
    // Frame (40, 30) plus the child's (10, 280) inside the parent at (0, 0).
    EXPECT_EQ(wxPoint(50, 310), child->GetScreenPosition());
    screen_reader screen;
    // Just above the child, the parent's own content.
    EXPECT_EQ(parent->expected_at(10, 279), screen.read_pixel(50, 309));
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, HiddenWindowPaintsNothing)
{
    vesk_frame *frame = make_frame();
    auto *parent = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    // Covers parent coordinates 20..69 in both directions, over the parent's background.
    auto *hidden = new recording_window(parent, wxPoint(20, 20), wxSize(50, 50));
    hidden->Hide();
    frame->Show();
    ASSERT_EQ(0, wait_for_window_on_screen(parent));
    // Neither refresh_content nor the 300 ms of event handling may paint a window that is hidden.
    hidden->refresh_content();
    run_events_for(300);
    EXPECT_EQ(0, hidden->draws);
    // Where it would be, the parent shows.
    screen_reader screen;
    // Parent point (30, 30), inside the hidden window's area, is on screen at (40 + 30, 30 + 30) =
    // (70, 60).
    EXPECT_EQ(parent->expected_at(30, 30), screen.read_pixel(70, 60));

    // Showing the window must lead to a paint that puts its content on screen.
    hidden->Show();
    EXPECT_EQ(0, wait_for_window_on_screen(hidden));
    EXPECT_GE(hidden->draws, 1);
    test::destroy_top_level(frame);
}

// ---------------------------------------------------------------- size

TEST(EmbeddedWindow, EmptyOrDefaultSizeGivesAOneByOneBitmap)
{
    vesk_frame *frame = make_frame();
    auto *empty = new recording_window(frame, wxPoint(0, 0), wxSize(0, 0));
    // wxSize(-1, -1) is the toolkit's default size; the bitmap is still 1 x 1, although the window
    // itself may be given a larger size (see DefaultSizedWindowGetsABitmapOfItsSizeOnRequest).
    auto *unsized = new recording_window(frame, wxPoint(0, 0), wxSize(-1, -1));
    auto *given = new recording_window(frame, wxPoint(0, 0), wxSize(37, 12));
    EXPECT_EQ(wxSize(1, 1), empty->get_bitmap().GetSize());
    EXPECT_EQ(wxSize(1, 1), unsized->get_bitmap().GetSize());
    EXPECT_EQ(wxSize(37, 12), given->get_bitmap().GetSize());
    // The bitmap carries an alpha channel.
    EXPECT_TRUE(given->get_bitmap().HasAlpha());
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, SetSizeWithTheCurrentSizeKeepsTheBitmap)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(5, 6), wxSize(40, 30));
    // Kept as an address to show below that the same bitmap object survives, not a rebuilt one.
    vesk_bitmap *before = &window->get_bitmap();
    before->SetPixel(3, 3, vesk_rgb{1, 2, 3});
    window->set_size(40, 30);
    EXPECT_EQ(before, &window->get_bitmap());
    // Even with an unchanged size, content_update is called once, with 0.
    EXPECT_EQ(std::vector<int>{0}, window->updates);
    vesk_pixel_access access(window->get_bitmap());
    ASSERT_TRUE(access.ok());
    // The test expects 4 bytes per pixel with red first: pixel x = 3 starts at byte 3 * 4 = 12,
    // which holds the red 1 of vesk_rgb{1, 2, 3}.
    EXPECT_EQ(1, access.row(3)[12]); // the drawing survived
    // set_size leaves the position alone.
    EXPECT_EQ(wxPoint(5, 6), window->GetPosition());
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, SetSizeWithAnotherSizeReplacesTheBitmap)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(5, 6), wxSize(40, 30));
    window->set_size(64, 16);
    EXPECT_EQ(wxSize(64, 16), window->get_bitmap().GetSize());
    EXPECT_TRUE(window->get_bitmap().HasAlpha());
    EXPECT_EQ(wxSize(64, 16), window->GetSize());
    EXPECT_EQ(wxPoint(5, 6), window->GetPosition());
    // A real size change is reported once, with 1.
    EXPECT_EQ(std::vector<int>{1}, window->updates);
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, SetPositionAndSizeMovesAndResizes)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(20, 20));
    // The first call changes the size from 20 x 20 to 460 x 10 and reports 1.
    window->set_position_and_size(10, 280, 460, 10);
    EXPECT_EQ(wxPoint(10, 280), window->GetPosition());
    EXPECT_EQ(wxSize(460, 10), window->GetSize());
    EXPECT_EQ(wxSize(460, 10), window->get_bitmap().GetSize());
    vesk_bitmap *kept = &window->get_bitmap();
    // Same size, new place: only the position changes, the bitmap is kept and 0 is reported.
    window->set_position_and_size(12, 200, 460, 10);
    EXPECT_EQ(wxPoint(12, 200), window->GetPosition());
    EXPECT_EQ(kept, &window->get_bitmap());
    EXPECT_EQ((std::vector<int>{1, 0}), window->updates);
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, SizesBelowOneBecomeOne)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(20, 20));
    // Both 0 and -5 are raised to 1, giving a 1 x 1 bitmap and window.
    window->set_size(0, -5);
    EXPECT_EQ(wxSize(1, 1), window->get_bitmap().GetSize());
    EXPECT_EQ(wxSize(1, 1), window->GetSize());
    // -100 and 0 also become 1 x 1, the size already in place, so this call reports 0 yet still
    // moves the window to (3, 4).
    window->set_position_and_size(3, 4, -100, 0);
    EXPECT_EQ(wxSize(1, 1), window->get_bitmap().GetSize());
    EXPECT_EQ(wxPoint(3, 4), window->GetPosition());
    EXPECT_EQ((std::vector<int>{1, 0}), window->updates);
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, DefaultSizedWindowGetsABitmapOfItsSizeOnRequest)
{
    // Created at the toolkit's default size, the window is bigger than its
    // 1 x 1 bitmap; asking for that size must still give a bitmap of it.
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxDefaultSize);
    const wxSize toolkit_size = window->GetSize();
    // The requested size equals the window's own but not its 1 x 1 bitmap's, so a new bitmap is
    // expected; the change must be judged against the bitmap size.
    window->set_size(toolkit_size.x, toolkit_size.y);
    EXPECT_EQ(toolkit_size, window->get_bitmap().GetSize());
    EXPECT_EQ(std::vector<int>{1}, window->updates);
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, RefreshContentReportsASizeChange)
{
    vesk_frame *frame = make_frame();
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(20, 20));
    // Reports 1 even though nothing was resized.
    window->refresh_content();
    EXPECT_EQ(std::vector<int>{1}, window->updates);
    test::destroy_top_level(frame);
}

TEST(EmbeddedWindow, ResizedWindowShowsItsNewBitmapWhole)
{
    vesk_frame *frame = make_frame();
    auto *parent = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    auto *window = new recording_window(parent, wxPoint(10, 10), wxSize(30, 30));
    window->background = vesk_rgb{200, 200, 0};
    frame->Show();
    ASSERT_EQ(0, wait_for_window_on_screen(window));
    // Grows from 30 x 30 to 300 x 150 at parent (20, 20), which brings the marker rectangle into
    // view; the wait checks the whole new area, still inside the parent's 480 x 300.
    window->set_position_and_size(20, 20, 300, 150);
    EXPECT_EQ(0, wait_for_window_on_screen(window));
    test::destroy_top_level(frame);
}

// ---------------------------------------------------------------- animation

class animation_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame = make_frame();
        // animation_list is the shared head of the list; a window left on it by an earlier test
        // fails here at once.
        ASSERT_EQ(nullptr, animation_list);
    }
    void TearDown() override
    {
        // Destroying the frame destroys windows still registered, as in
        // TickCallsEveryRegisteredWindowNewestFirst; the list must then be empty, so destruction
        // has to take them off it.
        test::destroy_top_level(frame);
        EXPECT_EQ(nullptr, animation_list);
    }
    // Small windows that are never shown; ticking needs no painting.
    recording_window *add_window() { return new recording_window(frame, wxPoint(0, 0), wxSize(5, 5)); }

    vesk_frame *frame = nullptr;
};

TEST_F(animation_test, TickCallsEveryRegisteredWindowNewestFirst)
{
    std::vector<std::string> order;
    recording_window *a = add_window();
    recording_window *b = add_window();
    a->on_tick = [&] { order.push_back("a"); return 1; };
    b->on_tick = [&] { order.push_back("b"); return 1; };
    animation_register(a);
    animation_register(b);
    animation_register(a); // already listed: stays where it is
    // New registrations go to the head, and a's second registration neither moves nor doubles it,
    // so the list is b, a.
    EXPECT_EQ(b, animation_list);
    animation_tick(20);
    animation_tick(20);
    // Two ticks, each calling b then a exactly once.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "b", "a"}), order);
    EXPECT_EQ((std::vector<int>{20, 20}), a->ticks);
}

TEST_F(animation_test, WindowReturningZeroLeavesTheList)
{
    recording_window *a = add_window();
    recording_window *b = add_window();
    animation_register(a);
    animation_register(b);
    b->keep_animating = 0;
    animation_tick(20);
    // Only b returned 0, so only b is taken off.
    EXPECT_FALSE(animation_list_contains(b));
    EXPECT_TRUE(animation_list_contains(a));
    animation_tick(40);
    // b is not called on the second tick; a sees both elapsed times.
    EXPECT_EQ(std::vector<int>{20}, b->ticks);
    EXPECT_EQ((std::vector<int>{20, 40}), a->ticks);
    animation_unregister(a);
    EXPECT_EQ(nullptr, animation_list);
}

TEST_F(animation_test, UnregisterOfAWindowNotListedChangesNothing)
{
    recording_window *a = add_window();
    recording_window *b = add_window();
    animation_register(a);
    // Unregistering a window that is not listed, or nullptr, leaves the list as it was.
    animation_unregister(b);
    animation_unregister(nullptr);
    EXPECT_EQ(a, animation_list);
    animation_unregister(a);
    // A second unregister of the same window is harmless.
    animation_unregister(a);
    EXPECT_EQ(nullptr, animation_list);
    // A tick on an empty list calls no one.
    animation_tick(20);
    EXPECT_TRUE(a->ticks.empty());
}

TEST_F(animation_test, DestroyedWindowLeavesTheList)
{
    recording_window *a = add_window();
    recording_window *b = add_window();
    recording_window *c = add_window();
    animation_register(a);
    animation_register(b);
    animation_register(c);
    // A plain delete, not Destroy: the destructor must take b off the list, or the next tick would
    // reach a freed window.
    delete b;
    EXPECT_FALSE(animation_list_contains(b));
    animation_tick(20);
    EXPECT_EQ(std::vector<int>{20}, a->ticks);
    EXPECT_EQ(std::vector<int>{20}, c->ticks);
    // a and c are still registered; deleting them empties the list before TearDown checks it.
    delete a;
    delete c;
}

TEST_F(animation_test, BaseCallbackReportsAndLeaves)
{
    auto *window = new plain_window(frame);
    animation_register(window);
    // captured_log collects what is logged from here on.
    test::captured_log log;
    animation_tick(20);
    EXPECT_EQ("Error in vesk_embedded_window::animation_callback(), this handler should never be called.\n",
              log.text());
    // After the base callback's error, the window is off the list.
    EXPECT_EQ(nullptr, animation_list);
}

TEST_F(animation_test, CallbackMayDestroyTheNextWindow)
{
    recording_window *a = add_window();
    recording_window *b = add_window();
    recording_window *c = add_window();
    animation_register(a);
    animation_register(b);
    animation_register(c); // list: c, b, a
    // c is the head, so its callback runs first and deletes b, the next in line; the same tick
    // must skip b and still reach a.
    c->on_tick = [&] { delete b; return 1; };
    animation_tick(20);
    EXPECT_EQ(std::vector<int>{20}, c->ticks);
    EXPECT_EQ(std::vector<int>{20}, a->ticks);
    // b is already gone; a and c are taken off by hand.
    animation_unregister(a);
    animation_unregister(c);
}

TEST_F(animation_test, CallbackMayDestroyItsOwnWindow)
{
    recording_window *a = add_window();
    recording_window *b = add_window();
    animation_register(a);
    animation_register(b); // list: b, a
    // b deletes itself inside its own callback; the tick must go on to a without touching b again.
    b->on_tick = [&] { delete b; return 0; };
    animation_tick(20);
    EXPECT_EQ(std::vector<int>{20}, a->ticks);
    // Only a remains, at the head.
    EXPECT_EQ(a, animation_list);
    animation_unregister(a);
}

TEST_F(animation_test, CallbackMayRegisterAnotherWindow)
{
    recording_window *a = add_window();
    recording_window *late = add_window();
    animation_register(a);
    // Registering during a tick puts late at the head, behind the point the tick has already
    // passed.
    a->on_tick = [&] { animation_register(late); return 1; };
    animation_tick(20);
    EXPECT_TRUE(late->ticks.empty()); // joins at the head, from the next tick
    animation_tick(20);
    EXPECT_EQ(std::vector<int>{20}, late->ticks);
    animation_unregister(a);
    animation_unregister(late);
}

// ---------------------------------------------------------------- frame

TEST(Frame, IsNamedAfterItsTitleAndGetsTheIconsAddedSoFar)
{
    vesk_frame *first = make_frame();
    EXPECT_EQ("Orlendar Launcher", first->GetTitle());
    // The frame's name is "vesk frame " followed by its title.
    EXPECT_EQ("vesk frame Orlendar Launcher", first->GetName());
    EXPECT_TRUE(first->GetWindowStyleFlag() & wxFRAME_TOOL_WINDOW);
    EXPECT_EQ(0u, first->GetIcons().GetIconCount());
    // The shared icon list must still be empty here, since no test in this file adds an icon
    // before this line.
    EXPECT_TRUE(vesk_frame_icons().IsEmpty());

    vesk_bitmap picture(16, 16);
    picture.Clear(vesk_rgb{200, 0, 0});
    wxIcon icon;
    icon.CopyFromBitmap(picture);
    // Adds an icon made from a red 16 x 16 bitmap to the shared list.
    vesk_frame_add_icon(icon);
    vesk_frame *second = make_frame();
    EXPECT_EQ(1u, second->GetIcons().GetIconCount());
    // Only frames made after the add get the icon; the first frame keeps none.
    EXPECT_EQ(0u, first->GetIcons().GetIconCount());
    test::destroy_top_level(first);
    test::destroy_top_level(second);
}

TEST(Frame, HasTheRequestedPlaceAndSize)
{
    vesk_frame *frame = make_frame(wxPoint(70, 80), wxSize(480, 300));
    EXPECT_EQ(wxPoint(70, 80), frame->GetPosition());
    EXPECT_EQ(wxSize(480, 300), frame->GetSize());
    // Client size equals frame size, so child coordinates map straight onto the screen.
    EXPECT_EQ(wxSize(480, 300), frame->GetClientSize());
    test::destroy_top_level(frame);
}

// ---------------------------------------------------------------- centring

TEST(CenterWindow, CentresInTheDisplaysClientArea)
{
    const wxRect area = wxDisplay(0u).GetClientArea();
    // The Xvfb screen is 1024 x 768 with nothing taking room from it, so the client area is the
    // whole screen.
    ASSERT_EQ(test::screen_width, area.width);
    ASSERT_EQ(test::screen_height, area.height);
    vesk_frame *frame = make_frame(wxPoint(0, 0));
    auto *window = new recording_window(frame, wxPoint(0, 0), wxSize(480, 300));
    test::captured_log log;
    // debug_level 2 makes wx_center_window log the size it found.
    debug_level = 2;
    wx_center_window(frame);
    EXPECT_EQ("wx_center_window(), got screen/display size of 1024, 768.\n", log.text());
    // (1024 - 480) / 2 = 272 and (768 - 300) / 2 = 234.
    EXPECT_EQ(wxPoint((1024 - 480) / 2, (768 - 300) / 2), frame->GetPosition());
    EXPECT_EQ(wxSize(480, 300), frame->GetSize());
    frame->Show();
    EXPECT_EQ(0, wait_for_window_on_screen(window));
    // The child at (0, 0) lands exactly where the frame was centred.
    EXPECT_EQ(wxPoint(272, 234), window->GetScreenPosition());
    test::destroy_top_level(frame);
}

TEST(CenterWindow, SaysNothingAtDebugLevelOne)
{
    vesk_frame *frame = make_frame(wxPoint(0, 0));
    test::captured_log log;
    wx_center_window(frame);
    // The test expects no message at all, not even the size line logged in the test above.
    EXPECT_EQ("", log.text());
    test::destroy_top_level(frame);
}

TEST(CenterWindow, EmptyClientAreaCountsAs640By480)
{
    vesk_frame *frame = make_frame(wxPoint(0, 0));
    test::captured_log log;
    // A zero width and height are each replaced, with an error line, by 640 and 480: (640 - 480) /
    // 2 = 80 and (480 - 300) / 2 = 90.
    wx_center_window_in_area(frame, 0, 0);
    EXPECT_EQ(wxPoint(80, 90), frame->GetPosition());
    EXPECT_EQ("Error in wx_center_window(), got bogus screen/display xsize of 0.  Setting to 640.\n"
              "Error in wx_center_window(), got bogus screen/display ysize of 0.  Setting to 480.\n",
              log.text());
    log.clear();
    // Only the width is bogus: -3 becomes 640 for x = 80, while 600 is kept, (600 - 300) / 2 =
    // 150, so only the xsize line is logged.
    wx_center_window_in_area(frame, -3, 600);
    EXPECT_EQ(wxPoint(80, 150), frame->GetPosition());
    EXPECT_EQ("Error in wx_center_window(), got bogus screen/display xsize of -3.  Setting to 640.\n", log.text());
    test::destroy_top_level(frame);
}

TEST(CenterWindow, WindowLargerThanTheAreaGoesAboveLeft)
{
    vesk_frame *frame = make_frame(wxPoint(0, 0), wxSize(482, 307));
    wx_center_window_in_area(frame, 480, 300);
    // (480 - 482) / 2 = -1 and (300 - 307) / 2 = -3, truncated toward zero.
    EXPECT_EQ(wxPoint(-1, -3), frame->GetPosition());
    EXPECT_EQ(wxSize(482, 307), frame->GetSize());
    test::destroy_top_level(frame);
}

TEST(CenterWindow, NullWindowIsIgnored)
{
    test::captured_log log;
    debug_level = 2;
    wx_center_window(nullptr);
    wx_center_window_in_area(nullptr, 0, 0);
    // Both calls return on a null window before logging anything, even at debug level 2.
    EXPECT_EQ("", log.text());
}

} // namespace
