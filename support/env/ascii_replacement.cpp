// The constant transliteration of single code points to printable ASCII used
// by text_append_ascii. Read-only data, safe from any thread.
// Each block below is indexed directly by (code point - first code point);
// rows hold eight code points starting at the multiple of eight in the comment.
#include "support/env/text_buffer.h"

#include <iterator>

namespace {

// 129..159: the bytes 0x81..0x9F read as Windows-1252 punctuation (the five
// positions that code page leaves undefined become a blank); 160..255: the
// Latin-1 Supplement; 256..383: Latin Extended-A; 384..591: Latin Extended-B.
constexpr const char *latin_block[] = {
    /* 129 */ " ", ",", "f", ",,", "...", "+", "++",
    /* 136 */ "^", "%.", "S", "<", "OE", " ", "Z", " ",
    /* 144 */ " ", "'", "'", "\"", "\"", "*", "-", "--",
    /* 152 */ "~", "TM", "s", ">", "oe", " ", "z", "Y",
    /* 160 */ " ", "!", "ct", "GBP", "$", "JPY", "|", "S",
    /* 168 */ "\"", "(C)", "a", "<<", "!", "-", "(R)", "-",
    /* 176 */ "o", "+/-", "2", "3", "'", "u", "P", ".",
    /* 184 */ ",", "1", "o", ">>", "1/4", "1/2", "3/4", "?",
    /* 192 */ "A", "A", "A", "A", "Ae", "A", "AE", "C",
    /* 200 */ "E", "E", "E", "E", "I", "I", "I", "I",
    /* 208 */ "D", "N", "O", "O", "O", "O", "Oe", "x",
    /* 216 */ "O", "U", "U", "U", "Ue", "Y", "Th", "ss",
    /* 224 */ "a", "a", "a", "a", "ae", "a", "ae", "c",
    /* 232 */ "e", "e", "e", "e", "i", "i", "i", "i",
    /* 240 */ "d", "n", "o", "o", "o", "o", "oe", "/",
    /* 248 */ "o", "u", "u", "u", "ue", "y", "th", "y",
    /* 256 */ "A", "a", "A", "a", "A", "a", "C", "c",
    /* 264 */ "C", "c", "C", "c", "C", "c", "D", "d",
    /* 272 */ "D", "d", "E", "e", "E", "e", "E", "e",
    /* 280 */ "E", "e", "E", "e", "G", "g", "G", "g",
    /* 288 */ "G", "g", "G", "g", "H", "h", "H", "h",
    /* 296 */ "I", "i", "I", "i", "I", "i", "I", "i",
    /* 304 */ "I", "i", "IJ", "ij", "J", "j", "K", "k",
    /* 312 */ "k", "L", "l", "L", "l", "L", "l", "L",
    /* 320 */ "l", "L", "l", "N", "n", "N", "n", "N",
    /* 328 */ "n", "'n", "NG", "ng", "O", "o", "O", "o",
    /* 336 */ "O", "o", "OE", "oe", "R", "r", "R", "r",
    /* 344 */ "R", "r", "S", "s", "S", "s", "S", "s",
    /* 352 */ "S", "s", "T", "t", "T", "t", "T", "t",
    /* 360 */ "U", "u", "U", "u", "U", "u", "U", "u",
    /* 368 */ "U", "u", "U", "u", "W", "w", "Y", "y",
    /* 376 */ "Y", "Z", "z", "Z", "z", "Z", "z", "s",
    /* 384 */ "b", "B", "B", "b", "6", "6", "O", "C",
    /* 392 */ "c", "D", "D", "D", "d", "d", "E", "E",
    /* 400 */ "E", "F", "f", "G", "G", "hv", "I", "I",
    /* 408 */ "K", "k", "l", "l", "M", "N", "n", "O",
    /* 416 */ "O", "o", "OI", "oi", "P", "p", "R", "2",
    /* 424 */ "2", "SH", "sh", "t", "T", "t", "T", "U",
    /* 432 */ "u", "U", "V", "Y", "y", "Z", "z", "ZH",
    /* 440 */ "ZH", "zh", "zh", "2", "5", "5", "ts", "w",
    /* 448 */ "|", "||", "|=", "!", "DZ", "Dz", "dz", "LJ",
    /* 456 */ "Lj", "lj", "NJ", "Nj", "nj", "A", "a", "I",
    /* 464 */ "i", "O", "o", "U", "u", "U", "u", "U",
    /* 472 */ "u", "U", "u", "U", "u", "e", "A", "a",
    /* 480 */ "A", "a", "AE", "ae", "G", "g", "G", "g",
    /* 488 */ "K", "k", "O", "o", "O", "o", "ZH", "zh",
    /* 496 */ "j", "DZ", "Dz", "dz", "G", "g", "HV", "W",
    /* 504 */ "N", "n", "A", "a", "AE", "ae", "O", "o",
    /* 512 */ "A", "a", "A", "a", "E", "e", "E", "e",
    /* 520 */ "I", "i", "I", "i", "O", "o", "O", "o",
    /* 528 */ "R", "r", "R", "r", "U", "u", "U", "u",
    /* 536 */ "S", "s", "T", "t", "Y", "y", "H", "h",
    /* 544 */ "N", "d", "OU", "ou", "Z", "z", "A", "a",
    /* 552 */ "E", "e", "O", "o", "O", "o", "O", "o",
    /* 560 */ "O", "o", "Y", "y", "l", "n", "t", "j",
    /* 568 */ "db", "qp", "A", "C", "c", "L", "T", "s",
    /* 576 */ "z", "'", "'", "B", "U", "V", "E", "e",
    /* 584 */ "J", "j", "Q", "q", "R", "r", "Y", "y",
};

// 688..767: spacing modifier letters, as the letter or the accent they show;
// 768..879: combining diacritical marks, as the nearest spacing ASCII mark.
constexpr const char *modifier_block[] = {
    /* 688 */ "h", "h", "j", "r", "r", "r", "R", "w",
    /* 696 */ "y", "'", "\"", "'", "'", "'", "'", "'",
    /* 704 */ "'", "'", "<", ">", "^", "v", "^", "v",
    /* 712 */ "'", "-", "'", "`", ",", "_", "`", "'",
    /* 720 */ ":", ".", "'", "'", "^", "v", "+", "-",
    /* 728 */ "u", ".", "o", ",", "~", "\"", "r", "x",
    /* 736 */ "g", "l", "s", "x", "'", "5", "4", "3",
    /* 744 */ "2", "1", "|", "|", "v", "=", "\"", "v",
    /* 752 */ "^", "<", ">", "o", "`", "``", "\"", "~",
    /* 760 */ ":", "[", "]", "[", "]", "_", "_", "<",
    /* 768 */ "`", "'", "^", "~", "-", "-", "u", ".",
    /* 776 */ "\"", "?", "o", "\"", "v", "'", "\"", "``",
    /* 784 */ "~", "^", "'", "'", "'", "'", "`", "'",
    /* 792 */ "<", ">", "'", "'", "(", "^", "v", "+",
    /* 800 */ "-", ",", ",", ".", "..", "o", ",", ",",
    /* 808 */ ",", "|", "_", "w", "v", "^", "u", "^",
    /* 816 */ "~", "_", "_", "=", "~", "-", "-", "/",
    /* 824 */ "/", ")", "_", "[]", "w", "x", "~", "=",
    /* 832 */ "`", "'", "~", "'", "\"'", "i", "-", "=",
    /* 840 */ "||", "<", "~", "~", "~", "<->", "^", ".",
    /* 848 */ ">", "(", "^", "x", "<", ">", ">^", ")",
    /* 856 */ ".", "*", "oo", "~", "u", "u", "-", "_",
    /* 864 */ "~", "^", "->", "a", "e", "i", "o", "u",
    /* 872 */ "c", "d", "h", "m", "r", "t", "v", "x",
};

// 1232..1255: the Cyrillic letters that look like Latin ones with a breve or
// diaeresis, or like the ligature ae; they read as those Latin letters. The
// letters between them have no replacement.
constexpr const char *cyrillic_block[] = {
    /* 1232 */ "A", "a", "Ae", "ae", "AE", "ae", "E", "e",
    /* 1240 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 1248 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Oe", "oe",
};

// 8208..8282: general punctuation. Line and paragraph separators and the
// narrow no-break space become a blank; the invisible direction controls
// read as an unknown character.
constexpr const char *punctuation_block[] = {
    /* 8208 */ "-", "-", "-", "-", "--", "--", "||", "_",
    /* 8216 */ "'", "'", ",", "'", "\"", "\"", ",,", "\"",
    /* 8224 */ "+", "++", "*", ">", ".", "..", "...", "-",
    /* 8232 */ " ", " ", ".", ".", ".", ".", ".", " ",
    /* 8240 */ "%.", "%..", "'", "''", "'''", "`", "``", "```",
    /* 8248 */ "^", "<", ">", "*", "!!", "?!", "-", "_",
    /* 8256 */ "-", "^", "***", "-", "/", "[", "]", "??",
    /* 8264 */ "?!", "!?", "&", "P", "<", ">", "*", ";",
    /* 8272 */ "-", "**", "./.", "~", "_", "*", "...", "''''",
    /* 8280 */ "::", ":.:", ":",
};

// 8356..8364: the lira and euro signs; the currency signs between them have
// no replacement.
constexpr const char *currency_block[] = {
    /* 8356 */ "L", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 8364 */ "EU",
};

// 8482: the trade mark sign.
constexpr const char *trade_mark_block[] = {"TM"};

struct replacement_range {
    uint32_t first;
    uint32_t last;
    const char *const *entries;
};

template <size_t count>
constexpr replacement_range make_range(uint32_t first, const char *const (&entries)[count])
{
    return replacement_range{first, first + static_cast<uint32_t>(count) - 1, entries};
}

// Sorted by code point; each block's size fixes where it ends.
constexpr replacement_range ranges[] = {
    make_range(129, latin_block),
    make_range(688, modifier_block),
    make_range(1232, cyrillic_block),
    make_range(8208, punctuation_block),
    make_range(8356, currency_block),
    make_range(8482, trade_mark_block),
};

static_assert(std::size(latin_block) == 591 - 129 + 1);
static_assert(std::size(modifier_block) == 879 - 688 + 1);
static_assert(std::size(cyrillic_block) == 1255 - 1232 + 1);
static_assert(std::size(punctuation_block) == 8282 - 8208 + 1);
static_assert(std::size(currency_block) == 8364 - 8356 + 1);

}  // namespace

const char *ascii_replacement(uint32_t code_point)
{
    for (const replacement_range &range : ranges) {
        if (code_point < range.first)
            return nullptr;
        if (code_point <= range.last)
            return range.entries[code_point - range.first];
    }
    return nullptr;
}
