// Whole-bitmap pictures for pixel-by-pixel tests of the bitmap: read a bitmap
// into a plain picture, make a bitmap from one, compare two with a message
// naming the first difference; and the toolkit set-up those programs need.
#pragma once

#include "support/gfx/bitmap.h"

#include <gtest/gtest.h>

#include "common/toolkit_checks.h"

#include <wx/init.h>

#include <array>
#include <string>
#include <vector>

namespace test {

using pixel = std::array<int, 4>;

// A whole bitmap's pixels (red, green, blue, alpha), row by row.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<pixel> pixels;

    pixel &at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    const pixel &at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool operator==(const picture &) const = default;

    // Colours of a pixel when it lies inside; alpha kept.
    void set(long long x, long long y, vesk_rgb colour)
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        pixel &p = at(static_cast<int>(x), static_cast<int>(y));
        p = {colour.red & 255, colour.green & 255, colour.blue & 255, p[3]};
    }
    // An opaque pixel of colour when it lies inside.
    void fill(long long x, long long y, vesk_rgb colour)
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        at(static_cast<int>(x), static_cast<int>(y)) = {colour.red & 255, colour.green & 255, colour.blue & 255, 255};
    }
};

inline picture read_picture(vesk_bitmap &bitmap)
{
    vesk_pixel_access access(bitmap);
    picture result;
    if (!access.ok())
        return result;
    result.width = access.width;
    result.height = access.height;
    for (int y = 0; y < access.height; ++y)
        for (int x = 0; x < access.width; ++x) {
            const unsigned char *p = access.row(y) + x * 4;
            result.pixels.push_back({p[0], p[1], p[2], p[3]});
        }
    return result;
}

inline void write_picture(vesk_bitmap &bitmap, const picture &content)
{
    vesk_pixel_access access(bitmap);
    ASSERT_TRUE(access.ok());
    ASSERT_EQ(content.width, access.width);
    ASSERT_EQ(content.height, access.height);
    for (int y = 0; y < access.height; ++y)
        for (int x = 0; x < access.width; ++x) {
            unsigned char *p = access.row(y) + x * 4;
            for (int channel = 0; channel < 4; ++channel)
                p[channel] = static_cast<unsigned char>(content.at(x, y)[channel]);
        }
}

inline vesk_bitmap make_bitmap(const picture &content)
{
    vesk_bitmap bitmap(content.width, content.height);
    write_picture(bitmap, content);
    return bitmap;
}

// "equal", or where and how the pictures differ first.
inline std::string describe(const picture &actual, const picture &expected)
{
    if (actual.width != expected.width || actual.height != expected.height)
        return "size differs";
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (actual.at(x, y) != expected.at(x, y)) {
                const pixel &a = actual.at(x, y);
                const pixel &e = expected.at(x, y);
                return "first difference at (" + std::to_string(x) + ", " + std::to_string(y) + "): got " +
                       std::to_string(a[0]) + "," + std::to_string(a[1]) + "," + std::to_string(a[2]) + "," +
                       std::to_string(a[3]) + " expected " + std::to_string(e[0]) + "," + std::to_string(e[1]) +
                       "," + std::to_string(e[2]) + "," + std::to_string(e[3]);
            }
    return "equal";
}

#define EXPECT_PICTURE(actual, expected) EXPECT_TRUE((actual) == (expected)) << test::describe(actual, expected)

// Starts the toolkit for the whole program (with the PNG decoder) and turns
// its assertions into test failures rather than dialogs. Register it with
// ::testing::AddGlobalTestEnvironment.
class toolkit_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        initializer_ = new wxInitializer;
        ASSERT_TRUE(initializer_->IsOk());
        test::set_up_toolkit_checks();
    }
    void TearDown() override { delete initializer_; }

private:
    wxInitializer *initializer_ = nullptr;
};

} // namespace test
