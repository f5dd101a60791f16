// Conversion of one toolkit command-line argument into a text_buffer: the
// toolkit's UTF-8 converter, then the printable-ASCII transliteration.
// Main thread only (the command line is read once at start-up).
#include "support/env/convert_argument.h"

#include <wx/string.h>

void convert_argument(text_buffer &buffer, const wxString &argument)
{
    // A failed conversion yields an empty buffer; data() is then null or "".
    const auto utf8 = argument.utf8_str();
    const char *text = utf8.data();
    if (text == nullptr || utf8.length() == 0)
        return;
    text_append_ascii(buffer, text);
}
