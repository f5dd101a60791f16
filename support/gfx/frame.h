// The top-level frame the embedded windows live in, the process-wide icons
// given to every new frame, and centring a window on its display.
// Main thread only. The toolkit owns the frames; the icon bundle is process-wide.
#pragma once

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>

class vesk_frame : public wxFrame {
public:
    // Creates the toolkit frame with these arguments and the title as its
    // name; then renames it "vesk frame " followed by the title and, once an
    // icon has been added with vesk_frame_add_icon, gives it those icons.
    vesk_frame(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &position,
               const wxSize &size, long style);
};

// Adds icon to the icons every later vesk_frame gets.
void vesk_frame_add_icon(const wxIcon &icon);
// The icons so far (empty until vesk_frame_add_icon is called).
const wxIconBundle &vesk_frame_icons();

// Moves window so that it is centred in the client area of the display that
// shows it (the first display when it is on none), keeping its size. A client
// area of width or height 0 or less is logged and taken as 640 or 480. The
// area's own origin is not added. Does nothing for a null window.
void wx_center_window(wxWindow *window);
// The same for a display whose client area is display_width x display_height:
// the new position is ((display_width - w) / 2, (display_height - h) / 2) for
// the window's size w x h, a negative coordinate included.
void wx_center_window_in_area(wxWindow *window, int display_width, int display_height);
