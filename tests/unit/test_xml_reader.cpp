// vesk_xml_reader: the declaration check, tags, text, numbers, CDATA and
// skipping, with the stack of open tags and every warning, fed from memory,
// from a buffered file and from an unbuffered file that hands over one byte
// per read; then whole settings-style documents read the way the launcher
// reads its settings file.
#include "common/log_capture.h"
#include "common/scratch.h"

#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"
#include "support/xml/xml_reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using test::scratch_dir;

// One scratch directory for the whole program, removed at its end.
const scratch_dir &work_directory()
{
    // A function-local static is built on the first call and destroyed when the program exits, so
    // every file-based test shares one directory. Its fixed file names (document.xml, a.xml,
    // launcher.cfg) are overwritten by each later writer.
    static scratch_dir directory;
    return directory;
}

// Reads from a string; exposes the reader's internal steps for the tests.
class memory_reader : public vesk_xml_reader {
public:
    // The document is taken by value and moved into the member, so the reader owns its bytes for
    // its whole lifetime.
    explicit memory_reader(std::string bytes) : bytes(std::move(bytes)) {}
    // Yields the next byte as 0..255, or -1 once the string is used up. The cast through unsigned
    // char keeps bytes such as 0xc8 or 0xff from turning negative and being taken for the end of
    // input.
    int read_char() override
    {
        // position never moves past bytes.size(), so once the end is reached every later call
        // keeps returning -1.
        if (position >= bytes.size())
            return -1;
        // A NUL inside the string is returned as 0 like any other byte; the nul_in_text case
        // relies on this to reach the reader.
        return (unsigned char)bytes[position++];
    }

    using vesk_xml_reader::compact_string;
    using vesk_xml_reader::pop_stack_entry;
    using vesk_xml_reader::read_block;
    using vesk_xml_reader::skip_chunk;

private:
    // Holds the whole document. Embedded NULs survive because the cases build it with the s suffix
    // instead of from a C string.
    std::string bytes;
    // Index of the next byte to hand out.
    size_t position = 0;
};

// Where a reader under test gets its bytes.
enum source_kind { from_memory, from_buffered_file, from_unbuffered_file };

// Gives the suffix that INSTANTIATE_TEST_SUITE_P appends to each instantiated test name, so a
// failure shows which source produced it.
const char *source_name(source_kind kind)
{
    // The switch lists every enumerator. The return after it only covers a value outside the enum,
    // so the function never ends without returning.
    switch (kind) {
    case from_memory:
        return "memory";
    case from_buffered_file:
        return "buffered_file";
    case from_unbuffered_file:
        return "unbuffered_file";
    }
    // Only reached for a value that is not one of the three kinds.
    return "?";
}

// A reader of the given kind over a document; owns the file it opened.
class reader_source {
public:
    // Memory sources wrap the string directly. File sources first write the document to
    // document.xml in the shared scratch directory, then open it for binary reading, so each case
    // overwrites the previous case's file.
    reader_source(source_kind kind, const std::string &document)
    {
        // The memory kind returns early and leaves file null, which lets the destructor skip
        // fclose.
        if (kind == from_memory) {
            reader = std::make_unique<memory_reader>(document);
            return;
        }
        // The path comes from the shared work directory, so only one reader_source over a file may
        // be alive at a time.
        std::string path = work_directory() / "document.xml";
        test::write_file(path, document);
        // If fopen fails, file stays null and is still handed to the reader.
        // FileReader.NullFileReadsNothing expects such a reader to return -1 and to log one error.
        file = std::fopen(path.c_str(), "rb");
        // setvbuf must come before any other operation on the stream, so it sits right after
        // fopen. With _IONBF each stdio read goes straight to the file instead of through a
        // buffer.
        if (file != nullptr && kind == from_unbuffered_file)
            std::setvbuf(file, nullptr, _IONBF, 0);
        // The file reader is only given the handle.
        // FileReader.ContinuesAfterTheCallersLineAndLeavesTheFileOpen shows that it leaves closing
        // to its owner.
        reader = std::make_unique<vesk_xml_file_reader>(file);
    }
    // The reader is destroyed before the file is closed, so it never holds a handle that has
    // already been closed.
    ~reader_source()
    {
        // Dropping the reader first also frees any open-tag entries it still holds before the log
        // of the case is compared.
        reader.reset();
        // Null for memory sources and for a failed fopen; fclose must not be called on a null
        // handle.
        if (file != nullptr)
            std::fclose(file);
    }

    // Everything the reader has not consumed yet.
    std::string rest()
    {
        // Drains the reader through read_char until it reports end of input. The result is exactly
        // the bytes the steps left unconsumed, which shows where the reader stopped.
        std::string bytes;
        // Any negative value ends the loop, not just -1.
        for (int c = reader->read_char(); c >= 0; c = reader->read_char())
            bytes += (char)c;
        return bytes;
    }

    // Owned by this object and closed in the destructor. It is null for memory sources.
    FILE *file = nullptr;
    // Held through the base class, so run_step drives memory and file readers through the same
    // virtual read_char.
    std::unique_ptr<vesk_xml_reader> reader;
};

// Every captured log entry ends in a newline, so expected log text is built from whole lines with
// this helper.
std::string line(const std::string &text)
{
    return text + "\n";
}

// The mismatch warning names the closing tag with its leading slash removed, then the innermost
// open tag. For "<a>1</b>" that is 'b' against 'a'.
std::string pop_mismatch(const std::string &popped, const std::string &expected)
{
    return line("Warning in vesk_xml_reader::pop_stack_entry() - popped tag '" + popped +
                "' did not match expected tag '" + expected + "'.");
}

// This warning is logged when input ends inside a block, before the '>' (or the next '<') arrives.
// truncated_tag ("<a") and truncated_text ("<a>xyz") both expect it once.
const std::string eof_in_block =
    line("Warning in vesk_xml_reader::read_block(), file corruption - got EOF before trailing bracket.");
// Logged when a '<' turns up while the reader is still inside a tag. "<a<b>" expects it once.
const std::string second_open =
    line("Warning in vesk_xml_reader::read_block(), got second open bracket?");
// Logged when a '>' turns up inside text. "x>y" expects this first, then second_open, as the
// reader realigns on the next '<'.
const std::string second_closing =
    line("Warning in vesk_xml_reader::read_block(), got second closing bracket?");
// One warning per '&' that does not start &lt;, &gt; or &amp;. The text itself is kept unchanged.
const std::string unknown_entity =
    line("Warning in vesk_xml_reader::compact_string(), unknown '&' conversion found?");
// Logged by skip_chunk for each '>' it passes over. The CDATA cases where the destination is too
// small expect it once.
const std::string chunk_closing =
    line("Warning in vesk_xml_reader::skip_chunk(), got closing bracket?");
const std::string skip_no_chunk =
    line("Warning in vesk_xml_reader::skip_data() - unable to read chunk?");
const std::string skip_no_block =
    line("Warning in vesk_xml_reader::skip_data() - unable to read block?");
// The only skip_data message at Error level: skipping with nothing open does nothing else, as
// empty_document shows.
const std::string skip_empty_stack =
    line("Error in vesk_xml_reader::skip_data() - you must read at least the opening tag before skipping data.");
// Logged when read_cdata does not find the "![CDATA[" header right after the '<'.
const std::string no_cdata_header =
    line("Warning in vesk_xml_reader::read_cdata(), did not get ![CDATA[ header.");

// ---- scripted documents ----

enum operation { op_tag, op_data, op_int, op_cdata, op_skip, op_top };

// One call and what it must give. text: the destination's text (op_tag,
// op_data), the value as decimal (op_int, starting from 77), the bytes
// (op_cdata), or the innermost open tag (op_top, "-" for none; result is then
// the number of open tags). len: the destination's capacity.
struct step {
    // Which reader call the step makes.
    operation op;
    // Capacity passed to read_tag, read_data or read_cdata. It is unused for op_int, op_skip and
    // op_top.
    int len;
    // Expected return value. For op_top it is the expected open_tag_count instead, and for op_skip
    // it is ignored.
    int result;
    // Compared only for the ops named in the comment above; op_skip leaves it empty.
    std::string text;
};

// One document fed to a fresh reader. The steps run in order on that one reader, then its open
// tags, its unconsumed bytes and the whole log are checked.
struct document_case {
    // Shown through SCOPED_TRACE, so a failing expectation names its case.
    const char *name;
    std::string document;
    // Steps share the reader, so each step depends on where the previous one stopped.
    std::vector<step> steps;
    int open_after;        // open tags after the last step
    std::string rest;      // bytes not consumed after the last step
    // The log of the whole case, every entry in order; empty means nothing may be logged.
    std::string log;
};

// A capacity of 1000 lets at most 999 characters plus the terminator through. With 1500-character
// input the cut shows up as 999 characters, as in text_over_a_long_line.
const int big = 1000;
// Longer than big, so tags built from it show both the cut and its effect on the closing tag.
const std::string long_name(1500, 'n');
// Longer than big, so text built from it shows the cut to 999 characters.
const std::string long_text(1500, 'x');

// Every case runs against all three sources and must give the same results. A result of 0 from
// op_data does not always leave the text empty. In line_feed_in_text the text "x\ny" is still
// stored, but the element stays open (open_after 1) and "/a>" is left unread. So the read stopped
// right after the '<' without consuming the closing tag.
const document_case document_cases[] = {
    {"entity_amp", "<a>x &amp; y</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "x & y"}}, 0, "", ""},
    {"unknown_entity_stays", "<a>&quot;</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "&quot;"}}, 0, "", unknown_entity},
    {"entities_decoded_in_one_pass", "<a>&lt;b&gt; &amp;amp; &&lt; &LT; &lt</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "<b> &amp; &< &LT; &lt"}}, 0, "",
     unknown_entity + unknown_entity + unknown_entity},
    {"entities_in_tag", "<a&amp;b>1</a&amp;b>",
     {{op_tag, big, 1, "a&b"}, {op_data, big, 1, "1"}}, 0, "", ""},
    {"tab_in_text_leaves_element_open", "<a>x\ty</a><b>",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "x\ty"}, {op_top, 0, 1, "a"}, {op_tag, big, 1, "b"},
      {op_top, 0, 2, "b"}},
     2, "", ""},
    {"line_feed_in_text", "<a>x\ny</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "x\ny"}}, 1, "/a>", ""},
    {"crlf_in_text", "<a>1\r\n</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "1\r\n"}}, 1, "/a>", ""},
    {"high_byte_in_text", "<a>\xc8</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "\xc8"}}, 1, "/a>", ""},
    {"delete_in_text", "<a>\x7f</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "\x7f"}}, 1, "/a>", ""},
    {"nul_in_text", "<a>x\0y</a>"s,
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "x"}}, 1, "/a>", ""},
    {"non_printable_beyond_the_cut_is_not_seen", "<a>abc\tdef</a>",
     {{op_tag, big, 1, "a"}, {op_data, 4, 1, "abc"}}, 0, "", ""},
    {"text_cut_to_destination", "<v>abcdef</v>after",
     {{op_tag, big, 1, "v"}, {op_data, 4, 1, "abc"}}, 0, "after", ""},
    {"text_into_one_byte", "<v>abcdef</v>",
     {{op_tag, big, 1, "v"}, {op_data, 1, 1, ""}}, 0, "", ""},
    {"text_over_a_long_line", "<v>" + long_text + "</v>",
     {{op_tag, big, 1, "v"}, {op_data, big, 1, std::string(999, 'x')}}, 0, "", ""},
    {"empty_text", "<v></v>", {{op_tag, big, 1, "v"}, {op_data, big, 1, ""}}, 0, "", ""},
    {"closing_tag_with_other_name", "<a>1</b>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "1"}}, 0, "", pop_mismatch("b", "a")},
    {"closing_tag_case_matters", "<a>1</A>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "1"}}, 0, "", pop_mismatch("A", "a")},
    {"stray_closing_bracket_in_text", "<a>x>y</a>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "x"}}, 0, "/a>",
     second_closing + second_open +
         line("Warning in vesk_xml_reader::pop_stack_entry() - got bad closing tag 'y'?") +
         pop_mismatch("y", "a")},
    {"stray_open_bracket_in_tag", "<a<b>",
     {{op_tag, big, 1, "a"}, {op_tag, big, 0, ""}}, 1, "", second_open},
    {"stray_brackets_between_tags_are_dropped", "> x <a>1</a> > <b>2</b>",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "1"}, {op_tag, big, 1, "b"}, {op_data, big, 1, "2"}},
     0, "", ""},
    {"closing_tag_ends_a_loop", "<p><c>1</c></p><q>",
     {{op_tag, big, 1, "p"}, {op_tag, big, 1, "c"}, {op_data, big, 1, "1"}, {op_tag, big, 0, "/p"},
      {op_top, 0, 0, "-"}, {op_tag, big, 1, "q"}},
     1, "", ""},
    {"closing_tag_with_nothing_open", "</x><a>",
     {{op_tag, big, 0, "/x"}, {op_tag, big, 1, "a"}}, 1, "",
     line("Warning in vesk_xml_reader::pop_stack_entry() - closing tag 'x' found with no open tag.")},
    {"tab_in_tag_fails_silently", "<a\tb>",
     {{op_tag, big, 0, "a\tb"}}, 0, "", ""},
    {"attributes_stay_in_tag_text", "<item id=\"3\" x='&lt;'>",
     {{op_tag, big, 1, "item id=\"3\" x='<'"}}, 1, "", ""},
    {"self_closing_and_bang_tags_are_opening", "<e/><!DOCTYPE x>",
     {{op_tag, big, 1, "e/"}, {op_tag, big, 1, "!DOCTYPE x"}, {op_top, 0, 2, "!DOCTYPE x"}}, 2, "", ""},
    {"capital_tags_kept_as_written", "<LAUNCHER_CONFIG>",
     {{op_tag, big, 1, "LAUNCHER_CONFIG"}}, 1, "", ""},
    {"long_tag_cut_and_closed_by_count", "<" + long_name + "></" + long_name + ">",
     {{op_tag, big, 1, std::string(999, 'n')}, {op_top, 0, 1, std::string(999, 'n')},
      {op_tag, big, 0, "/" + std::string(998, 'n')}},
     0, "", pop_mismatch(std::string(998, 'n'), std::string(999, 'n'))},
    {"long_tag_in_large_destination_pushed_cut", "<" + long_name + ">",
     {{op_tag, 2000, 1, long_name}, {op_top, 0, 1, std::string(999, 'n')}}, 1, "", ""},
    {"tag_into_one_byte", "<abc>", {{op_tag, 1, 1, ""}, {op_top, 0, 1, ""}}, 1, "", ""},
    {"truncated_tag", "<a",
     {{op_tag, big, 0, "a"}}, 0, "", eof_in_block},
    {"truncated_text", "<a>xyz",
     {{op_tag, big, 1, "a"}, {op_data, big, 0, "xyz"}}, 1, "", eof_in_block},
    {"truncated_closing_tag", "<a>xyz<",
     {{op_tag, big, 1, "a"}, {op_data, big, 1, "xyz"}}, 0, "",
     eof_in_block + line("Warning in vesk_xml_reader::pop_stack_entry() - got bad closing tag ''?") +
         pop_mismatch("", "a")},
    {"nothing_but_text", "just text", {{op_tag, big, 0, ""}}, 0, "", ""},
    {"empty_document", "", {{op_tag, big, 0, ""}, {op_skip, 0, 0, ""}}, 0, "", skip_empty_stack},

    // numbers
    {"number_minus_letter_is_not_a_number", "<n>-x</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 0, "",
     line("Warning in vesk_xml_reader::read_data(int) - got non-number'-x'.")},
    {"number_with_trailing_letters", "<n>12abc</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 1, "12"}}, 0, "", ""},
    {"number_plus_alone_is_zero", "<n>+</n>", {{op_tag, big, 1, "n"}, {op_int, 0, 1, "0"}}, 0, "", ""},
    {"number_negative", "<n>-5</n>", {{op_tag, big, 1, "n"}, {op_int, 0, 1, "-5"}}, 0, "", ""},
    {"number_word_yes", "<n>yes</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 0, "",
     line("Warning in vesk_xml_reader::read_data(int) - got non-number'yes'.")},
    {"number_leading_blank", "<n> 5</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 0, "",
     line("Warning in vesk_xml_reader::read_data(int) - got non-number' 5'.")},
    {"number_empty", "<n></n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 0, "",
     line("Warning in vesk_xml_reader::read_data(int) - got non-number''.")},
    {"number_saturates", "<n>99999999999</n><m>-99999999999</m>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 1, "2147483647"}, {op_tag, big, 1, "m"},
      {op_int, 0, 1, "-2147483648"}},
     0, "", ""},
    {"number_text_cut_at_99", "<n>" + std::string(98, '0') + "42</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 1, "4"}}, 0, "", ""},
    {"number_with_line_end_fails_silently", "<n>7\n</n>",
     {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 1, "/n>", ""},
    {"number_truncated", "<n>7", {{op_tag, big, 1, "n"}, {op_int, 0, 0, "77"}}, 1, "", eof_in_block},

    // skipping
    {"skip_nested_element", "<cfg><other><x>1</x><!-- c --><y><z>2</z></y></other><v>3</v></cfg>",
     {{op_tag, big, 1, "cfg"}, {op_tag, big, 1, "other"}, {op_skip, 0, 0, ""}, {op_top, 0, 1, "cfg"},
      {op_tag, big, 1, "v"}, {op_data, big, 1, "3"}, {op_tag, big, 0, "/cfg"}},
     0, "", ""},
    {"skip_stops_at_own_closing_tag", "<other><a>1</a>\n</other>tail",
     {{op_tag, big, 1, "other"}, {op_skip, 0, 0, ""}}, 0, "tail", ""},
    {"skip_right_after_opening_tag_of_empty_element", "<e></e><f>",
     {{op_tag, big, 1, "e"}, {op_skip, 0, 0, ""}, {op_tag, big, 1, "f"}}, 1, "", ""},
    {"skip_counts_self_closing_as_opening", "<r><u><z/></u></r>rest",
     {{op_tag, big, 1, "r"}, {op_tag, big, 1, "u"}, {op_skip, 0, 0, ""}, {op_top, 0, 1, "r"}}, 1, "rest",
     pop_mismatch("u", "z/") + pop_mismatch("r", "u")},
    {"skip_comment_with_line_end_stops", "<o><!-- a\nb --></o>x",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 1, "</o>x", skip_no_block},
    {"skip_stops_at_a_cdata_section_with_line_ends", "<o><![CDATA[\n01\n]]>\n</o>",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 1, "\n</o>", skip_no_block},
    {"skip_passes_a_cdata_section_on_one_line", "<o><![CDATA[01]]></o>x",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 0, "x", ""},
    {"skip_warns_about_stray_closing_bracket", "<o>a > b</o>",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 0, "", chunk_closing},
    {"skip_to_end_of_input", "<o><a>1",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 2, "", skip_no_chunk},
    {"skip_truncated_tag", "<o><a",
     {{op_tag, big, 1, "o"}, {op_skip, 0, 0, ""}}, 1, "", eof_in_block + skip_no_block},

    // CDATA
    {"cdata_as_written", "<blob><![CDATA[\n0102ff\n]]>\n</blob>",
     {{op_tag, big, 1, "blob"}, {op_cdata, 16, 3, "\x01\x02\xff"}}, 0, "", ""},
    {"cdata_capital_digits_and_noise", "<b><![CDATA[ Ab\n]C d\n]]>\n</b>x",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 2, "\xab\xcd"}}, 0, "x", ""},
    {"cdata_odd_digit_dropped", "<b><![CDATA[\n012\n]]>\n</b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 1, "\x01"}}, 0, "", ""},
    {"cdata_cut_to_destination", "<b><![CDATA[\n01020304\n]]>\n</b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 2, 2, "\x01\x02"}}, 0, "", chunk_closing},
    {"cdata_small_destination_holds_short_section", "<b><![CDATA[\n0a0b0c0d\n]]>\n</b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 4, 4, "\x0a\x0b\x0c\x0d"}}, 0, "", chunk_closing},
    {"cdata_empty_section", "<b><![CDATA[\n]]>\n</b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 0, ""}}, 0, "", ""},
    {"cdata_missing_header", "<b><data>0102</data></b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 0, ""}}, 1, "2</data></b>", no_cdata_header},
    {"cdata_header_truncated", "<b><![CDA", {{op_tag, big, 1, "b"}, {op_cdata, 16, 0, ""}}, 1, "", ""},
    {"cdata_truncated", "<b><![CDATA[\n0102",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 0, "\x01\x02"}}, 1, "", ""},
    {"cdata_ended_by_open_bracket", "<b><![CDATA[0102</b>",
     {{op_tag, big, 1, "b"}, {op_cdata, 16, 2, "\x01\x02"}}, 1, "", chunk_closing + skip_no_chunk},
};

// Runs one step and checks what it gave, and that nothing was written past
// the destination.
void run_step(vesk_xml_reader &reader, const step &want, size_t index)
{
    // Tags every expectation in this call with the step's position inside its case.
    SCOPED_TRACE("step " + std::to_string(index));
    // Sixteen sentinel bytes past the stated capacity reveal any write beyond it.
    const int guard = 16;
    switch (want.op) {
    case op_tag:
    case op_data: {
        // The buffer is len plus guard bytes of 'Z', but the call is told only len. Whatever lands
        // past len shows up as a changed sentinel.
        std::vector<char> dest(want.len + guard, 'Z');
        // A call that writes nothing then still reads back as the empty string instead of a run of
        // 'Z'.
        dest[0] = '\0';
        int result = want.op == op_tag ? reader.read_tag(dest.data(), want.len)
                                       : reader.read_data(dest.data(), want.len);
        EXPECT_EQ(result, want.result);
        // strnlen is bounded by len. If no terminator lies inside the capacity, length equals len
        // and the next assertion fails. Example: text_cut_to_destination with len 4 must give
        // "abc" plus the terminator at index 3.
        size_t length = strnlen(dest.data(), want.len);
        ASSERT_LT(length, (size_t)want.len) << "text not terminated inside the destination";
        EXPECT_EQ(std::string(dest.data(), length), want.text);
        // Bytes from len to the end must still be all 'Z'.
        EXPECT_EQ(std::string(dest.begin() + want.len, dest.end()), std::string(guard, 'Z'));
        break;
    }
    case op_int: {
        // Starts at 77, so a failed conversion that leaves the value alone reads back as "77", as
        // number_empty and number_word_yes expect.
        int32_t value = 77;
        EXPECT_EQ(reader.read_data(&value), want.result);
        // Comparing the decimal text lets the saturation cases check 2147483647 and -2147483648
        // exactly.
        EXPECT_EQ(std::to_string(value), want.text);
        break;
    }
    case op_cdata: {
        // Filled with 0xee so that both the written bytes and an overrun past len are visible.
        std::vector<unsigned char> dest(want.len + guard, 0xee);
        int result = reader.read_cdata(dest.data(), want.len);
        EXPECT_EQ(result, want.result);
        // Only the first text.size() bytes are compared, because the return value can differ from
        // what was stored. cdata_truncated returns 0 yet holds 01 02.
        EXPECT_EQ(std::string(dest.begin(), dest.begin() + want.text.size()), want.text);
        // Bytes from len onward must still be 0xee, which catches any write past the capacity.
        EXPECT_EQ(std::string(dest.begin() + want.len, dest.end()), std::string(guard, '\xee'));
        break;
    }
    // skip_data returns nothing that is checked here. Its effect shows in later steps, in
    // open_after, in rest and in the log.
    case op_skip:
        reader.skip_data();
        break;
    // Reads the open-tag count and the innermost tag without consuming any input.
    case op_top: {
        EXPECT_EQ(reader.open_tag_count(), want.result);
        const char *top = reader.innermost_tag();
        // innermost_tag is null when nothing is open, and "-" stands for that.
        EXPECT_EQ(top ? std::string(top) : "-", want.text);
        break;
    }
    }
}

// Parameterised by where the reader gets its bytes; all three kinds are instantiated below.
class DocumentSteps : public testing::TestWithParam<source_kind> {};

TEST_P(DocumentSteps, EveryCaseGivesItsResultsRestAndLog)
{
    // All cases run inside one test per source, and each case gets its own log capture.
    for (const document_case &want : document_cases) {
        SCOPED_TRACE(want.name);
        test::captured_log log;
        {
            reader_source source(GetParam(), want.document);
            for (size_t i = 0; i < want.steps.size(); ++i)
                run_step(*source.reader, want.steps[i], i);
            // Checked before rest(), which drains the reader.
            EXPECT_EQ(source.reader->open_tag_count(), want.open_after);
            // rest() must come last, since it consumes everything that is left.
            EXPECT_EQ(source.rest(), want.rest);
        }
        EXPECT_EQ(log.text(), want.log);
    }
}

// All three sources share one table, so the three must agree case by case.
INSTANTIATE_TEST_SUITE_P(Sources, DocumentSteps,
                         testing::Values(from_memory, from_buffered_file, from_unbuffered_file),
                         [](const testing::TestParamInfo<source_kind> &info) {
                             return std::string(source_name(info.param));
                         });

// ---- the declaration line ----

struct header_case {
    // May be null, and the last case passes nullptr to check the null argument.
    const char *line;
    int result;
    // Only the part after the fixed prefix is stored; the test rebuilds the full line.
    const char *warning;   // the trouble after "check_xml_header_string(), "; "" for none
};

// The table expects these rules. The xml word's case is not checked. The two attributes may come
// in either order, with blanks around '='. The closing "?>" and anything after it are not
// required. A tab right after "<?xml" is accepted, but a tab between the attributes counts as an
// unknown tag. Attribute names are case-sensitive. The version needs double quotes. Leading
// blanks, "", null and "<?xml?>" all count as a missing opening tag.
const header_case header_cases[] = {
    {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
    {"<?XML version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, ""},
    {"<?xml encoding=\"x\" version=\"y\"?>", 1, ""},
    {"<?xml version = \"1.0\"   encoding  =  \"\" ?>", 1, ""},
    {"<?xml version=\"1.0\"encoding=\"x\"?>", 1, ""},
    {"<?xml version=\"1.0\" encoding=\"x\"", 1, ""},
    {"<?xml version=\"1.0\" encoding=\"x\"?> anything after", 1, ""},
    {"<?xml\tversion=\"1.0\" encoding=\"x\"?>", 1, ""},
    {"<?xml   \t version=\"1.0\" encoding=\"x\" version=\"2\"?>", 1, ""},
    {"<?xml version='1.0' encoding=\"x\"?>", 0, "'version' tag found, but no opening version quote."},
    {"<?xml version=\"1.0\"?>", 0, "didn't get encoding."},
    {"<?xml encoding=\"x\"?>", 0, "didn't get version."},
    {"<?xml standalone=\"yes\"?>", 0, "unknown tag found."},
    {"<?xml version=\"1.0\" standalone=\"yes\"?>", 0, "unknown tag found."},
    {"<?xml Version=\"1.0\" encoding=\"x\"?>", 0, "unknown tag found."},
    {"<?xml version=\"1.0\"\tencoding=\"x\"?>", 0, "unknown tag found."},
    {"<?xml version \"1.0\" encoding=\"x\"?>", 0, "'version' tag found, but no version."},
    {"<?xml version\t=\"1.0\" encoding=\"x\"?>", 0, "'version' tag found, but no version."},
    {"<?xml version=\"1.0", 0, "'version' tag found, but no closing version quote."},
    {"<?xml version=", 0, "'version' tag found, but no opening version quote."},
    {"<?xml version=\"1\" encoding", 0, "'encoding' tag found, but no encoding."},
    {"<?xml version=\"1\" encoding=x", 0, "'encoding' tag found, but no opening encoding quote."},
    {"<?xml version=\"1\" encoding=\"x", 0, "'encoding' tag found, but no closing encoding quote."},
    {"<?xml", 0, "didn't get either version or encoding."},
    {"<?xml  \t ", 0, "didn't get either version or encoding."},
    {"<?xml?>", 0, "missing opening '<?xml' tag."},
    {" <?xml version=\"1.0\" encoding=\"x\"?>", 0, "missing opening '<?xml' tag."},
    {"<launcher_config>", 0, "missing opening '<?xml' tag."},
    {"", 0, "missing opening '<?xml' tag."},
    {nullptr, 0, "missing opening '<?xml' tag."},
};

// check_xml_header_string is called on the class without a reader, so it reads no input and works
// only on the given line.
TEST(CheckXmlHeaderString, TableOfDeclarations)
{
    for (const header_case &want : header_cases) {
        SCOPED_TRACE(want.line ? want.line : "(null line)");
        test::captured_log log;
        // Returns 1 for an accepted declaration and 0 otherwise, logging at most one warning.
        EXPECT_EQ(vesk_xml_reader::check_xml_header_string(want.line), want.result);
        std::string expected;
        // An empty warning string means the log must stay empty.
        if (*want.warning)
            expected = line("Warning in vesk_xml_reader::check_xml_header_string(), "s + want.warning);
        EXPECT_EQ(log.text(), expected);
    }
}

// ---- internal steps ----

TEST(ReadBlock, StopsAtEitherBracketAndDecodesOnlyPrintableText)
{
    // Each call reads up to the next '<' or '>', whichever comes first.
    test::captured_log log;
    // The input gives one text block, one tag block, a block holding a tab, and then the end of
    // input.
    memory_reader reader("a&amp;b<c d>e\tf>");
    char text[16];
    // Stops at the '<' after "a&amp;b" and returns 1 with the entity decoded.
    EXPECT_EQ(reader.read_block(text, sizeof text, 0), 1);
    EXPECT_STREQ(text, "a&b");
    // Stops at '>' and gives "c d" with its blank kept.
    EXPECT_EQ(reader.read_block(text, sizeof text, 1), 1);
    EXPECT_STREQ(text, "c d");
    // The block holding a tab comes back as written but with 0, as the test name says only
    // printable text is decoded.
    EXPECT_EQ(reader.read_block(text, sizeof text, 1), 0);
    EXPECT_STREQ(text, "e\tf");
    // Input is used up, so this returns 0 with an empty string and logs the eof warning once.
    EXPECT_EQ(reader.read_block(text, sizeof text, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(log.text(), eof_in_block);
}

TEST(ReadBlock, NullOrTooSmallDestinationReadsNothing)
{
    // Each bad argument logs one Error and returns 0 without touching input.
    test::captured_log log;
    memory_reader reader("abc>");
    char text[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(reader.read_block(nullptr, 10, 0), 0);
    EXPECT_EQ(reader.read_block(text, 0, 0), 0);
    // A negative length is caught by the same too-small check as 0.
    EXPECT_EQ(reader.read_block(text, -3, 0), 0);
    // The destination is not written at all, not even a terminator.
    EXPECT_EQ(text[0], '#');
    // The first byte is still unread after the three rejected calls.
    EXPECT_EQ(reader.read_char(), 'a');
    EXPECT_EQ(log.text(), line("Error in vesk_xml_reader::read_block(), NULL dest?") +
                              line("Error in vesk_xml_reader::read_block(), dest is too small?") +
                              line("Error in vesk_xml_reader::read_block(), dest is too small?"));
}

// Only &lt;, &gt; and &amp; are decoded, and only in lower case. Decoding is one pass, so
// "&amp;lt;" becomes "&lt;" and not "<". Every other '&' is kept and warns once.
TEST(CompactString, DecodesThreeEntitiesAndKeepsTheRest)
{
    // The third field counts the unknown_entity warnings that each input must log.
    struct {
        const char *text;
        const char *decoded;
        int warnings;
    } cases[] = {
        {"", "", 0},
        {"plain", "plain", 0},
        {"&lt;&gt;&amp;", "<>&", 0},
        {"&amp;lt;", "&lt;", 0},
        {"&", "&", 1},
        {"&&&", "&&&", 3},
        {"&apos;&quot;&#65;", "&apos;&quot;&#65;", 3},
        {"x&AMP;y", "x&AMP;y", 1},
        {"&l", "&l", 1},
    };
    // Each input gets its own log capture, so warning counts do not add up across cases.
    for (const auto &want : cases) {
        SCOPED_TRACE(want.text);
        test::captured_log log;
        char text[32];
        // Every input is shorter than 32 bytes. compact_string rewrites the buffer in place, so it
        // must be writable.
        std::strcpy(text, want.text);
        // Static, so it needs no reader and reads no input.
        memory_reader::compact_string(text);
        EXPECT_STREQ(text, want.decoded);
        std::string warnings;
        // Warnings are expected one per unknown '&', in order.
        for (int i = 0; i < want.warnings; ++i)
            warnings += unknown_entity;
        EXPECT_EQ(log.text(), warnings);
    }
}

TEST(SkipChunk, WarnsAboutEachClosingBracket)
{
    test::captured_log log;
    // Two '>' before the '<', then one more byte after it.
    memory_reader reader("a>b>c<d");
    // Consumes through the '<', warning at each '>' it passes, and returns 1.
    EXPECT_EQ(reader.skip_chunk(), 1);
    // The '<' itself was consumed, since the next byte is 'd'.
    EXPECT_EQ(reader.read_char(), 'd');
    // With no '<' before the end of input, skip_chunk returns 0.
    EXPECT_EQ(reader.skip_chunk(), 0);
    EXPECT_EQ(log.text(), chunk_closing + chunk_closing);
}

TEST(PopStackEntry, ShrinksByOneWhateverTheName)
{
    test::captured_log log;
    // Opens three tags so that three pops can be watched.
    memory_reader reader("<a><b><c>");
    char tag[16];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    // A leading slash and a matching name pop silently.
    reader.pop_stack_entry("/c");
    EXPECT_STREQ(reader.innermost_tag(), "b");
    // Without a leading slash the name is reported as a bad closing tag, but the entry is still
    // popped and no mismatch follows.
    reader.pop_stack_entry("b");
    EXPECT_STREQ(reader.innermost_tag(), "a");
    // A mismatched name warns and still pops, so every call removes exactly one entry while one is
    // open.
    reader.pop_stack_entry("/zzz");
    EXPECT_EQ(reader.open_tag_count(), 0);
    // With nothing open, pop warns and the count stays at 0 instead of going negative.
    reader.pop_stack_entry("/again");
    EXPECT_EQ(reader.open_tag_count(), 0);
    EXPECT_EQ(log.text(), line("Warning in vesk_xml_reader::pop_stack_entry() - got bad closing tag 'b'?") +
                              pop_mismatch("zzz", "a") +
                              line("Warning in vesk_xml_reader::pop_stack_entry() - closing tag 'again' "
                                   "found with no open tag."));
}

// ---- argument errors ----

TEST(ReaderArguments, NullAndTooSmallDestinationsAreReportedAndReadNothing)
{
    // Every call below is rejected before any input is read.
    test::captured_log log;
    memory_reader reader("<a>1</a>");
    char text[8];
    unsigned char bytes[8];
    EXPECT_EQ(reader.read_tag(nullptr, 8), 0);
    EXPECT_EQ(reader.read_tag(text, 0), 0);
    EXPECT_EQ(reader.read_data(nullptr, 8), 0);
    EXPECT_EQ(reader.read_data(text, 0), 0);
    // The integer form has no capacity argument, so only its null check can fail.
    EXPECT_EQ(reader.read_data((int32_t *)nullptr), 0);
    EXPECT_EQ(reader.read_cdata(nullptr, 8), 0);
    EXPECT_EQ(reader.read_cdata(bytes, 0), 0);
    // After seven rejected calls the first byte is still unread.
    EXPECT_EQ(reader.read_char(), '<');
    EXPECT_EQ(log.text(), line("Error in vesk_xml_reader::read_tag(), NULL dest?") +
                              line("Error in vesk_xml_reader::read_tag(), dest is too small?") +
                              line("Error in vesk_xml_reader::read_data(char[]), NULL dest?") +
                              line("Error in vesk_xml_reader::read_data(char[]), dest is too small?") +
                              line("Error in vesk_xml_reader::read_data(int), NULL dest?") +
                              line("Error in vesk_xml_reader::read_cdata(), NULL dest?") +
                              line("Error in vesk_xml_reader::read_cdata(), dest is too small?"));
}

TEST(FileReader, NullFileReadsNothing)
{
    test::captured_log log;
    // A reader over a null handle logs one Error at construction and then behaves as if at end of
    // input.
    vesk_xml_file_reader reader(nullptr);
    char tag[8];
    EXPECT_EQ(reader.read_char(), -1);
    // The tag read finds no input and returns 0 without a further log line.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_EQ(log.text(), line("Error in vesk_xml_file_reader::vesk_xml_file_reader(), NULL file handle."));
}

TEST(FileReader, ContinuesAfterTheCallersLineAndLeavesTheFileOpen)
{
    std::string path = work_directory() / "a.xml";
    // The declaration line is followed by one element and trailing bytes, so the test can show
    // where the reader stops.
    test::write_file(path, "<?xml version=\"1\" encoding=\"2\"?>\n<a>1</a>tail");
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char first_line[1000];
    // fget_line consumes the declaration line, as the settings reader does, before the XML reader
    // takes over the same stream.
    ASSERT_GT(fget_line(file, first_line, sizeof first_line), 0);
    {
        // Constructed after the line was read, so it starts at the next byte of the stream.
        vesk_xml_file_reader reader(file);
        char text[8];
        EXPECT_EQ(reader.read_tag(text, sizeof text), 1);
        EXPECT_STREQ(text, "a");
        EXPECT_EQ(reader.read_data(text, sizeof text), 1);
        EXPECT_STREQ(text, "1");
    }
    // The 't' shows the reader consumed exactly through the closing tag.
    EXPECT_EQ(std::fgetc(file), 't');
    // fclose succeeding shows the handle was still open after the reader was gone.
    EXPECT_EQ(std::fclose(file), 0);
}

TEST(ReaderLifetime, DestroyingFreesWhatIsStillOpen)
{
    // Leak checking (AddressSanitizer) sees entries that were not freed.
    std::string document;
    // 200 tags t0..t199, each short enough for the 8-byte tag buffer.
    for (int i = 0; i < 200; ++i)
        document += "<t" + std::to_string(i) + ">";
    memory_reader reader(document + "<u>text");
    char tag[8];
    // Ends when read_tag returns 0 on the trailing "text" at end of input, leaving every tag
    // pushed.
    while (reader.read_tag(tag, sizeof tag)) {
    }
    // 200 numbered tags plus u; all of them are still held when the reader is destroyed at the end
    // of scope.
    EXPECT_EQ(reader.open_tag_count(), 201);
    EXPECT_STREQ(reader.innermost_tag(), "u");
}

// ---- nesting depth ----

std::string nested(const std::string &open, int levels, const std::string &close = "")
{
    // Builds levels copies of open, then the same number of close only when close is non-empty.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    for (int i = 0; i < levels && !close.empty(); ++i)
        text += close;
    return text;
}

const std::string too_deep_tag =
    line("Warning in vesk_xml_reader::read_tag(), tags nested too deeply - file corruption?");
const std::string too_deep_skip =
    line("Warning in vesk_xml_reader::skip_data() - tags nested too deeply - file corruption?");
// The bound comes from the reader itself, so these tests follow any change to it.
constexpr int deepest = vesk_xml_reader::maximum_open_tags;

TEST(NestingDepth, TheDeepestAllowedOpensAndClosesQuietly)
{
    test::captured_log log;
    // Exactly the deepest allowed nesting, then one more element at top level.
    memory_reader reader(nested("<t>", deepest, "</t>") + "<u>1</u>");
    char tag[8];
    for (int i = 0; i < deepest; ++i)
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1) << i;
    EXPECT_EQ(reader.open_tag_count(), deepest);
    // A closing tag makes read_tag return 0 while still popping, so each of these calls must
    // return 0.
    for (int i = 0; i < deepest; ++i)
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 0) << i;
    EXPECT_EQ(reader.open_tag_count(), 0);
    // The stack is empty again, so a new element opens normally.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "u");
    EXPECT_EQ(log.text(), "");

    // skip_data goes through the same depth below one open element.
    memory_reader skipped("<a>" + nested("<t>", deepest - 1, "</t>") + "</a><b>");
    ASSERT_EQ(skipped.read_tag(tag, sizeof tag), 1);
    skipped.skip_data();
    EXPECT_EQ(skipped.open_tag_count(), 0);
    EXPECT_EQ(skipped.read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "b");
    EXPECT_EQ(log.text(), "");
}

TEST(NestingDepth, OneLevelDeeperIsRefusedWithAWarning)
{
    test::captured_log log;
    // Fills the stack to the bound, then offers one more tag.
    memory_reader reader(nested("<t>", deepest) + "<deeper>rest");
    char tag[8];
    for (int i = 0; i < deepest; ++i)
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1) << i;
    // Refused with 0 once the stack is full.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    // The tag was read but not pushed.
    EXPECT_STREQ(tag, "deeper");
    // The refused tag did not change the count or the innermost entry.
    EXPECT_EQ(reader.open_tag_count(), deepest);
    EXPECT_STREQ(reader.innermost_tag(), "t");
    // Its '>' was consumed, so reading continues right after <deeper>.
    EXPECT_EQ(reader.read_char(), 'r');
    EXPECT_EQ(log.text(), too_deep_tag);
}

TEST(NestingDepth, SkippingAMillionLevelsStopsAtTheBound)
{
    // A hostile settings file: without the bound every level would keep an
    // entry of a kilobyte.
    test::captured_log log;
    // One opening tag read directly, then a million more for skip_data to walk into.
    std::string document = "<a>" + nested("<a>", 1000000);
    memory_reader reader(document);
    char tag[8];
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    // skip_data stops at the bound instead of pushing every level, and logs one warning.
    reader.skip_data();
    EXPECT_EQ(reader.open_tag_count(), deepest);
    EXPECT_EQ(log.text(), too_deep_skip);
    // The reader stops there: the next tag is refused as well.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_EQ(reader.open_tag_count(), deepest);
    EXPECT_EQ(log.text(), too_deep_skip + too_deep_tag);
}

// ---- whole documents read like the settings file ----

// The launcher's way through a settings file: the declaration line with
// fget_line, then elements, with launcher_config's children recognised by
// their first word. Returns what it found.
struct settings_seen {
    // Stays false when the declaration is refused, and then nothing else is read.
    bool header_ok = false;
    // "(none)" tells an untouched value from one that was read as empty.
    std::string version = "(none)";
    // Starts at 0, so a refused number leaves it 0.
    int32_t beta = 0;
    // First elements at top level other than launcher_config, in document order.
    std::vector<std::string> unknown_outer;
};

// The declaration line is read with fget_line into a 1000-byte buffer, and the reader then
// continues on the same stream. In declaration_over_a_long_line the logged line holds 30
// characters of prefix plus 969 'e', 999 in all, so the cut loses the closing quote and the header
// check fails.
settings_seen read_like_settings(FILE *file)
{
    settings_seen seen;
    char first_line[1000];
    // An empty file leaves the buffer empty, which the header check refuses as a missing opening
    // tag.
    first_line[0] = '\0';
    fget_line(file, first_line, sizeof first_line);
    vesk_xml_file_reader reader(file);
    // A refused declaration returns at once, so nothing after the first line is read.
    if (!vesk_xml_reader::check_xml_header_string(first_line))
        return seen;
    seen.header_ok = true;
    char tag[1000];
    // read_tag returns 0 at a closing tag or at the end of input, and either ends the outer loop.
    while (reader.read_tag(tag, sizeof tag)) {
        // Only the first word is compared. The capital_tags case shows that the match also ignores
        // case.
        if (!word_equals(tag, "launcher_config")) {
            seen.unknown_outer.push_back(tag);
            // Skips the unknown element with all of its nested content, so a beta_test_enable
            // inside it is not read.
            reader.skip_data();
            continue;
        }
        char child[1000];
        // Ends at the closing tag that pops launcher_config, or at the end of input.
        while (reader.read_tag(child, sizeof child)) {
            if (word_equals(child, "launcher_version")) {
                char text[1000];
                // Starts empty so a read that writes nothing stores "". A failed read that did
                // write is still stored, as version_with_line_end_kept_as_read shows.
                text[0] = '\0';
                reader.read_data(text, sizeof text);
                seen.version = text;
            } else if (word_equals(child, "beta_test_enable")) {
                // A value that is not a number leaves beta as it was, and a later element
                // overwrites an earlier one.
                reader.read_data(&seen.beta);
            } else {
                // Other children are skipped with their nested content, leaving the loop at the
                // next sibling.
                reader.skip_data();
            }
        }
    }
    return seen;
}

// One settings file and what read_like_settings must find in it.
struct settings_case {
    const char *name;
    // Written to launcher.cfg and read from there.
    std::string file;
    bool header_ok;
    std::string version;
    int32_t beta;
    std::vector<std::string> unknown_outer;
    // The whole log of the case, in order.
    std::string log;
};

// Ends with a newline so that fget_line stops right before the root element.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
// A full settings file, with each child on its own line and a trailing blank line.
const std::string as_written = declaration +
                               "<launcher_config>\n"
                               "  <launcher_version>1.097-g64-rc2</launcher_version>\n"
                               "  <beta_test_enable>1</beta_test_enable>\n"
                               "</launcher_config>\n\n";

// Both file sources must agree. With attributes in the opening tags, each open entry holds the
// whole tag text, so the bare closing names warn as mismatches, yet beta is still read as 1.
const settings_case settings_cases[] = {
    {"as_written", as_written, true, "1.097-g64-rc2", 1, {}, ""},
    {"capital_tags", declaration +
                         "<LAUNCHER_CONFIG>\n<BETA_TEST_ENABLE>1</BETA_TEST_ENABLE>\n"
                         "<Launcher_Version>0.9</Launcher_Version>\n</LAUNCHER_CONFIG>\n",
     true, "0.9", 1, {}, ""},
    {"attributes_after_the_first_word", declaration +
                                            "<launcher_config x=\"1\"><beta_test_enable a=\"b\">1</beta_test_enable>"
                                            "</launcher_config>",
     true, "(none)", 1, {}, pop_mismatch("beta_test_enable", "beta_test_enable a=\"b\"") +
                                pop_mismatch("launcher_config", "launcher_config x=\"1\"")},
    {"crlf_line_ends", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<launcher_config>\r\n"
                       "  <launcher_version>1.0</launcher_version>\r\n"
                       "  <beta_test_enable>1</beta_test_enable>\r\n</launcher_config>\r\n\r\n",
     true, "1.0", 1, {}, ""},
    {"unknown_outer_element_with_nested_content", declaration +
                                                      "<window><size><w>5</w><h>6</h></size>"
                                                      "<beta_test_enable>1</beta_test_enable></window>\n"
                                                      "<launcher_config><launcher_version>v</launcher_version>"
                                                      "</launcher_config>\n",
     true, "v", 0, {"window"}, ""},
    {"unknown_inner_element_skipped", declaration +
                                          "<launcher_config>\n  <colour><r>1</r><g>2</g></colour>\n"
                                          "  <beta_test_enable>1</beta_test_enable>\n</launcher_config>\n",
     true, "(none)", 1, {}, ""},
    {"two_beta_elements_last_wins", declaration +
                                        "<launcher_config><beta_test_enable>1</beta_test_enable>"
                                        "<beta_test_enable>0</beta_test_enable></launcher_config>",
     true, "(none)", 0, {}, ""},
    {"beta_yes_stays_off", declaration +
                               "<launcher_config><beta_test_enable>yes</beta_test_enable>"
                               "<launcher_version>1.097-g64-rc2</launcher_version></launcher_config>",
     true, "1.097-g64-rc2", 0, {},
     line("Warning in vesk_xml_reader::read_data(int) - got non-number'yes'.")},
    {"bad_declaration_reads_nothing", "<launcher_config>\n<beta_test_enable>1</beta_test_enable>\n",
     false, "(none)", 0, {}, line("Warning in vesk_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.")},
    {"version_over_a_long_line", declaration + "<launcher_config><launcher_version>" + std::string(1100, 'v') +
                                     "</launcher_version><beta_test_enable>1</beta_test_enable></launcher_config>",
     true, std::string(999, 'v'), 1, {}, ""},
    {"declaration_over_a_long_line", "<?xml version=\"1.0\" encoding=\"" + std::string(1100, 'e') +
                                         "\"?>\n<launcher_config><beta_test_enable>1</beta_test_enable>"
                                         "</launcher_config>",
     false, "(none)", 0, {},
     line("Warning in fget_line(), string overflow.  String was:") +
         line("<?xml version=\"1.0\" encoding=\"" + std::string(969, 'e')) +
         line("Warning in vesk_xml_reader::check_xml_header_string(), 'encoding' tag found, but no closing "
              "encoding quote.")},
    // The failed text read leaves launcher_version open, so the root's
    // closing tag closes it instead and the root stays open to the end.
    {"version_with_line_end_kept_as_read", declaration +
                                               "<launcher_config><launcher_version>1.0\n</launcher_version>"
                                               "<beta_test_enable>1</beta_test_enable></launcher_config>",
     true, "1.0\n", 1, {}, pop_mismatch("launcher_config", "launcher_version")},
    {"truncated_in_value", declaration + "<launcher_config><beta_test_enable>1", true, "(none)", 0, {},
     eof_in_block},
    {"truncated_after_root", declaration + "<launcher_config>\n  <launcher_version>x</launcher_version>\n", true,
     "x", 0, {}, ""},
    {"only_the_declaration", declaration, true, "(none)", 0, {}, ""},
    {"empty_file", "", false, "(none)", 0, {},
     line("Warning in vesk_xml_reader::check_xml_header_string(), missing opening '<?xml' tag.")},
    {"stray_brackets_inside_root", declaration +
                                       "<launcher_config> > <beta_test_enable>1>2</beta_test_enable>"
                                       "</launcher_config>",
     true, "(none)", 1, {},
     second_closing + second_open +
         line("Warning in vesk_xml_reader::pop_stack_entry() - got bad closing tag '2'?") +
         pop_mismatch("2", "beta_test_enable")},
};

// Only file sources are used, since read_like_settings needs a FILE for fget_line.
class SettingsDocuments : public testing::TestWithParam<source_kind> {};

TEST_P(SettingsDocuments, ReadLikeTheLauncher)
{
    // Each case gets its own log capture and rewrites the same file.
    for (const settings_case &want : settings_cases) {
        SCOPED_TRACE(want.name);
        test::captured_log log;
        std::string path = work_directory() / "launcher.cfg";
        // Overwrites whatever the previous case left at this path.
        test::write_file(path, want.file);
        FILE *file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // Unbuffering must come before the first read on the stream.
        if (GetParam() == from_unbuffered_file)
            std::setvbuf(file, nullptr, _IONBF, 0);
        settings_seen seen = read_like_settings(file);
        // Closed here, since the reader inside read_like_settings leaves the file open.
        std::fclose(file);
        EXPECT_EQ(seen.header_ok, want.header_ok);
        EXPECT_EQ(seen.version, want.version);
        EXPECT_EQ(seen.beta, want.beta);
        EXPECT_EQ(seen.unknown_outer, want.unknown_outer);
        EXPECT_EQ(log.text(), want.log);
    }
}

// Memory is left out because the settings path goes through a FILE.
INSTANTIATE_TEST_SUITE_P(Sources, SettingsDocuments, testing::Values(from_buffered_file, from_unbuffered_file),
                         [](const testing::TestParamInfo<source_kind> &info) {
                             return std::string(source_name(info.param));
                         });

}  // namespace
