// The progress bar: two filled rectangles in proportion to the percentage.
#include "support/gfx/progress_bar.h"

#include <cmath>

vesk_progress_bar::vesk_progress_bar(wxWindow *parent, wxWindowID id, const wxString &name)
    : vesk_embedded_window(parent, id, wxDefaultPosition, wxSize(20, 20), wxBORDER_NONE, name)
{
}

void vesk_progress_bar::content_update(int)
{
    Refresh(false);
}

int vesk_progress_bar::filled_columns(int width, double p)
{
    if (width <= 0)
        return 0;
    const double filled = width * p / 100.0;
    // Limited before the conversion, which a huge or NaN value would make
    // undefined; NaN counts as nothing done.
    if (!(filled >= 1.0))
        return 0;
    if (filled >= width)
        return width;
    return static_cast<int>(filled);
}

void vesk_progress_bar::draw_content(vesk_bitmap &bitmap)
{
    const wxSize size = GetSize();
    const wxSize border = GetWindowBorderSize();
    const int width = size.GetWidth() - border.GetWidth();
    const int height = size.GetHeight() - border.GetHeight();
    const double drawn = percentage.load();
    last_drawn_percentage = drawn;
    // A border that takes the whole window leaves nothing to draw (a
    // rectangle of height 0 would otherwise be taken as rows -1 to 0).
    if (width < 1 || height < 1)
        return;
    const int filled = filled_columns(width, drawn);
    if (filled >= 1)
        bitmap.DrawFilledRectangle(0, 0, filled - 1, height - 1, done_colour);
    if (filled < width)
        bitmap.DrawFilledRectangle(filled, 0, width - 1, height - 1, remaining_colour);
}

void vesk_progress_bar::set_done_colour(int red, int green, int blue)
{
    done_colour = vesk_rgb{red, green, blue};
}

void vesk_progress_bar::set_remaining_colour(int red, int green, int blue)
{
    remaining_colour = vesk_rgb{red, green, blue};
}

void vesk_progress_bar::set_percent(double p)
{
    percentage.store(p);
    if (p != last_drawn_percentage)
        content_update(0);
}

void vesk_progress_bar::set_percent_quiet(double p)
{
    percentage.store(p);
}

void vesk_progress_bar::refresh_if_changed()
{
    if (percentage.load() != last_drawn_percentage)
        content_update(0);
}
