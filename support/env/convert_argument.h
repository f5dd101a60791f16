// Conversion of one toolkit command-line argument into a text_buffer. The
// only part of the client environment that knows the toolkit's string type.
#pragma once

#include "support/env/text_buffer.h"

class wxString;

// Converts the argument to UTF-8 with the toolkit's converter (a failed
// conversion counts as empty) and appends it with text_append_ascii.
void convert_argument(text_buffer &buffer, const wxString &argument);
