// fget_line: bounded line reading from a stdio file.
#include "support/env/line_reader.h"

#include "support/env/debug_log.h"

namespace {
const int log_area = 1;

bool ends_line(int c)
{
    return c == '\n' || c == '\r' || c == '\0' || c == EOF;
}
}

int fget_line(FILE *stream, char *buffer, int size)
{
    int c = std::getc(stream);
    if (c == EOF)
        return 0;

    int stored = 0;
    for (; !ends_line(c); c = std::getc(stream)) {
        if (stored < size - 1)
            buffer[stored++] = (char)c;
    }
    // A buffer of no bytes has no room even for the terminator.
    if (size < 1)
        return 1;
    buffer[stored] = '\0';

    if (stored == size - 1) {
        debug_report("Warning in fget_line(), string overflow.  String was:",
                     debug_category_library, log_area);
        debug_report(buffer, debug_category_library, log_area);
    }
    return stored + 1;
}
