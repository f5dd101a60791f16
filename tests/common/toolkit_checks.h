// What every test program that starts the toolkit sets up once it runs: a
// toolkit assertion becomes a test failure (not a dialog or an abort), and
// the PNG decoder is registered for the background picture.
#pragma once

#include <gtest/gtest.h>

#include <wx/debug.h>
#include <wx/image.h>
#include <wx/string.h>

namespace test {

inline void set_up_toolkit_checks()
{
    wxSetAssertHandler([](const wxString &file, int line, const wxString &function, const wxString &condition,
                          const wxString &message) {
        ADD_FAILURE() << "toolkit assertion " << condition.utf8_str().data() << " in " << function.utf8_str().data()
                      << " at " << file.utf8_str().data() << ":" << line << ": " << message.utf8_str().data();
    });
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
}

} // namespace test
