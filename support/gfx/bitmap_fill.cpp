// The bitmap's shape primitives: discs, gradient rectangles, lines and filled
// polygons. Coordinates are carried in 64 bits (products of two of them in
// 128), so no placement or offset can overflow. Lines and polygon scanlines
// skip the part of their walk that lies outside the bitmap instead of visiting
// it pixel by pixel, so the work is bounded by the bitmap's size whatever the
// coordinates: a line's error term at any step follows from the step number.
#include "support/gfx/bitmap.h"

#include "support/env/debug_log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace {

__extension__ typedef __int128 wide;

void report(const char *message)
{
    if (debug_level > 1)
        debug_printf("%s", message);
}

int64_t sign_of(int64_t value)
{
    return value < 0 ? -1 : 1;
}

// The channels of one colour, scaled by 256, for the gradients.
struct channel_accumulator {
    int64_t red;
    int64_t green;
    int64_t blue;

    static channel_accumulator of(vesk_rgb colour)
    {
        return {int64_t{colour.red} * 256, int64_t{colour.green} * 256, int64_t{colour.blue} * 256};
    }
    // The step that divides the way from start to end into `parts` parts.
    static channel_accumulator step(vesk_rgb start, vesk_rgb end, int64_t parts)
    {
        const channel_accumulator from = of(start);
        const channel_accumulator to = of(end);
        return {(to.red - from.red) / parts, (to.green - from.green) / parts, (to.blue - from.blue) / parts};
    }
    void advance(const channel_accumulator &by, int64_t times = 1)
    {
        red = static_cast<int64_t>(red + wide{by.red} * times);
        green = static_cast<int64_t>(green + wide{by.green} * times);
        blue = static_cast<int64_t>(blue + wide{by.blue} * times);
    }
    vesk_rgb colour() const
    {
        return {static_cast<int32_t>((red >> 8) & 0xFF), static_cast<int32_t>((green >> 8) & 0xFF),
                static_cast<int32_t>((blue >> 8) & 0xFF)};
    }
};

// The steps first .. last (inclusive, within 0 .. length) of a walk starting
// at `origin` and moving `direction` per step that land on 0 .. extent - 1.
struct step_range {
    int64_t first;
    int64_t last;
};

step_range visible_steps(int64_t origin, int64_t direction, int64_t length, int64_t extent)
{
    if (direction >= 0)
        return {std::max<int64_t>(0, -origin), std::min<int64_t>(length, extent - 1 - origin)};
    return {std::max<int64_t>(0, origin - (extent - 1)), std::min<int64_t>(length, origin)};
}

// Maps a walk's (major, minor) coordinates back to (x, y) and plots them.
struct line_plotter {
    vesk_bitmap &bitmap;
    bool x_major;
    int64_t width;
    int64_t height;

    int64_t minor_extent() const { return x_major ? height : width; }
    int64_t major_extent() const { return x_major ? width : height; }
    void plot(int64_t major, int64_t minor, vesk_rgb colour) const
    {
        const int64_t x = x_major ? major : minor;
        const int64_t y = x_major ? minor : major;
        if (x >= 0 && y >= 0 && x < width && y < height)
            bitmap.SetPixel(static_cast<int>(x), static_cast<int>(y), colour);
    }
    // True once a minor coordinate moving in `direction` can no longer come back.
    bool past(int64_t minor, int64_t direction) const
    {
        return direction > 0 ? minor >= minor_extent() : minor < 0;
    }
};

void draw_line(vesk_bitmap &bitmap, int64_t x0, int64_t y0, int64_t x1, int64_t y1, vesk_rgb colour)
{
    const int64_t width = bitmap.GetWidth();
    const int64_t height = bitmap.GetHeight();
    if (x0 == x1 && y0 == y1) {
        if (x0 >= 0 && y0 >= 0 && x0 < width && y0 < height)
            bitmap.SetPixel(static_cast<int>(x0), static_cast<int>(y0), colour);
        return;
    }
    const bool x_major = std::llabs(x0 - x1) > std::llabs(y0 - y1);
    const line_plotter plotter{bitmap, x_major, width, height};
    int64_t a0 = x_major ? x0 : y0;
    int64_t b0 = x_major ? y0 : x0;
    int64_t a1 = x_major ? x1 : y1;
    int64_t b1 = x_major ? y1 : x1;
    if (a0 > a1) {
        std::swap(a0, a1);
        std::swap(b0, b1);
    }
    const int64_t major = a1 - a0;
    const int64_t minor = std::llabs(b1 - b0);
    const int64_t direction = b1 < b0 ? -1 : 1;
    const step_range steps = visible_steps(a0, 1, major, plotter.major_extent());
    if (steps.first > steps.last)
        return;

    // The error term starts at major / 2 and stays in 0 .. major - 1: after k
    // steps the minor coordinate has moved ceil((k * minor - major / 2) / major) times.
    const int64_t half = major >> 1;
    const wide owed = wide{steps.first} * minor - half;
    const int64_t moves = owed <= 0 ? 0 : static_cast<int64_t>((owed + major - 1) / major);
    int64_t error = static_cast<int64_t>(wide{half} - wide{steps.first} * minor + wide{moves} * major);
    int64_t b = b0 + direction * moves;
    for (int64_t k = steps.first; k <= steps.last; ++k) {
        if (plotter.past(b, direction))
            break;
        plotter.plot(a0 + k, b, colour);
        error -= minor;
        if (error < 0) {
            error += major;
            b += direction;
        }
    }
}

void draw_gradient_line(vesk_bitmap &bitmap, int64_t x0, int64_t y0, int64_t x1, int64_t y1, vesk_rgb start,
                        vesk_rgb end)
{
    const int64_t dx = x1 - x0;
    const int64_t dy = y1 - y0;
    const bool x_major = std::llabs(dx) > std::llabs(dy);
    const line_plotter plotter{bitmap, x_major, bitmap.GetWidth(), bitmap.GetHeight()};
    const int64_t a0 = x_major ? x0 : y0;
    const int64_t b0 = x_major ? y0 : x0;
    const int64_t major = std::llabs(x_major ? dx : dy);
    const int64_t minor = std::llabs(x_major ? dy : dx);
    const int64_t major_direction = sign_of(x_major ? dx : dy);
    const int64_t minor_direction = sign_of(x_major ? dy : dx);
    const channel_accumulator step = channel_accumulator::step(start, end, major + 1);

    step_range steps = visible_steps(a0, major_direction, major, plotter.major_extent());
    if (steps.first > steps.last)
        return;
    if (major < 2)
        steps.first = 0;

    // The error term starts at -(major / 2) and stays in -major .. -1 (for a
    // major of 2 or more): after k steps the minor coordinate has moved
    // floor((k * minor - major / 2) / major) + 1 times.
    int64_t moves = 0;
    int64_t error = -(major / 2);
    if (steps.first > 0) {
        const wide owed = wide{steps.first} * minor - major / 2;
        moves = owed < 0 ? 0 : static_cast<int64_t>(owed / major) + 1;
        error = static_cast<int64_t>(owed - wide{moves} * major);
    }
    channel_accumulator colour = channel_accumulator::of(start);
    colour.advance(step, steps.first);
    int64_t a = a0 + major_direction * steps.first;
    int64_t b = b0 + minor_direction * moves;
    for (int64_t k = steps.first; k <= steps.last; ++k) {
        if (minor > 0 && plotter.past(b, minor_direction))
            break;
        plotter.plot(a, b, colour.colour());
        error += minor;
        if (error >= 0) {
            b += minor_direction;
            error -= major;
        }
        a += major_direction;
        colour.advance(step);
    }
}

// One polygon edge while its scanlines are filled.
struct polygon_edge {
    int64_t top;     // first scanline still to be filled; starts at the upper end
    int64_t bottom;  // scanline of the lower end
    int armed;       // set on the first scanline the edge is met; spans use it from the next
    double slope;    // change of x per scanline
    double x;        // x on the scanline `top`
};

// Orders edges by x, keeping the order of equal ones; they are nearly in
// order already from one scanline to the next.
void sort_edges(polygon_edge *edges, int count)
{
    for (int i = 1; i < count; ++i) {
        const polygon_edge moving = edges[i];
        int j = i;
        for (; j > 0 && edges[j - 1].x > moving.x; --j)
            edges[j] = edges[j - 1];
        edges[j] = moving;
    }
}

// Scanlines above the bitmap are walked one by one (with x advanced by
// repeated addition) when there are no more than this many; beyond that the
// edges are moved to the first row at once.
constexpr int64_t rows_walked_above = 4096;

} // namespace

void vesk_bitmap::DrawFilledCircle(int cx, int cy, int radius, vesk_rgb colour)
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok()) {
        report("Error in vesk_bitmap::DrawFilledCircle(), pixel data failed?\n");
        return;
    }
    const int64_t r = std::max(radius, 0);
    if (cy - r >= access.height || cy + r < 0)
        return;
    const int64_t last_row = std::min<int64_t>(cy + r, access.height - 1);
    for (int64_t y = std::max<int64_t>(cy - r, 0); y <= last_row; ++y) {
        const int64_t distance = y - cy;
        const int64_t reach = std::max<int64_t>(r * (r + 1) - distance * distance, 0);
        const auto half = static_cast<int64_t>(std::sqrt(static_cast<double>(static_cast<float>(reach))));
        const int64_t left = cx - half;
        const int64_t right = cx + half;
        if (left >= access.width || right < 0)
            continue;
        fill_span(access, static_cast<int>(y), static_cast<int>(std::max<int64_t>(left, 0)),
                  static_cast<int>(std::min<int64_t>(right, access.width - 1)), colour);
    }
}

void vesk_bitmap::draw_gradient_rectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end,
                                          gradient_axis axis, const char *failure)
{
    prepare_for_drawing();
    vesk_pixel_access access(*this);
    if (!access.ok()) {
        report(failure);
        return;
    }
    if (x1 < x0)
        std::swap(x0, x1);
    if (y1 < y0)
        std::swap(y0, y1);
    if (x1 < 0 || y1 < 0 || x0 >= access.width || y0 >= access.height)
        return;
    const int first_column = std::max(x0, 0);
    const int last_column = std::min(x1, access.width - 1);
    const int first_row = std::max(y0, 0);
    const int last_row = std::min(y1, access.height - 1);

    const bool across = axis == gradient_axis::across;
    const int64_t length = across ? int64_t{x1} - x0 + 1 : int64_t{y1} - y0 + 1;
    const channel_accumulator step = channel_accumulator::step(start, end, length + 1);
    channel_accumulator shade = channel_accumulator::of(start);
    const int first_line = across ? first_column : first_row;
    const int last_line = across ? last_column : last_row;
    for (int line = first_line; line <= last_line; ++line) {
        shade.advance(step);
        const vesk_rgb colour = shade.colour();
        const unsigned char bytes[3] = {static_cast<unsigned char>(colour.red),
                                        static_cast<unsigned char>(colour.green),
                                        static_cast<unsigned char>(colour.blue)};
        if (across) {
            for (int y = first_row; y <= last_row; ++y)
                std::copy(bytes, bytes + 3, access.row(y) + static_cast<ptrdiff_t>(line) * 4);
        } else {
            unsigned char *pixel = access.row(line) + static_cast<ptrdiff_t>(first_column) * 4;
            for (int x = first_column; x <= last_column; ++x, pixel += 4)
                std::copy(bytes, bytes + 3, pixel);
        }
    }
}

void vesk_bitmap::DrawXGradientRectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end)
{
    draw_gradient_rectangle(x0, y0, x1, y1, start, end, gradient_axis::across,
                            "Error in vesk_bitmap::DrawXGradientRectangle(), pixel data failed?\n");
}

void vesk_bitmap::DrawYGradientRectangle(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end)
{
    draw_gradient_rectangle(x0, y0, x1, y1, start, end, gradient_axis::down,
                            "Error in vesk_bitmap::DrawYGradientRectangle(), pixel data failed?\n");
}

void vesk_bitmap::DrawLine(int x0, int y0, int x1, int y1, vesk_rgb colour)
{
    draw_line(*this, x0, y0, x1, y1, colour);
}

void vesk_bitmap::DrawGradientLine(int x0, int y0, int x1, int y1, vesk_rgb start, vesk_rgb end)
{
    draw_gradient_line(*this, x0, y0, x1, y1, start, end);
}

void vesk_bitmap::DrawPolygon(int count, const vesk_point *points, int offset_x, int offset_y, vesk_rgb outline,
                              vesk_rgb fill)
{
    if (count < 3) {
        if (debug_level > 0)
            debug_printf("Error in vesk_bitmap::DrawPolygon(), only got %d points, need a minimum of 3.\n", count);
        return;
    }
    if (count > max_polygon_points) {
        if (debug_level > 0)
            debug_printf("Error in vesk_bitmap::DrawPolygon(), got %d points, max is %d.\n", count,
                         max_polygon_points);
        return;
    }
    if (points == nullptr)
        return;
    const auto vertex_x = [&](int i) { return int64_t{points[i].x} + offset_x; };
    const auto vertex_y = [&](int i) { return int64_t{points[i].y} + offset_y; };

    std::array<polygon_edge, max_polygon_points> edges;
    int edge_count = 0;
    int64_t top_row = vertex_y(count - 1);
    int64_t bottom_row = top_row;
    for (int i = 0; i < count; ++i) {
        const int before = i == 0 ? count - 1 : i - 1;
        int64_t upper_x = vertex_x(before);
        int64_t upper_y = vertex_y(before);
        int64_t lower_x = vertex_x(i);
        int64_t lower_y = vertex_y(i);
        if (upper_y == lower_y)
            continue;
        if (lower_y < upper_y) {
            std::swap(upper_x, lower_x);
            std::swap(upper_y, lower_y);
        }
        edges[edge_count++] = {upper_y, lower_y, 0,
                               static_cast<double>(lower_x - upper_x) / static_cast<double>(lower_y - upper_y),
                               static_cast<double>(upper_x)};
        top_row = std::min(top_row, upper_y);
        bottom_row = std::max(bottom_row, lower_y);
    }
    sort_edges(edges.data(), edge_count);

    // Rows below the bitmap cannot be drawn on; rows far above it are passed
    // in one move: each edge begun above the first row drawn is armed, has its x
    // moved down to that row, and is dropped if it ends above it.
    const int64_t last_row = std::min<int64_t>(bottom_row, GetHeight() - 1);
    int64_t first_row = top_row;
    if (first_row < -rows_walked_above) {
        first_row = 0;
        int kept = 0;
        for (int i = 0; i < edge_count; ++i) {
            polygon_edge edge = edges[i];
            if (edge.bottom < first_row)
                continue;
            if (edge.top < first_row) {
                edge.x += edge.slope * static_cast<double>(first_row - edge.top);
                edge.top = first_row;
                edge.armed = 1;
            }
            edges[kept++] = edge;
        }
        edge_count = kept;
        sort_edges(edges.data(), edge_count);
    }

    for (int64_t y = first_row; y <= last_row; ++y) {
        // Pair up the armed edges met on this scanline, left to right.
        int i = 0;
        while (i < edge_count) {
            polygon_edge &opening = edges[i++];
            if (opening.top > y)
                continue;
            if (!opening.armed) {
                opening.armed = 1;
                continue;
            }
            const polygon_edge *closing = nullptr;
            while (i < edge_count && closing == nullptr) {
                polygon_edge &candidate = edges[i++];
                if (candidate.top > y)
                    continue;
                if (!candidate.armed)
                    candidate.armed = 1;
                else
                    closing = &candidate;
            }
            if (closing == nullptr) {
                report("Error in DrawPolygon(), unclosed poly for draw line?\n");
                break;
            }
            draw_line(*this, static_cast<int64_t>(opening.x), y, static_cast<int64_t>(closing->x), y, fill);
        }

        // Drop the edges that end here and move the others to the next scanline.
        int kept = 0;
        for (int j = 0; j < edge_count; ++j) {
            polygon_edge edge = edges[j];
            if (edge.bottom < y + 1)
                continue;
            if (edge.top < y + 1) {
                edge.top = y + 1;
                edge.x += edge.slope;
            }
            edges[kept++] = edge;
        }
        edge_count = kept;
        sort_edges(edges.data(), edge_count);
    }

    for (int i = 0; i < count; ++i) {
        const int before = i == 0 ? count - 1 : i - 1;
        draw_line(*this, vertex_x(i), vertex_y(i), vertex_x(before), vertex_y(before), outline);
    }
}
