// Text buffers and the word helpers: appends that cut at the buffer's end,
// Base64, word splitting and comparison, number reading, lenient UTF-8
// decoding, transliteration to ASCII and the bounded copy with its reports.
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/env/text_buffer.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

namespace {

// The longest text a buffer holds; the last byte of the capacity is kept for the terminator.
constexpr int held_max = text_buffer::capacity - 1;  // 5999

// Buffers live on the heap so that the address sanitizer sees any write past
// their end.
std::unique_ptr<text_buffer> make_buffer(const std::string &content = "")
{
    auto buffer = std::make_unique<text_buffer>();
    // Even empty content goes through text_append, so buffers at any fill level, including
    // overfull ones, are built by the code under test.
    text_append(*buffer, content.c_str());
    return buffer;
}

std::string text_of(const text_buffer &buffer)
{
    // Copies up to the first terminator, so this shows the visible text independently of the
    // length field.
    return std::string(buffer.text);
}

// Offset of a returned position within text, or -1 for none.
long offset_in(const char *text, const char *position)
{
    return position == nullptr ? -1 : position - text;
}

// Points the debug log at a scratch file for one test and restores the level.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // debug_level is global and the tests change it, so it is saved here and restored in
        // TearDown.
        saved_level_ = debug_level;
        // Any log file left open is closed first, so the new name takes effect at the next open.
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        vesk_client_set_debug_logfile_name(log_path_.c_str());
        // Opened here, at level 1, so that the log's own trace of the opening
        // stays out of the captured text.
        debug_level = 1;
        vesk_client_try_open_debug_logfile();
        ASSERT_EQ(1, vesk_client_debug_logfile_is_open());
    }
    void TearDown() override
    {
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        debug_level = saved_level_;
    }
    std::string log() const { return test::read_file(log_path_); }

private:
    // Declared before log_path_, so the scratch directory exists when the path is built from it.
    test::scratch_dir scratch_;
    std::string log_path_ = scratch_ / "log.txt";
    int saved_level_ = 1;
};

// ---------------------------------------------------------------- appends

TEST(TextAppend, ConcatenatesAndCounts)
{
    auto buffer = make_buffer();
    EXPECT_EQ(0, buffer->length);
    EXPECT_EQ("", text_of(*buffer));
    text_append(*buffer, "abc");
    text_append(*buffer, "");
    text_append(*buffer, "de f");
    EXPECT_EQ("abcde f", text_of(*buffer));
    EXPECT_EQ(7, buffer->length);
    EXPECT_FALSE(buffer->is_full());
    buffer->reset();
    EXPECT_EQ(0, buffer->length);
    EXPECT_EQ("", text_of(*buffer));
}

TEST(TextAppend, MissingTextAppendsNullMarker)
{
    auto buffer = make_buffer("x=");
    // A null text appends "(null)", six characters: 2 + 6 gives length 8.
    text_append(*buffer, nullptr);
    EXPECT_EQ("x=(null)", text_of(*buffer));
    EXPECT_EQ(8, buffer->length);
}

TEST(TextAppend, OverlongTextIsCutAndMarksFull)
{
    // 7000 characters do not fit. The text is cut to 5999 and the length becomes full_mark instead
    // of 5999. After that no append of any kind changes the text or the length.
    auto buffer = make_buffer(std::string(7000, 'a'));
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
    EXPECT_TRUE(buffer->is_full());
    EXPECT_EQ(std::string(held_max, 'a'), text_of(*buffer));

    text_append(*buffer, "x");
    text_append_char(*buffer, 'y');
    text_append(*buffer, nullptr);
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
    EXPECT_EQ(std::string(held_max, 'a'), text_of(*buffer));
}

TEST(TextAppend, CutFallsInsideTheLastText)
{
    auto buffer = make_buffer(std::string(5990, '-'));
    // 5990 + 16 = 6006 characters, but only nine fit before 5999. The text ends in "012345678" and
    // the buffer is marked full.
    text_append(*buffer, "0123456789abcdef");
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
    EXPECT_EQ(std::string(5990, '-') + "012345678", text_of(*buffer));
}

TEST(TextAppend, ExactFitKeepsLengthAndIsNotFull)
{
    auto buffer = make_buffer(std::string(held_max, 'b'));
    EXPECT_EQ(held_max, buffer->length);
    EXPECT_FALSE(buffer->is_full());

    // At exactly 5999 a single character is dropped without marking the buffer full, and an empty
    // text changes nothing.
    text_append_char(*buffer, 'c');
    EXPECT_EQ(held_max, buffer->length);
    text_append(*buffer, "");
    EXPECT_EQ(held_max, buffer->length);
    EXPECT_EQ(std::string(held_max, 'b'), text_of(*buffer));

    // One more character through text_append is cut and marks the buffer full.
    text_append(*buffer, "c");
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
    EXPECT_EQ(std::string(held_max, 'b'), text_of(*buffer));
}

TEST(TextAppend, FullBufferRestoresItsTerminator)
{
    auto buffer = make_buffer(std::string(7000, 'z'));
    // Overwrites the terminator so the check below shows that an append to a full buffer writes it
    // back at held_max.
    buffer->text[held_max] = 'Q';
    text_append(*buffer, "more");
    EXPECT_EQ('\0', buffer->text[held_max]);
    EXPECT_EQ(text_buffer::full_mark, buffer->length);
}

TEST(TextAppendChar, AppendsUntilTheLastFreeSlot)
{
    // 5997 + 2 reaches 5999. The third character is dropped and the length stays 5999, not
    // full_mark.
    auto buffer = make_buffer(std::string(5997, 'q'));
    text_append_char(*buffer, '1');
    text_append_char(*buffer, '2');
    text_append_char(*buffer, '3');
    EXPECT_EQ(held_max, buffer->length);
    EXPECT_EQ(std::string(5997, 'q') + "12", text_of(*buffer));
}

// A single character through either append shows the same text at every fill.
TEST(TextAppendChar, SameVisibleResultAsOneCharacterText)
{
    // Fills just below, at and above the limit. At 5998 the character still fits, at 5999 and 7000
    // it does not, and the text is the same either way.
    for (int fill : {0, 1, 5997, 5998, 5999, 7000}) {
        auto by_char = make_buffer(std::string(fill, 'f'));
        auto by_text = make_buffer(std::string(fill, 'f'));
        text_append_char(*by_char, 'k');
        text_append(*by_text, "k");
        EXPECT_EQ(text_of(*by_text), text_of(*by_char)) << "fill " << fill;
        if (fill <= held_max) {  // a character that does not fit never marks the buffer full
            EXPECT_EQ(std::min(fill + 1, held_max), by_char->length) << "fill " << fill;
        }
    }
}

// ---------------------------------------------------------------- Base64

struct base64_case {
    std::string input;
    const char *encoded;
};

TEST(TextAppendBase64, KnownVectors)
{
    // The "foo" rows cover input lengths with remainders 0, 1 and 2 modulo 3, giving no padding,
    // "==" or "=". The byte rows cover zero bytes and the characters '+' and '/'.
    const base64_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\xfb", 4), "AP/++w=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const base64_case &c : cases) {
        // The leading "<" shows that the encoding is appended rather than written over the text,
        // so the length is 1 plus the encoded length.
        auto buffer = make_buffer("<");
        EXPECT_EQ(1, text_append_base64(*buffer, reinterpret_cast<const unsigned char *>(c.input.data()),
                                        static_cast<int>(c.input.size())));
        EXPECT_EQ(std::string("<") + c.encoded, text_of(*buffer));
        EXPECT_EQ(static_cast<int>(1 + std::strlen(c.encoded)), buffer->length);
    }
}

TEST(TextAppendBase64, TextFormTakesTheTextLength)
{
    auto buffer = make_buffer();
    // The text form takes its byte count from the terminator, so an empty text appends nothing and
    // still returns 1.
    EXPECT_EQ(1, text_append_base64(*buffer, "user:pass"));
    EXPECT_EQ("dXNlcjpwYXNz", text_of(*buffer));
    EXPECT_EQ(1, text_append_base64(*buffer, ""));
    EXPECT_EQ("dXNlcjpwYXNz", text_of(*buffer));
}

TEST(TextAppendBase64, CutAtTheBufferEndWithoutFullMark)
{
    // 5995 + 8 characters would reach 6003, so only the first group, "Zm9v", is stored. The result
    // is 0 and the length is 5999, with no full mark.
    auto buffer = make_buffer(std::string(5995, '.'));
    EXPECT_EQ(0, text_append_base64(*buffer, "foobar"));
    EXPECT_EQ(std::string(5995, '.') + "Zm9v", text_of(*buffer));
    EXPECT_EQ(held_max, buffer->length);

    auto roomy = make_buffer(std::string(5990, '.'));
    EXPECT_EQ(1, text_append_base64(*roomy, "foo"));
    EXPECT_EQ(5994, roomy->length);

    // Here the whole encoding fits exactly, yet filling the buffer to held_max still returns 0,
    // unlike the 5994 reached by the roomy buffer.
    auto exact = make_buffer(std::string(5995, '.'));
    EXPECT_EQ(0, text_append_base64(*exact, "foo"));
    EXPECT_EQ(held_max, exact->length);
    EXPECT_EQ(std::string(5995, '.') + "Zm9v", text_of(*exact));
}

TEST(TextAppendBase64, NothingToEncodeOnlyReportsRoom)
{
    // With nothing to encode (count 0 or negative), the result is 1 while the fill is at most 5998
    // and 0 at 5999 or when full. Null bytes give 0 in every case, and the buffer never changes.
    const unsigned char bytes[] = {1, 2, 3};
    struct room_case {
        int fill;
        const unsigned char *bytes;
        int count;
        int expected;
    } cases[] = {
        {0, bytes, 0, 1},      {0, bytes, -5, 1},     {0, nullptr, 3, 0},  {5998, bytes, 0, 1},
        {5999, bytes, 0, 0},   {7000, bytes, 0, 0},   {7000, bytes, 3, 0}, {10, nullptr, 0, 0},
    };
    for (const room_case &c : cases) {
        auto buffer = make_buffer(std::string(c.fill, 'r'));
        std::string before = text_of(*buffer);
        int length_before = buffer->length;
        EXPECT_EQ(c.expected, text_append_base64(*buffer, c.bytes, c.count)) << "fill " << c.fill;
        EXPECT_EQ(before, text_of(*buffer));
        EXPECT_EQ(length_before, buffer->length);
    }
    auto buffer = make_buffer("a");
    EXPECT_EQ(0, text_append_base64(*buffer, static_cast<const char *>(nullptr)));
    EXPECT_EQ("a", text_of(*buffer));
}

// ---------------------------------------------------------------- words

TEST(NextArg, FindsTheSecondWord)
{
    struct case_row {
        const char *text;
        long expected;  // offset, or -1 for none
    } cases[] = {
        {"  one   two three", 8},
        {"one two", 4},
        {"one\ttwo", 4},
        {"one\ntwo", 4},
        {"one \t\n two", 7},
        {" \t\none two", 7},
        {"one\rtwo", -1},
        {"one\rtwo three", 8},
        {"one", -1},
        {"one   ", -1},
        {"   ", -1},
        {"", -1},
        {"a b", 2},
    };
    // next_arg skips leading spaces, tabs and newlines, then the first word, then the separators
    // that follow. It returns the second word or null. '\r' is not a separator, so "one\rtwo" has
    // no second word.
    for (const case_row &c : cases)
        EXPECT_EQ(c.expected, offset_in(c.text, next_arg(c.text))) << '"' << c.text << '"';
}

TEST(NextArg, WalksAList)
{
    const char *list = " -b  --beta\t-x\n";
    std::vector<std::string> words;
    // Started at the first word, each call moves to the following one. The walk from the list's
    // start therefore yields every word except the first, "-b".
    for (const char *p = next_arg(list); p != nullptr; p = next_arg(p))
        words.emplace_back(p, std::strcspn(p, " \t\n"));
    EXPECT_EQ((std::vector<std::string>{"--beta", "-x"}), words);
}

TEST(LastArg, FindsTheLastWord)
{
    struct case_row {
        const char *text;
        long expected;
    } cases[] = {
        {"one two three", 8}, {"one", 0},  {"  one", 0},      {"one two  ", 4},
        {"", 0},              {"   ", 0},  {"a\tb\nc d", 6},   {"a\rb c\r", 4},
    };
    // Trailing separators are skipped. Empty or blank text returns the text itself, offset 0, not
    // null. In "a\rb c\r" the '\r' belongs to the words, so the last word starts at offset 4.
    for (const case_row &c : cases)
        EXPECT_EQ(c.expected, offset_in(c.text, last_arg(c.text))) << '"' << c.text << '"';
}

TEST_F(LogCapture, NullTextToWordWalkersIsTracedAtLevelThree)
{
    // At level 1 a null text is refused silently; at level 3 each walker logs one line.
    debug_level = 1;
    EXPECT_EQ(nullptr, next_arg(nullptr));
    EXPECT_EQ(nullptr, last_arg(nullptr));
    EXPECT_EQ("", log());

    debug_level = 3;
    EXPECT_EQ(nullptr, next_arg(nullptr));
    EXPECT_EQ(nullptr, last_arg(nullptr));
    EXPECT_EQ("Error in next_arg(), NULL pointer passed in.\n"
              "Error in last_arg(), NULL pointer passed in.\n",
              log());
}

struct word_pair {
    std::string a;
    std::string b;
    int expected;
};

TEST(WordEquals, ComparesFirstWordsIgnoringCase)
{
    // Only the first words are compared, ending at a space, tab or newline. Case folds only for
    // A–Z and a–z. "abc\r" differs from "abc" because the '\r' is part of the word.
    const word_pair cases[] = {
        {"--Help", "--help", 1},
        {"-h", "-hx", 0},
        {"-hx", "-h", 0},
        {"-h\tfoo", "-h", 1},
        {"-v", "-V followed by more", 1},
        {"ABC\n", "abc more", 1},
        {"abc\r", "abc", 0},
        {"a b", "a c", 1},
        {"", "", 1},
        {"x", "", 0},
        {"[", "{", 0},   // only A..Z and a..z fold
        {"@", "`", 0},
        {"\xc4", "\xe4", 0},
        {"Zz", "zZ", 1},
    };
    for (const word_pair &c : cases)
        EXPECT_EQ(c.expected, word_equals(c.a.c_str(), c.b.c_str())) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(WordEquals, WordsOf400CharactersNeverMatch)
{
    std::string word399(399, 'w');
    std::string word400(400, 'w');
    // A 399-character word still matches, but a 400-character word never matches, not even itself.
    // A null on either side gives 0.
    EXPECT_EQ(1, word_equals(word399.c_str(), (word399 + " tail").c_str()));
    EXPECT_EQ(0, word_equals(word400.c_str(), word400.c_str()));
    EXPECT_EQ(0, word_equals("a", nullptr));
    EXPECT_EQ(0, word_equals(nullptr, "a"));
}

TEST(WordInList, MatchesAnyWordOfTheList)
{
    // The first word of a must equal one whole word of the list, ignoring case. A prefix such as
    // "--bet" or "-" does not count.
    const word_pair cases[] = {
        {"-u", "-b --beta", 0},
        {"--BETA", "-b --beta", 1},
        {"-B", "-b --beta", 1},
        {"-b extra", "  -b --beta", 1},
        {"--beta", "-b\t--beta\n", 1},
        {"--bet", "-b --beta", 0},
        {"-", "-b --beta", 0},
        {"x", "", 0},
    };
    for (const word_pair &c : cases)
        EXPECT_EQ(c.expected, word_in_list(c.a.c_str(), c.b.c_str())) << '"' << c.a << "\" in \"" << c.b << '"';
    EXPECT_EQ(0, word_in_list(nullptr, "-b"));
    EXPECT_EQ(0, word_in_list("-b", nullptr));
}

TEST(WordPrefixLength, LengthOfTheWordWhenItBeginsTheText)
{
    // Returns the length of the first word of a when b begins with it, ignoring case, and 0
    // otherwise. b may continue past the word, as "ABCDEF" does. A leading space leaves a an empty
    // word, which gives 0.
    const word_pair cases[] = {
        {"content-length:", "Content-Length: 12", 15},
        {"content", "con", 0},
        {"abc", "ABCDEF", 3},
        {"abc def", "abcxyz", 3},
        {"a\tb", "A", 1},
        {"host:\n", "HOST:x", 5},
        {"host:\r", "HOST:\r\n", 6},       // carriage return belongs to the word
        {"host:\r", "HOST:x", 0},
        {"abc", "abd", 0},
        {"", "abc", 0},
        {"abc", "", 0},
        {" abc", "abc", 0},
        {"[", "{", 0},
    };
    for (const word_pair &c : cases)
        EXPECT_EQ(c.expected, word_prefix_length(c.a.c_str(), c.b.c_str()))
            << '"' << c.a << "\" in \"" << c.b << '"';
    EXPECT_EQ(0, word_prefix_length(nullptr, "abc"));
    EXPECT_EQ(0, word_prefix_length("abc", nullptr));
}

TEST(WordPrefixLength, WordsLongerThan399Give0)
{
    std::string word399(399, 'p');
    std::string word400(400, 'p');
    std::string text = std::string(500, 'P');
    // Against 500 letters, the 399-character word gives 399 while the 400-character word gives 0.
    EXPECT_EQ(399, word_prefix_length(word399.c_str(), text.c_str()));
    EXPECT_EQ(0, word_prefix_length(word400.c_str(), text.c_str()));
}

// ---------------------------------------------------------------- numbers

TEST(ParseIntWord, ReadsALeadingDecimalNumber)
{
    struct case_row {
        const char *text;
        int result;
        // A sign and then digits, stopping at the first non-digit: "0x1A" gives 0 and "9 10" gives
        // 9. A lone "+" or "+-3" is accepted as 0. Values past the int32 range are clamped to
        // INT32_MAX or INT32_MIN.
        int32_t value;
    } cases[] = {
        {"-12abc", 1, -12},
        {"+", 1, 0},
        {"42", 1, 42},
        {"+7 days", 1, 7},
        {"007", 1, 7},
        {"0x1A", 1, 0},
        {"+-3", 1, 0},
        {"9 10", 1, 9},
        {"2147483647", 1, INT32_MAX},
        {"-2147483648", 1, INT32_MIN},
        {"99999999999", 1, INT32_MAX},
        {"-99999999999", 1, INT32_MIN},
    };
    for (const case_row &c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(c.result, parse_int_word(c.text, &value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
        // A null output pointer is allowed and gives the same result.
        EXPECT_EQ(c.result, parse_int_word(c.text, nullptr)) << c.text;
    }
}

TEST(ParseIntWord, AnythingElseStoresNothing)
{
    // Leading whitespace is not skipped, and a '-' needs a digit right after it. These texts
    // return 0 and keep the sentinel.
    for (const char *text : {"-x", "-", "", " 5", "\t5", "abc", "--5", ".5", "- 5"}) {
        int32_t value = 12345;
        EXPECT_EQ(0, parse_int_word(text, &value)) << '"' << text << '"';
        EXPECT_EQ(12345, value) << '"' << text << '"';
    }
    int32_t value = 12345;
    EXPECT_EQ(0, parse_int_word(nullptr, &value));
    EXPECT_EQ(12345, value);
}

// ---------------------------------------------------------------- UTF-8

TEST(DecodeUtf8Char, DecodesOneCharacterLeniently)
{
    struct case_row {
        const char *bytes;
        uint32_t code;
        long consumed;
    } cases[] = {
        {"A", 65, 1},
        {"\x7f", 127, 1},
        {"\xc3\xbc", 252, 2},
        {"\xc3\xbc\xbc", 252, 2},           // a sequence stops at its length
        {"\xe2\x82\xac", 8364, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf7\xbf\xbf\xbf\xbf", 0x1FFFFF, 4},
        {"\xa0", 32, 1},                    // stray continuation: its low six bits
        {"\xbf", 63, 1},
        {"\x80", 0, 1},
        {"\xc0\x41", 0, 1},                 // lead byte without continuation
        {"\xc3 x", 3, 1},
        {"\xe2\x82", 0x82, 2},              // truncated at the end of the text
        {"\xe2\x82z", 0x82, 2},
        {"\xf0\x9f\x98", 0x7D8, 3},
        {"\xc0\xaf", 0x2F, 2},              // overlong forms are not rejected
        {"\xed\xa0\x80", 0xD800, 3},        // nor surrogates
        {"\xf8", 46, 1},
        {"\xfc\x80\x80", 46, 1},
        {"\xff", 46, 1},
    };
    for (const case_row &c : cases) {
        // The sentinel shows that every row, including the invalid ones, writes a code. The
        // returned pointer's offset is the number of bytes consumed.
        uint32_t code = 0xDEADBEEF;
        const char *next = decode_utf8_char(c.bytes, &code);
        // A missing continuation keeps only the bits read so far. For "\xe2\x82", 0x2 from the
        // lead byte shifted by six bits, OR 0x02, gives 0x82 after 2 bytes. For "\xc3 x", the
        // lead's own bits give 3.
        EXPECT_EQ(c.consumed, offset_in(c.bytes, next)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.code, code) << testing::PrintToString(c.bytes);
    }
}

TEST(DecodeUtf8Char, EndOfTextLeavesCodeAlone)
{
    uint32_t code = 777;
    // Empty or null text returns null and leaves the code unchanged. That null is what ends a
    // walk.
    EXPECT_EQ(nullptr, decode_utf8_char("", &code));
    EXPECT_EQ(777u, code);
    EXPECT_EQ(nullptr, decode_utf8_char(nullptr, &code));
    EXPECT_EQ(777u, code);
}

TEST(DecodeUtf8Char, WalksATextToItsEnd)
{
    const char *text = "a\xc3\xa9\xe2\x82\xac\xff";
    std::vector<uint32_t> codes;
    uint32_t code = 0;
    // Each step continues from the returned pointer. The invalid last byte still yields '.', and
    // the terminator ends the loop.
    for (const char *p = decode_utf8_char(text, &code); p != nullptr; p = decode_utf8_char(p, &code))
        codes.push_back(code);
    EXPECT_EQ((std::vector<uint32_t>{'a', 0xE9, 0x20AC, '.'}), codes);
}

struct ascii_case {
    const char *utf8;
    const char *expected;
};

TEST(TextAppendAscii, TransliteratesToPrintableAscii)
{
    // Tab, newline and CR are kept; some control bytes map to '-', '"' or '\''. Other controls and
    // 127 are dropped, table entries are replaced, and anything else becomes '.'. A decoded 0
    // stops the text.
    const ascii_case cases[] = {
        {"Gr\xc3\xbcn", "Gruen"},
        {"Stra\xc3\x9f" "e", "Strasse"},
        {"\xc3\x84rger \xc3\x96l \xc3\x9c" "ber", "Aerger Oel Ueber"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {"\x11", "-"},
        {"\x12x\x13", "\"x\""},
        {"\x14y\x15", "'y'"},
        {"a\x01\x02\x10\x16\x1b\x1f\x7f b", "a b"},
        {"\xa0", " "},
        {"\xc2\xa0|", " |"},
        {"ab\x80" "cd", "ab"},              // decoded 0 ends the text
        {"ab\xc0\x41" "cd", "ab"},
        {"\xe2\x82\xac 5", "EU 5"},
        {"\xc2\xa9 2024", "(C) 2024"},
        {"\xc2\xbd", "1/2"},
        {"\xe2\x80\x9equote\xe2\x80\x9c", ",,quote\""},
        {"\xe2\x80\xa6", "..."},
        {"\xe2\x84\xa2", "TM"},
        {"\xc2\x80", "."},                  // 128 has no replacement
        {"\xe4\xb8\xad", "."},              // nor anything outside the table
        {"\xf0\x9f\x98\x80!", ".!"},
        {"\xf8x", ".x"},
        {"\xc4\xb2sselmeer", "IJsselmeer"},
        {"\xd3\x92", "Ae"},
        {"", ""},
    };
    for (const ascii_case &c : cases) {
        auto buffer = make_buffer("[");
        text_append_ascii(*buffer, c.utf8);
        EXPECT_EQ(std::string("[") + c.expected, text_of(*buffer)) << testing::PrintToString(c.utf8);
    }
    auto buffer = make_buffer("[");
    text_append_ascii(*buffer, nullptr);
    // A null text appends nothing.
    EXPECT_EQ("[", text_of(*buffer));
}

TEST(TextAppendAscii, CutsAtTheBufferEnd)
{
    // Single characters never set the full mark ...
    auto plain = make_buffer(std::string(5998, 'x'));
    // 5998 + 1 reaches 5999. The 'a' fits and the rest is dropped without the full mark.
    text_append_ascii(*plain, "abc");
    EXPECT_EQ(held_max, plain->length);
    EXPECT_EQ(std::string(5998, 'x') + "a", text_of(*plain));

    // ... a replacement text that does not fit does.
    auto replaced = make_buffer(std::string(5997, 'x'));
    // The three-character replacement meets only two free slots. The two dots that fit are stored,
    // and this time the buffer is marked full.
    text_append_ascii(*replaced, "\xe2\x80\xa6");
    EXPECT_EQ(text_buffer::full_mark, replaced->length);
    EXPECT_EQ(std::string(5997, 'x') + "..", text_of(*replaced));
}

// ---------------------------------------------------------------- table

TEST(AsciiReplacement, TellingRows)
{
    const struct {
        uint32_t code_point;
        const char *replacement;
    } rows[] = {
        {132, ",,"}, {133, "..."}, {160, " "},  {169, "(C)"}, {171, "<<"},  {189, "1/2"},
        {196, "Ae"}, {214, "Oe"},  {220, "Ue"}, {223, "ss"},  {230, "ae"},  {252, "ue"},
        {306, "IJ"}, {8226, "*"},  {8230, "..."}, {8240, "%."}, {8364, "EU"}, {8482, "TM"},
    };
    for (const auto &row : rows) {
        const char *replacement = ascii_replacement(row.code_point);
        ASSERT_NE(nullptr, replacement) << row.code_point;
        EXPECT_STREQ(row.replacement, replacement) << row.code_point;
    }
}

// The last entry of each row of the table, so that a missing or extra entry
// anywhere in a block shows up.
TEST(AsciiReplacement, BlockBoundaries)
{
    const struct {
        uint32_t code_point;
        const char *replacement;
    } rows[] = {
        {129, " "},  {159, "Y"},    {161, "!"},  {191, "?"},  {215, "x"},  {247, "/"},  {255, "y"},
        {256, "A"},  {321, "L"},    {338, "OE"}, {383, "s"},  {384, "b"},  {452, "DZ"}, {477, "e"},
        {505, "n"},  {591, "y"},    {688, "h"},  {741, "5"},  {767, "<"},  {768, "`"},  {769, "'"},
        {776, "\""}, {807, ","},    {871, "u"},  {879, "x"},  {1232, "A"}, {1236, "AE"}, {1239, "e"},
        {1254, "Oe"}, {1255, "oe"}, {8208, "-"}, {8212, "--"}, {8239, " "}, {8252, "!!"},
        {8260, "/"},  {8282, ":"},  {8356, "L"},
    };
    for (const auto &row : rows) {
        const char *replacement = ascii_replacement(row.code_point);
        ASSERT_NE(nullptr, replacement) << row.code_point;
        EXPECT_STREQ(row.replacement, replacement) << row.code_point;
    }
}

// A Windows-1252 byte and the code point of the same character read alike.
TEST(AsciiReplacement, Windows1252AgreesWithUnicode)
{
    const struct {
        uint32_t byte_value;
        uint32_t code_point;
    } pairs[] = {
        {130, 8218}, {131, 402},  {132, 8222}, {133, 8230}, {134, 8224}, {135, 8225}, {136, 710},
        {137, 8240}, {138, 352},  {139, 8249}, {140, 338},  {142, 381},  {145, 8216}, {146, 8217},
        {147, 8220}, {148, 8221}, {149, 8226}, {150, 8211}, {151, 8212}, {152, 732},  {153, 8482},
        {154, 353},  {155, 8250}, {156, 339},  {158, 382},  {159, 376},
    };
    for (const auto &pair : pairs) {
        ASSERT_NE(nullptr, ascii_replacement(pair.byte_value)) << pair.byte_value;
        ASSERT_NE(nullptr, ascii_replacement(pair.code_point)) << pair.code_point;
        EXPECT_STREQ(ascii_replacement(pair.code_point), ascii_replacement(pair.byte_value))
            << pair.byte_value << " vs " << pair.code_point;
    }
}

// Mirrors the table's ranges: 591 − 129 + 1 = 463, 879 − 688 + 1 = 192, 1232..1239 plus 1254 and
// 1255 make 10, 8282 − 8208 + 1 = 75, and three single entries.
bool covered(uint32_t cp)
{
    return (cp >= 129 && cp <= 591) || (cp >= 688 && cp <= 879) || (cp >= 1232 && cp <= 1239) ||
           cp == 1254 || cp == 1255 || (cp >= 8208 && cp <= 8282) || cp == 8356 || cp == 8364 ||
           cp == 8482;
}

TEST(AsciiReplacement, EveryEntryIsOneToFivePrintableCharacters)
{
    int entries = 0;
    // Scanning up to 9000 passes the highest entry, 8482. Every code point outside covered must
    // return null.
    for (uint32_t cp = 0; cp <= 9000; ++cp) {
        const char *replacement = ascii_replacement(cp);
        if (!covered(cp)) {
            EXPECT_EQ(nullptr, replacement) << cp;
            continue;
        }
        ASSERT_NE(nullptr, replacement) << cp;
        size_t length = std::strlen(replacement);
        EXPECT_GE(length, 1u) << cp;
        EXPECT_LE(length, 5u) << cp;
        for (size_t i = 0; i < length; ++i)
            EXPECT_TRUE(replacement[i] >= 32 && replacement[i] <= 126) << cp;
        ++entries;
    }
    EXPECT_EQ(463 + 192 + 10 + 75 + 3, entries);
    // Code points far above the scan, up to the largest uint32_t, must also return null.
    for (uint32_t cp : {0x10000u, 0x10FFFFu, 0x1FFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(nullptr, ascii_replacement(cp)) << cp;
}

// A capital letter reads as a text that starts with a capital, a small letter
// as one that starts small, so no entry of a case pair is swapped or shifted.
TEST(AsciiReplacement, LetterCaseIsKept)
{
    // The wide classification functions depend on the locale. C.UTF-8 gives them non-ASCII
    // letters, and the test stops if that locale is missing.
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    int letters = 0;
    for (uint32_t cp = 160; cp <= 9000; ++cp) {
        const char *replacement = ascii_replacement(cp);
        wint_t wide = static_cast<wint_t>(cp);
        if (replacement == nullptr || !std::iswalpha(wide))
            continue;
        // A letter counts as capital or small only if it has a different form in the other case.
        // Letters without a case pair are skipped.
        bool upper = std::iswupper(wide) && std::towlower(wide) != wide;
        bool lower = std::iswlower(wide) && std::towupper(wide) != wide;
        if (!upper && !lower)
            continue;
        // Leading non-letters, such as punctuation, are skipped, so the case check uses the first
        // letter of the replacement.
        const char *first_letter = replacement;
        while (*first_letter && !std::isalpha(static_cast<unsigned char>(*first_letter)))
            ++first_letter;
        if (*first_letter == '\0')  // the tone letters read as digits
            continue;
        EXPECT_EQ(upper, std::isupper(static_cast<unsigned char>(*first_letter)) != 0)
            << cp << " reads as " << replacement;
        ++letters;
    }
    EXPECT_GT(letters, 300);
}

// ---------------------------------------------------------------- copy

TEST_F(LogCapture, SafeStrcpyCopiesWhatFits)
{
    struct case_row {
        const char *src;
        int size;
        int result;
        const char *copied;
    } cases[] = {
        {"abc", 4, 1, "abc"},   {"abc", 10, 1, "abc"}, {"", 1, 1, ""},       {"abc", 3, 0, "ab"},
        {"abcdef", 4, 0, "abc"}, {"abcdef", 1, 0, ""},  {"abcdef", 6, 0, "abcde"},
    };
    // At level 0 even the overflow rows log nothing, so the log must stay empty.
    debug_level = 0;  // the overflow reports are checked below
    for (const case_row &c : cases) {
        char dest[16];
        // Filled with '#' so the loop below can show that nothing is written at or past size.
        std::memset(dest, '#', sizeof dest);
        // Returns 1 when the source and its terminator fit. Otherwise it copies size − 1
        // characters and terminates the copy, so "abcdef" into 4 gives "abc" and returns 0.
        EXPECT_EQ(c.result, safe_strcpy(dest, c.src, c.size)) << c.src << " into " << c.size;
        EXPECT_STREQ(c.copied, dest) << c.src << " into " << c.size;
        for (int i = c.size; i < static_cast<int>(sizeof dest); ++i)
            EXPECT_EQ('#', dest[i]) << "byte " << i << " of " << c.src << " into " << c.size;
    }
    EXPECT_EQ("", log());
}

TEST_F(LogCapture, SafeStrcpyReportsOverflowWithTheWholeSource)
{
    char dest[4];
    EXPECT_EQ(0, safe_strcpy(dest, "abcdef", sizeof dest));
    EXPECT_STREQ("abc", dest);
    // At the fixture's level 1, only the cut copy logs its report, quoting the whole source. The
    // copy that fits logs nothing.
    EXPECT_EQ(1, safe_strcpy(dest, "xyz", sizeof dest));
    EXPECT_EQ("Error in safe_strcpy(), src overflow. String was: ->abcdef<-\n", log());
}

TEST_F(LogCapture, SafeStrcpyOverflowReportIsCutLikeATextBuffer)
{
    const std::string prefix = "Error in safe_strcpy(), src overflow. String was: ->";
    std::string source(7000, 's');
    char dest[8];
    EXPECT_EQ(0, safe_strcpy(dest, source.c_str(), sizeof dest));
    // The report passes through a text buffer. The prefix and the source together are cut to
    // held_max characters, and the newline is still added after the cut.
    EXPECT_EQ(prefix + std::string(held_max - prefix.size(), 's') + "\n", log());
}

TEST_F(LogCapture, SafeStrcpyRefusesMissingArguments)
{
    char dest[8] = "keep";
    // A null destination, size 0 or a negative size return 0 without writing to dest. A null
    // source empties dest and returns 0. Each case logs its own line.
    EXPECT_EQ(0, safe_strcpy(nullptr, "abc", 8));
    EXPECT_EQ(0, safe_strcpy(dest, "abc", 0));
    EXPECT_EQ(0, safe_strcpy(dest, "abc", -3));
    EXPECT_STREQ("keep", dest);
    EXPECT_EQ(0, safe_strcpy(dest, nullptr, sizeof dest));
    EXPECT_STREQ("", dest);
    EXPECT_EQ("Error in safe_strcpy(), NULL dest.\n"
              "Error in safe_strcpy(), dest too short.\n"
              "Error in safe_strcpy(), dest too short.\n"
              "Error in safe_strcpy(), NULL src.\n",
              log());
}

}  // namespace
