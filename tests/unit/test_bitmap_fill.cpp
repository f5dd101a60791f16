// The bitmap's shape primitives, pixel by pixel: each is compared over the
// whole destination with a plain model that walks every step of the shape
// (however far outside the bitmap) and keeps the pixels that land inside, at
// placements all around the edges, so nothing lands outside (and, under
// AddressSanitizer, nothing outside the pixel array). A few scenes are also
// compared with small reference pictures kept in golden/.
//
// Set VESK_WRITE_GOLDEN=1 to rewrite the reference pictures from the current
// drawing (then look at them before keeping them).
#include "common/bitmap_picture.h"
#include "common/log_capture.h"

#include "support/env/debug_log.h"
#include "support/gfx/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using test::describe;
using test::make_bitmap;
using test::picture;
using test::pixel;
using test::read_picture;

// Every pixel different, alpha below 255, so stray writes show.
picture pattern(int width, int height)
{
    // Pixels are appended row by row with x running fastest; (1, 0), for example, gets 42, 9, 11
    // with alpha 45. Alpha is taken modulo 250, so it stays between 0 and 249, and a primitive
    // that makes a pixel opaque or touches its alpha changes it visibly.
    picture result{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            result.pixels.push_back({(x * 37 + 5) & 255, (y * 53 + 9) & 255, (x * 11 + y * 7) & 255,
                                     (x * 5 + y * 29 + 40) % 250});
    return result;
}

// ---------------------------------------------------------------- models
// Each walks its shape step by step with no regard for the bitmap's edges.

void model_line(picture &out, long long x0, long long y0, long long x1, long long y1, vesk_rgb colour)
{
    // A zero-length segment lights exactly its one point.
    if (x0 == x1 && y0 == y1) {
        out.set(x0, y0, colour);
        return;
    }
    const long long dx = std::llabs(x0 - x1), dy = std::llabs(y0 - y1);
    // A segment strictly wider than tall walks along x; a tie, such as a 45-degree diagonal, walks
    // along y. Each branch first swaps the ends so the walk runs toward the larger major
    // coordinate, which makes a line drawn either way round set the same pixels.
    if (dx > dy) {
        if (x0 > x1) {
            std::swap(x0, x1);
            std::swap(y0, y1);
        }
        // err starts at half the major length and loses the minor length per step; each time it
        // goes negative the minor coordinate moves by one and err regains the major length. Trace
        // (0,0)-(4,1): dx 4, dy 1, err 2; the walk sets (0,0), (1,0), (2,0), err then reaches -1,
        // and it goes on with (3,1), (4,1).
        long long err = dx >> 1, y = y0;
        for (long long x = x0; x <= x1; ++x) {
            out.set(x, y, colour);
            err -= dy;
            if (err < 0) {
                err += dx;
                // The minor direction is read after the swap, so it points from the left end
                // toward the right one.
                y += y1 < y0 ? -1 : 1;
            }
        }
    } else {
        if (y0 > y1) {
            std::swap(x0, x1);
            std::swap(y0, y1);
        }
        // The same walk with the axes exchanged, running toward increasing y.
        long long err = dy >> 1, x = x0;
        for (long long y = y0; y <= y1; ++y) {
            out.set(x, y, colour);
            err -= dx;
            if (err < 0) {
                err += dy;
                x += x1 < x0 ? -1 : 1;
            }
        }
    }
}

// Unlike model_line, this walk never swaps its ends. It starts at (x0, y0) in c0 and takes major +
// 1 steps toward (x1, y1), so reversing a gradient line also reverses its colours.
void model_gradient_line(picture &out, long long x0, long long y0, long long x1, long long y1, vesk_rgb c0,
                         vesk_rgb c1)
{
    const long long adx = std::llabs(x1 - x0), ady = std::llabs(y1 - y0);
    const long long major = std::max(adx, ady), minor = std::min(adx, ady);
    // On a tie the walk runs along y; the error term then reaches zero on every step, so both
    // coordinates move each time and the result is a plain diagonal.
    const bool x_major = adx > ady;
    const long long sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
    // Channels are carried in 8.8 fixed point, and each step is the difference divided by major +
    // 1, so the last pixel gets c0 plus major steps and never reaches c1. Trace (7,0) to (0,0), 0
    // to 240: major 7, step 7680, which is 30 units, so the pixel at x = 0 gets 210.
    long long r = c0.red * 256LL, g = c0.green * 256LL, b = c0.blue * 256LL;
    const long long rs = (c1.red * 256LL - r) / (major + 1), gs = (c1.green * 256LL - g) / (major + 1),
                    bs = (c1.blue * 256LL - b) / (major + 1);
    // err starts at minus half the major length and gains the minor length per step; at zero or
    // above, the minor coordinate moves and err loses the major length. The pixel is set before
    // this update, so this walk can choose pixels model_line does not: for (0,0)-(4,1) it sets
    // (2,1) where model_line sets (2,0).
    long long err = -(major / 2), x = x0, y = y0;
    for (long long k = 0; k <= major; ++k) {
        // r >> 8 keeps the whole part. The truncated step never overshoots, so r stays between the
        // two ends' scaled values and is never negative.
        out.set(x, y, vesk_rgb{static_cast<int>(r >> 8), static_cast<int>(g >> 8), static_cast<int>(b >> 8)});
        err += minor;
        if (err >= 0) {
            (x_major ? y : x) += x_major ? sy : sx;
            err -= major;
        }
        (x_major ? x : y) += x_major ? sx : sy;
        r += rs;
        g += gs;
        b += bs;
    }
}

// Fills one run per row from cy - r to cy + r, with half-width floor(sqrt(r * (r + 1) - dy * dy)).
// For r = 2 the terms are 6, 5 and 2 for dy = 0, 1 and 2, which gives widths 5, 5 and 3 and the
// rows 3, 5, 5, 5, 3. For r = 1 they give 3, 3, 3, a square.
void model_circle(picture &out, long long cx, long long cy, long long r, vesk_rgb colour)
{
    // A negative radius counts as zero, which lights only the centre.
    r = std::max(r, 0LL);
    for (long long y = cy - r; y <= cy + r; ++y) {
        // long long keeps r * (r + 1) from overflowing for radii up to INT_MAX.
        const long long e = std::max(r * (r + 1) - (y - cy) * (y - cy), 0LL);
        // The value is rounded to float before the square root, so for large radii the half-width
        // follows float rounding rather than exact arithmetic.
        const auto half = static_cast<long long>(std::sqrt(static_cast<double>(static_cast<float>(e))));
        // Discs go through fill, while lines and gradients go through set. The extreme-case disc
        // test finds drawn disc pixels at alpha 255 on a pattern whose alpha stays below 255.
        for (long long x = cx - half; x <= cx + half; ++x)
            out.fill(x, y, colour);
    }
}

// across: the colour changes from column to column, else from row to row.
void model_gradient_rectangle(picture &out, long long x0, long long y0, long long x1, long long y1, vesk_rgb c0,
                              vesk_rgb c1, bool across)
{
    // Corners may come in either order; after the swaps x0 <= x1 and y0 <= y1.
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    // n counts every line of the gradient, visible or not, and the step divides by n + 1. acc
    // advances before each line is drawn, so the k-th visible line gets c0 plus k + 1 steps and
    // neither end colour appears. For a single line the step is half the difference, which gives
    // the middle colour.
    const long long n = across ? x1 - x0 + 1 : y1 - y0 + 1;
    long long acc[3] = {c0.red * 256LL, c0.green * 256LL, c0.blue * 256LL};
    const long long step[3] = {(c1.red * 256LL - acc[0]) / (n + 1), (c1.green * 256LL - acc[1]) / (n + 1),
                               (c1.blue * 256LL - acc[2]) / (n + 1)};
    // Only lines inside the bitmap are visited, and acc starts from c0 at the first of them, so
    // lines cut away above or to the left do not advance the shade. Working in long long keeps
    // corners at INT_MIN and INT_MAX from overflowing and from running billions of iterations.
    const long long first = std::max(across ? x0 : y0, 0LL);
    const long long last = std::min(across ? x1 : y1, static_cast<long long>(across ? out.width : out.height) - 1);
    for (long long line = first; line <= last; ++line) {
        for (int c = 0; c < 3; ++c)
            acc[c] += step[c];
        const vesk_rgb colour{static_cast<int>((acc[0] >> 8) & 255), static_cast<int>((acc[1] >> 8) & 255),
                              static_cast<int>((acc[2] >> 8) & 255)};
        const long long other_first = std::max(across ? y0 : x0, 0LL);
        const long long other_last = std::min(across ? y1 : x1, static_cast<long long>(across ? out.height : out.width));
        for (long long other = other_first; other <= other_last; ++other)
            out.set(across ? line : other, across ? other : line, colour);
    }
}

// The scanline fill as described for the primitive, every scanline of the
// polygon, with plain vectors.
void model_polygon(picture &out, const std::vector<vesk_point> &points, long long ox, long long oy, vesk_rgb outline,
                   vesk_rgb fill)
{
    // One non-horizontal side: its top and bottom rows, the x where it crosses the current row,
    // and slope, the change in x per row. armed stays zero until the side has been met on one row,
    // and a side takes part in pairing only from its second row on.
    struct edge {
        long long top, bottom;
        int armed;
        double slope, x;
    };
    // At least one point is needed, since lo and hi start from the last vertex.
    const size_t n = points.size();
    auto px = [&](size_t i) { return points[i].x + ox; };
    auto py = [&](size_t i) { return points[i].y + oy; };
    std::vector<edge> edges;
    long long lo = py(n - 1), hi = lo;
    for (size_t i = 0; i < n; ++i) {
        // Each vertex is joined to the one before it, and the first closes onto the last.
        const size_t j = i == 0 ? n - 1 : i - 1;
        // Horizontal sides are left out of the fill; they still appear through the outline drawn
        // at the end.
        if (py(i) == py(j))
            continue;
        // Each side is stored top-down whatever its order in the list, with x starting at the
        // upper vertex and moving by slope per row. The side from (1,1) to (9,3), for example, has
        // slope 4.
        const size_t up = py(i) < py(j) ? i : j, down = up == i ? j : i;
        edges.push_back({py(up), py(down), 0, double(px(down) - px(up)) / double(py(down) - py(up)), double(px(up))});
        lo = std::min(lo, py(up));
        hi = std::max(hi, py(down));
    }
    auto by_x = [](const edge &a, const edge &b) { return a.x < b.x; };
    // Sides are kept in x order. Stable sorting leaves sides with equal x in their earlier order,
    // and that order decides which sides pair up where they meet.
    std::stable_sort(edges.begin(), edges.end(), by_x);
    // Rows run from the highest top to the lowest bottom of any side. When every vertex lies on
    // one row there are no sides, and this is a single row with nothing to pair.
    for (long long y = lo; y <= hi; ++y) {
        bool open = false;
        long long xl = 0;
        // Sides that have begun are paired in x order: the first opens a span and the next closes
        // it, filling from the first x to its own, both truncated toward zero, so -2.5 becomes -2.
        // A side on its first row only arms itself, so that row is filled by the other sides
        // alone.
        for (edge &e : edges) {
            if (e.top > y)
                continue;
            if (!e.armed) {
                e.armed = 1;
                continue;
            }
            if (!open) {
                open = true;
                xl = static_cast<long long>(e.x);
            } else {
                open = false;
                model_line(out, xl, y, static_cast<long long>(e.x), y, fill);
            }
        }
        // Sides whose bottom is this row are dropped. The others that have begun move to the next
        // row with x advanced by one slope. Sides not yet reached keep their top and starting x.
        std::vector<edge> kept;
        for (edge e : edges) {
            if (e.bottom < y + 1)
                continue;
            if (e.top < y + 1) {
                e.top = y + 1;
                e.x += e.slope;
            }
            kept.push_back(e);
        }
        edges = kept;
        // Advancing can reorder sides that cross, so the list is sorted again before the next row.
        std::stable_sort(edges.begin(), edges.end(), by_x);
    }
    // The outline goes on last, over the fill, so outline pixels always show the outline colour.
    for (size_t i = 0; i < n; ++i) {
        const size_t j = i == 0 ? n - 1 : i - 1;
        model_line(out, px(i), py(i), px(j), py(j), outline);
    }
}

// Offsets that put a shape of the given size across each edge of a side.
std::vector<int> offsets_across(int shape_side, int bitmap_side)
{
    std::vector<int> result;
    // Runs from two beyond a shape lying wholly before the edge to two beyond the far edge, one
    // step at a time. A 3-wide shape on 9 columns gets offsets -5 to 11, 17 placements: outside,
    // across the near edge, inside, across the far edge and outside again.
    for (int offset = -shape_side - 2; offset <= bitmap_side + 2; ++offset)
        result.push_back(offset);
    return result;
}

// Registered during static initialisation, so googletest sets the environment up before any test
// runs; googletest takes ownership of the object.
const auto *const toolkit = ::testing::AddGlobalTestEnvironment(new test::toolkit_environment);

// Three distinct colours, so outline, fill and background can be told apart; the tests also spell
// ink as the literal pixel {10, 200, 30, 255}.
constexpr vesk_rgb red{255, 0, 0};
constexpr vesk_rgb ink{10, 200, 30};
constexpr vesk_rgb paper{240, 60, 90};

// ---------------------------------------------------------------- discs

// Lengths of the filled runs of each row, top to bottom, for rows holding any.
std::vector<int> run_lengths(const picture &content, vesk_rgb colour)
{
    // Counts the opaque pixels of the colour in each row rather than contiguous runs; for a disc,
    // whose rows are single runs, the two are the same.
    const pixel wanted{colour.red, colour.green, colour.blue, 255};
    std::vector<int> result;
    for (int y = 0; y < content.height; ++y) {
        int count = 0;
        for (int x = 0; x < content.width; ++x)
            count += content.at(x, y) == wanted;
        if (count > 0)
            result.push_back(count);
    }
    return result;
}

// Each disc is centred at (8,8) on a cleared 16 x 16 bitmap, so no row is cut. The centre pixel
// must be lit for every radius, including a negative one.
TEST(BitmapFill, DiscRowsFollowTheRadius)
{
    const struct {
        int radius;
        std::vector<int> rows;
    } cases[] = {
        {-5, {1}}, {0, {1}}, {1, {3, 3, 3}}, {2, {3, 5, 5, 5, 3}}, {3, {3, 5, 7, 7, 7, 5, 3}},
    };
    for (const auto &c : cases) {
        vesk_bitmap bitmap(16, 16);
        bitmap.Clear(vesk_rgb{0, 0, 0});
        bitmap.DrawFilledCircle(8, 8, c.radius, red);
        const picture content = read_picture(bitmap);
        EXPECT_EQ(c.rows, run_lengths(content, red)) << "radius " << c.radius;
        EXPECT_EQ((pixel{255, 0, 0, 255}), content.at(8, 8));
    }
}

// The disc's bounding box is placed at each offset, so its centre is offset + radius. Radius 12
// gives a disc wider than the 9 x 7 bitmap, which cuts all four edges at once.
TEST(BitmapFill, DiscsAreCutAtEveryEdge)
{
    const picture start = pattern(9, 7);
    for (int radius : {0, 1, 2, 4, 12})
        for (int cy : offsets_across(2 * radius + 1, 7))
            for (int cx : offsets_across(2 * radius + 1, 9)) {
                vesk_bitmap bitmap = make_bitmap(start);
                bitmap.DrawFilledCircle(cx + radius, cy + radius, radius, ink);
                picture expected = start;
                model_circle(expected, cx + radius, cy + radius, radius, ink);
                EXPECT_PICTURE(read_picture(bitmap), expected) << "radius " << radius << " at " << cx << "," << cy;
            }
}

// Only counts are checked, because the model would have to walk about 2^32 rows at these radii.
// With the centre x at INT_MIN, a half-width of 2^31 reaches exactly column 0, so each of the five
// rows lights one pixel; with the centre x at INT_MAX the run reaches column -1, so all 30 pixels
// are lit.
TEST(BitmapFill, DiscsAtExtremesDrawOnlyWhatFalls)
{
    const struct {
        int cx, cy, radius;
        int filled;  // pixels of the 6 x 5 bitmap filled
    } cases[] = {
        // r * (r + 1) - d * d rounds to 2^62 as a float: half-widths of 2^31.
        {INT_MAX, 2, INT_MAX, 30},       {INT_MIN, 2, INT_MAX, 5},        {0, 0, INT_MAX, 30},
        {INT_MAX, INT_MAX, INT_MAX, 0},  {INT_MIN, INT_MIN, INT_MAX, 0},
        {INT_MIN, 2, 5, 0},              {INT_MAX, 2, 5, 0},              {2, INT_MIN, 5, 0},
        {2, INT_MAX, 5, 0},              {INT_MAX, INT_MIN, INT_MAX, 0},
    };
    for (const auto &c : cases) {
        vesk_bitmap bitmap = make_bitmap(pattern(6, 5));
        bitmap.DrawFilledCircle(c.cx, c.cy, c.radius, ink);
        const picture content = read_picture(bitmap);
        const long filled = std::count(content.pixels.begin(), content.pixels.end(), pixel{10, 200, 30, 255});
        EXPECT_EQ(c.filled, filled) << c.cx << "," << c.cy << " r " << c.radius;
    }
}

// ---------------------------------------------------------------- gradient rectangles

TEST(BitmapFill, OneLineGradientIsTheMiddleColour)
{
    // A single line takes one step of half the difference, so the expected colour here is red 100,
    // green 50 and blue 155.
    const vesk_rgb from{0, 100, 255}, to{200, 0, 55};
    const vesk_rgb middle{from.red + (to.red - from.red) / 2, from.green + (to.green - from.green) / 2,
                          from.blue + (to.blue - from.blue) / 2};
    for (bool across : {true, false}) {
        vesk_bitmap bitmap(8, 8);
        bitmap.Clear(vesk_rgb{1, 2, 3});
        if (across)
            bitmap.DrawXGradientRectangle(3, 1, 3, 6, from, to);
        else
            bitmap.DrawYGradientRectangle(1, 3, 6, 3, from, to);
        const picture content = read_picture(bitmap);
        EXPECT_EQ((pixel{middle.red, middle.green, middle.blue, 255}), content.at(3, 3)) << across;
    }
}

// The end colour is never reached; the start colour is passed at once as long
// as a step is at least one whole unit (up to 254 lines from 0 to 255).
TEST(BitmapFill, GradientsNeverDrawTheirEndColours)
{
    // From 0 to 255 the step is 65280 / (length + 1). At 254 lines that is 256, so the first pixel
    // is 1; at 255 lines it is 255, so the first pixel is 0. Only red is checked, and the pixels
    // are read along the gradient, so they must never decrease.
    const vesk_rgb from{0, 0, 0}, to{255, 255, 255};
    for (int length : {1, 2, 3, 7, 20, 64, 254, 255, 256, 300, 1000})
        for (bool across : {true, false}) {
            vesk_bitmap bitmap(across ? length : 1, across ? 1 : length);
            if (across)
                bitmap.DrawXGradientRectangle(0, 0, length - 1, 0, from, to);
            else
                bitmap.DrawYGradientRectangle(0, 0, 0, length - 1, from, to);
            const picture content = read_picture(bitmap);
            int previous = -1;
            for (const pixel &p : content.pixels) {
                if (length <= 254) {
                    EXPECT_NE(0, p[0]) << length;
                }
                EXPECT_NE(255, p[0]) << length;
                EXPECT_LE(previous, p[0]) << length;
                previous = p[0];
            }
        }
}

TEST(BitmapFill, GradientsStartAfreshAtTheFirstVisibleLine)
{
    // Ten columns from x = -5: the five cut away do not advance the shade.
    vesk_bitmap bitmap(10, 2);
    // The model's step is 110 * 256 / 11 = 2560, ten units per column, counted from column 0.
    bitmap.DrawXGradientRectangle(-5, 0, 4, 1, vesk_rgb{0, 0, 0}, vesk_rgb{110, 110, 110});
    const picture content = read_picture(bitmap);
    EXPECT_EQ(10, content.at(0, 0)[0]);
    EXPECT_EQ(50, content.at(4, 0)[0]);
}

TEST(BitmapFill, GradientRectanglesAreCutAtEveryEdgeAndKeepAlpha)
{
    const picture start = pattern(9, 7);
    const vesk_rgb from{250, 5, 100}, to{3, 240, 100};
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {4, 3}, {12, 10}};
    for (const auto &size : sizes)
        for (bool across : {true, false})
            for (int y : offsets_across(size.height, 7))
                for (int x : offsets_across(size.width, 9)) {
                    vesk_bitmap bitmap = make_bitmap(start);
                    // Corners given the wrong way round.
                    const int x1 = x + size.width - 1, y1 = y + size.height - 1;
                    // The far corner is given first, so the primitive must order the corners the
                    // same way the model does after its swaps.
                    if (across)
                        bitmap.DrawXGradientRectangle(x1, y1, x, y, from, to);
                    else
                        bitmap.DrawYGradientRectangle(x1, y1, x, y, from, to);
                    picture expected = start;
                    model_gradient_rectangle(expected, x, y, x1, y1, from, to, across);
                    EXPECT_PICTURE(read_picture(bitmap), expected)
                        << size.width << "x" << size.height << " at " << x << "," << y << " across " << across;
                }
}

TEST(BitmapFill, GradientRectanglesAtExtremesCoverTheBitmap)
{
    // Each set of corners spans more than 65280 lines along the gradient, so the truncated step is
    // zero and every covered pixel is expected black. With the third set, only columns 0 to 3 are
    // covered when the gradient runs across.
    const int corners[][4] = {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MAX, INT_MAX, INT_MIN, INT_MIN},
                              {INT_MIN, 0, 3, INT_MAX}};
    for (const auto &c : corners)
        for (bool across : {true, false}) {
            vesk_bitmap bitmap = make_bitmap(pattern(6, 5));
            if (across)
                bitmap.DrawXGradientRectangle(c[0], c[1], c[2], c[3], vesk_rgb{0, 0, 0}, vesk_rgb{255, 255, 255});
            else
                bitmap.DrawYGradientRectangle(c[0], c[1], c[2], c[3], vesk_rgb{0, 0, 0}, vesk_rgb{255, 255, 255});
            picture expected = pattern(6, 5);
            model_gradient_rectangle(expected, c[0], c[1], c[2], c[3], vesk_rgb{0, 0, 0}, vesk_rgb{255, 255, 255},
                                     across);
            EXPECT_PICTURE(read_picture(bitmap), expected);
        }
}

// ---------------------------------------------------------------- lines

struct segment {
    int x0, y0, x1, y1;
};

// Lines of every slope through and around a 9 x 7 bitmap.
std::vector<segment> line_cases()
{
    // 10 x 6 x 10 x 7 = 4200 segments, with ends outside, on and inside each edge of a 9 x 7
    // bitmap. They include horizontal, vertical, diagonal and zero-length segments.
    std::vector<segment> result;
    const int ends[] = {-12, -3, -1, 0, 2, 5, 6, 8, 9, 15};
    for (int x0 : ends)
        for (int y0 : {-4, 0, 3, 6, 7, 11})
            for (int x1 : ends)
                for (int y1 : {-9, -1, 1, 4, 6, 7, 13})
                    result.push_back({x0, y0, x1, y1});
    return result;
}

TEST(BitmapFill, LinesMatchTheirWalkEverywhere)
{
    const picture start = pattern(9, 7);
    for (const segment &s : line_cases()) {
        // Every segment starts from a fresh copy of the pattern, so the check covers the pixels
        // off the walk as well.
        vesk_bitmap bitmap = make_bitmap(start);
        bitmap.DrawLine(s.x0, s.y0, s.x1, s.y1, ink);
        picture expected = start;
        model_line(expected, s.x0, s.y0, s.x1, s.y1, ink);
        EXPECT_PICTURE(read_picture(bitmap), expected) << s.x0 << "," << s.y0 << " - " << s.x1 << "," << s.y1;
    }
}

TEST(BitmapFill, LinesAreTheSameEitherWayRound)
{
    // Only the plain line is compared: model_line swaps its ends, while the gradient walk always
    // runs from its first point.
    const segment cases[] = {{5, 5, 0, 0}, {7, 1, 0, 4}, {2, 6, 3, 0}, {0, 3, 8, 3}, {4, 6, 4, 0}, {-3, 9, 11, -2}};
    for (const segment &s : cases) {
        vesk_bitmap forward(9, 7), backward(9, 7);
        forward.Clear(paper);
        backward.Clear(paper);
        forward.DrawLine(s.x0, s.y0, s.x1, s.y1, ink);
        backward.DrawLine(s.x1, s.y1, s.x0, s.y0, ink);
        EXPECT_PICTURE(read_picture(forward), read_picture(backward));
    }
}

TEST(BitmapFill, LinesWriteColoursOnlyAndKeepAlpha)
{
    const picture start = pattern(9, 7);
    vesk_bitmap bitmap = make_bitmap(start);
    bitmap.DrawLine(0, 0, 8, 6, ink);
    // The pattern's alpha at (0,0) is 40, so a line that set alpha there would not match.
    EXPECT_EQ((pixel{10, 200, 30, start.at(0, 0)[3]}), read_picture(bitmap).at(0, 0));
}

TEST(BitmapFill, GradientLinesMatchTheirWalkEverywhere)
{
    const picture start = pattern(9, 7);
    const vesk_rgb from{0, 255, 17}, to{255, 0, 200};
    for (const segment &s : line_cases()) {
        vesk_bitmap bitmap = make_bitmap(start);
        bitmap.DrawGradientLine(s.x0, s.y0, s.x1, s.y1, from, to);
        picture expected = start;
        model_gradient_line(expected, s.x0, s.y0, s.x1, s.y1, from, to);
        EXPECT_PICTURE(read_picture(bitmap), expected) << s.x0 << "," << s.y0 << " - " << s.x1 << "," << s.y1;
    }
}

TEST(BitmapFill, GradientLineStartsInItsFirstColourAndStopsShortOfTheLast)
{
    vesk_bitmap bitmap(8, 1);
    bitmap.Clear(vesk_rgb{0, 0, 0});
    // Drawn from right to left, so x = 7 takes the start colour and x = 0 takes the last step,
    // 210, short of 240.
    bitmap.DrawGradientLine(7, 0, 0, 0, vesk_rgb{0, 0, 0}, vesk_rgb{240, 240, 240});
    const picture content = read_picture(bitmap);
    EXPECT_EQ(0, content.at(7, 0)[0]);
    EXPECT_EQ(210, content.at(0, 0)[0]);
}

// Long lines that cross the bitmap from far outside: the walk outside is
// skipped, so the pixels inside must still be the ones the full walk gives.
TEST(BitmapFill, LongLinesCrossTheBitmapAsTheFullWalkDoes)
{
    const picture start = pattern(9, 7);
    const segment cases[] = {
        {-100000, -33333, 100000, 33341}, {100003, -7, -99999, 13},   {-5, -200001, 12, 200007},
        {3, 150000, 5, -150001},          {-70001, -70001, 70013, 70001}, {-123457, 60000, 123461, -60011},
        {-300000, 3, 300000, 4},          {4, -300000, 4, 300000},
    };
    const vesk_rgb from{0, 255, 17}, to{255, 0, 200};
    for (const segment &s : cases) {
        // The shade inside depends on how many steps lie before the bitmap, so a skip that
        // miscounts them changes the gradient's colours even when the pixels are right.
        vesk_bitmap plain = make_bitmap(start), shaded = make_bitmap(start);
        plain.DrawLine(s.x0, s.y0, s.x1, s.y1, ink);
        shaded.DrawGradientLine(s.x0, s.y0, s.x1, s.y1, from, to);
        picture expected_plain = start, expected_shaded = start;
        model_line(expected_plain, s.x0, s.y0, s.x1, s.y1, ink);
        model_gradient_line(expected_shaded, s.x0, s.y0, s.x1, s.y1, from, to);
        EXPECT_PICTURE(read_picture(plain), expected_plain) << s.x0 << "," << s.y0;
        EXPECT_PICTURE(read_picture(shaded), expected_shaded) << s.x0 << "," << s.y0;
    }
}

TEST(BitmapFill, LinesBetweenExtremeCoordinatesFinishAtOnce)
{
    // The model is not used, because its walk would take about 2^32 steps; a few pixels that must
    // be lit are named instead. Along the fourth segment x + y is -1 at every point, so it misses
    // the bitmap and no pixel is required.
    const struct {
        segment s;
        std::vector<std::array<int, 2>> lit;  // some pixels that must be set
    } cases[] = {
        {{INT_MIN, 3, INT_MAX, 3}, {{0, 3}, {8, 3}}},
        {{5, INT_MAX, 5, INT_MIN}, {{5, 0}, {5, 6}}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {{0, 0}, {6, 6}}},
        {{INT_MAX, INT_MIN, INT_MIN, INT_MAX}, {}},
        {{INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {}},
    };
    // The time bound covers every case, both plain and shaded.
    const auto began = std::chrono::steady_clock::now();
    for (const auto &c : cases)
        for (bool shaded : {false, true}) {
            vesk_bitmap bitmap(9, 7);
            bitmap.Clear(paper);
            // With ink at both ends every step is zero, so the named pixels must be ink on the
            // shaded line too.
            if (shaded)
                bitmap.DrawGradientLine(c.s.x0, c.s.y0, c.s.x1, c.s.y1, ink, ink);
            else
                bitmap.DrawLine(c.s.x0, c.s.y0, c.s.x1, c.s.y1, ink);
            const picture content = read_picture(bitmap);
            for (const auto &[x, y] : c.lit)
                EXPECT_EQ((pixel{10, 200, 30, 255}), content.at(x, y)) << x << "," << y << " shaded " << shaded;
        }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// ---------------------------------------------------------------- polygons

std::vector<vesk_point> regular_polygon(int count, double radius, double cx, double cy)
{
    // Vertex i sits at angle 2 pi i / count, rounded to the nearest integer, with vertex 0 at (cx
    // + radius, cy). With many points on a small radius, neighbouring vertices can round to the
    // same pixel.
    std::vector<vesk_point> result;
    for (int i = 0; i < count; ++i) {
        const double angle = 2 * M_PI * i / count;
        result.push_back({static_cast<int32_t>(std::lround(cx + radius * std::cos(angle))),
                          static_cast<int32_t>(std::lround(cy + radius * std::sin(angle)))});
    }
    return result;
}

struct polygon_case {
    const char *name;
    std::vector<vesk_point> points;
};

std::vector<polygon_case> polygon_cases()
{
    // Degenerate shapes sit beside ordinary ones: crossing sides, horizontal and vertical sides,
    // every vertex on one row, on one column or at one point, and collinear points.
    return {
        {"triangle", {{1, 1}, {9, 3}, {4, 8}}},
        {"flat-topped triangle", {{0, 0}, {8, 0}, {4, 7}}},
        {"flat-bottomed triangle", {{4, 0}, {8, 7}, {0, 7}}},
        {"square", {{1, 1}, {6, 1}, {6, 6}, {1, 6}}},
        {"concave arrow", {{0, 0}, {9, 4}, {0, 8}, {4, 4}}},
        {"self-crossing bow tie", {{0, 0}, {8, 8}, {8, 0}, {0, 8}}},
        {"star", {{5, 0}, {7, 9}, {0, 3}, {10, 3}, {3, 9}}},
        {"shallow sliver", {{0, 0}, {11, 1}, {0, 2}}},
        {"all on one row", {{0, 3}, {5, 3}, {9, 3}}},
        {"all on one column", {{3, 0}, {3, 5}, {3, 9}}},
        {"one point thrice", {{4, 4}, {4, 4}, {4, 4}}},
        {"collinear diagonal", {{0, 0}, {3, 3}, {7, 7}}},
        {"octagon", regular_polygon(8, 4.6, 5, 5)},
    };
}

TEST(BitmapFill, PolygonsMatchTheScanlineFillAtEveryPlacement)
{
    // Offsets run from -14 to 11 across and -12 to 9 down, 572 placements per shape.
    const picture start = pattern(9, 7);
    for (const polygon_case &c : polygon_cases())
        for (int oy : offsets_across(10, 7))
            for (int ox : offsets_across(12, 9)) {
                vesk_bitmap bitmap = make_bitmap(start);
                bitmap.DrawPolygon(static_cast<int>(c.points.size()), c.points.data(), ox, oy, ink, paper);
                picture expected = start;
                model_polygon(expected, c.points, ox, oy, ink, paper);
                EXPECT_PICTURE(read_picture(bitmap), expected) << c.name << " at " << ox << "," << oy;
            }
}

TEST(BitmapFill, PolygonFirstScanlineIsLeftToTheOutline)
{
    // A flat-topped trapezium: row 0 carries no fill, only the outline.
    const std::vector<vesk_point> points{{1, 0}, {10, 0}, {8, 5}, {3, 5}};
    // Both top corners lie on row 0. The two slanted sides arm there and pair only from row 1,
    // which leaves row 0 to the outline.
    vesk_bitmap bitmap(12, 7);
    bitmap.Clear(vesk_rgb{0, 0, 0});
    bitmap.DrawPolygon(4, points.data(), 0, 0, ink, paper);
    const picture content = read_picture(bitmap);
    for (int x = 1; x <= 10; ++x)
        EXPECT_EQ((pixel{10, 200, 30, 255}), content.at(x, 0)) << x;
    EXPECT_EQ((pixel{240, 60, 90, 255}), content.at(5, 2));

    // Without an outline colour to hide it, the first row stays unfilled.
    vesk_bitmap unframed(12, 7);
    unframed.Clear(vesk_rgb{0, 0, 0});
    // The outline is the background colour and falls inside only on row 1, where the sides arm.
    // Row 2 is the first filled row and spans the whole width.
    const std::vector<vesk_point> wide_top{{-20, 1}, {30, 1}, {30, 40}, {-20, 40}};
    unframed.DrawPolygon(4, wide_top.data(), 0, 0, vesk_rgb{0, 0, 0}, paper);
    const picture filled = read_picture(unframed);
    for (int x = 0; x < 12; ++x) {
        EXPECT_EQ((pixel{0, 0, 0, 255}), filled.at(x, 1)) << x;
        EXPECT_EQ((pixel{240, 60, 90, 255}), filled.at(x, 2)) << x;
    }
}

TEST(BitmapFill, PolygonPointCountsOutsideThreeToOneThousandAreRefused)
{
    // 1001 points cover every count tried except INT_MAX, which must be refused before any point
    // is read.
    const std::vector<vesk_point> many = regular_polygon(1001, 3, 4, 4);
    const struct {
        int count;
        const char *message;
    } cases[] = {
        {2, "Error in vesk_bitmap::DrawPolygon(), only got 2 points, need a minimum of 3.\n"},
        {0, "Error in vesk_bitmap::DrawPolygon(), only got 0 points, need a minimum of 3.\n"},
        {-7, "Error in vesk_bitmap::DrawPolygon(), only got -7 points, need a minimum of 3.\n"},
        {1001, "Error in vesk_bitmap::DrawPolygon(), got 1001 points, max is 1000.\n"},
        {INT_MAX, "Error in vesk_bitmap::DrawPolygon(), got 2147483647 points, max is 1000.\n"},
    };
    const picture start = pattern(9, 7);
    for (const auto &c : cases) {
        vesk_bitmap bitmap = make_bitmap(start);
        test::captured_log log;
        // Each refusal is reported as one line at level 1; at level 0, below, nothing is logged
        // and nothing is drawn.
        debug_level = 1;
        bitmap.DrawPolygon(c.count, many.data(), 0, 0, ink, paper);
        EXPECT_EQ(c.message, log.text());
        EXPECT_PICTURE(read_picture(bitmap), start);
    }
    // And silently at level 0.
    vesk_bitmap bitmap = make_bitmap(start);
    test::captured_log log;
    debug_level = 0;
    bitmap.DrawPolygon(1001, many.data(), 0, 0, ink, paper);
    EXPECT_EQ("", log.text());
}

TEST(BitmapFill, PolygonOfOneThousandPointsIsDrawn)
{
    // 1000 is the largest accepted count. On radius 13 many rounded vertices repeat.
    const std::vector<vesk_point> points = regular_polygon(1000, 13, 16, 16);
    vesk_bitmap bitmap(32, 32);
    bitmap.Clear(vesk_rgb{0, 0, 0});
    bitmap.DrawPolygon(1000, points.data(), 0, 0, ink, paper);
    picture expected = read_picture(bitmap);
    // The expected picture takes only its size from the bitmap and is reset to opaque black before
    // the model draws on it.
    expected.pixels.assign(expected.pixels.size(), pixel{0, 0, 0, 255});
    model_polygon(expected, points, 0, 0, ink, paper);
    EXPECT_PICTURE(read_picture(bitmap), expected);
    EXPECT_EQ((pixel{240, 60, 90, 255}), expected.at(16, 16));
}

TEST(BitmapFill, NoPointsDrawNothing)
{
    const picture start = pattern(9, 7);
    vesk_bitmap bitmap = make_bitmap(start);
    // A null array with a positive count must draw nothing.
    bitmap.DrawPolygon(5, nullptr, 0, 0, ink, paper);
    EXPECT_PICTURE(read_picture(bitmap), start);
}

TEST(BitmapFill, PolygonsWhollyOutsideDrawNothing)
{
    const std::vector<vesk_point> triangle{{0, 0}, {30, 5}, {10, 25}};
    // Offsets beyond each side and offsets whose sums leave the int range. {-31, -26} moves every
    // vertex to negative x and y, just above and to the left of the corner.
    const int offsets[][2] = {{-40, 0}, {40, 0}, {0, -40}, {0, 40}, {INT_MAX, 0}, {INT_MIN, INT_MIN}, {-31, -26}};
    const picture start = pattern(9, 7);
    for (const auto &o : offsets) {
        vesk_bitmap bitmap = make_bitmap(start);
        test::captured_log log;
        // Even at level 3 nothing may be logged for a polygon drawn wholly outside.
        debug_level = 3;
        bitmap.DrawPolygon(3, triangle.data(), o[0], o[1], ink, paper);
        EXPECT_PICTURE(read_picture(bitmap), start) << o[0] << "," << o[1];
        EXPECT_EQ("", log.text());
    }
}

TEST(BitmapFill, HugePolygonsFillTheBitmapAtOnce)
{
    // Vertices and offsets at the ends of the integer range: the offset sums
    // do not wrap, and the scanlines outside the bitmap cost nothing.
    const struct {
        std::vector<vesk_point> points;
        int ox, oy;
    } cases[] = {
        {{{INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}}, 0, 0},
        {{{-1000000000, -1000000000}, {1000000000, -1000000000}, {0, 1000000000}}, 0, 0},
        // From (-1, -1) to (2^32 - 2, 2^32 - 2); wrapped sums would lie wholly above and left.
        {{{INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}}, INT_MAX, INT_MAX},
    };
    const auto began = std::chrono::steady_clock::now();
    for (const auto &c : cases) {
        // Every outline lies outside the 9 x 7 bitmap, so each pixel must carry the fill colour.
        vesk_bitmap bitmap(9, 7);
        bitmap.Clear(vesk_rgb{0, 0, 0});
        bitmap.DrawPolygon(static_cast<int>(c.points.size()), c.points.data(), c.ox, c.oy, ink, paper);
        const picture content = read_picture(bitmap);
        for (const pixel &p : content.pixels)
            EXPECT_EQ((pixel{240, 60, 90, 255}), p);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(BitmapFill, PolygonsReachingFarAboveMatchTheFullScanlineFill)
{
    // A few thousand rows above the bitmap are walked row by row; more are
    // passed in one step, which must land on the same pixels.
    const picture start = pattern(9, 7);
    const std::vector<std::vector<vesk_point>> cases{
        {{-3, -4000}, {11, 5}, {-2, 6}},
        {{4, -4090}, {12, 9}, {-5, 3}, {2, -1}},
        // Beyond that the edges are moved down in one step.
        {{-3, -5000}, {11, 5}, {-2, 6}},
        {{5, -90001}, {13, 6}, {6, 4}, {-4, 8}, {0, -2}},
    };
    for (const auto &points : cases) {
        vesk_bitmap bitmap = make_bitmap(start);
        bitmap.DrawPolygon(static_cast<int>(points.size()), points.data(), 0, 0, ink, paper);
        picture expected = start;
        // The full model walks every row from the top vertex down, however far above the bitmap it
        // starts.
        model_polygon(expected, points, 0, 0, ink, paper);
        EXPECT_PICTURE(read_picture(bitmap), expected);
    }
}

// ---------------------------------------------------------------- failures

TEST(BitmapFill, BitmapWithoutAlphaIsLeftAloneAndReported)
{
    // An image without alpha. The three fill primitives each log one failure line at level 2 and
    // draw nothing; the line and polygon calls add nothing to the log, and every red channel stays
    // 10.
    wxImage image(4, 3);
    image.SetRGB(wxRect(0, 0, 4, 3), 10, 20, 30);
    vesk_bitmap plain(image);
    ASSERT_FALSE(plain.HasAlpha());
    const std::vector<vesk_point> triangle{{0, 0}, {3, 0}, {0, 2}};
    test::captured_log log;
    debug_level = 2;
    plain.DrawFilledCircle(1, 1, 1, ink);
    plain.DrawXGradientRectangle(0, 0, 3, 2, ink, paper);
    plain.DrawYGradientRectangle(0, 0, 3, 2, ink, paper);
    plain.DrawLine(0, 0, 3, 2, ink);
    plain.DrawGradientLine(0, 0, 3, 2, ink, paper);
    plain.DrawPolygon(3, triangle.data(), 0, 0, ink, paper);
    EXPECT_EQ("Error in vesk_bitmap::DrawFilledCircle(), pixel data failed?\n"
              "Error in vesk_bitmap::DrawXGradientRectangle(), pixel data failed?\n"
              "Error in vesk_bitmap::DrawYGradientRectangle(), pixel data failed?\n",
              log.text());
    const wxImage after = plain.ConvertToImage();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(10, after.GetRed(x, y));
}

// ---------------------------------------------------------------- reference pictures

using scene = std::function<void(vesk_bitmap &)>;

// 32 x 32 binary PPM: header, then red, green, blue per pixel.
std::string to_ppm(const picture &content)
{
    // The P6 header holds the width, the height and a maximum of 255, followed by three bytes per
    // pixel in stored order. Alpha is dropped, so the reference files compare colour only.
    std::string result = "P6\n" + std::to_string(content.width) + " " + std::to_string(content.height) + "\n255\n";
    for (const pixel &p : content.pixels)
        for (int channel = 0; channel < 3; ++channel)
            result.push_back(static_cast<char>(p[channel]));
    return result;
}

TEST(BitmapFill, ScenesMatchTheirReferencePictures)
{
    const struct {
        const char *file;
        scene draw;
    } scenes[] = {
        {"fill_discs_and_gradients.ppm",
         [](vesk_bitmap &b) {
             b.DrawXGradientRectangle(0, 0, 31, 15, vesk_rgb{20, 0, 80}, vesk_rgb{250, 200, 0});
             b.DrawYGradientRectangle(0, 16, 31, 31, vesk_rgb{0, 90, 40}, vesk_rgb{200, 255, 255});
             b.DrawFilledCircle(8, 8, 6, vesk_rgb{255, 255, 255});
             b.DrawFilledCircle(24, 22, 9, vesk_rgb{200, 30, 30});
             b.DrawFilledCircle(-2, 30, 5, vesk_rgb{0, 0, 0});
         }},
        {"fill_lines.ppm",
         [](vesk_bitmap &b) {
             for (int i = 0; i < 32; i += 4) {
                 b.DrawLine(0, i, 31 - i, 31, vesk_rgb{255, 255, 0});
                 b.DrawGradientLine(31, i, i, 0, vesk_rgb{0, 255, 255}, vesk_rgb{255, 0, 128});
             }
             b.DrawGradientLine(-10, 40, 40, -3, vesk_rgb{255, 255, 255}, vesk_rgb{0, 0, 0});
         }},
        {"fill_polygons.ppm",
         [](vesk_bitmap &b) {
             const std::vector<vesk_point> star{{15, 1}, {22, 28}, {1, 10}, {30, 10}, {8, 28}};
             b.DrawPolygon(5, star.data(), 0, 0, vesk_rgb{255, 255, 255}, vesk_rgb{220, 120, 0});
             const std::vector<vesk_point> octagon = regular_polygon(8, 6.5, 0, 0);
             b.DrawPolygon(8, octagon.data(), 26, 25, vesk_rgb{0, 0, 0}, vesk_rgb{40, 80, 255});
             const std::vector<vesk_point> sliver{{-5, 20}, {14, 24}, {-5, 26}};
             b.DrawPolygon(3, sliver.data(), 0, 0, vesk_rgb{0, 255, 0}, vesk_rgb{0, 120, 0});
         }},
    };
    // Any value, even empty or 0, turns rewriting on, since only the variable's presence is
    // checked. When rewriting, each file is written and its comparison skipped, so the test passes
    // whatever was drawn.
    const bool rewrite = std::getenv("VESK_WRITE_GOLDEN") != nullptr;
    for (const auto &s : scenes) {
        vesk_bitmap bitmap(32, 32);
        // Every scene starts from the same grey; later calls draw over earlier ones, so the order
        // of calls inside a scene is part of its picture.
        bitmap.Clear(vesk_rgb{40, 40, 48});
        s.draw(bitmap);
        const std::string drawn = to_ppm(read_picture(bitmap));
        const std::string path = std::string(TEST_SOURCE_DIR) + "/unit/golden/" + s.file;
        if (rewrite) {
            std::ofstream(path, std::ios::binary) << drawn;
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // A missing file ends the test at once. A present file must match byte for byte, header
        // included.
        ASSERT_TRUE(in) << "missing " << path;
        const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(stored == drawn) << s.file << " differs from the drawing";
    }
}

} // namespace
