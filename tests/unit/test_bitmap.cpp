// The bitmap's drawing primitives, pixel by pixel: each is compared over the
// whole destination with a small model of what it must write, at every
// placement around the edges, so that nothing lands outside the clipped area
// (and, under AddressSanitizer, nothing outside the pixel array).
#include "common/bitmap_picture.h"
#include "common/log_capture.h"

#include "support/env/debug_log.h"
#include "support/gfx/bitmap.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <vector>

namespace {

using test::describe;
using test::make_bitmap;
using test::picture;
using test::pixel;
using test::read_picture;
using test::write_picture;

// Every pixel different, alpha included, so misplaced copies show.
picture pattern(int width, int height, int seed)
{
    // Pixels are pushed row by row, so pixel (x, y) sits at index y * width + x. Each channel is
    // masked to 0..255. For example, pattern(4, 3, 1) at (1, 0) is {38, 3, 12, 46}.
    picture result{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            result.pixels.push_back({(x * 37 + seed) & 255, (y * 53 + seed * 3) & 255,
                                     (x * 11 + y * 7 + seed) & 255, (x * 5 + y * 29 + 40 + seed) & 255});
    return result;
}

// Placements worth trying for a source of sw x sh on a destination of dw x dh:
// every offset from wholly left/above to wholly right/below, and extremes.
std::vector<int> placements(int source_side, int destination_side)
{
    // The six extremes check that clipping does not overflow near INT_MIN and INT_MAX. The range
    // covers positions wholly outside on both sides as well as every edge straddle. placements(3,
    // 5) gives -5..7 plus the six extremes, 19 values in all.
    std::vector<int> result{INT_MIN, INT_MIN + 1, -1000000, INT_MAX - 1, INT_MAX, 1000000};
    for (int offset = -source_side - 2; offset <= destination_side + 2; ++offset)
        result.push_back(offset);
    return result;
}

// The model of clipped placement: calls write(i, j) for every source pixel
// (i, j) whose destination (x + i, y + j) lies inside the destination.
template <typename Write>
void model_placement(int source_width, int source_height, int x, int y, int destination_width,
                     int destination_height, Write write)
{
    for (int j = 0; j < source_height; ++j)
        for (int i = 0; i < source_width; ++i) {
            // The sum is taken in long long so that x + i cannot overflow when x is near INT_MAX.
            // Casting back to int is only done after the bounds check has put the value below the
            // destination size.
            const long long dx = static_cast<long long>(x) + i;
            const long long dy = static_cast<long long>(y) + j;
            if (dx >= 0 && dy >= 0 && dx < destination_width && dy < destination_height)
                write(i, j, static_cast<int>(dx), static_cast<int>(dy));
        }
}

// Registering during static initialisation makes gtest set up the toolkit environment before any
// test runs.
const auto *const toolkit = ::testing::AddGlobalTestEnvironment(new test::toolkit_environment);

// ---------------------------------------------------------------- creation

TEST(Bitmap, NewBitmapHasItsSizeAndOpaqueAlpha)
{
    // A new bitmap is expected to carry an alpha channel set to 255 in every pixel.
    vesk_bitmap bitmap(5, 3);
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_TRUE(bitmap.HasAlpha());
    EXPECT_EQ(5, bitmap.GetWidth());
    EXPECT_EQ(3, bitmap.GetHeight());
    const picture content = read_picture(bitmap);
    ASSERT_EQ(15u, content.pixels.size());
    for (const pixel &p : content.pixels)
        EXPECT_EQ(255, p[3]);
}

TEST(Bitmap, DefaultBitmapIsSixteenBySixteen)
{
    vesk_bitmap bitmap;
    EXPECT_EQ(16, bitmap.GetWidth());
    EXPECT_EQ(16, bitmap.GetHeight());
    EXPECT_TRUE(bitmap.HasAlpha());
}

TEST(Bitmap, SizesBelowOneBecomeOne)
{
    // Each dimension below one, down to INT_MIN, is expected to become exactly one. Other values
    // are kept as given.
    for (auto [width, height] : {std::pair{0, 0}, {-1, -1}, {0, 7}, {7, -3}, {INT_MIN, 1}}) {
        vesk_bitmap bitmap(width, height);
        ASSERT_TRUE(bitmap.IsOk());
        EXPECT_EQ(std::max(width, 1), bitmap.GetWidth());
        EXPECT_EQ(std::max(height, 1), bitmap.GetHeight());
    }
}

TEST(Bitmap, PixelAccessGivesRowsOfAtLeastFourBytesPerPixel)
{
    vesk_bitmap bitmap(7, 2);
    vesk_pixel_access access(bitmap);
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(7, access.width);
    EXPECT_EQ(2, access.height);
    // The stride may include padding beyond 4 * 7 = 28 bytes. Rows must therefore be reached
    // through the stride or row(y), not through y * width * 4.
    EXPECT_GE(access.stride, 28);
}

TEST(Bitmap, InvalidBitmapGivesNoPixelAccess)
{
    // A default-constructed wxBitmap is not valid, so no pixel data can be reached through it.
    wxBitmap invalid;
    vesk_pixel_access access(invalid);
    EXPECT_FALSE(access.ok());
}

// ---------------------------------------------------------------- fills

TEST(Bitmap, ClearAlphaKeepsColours)
{
    picture content = pattern(4, 3, 1);
    vesk_bitmap bitmap = make_bitmap(content);
    // Only alpha changes. Every pixel becomes opaque, and the colours stay as they were.
    bitmap.ClearAlpha();
    for (pixel &p : content.pixels)
        p[3] = 255;
    EXPECT_PICTURE(read_picture(bitmap), content);
}

TEST(Bitmap, ClearPaintsEveryPixelOpaque)
{
    vesk_bitmap bitmap = make_bitmap(pattern(6, 5, 2));
    bitmap.Clear(vesk_rgb{10, 20, 30});
    // 6 x 5 gives 30 pixels, all the same opaque colour, whatever the pattern was before.
    picture expected{6, 5, std::vector<pixel>(30, pixel{10, 20, 30, 255})};
    EXPECT_PICTURE(read_picture(bitmap), expected);
}

TEST(Bitmap, OnlyTheLowEightBitsOfAChannelAreStored)
{
    vesk_bitmap bitmap(2, 2);
    // Each channel keeps its low eight bits: 266 becomes 10, -1 becomes 255 and 511 becomes 255.
    bitmap.Clear(vesk_rgb{256 + 10, -1, 511});
    picture expected{2, 2, std::vector<pixel>(4, pixel{10, 255, 255, 255})};
    EXPECT_PICTURE(read_picture(bitmap), expected);
}

// Model of the fill. The corners are sorted first, both of them are included, and filled pixels
// become opaque. The loop runs only over the picture, so corners far outside simply select no
// pixels.
picture model_rectangle(picture content, int x0, int y0, int x1, int y1, vesk_rgb colour)
{
    const long long left = std::min(x0, x1), right = std::max(x0, x1);
    const long long top = std::min(y0, y1), bottom = std::max(y0, y1);
    for (int y = 0; y < content.height; ++y)
        for (int x = 0; x < content.width; ++x)
            if (x >= left && x <= right && y >= top && y <= bottom)
                content.at(x, y) = {colour.red & 255, colour.green & 255, colour.blue & 255, 255};
    return content;
}

TEST(Bitmap, FilledRectangleIncludesBothCorners)
{
    const picture start = pattern(8, 8, 3);
    vesk_bitmap bitmap = make_bitmap(start);
    bitmap.DrawFilledRectangle(2, 2, 5, 5, vesk_rgb{1, 2, 3});
    const picture expected = model_rectangle(start, 2, 2, 5, 5, vesk_rgb{1, 2, 3});
    EXPECT_PICTURE(read_picture(bitmap), expected);
    int filled = 0;
    for (const pixel &p : expected.pixels)
        filled += p == pixel{1, 2, 3, 255};
    // With corners 2 and 5, each side covers 2..5 inclusive, so 4 x 4 = 16 pixels are filled.
    EXPECT_EQ(16, filled);
}

TEST(Bitmap, FilledRectangleCornersInEitherOrder)
{
    const picture start = pattern(8, 8, 4);
    vesk_bitmap forward = make_bitmap(start);
    vesk_bitmap backward = make_bitmap(start);
    vesk_bitmap mixed = make_bitmap(start);
    forward.DrawFilledRectangle(2, 2, 5, 5, vesk_rgb{9, 9, 9});
    backward.DrawFilledRectangle(5, 5, 2, 2, vesk_rgb{9, 9, 9});
    mixed.DrawFilledRectangle(5, 2, 2, 5, vesk_rgb{9, 9, 9});
    EXPECT_PICTURE(read_picture(backward), read_picture(forward));
    EXPECT_PICTURE(read_picture(mixed), read_picture(forward));
}

TEST(Bitmap, FilledRectangleIsCutAtEveryEdge)
{
    const int width = 5, height = 4;
    const picture start = pattern(width, height, 5);
    const std::vector<int> xs = placements(3, width);
    const std::vector<int> ys = placements(3, height);
    const vesk_rgb colour{200, 100, 50};
    // For x1 the test tries the same column, two to the right, both extremes, and the columns just
    // outside (-1 and width). x0 + 2 is guarded so it cannot overflow near INT_MAX.
    for (int x0 : xs)
        for (int x1 : {x0, x0 <= INT_MAX - 2 ? x0 + 2 : x0, INT_MIN, INT_MAX, -1, width})
            for (int y0 : ys)
                for (int y1 : {y0, y0 < INT_MAX ? y0 + 1 : y0, INT_MIN, INT_MAX}) {
                    vesk_bitmap bitmap = make_bitmap(start);
                    bitmap.DrawFilledRectangle(x0, y0, x1, y1, colour);
                    const picture expected = model_rectangle(start, x0, y0, x1, y1, colour);
                    const picture actual = read_picture(bitmap);
                    // There are 19 x 6 x 18 x 4 = 8208 combinations, so ASSERT stops at the first
                    // mismatch instead of flooding the output.
                    ASSERT_TRUE(actual == expected) << "corners (" << x0 << ", " << y0 << ") (" << x1 << ", "
                                                    << y1 << "): " << describe(actual, expected);
                }
}

TEST(Bitmap, FilledRectangleWhollyOutsideDrawsNothing)
{
    const picture start = pattern(5, 4, 6);
    // The rectangles lie wholly left, above, right or below, or are collapsed to a single point at
    // either extreme.
    for (auto [x0, y0, x1, y1] : {std::array{-5, 0, -1, 3}, std::array{0, -5, 4, -1}, std::array{5, 0, 9, 3},
                                  std::array{0, 4, 4, 9}, std::array{INT_MIN, INT_MIN, INT_MIN, INT_MIN},
                                  std::array{INT_MAX, INT_MAX, INT_MAX, INT_MAX}}) {
        vesk_bitmap bitmap = make_bitmap(start);
        bitmap.DrawFilledRectangle(x0, y0, x1, y1, vesk_rgb{1, 1, 1});
        EXPECT_PICTURE(read_picture(bitmap), start);
    }
}

TEST(Bitmap, FilledRectangleLeavesAlphaOnlyInsideOpaque)
{
    picture start = pattern(4, 4, 7);
    vesk_bitmap bitmap = make_bitmap(start);
    // The row runs from -10 to 10 and is clipped to the four pixels of row 1. Rows 0 and 2 keep
    // their pattern alpha, which is not 255.
    bitmap.DrawFilledRectangle(-10, 1, 10, 1, vesk_rgb{0, 0, 0});
    const picture actual = read_picture(bitmap);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ((pixel{0, 0, 0, 255}), actual.at(x, 1));
        EXPECT_EQ(start.at(x, 0), actual.at(x, 0));
        EXPECT_EQ(start.at(x, 2), actual.at(x, 2));
    }
}

// ---------------------------------------------------------------- SetPixel

TEST(Bitmap, SetPixelChangesColourButNotAlpha)
{
    picture start = pattern(4, 3, 8);
    vesk_bitmap bitmap = make_bitmap(start);
    bitmap.SetPixel(2, 1, vesk_rgb{7, 8, 9});
    // This is the three-integer overload. Channels keep their low eight bits: 300 becomes 44 and
    // -2 becomes 254. Unlike Clear and the filled rectangle, SetPixel leaves alpha as it was.
    bitmap.SetPixel(0, 2, 300, -2, 65);
    start.at(2, 1) = {7, 8, 9, start.at(2, 1)[3]};
    start.at(0, 2) = {300 & 255, -2 & 255, 65, start.at(0, 2)[3]};
    EXPECT_PICTURE(read_picture(bitmap), start);
}

TEST(Bitmap, SetPixelOutsideChangesNothing)
{
    const picture start = pattern(4, 3, 9);
    vesk_bitmap bitmap = make_bitmap(start);
    // The points include the corner just past the far edge, (4, 3), and combinations of the
    // extremes.
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {4, 3}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX},
                        {INT_MAX, 0}, {0, INT_MIN}})
        bitmap.SetPixel(x, y, vesk_rgb{1, 2, 3});
    EXPECT_PICTURE(read_picture(bitmap), start);
}

// ---------------------------------------------------------------- copies

TEST(Bitmap, IgnoreAlphaCopiesAllFourBytesAtEveryPlacement)
{
    // The 3 x 2 source fits inside the 5 x 4 destination, 7 x 6 overhangs every edge, and 1 x 1 is
    // the smallest case.
    for (auto [sw, sh] : {std::pair{3, 2}, {7, 6}, {1, 1}}) {
        const picture source_content = pattern(sw, sh, 10);
        vesk_bitmap source = make_bitmap(source_content);
        const picture start = pattern(5, 4, 11);
        for (int x : placements(sw, 5))
            for (int y : placements(sh, 4)) {
                vesk_bitmap destination = make_bitmap(start);
                destination.DrawBitmapIgnoreAlpha(source, x, y);
                picture expected = start;
                // The model copies the whole source pixel, alpha included, over the destination
                // pixel.
                model_placement(sw, sh, x, y, 5, 4, [&](int i, int j, int dx, int dy) {
                    expected.at(dx, dy) = source_content.at(i, j);
                });
                const picture actual = read_picture(destination);
                ASSERT_TRUE(actual == expected) << sw << "x" << sh << " at (" << x << ", " << y
                                                << "): " << describe(actual, expected);
            }
        // The source itself is left as it was.
        EXPECT_PICTURE(read_picture(source), source_content);
    }
}

TEST(Bitmap, SourcePlacedAboveLeftStartsInsideTheSource)
{
    const picture source_content = pattern(6, 5, 12);
    vesk_bitmap source = make_bitmap(source_content);
    vesk_bitmap destination = make_bitmap(pattern(4, 4, 13));
    // At (-3, -2), destination (0, 0) takes source (3, 2), and destination (2, 2) takes source (5,
    // 4), the last source pixel. Row 3 and column 3 of the destination lie past the source's end
    // and keep their old values.
    destination.DrawBitmapIgnoreAlpha(source, -3, -2);
    const picture actual = read_picture(destination);
    EXPECT_EQ(source_content.at(3, 2), actual.at(0, 0));
    EXPECT_EQ(source_content.at(5, 4), actual.at(2, 2));
}

TEST(Bitmap, UseAlphaLaysTheSourceOverBlack)
{
    for (auto [sw, sh] : {std::pair{3, 2}, {7, 6}}) {
        const picture source_content = pattern(sw, sh, 14);
        vesk_bitmap source = make_bitmap(source_content);
        const picture start = pattern(5, 4, 15);
        for (int x : placements(sw, 5))
            for (int y : placements(sh, 4)) {
                vesk_bitmap destination = make_bitmap(start);
                destination.DrawBitmapUseAlpha(source, x, y);
                picture expected = start;
                model_placement(sw, sh, x, y, 5, 4, [&](int i, int j, int dx, int dy) {
                    const pixel &s = source_content.at(i, j);
                    // Each colour channel is multiplied by the source alpha and shifted right by
                    // 8. The old destination colour plays no part, hence "over black", and
                    // destination alpha is kept. Opaque 255 gives 65025 >> 8 = 254.
                    expected.at(dx, dy) = {(s[0] * s[3]) >> 8, (s[1] * s[3]) >> 8, (s[2] * s[3]) >> 8,
                                           start.at(dx, dy)[3]};
                });
                const picture actual = read_picture(destination);
                ASSERT_TRUE(actual == expected) << sw << "x" << sh << " at (" << x << ", " << y
                                                << "): " << describe(actual, expected);
            }
    }
}

TEST(Bitmap, UseAlphaOfOpaqueWhiteIs254AndAlphaZeroIsBlack)
{
    vesk_bitmap source(2, 1);
    // The first pixel shows 255 * 255 >> 8 = 254. The second, with alpha 0, becomes black.
    // Destination alphas 17 and 33 stay as they were.
    write_picture(source, picture{2, 1, {{255, 255, 255, 255}, {200, 100, 50, 0}}});
    vesk_bitmap destination(2, 1);
    write_picture(destination, picture{2, 1, {{9, 9, 9, 17}, {9, 9, 9, 33}}});
    destination.DrawBitmapUseAlpha(source, 0, 0);
    EXPECT_PICTURE(read_picture(destination), (picture{2, 1, {{254, 254, 254, 17}, {0, 0, 0, 33}}}));
}

TEST(Bitmap, CopyOntoItselfReadsTheOriginalPixels)
{
    const picture start = pattern(6, 5, 16);
    for (int x : {-2, -1, 0, 1, 2})
        for (int y : {-2, 0, 1, 3}) {
            vesk_bitmap bitmap = make_bitmap(start);
            // Source and destination are the same bitmap, and expected is built from the untouched
            // start. Overlapping placements must therefore give the result of reading the original
            // pixels.
            bitmap.DrawBitmapIgnoreAlpha(bitmap, x, y);
            picture expected = start;
            model_placement(6, 5, x, y, 6, 5, [&](int i, int j, int dx, int dy) {
                expected.at(dx, dy) = start.at(i, j);
            });
            EXPECT_PICTURE(read_picture(bitmap), expected);

            vesk_bitmap scaled = make_bitmap(start);
            scaled.DrawBitmapUseAlpha(scaled, x, y);
            expected = start;
            model_placement(6, 5, x, y, 6, 5, [&](int i, int j, int dx, int dy) {
                const pixel &s = start.at(i, j);
                expected.at(dx, dy) = {(s[0] * s[3]) >> 8, (s[1] * s[3]) >> 8, (s[2] * s[3]) >> 8,
                                       start.at(dx, dy)[3]};
            });
            EXPECT_PICTURE(read_picture(scaled), expected);
        }
}

TEST(Bitmap, ACopyDrawsIndependentlyOfItsOriginal)
{
    const picture start = pattern(3, 3, 17);
    vesk_bitmap original = make_bitmap(start);
    // The copy constructor. The test expects the two bitmaps to draw independently of each other
    // afterwards.
    vesk_bitmap copy(original);
    copy.Clear(vesk_rgb{1, 2, 3});
    EXPECT_PICTURE(read_picture(original), start);
    original.SetPixel(0, 0, vesk_rgb{4, 5, 6});
    EXPECT_EQ((pixel{1, 2, 3, 255}), read_picture(copy).at(0, 0));
}

// ---------------------------------------------------------------- glyphs

// A glyph whose pixels carry the coverage in green and noise elsewhere.
vesk_bitmap make_glyph(int width, int height, const std::vector<int> &coverage)
{
    // Coverage goes in green. Red, blue and alpha are derived from the index, so a drawing routine
    // that read the wrong channel would show. coverage.size() must equal width * height.
    picture content{width, height, {}};
    for (size_t k = 0; k < coverage.size(); ++k)
        content.pixels.push_back({static_cast<int>(k * 13 + 5) & 255, coverage[k],
                                  static_cast<int>(k * 31 + 7) & 255, static_cast<int>(k * 17) & 255});
    return make_bitmap(content);
}

int mix(int t, int over, int under)
{
    // The model of glyph mixing. For t = 128, over = 250 and under = 12: (32000 + 1524) / 256 =
    // 130.
    return ((t * over + (255 - t) * under) / 256) & 255;
}

TEST(Bitmap, GlyphCoverageZeroGivesTheBackgroundExactly)
{
    vesk_bitmap glyph = make_glyph(1, 1, {0});
    vesk_bitmap destination = make_bitmap(picture{1, 1, {{1, 2, 3, 44}}});
    destination.DrawTextGlyph(glyph, 0, 0, vesk_rgb{255, 255, 255}, vesk_rgb{200, 150, 100});
    // Coverage 0 must give the background exactly. The formula would give mix(0, 255, 200) = 51000
    // / 256 = 199 instead of 200.
    EXPECT_EQ((pixel{200, 150, 100, 44}), read_picture(destination).at(0, 0));
}

TEST(Bitmap, GlyphFullCoverageIsForegroundTimes255Over256)
{
    vesk_bitmap glyph = make_glyph(2, 1, {255, 255});
    vesk_bitmap destination = make_bitmap(picture{2, 1, {{1, 2, 3, 44}, {1, 2, 3, 45}}});
    destination.DrawTextGlyph(glyph, 0, 0, vesk_rgb{255, 128, 0}, vesk_rgb{255, 255, 255});
    const picture actual = read_picture(destination);
    // The colours are 255 * 255 / 256 = 254, 128 * 255 / 256 = 127 and 0. The destination alphas
    // 44 and 45 are kept.
    EXPECT_EQ((pixel{254, 127, 0, 44}), actual.at(0, 0));
    EXPECT_EQ((pixel{254, 127, 0, 45}), actual.at(1, 0));
}

TEST(Bitmap, GlyphMixesByCoverageAtEveryPlacement)
{
    const std::vector<int> coverage{0, 1, 128, 255, 77, 0};
    vesk_bitmap glyph = make_glyph(3, 2, coverage);
    const vesk_rgb fg{250, 30, 140};
    const vesk_rgb bg{12, 220, 66};
    const picture start = pattern(5, 4, 18);
    for (int x : placements(3, 5))
        for (int y : placements(2, 4)) {
            vesk_bitmap destination = make_bitmap(start);
            destination.DrawTextGlyph(glyph, x, y, fg, bg);
            picture expected = start;
            model_placement(3, 2, x, y, 5, 4, [&](int i, int j, int dx, int dy) {
                // Coverage is read row by row, matching the order in which make_glyph stored it.
                const int t = coverage[j * 3 + i];
                pixel &p = expected.at(dx, dy);
                // This branch mirrors the exact-background case for zero coverage. All other
                // coverage values go through mix.
                if (t == 0)
                    p = {bg.red, bg.green, bg.blue, p[3]};
                else
                    p = {mix(t, fg.red, bg.red), mix(t, fg.green, bg.green), mix(t, fg.blue, bg.blue), p[3]};
            });
            const picture actual = read_picture(destination);
            ASSERT_TRUE(actual == expected) << "at (" << x << ", " << y << "): " << describe(actual, expected);
        }
}

TEST(Bitmap, TransparentGlyphMixesIntoTheExistingColours)
{
    const std::vector<int> coverage{0, 1, 128, 255, 77, 0};
    vesk_bitmap glyph = make_glyph(3, 2, coverage);
    const vesk_rgb fg{250, 30, 140};
    const picture start = pattern(5, 4, 19);
    for (int x : placements(3, 5))
        for (int y : placements(2, 4)) {
            vesk_bitmap destination = make_bitmap(start);
            destination.DrawTextGlyphTransparent(glyph, x, y, fg);
            picture expected = start;
            model_placement(3, 2, x, y, 5, 4, [&](int i, int j, int dx, int dy) {
                const int t = coverage[j * 3 + i];
                pixel &p = expected.at(dx, dy);
                // With no background colour, zero coverage leaves the pixel untouched. Any other
                // coverage mixes the foreground into the existing colour.
                if (t != 0)
                    p = {mix(t, fg.red, p[0]), mix(t, fg.green, p[1]), mix(t, fg.blue, p[2]), p[3]};
            });
            const picture actual = read_picture(destination);
            ASSERT_TRUE(actual == expected) << "at (" << x << ", " << y << "): " << describe(actual, expected);
        }
}

TEST(Bitmap, GlyphColoursOutsideTheRangeKeepTheLowEightBits)
{
    vesk_bitmap glyph = make_glyph(2, 1, {0, 200});
    vesk_bitmap destination(2, 1);
    // At coverage 0 the background keeps its low eight bits: -1 becomes 255, 256 becomes 0 and
    // INT_MIN becomes 0. Alpha stays at the new bitmap's 255.
    destination.DrawTextGlyph(glyph, 0, 0, vesk_rgb{INT_MAX, -7, 1000}, vesk_rgb{-1, 256, INT_MIN});
    const picture actual = read_picture(destination);
    EXPECT_EQ((pixel{255, 0, 0, 255}), actual.at(0, 0));
    // This model works in long long so that INT_MAX and INT_MIN do not overflow. It then keeps the
    // low eight bits through unsigned char.
    auto mixed = [](long long t, long long over, long long under) {
        return static_cast<int>(static_cast<unsigned char>((t * over + (255 - t) * under) / 256));
    };
    EXPECT_EQ((pixel{mixed(200, INT_MAX, -1), mixed(200, -7, 256), mixed(200, 1000, INT_MIN), 255}),
              actual.at(1, 0));
}

// A font of three glyphs: 'A' 2 x 3 full coverage, 'b' 3 x 2 half, ' ' 1 x 4 none.
struct small_font {
    vesk_bitmap a = make_glyph(2, 3, std::vector<int>(6, 255));
    vesk_bitmap b = make_glyph(3, 2, std::vector<int>(6, 128));
    vesk_bitmap space = make_glyph(1, 4, std::vector<int>(4, 0));
    // The empty braces leave every entry null, so only the three characters assigned below have
    // glyphs.
    vesk_glyph_table table{};

    small_font()
    {
        table.glyphs['A'] = &a;
        table.glyphs['b'] = &b;
        table.glyphs[' '] = &space;
    }
};

TEST(Bitmap, TextDrawsGlyphsLeftToRightAndSkipsMissingOnes)
{
    small_font font;
    const picture start = pattern(12, 5, 20);
    vesk_bitmap drawn = make_bitmap(start);
    // 'x' has no glyph: it is skipped and the pen does not move.
    drawn.DrawText(font.table, "AxbA", 1, 1, vesk_rgb{255, 0, 0}, vesk_rgb{0, 0, 255});

    vesk_bitmap by_hand = make_bitmap(start);
    by_hand.DrawTextGlyph(font.a, 1, 1, vesk_rgb{255, 0, 0}, vesk_rgb{0, 0, 255});
    by_hand.DrawTextGlyph(font.b, 3, 1, vesk_rgb{255, 0, 0}, vesk_rgb{0, 0, 255});
    by_hand.DrawTextGlyph(font.a, 6, 1, vesk_rgb{255, 0, 0}, vesk_rgb{0, 0, 255});
    EXPECT_PICTURE(read_picture(drawn), read_picture(by_hand));
    // This guards against both drawings being trivially equal because neither touched the bitmap.
    EXPECT_NE(read_picture(drawn), start);
}

TEST(Bitmap, CharacterCodesAbove127UseTheirLowSevenBits)
{
    small_font font;
    const picture start = pattern(6, 4, 21);
    vesk_bitmap high = make_bitmap(start);
    // 'A' | 0x80 and 'b' | 0x80 must select the same glyphs as plain "Ab".
    const char text[] = {static_cast<char>('A' | 0x80), static_cast<char>('b' | 0x80), '\0'};
    high.DrawText(font.table, text, 0, 0, vesk_rgb{9, 8, 7}, vesk_rgb{1, 2, 3});
    vesk_bitmap plain = make_bitmap(start);
    plain.DrawText(font.table, "Ab", 0, 0, vesk_rgb{9, 8, 7}, vesk_rgb{1, 2, 3});
    EXPECT_PICTURE(read_picture(high), read_picture(plain));
}

TEST(Bitmap, TextThatCannotShowDrawsNothing)
{
    small_font font;
    const picture start = pattern(6, 4, 22);
    vesk_bitmap bitmap = make_bitmap(start);
    bitmap.DrawText(font.table, nullptr, 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    // x = 7 and y = 5 lie just past the 6 x 4 bitmap. The extremes check overflow in the pen and
    // the clipping.
    bitmap.DrawText(font.table, "AAA", 7, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawText(font.table, "AAA", 0, 5, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawText(font.table, "AAA", INT_MAX, INT_MAX, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawText(font.table, "AAA", INT_MIN, INT_MIN, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawText(font.table, "", 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawTextTransparent(font.table, nullptr, 0, 0, vesk_rgb{1, 1, 1});
    bitmap.DrawTextTransparent(font.table, "AAA", 7, 0, vesk_rgb{1, 1, 1});
    bitmap.DrawTextTransparent(font.table, "AAA", 0, 5, vesk_rgb{1, 1, 1});
    EXPECT_PICTURE(read_picture(bitmap), start);
}

TEST(Bitmap, TextPartlyOffTheEdgesIsCut)
{
    small_font font;
    const picture start = pattern(4, 3, 23);
    for (int x : {-5, -3, -1, 0, 2, 4})
        for (int y : {-3, -1, 0, 2, 3}) {
            vesk_bitmap drawn = make_bitmap(start);
            // The pen advances by each glyph's width, 2, 3, 2, 1 and 3, so the string spans 11
            // columns from x.
            drawn.DrawText(font.table, "AbA b", x, y, vesk_rgb{255, 255, 0}, vesk_rgb{0, 64, 0});
            vesk_bitmap by_hand = make_bitmap(start);
            int pen = x;
            for (vesk_bitmap *glyph : {&font.a, &font.b, &font.a, &font.space, &font.b}) {
                by_hand.DrawTextGlyph(*glyph, pen, y, vesk_rgb{255, 255, 0}, vesk_rgb{0, 64, 0});
                pen += glyph->GetWidth();
            }
            EXPECT_PICTURE(read_picture(drawn), read_picture(by_hand)) << " at " << x << ", " << y;
        }
}

TEST(Bitmap, TransparentTextKeepsUncoveredPixels)
{
    small_font font;
    const picture start = pattern(8, 4, 24);
    vesk_bitmap drawn = make_bitmap(start);
    // The space glyph is 1 wide with zero coverage. 'A' therefore lands at column 1 and 'b' at
    // column 3.
    drawn.DrawTextTransparent(font.table, " Ab", 0, 0, vesk_rgb{100, 0, 200});
    vesk_bitmap by_hand = make_bitmap(start);
    by_hand.DrawTextGlyphTransparent(font.a, 1, 0, vesk_rgb{100, 0, 200});
    by_hand.DrawTextGlyphTransparent(font.b, 3, 0, vesk_rgb{100, 0, 200});
    const picture actual = read_picture(drawn);
    EXPECT_PICTURE(actual, read_picture(by_hand));
    // The space glyph covers nothing: column 0 is as it was.
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(start.at(0, y), actual.at(0, y));
}

TEST(Bitmap, TextExtentSumsWidthsAndTakesTheLastHeight)
{
    small_font font;
    vesk_bitmap bitmap(4, 4);
    int width = -1, height = -1;
    // The widths add up as 2 for 'A', 1 for the space and 3 for 'b'.
    bitmap.GetTextExtent(font.table, "A b", &width, &height);
    EXPECT_EQ(2 + 1 + 3, width);
    EXPECT_EQ(2, height); // of 'b', the last glyph, not the tallest
    // '\x01' and 'x' have no glyphs and are skipped. The width is 3 + 2 = 5, and the height 3
    // comes from 'A', the last glyph found.
    bitmap.GetTextExtent(font.table, "bA\x01x", &width, &height);
    EXPECT_EQ(5, width);
    EXPECT_EQ(3, height);
    // When no glyph is found, both outputs are set to 0.
    bitmap.GetTextExtent(font.table, "xyz", &width, &height);
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, height);
    bitmap.GetTextExtent(font.table, "", &width, &height);
    EXPECT_EQ(0, width);
    EXPECT_EQ(0, height);
}

TEST(Bitmap, TextExtentOfNoTextStoresNothing)
{
    small_font font;
    vesk_bitmap bitmap(4, 4);
    int width = 17, height = 19;
    // A null text leaves both outputs untouched. A null output pointer is skipped on its own while
    // the other output is still stored.
    bitmap.GetTextExtent(font.table, nullptr, &width, &height);
    EXPECT_EQ(17, width);
    EXPECT_EQ(19, height);
    bitmap.GetTextExtent(font.table, "Ab", nullptr, &height);
    EXPECT_EQ(2, height);
    bitmap.GetTextExtent(font.table, "Ab", &width, nullptr);
    EXPECT_EQ(5, width);
}

// ---------------------------------------------------------------- images

wxImage load_background_picture()
{
    wxImage image;
    // TEST_SOURCE_DIR is joined to the literal at compile time, so the path is fixed when the test
    // is built.
    EXPECT_TRUE(image.LoadFile(TEST_SOURCE_DIR "/../resources/background.png", wxBITMAP_TYPE_PNG));
    return image;
}

TEST(Bitmap, BackgroundPictureDecodesToItsSize)
{
    const wxImage image = load_background_picture();
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(480, image.GetWidth());
    EXPECT_EQ(300, image.GetHeight());
}

TEST(Bitmap, ImageWithAlphaConvertsByteForByteInRedGreenBlueAlphaOrder)
{
    wxImage image = load_background_picture();
    ASSERT_TRUE(image.IsOk());
    // The toolkit's PNG decoder drops an alpha channel that is opaque
    // throughout; the picture gets one back before conversion.
    if (!image.HasAlpha())
        image.InitAlpha();
    // Some alpha values of every kind, which the conversion must keep as they are.
    image.SetAlpha(0, 0, 0);
    image.SetAlpha(1, 0, 77);
    image.SetAlpha(479, 299, 128);
    vesk_bitmap bitmap(image);
    ASSERT_TRUE(bitmap.IsOk());
    ASSERT_TRUE(bitmap.HasAlpha());
    vesk_pixel_access access(bitmap);
    ASSERT_TRUE(access.ok());
    ASSERT_EQ(480, access.width);
    ASSERT_EQ(300, access.height);
    int mismatches = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 480; ++x) {
            // Each pixel takes four bytes in red, green, blue, alpha order, starting at row(y) + x
            // * 4.
            const unsigned char *p = access.row(y) + x * 4;
            mismatches += p[0] != image.GetRed(x, y) || p[1] != image.GetGreen(x, y) ||
                          p[2] != image.GetBlue(x, y) || p[3] != image.GetAlpha(x, y);
        }
    EXPECT_EQ(0, mismatches);
    // Byte 7 of row 0 is the alpha of pixel (1, 0), since 1 * 4 + 3 = 7.
    EXPECT_EQ(77, access.row(0)[7]);
    EXPECT_EQ(0, access.row(0)[3]);
}

TEST(Bitmap, BackgroundPictureDrawnWithAlphaOverAnyContent)
{
    wxImage image = load_background_picture();
    ASSERT_TRUE(image.IsOk());
    image.InitAlpha();
    image.SetAlpha(10, 10, 100);
    vesk_bitmap picture_bitmap(image);
    vesk_bitmap window_bitmap(480, 300);
    // The background is magenta. The expected pixels take no part of it: the colour is the image
    // scaled by its alpha, and alpha stays 255 from Clear.
    window_bitmap.Clear(vesk_rgb{255, 0, 255});
    window_bitmap.DrawBitmapUseAlpha(picture_bitmap, 0, 0);
    const picture actual = read_picture(window_bitmap);
    int mismatches = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 480; ++x) {
            const int a = image.GetAlpha(x, y);
            // Even an opaque pixel is scaled by 255 >> 8, so each channel can drop by one.
            const pixel expected{(image.GetRed(x, y) * a) >> 8, (image.GetGreen(x, y) * a) >> 8,
                                 (image.GetBlue(x, y) * a) >> 8, 255};
            mismatches += actual.at(x, y) != expected;
        }
    EXPECT_EQ(0, mismatches);
}

TEST(Bitmap, ImageWithoutAlphaGivesABitmapNothingDrawsOnOrFrom)
{
    wxImage image(4, 3);
    image.SetRGB(wxRect(0, 0, 4, 3), 10, 20, 30);
    ASSERT_FALSE(image.HasAlpha());
    // Converting an image without alpha gives a valid bitmap without alpha. Every drawing routine
    // below is expected to refuse it.
    vesk_bitmap plain(image);
    ASSERT_TRUE(plain.IsOk());
    EXPECT_FALSE(plain.HasAlpha());
    small_font font;
    vesk_bitmap other = make_bitmap(pattern(4, 3, 25));
    const picture other_start = read_picture(other);

    test::captured_log log;
    // debug_level 2 turns failure reports on. SetPixel has no line in the expected log, so it is
    // expected to fail silently.
    debug_level = 2;
    plain.ClearAlpha();
    plain.Clear(vesk_rgb{1, 1, 1});
    plain.DrawFilledRectangle(0, 0, 3, 3, vesk_rgb{1, 1, 1});
    plain.SetPixel(1, 1, vesk_rgb{1, 1, 1});
    plain.DrawBitmapIgnoreAlpha(other, 0, 0);
    plain.DrawBitmapUseAlpha(other, 0, 0);
    plain.DrawTextGlyph(font.a, 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    plain.DrawTextGlyphTransparent(font.a, 0, 0, vesk_rgb{1, 1, 1});
    other.DrawBitmapIgnoreAlpha(plain, 0, 0);
    other.DrawBitmapUseAlpha(plain, 0, 0);
    other.DrawTextGlyph(plain, 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    other.DrawTextGlyphTransparent(plain, 0, 0, vesk_rgb{1, 1, 1});

    // The first seven lines come from plain as the destination and the last four from plain as the
    // source, in the order of the calls.
    EXPECT_EQ("Error in vesk_bitmap::ClearAlpha(), pixel data failed?\n"
              "Error in vesk_bitmap::Clear(), pixel data failed?\n"
              "Error in vesk_bitmap::DrawFilledRectangle(), pixel data failed?\n"
              "Error in vesk_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n"
              "Error in vesk_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n"
              "Error in vesk_bitmap::DrawTextGlyph(), pixel data dest failed?\n"
              "Error in vesk_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n"
              "Error in vesk_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n"
              "Error in vesk_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n"
              "Error in vesk_bitmap::DrawTextGlyph(), pixel data src failed?\n"
              "Error in vesk_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n",
              log.text());
    EXPECT_PICTURE(read_picture(other), other_start);
    // plain still holds the colour the image was filled with, so no refused call changed it.
    const wxImage after = plain.ConvertToImage();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(10, after.GetRed(x, y));
            EXPECT_EQ(20, after.GetGreen(x, y));
            EXPECT_EQ(30, after.GetBlue(x, y));
        }
}

TEST(Bitmap, TextOnABitmapWithoutAlphaReportsEachGlyph)
{
    wxImage image(4, 3);
    vesk_bitmap plain(image);
    small_font font;
    test::captured_log log;
    debug_level = 2;
    // DrawText and DrawTextTransparent report through the per-glyph routines, one line for each
    // glyph drawn.
    plain.DrawText(font.table, "A", 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    plain.DrawTextTransparent(font.table, "A", 0, 0, vesk_rgb{1, 1, 1});
    EXPECT_EQ("Error in vesk_bitmap::DrawTextGlyph(), pixel data dest failed?\n"
              "Error in vesk_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n",
              log.text());
}

TEST(Bitmap, FailedPixelAccessIsSilentAtDebugLevelOne)
{
    wxImage image(4, 3);
    vesk_bitmap plain(image);
    vesk_bitmap other(2, 2);
    test::captured_log log;
    // debug_level is not raised here. The same failures that are reported at level 2 are expected
    // to log nothing.
    plain.Clear(vesk_rgb{1, 1, 1});
    plain.DrawBitmapUseAlpha(other, 0, 0);
    other.DrawBitmapUseAlpha(plain, 0, 0);
    EXPECT_EQ("", log.text());
}

TEST(Bitmap, NothingIsReportedWhenTheAccessWorks)
{
    small_font font;
    vesk_bitmap bitmap(8, 8);
    test::captured_log log;
    // Even at level 3, routines whose pixel access succeeds are expected to log nothing.
    debug_level = 3;
    bitmap.ClearAlpha();
    bitmap.Clear(vesk_rgb{1, 1, 1});
    bitmap.DrawFilledRectangle(0, 0, 3, 3, vesk_rgb{1, 1, 1});
    bitmap.DrawBitmapIgnoreAlpha(font.a, 1, 1);
    bitmap.DrawBitmapUseAlpha(font.b, 1, 1);
    bitmap.DrawText(font.table, "Ab", 0, 0, vesk_rgb{1, 1, 1}, vesk_rgb{2, 2, 2});
    bitmap.DrawTextTransparent(font.table, "Ab", 0, 0, vesk_rgb{1, 1, 1});
    EXPECT_EQ("", log.text());
}

} // namespace
