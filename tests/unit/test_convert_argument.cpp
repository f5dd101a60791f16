// Command-line arguments in the toolkit's string type, converted to UTF-8 and
// appended to a text_buffer as printable ASCII.
#include "support/env/convert_argument.h"

#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct argument_case {
    const char *utf8;
    const char *expected;
};

TEST(ConvertArgument, NonAsciiLettersAreTransliterated)
{
    const argument_case cases[] = {
        {"Gr\xc3\xbcn", "Gruen"},
        {"--Stra\xc3\x9f" "e=\xc3\x84pfel", "--Strasse=Aepfel"},
        {"caf\xc3\xa9 \xe2\x82\xac 5", "cafe EU 5"},
        {"\xe2\x80\x9equoted\xe2\x80\x9c", ",,quoted\""},
        {"\xe4\xb8\xad\xe6\x96\x87", ".."},
        {"-v", "-v"},
        {"tab\there", "tab\there"},
    };
    for (const argument_case &c : cases) {
        auto buffer = std::make_unique<text_buffer>();
        text_append(*buffer, "arg:");
        wxString argument = wxString::FromUTF8(c.utf8);
        ASSERT_FALSE(argument.empty()) << c.utf8;
        convert_argument(*buffer, argument);
        EXPECT_EQ(std::string("arg:") + c.expected, buffer->text) << c.utf8;
        EXPECT_EQ(static_cast<int32_t>(std::strlen(buffer->text)), buffer->length);
    }
}

TEST(ConvertArgument, WideCharactersFromTheToolkit)
{
    auto buffer = std::make_unique<text_buffer>();
    convert_argument(*buffer, wxString(L"\u00c4rger \u0132ssel \u2122"));
    EXPECT_STREQ("Aerger IJssel TM", buffer->text);
}

TEST(ConvertArgument, EmptyArgumentAppendsNothing)
{
    auto buffer = std::make_unique<text_buffer>();
    text_append(*buffer, "keep");
    convert_argument(*buffer, wxString());
    EXPECT_STREQ("keep", buffer->text);
    EXPECT_EQ(4, buffer->length);
}

// A character beyond the Unicode range has no UTF-8 form: the converter fails
// and the argument counts as empty, rather than leaving part of it behind.
TEST(ConvertArgument, FailedConversionCountsAsEmpty)
{
    wxDisableAsserts();  // the converter asserts on the character before failing
    std::wstring wide = L"ab";
    wide.push_back(static_cast<wchar_t>(0x110000));
    wide += L"cd";
    wxString argument(wide.c_str(), wide.size());
    ASSERT_EQ(5u, argument.length());
    ASSERT_EQ(0u, argument.utf8_str().length());

    auto buffer = std::make_unique<text_buffer>();
    text_append(*buffer, "keep");
    convert_argument(*buffer, argument);
    EXPECT_STREQ("keep", buffer->text);
    EXPECT_EQ(4, buffer->length);
}

TEST(ConvertArgument, LongArgumentIsCutAtTheBufferEnd)
{
    auto buffer = std::make_unique<text_buffer>();
    std::string utf8;
    for (int i = 0; i < 4000; ++i)
        utf8 += "\xc3\xbc";  // each becomes "ue"
    convert_argument(*buffer, wxString::FromUTF8(utf8.c_str()));
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
    EXPECT_EQ(5999u, std::strlen(buffer->text));
    EXPECT_EQ('u', buffer->text[5998]);
}

}  // namespace
