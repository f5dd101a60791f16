// An embedded window showing a percentage as a bar, done part from the left.
// Main thread only, except set_percent_quiet (the updater's worker; the percentage
// is an std::atomic<double>). The toolkit's window tree owns the bar.
#pragma once

#include "support/gfx/embedded_window.h"

#include <atomic>

class vesk_progress_bar : public vesk_embedded_window {
public:
    // At the toolkit's default position, 20 x 20 pixels, borderless, with the
    // given name; 0 %, done colour (0, 255, 0), remaining colour (0, 0, 0).
    vesk_progress_bar(wxWindow *parent, wxWindowID id, const wxString &name);

    // Asks the toolkit for a repaint without erasing, whatever the flag.
    void content_update(int size_changed) override;
    // Fills the done part (window width x percentage / 100, truncated, kept
    // within 0 .. width) in the done colour and the rest in the remaining
    // colour, then remembers the percentage as drawn.
    void draw_content(vesk_bitmap &bitmap) override;

    // Store the colour; no repaint.
    void set_done_colour(int red, int green, int blue);
    void set_remaining_colour(int red, int green, int blue);
    // Stores p and asks for a repaint unless p equals the percentage last drawn.
    void set_percent(double p);
    // Stores p only. The one operation any thread may call.
    void set_percent_quiet(double p);
    // Asks for a repaint when the percentage differs from the last drawn one.
    void refresh_if_changed();

    // The stored percentage (0 to 100 is the meaningful range).
    double get_percent() const { return percentage.load(); }
    // The percentage of the last draw_content, -1 before the first.
    double get_last_drawn_percent() const { return last_drawn_percentage; }
    // Number of done columns for a bar `width` pixels wide at percentage p.
    static int filled_columns(int width, double p);

private:
    double last_drawn_percentage = -1;
    std::atomic<double> percentage{0};
    vesk_rgb done_colour{0, 255, 0};
    vesk_rgb remaining_colour{0, 0, 0};
};
