// vesk_xml_writer: declaration, tags with indentation, escaped text and
// hex-coded CDATA, over a text sink supplied by a subclass.
#include "support/xml/xml_writer.h"

#include <climits>
#include <cstring>

#include "support/env/debug_log.h"

namespace {
// Area number passed with every message this writer sends to debug_report.
const int xml_area = 1;
// Each byte becomes two hex characters, so a full CDATA line holds 64 characters.
const int cdata_bytes_per_line = 32;
const char bogus_tag_name[] = "_BOGUS_ENDING_TAG_";

// The writer's message texts carry their own line end.
void report_error(const char *text)
{
    debug_report(text, debug_category_error, xml_area);
}

// Warnings go to the library category, so they are reported apart from errors.
void report_warning(const char *text)
{
    debug_report(text, debug_category_library, xml_area);
}
}

// ---- vesk_xml_writer ----

vesk_xml_writer::vesk_xml_writer()
    : depth(0), stack(nullptr)
{
}

vesk_xml_writer::~vesk_xml_writer()
{
    // Frees every tag still open when the writer goes away; nothing is written for them.
    tag_stack_free(stack);
    stack = nullptr;
}

int vesk_xml_writer::write_xml_header()
{
    return write_text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
}

int vesk_xml_writer::write_indent()
{
    int result = 0;
    // One write_text per level: depth 3 writes "  " three times, six spaces in all, and returns
    // the third result.
    for (int32_t level = 0; level < depth; ++level)
        result = write_text("  ");
    return result;
}

void vesk_xml_writer::write_tag(const char *name, int newline, const char *attributes)
{
    if (name == nullptr) {
        report_error("Error in vesk_xml_writer::write_tag(), NULL tag.\n");
        return;
    }
    // The name is pushed before anything is written, so end_tag can later pop and write the same
    // name.
    stack = tag_stack_push(stack, name);
    write_indent();
    write_text("<");
    write_string(name);
    if (attributes != nullptr) {
        write_text(" ");
        write_text(attributes);
    }
    write_text(newline ? ">\n" : ">");
    // Depth rises only after the opening tag is written, so the tag is indented at its parent's
    // depth; it stops at INT32_MAX instead of wrapping.
    if (depth < INT32_MAX)
        depth++;
}

void vesk_xml_writer::write_string(const char *text)
{
    if (text == nullptr) {
        report_error("Error in vesk_xml_writer::write_string(), NULL data.\n");
        return;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '<') {
            write_text("&lt;");
        } else if (*p == '>') {
            write_text("&gt;");
        } else if (*p == '&') {
            write_text("&amp;");
        } else {
            char single[2] = {*p, '\0'};
            write_text(single);
        }
    }
}

int vesk_xml_writer::end_tag(const char *name, int indent)
{
    // Unmatched closings may take the depth below 0; it stops at the
    // smallest value rather than wrapping around.
    if (depth > INT32_MIN)
        depth--;
    // Depth drops first, so the closing tag lines up with its opening tag; a closing tag at depth
    // 0 gets no indentation.
    if (indent && depth > 0)
        write_indent();
    write_text("</");

    if (stack != nullptr) {
        // The written name comes from the stack, not from the argument, so the output stays nested
        // even when a wrong name is given.
        tag_stack_entry *entry = stack;
        stack = entry->below;
        if (name != nullptr && std::strcmp(name, entry->text) != 0)
            report_warning("Warning in vesk_xml_writer::end_tag(), tried to close wrong tag.\n");
        write_string(entry->text);
        delete entry;
    } else {
        report_error("Error in vesk_xml_writer::end_tag(), tag stack empty.\n");
        write_string(bogus_tag_name);
    }
    return write_text(">\n");
}

void vesk_xml_writer::write_empty_tag(const char *name, const char *attributes)
{
    write_indent();
    write_text("<");
    write_string(name);
    if (attributes != nullptr) {
        write_text(" ");
        write_text(attributes);
    }
    write_text(" />\n");
}

void vesk_xml_writer::write_cdata(const unsigned char *bytes, int count)
{
    static const char hex_digits[] = "0123456789abcdef";

    write_text("<![CDATA[\n");
    if (bytes == nullptr)
        count = 0;
    for (int i = 0; i < count; ++i) {
        // High nibble first, then low nibble: byte 167 is written as "a7".
        char pair[3] = {hex_digits[bytes[i] >> 4], hex_digits[bytes[i] & 15], '\0'};
        write_text(pair);
        if ((i + 1) % cdata_bytes_per_line == 0)
            write_text("\n");
    }
    // With 40 bytes, a line break follows byte 32, and this check adds one after byte 40. With 64
    // bytes the loop has already ended the last line.
    if (count > 0 && count % cdata_bytes_per_line != 0)
        write_text("\n");
    write_text("]]>\n");
}

void vesk_xml_writer::write_newline()
{
    write_text("\n");
}

// ---- vesk_xml_file_writer ----

vesk_xml_file_writer::vesk_xml_file_writer(FILE *file)
    : file(file)
{
    if (file == nullptr)
        report_error("Error in vesk_xml_file_writer::vesk_xml_file_writer(), NULL file handle.\n");
}

vesk_xml_file_writer::~vesk_xml_file_writer()
{
    file = nullptr;
}

int vesk_xml_file_writer::write_text(const char *text)
{
    // Both nulls return -1 without calling fprintf.
    if (file == nullptr || text == nullptr)
        return -1;
    return std::fprintf(file, "%s", text);
}
