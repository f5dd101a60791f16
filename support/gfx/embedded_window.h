// Toolkit child windows that show a vesk_bitmap: each paint redraws the whole
// content into the window's own bitmap and draws it in one piece. Main thread only;
// a window owns its bitmap, the animation list only links windows (they leave it when destroyed).
#pragma once

#include "support/gfx/bitmap.h"

#include <wx/window.h>

#include <memory>

class vesk_embedded_window : public wxWindow {
public:
    // Creates the toolkit window with exactly these arguments, then a bitmap of
    // max(w, 1) x max(h, 1) pixels for the requested size w x h (so a default
    // or empty size gives 1 x 1). The window starts outside the animation list.
    vesk_embedded_window(wxWindow *parent, wxWindowID id, const wxPoint &position, const wxSize &size,
                         long style, const wxString &name);
    // Leaves the animation list, deletes the bitmap, then the toolkit window goes.
    ~vesk_embedded_window() override;

    // Asks for a repaint. size_changed is 1 after a size change and from
    // refresh_content, 0 after a move or resize that kept the size.
    virtual void content_update(int size_changed) = 0;
    // Paints the complete content into bitmap (the window's own).
    virtual void draw_content(vesk_bitmap &bitmap) = 0;
    // Called by animation_tick. Returns nonzero to stay in the animation list,
    // 0 to leave it. The base version logs an error and returns 0.
    virtual int animation_callback(int elapsed_ms);
    // Moves and resizes the window (sizes below 1 taken as 1); replaces the
    // bitmap when the size changes; then content_update(size changed?).
    virtual void set_position_and_size(int x, int y, int width, int height);
    // The same with the position left as it is.
    virtual void set_size(int width, int height);
    // content_update(1).
    virtual void refresh_content();

    // The window's bitmap; never absent, always of the last requested size.
    vesk_bitmap &get_bitmap() { return *bitmap; }

private:
    friend void animation_register(vesk_embedded_window *window);
    friend void animation_unregister(vesk_embedded_window *window);
    friend void animation_tick(int elapsed_ms);
    friend bool animation_list_contains(const vesk_embedded_window *window);

    // Replaces the bitmap (old one deleted first) unless both the window and
    // the bitmap already have this size. Returns 1 when it changed, else 0.
    int resize_bitmap(int width, int height);

    void on_paint(wxPaintEvent &event);
    void on_erase_background(wxEraseEvent &event);
    void on_size(wxSizeEvent &event);

    std::unique_ptr<vesk_bitmap> bitmap;
    vesk_embedded_window *animation_next = nullptr;

    wxDECLARE_EVENT_TABLE();
    wxDECLARE_NO_COPY_CLASS(vesk_embedded_window);
};

// The process-wide list of windows that receive animation ticks, newest first.
// Head of the list, nullptr when empty.
extern vesk_embedded_window *animation_list;

// Puts window at the head of the list unless it is already in it.
void animation_register(vesk_embedded_window *window);
// Unlinks window when it is in the list; otherwise does nothing (window is
// then never dereferenced, so a pointer to a destroyed window is harmless).
void animation_unregister(vesk_embedded_window *window);
// Calls animation_callback(elapsed_ms) of every window in the list, head
// first, and unregisters those that return 0. A callback may register,
// unregister or destroy windows (itself included) safely.
void animation_tick(int elapsed_ms);
// True when window is in the list.
bool animation_list_contains(const vesk_embedded_window *window);
