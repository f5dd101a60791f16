// Reads one line of a stdio file into a bounded buffer (settings file, boot
// marker, local manifest). Any thread, one stream per thread at a time; the
// caller owns the stream and the buffer.
#pragma once

#include <cstdio>

// Reads one line: it ends at a line feed, a carriage return, a NUL byte or
// the end of input; the ending character is consumed and not stored (so CR LF
// gives the line and then an empty line). At most size - 1 characters are
// stored, the rest of the line is read and dropped, and the text is
// NUL-terminated. Storing exactly size - 1 characters reports an overflow
// warning with the stored text.
// Returns 0 at end of input (buffer untouched), else the number of characters
// stored plus 1. With size < 1 nothing is stored and the buffer is untouched.
int fget_line(FILE *stream, char *buffer, int size);
