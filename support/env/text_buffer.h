// Fixed-size text buffers and the small word helpers shared by the whole
// support library. Nothing here allocates or keeps state: every operation is
// reentrant, and a text_buffer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// 6000 bytes of text with a length. Appends never overflow: what does not fit
// is cut silently and the buffer is marked full.
// Invariants: text[min(length, 5999)] == '\0'; 0 <= length <= 6000; length 6000
// means "cut, full" and the buffer then holds 5999 characters.
struct text_buffer {
    static constexpr int32_t capacity = 6000;
    static constexpr int32_t full_mark = capacity;

    char text[capacity];
    int32_t length;

    text_buffer() { reset(); }
    void reset() { text[0] = '\0'; length = 0; }
    bool is_full() const { return length >= full_mark; }
    const char *c_str() const { return text; }
};

// Appends a NUL-terminated text; a null text appends "(null)". Cuts at 5999
// characters and sets the full mark; once full, appends change nothing.
void text_append(text_buffer &buffer, const char *text);

// Appends one character when the buffer holds at most 5998; never sets the
// full mark.
void text_append_char(text_buffer &buffer, char c);

// Appends the standard Base64 encoding of count bytes (no line breaks), one
// character at a time by the text_append_char rule. Returns 1 when fewer than
// 5999 characters are held afterwards (and bytes is not null), else 0. With no
// bytes or count <= 0 nothing is appended.
int text_append_base64(text_buffer &buffer, const unsigned char *bytes, int count);
// The same for a NUL-terminated text (count is its length).
int text_append_base64(text_buffer &buffer, const char *text);

// Word helpers. A word is a run of characters other than NUL, blank, tab and
// line feed; comparisons ignore ASCII letter case.

// Start of the second word of text, or nullptr when there is none.
const char *next_arg(const char *text);
// Start of the last word of text (text itself when it holds at most one
// word); nullptr for a null text.
const char *last_arg(const char *text);
// 1 when the first words of a and b are equal ignoring case (words of 400
// characters or more never match), else 0.
int word_equals(const char *a, const char *b);
// 1 when the first word of text equals any word of the blank-separated list.
int word_in_list(const char *text, const char *list);
// Length of the first word of `word` when it begins `text` (ignoring case),
// else 0. Words longer than 399 characters give 0.
int word_prefix_length(const char *word, const char *text);
// Reads a leading decimal number (strtol rules) when text starts with a
// digit, '+', or '-' and a digit. Returns 1 and stores it in *value (when
// value is given), else 0 and stores nothing.
int parse_int_word(const char *text, int32_t *value);

// Value of the hex digit c (either case), or -1 for any other character.
int hex_digit_value(int c);

// Decodes one UTF-8 character leniently. Returns the position after it, or
// nullptr at the terminating NUL (code then unchanged).
const char *decode_utf8_char(const char *position, uint32_t *code);

// Transliteration of single code points 129..8482 to printable ASCII;
// nullptr when the code point has no replacement.
const char *ascii_replacement(uint32_t code_point);

// Appends a UTF-8 text as printable ASCII (tab, line feed and carriage return
// kept; other control characters dropped; code points above 127 by
// ascii_replacement or "."). Stops at the end of the text or a decoded 0.
void text_append_ascii(text_buffer &buffer, const char *utf8_text);

// Bounded copy: copies src with its terminator into dest of `size` bytes.
// Returns 1 when the whole source fitted; otherwise cuts it, reports the
// overflow and returns 0. A null dest or src, or size <= 0, is reported and
// gives 0 (a null src leaves dest empty).
int safe_strcpy(char *dest, const char *src, int size);
