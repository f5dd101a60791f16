// The bitmap's pixel access, fills and copies. All arithmetic on coordinates
// that may lie far outside the bitmap is done in 64 bits, so no placement can
// overflow into a write outside the pixel array.
#include "support/gfx/bitmap.h"

#include "support/env/debug_log.h"

#include <algorithm>
#include <cstring>

namespace {

// Draws into 32-bit wxBitmaps through raw pixel access. Each drawing method first unshares the
// bitmap's data, then opens a vesk_pixel_access over pixels of four bytes (red, green, blue, alpha
// in memory order) and returns, with a report, when that fails. Fills store one opaque pixel word
// along each clipped row; bitmap copies clip the placement once with clip_placement and then work
// row by row. Coordinates outside the bitmap are clipped or ignored without a report.
constexpr int default_side = 16;

// The part of a source of sw x sh pixels, placed with its top-left corner at
// (x, y), that falls on a destination of dw x dh pixels: source columns
// first_column .. end_column - 1 and rows first_row .. end_row - 1.
struct clipped_area {
    int first_column;
    int end_column;
    int first_row;
    int end_row;

    bool empty() const { return first_column >= end_column || first_row >= end_row; }
};

clipped_area clip_placement(int source_width, int source_height, int x, int y,
                            int destination_width, int destination_height)
{
    // Negating x, or subtracting it from an int width, could overflow an int; 64 bits hold every
    // case. Example: a 10 x 10 source at (-3, 5) on 8 x 8 gives columns 3..9 and rows 0..2, which
    // land on destination columns 0..6 and rows 5..7.
    const int64_t first_column = std::max<int64_t>(-static_cast<int64_t>(x), 0);
    const int64_t end_column = std::min<int64_t>(source_width, int64_t{destination_width} - x);
    const int64_t first_row = std::max<int64_t>(-static_cast<int64_t>(y), 0);
    const int64_t end_row = std::min<int64_t>(source_height, int64_t{destination_height} - y);
    // An empty placement comes back as all zeros.
    if (first_column >= end_column || first_row >= end_row)
        return {0, 0, 0, 0};
    // Both ranges now lie inside the source, so they fit in an int.
    return {static_cast<int>(first_column), static_cast<int>(end_column),
            static_cast<int>(first_row), static_cast<int>(end_row)};
}

uint32_t opaque_pixel_word(vesk_rgb colour)
{
    // The bytes are laid out in memory order and copied into the word, so storing it writes red,
    // green, blue, 255 on any byte order; a channel outside 0..255 keeps its low eight bits.
    const unsigned char bytes[4] = {static_cast<unsigned char>(colour.red),
                                    static_cast<unsigned char>(colour.green),
                                    static_cast<unsigned char>(colour.blue), 255};
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

void report(const char *message)
{
    // Reports are printed only above debug level 1; otherwise failures pass silently.
    if (debug_level > 1)
        debug_printf("%s", message);
}

} // namespace

vesk_pixel_access::vesk_pixel_access(wxBitmap &bitmap)
{
    // The toolkit asserts on raw access to an invalid bitmap; ask first.
    if (!bitmap.IsOk())
        return;
    data_.emplace(bitmap);
    // If the pixel data fails to open, pixels and the sizes are not set here.
    if (!*data_)
        return;
    const int data_width = data_->GetWidth();
    const int data_height = data_->GetHeight();
    const int data_stride = data_->GetRowStride();
    // Each row must hold width four-byte pixels, or the per-row offsets would run past it.
    if (data_width < 1 || data_height < 1 || data_stride / 4 < data_width)
        return;
    pixels = reinterpret_cast<unsigned char *>(&data_->GetPixels().Red());
    width = data_width;
    height = data_height;
    stride = data_stride;
}

vesk_bitmap::vesk_bitmap() : vesk_bitmap(default_side, default_side) {}

// Sizes below 1 are raised to 1, and ClearAlpha then makes every pixel opaque.
vesk_bitmap::vesk_bitmap(int width, int height) : wxBitmap(std::max(width, 1), std::max(height, 1), 32)
{
    ClearAlpha();
}

// A bitmap built from an image keeps the image's alpha; nothing is cleared.
vesk_bitmap::vesk_bitmap(const wxImage &image) : wxBitmap(image) {}

void vesk_bitmap::prepare_for_drawing()
{
    // UnShare gives this bitmap its own copy of reference-counted data, so drawing does not change
    // other bitmaps that shared it.
    if (IsOk())
        UnShare();
}

void vesk_bitmap::fill_span(const vesk_pixel_access &access, int y, int first, int last, vesk_rgb colour)
{
    const uint32_t word = opaque_pixel_word(colour);
    // first and last are inclusive and must lie inside the row; every caller clips beforehand.
    unsigned char *pixel = access.row(y) + static_cast<ptrdiff_t>(first) * 4;
    for (int x = first; x <= last; ++x, pixel += 4)
        memcpy(pixel, &word, sizeof word);
}

void vesk_bitmap::ClearAlpha()
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok()) {
        report("Error in vesk_bitmap::ClearAlpha(), pixel data failed?\n");
        return;
    }
    for (int y = 0; y < access.height; ++y) {
        unsigned char *row = access.row(y);
        for (int x = 0; x < access.width; ++x)
            row[x * 4 + 3] = 255;
    }
}

void vesk_bitmap::Clear(vesk_rgb colour)
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok()) {
        report("Error in vesk_bitmap::Clear(), pixel data failed?\n");
        return;
    }
    for (int y = 0; y < access.height; ++y)
        fill_span(access, y, 0, access.width - 1, colour);
}

void vesk_bitmap::DrawFilledRectangle(int x0, int y0, int x1, int y1, vesk_rgb colour)
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok()) {
        report("Error in vesk_bitmap::DrawFilledRectangle(), pixel data failed?\n");
        return;
    }
    // Corners may come in either order and are inclusive: (-5, 2)-(3, 1) on a 4 x 4 bitmap fills
    // columns 0..3 of rows 1 and 2.
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    // A rectangle wholly outside stops here; otherwise both ranges are clamped to the bitmap.
    if (x1 < 0 || y1 < 0 || x0 >= access.width || y0 >= access.height)
        return;
    const int first_column = std::max(x0, 0);
    const int last_column = std::min(x1, access.width - 1);
    const int last_row = std::min(y1, access.height - 1);
    for (int y = std::max(y0, 0); y <= last_row; ++y)
        fill_span(access, y, first_column, last_column, colour);
}

void vesk_bitmap::SetPixel(int x, int y, vesk_rgb colour)
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok())
        return;
    if (x < 0 || y < 0 || x >= access.width || y >= access.height)
        return;
    // Only the colour bytes are written; the pixel's alpha stays as it was.
    unsigned char *pixel = access.row(y) + static_cast<ptrdiff_t>(x) * 4;
    pixel[0] = static_cast<unsigned char>(colour.red);
    pixel[1] = static_cast<unsigned char>(colour.green);
    pixel[2] = static_cast<unsigned char>(colour.blue);
}

void vesk_bitmap::SetPixel(int x, int y, int red, int green, int blue)
{
    SetPixel(x, y, vesk_rgb{red, green, blue});
}

void vesk_bitmap::DrawBitmapIgnoreAlpha(vesk_bitmap &source, int x, int y)
{
    prepare_for_drawing();
    // Drawing a bitmap onto itself reads from a snapshot, so that overlapping
    // rows are not read after they were written.
    std::optional<vesk_bitmap> snapshot;
    // this was unshared above, so the copy starts out sharing its data and the snapshot's own
    // UnShare is what gives it separate pixels.
    if (&source == this && IsOk()) {
        snapshot.emplace(source);
        snapshot->prepare_for_drawing();
    }
    vesk_bitmap &from = snapshot ? *snapshot : source;

    vesk_pixel_access destination(*this);
    if (!destination.ok()) {
        report("Error in vesk_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n");
        return;
    }
    vesk_pixel_access pixels_from(from);
    if (!pixels_from.ok()) {
        report("Error in vesk_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n");
        return;
    }
    const clipped_area area = clip_placement(pixels_from.width, pixels_from.height, x, y,
                                             destination.width, destination.height);
    if (area.empty())
        return;
    // All four bytes are copied, the source alpha included; the destination is overwritten, not
    // blended.
    const size_t run_bytes = static_cast<size_t>(area.end_column - area.first_column) * 4;
    for (int j = area.first_row; j < area.end_row; ++j) {
        const unsigned char *in = pixels_from.row(j) + static_cast<ptrdiff_t>(area.first_column) * 4;
        // Source row j lands on destination row y + j; the clipping keeps row and columns inside
        // the destination.
        unsigned char *out = destination.row(y + j) + (static_cast<ptrdiff_t>(x) + area.first_column) * 4;
        memcpy(out, in, run_bytes);
    }
}

void vesk_bitmap::DrawBitmapUseAlpha(vesk_bitmap &source, int x, int y)
{
    prepare_for_drawing();
    std::optional<vesk_bitmap> snapshot;
    if (&source == this && IsOk()) {
        snapshot.emplace(source);
        snapshot->prepare_for_drawing();
    }
    vesk_bitmap &from = snapshot ? *snapshot : source;

    vesk_pixel_access destination(*this);
    if (!destination.ok()) {
        report("Error in vesk_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n");
        return;
    }
    vesk_pixel_access pixels_from(from);
    if (!pixels_from.ok()) {
        report("Error in vesk_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n");
        return;
    }
    const clipped_area area = clip_placement(pixels_from.width, pixels_from.height, x, y,
                                             destination.width, destination.height);
    if (area.empty())
        return;
    for (int j = area.first_row; j < area.end_row; ++j) {
        const unsigned char *in = pixels_from.row(j) + static_cast<ptrdiff_t>(area.first_column) * 4;
        unsigned char *out = destination.row(y + j) + (static_cast<ptrdiff_t>(x) + area.first_column) * 4;
        for (int i = area.first_column; i < area.end_column; ++i, in += 4, out += 4) {
            // Each colour is scaled by the source alpha and replaces the destination colour, whose
            // alpha byte stays as it was. Example: 200 at alpha 128 gives 25600 >> 8 = 100, and
            // alpha 0 gives 0.
            const unsigned alpha = in[3];
            // Divides by 256, not 255: opaque white comes out as 254.
            out[0] = static_cast<unsigned char>((in[0] * alpha) >> 8);
            out[1] = static_cast<unsigned char>((in[1] * alpha) >> 8);
            out[2] = static_cast<unsigned char>((in[2] * alpha) >> 8);
        }
    }
}
