// vesk_xml_reader: tag, text, number and CDATA reading over a byte source,
// the declaration check, and the stack of open tags shared with the writer.
#include "support/xml/xml_reader.h"

#include <cstring>

#include "support/env/debug_log.h"
#include "support/env/text_buffer.h"

namespace {
// The area number every message of this file is reported under, errors and warnings alike.
const int xml_area = 1;
// Tag texts read for skipping and closing, and the text of a number.
const int scratch_size = tag_stack_entry::text_size;
// Holds a number's text and then its closing tag, so both are cut to 99 characters before use.
const int number_scratch_size = 100;
// Compared with memcmp over exactly cdata_header_length bytes, so the terminator plays no part and
// the length must stay equal to the eight characters shown.
const char cdata_header[] = "![CDATA[";
const int cdata_header_length = 8;

// Errors go out under debug_category_error, warnings (below) under debug_category_library.
void report_error(const char *text)
{
    debug_report(text, debug_category_error, xml_area);
}

void report_warning(const char *text)
{
    debug_report(text, debug_category_library, xml_area);
}

// One warning line built from pieces; long tag texts are cut by the buffer.
void report_warning(const char *before, const char *middle, const char *after)
{
    text_buffer line;
    text_append(line, before);
    text_append(line, middle);
    text_append(line, after);
    report_warning(line.text);
}

// Only ASCII 32 to 126: tabs, line ends and bytes above 126 count as non-printable, so read_block
// rejects a tag or text holding any of them.
bool is_printable(int c)
{
    return c >= 32 && c <= 126;
}

// Skips only ' ': a tab between declaration attributes is not skipped and makes the next word an
// unknown attribute.
const char *skip_spaces(const char *p)
{
    while (*p == ' ')
        p++;
    return p;
}

// The messages of one declaration attribute.
struct header_attribute {
    // name is matched as a prefix of the word at the cursor; the other three are the warnings for
    // a missing '=', opening quote and closing quote.
    const char *name;
    const char *no_equals;
    const char *no_opening_quote;
    const char *no_closing_quote;
};

const header_attribute version_attribute = {
    "version",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'version' tag found, but no version.",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'version' tag found, but no opening version quote.",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'version' tag found, but no closing version quote.",
};

const header_attribute encoding_attribute = {
    "encoding",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'encoding' tag found, but no encoding.",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'encoding' tag found, but no opening encoding quote.",
    "Warning in vesk_xml_reader::check_xml_header_string(), 'encoding' tag found, but no closing encoding quote.",
};

// Reads `name = "value"` at p (p begins with the name) and the spaces after
// it. Returns the position after them, or null with a warning.
const char *read_header_attribute(const char *p, const header_attribute &attribute)
{
    // Steps over the name that begins_with matched; spaces may stand on either side of '='.
    // Example: `version = "1.0"  encoding` returns the position of 'e'.
    p = skip_spaces(p + std::strlen(attribute.name));
    if (*p != '=') {
        report_warning(attribute.no_equals);
        return nullptr;
    }
    p = skip_spaces(p + 1);
    if (*p != '"') {
        report_warning(attribute.no_opening_quote);
        return nullptr;
    }
    // The value ends at the next '"'; it may be empty and is not inspected.
    const char *closing = std::strchr(p + 1, '"');
    if (closing == nullptr) {
        report_warning(attribute.no_closing_quote);
        return nullptr;
    }
    return skip_spaces(closing + 1);
}

// A prefix test, so "versionx" counts as version; read_header_attribute then finds 'x' where '='
// should be and warns.
bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
}

// ---- the tag stack ----

tag_stack_entry *tag_stack_push(tag_stack_entry *top, const char *text)
{
    // The caller keeps the returned pointer as the new top; entries are freed by tag_stack_free or
    // pop_stack_entry.
    tag_stack_entry *entry = new tag_stack_entry;
    entry->text[0] = '\0';
    if (text != nullptr) {
        // strncpy stops at 999 characters and the explicit terminator covers a text that filled
        // them all.
        std::strncpy(entry->text, text, tag_stack_entry::text_size - 1);
        entry->text[tag_stack_entry::text_size - 1] = '\0';
    }
    entry->below = top;
    return entry;
}

void tag_stack_free(tag_stack_entry *top)
{
    // below is read before the entry is deleted, since the entry's memory is gone afterwards.
    while (top != nullptr) {
        tag_stack_entry *below = top->below;
        delete top;
        top = below;
    }
}

// ---- vesk_xml_reader ----

vesk_xml_reader::vesk_xml_reader()
    : stack(nullptr), depth(0)
{
}

vesk_xml_reader::~vesk_xml_reader()
{
    tag_stack_free(stack);
    stack = nullptr;
    depth = 0;
}

int vesk_xml_reader::open_tag_count() const
{
    return depth;
}

const char *vesk_xml_reader::innermost_tag() const
{
    return stack ? stack->text : nullptr;
}

bool vesk_xml_reader::push_stack_entry(const char *text)
{
    // Checked before allocating, so at most maximum_open_tags entries ever exist and depth stays
    // equal to the stack's length.
    if (depth >= maximum_open_tags)
        return false;
    stack = tag_stack_push(stack, text);
    depth++;
    return true;
}

int vesk_xml_reader::check_xml_header_string(const char *line)
{
    if (!word_equals(line, "<?xml")) {
        report_warning("Warning in vesk_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.");
        return 0;
    }
    const char *p = next_arg(line);
    if (p == nullptr) {
        report_warning("Warning in vesk_xml_reader::check_xml_header_string(), didn't get either version or encoding.");
        return 0;
    }

    bool version_seen = false;
    bool encoding_seen = false;
    // Reads attributes until end of line or "?>"; between them only a known attribute may follow,
    // anything else ends the check with 0.
    for (;;) {
        if (begins_with(p, version_attribute.name)) {
            p = read_header_attribute(p, version_attribute);
            version_seen = true;
        } else if (begins_with(p, encoding_attribute.name)) {
            p = read_header_attribute(p, encoding_attribute);
            encoding_seen = true;
        } else {
            report_warning("Warning in vesk_xml_reader::check_xml_header_string(), unknown tag found.");
            return 0;
        }
        // read_header_attribute has already warned, so no second message is given.
        if (p == nullptr)
            return 0;
        // Whatever follows "?>" is not examined.
        if (*p == '\0' || begins_with(p, "?>"))
            break;
    }

    // A repeated attribute is accepted silently: `version="1" version="1"` gets "didn't get
    // encoding".
    if (version_seen && encoding_seen)
        return 1;
    if (!version_seen) {
        report_warning("Warning in vesk_xml_reader::check_xml_header_string(), didn't get version.");
        return 0;
    }
    report_warning("Warning in vesk_xml_reader::check_xml_header_string(), didn't get encoding.");
    return 0;
}

int vesk_xml_reader::read_block(char *dest, int len, int in_tag)
{
    if (dest == nullptr) {
        report_error("Error in vesk_xml_reader::read_block(), NULL dest?");
        return 0;
    }
    if (len < 1) {
        report_error("Error in vesk_xml_reader::read_block(), dest is too small?");
        return 0;
    }

    int stored = 0;
    int non_printable = 0;
    int c = read_char();
    // Characters past len - 1 are still consumed but not stored, so the input always advances to
    // the bracket. Example: len 4 and "abcdef>" store "abc" and consume the '>'.
    for (; c >= 0 && c != '<' && c != '>'; c = read_char()) {
        if (stored >= len - 1)
            continue;
        dest[stored++] = (char)c;
        // Only stored characters are counted; a non-printable one in the dropped tail goes
        // unnoticed.
        if (!is_printable(c))
            non_printable++;
    }
    // Terminated even at end of input, so dest always holds a string.
    dest[stored] = '\0';

    if (c < 0) {
        report_warning("Warning in vesk_xml_reader::read_block(), file corruption - got EOF before trailing bracket.");
        return 0;
    }
    // The wrong bracket is only warned about; the block still counts as read.
    if (c == '<' && in_tag)
        report_warning("Warning in vesk_xml_reader::read_block(), got second open bracket?");
    if (c == '>' && !in_tag)
        report_warning("Warning in vesk_xml_reader::read_block(), got second closing bracket?");

    // dest is left undecoded in this case and no message is given.
    if (non_printable > 0)
        return 0;
    // Decoding comes after the printable check; the decoded '<', '>' and '&' are printable anyway.
    compact_string(dest);
    return 1;
}

void vesk_xml_reader::compact_string(char *text)
{
    if (text == nullptr)
        return;
    // Writing in place is possible because each entity shrinks: "a&lt;b" becomes "a<b", out never
    // passing in.
    char *out = text;
    const char *in = text;
    while (*in != '\0') {
        if (*in != '&') {
            *out++ = *in++;
        } else if (begins_with(in, "&lt;")) {
            *out++ = '<';
            in += 4;
        } else if (begins_with(in, "&gt;")) {
            *out++ = '>';
            in += 4;
        } else if (begins_with(in, "&amp;")) {
            *out++ = '&';
            in += 5;
        } else {
            // The '&' is copied and the scan goes on after it, so "&quot;" stays as written.
            report_warning("Warning in vesk_xml_reader::compact_string(), unknown '&' conversion found?");
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void vesk_xml_reader::pop_stack_entry(const char *text)
{
    if (text == nullptr)
        text = "";
    // Without the '/', the whole text is still compared with the innermost entry.
    if (text[0] == '/')
        text++;
    else
        report_warning("Warning in vesk_xml_reader::pop_stack_entry() - got bad closing tag '", text, "'?");

    // A closing tag at the outermost level (a document that begins with
    // "</x>", or more closing than opening tags) has nothing to close.
    if (stack == nullptr) {
        report_warning("Warning in vesk_xml_reader::pop_stack_entry() - closing tag '", text,
                       "' found with no open tag.");
        return;
    }

    // The innermost entry is removed even when the names differ, so a mismatch costs a warning but
    // never leaves the stack out of step.
    tag_stack_entry *entry = stack;
    stack = entry->below;
    depth--;
    // Compared as whole texts: an opening tag stored as `item id="1"` does not equal "item" from
    // "</item>" and draws the warning.
    if (std::strcmp(text, entry->text) != 0) {
        text_buffer line;
        text_append(line, "Warning in vesk_xml_reader::pop_stack_entry() - popped tag '");
        text_append(line, text);
        text_append(line, "' did not match expected tag '");
        text_append(line, entry->text);
        text_append(line, "'.");
        report_warning(line.text);
    }
    delete entry;
}

int vesk_xml_reader::read_tag(char *dest, int len)
{
    if (dest == nullptr) {
        report_error("Error in vesk_xml_reader::read_tag(), NULL dest?");
        return 0;
    }
    if (len < 1) {
        report_error("Error in vesk_xml_reader::read_tag(), dest is too small?");
        return 0;
    }

    // White space and stray text between elements are dropped.
    if (!skip_to_open_bracket())
        return 0;
    if (!read_block(dest, len, 1))
        return 0;
    // dest keeps "/name"; returning 0 lets a caller looping over read_tag stop at the end of the
    // enclosing element.
    if (dest[0] == '/') {
        pop_stack_entry(dest);
        return 0;
    }
    if (!push_stack_entry(dest)) {
        report_warning("Warning in vesk_xml_reader::read_tag(), tags nested too deeply - file corruption?");
        return 0;
    }
    return 1;
}

int vesk_xml_reader::read_data(char *dest, int len)
{
    if (dest == nullptr) {
        report_error("Error in vesk_xml_reader::read_data(char[]), NULL dest?");
        return 0;
    }
    if (len < 1) {
        report_error("Error in vesk_xml_reader::read_data(char[]), dest is too small?");
        return 0;
    }

    // The text ends at the '<' of the closing tag. Example: after read_tag took "name>", the input
    // "abc</name>" gives "abc", then "/name" below.
    if (!read_block(dest, len, 0))
        return 0;
    char closing[scratch_size];
    // Its result is not checked; pop_stack_entry runs with whatever was read.
    read_block(closing, scratch_size, 1);
    pop_stack_entry(closing);
    return 1;
}

int vesk_xml_reader::read_data(int32_t *value)
{
    if (value == nullptr) {
        report_error("Error in vesk_xml_reader::read_data(int), NULL dest?");
        return 0;
    }

    char text[number_scratch_size];
    if (!read_block(text, number_scratch_size, 0))
        return 0;
    int stored = parse_int_word(text, value);
    if (!stored)
        report_warning("Warning in vesk_xml_reader::read_data(int) - got non-number'", text, "'.");

    // The same 100-byte buffer takes the closing tag, even when the number could not be parsed.
    read_block(text, number_scratch_size, 1);
    pop_stack_entry(text);
    return stored;
}

int vesk_xml_reader::read_cdata(unsigned char *dest, int len)
{
    if (dest == nullptr) {
        report_error("Error in vesk_xml_reader::read_cdata(), NULL dest?");
        return 0;
    }
    if (len < 1) {
        report_error("Error in vesk_xml_reader::read_cdata(), dest is too small?");
        return 0;
    }

    if (!skip_to_open_bracket())
        return 0;
    int header = read_cdata_header();
    if (header < 0)
        return 0;
    if (header == 0) {
        report_warning("Warning in vesk_xml_reader::read_cdata(), did not get ![CDATA[ header.");
        return 0;
    }

    // Pairs of hex digits, high half first, up to the '>' of "]]>"; line
    // ends and the brackets of the trailer are not digits and are ignored.
    int stored = 0;
    // -1 means no digit is waiting. Example: "0a1F" stores the bytes 0x0a and 0x1f; an odd last
    // digit is dropped.
    int high_half = -1;
    // Once len bytes are stored, the remaining digits are left for skip_data to consume.
    while (stored < len) {
        int c = read_char();
        // End of input gives 0 even when bytes were stored, and the element stays open.
        if (c < 0)
            return 0;
        if (c == '<' || c == '>')
            break;
        int value = hex_digit_value(c);
        if (value < 0)
            continue;
        if (high_half < 0) {
            high_half = value;
            continue;
        }
        dest[stored++] = (unsigned char)(high_half * 16 + value);
        high_half = -1;
    }

    // The section was never pushed, so the innermost entry is the enclosing element; skip_data
    // reads its closing tag and pops it.
    skip_data();
    return stored;
}

// Always the full eight characters, whatever the destination's size, so
// that a small destination still receives a short section.
int vesk_xml_reader::read_cdata_header()
{
    // Exactly eight characters are read even when they cannot match, so a wrong header leaves the
    // input eight characters further on.
    char header[cdata_header_length];
    for (int i = 0; i < cdata_header_length; ++i) {
        int c = read_char();
        if (c < 0)
            return -1;
        header[i] = (char)c;
    }
    return std::memcmp(header, cdata_header, cdata_header_length) == 0 ? 1 : 0;
}

// Unlike skip_to_open_bracket, each '>' met on the way is warned about.
int vesk_xml_reader::skip_chunk()
{
    for (;;) {
        int c = read_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
        if (c == '>')
            report_warning("Warning in vesk_xml_reader::skip_chunk(), got closing bracket?");
    }
}

// The gap before a tag or a CDATA section: white space, stray text and
// stray '>' go without a message.
int vesk_xml_reader::skip_to_open_bracket()
{
    for (;;) {
        int c = read_char();
        if (c < 0)
            return 0;
        if (c == '<')
            return 1;
    }
}

void vesk_xml_reader::skip_data()
{
    if (stack == nullptr) {
        report_error("Error in vesk_xml_reader::skip_data() - you must read at least the opening tag before skipping data.");
        return;
    }

    // The element being skipped is remembered; nested tags are pushed and popped, and only a
    // closing tag met while it is innermost ends the loop. Example: with "a" open, "<b>x</b></a>"
    // pushes b, pops b, then pops a.
    const tag_stack_entry *element = stack;
    char text[scratch_size];
    for (;;) {
        if (!skip_chunk()) {
            report_warning("Warning in vesk_xml_reader::skip_data() - unable to read chunk?");
            return;
        }
        if (!read_block(text, scratch_size, 1)) {
            report_warning("Warning in vesk_xml_reader::skip_data() - unable to read block?");
            return;
        }
        // Blocks beginning with '!' (comments, CDATA) are passed over without a stack entry.
        if (text[0] == '!')
            continue;
        if (text[0] != '/') {
            if (!push_stack_entry(text)) {
                report_warning("Warning in vesk_xml_reader::skip_data() - tags nested too deeply - file corruption?");
                return;
            }
            continue;
        }
        // Tested before popping, because pop_stack_entry frees the entry.
        bool closes_element = (stack == element);
        pop_stack_entry(text);
        if (closes_element)
            return;
    }
}

// ---- vesk_xml_file_reader ----

vesk_xml_file_reader::vesk_xml_file_reader(FILE *file)
    : file(file)
{
    // The reader stays usable: read_char then gives -1, so every read behaves as end of input.
    if (file == nullptr)
        report_error("Error in vesk_xml_file_reader::vesk_xml_file_reader(), NULL file handle.");
}

vesk_xml_file_reader::~vesk_xml_file_reader()
{
    // The file is not closed; its owner closes it.
    file = nullptr;
}

int vesk_xml_file_reader::read_char()
{
    if (file == nullptr)
        return -1;
    // fgetc gives the byte as 0..255 or EOF, which is negative and so counts as end of input.
    return std::fgetc(file);
}
