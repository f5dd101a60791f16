// The window's background picture: the PNG bytes compiled into the program
// and the bitmap decoded from them once at start-up. Main thread only; the
// bitmap is process-wide and kept until the process ends.
#pragma once

#include "support/gfx/bitmap.h"

#include <cstddef>

// resources/background.png, byte for byte (generated at build time).
extern const unsigned char background_png_bytes[];
extern const size_t background_png_size;

// The decoded picture, or nullptr before decode_background_picture or when
// it failed. Made only after the toolkit has started.
extern vesk_bitmap *background_picture;

// Registers the toolkit's PNG handler when no PNG handler is registered yet.
void register_png_handler();

// Decodes the compiled-in bytes as PNG (image index -1) into
// background_picture, with an alpha channel even where the decoder dropped an
// opaque one. Returns 1 when decoded; 0 when the bytes could not be decoded
// (silently: the picture stays as it was). Call register_png_handler first.
int decode_background_picture();
