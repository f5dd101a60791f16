// launcher_frame and launcher_mw: layout, status texts, keys, the progress
// hand-off from the worker and the timer that drives lock, wait and boot.
#include "launcher/launcher_window.h"

#include "launcher/background_picture.h"
#include "launcher/boot.h"
#include "launcher/launcher_state.h"
#include "launcher/settings.h"
#include "support/env/config_directory.h"
#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"
#include "support/env/threads.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Set at the end of the first launcher_mw constructor; a tick that comes
// earlier is only logged.
int constructor_finished = 0;

constexpr int key_escape = 27;
constexpr int key_b = 66;
constexpr int key_q = 81;

// The texts are 8-bit: UTF-8 where it is valid (a configuration directory
// may hold any bytes), byte for byte otherwise.
wxString toolkit_text(const char *text)
{
    wxString converted = wxString::FromUTF8(text);
    if (converted.empty() && text[0] != '\0')
        converted = wxString::From8BitData(text);
    return converted;
}

bool in_beta_test_mode()
{
    return get_beta_test_mode() == 1;
}

} // namespace

wxBEGIN_EVENT_TABLE(launcher_mw, vesk_embedded_window)
    EVT_TIMER(launcher_tick_timer_id, launcher_mw::OnTimer)
    EVT_TIMER(launcher_progress_event_id, launcher_mw::on_progress_event)
    EVT_KEY_DOWN(launcher_mw::on_key_down)
wxEND_EVENT_TABLE()

launcher_mw::launcher_mw(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                         const wxSize &size, long style)
    : vesk_embedded_window(parent, id, position, size, style, title),
      options_shown(0),
      timer(this, launcher_tick_timer_id),
      elapsed_milliseconds(0),
      config_text(nullptr),
      version_text(nullptr),
      status_text(nullptr),
      progress_bar(nullptr),
      progress_event_source(this, launcher_progress_event_id)
{
    config_text = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                   "staticText");
    version_text = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                    "staticText");
    status_text = new wxStaticText(this, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                                   "staticText");
    SetBackgroundColour(*wxBLACK);

    progress_bar = new vesk_progress_bar(this, wxID_ANY, "Downloader progress bar");
    progress_bar->set_remaining_colour(32, 32, 32);
    progress_bar->set_done_colour(128, 128, 128);
    progress_bar->set_position_and_size(10, 280, 460, 10);
    progress_bar->Show();

    config_text->SetSize(10, 230, 460, 15);
    version_text->SetSize(10, 245, 460, 15);
    status_text->SetSize(10, 260, 460, 15);

    options_shown = 0;
    elapsed_milliseconds = 0;
    constructor_finished = 1;
    set_boot_close_window_hook(close_hook, this);
    timer.Start(launcher_tick_milliseconds, wxTIMER_CONTINUOUS);
    SetFocus();
}

launcher_mw::~launcher_mw()
{
    timer.Stop();
    set_boot_close_window_hook(nullptr, nullptr);
}

void launcher_mw::content_update(int)
{
    Refresh(false);
}

void launcher_mw::draw_content(vesk_bitmap &bitmap)
{
    if (background_picture != nullptr)
        bitmap.DrawBitmapUseAlpha(*background_picture, 0, 0);
    else
        bitmap.Clear(vesk_rgb{0, 0, 0});
}

void launcher_mw::OnTimer(wxTimerEvent &)
{
    // 1.
    if (!constructor_finished) {
        if (debug_level > 0)
            debug_printf("launcher_mw::OnTimer() - constructor not finished?\n");
        return;
    }

    // 2. A window held open for weeks must not overflow the count; past
    // every threshold, the exact figure no longer matters.
    if (elapsed_milliseconds <= INT32_MAX - launcher_tick_milliseconds)
        elapsed_milliseconds += launcher_tick_milliseconds;

    // 3.
    animation_tick(launcher_tick_milliseconds);

    // 4. Another launcher held the lock at start (or 'b' could not take it).
    if (updater_lock_fd < 0) {
        updater_lock_fd = vesk_try_lock_file(lock_path.text);
        if (updater_lock_fd >= 0) {
            if (debug_level > 1)
                debug_printf("OnTimer(), late start of updater thread.\n");
            start_updater_thread();
            return;
        }
        if (elapsed_milliseconds <= launcher_lock_wait_milliseconds)
            return;
        if (debug_level > 0) {
            debug_printf("\n");
            debug_printf("Sorry, it looks like there's another version of the launcher downloading\n");
            debug_printf("updates right now.  Please try again when it's finished.\n");
            debug_printf("\n");
        }
        close();
        return;
    }

    // 5.
    if (elapsed_milliseconds <= launcher_minimum_show_milliseconds ||
        worker_done.load(std::memory_order_acquire) == 0 || options_shown)
        return;

    // 6. Replaces the process, closes the window, or returns to try again.
    boot_newest_image();
}

void launcher_mw::start_updater_thread()
{
    worker_done.store(0, std::memory_order_release);
    // The worker wants the sink interface, which need not sit at the
    // window's own address.
    update_progress_sink *sink = this;
    if (!vesk_thread_create("executable updater", updater_thread_main, static_cast<void *>(sink))) {
        if (debug_level > 0)
            debug_printf("Launcher failed to spawn download thread, aborting.\n");
        std::exit(1);
    }
    updater_started = 1;
    update_status_texts();
}

void launcher_mw::report_progress(double percent)
{
    progress_bar->set_percent_quiet(percent);
    // The queue is the toolkit's thread-safe way to the main thread; the
    // event is copied into it. One event waiting is enough: its handler shows
    // whatever figure is stored by then, so the worker, which reports every
    // block it receives, does not flood the main thread with events.
    if (progress_event_pending.exchange(true, std::memory_order_acq_rel))
        return;
    wxTimerEvent event(progress_event_source);
    AddPendingEvent(event);
}

void launcher_mw::on_progress_event(wxTimerEvent &)
{
    // Cleared before the figure is read: a report stored after this point
    // queues an event of its own, so the last figure is always shown.
    progress_event_pending.store(false, std::memory_order_release);
    progress_bar->refresh_if_changed();
    update_status_texts();
}

void launcher_mw::update_status_texts()
{
    const bool beta = in_beta_test_mode();

    // 1.
    config_text->SetForegroundColour(*wxWHITE);
    version_text->SetForegroundColour(*wxWHITE);
    status_text->SetForegroundColour(*wxWHITE);

    // 2.
    text_buffer config;
    if (beta) {
        text_append(config, "Config Dir: ");
        text_append(config, vesk_client_get_config_directory());
    }

    text_buffer version;
    text_buffer status;
    if (options_shown) {
        // 3.
        text_append(version, "Launcher Version: ");
        text_append(version, launcher_version);
        if (beta)
            text_append(version, " - beta test mode enabled");
        text_append(status, beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                                 : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
    } else {
        // 4.
        text_append(version, beta ? "(beta test mode - press 'escape' for options)" : "(press 'escape' for options)");
        const double percent = progress_bar->get_percent();
        if (percent > 0) {
            char downloading[256];
            std::snprintf(downloading, sizeof downloading, "Downloading - %.1f%%", percent);
            text_append(status, downloading);
        } else if (updater_started) {
            text_append(status, "Checking for updates...");
        }
    }

    // 5. As plain text: a '&' in a path is no mnemonic.
    config_text->SetLabelText(toolkit_text(config.text));
    version_text->SetLabelText(toolkit_text(version.text));
    status_text->SetLabelText(toolkit_text(status.text));
}

void launcher_mw::toggle_beta_test_mode()
{
    // 1, 2.
    set_beta_test_mode(in_beta_test_mode() ? 0 : 1);
    update_status_texts();

    // 3. A finished run: fetch what the new mode admits before the boot.
    // 4. A running one keeps the mode it read.
    if (worker_done.load(std::memory_order_acquire) == 0)
        return;
    updater_lock_fd = vesk_try_lock_file(lock_path.text);
    if (updater_lock_fd >= 0) {
        if (debug_level > 1)
            debug_printf("OnTimer(), late start of updater thread.\n");
        start_updater_thread();
    }
}

void launcher_mw::on_key_down(wxKeyEvent &event)
{
    switch (event.GetKeyCode()) {
    case key_escape:
        options_shown = options_shown ? 0 : 1;
        update_status_texts();
        break;
    case key_b:
        toggle_beta_test_mode();
        break;
    case key_q:
        // At once and with status 0. The worker may still be running, so
        // static objects it uses (the log, the buffer pool) must not be
        // destroyed under it: no exit handlers, only the stdio flush.
        std::fflush(nullptr);
        _exit(0);
    default:
        break;
    }
    event.Skip();
}

void launcher_mw::close()
{
    timer.Stop();
    if (wxWindow *frame = wxGetTopLevelParent(this))
        frame->Destroy();
}

void launcher_mw::close_hook(void *window)
{
    static_cast<launcher_mw *>(window)->close();
}

void center_launcher_frame(wxWindow *frame, int display_width, int display_height)
{
    if (frame == nullptr)
        return;
    if (display_width <= 0) {
        if (debug_level > 0)
            debug_printf("Error in OnInit(), got bogus screen/display xsize of %d.  Setting to 640.\n", display_width);
        display_width = 640;
    }
    if (display_height <= 0) {
        if (debug_level > 0)
            debug_printf("Error in OnInit(), got bogus screen/display ysize of %d.  Setting to 480.\n",
                         display_height);
        display_height = 480;
    }
    if (debug_level > 1)
        debug_printf("OnInit(), got screen/display size of %d, %d.\n", display_width, display_height);
    // wxSIZE_ALLOW_MINUS_ONE: on a display two pixels narrower than the
    // window, -1 is a position, not "keep the old one".
    frame->SetSize((display_width - launcher_window_width) / 2, (display_height - launcher_window_height) / 2, -1,
                   -1, wxSIZE_USE_EXISTING | wxSIZE_ALLOW_MINUS_ONE);
}

launcher_frame::launcher_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                               const wxSize &size, long style)
    : vesk_frame(parent, id, title, position, size, style),
      main_window(nullptr)
{
    main_window = new launcher_mw(this, wxID_ANY, title, wxDefaultPosition,
                                  wxSize(launcher_window_width, launcher_window_height), wxBORDER_NONE);
}
