// Glyph drawing and text measuring on a vesk_bitmap. A glyph's coverage of a
// pixel is the green byte of the glyph's pixel; colours are mixed with integer
// arithmetic and the low 8 bits of each result are stored.
#include "support/gfx/bitmap.h"

#include "support/env/debug_log.h"

#include <algorithm>
#include <climits>

namespace {

void report(const char *message)
{
    if (debug_level > 1)
        debug_printf("%s", message);
}

// (t * over + (255 - t) * under) / 256, truncating; 64 bits so that colours
// outside 0..255 cannot overflow.
unsigned char mix_channel(int64_t coverage, int64_t over, int64_t under)
{
    return static_cast<unsigned char>((coverage * over + (255 - coverage) * under) / 256);
}

// A glyph is present when its slot holds a bitmap; one that is not valid
// counts as zero pixels wide (drawing it still reports the failed access).
int glyph_width(const vesk_bitmap &glyph)
{
    return glyph.IsOk() ? glyph.GetWidth() : 0;
}

int glyph_height(const vesk_bitmap &glyph)
{
    return glyph.IsOk() ? glyph.GetHeight() : 0;
}

} // namespace

void vesk_bitmap::DrawTextGlyph(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground, vesk_rgb background)
{
    draw_glyph(glyph, x, y, foreground, background, glyph_mix::opaque);
}

void vesk_bitmap::DrawTextGlyphTransparent(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground)
{
    draw_glyph(glyph, x, y, foreground, vesk_rgb{0, 0, 0}, glyph_mix::transparent);
}

void vesk_bitmap::draw_glyph(vesk_bitmap &glyph, int x, int y, vesk_rgb foreground, vesk_rgb background,
                             glyph_mix mix)
{
    const bool opaque = mix == glyph_mix::opaque;
    prepare_for_drawing();
    std::optional<vesk_bitmap> snapshot;
    if (&glyph == this && IsOk()) {
        snapshot.emplace(glyph);
        snapshot->prepare_for_drawing();
    }
    vesk_bitmap &from = snapshot ? *snapshot : glyph;

    vesk_pixel_access destination(*this);
    if (!destination.ok()) {
        report(opaque ? "Error in vesk_bitmap::DrawTextGlyph(), pixel data dest failed?\n"
                      : "Error in vesk_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n");
        return;
    }
    vesk_pixel_access coverage(from);
    if (!coverage.ok()) {
        report(opaque ? "Error in vesk_bitmap::DrawTextGlyph(), pixel data src failed?\n"
                      : "Error in vesk_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n");
        return;
    }

    const int64_t first_column = std::max<int64_t>(-static_cast<int64_t>(x), 0);
    const int64_t end_column = std::min<int64_t>(coverage.width, int64_t{destination.width} - x);
    const int64_t first_row = std::max<int64_t>(-static_cast<int64_t>(y), 0);
    const int64_t end_row = std::min<int64_t>(coverage.height, int64_t{destination.height} - y);
    for (int64_t j = first_row; j < end_row; ++j) {
        const unsigned char *in = coverage.row(static_cast<int>(j));
        unsigned char *out = destination.row(static_cast<int>(y + j));
        for (int64_t i = first_column; i < end_column; ++i) {
            const int t = in[i * 4 + 1];
            unsigned char *pixel = out + (x + i) * 4;
            if (t == 0) {
                if (opaque) {
                    pixel[0] = static_cast<unsigned char>(background.red);
                    pixel[1] = static_cast<unsigned char>(background.green);
                    pixel[2] = static_cast<unsigned char>(background.blue);
                }
                continue;
            }
            if (opaque) {
                pixel[0] = mix_channel(t, foreground.red, background.red);
                pixel[1] = mix_channel(t, foreground.green, background.green);
                pixel[2] = mix_channel(t, foreground.blue, background.blue);
            } else {
                pixel[0] = mix_channel(t, foreground.red, pixel[0]);
                pixel[1] = mix_channel(t, foreground.green, pixel[1]);
                pixel[2] = mix_channel(t, foreground.blue, pixel[2]);
            }
        }
    }
}

void vesk_bitmap::DrawText(const vesk_glyph_table &table, const char *text, int x, int y,
                           vesk_rgb foreground, vesk_rgb background)
{
    draw_text(table, text, x, y, foreground, background, glyph_mix::opaque);
}

void vesk_bitmap::DrawTextTransparent(const vesk_glyph_table &table, const char *text, int x, int y,
                                      vesk_rgb foreground)
{
    draw_text(table, text, x, y, foreground, vesk_rgb{0, 0, 0}, glyph_mix::transparent);
}

void vesk_bitmap::draw_text(const vesk_glyph_table &table, const char *text, int x, int y,
                            vesk_rgb foreground, vesk_rgb background, glyph_mix mix)
{
    if (text == nullptr)
        return;
    // A bitmap that is not valid counts as 0 x 0 here; its glyph calls then
    // report the failed access.
    const int width = IsOk() ? GetWidth() : 0;
    const int height = IsOk() ? GetHeight() : 0;
    if (y > height || x > width)
        return;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c) {
        // Once the pen has left the right edge nothing more can show; stopping
        // here also keeps the pen position from overflowing.
        if (x >= width && x > 0)
            return;
        vesk_bitmap *glyph = table.glyphs[*c & 0x7F];
        if (glyph == nullptr)
            continue;
        if (mix == glyph_mix::opaque)
            DrawTextGlyph(*glyph, x, y, foreground, background);
        else
            DrawTextGlyphTransparent(*glyph, x, y, foreground);
        x += glyph_width(*glyph);
    }
}

void vesk_bitmap::GetTextExtent(const vesk_glyph_table &table, const char *text, int *width, int *height)
{
    if (text == nullptr)
        return;
    int64_t total_width = 0;
    int last_height = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c) {
        const vesk_bitmap *glyph = table.glyphs[*c & 0x7F];
        if (glyph == nullptr)
            continue;
        total_width = std::min<int64_t>(total_width + glyph_width(*glyph), INT_MAX);
        last_height = glyph_height(*glyph);
    }
    if (width != nullptr)
        *width = static_cast<int>(total_width);
    if (height != nullptr)
        *height = last_height;
}
