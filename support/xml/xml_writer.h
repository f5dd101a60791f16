// Streaming writer of the small XML dialect that vesk_xml_reader reads: the
// declaration, nested elements indented two spaces a level, escaped text and
// hex-coded CDATA. A writer belongs to the one thread that uses it; it owns
// its stack of open tags, and a file writer never owns (or closes) its file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "support/xml/xml_reader.h"

// The writer. A subclass supplies the output through write_text. Every call
// writes at once; the writer never checks its own write_text results and
// hands them back only from write_xml_header, end_tag and write_indent.
// Every failure message goes through debug_report (debug_level > 0); errors
// never stop the writer.
class vesk_xml_writer {
public:
    vesk_xml_writer();
    vesk_xml_writer(const vesk_xml_writer &) = delete;
    vesk_xml_writer &operator=(const vesk_xml_writer &) = delete;

    // Writes text unchanged. Returns the output's result: the number of
    // characters written, negative on failure.
    virtual int write_text(const char *text) = 0;
    // Frees the entries still open; writes nothing.
    virtual ~vesk_xml_writer();

    // Writes "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n".
    // Returns that write_text result (0 or less: the output cannot be written).
    int write_xml_header();

    // Writes the indentation of the current depth, '<', the escaped name,
    // then (when attributes is given) a blank and the attribute text as it
    // is, then ">\n" with newline set or ">" without; pushes the name (cut to
    // 999 characters) and deepens by one. A null name is reported and writes
    // nothing.
    void write_tag(const char *name, int newline, const char *attributes = nullptr);

    // Writes text one character per write_text, with '<', '>' and '&' as
    // "&lt;", "&gt;" and "&amp;". A null text is reported and writes nothing.
    void write_string(const char *text);

    // Undeepens by one (also below 0), writes the indentation when indent is
    // set and the new depth is above 0, then "</", the innermost open name and
    // ">\n", popping it. A given name that differs from it is warned about;
    // the open name is written all the same. With nothing open it reports an
    // error and writes "_BOGUS_ENDING_TAG_" as the name.
    // Returns the result of the final ">\n" write_text.
    int end_tag(const char *name, int indent);

    // Writes the indentation, '<', the escaped name, optionally a blank and
    // the attribute text as it is, and " />\n". Depth and stack unchanged.
    void write_empty_tag(const char *name, const char *attributes = nullptr);

    // Writes "<![CDATA[\n", each byte as two lowercase hex digits (one
    // write_text per byte, "\n" after every 32nd byte and after a shorter last
    // line), then "]]>\n". No bytes (count <= 0 or a null pointer) writes the
    // first and last lines only.
    void write_cdata(const unsigned char *bytes, int count);

    // Writes "\n".
    void write_newline();

    // Writes two spaces per level of depth, one write_text per level.
    // Returns the last write_text result, or 0 when the depth is 0 or less
    // and nothing was written.
    int write_indent();

    // Number of open elements as counted by write_tag and end_tag (it may be
    // negative after unmatched end_tag calls).
    int32_t get_depth() const { return depth; }

private:
    int32_t depth;              // open elements; sets the indentation
    tag_stack_entry *stack;     // innermost open tag; null when none is open
};

// A writer to an open stdio file. The caller opens, flushes and closes it.
class vesk_xml_file_writer : public vesk_xml_writer {
public:
    // A null file is reported; every write then fails.
    explicit vesk_xml_file_writer(FILE *file);
    // Forgets the file without closing or flushing it.
    ~vesk_xml_file_writer() override;

    // fprintf(file, "%s", text): the number of characters written, negative
    // on failure. Returns -1 with no file or a null text.
    int write_text(const char *text) override;

private:
    FILE *file;
};
