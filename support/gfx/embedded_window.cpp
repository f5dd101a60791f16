// The embedded window: paint draws the subclass's content through the
// window's own bitmap; the toolkit's erasing and size handling are switched
// off. Also the process-wide animation list.
#include "support/gfx/embedded_window.h"

#include "support/env/debug_log.h"

#include <wx/dcclient.h>

#include <algorithm>

vesk_embedded_window *animation_list = nullptr;

wxBEGIN_EVENT_TABLE(vesk_embedded_window, wxWindow)
    EVT_PAINT(vesk_embedded_window::on_paint)
    EVT_ERASE_BACKGROUND(vesk_embedded_window::on_erase_background)
    EVT_SIZE(vesk_embedded_window::on_size)
wxEND_EVENT_TABLE()

vesk_embedded_window::vesk_embedded_window(wxWindow *parent, wxWindowID id, const wxPoint &position,
                                           const wxSize &size, long style, const wxString &name)
{
    Create(parent, id, position, size, style, name);
    bitmap = std::make_unique<vesk_bitmap>(std::max(size.GetWidth(), 1), std::max(size.GetHeight(), 1));
}

vesk_embedded_window::~vesk_embedded_window()
{
    animation_unregister(this);
    bitmap.reset();
}

int vesk_embedded_window::animation_callback(int)
{
    if (debug_level > 0)
        debug_printf("Error in vesk_embedded_window::animation_callback(), this handler should never be called.\n");
    return 0;
}

int vesk_embedded_window::resize_bitmap(int width, int height)
{
    const wxSize current = GetSize();
    // The bitmap is checked too: a window created at the toolkit's default
    // size has a 1 x 1 bitmap although the toolkit gave it another size.
    if (current.GetWidth() == width && current.GetHeight() == height &&
        bitmap->GetWidth() == width && bitmap->GetHeight() == height)
        return 0;
    bitmap.reset();
    bitmap = std::make_unique<vesk_bitmap>(width, height);
    return 1;
}

void vesk_embedded_window::set_position_and_size(int x, int y, int width, int height)
{
    width = std::max(width, 1);
    height = std::max(height, 1);
    const int size_changed = resize_bitmap(width, height);
    SetSize(x, y, width, height, wxSIZE_AUTO);
    content_update(size_changed);
}

void vesk_embedded_window::set_size(int width, int height)
{
    width = std::max(width, 1);
    height = std::max(height, 1);
    const int size_changed = resize_bitmap(width, height);
    SetSize(-1, -1, width, height, wxSIZE_USE_EXISTING);
    content_update(size_changed);
}

void vesk_embedded_window::refresh_content()
{
    content_update(1);
}

void vesk_embedded_window::on_paint(wxPaintEvent &)
{
    wxPaintDC device_context(this);
    if (!IsShown())
        return;
    draw_content(*bitmap);
    device_context.DrawBitmap(*bitmap, 0, 0, false);
}

void vesk_embedded_window::on_erase_background(wxEraseEvent &)
{
    // Handled and ignored: the bitmap covers the whole window.
}

void vesk_embedded_window::on_size(wxSizeEvent &)
{
    // Handled and ignored: the bitmap follows the size only through
    // set_position_and_size and set_size.
}

bool animation_list_contains(const vesk_embedded_window *window)
{
    if (window == nullptr)
        return false;
    for (const vesk_embedded_window *listed = animation_list; listed != nullptr; listed = listed->animation_next)
        if (listed == window)
            return true;
    return false;
}

void animation_register(vesk_embedded_window *window)
{
    if (window == nullptr || animation_list_contains(window))
        return;
    window->animation_next = animation_list;
    animation_list = window;
}

void animation_unregister(vesk_embedded_window *window)
{
    // Only pointers already in the list are followed.
    for (vesk_embedded_window **link = &animation_list; *link != nullptr; link = &(*link)->animation_next) {
        if (*link == window) {
            *link = window->animation_next;
            window->animation_next = nullptr;
            return;
        }
    }
}

void animation_tick(int elapsed_ms)
{
    vesk_embedded_window *window = animation_list;
    while (window != nullptr) {
        vesk_embedded_window *successor = window->animation_next;
        const int keep = window->animation_callback(elapsed_ms);
        if (animation_list_contains(window)) {
            // Still listed, so still alive: its link is the current successor.
            successor = window->animation_next;
            if (keep == 0)
                animation_unregister(window);
        } else if (!animation_list_contains(successor)) {
            // The callback took this window out of the list (perhaps by
            // destroying it) and its old successor is gone as well: the rest
            // of the list can no longer be found safely this tick.
            successor = nullptr;
        }
        window = successor;
    }
}
