// Fixed-size text buffers and the word helpers: appends that cut silently,
// blank-separated words compared without regard to ASCII letter case, lenient
// UTF-8 decoding and a bounded copy. Reentrant; no heap, no hidden state.
#include "support/env/text_buffer.h"

#include "support/env/debug_log.h"

#include <cstdlib>
#include <cstring>

namespace {

// Appends keep a text_buffer terminated and cut silently at 5999 characters: text_append sets the
// full mark when it cuts, while text_append_char, and the Base64 and ASCII appends built on it,
// just stop. The word helpers read NUL-terminated text in place, word by word, without copying it.
// decode_utf8_char hands text_append_ascii one code point per call, and safe_strcpy reports an
// overflow through a text_buffer on its stack.
constexpr int32_t last_index = text_buffer::capacity - 1;  // 5999: where the NUL of a full buffer sits

// A word ends at NUL, blank, tab or line feed; carriage return belongs to it.
bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool ends_word(char c)
{
    return c == '\0' || is_separator(c);
}

char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters to lower case, the word separators to NUL.
char word_char(char c)
{
    return is_separator(c) ? '\0' : lower_ascii(c);
}

const char *skip_separators(const char *p)
{
    while (is_separator(*p))
        ++p;
    return p;
}

const char *skip_word(const char *p)
{
    while (!ends_word(*p))
        ++p;
    return p;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

void text_append(text_buffer &buffer, const char *text)
{
    if (text == nullptr)
        text = "(null)";
    // A buffer already marked full only has its NUL at 5999 rewritten.
    if (buffer.length >= text_buffer::full_mark) {
        buffer.text[last_index] = '\0';
        return;
    }
    int32_t at = buffer.length;
    for (;;) {
        // Index 6000 means the text did not fit, and the character just put at 5999 gives way to
        // the NUL: length 5998 plus "abc" keeps a, drops b and c, and ends with length 6000.
        if (at >= text_buffer::capacity) {
            buffer.text[last_index] = '\0';
            buffer.length = text_buffer::full_mark;
            return;
        }
        char c = *text++;
        buffer.text[at] = c;
        if (c == '\0')
            break;
        ++at;
    }
    buffer.length = at;
}

void text_append_char(text_buffer &buffer, char c)
{
    // Room is needed for the character and its NUL: at length 5998 the character goes to 5998 and
    // the NUL to 5999; from 5999 up nothing changes.
    if (buffer.length > last_index - 1)
        return;
    buffer.text[buffer.length] = c;
    ++buffer.length;
    buffer.text[buffer.length] = '\0';
}

int text_append_base64(text_buffer &buffer, const unsigned char *bytes, int count)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (bytes != nullptr) {
        // Stops once the buffer holds all it can: the rest would be cut anyway.
        for (int i = 0; i < count && buffer.length < last_index; i += 3) {
            // Three bytes make four characters; a last group of two bytes ends in one '=', a last
            // group of one byte in two.
            int remaining = count - i;
            uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
            if (remaining > 1)
                group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
            if (remaining > 2)
                group |= bytes[i + 2];
            text_append_char(buffer, alphabet[(group >> 18) & 63]);
            text_append_char(buffer, alphabet[(group >> 12) & 63]);
            text_append_char(buffer, remaining > 1 ? alphabet[(group >> 6) & 63] : '=');
            text_append_char(buffer, remaining > 2 ? alphabet[group & 63] : '=');
        }
    }
    // 1 only when every group was written and room is left; filling exactly to 5999 characters
    // gives 0 as well.
    return (bytes != nullptr && buffer.length < last_index) ? 1 : 0;
}

int text_append_base64(text_buffer &buffer, const char *text)
{
    if (text == nullptr)
        return text_append_base64(buffer, nullptr, 0);
    size_t length = std::strlen(text);
    // A text longer than an int can count is cut to what an int can count;
    // the buffer is full long before that anyway.
    int count = length > 0x7fffffffu ? 0x7fffffff : static_cast<int>(length);
    return text_append_base64(buffer, reinterpret_cast<const unsigned char *>(text), count);
}

const char *next_arg(const char *text)
{
    if (text == nullptr) {
        debug_report("Error in next_arg(), NULL pointer passed in.", 256, 1);
        return nullptr;
    }
    // For "  go north" this lands on "north"; for "go  " only blanks follow the word, so the
    // result is nullptr.
    const char *p = skip_separators(text);
    if (*p == '\0')
        return nullptr;
    p = skip_separators(skip_word(p));
    return *p == '\0' ? nullptr : p;
}

const char *last_arg(const char *text)
{
    if (text == nullptr) {
        debug_report("Error in last_arg(), NULL pointer passed in.", 256, 1);
        return nullptr;
    }
    // Starts at text, not at its first word, so a one-word text comes back with its leading
    // blanks.
    const char *last = text;
    for (const char *p = next_arg(text); p != nullptr; p = next_arg(p))
        last = p;
    return last;
}

int word_equals(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    // Separators and NUL both become NUL, so "Go north" equals "go", while "go\r" does not. The
    // loop stops at the first difference, so neither string is read past its end.
    for (int i = 0; i < 400; ++i) {
        char ca = word_char(a[i]);
        char cb = word_char(b[i]);
        if (ca != cb)
            return 0;
        if (ca == '\0')
            return 1;
    }
    return 0;
}

int word_in_list(const char *text, const char *list)
{
    if (text == nullptr || list == nullptr)
        return 0;
    // The list's first word starts after any leading separators.
    for (const char *word = skip_separators(list); word != nullptr; word = next_arg(word)) {
        // An empty or blank list still gives one comparison, against an empty word, which matches
        // a text that is empty or starts with a separator.
        if (word_equals(text, word))
            return 1;
    }
    return 0;
}

int word_prefix_length(const char *word, const char *text)
{
    if (word == nullptr || text == nullptr || *word == '\0' || *text == '\0')
        return 0;
    // Positions 0..398 are compared; a word still going at 399 is too long.
    for (int n = 0;; ++n) {
        // Only word has to end; text may go on: "nor" against "North" gives 3, while "norther"
        // against "north" gives 0 when 'e' meets the NUL.
        if (ends_word(word[n]))
            return n;
        if (n == 399 || lower_ascii(word[n]) != lower_ascii(text[n]))
            return 0;
    }
}

int parse_int_word(const char *text, int32_t *value)
{
    if (text == nullptr)
        return 0;
    bool starts_number = is_digit(text[0]) || text[0] == '+' || (text[0] == '-' && is_digit(text[1]));
    if (!starts_number)
        return 0;
    long number = std::strtol(text, nullptr, 10);
    // strtol saturates at the limits of long; saturate the same way at the
    // limits of the 32-bit result instead of wrapping around.
    if (number > INT32_MAX)
        number = INT32_MAX;
    if (number < INT32_MIN)
        number = INT32_MIN;
    if (value != nullptr)
        *value = static_cast<int32_t>(number);
    return 1;
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *decode_utf8_char(const char *position, uint32_t *code)
{
    if (position == nullptr || *position == '\0')
        return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(position);
    uint32_t byte = *p++;
    uint32_t value;
    int continuations;
    // 0xC0..0xDF lead one continuation byte, 0xE0..0xEF two and 0xF0..0xF7 three; a stray
    // continuation byte stands for its low six bits, and 0xF8 and up for '.'.
    if (byte < 0x80) {
        value = byte;
        continuations = 0;
    } else if (byte < 0xC0) {
        value = byte & 0x3F;
        continuations = 0;
    } else if (byte < 0xE0) {
        value = byte & 0x1F;
        continuations = 1;
    } else if (byte < 0xF0) {
        value = byte & 0x0F;
        continuations = 2;
    } else if (byte < 0xF8) {
        value = byte & 0x07;
        continuations = 3;
    } else {
        value = '.';
        continuations = 0;
    }
    // Continuation bytes are taken only while they match 10xxxxxx, so a cut sequence yields fewer
    // bits and the NUL is never passed: C3 A9 gives (3 << 6) | 0x29 = 233 and moves two bytes.
    for (; continuations > 0 && (*p & 0xC0) == 0x80; --continuations)
        value = (value << 6) | (*p++ & 0x3F);
    if (code != nullptr)
        *code = value;
    return reinterpret_cast<const char *>(p);
}

void text_append_ascii(text_buffer &buffer, const char *utf8_text)
{
    if (utf8_text == nullptr)
        return;
    uint32_t code = 0;
    // A decoded 0 ends the text as the NUL does; the over-long pair C0 80 decodes to 0.
    for (const char *p = decode_utf8_char(utf8_text, &code); p != nullptr && code != 0;
         p = decode_utf8_char(p, &code)) {
        if (code >= 32 && code <= 126) {
            text_append_char(buffer, static_cast<char>(code));
        } else if (code == '\t' || code == '\n' || code == '\r') {
            text_append_char(buffer, static_cast<char>(code));
        } else if (code == 17) {
            text_append_char(buffer, '-');
        } else if (code == 18 || code == 19) {
            text_append_char(buffer, '"');
        } else if (code == 20 || code == 21) {
            text_append_char(buffer, '\'');
        } else if (code >= 128) {
            const char *replacement = ascii_replacement(code);
            // A replacement of several characters goes through text_append and may set the full
            // mark, after which text_append_char refuses every later character.
            if (replacement != nullptr)
                text_append(buffer, replacement);
            else
                text_append_char(buffer, '.');
        }
        // Every other control character, and 127, is dropped.
    }
}

int safe_strcpy(char *dest, const char *src, int size)
{
    if (dest == nullptr) {
        debug_report("Error in safe_strcpy(), NULL dest.", 4, 1);
        return 0;
    }
    if (size <= 0) {
        debug_report("Error in safe_strcpy(), dest too short.", 4, 1);
        return 0;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        debug_report("Error in safe_strcpy(), NULL src.", 4, 1);
        return 0;
    }
    for (int i = 0; i < size; ++i) {
        dest[i] = src[i];
        if (src[i] == '\0')
            return 1;
    }
    // Reached when the source had no NUL within size bytes: size 4 and "abcdef" leave "abc". The
    // report quotes the whole source, cut at 5999 characters by text_append.
    dest[size - 1] = '\0';
    text_buffer message;
    text_append(message, "Error in safe_strcpy(), src overflow. String was: ->");
    text_append(message, src);
    text_append(message, "<-");
    debug_report(message.c_str(), 4, 1);
    return 0;
}
