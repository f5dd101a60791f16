// The launcher's window: launcher_mw (picture, three text lines, progress bar) whose 20 ms
// timer drives lock retries, the wait for the update worker and the boot. Main thread only,
// except report_progress (the worker). The toolkit owns the frame, which owns launcher_mw.
#pragma once

#include "support/gfx/embedded_window.h"
#include "support/gfx/frame.h"
#include "support/gfx/progress_bar.h"
#include "updater/update_run.h"

#include <wx/stattext.h>
#include <wx/timer.h>

#include <atomic>
#include <cstdint>

// Timer identifiers of launcher_mw's event table.
enum launcher_timer_id {
    launcher_tick_timer_id = 1,      // the 20 ms control-loop timer
    launcher_progress_event_id = 2,  // progress hand-offs queued by the worker
};

// The control loop's period, in milliseconds of tick count.
inline constexpr int launcher_tick_milliseconds = 20;
// No boot before the window has been up for more than this.
inline constexpr int launcher_minimum_show_milliseconds = 1000;
// A launcher that cannot get the updater lock gives up after this.
inline constexpr int launcher_lock_wait_milliseconds = 3000;
// The fixed size of the frame and of launcher_mw.
inline constexpr int launcher_window_width = 480;
inline constexpr int launcher_window_height = 300;

class launcher_mw : public vesk_embedded_window, public update_progress_sink {
public:
    // Builds the window inside parent (the frame): the texts (first labelled
    // with title), the black background, the progress bar and its colours,
    // then starts the 20 ms timer and takes the keyboard focus. Installs the
    // boot's close hook, so that "nothing to boot" closes this window.
    launcher_mw(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                const wxSize &size, long style);
    // Stops the timer and removes the boot's close hook.
    ~launcher_mw() override;

    // Asks for a repaint without erasing, whatever the flag.
    void content_update(int size_changed) override;
    // The background picture laid over black at (0, 0); plain black when the
    // picture could not be decoded.
    void draw_content(vesk_bitmap &bitmap) override;

    // The control loop, every 20 ms: lock retry or give-up, then the boot
    // once the worker is done, more than 1000 ms have passed and the options
    // are hidden.
    void OnTimer(wxTimerEvent &event);
    // Starts a worker run of the executable updater on this window. Returns
    // only when the thread was created; otherwise logs and ends the process
    // with exit status 1.
    void start_updater_thread();
    // Worker thread: stores the percentage in the bar (no repaint) and queues
    // a progress event (identifier 2) for the main thread. Never touches
    // anything else of the toolkit.
    void report_progress(double percent) override;
    // Sets the three text lines from beta test mode, the options flag, the
    // bar's percentage and whether a worker was ever started; all white.
    void update_status_texts();
    // The 'b' key: switches and saves beta test mode, updates the texts and,
    // when the last worker has finished, takes the lock and starts a new one.
    void toggle_beta_test_mode();
    // Gives up: stops the timer and has the toolkit destroy the frame
    // (deferred), so the main loop ends when it is gone.
    void close();

    // Read access for the window's own tests.
    const wxStaticText &get_config_text() const { return *config_text; }
    const wxStaticText &get_version_text() const { return *version_text; }
    const wxStaticText &get_status_text() const { return *status_text; }
    vesk_progress_bar &get_progress_bar() { return *progress_bar; }
    int get_options_shown() const { return options_shown; }
    int get_elapsed_milliseconds() const { return elapsed_milliseconds; }
    bool timer_running() const { return timer.IsRunning(); }

private:
    void on_progress_event(wxTimerEvent &event);
    void on_key_down(wxKeyEvent &event);
    static void close_hook(void *window);

    int32_t options_shown;          // 0 or 1: options (version, mode hint) on show
    wxTimer timer;                  // identifier 1, owner this window
    int32_t elapsed_milliseconds;   // ticks x 20, not a clock reading
    wxStaticText *config_text;      // "Config Dir: ..." in beta test mode
    wxStaticText *version_text;     // option hint or the launcher version
    wxStaticText *status_text;      // update status or how to continue
    vesk_progress_bar *progress_bar;
    // Never started: it only gives the worker's queued events their
    // identifier (2) and this window as their object.
    wxTimer progress_event_source;
    // True while a progress event is queued and not yet handled.
    std::atomic<bool> progress_event_pending{false};

    wxDECLARE_EVENT_TABLE();
    wxDECLARE_NO_COPY_CLASS(launcher_mw);
};

// Start-up's placing of the frame: moves it to the centre of a display whose
// client area is display_width x display_height, taking the frame as 480 x 300
// whatever its size, without resizing it. An area of width or height 0 or less
// is logged and taken as 640 or 480 wide or high; the size used is logged at
// debug_level > 1. Does nothing for a null frame.
void center_launcher_frame(wxWindow *frame, int display_width, int display_height);

// The top-level window: a vesk_frame whose one child fills it.
class launcher_frame : public vesk_frame {
public:
    // Creates the frame and, inside it, launcher_mw with identifier -1, the
    // same title, the default position, 480 x 300 pixels and no border.
    launcher_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                   const wxSize &size, long style);

    // The frame's launcher_mw; valid for the life of the frame.
    launcher_mw &get_main_window() { return *main_window; }

private:
    launcher_mw *main_window;  // owned by the toolkit's window tree
};
