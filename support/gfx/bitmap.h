// The in-memory picture window content is composed in: a toolkit bitmap with
// alpha whose pixels the software primitives below write directly. Main thread
// only; a bitmap belongs to its maker, and a copy gets pixels of its own once drawn on.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/rawbmp.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// A colour argument. Each channel is meant to hold 0 to 255; only the low
// 8 bits of a computed channel are stored.
struct vesk_rgb {
    int32_t red;
    int32_t green;
    int32_t blue;
};

class vesk_bitmap;

// A polygon vertex.
struct vesk_point {
    int32_t x;
    int32_t y;
};

// A bitmap font for the text primitives. A glyph's coverage of a pixel is the
// green byte of that glyph pixel (0 not covered, 255 fully covered). The table
// does not own its glyphs: whoever fills it keeps them alive while it is used.
struct vesk_glyph_table {
    static constexpr int slot_count = 128;

    int32_t header[2];                  // the font maker's; the primitives ignore them
    vesk_bitmap *glyphs[slot_count];    // by character code & 0x7F; nullptr: no glyph
};

// Raw access to a bitmap's pixels for the duration of one primitive: 4 bytes
// per pixel, red, green, blue, alpha, rows of `stride` bytes from the top.
// ok() is false, and nothing may be touched, when the bitmap is not valid or
// has no alpha channel. The access is released on destruction.
class vesk_pixel_access {
public:
    explicit vesk_pixel_access(wxBitmap &bitmap);
    vesk_pixel_access(const vesk_pixel_access &) = delete;
    vesk_pixel_access &operator=(const vesk_pixel_access &) = delete;

    bool ok() const { return pixels != nullptr; }
    // First byte of row y; y must lie in 0 .. height - 1.
    unsigned char *row(int y) const { return pixels + static_cast<ptrdiff_t>(y) * stride; }

    // Invariants when ok(): width >= 1, height >= 1, stride >= 4 * width.
    unsigned char *pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

private:
    std::optional<wxAlphaPixelData> data_;
};

class vesk_bitmap : public wxBitmap {
public:
    // 16 x 16 pixels with alpha; colours undefined, alpha 255.
    vesk_bitmap();
    // width x height pixels, 32 bits with alpha; colours undefined, alpha 255.
    // Sizes below 1 are taken as 1.
    vesk_bitmap(int width, int height);
    // Converts a toolkit image at the toolkit's default depth: an image with an
    // alpha channel gives a bitmap with alpha, one without gives a bitmap the
    // primitives cannot draw on or from. Alpha is taken as it is.
    explicit vesk_bitmap(const wxImage &image);

    // Every primitive below returns nothing. When the pixel access cannot be
    // obtained it writes nothing and logs its "pixel data ... failed?" error
    // (debug_level > 1); SetPixel fails silently. Coordinates may lie anywhere:
    // whatever falls outside the bitmap is cut off.

    // Alpha of every pixel := 255; colours unchanged.
    void ClearAlpha();
    // Every pixel := (red, green, blue, 255).
    void Clear(vesk_rgb colour);
    // The rectangle with corners (x0, y0) and (x1, y1), both inclusive, in
    // either order := (red, green, blue, 255).
    void DrawFilledRectangle(int x0, int y0, int x1, int y1, vesk_rgb colour);
    // Red, green and blue of one pixel; alpha unchanged.
    void SetPixel(int x, int y, vesk_rgb colour);
    void SetPixel(int x, int y, int red, int green, int blue);

    // Copies source's pixels, alpha included, with its top-left corner at (x, y).
    void DrawBitmapIgnoreAlpha(vesk_bitmap &source, int x, int y);
    // Writes source's colours scaled by their own alpha ((c * a) >> 8: laid over
    // black, whatever was here) with its top-left corner at (x, y); alpha unchanged.
    void DrawBitmapUseAlpha(vesk_bitmap &source, int x, int y);

    // Mixes foreground and background by the glyph's coverage t:
    // t = 0 gives the background exactly, else (t * fg + (255 - t) * bg) / 256.
    void DrawTextGlyph(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground, vesk_rgb background);
    // Mixes foreground into the existing colours by the coverage; t = 0 leaves them.
    void DrawTextGlyphTransparent(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground);
    // Draws text (NUL-terminated) left to right from (x, y), advancing by each
    // glyph's width; characters whose slot is empty are skipped without moving.
    // Nothing is drawn for a null text or when x > width or y > height.
    void DrawText(const vesk_glyph_table &table, const char *text, int x, int y,
                  vesk_rgb foreground, vesk_rgb background);
    void DrawTextTransparent(const vesk_glyph_table &table, const char *text, int x, int y,
                             vesk_rgb foreground);
    // Stores in *width the sum of the widths of the glyphs present for text and
    // in *height the height of the last of them (0 and 0 when none is). A null
    // text stores nothing; a null out pointer is skipped.
    void GetTextExtent(const vesk_glyph_table &table, const char *text, int *width, int *height);

    // Shapes (bitmap_fill.cpp). Lines and polygons write through SetPixel,
    // red, green and blue only; discs and gradient rectangles take the pixel
    // access once and log "pixel data ... failed?" like the fills above.

    // The disc of radius r (negative: 0) around (cx, cy); each row y is the run
    // cx - half .. cx + half with half = floor(sqrt(r * (r + 1) - (y - cy)^2)).
    // Alpha 255.
    void DrawFilledCircle(int cx, int cy, int radius, vesk_rgb colour);
    // The rectangle with inclusive corners (either order), shaded from start at
    // the left (top) to end at the right (bottom) in n + 1 steps over its n
    // columns (rows), so neither end colour itself appears. The gradient starts
    // afresh at the first visible column (row). Alpha unchanged.
    void DrawXGradientRectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end);
    void DrawYGradientRectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end);
    // A Bresenham line, both ends included; the same pixels whichever end comes first.
    void DrawLine(int x0, int y0, int x1, int y1, vesk_rgb colour);
    // A Bresenham line walked from (x0, y0) to (x1, y1), starting in start and
    // stopping one step short of end.
    void DrawGradientLine(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end);
    // The polygon of count points (3 to max_polygon_points), each moved by
    // (offset_x, offset_y): its inside filled by scanlines, then its outline.
    // Other counts, or no points, draw nothing (counts are logged).
    static constexpr int max_polygon_points = 1000;
    void DrawPolygon(int count, const vesk_point *points, int offset_x, int offset_y, vesk_rgb outline,
                     vesk_rgb fill);

    // Writes (red, green, blue, 255) as one 32-bit word into pixels first to last
    // (inclusive) of row y. The caller has clipped the run to the bitmap. Shared
    // with the other filling primitives.
    static void fill_span(const vesk_pixel_access &access, int y, int first, int last, vesk_rgb colour);

private:
    // Gives this bitmap pixels of its own before a primitive writes to it.
    void prepare_for_drawing();
    enum class gradient_axis { across, down };
    void draw_gradient_rectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end,
                                 gradient_axis axis, const char *failure);
    enum class glyph_mix { opaque, transparent };
    void draw_glyph(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground, vesk_rgb background,
                    glyph_mix mix);
    void draw_text(const vesk_glyph_table &table, const char *text, int x, int y,
                   vesk_rgb foreground, vesk_rgb background, glyph_mix mix);
};
