// vesk_frame, its process-wide icons, and wx_center_window.
#include "support/gfx/frame.h"

#include "support/env/debug_log.h"

#include <wx/display.h>

namespace {

// The icons every new frame gets; filled by vesk_frame_add_icon. Made on
// first use, so nothing of the toolkit is built before the toolkit starts.
wxIconBundle &frame_icons()
{
    static wxIconBundle icons;
    return icons;
}
bool frame_icons_filled = false;

} // namespace

vesk_frame::vesk_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
                       const wxSize &size, long style)
{
    Create(parent, id, title, position, size, style, title);
    SetName(wxString("vesk frame ") + title);
    if (frame_icons_filled)
        SetIcons(frame_icons());
}

void vesk_frame_add_icon(const wxIcon &icon)
{
    frame_icons().AddIcon(icon);
    frame_icons_filled = true;
}

const wxIconBundle &vesk_frame_icons()
{
    return frame_icons();
}

void wx_center_window(wxWindow *window)
{
    if (window == nullptr)
        return;
    int index = wxDisplay::GetFromWindow(window);
    // A window on no display (not yet placed, or off every screen) is centred
    // on the first one.
    if (index == wxNOT_FOUND)
        index = 0;
    const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
    wx_center_window_in_area(window, area.GetWidth(), area.GetHeight());
}

void wx_center_window_in_area(wxWindow *window, int display_width, int display_height)
{
    if (window == nullptr)
        return;
    if (display_width <= 0) {
        if (debug_level > 0)
            debug_printf("Error in wx_center_window(), got bogus screen/display xsize of %d.  Setting to 640.\n",
                         display_width);
        display_width = 640;
    }
    if (display_height <= 0) {
        if (debug_level > 0)
            debug_printf("Error in wx_center_window(), got bogus screen/display ysize of %d.  Setting to 480.\n",
                         display_height);
        display_height = 480;
    }
    if (debug_level > 1)
        debug_printf("wx_center_window(), got screen/display size of %d, %d.\n", display_width, display_height);
    const wxSize size = window->GetSize();
    // wxSIZE_ALLOW_MINUS_ONE: a window two pixels wider than the area belongs
    // at -1, which the toolkit would otherwise read as "keep the old x".
    window->SetSize((display_width - size.GetWidth()) / 2, (display_height - size.GetHeight()) / 2, -1, -1,
                    wxSIZE_USE_EXISTING | wxSIZE_ALLOW_MINUS_ONE);
}
