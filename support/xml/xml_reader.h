// Streaming reader of the small XML dialect of the settings file: the caller
// pulls one tag at a time and reads or skips the element's content. A reader
// belongs to the one thread that uses it; it owns its stack of open tags, and
// a file reader never owns (or closes) the stdio file it reads from.
#pragma once

#include <cstdint>
#include <cstdio>

// One open tag on a reader's or writer's stack.
struct tag_stack_entry {
    static constexpr int text_size = 1000;

    char text[text_size];       // the tag's text, at most 999 characters, NUL-terminated
    tag_stack_entry *below;     // the entry opened before this one; null for the outermost
};

// Pushes a new entry holding text (cut to 999 characters; a null text is
// stored empty) above top and returns it. The caller owns the new entry.
tag_stack_entry *tag_stack_push(tag_stack_entry *top, const char *text);
// Frees top and every entry below it.
void tag_stack_free(tag_stack_entry *top);

// The reader. A subclass supplies the bytes through read_char.
// All operations return 1 for success and 0 for failure unless said
// otherwise; len is the destination's capacity in bytes, terminator included.
// Every failure message is one line through debug_report (debug_level > 0).
class vesk_xml_reader {
public:
    // Open elements a reader keeps at most: a deeper tag is malformed input
    // (reported, not pushed), so a hostile file cannot make the stack grow
    // without bound.
    static constexpr int maximum_open_tags = 256;

    vesk_xml_reader();
    vesk_xml_reader(const vesk_xml_reader &) = delete;
    vesk_xml_reader &operator=(const vesk_xml_reader &) = delete;

    // The next byte of input as 0..255, or -1 at end of input (any negative
    // value counts as end of input).
    virtual int read_char() = 0;
    // Frees every entry still on the stack.
    virtual ~vesk_xml_reader();

    // Checks the declaration line (read by the caller, without its line end):
    // "<?xml" (any case), then version and encoding attributes with
    // double-quoted values, in any order. Returns 1 when both were seen, else
    // 0 with a warning naming the trouble. A null line counts as missing
    // "<?xml".
    static int check_xml_header_string(const char *line);

    // Skips to the next '<' and reads the tag's text into dest.
    // Returns 1 for an opening tag (anything not beginning with '/'), which is
    // pushed on the stack. Returns 0 for a closing tag (the innermost entry is
    // popped, whatever its name), at end of input, for a tag holding a
    // non-printable character, for an opening tag with maximum_open_tags
    // elements open already (warning; dest holds it, nothing is pushed), or
    // for a null dest or len < 1 (reported).
    int read_tag(char *dest, int len);

    // Reads the element's text (entities decoded) into dest, then its closing
    // tag, which pops the innermost entry. Text longer than len - 1 characters
    // is cut. Returns 1 when the text was read; 0 at end of input, for text
    // holding a non-printable character (no message; the closing tag is then
    // left unread and the element stays open), or for a null dest or len < 1
    // (reported).
    int read_data(char *dest, int len);

    // Reads the element's text as a decimal number into *value, then its
    // closing tag (popped in either case once the text was read). Returns 1
    // when the text began with a number and it was stored; 0 when it did not
    // (warning, *value unchanged), for text that could not be read (closing
    // tag left unread), or for a null value (reported).
    int read_data(int32_t *value);

    // Reads a hex-coded CDATA section as written by vesk_xml_writer::write_cdata
    // into dest, at most len bytes, then skips the rest of the element with
    // its closing tag. No NUL is appended.
    // Returns the number of bytes stored. Returns 0 at end of input, when the
    // section does not begin with "<![CDATA[" (warning; element stays open),
    // or for a null dest or len < 1 (reported).
    int read_cdata(unsigned char *dest, int len);

    // Consumes the rest of the innermost open element, nested elements and
    // its closing tag included. Stops early, with a warning, at end of input,
    // at a tag holding a non-printable character or at an opening tag with
    // maximum_open_tags elements open already. With no open element it
    // reports an error and consumes nothing.
    void skip_data();

    // Number of open elements, and the innermost one's text (null when none).
    int open_tag_count() const;
    const char *innermost_tag() const;

protected:
    // Reads up to the next '<' or '>', which is consumed and not stored.
    // Stores at most len - 1 characters and drops the rest of the block.
    // in_tag set: a '<' ending the block is warned about; clear: a '>' is.
    // Returns 1 when the block ended at a bracket and every stored character
    // was printable (then entities are decoded in place); 0 at end of input
    // (warning; dest holds what was read), for a non-printable character (no
    // message), or for a null dest or len < 1 (reported, nothing read).
    int read_block(char *dest, int len, int in_tag);

    // Reads up to and including the next '<', warning about each '>' on the
    // way. Returns 1 when a '<' was consumed, 0 at end of input.
    int skip_chunk();

    // Removes the innermost entry for the closing tag text ("/name"); warns
    // when text lacks the '/' or names another tag. With no open entry it
    // warns and changes nothing.
    void pop_stack_entry(const char *text);

    // Decodes "&lt;", "&gt;" and "&amp;" in place; any other '&' is warned
    // about and kept.
    static void compact_string(char *text);

private:
    // Pushes text unless maximum_open_tags entries are open; returns whether
    // it was pushed.
    bool push_stack_entry(const char *text);
    // Drops everything up to and including the next '<', without messages.
    // Returns 1 when a '<' was consumed, 0 at end of input.
    int skip_to_open_bracket();
    // Reads the eight characters after a section's '<'. Returns 1 for
    // "![CDATA[", 0 for anything else, -1 at end of input.
    int read_cdata_header();

    tag_stack_entry *stack;     // innermost open tag; null when none is open
    int depth;                  // entries on the stack
};

// A reader over an open stdio file, starting wherever the file is positioned
// (typically after the declaration line the caller has read). The caller
// opens and closes the file.
class vesk_xml_file_reader : public vesk_xml_reader {
public:
    // A null file is reported; the reader then reads nothing.
    explicit vesk_xml_file_reader(FILE *file);
    // Forgets the file without closing it.
    ~vesk_xml_file_reader() override;

    // fgetc of the file: 0..255, or -1 at end of input or with no file.
    int read_char() override;

private:
    FILE *file;
};
