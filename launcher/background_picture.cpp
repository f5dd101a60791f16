// Decoding the compiled-in background picture.
#include "launcher/background_picture.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

vesk_bitmap *background_picture = nullptr;

void register_png_handler()
{
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
}

int decode_background_picture()
{
    wxMemoryInputStream stream(background_png_bytes, background_png_size);
    wxImage image;
    {
        // A broken picture is no reason for a dialog box.
        wxLogNull quiet;
        if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG, -1) || !image.IsOk())
            return 0;
    }
    // The decoder drops an alpha channel that is opaque everywhere; the
    // drawing primitives need one.
    if (!image.HasAlpha())
        image.InitAlpha();
    vesk_bitmap *decoded = new vesk_bitmap(image);
    delete background_picture;
    background_picture = decoded;
    return 1;
}
