// fget_line: line ends, bounded storage and the overflow warning.
#include "support/env/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"

namespace {

// An anonymous file holding exactly these bytes, read from the start.
FILE *stream_holding(const std::string &bytes)
{
    // tmpfile gives an unnamed file that is removed when closed. After writing, rewind puts the
    // read position back at the first byte. Returns null when no file can be made.
    FILE *stream = tmpfile();
    if (stream == nullptr)
        return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

std::string overflow_warning(const std::string &stored)
{
    return "Warning in fget_line(), string overflow.  String was:\n" + stored + "\n";
}

struct line {
    int result;
    std::string text;
};

// One row: the bytes, the size passed to fget_line, the result and text of each call before end of
// input, and the stored text of each line that overflowed.
struct line_case {
    const char *name;
    std::string input;
    int size;
    std::vector<line> lines;       // what each call gives before the final 0
    std::vector<std::string> overflowing;  // stored texts the warning shows
};

using namespace std::string_literals;

// The rows show the result is the stored length plus one, and that CR, LF, NUL and end of input
// each end a line, so CR LF gives an extra empty line. At most size-1 bytes are stored. A line
// that reaches size-1 warns and the rest of it is skipped: "abc\n" with size 4 warns, while "ab\n"
// does not.
const line_case cases[] = {
    {"crlf_gives_an_empty_line", "abc\r\n", 100, {{4, "abc"}, {1, ""}}, {}},
    {"empty_input", "", 100, {}, {}},
    {"six_letters_into_four_bytes", "abcdef\n", 4, {{4, "abc"}}, {"abc"}},
    {"exactly_size_minus_one_warns", "abc\n", 4, {{4, "abc"}}, {"abc"}},
    {"one_short_of_full_is_quiet", "ab\n", 4, {{3, "ab"}}, {}},
    {"nul_byte_ends_a_line", "ab\0cd\n"s, 100, {{3, "ab"}, {3, "cd"}}, {}},
    {"end_of_input_ends_a_line", "xyz", 100, {{4, "xyz"}}, {}},
    {"lone_carriage_return", "a\rb", 100, {{2, "a"}, {2, "b"}}, {}},
    {"empty_lines", "\n\n", 100, {{1, ""}, {1, ""}}, {}},
    {"rest_of_long_line_dropped", "abcdefgh\nxy\n", 4, {{4, "abc"}, {3, "xy"}}, {"abc"}},
    {"two_long_lines", "wxyz\n12345", 3, {{3, "wx"}, {3, "12"}}, {"wx", "12"}},
    {"size_one_holds_only_the_end", "abc\n\n", 1, {{1, ""}, {1, ""}}, {"", ""}},
    {"high_bytes_kept", "\xe4\xf6\xfc\n", 100, {{4, "\xe4\xf6\xfc"}}, {}},
};

class FgetLine : public testing::TestWithParam<line_case> {};

TEST_P(FgetLine, GivesLinesThenEndOfInput)
{
    const line_case &expected = GetParam();
    test::captured_log log;
    FILE *stream = stream_holding(expected.input);
    ASSERT_NE(stream, nullptr);

    // One extra byte past size, preset to '#', catches any write beyond the bound fget_line was
    // given.
    std::vector<char> buffer(expected.size + 1, '#');
    for (const line &want : expected.lines) {
        ASSERT_EQ(fget_line(stream, buffer.data(), expected.size), want.result);
        EXPECT_EQ(std::string(buffer.data()), want.text);
        EXPECT_EQ(buffer[expected.size], '#') << "wrote past the buffer";
    }
    // Marks the buffer so that an empty string written at end of input would show.
    buffer[0] = 'z';
    std::vector<char> before = buffer;
    EXPECT_EQ(fget_line(stream, buffer.data(), expected.size), 0);
    EXPECT_EQ(buffer, before) << "end of input leaves the buffer alone";
    EXPECT_EQ(fget_line(stream, buffer.data(), expected.size), 0);
    std::fclose(stream);

    std::string warnings;
    for (const std::string &stored : expected.overflowing)
        warnings += overflow_warning(stored);
    EXPECT_EQ(log.text(), warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, FgetLine, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<line_case> &info) {
                             return std::string(info.param.name);
                         });

// With size 0 the line is still read through its end and 1 is returned, and the next call starts
// at the following line.
TEST(FgetLineNoRoom, SizeZeroConsumesTheLineAndWritesNothing)
{
    FILE *stream = stream_holding("abc\nde\n");
    ASSERT_NE(stream, nullptr);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(fget_line(stream, buffer, 0), 1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(fget_line(stream, buffer, 4), 3);
    EXPECT_STREQ(buffer, "de");
    std::fclose(stream);
}

// Odd lines end in CR LF, so each is followed by an empty line that gives 1.
TEST(FgetLineLong, ManyLinesOfAManifestSizedBuffer)
{
    std::string input;
    for (int i = 0; i < 2000; i++)
        input += "line number " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    FILE *stream = stream_holding(input);
    ASSERT_NE(stream, nullptr);
    char buffer[1024];
    for (int i = 0; i < 2000; i++) {
        std::string want = "line number " + std::to_string(i);
        ASSERT_EQ(fget_line(stream, buffer, sizeof buffer), (int)want.size() + 1);
        ASSERT_EQ(std::string(buffer), want);
        if (i % 2) {
            ASSERT_EQ(fget_line(stream, buffer, sizeof buffer), 1);
        }
    }
    EXPECT_EQ(fget_line(stream, buffer, sizeof buffer), 0);
    std::fclose(stream);
}

}  // namespace
