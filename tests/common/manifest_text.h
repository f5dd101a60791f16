// Manifest bodies as the update server holds them, for tests of the updater:
// one entry line (hash, size in ten columns, name) and text compressed with
// a gzip or zlib wrapper.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <zlib.h>

namespace test {

// An entry line without its line feed.
inline std::string manifest_record(const std::string &hash, int size, const std::string &name)
{
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, "%10d", size);
    return hash + " " + size_text + " " + name;
}

// text deflated at level, with a gzip (window_bits 31) or zlib (15) wrapper.
inline std::string deflated(const std::string &text, int window_bits, int level)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// text as a gzip file at the best compression, as the release tool makes it.
inline std::string gzip_of(const std::string &text)
{
    return deflated(text, 31, 9);
}

} // namespace test
