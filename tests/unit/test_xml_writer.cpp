// vesk_xml_writer: the declaration, tags with indentation, escaping, closing
// by the tag stack, CDATA layout, results handed back, the file writer, the
// settings file byte for byte, and round trips through vesk_xml_reader.
#include "common/log_capture.h"
#include "common/scratch.h"

#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"
#include "support/xml/xml_reader.h"
#include "support/xml/xml_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using test::scratch_dir;

// A function-local static, so every test in this file that calls this gets the same scratch_dir
// object, built on the first call.
const scratch_dir &work_directory()
{
    static scratch_dir directory;
    return directory;
}

// Collects every write_text call; answers each with the call's number
// (1, 2, ...) or, when set, with a fixed result.
class memory_writer : public vesk_xml_writer {
public:
    int write_text(const char *text) override
    {
        calls.push_back(text);
        // A fixed_result of 0 counts as unset, so zero can't be forced. While it is unset, the
        // third call returns 3, which lets a test tell which write a method's result came from.
        return fixed_result ? fixed_result : (int)calls.size();
    }
    std::string output() const
    {
        // Joins the calls in the order they were made, giving the bytes as a stream would receive
        // them.
        std::string all;
        for (const std::string &call : calls)
            all += call;
        return all;
    }

    std::vector<std::string> calls;
    int fixed_result = 0;
};

// The exact first line expected from write_xml_header. In SixLinesByteForByte its size is also the
// file writer's expected result for that call.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// The writer's message texts carry a line end of their own, and the log
// adds one.
std::string writer_message(const std::string &text)
{
    // For example, "tag stack empty." shows up in the log as "tag stack empty.\n\n".
    return text + "\n\n";
}

// ---- the settings file ----

// The calls with which the launcher saves its settings.
void write_settings(vesk_xml_writer &writer, int beta_test_mode)
{
    // Flag 1 puts a line end after the opening tag. The flag-0 tags below are indented two spaces
    // and keep their value on the same line, as settings_file shows.
    writer.write_tag("launcher_config", 1);
    writer.write_tag("launcher_version", 0);
    writer.write_string("1.097-g64-rc2");
    // A null name closes whatever is on top of the tag stack, here launcher_version. Flag 0 writes
    // no indent before "</".
    writer.end_tag(nullptr, 0);
    writer.write_tag("beta_test_enable", 0);
    // Sixteen bytes hold any int in decimal, with sign and terminator: at most 11 characters plus
    // the nul.
    char value[16];
    std::snprintf(value, sizeof value, "%d", beta_test_mode);
    writer.write_string(value);
    writer.end_tag(nullptr, 0);
    writer.end_tag(nullptr, 1);
    // This final write_newline adds the blank line that makes the file end in "\n\n".
    writer.write_newline();
}

std::string settings_file(int beta)
{
    // Built apart from the writer, so the file test compares the writer against text it did not
    // produce.
    return declaration + "<launcher_config>\n"
                         "  <launcher_version>1.097-g64-rc2</launcher_version>\n"
                         "  <beta_test_enable>" +
           std::to_string(beta) +
           "</beta_test_enable>\n"
           "</launcher_config>\n\n";
}

TEST(SettingsFile, SixLinesByteForByte)
{
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n"
        "  <launcher_version>1.097-g64-rc2</launcher_version>\n  <beta_test_enable>0</beta_test_enable>\n"
        "</launcher_config>\n\n";
    // Pins the helper itself to a literal, so a slip in settings_file can't hide a matching slip
    // in the writer.
    ASSERT_EQ(settings_file(0), expected);

    for (int beta : {0, 1}) {
        SCOPED_TRACE(beta);
        test::captured_log log;
        std::string path = work_directory() / "launcher.cfg";
        // Binary mode keeps line ends untranslated, so the byte-for-byte comparison is exact.
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        {
            // The inner block destroys the writer before fclose runs. fclose must then still
            // succeed on the handle.
            vesk_xml_file_writer writer(file);
            EXPECT_EQ(writer.write_xml_header(), (int)declaration.size());
            write_settings(writer, beta);
            // Three write_tag calls and three end_tag calls leave the depth back at zero.
            EXPECT_EQ(writer.get_depth(), 0);
        }
        ASSERT_EQ(std::fclose(file), 0);
        EXPECT_EQ(test::read_file(path), settings_file(beta));
        // An empty log shows that closing by null name raises no warning.
        EXPECT_EQ(log.text(), "");
    }
}

TEST(SettingsFile, ReadsBackThroughTheReader)
{
    std::string path = work_directory() / "launcher.cfg";
    test::write_file(path, settings_file(1));
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char first_line[1000];
    // fget_line takes the declaration line first, so the reader built on the same handle starts at
    // <launcher_config>.
    ASSERT_GT(fget_line(file, first_line, sizeof first_line), 0);
    EXPECT_EQ(vesk_xml_reader::check_xml_header_string(first_line), 1);
    vesk_xml_file_reader reader(file);
    char tag[1000];
    char version[1000] = "";
    int32_t beta = 0;
    // read_tag gives 1 for an opening tag and 0 for a closing tag or end of input.
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "launcher_config");
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_EQ(reader.read_data(version, sizeof version), 1);
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_EQ(reader.read_data(&beta), 1);
    // As the round trip below shows, read_data also consumes its element's closing tag. So this
    // first 0 is </launcher_config>, and the next call finds no tag left.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_EQ(reader.open_tag_count(), 0);
    EXPECT_STREQ(version, "1.097-g64-rc2");
    EXPECT_EQ(beta, 1);
    std::fclose(file);
}

// ---- layout ----

TEST(WriterLayout, RootWithOneValue)
{
    memory_writer writer;
    writer.write_xml_header();
    writer.write_tag("root", 1);
    writer.write_tag("v", 0);
    writer.write_string("1");
    writer.end_tag("v", 0);
    writer.end_tag("root", 1);
    writer.write_newline();
    EXPECT_EQ(writer.output(), declaration + "<root>\n  <v>1</v>\n</root>\n\n");
}

TEST(WriterLayout, NestedGroupsIndentTwoSpacesALevel)
{
    memory_writer writer;
    writer.write_tag("root", 1);
    // The third argument goes after the name and a space, untouched.
    writer.write_tag("group", 1, "id=\"1\"");
    writer.write_tag("inner", 1);
    writer.write_tag("v", 0);
    writer.write_string("x");
    writer.end_tag(nullptr, 0);
    // Empty tags take the current depth's indent and end in " />" plus a line end.
    writer.write_empty_tag("e", "k=\"v\"");
    writer.write_empty_tag("f");
    writer.end_tag("inner", 1);
    writer.end_tag("group", 1);
    // A flag-0 tag with no content closes on the same line as "<w></w>".
    writer.write_tag("w", 0);
    writer.end_tag("w", 0);
    writer.end_tag("root", 1);
    EXPECT_EQ(writer.output(), "<root>\n"
                               "  <group id=\"1\">\n"
                               "    <inner>\n"
                               "      <v>x</v>\n"
                               "      <e k=\"v\" />\n"
                               "      <f />\n"
                               "    </inner>\n"
                               "  </group>\n"
                               "  <w></w>\n"
                               "</root>\n");
    EXPECT_EQ(writer.get_depth(), 0);
}

TEST(WriterLayout, EndTagIndentFlagAndDepth)
{
    struct {
        // Tags opened with flag 0 write no line end, so clearing the calls leaves only end_tag's
        // own output.
        int depth_before;   // open tags before the end_tag
        int indent;
        const char *written;
    } cases[] = {
        {1, 1, "</t0>\n"},
        {2, 1, "  </t1>\n"},
        {3, 1, "    </t2>\n"},
        {3, 0, "</t2>\n"},
    };
    // With indent 1, two spaces are written per level left after the pop. For example,
    // depth_before 3 leaves depth 2, giving four spaces. Indent 0 writes none at any depth, and
    // the line end is written either way.
    for (const auto &want : cases) {
        memory_writer writer;
        for (int i = 0; i < want.depth_before; ++i)
            writer.write_tag(("t" + std::to_string(i)).c_str(), 0);
        writer.calls.clear();
        writer.end_tag(nullptr, want.indent);
        EXPECT_EQ(writer.output(), want.written);
        EXPECT_EQ(writer.get_depth(), want.depth_before - 1);
    }
}

TEST(WriterLayout, WriteIndentAndItsResult)
{
    memory_writer writer;
    // At depth 0, write_indent makes no call and returns 0. At depth 2 it makes two "  " calls and
    // returns the last call's result, 9 here.
    EXPECT_EQ(writer.write_indent(), 0);
    EXPECT_TRUE(writer.calls.empty());
    writer.write_tag("a", 0);
    writer.write_tag("b", 0);
    writer.calls.clear();
    writer.fixed_result = 9;
    EXPECT_EQ(writer.write_indent(), 9);
    EXPECT_EQ(writer.calls, (std::vector<std::string>{"  ", "  "}));
}

// ---- escaping ----

TEST(WriteString, EscapesThreeCharactersOneCallPerCharacter)
{
    struct {
        std::string text;
        std::vector<std::string> calls;
    } cases[] = {
        {"a<b&c>d", {"a", "&lt;", "b", "&amp;", "c", "&gt;", "d"}},
        {"\"'", {"\"", "'"}},
        {"&amp;", {"&amp;", "a", "m", "p", ";"}},
        {"\xe4\t\n", {"\xe4", "\t", "\n"}},
        {"", {}},
    };
    for (const auto &want : cases) {
        SCOPED_TRACE(want.text);
        memory_writer writer;
        writer.write_string(want.text.c_str());
        EXPECT_EQ(writer.calls, want.calls);
    }
}

TEST(WriteString, NamesAreEscapedAttributesAreNot)
{
    memory_writer writer;
    writer.write_tag("a&b", 0, "x=\"<&>\"");
    writer.write_empty_tag("c<d", "y='&'");
    writer.end_tag("a&b", 0);
    // Names are escaped, but attribute text is written as given. The empty tag follows a flag-0
    // open with no line end, yet still gets depth 1's two spaces.
    EXPECT_EQ(writer.output(), "<a&amp;b x=\"<&>\">  <c&lt;d y='&' />\n</a&amp;b>\n");
}

// ---- closing and errors ----

TEST(EndTag, WrongNameWarnsAndWritesTheOpenName)
{
    test::captured_log log;
    memory_writer writer;
    // Closing "outer" while "inner" is on top warns but writes </inner>, the stack's name. The
    // comparison is case-sensitive, so "Outer" warns too. The third close finds the stack empty.
    writer.write_tag("outer", 1);
    writer.write_tag("inner", 0);
    writer.end_tag("outer", 0);
    writer.end_tag("Outer", 1);
    writer.end_tag("outer", 1);
    EXPECT_EQ(writer.output(), "<outer>\n  <inner></inner>\n</outer>\n</_BOGUS_ENDING_TAG_>\n");
    EXPECT_EQ(log.text(), writer_message("Warning in vesk_xml_writer::end_tag(), tried to close wrong tag.") +
                              writer_message("Warning in vesk_xml_writer::end_tag(), tried to close wrong tag.") +
                              writer_message("Error in vesk_xml_writer::end_tag(), tag stack empty."));
}

TEST(EndTag, EmptyStackWritesBogusNameAndGoesNegative)
{
    test::captured_log log;
    memory_writer writer;
    // Popping an empty stack still lowers the depth, to -1 and then -2. At a negative depth no
    // indent is written, so <b /> starts its line, and closing "a" brings the depth back to -2.
    writer.end_tag(nullptr, 1);
    EXPECT_EQ(writer.get_depth(), -1);
    writer.end_tag("x", 1);
    EXPECT_EQ(writer.get_depth(), -2);
    writer.write_tag("a", 1);
    writer.write_empty_tag("b");
    writer.end_tag("a", 1);
    EXPECT_EQ(writer.get_depth(), -2);
    EXPECT_EQ(writer.output(), "</_BOGUS_ENDING_TAG_>\n</_BOGUS_ENDING_TAG_>\n<a>\n<b />\n</a>\n");
    EXPECT_EQ(log.text(), writer_message("Error in vesk_xml_writer::end_tag(), tag stack empty.") +
                              writer_message("Error in vesk_xml_writer::end_tag(), tag stack empty."));
}

TEST(EndTag, ReturnsTheResultOfItsLastWrite)
{
    test::captured_log log;
    memory_writer writer;
    writer.write_tag("a", 0);
    writer.write_string("xy");
    size_t before = writer.calls.size();
    // end_tag writes "</", the name and ">\n" as three calls, and returns the result of the last
    // one. A failing result such as -1 passes straight through.
    int result = writer.end_tag("a", 0);
    EXPECT_EQ(writer.calls.back(), ">\n");
    EXPECT_EQ(result, (int)writer.calls.size());
    EXPECT_EQ(writer.calls.size(), before + 3);
    writer.fixed_result = -1;
    EXPECT_EQ(writer.end_tag(nullptr, 0), -1);
}

TEST(WriterErrors, NullNameOrTextWritesNothing)
{
    test::captured_log log;
    memory_writer writer;
    // A null name writes nothing and leaves the depth at 0, so the later end_tag finds an empty
    // stack. A null string logs but makes no call.
    writer.write_tag(nullptr, 1, "a=\"1\"");
    EXPECT_EQ(writer.get_depth(), 0);
    writer.write_string(nullptr);
    EXPECT_TRUE(writer.calls.empty());
    writer.end_tag(nullptr, 0);
    EXPECT_EQ(writer.output(), "</_BOGUS_ENDING_TAG_>\n");
    EXPECT_EQ(log.text(), writer_message("Error in vesk_xml_writer::write_tag(), NULL tag.") +
                              writer_message("Error in vesk_xml_writer::write_string(), NULL data.") +
                              writer_message("Error in vesk_xml_writer::end_tag(), tag stack empty."));
}

TEST(WriterErrors, LongNameIsWrittenWholeButClosedCut)
{
    // The opening tag writes all 1500 characters, but the tag stack keeps only 999, so the closing
    // tag is written from that shortened name.
    std::string name(1500, 'n');
    memory_writer writer;
    writer.write_tag(name.c_str(), 0);
    writer.end_tag(nullptr, 0);
    EXPECT_EQ(writer.output(), "<" + name + "></" + std::string(999, 'n') + ">\n");
}

// Counts write_text calls in a counter that outlives the writer.
class counting_writer : public vesk_xml_writer {
public:
    // The counter lives outside the writer, so it can still be read after the destructor has run.
    explicit counting_writer(int *count) : count(count) {}
    int write_text(const char *) override { return ++*count; }

private:
    int *count;
};

TEST(WriterLifetime, DestroyingWritesNothingAndFreesOpenTags)
{
    // Leak checking (AddressSanitizer) sees entries that were not freed.
    int count = 0;
    int written_before_destruction = 0;
    {
        counting_writer writer(&count);
        // Fifty tags are left open. The count taken before destruction must equal the count after,
        // so the destructor writes no closing tags.
        for (int i = 0; i < 50; ++i)
            writer.write_tag("open", 1);
        written_before_destruction = count;
    }
    EXPECT_GT(written_before_destruction, 0);
    EXPECT_EQ(count, written_before_destruction);
}

// ---- CDATA ----

std::vector<unsigned char> byte_run(int count)
{
    std::vector<unsigned char> bytes(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i)
        bytes[i] = (unsigned char)(i * 37 + 11);
    return bytes;
}

std::string hex_of(const std::vector<unsigned char> &bytes, size_t from, size_t to)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = from; i < to; ++i) {
        // Each byte becomes two lower-case hex digits, high nibble first. For example, 0xa5
        // becomes "a5", as the end of WriteCdata checks.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

TEST(WriteCdata, LinesOfThirtyTwoBytes)
{
    std::vector<unsigned char> b33 = byte_run(33);
    std::vector<unsigned char> b64 = byte_run(64);
    std::vector<unsigned char> b1 = {0x00};
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = (unsigned char)i;
    struct {
        const char *name;
        const unsigned char *bytes;
        int count;
        std::string written;
    } cases[] = {
        {"33 bytes", b33.data(), 33, "<![CDATA[\n" + hex_of(b33, 0, 32) + "\n" + hex_of(b33, 32, 33) + "\n]]>\n"},
        {"32 bytes", b33.data(), 32, "<![CDATA[\n" + hex_of(b33, 0, 32) + "\n]]>\n"},
        {"64 bytes", b64.data(), 64, "<![CDATA[\n" + hex_of(b64, 0, 32) + "\n" + hex_of(b64, 32, 64) + "\n]]>\n"},
        {"one zero byte", b1.data(), 1, "<![CDATA[\n00\n]]>\n"},
        {"every byte value", all.data(), 256, [&] {
             std::string text = "<![CDATA[\n";
             for (int line = 0; line < 8; ++line)
                 text += hex_of(all, line * 32, line * 32 + 32) + "\n";
             return text + "]]>\n";
         }()},
        {"none", b33.data(), 0, "<![CDATA[\n]]>\n"},
        {"negative count", b33.data(), -5, "<![CDATA[\n]]>\n"},
        {"null bytes", nullptr, 10, "<![CDATA[\n]]>\n"},
    };
    for (const auto &want : cases) {
        SCOPED_TRACE(want.name);
        memory_writer writer;
        writer.write_tag("ignored", 1);
        writer.write_tag("depth", 1);
        writer.calls.clear();
        writer.write_cdata(want.bytes, want.count);
        EXPECT_EQ(writer.output(), want.written);
        int count = want.bytes ? std::max(want.count, 0) : 0;
        // Two wrapper calls, one call per byte, and one per line end. For example, 33 bytes give
        // 2+33+1+1=37 calls and 64 bytes give 2+64+2+0=68.
        size_t expected_calls = 2 + count + count / 32 + (count % 32 ? 1 : 0);
        EXPECT_EQ(writer.calls.size(), expected_calls) << "one write per byte and per line end";
        // write_cdata leaves the tag stack alone.
        EXPECT_EQ(writer.get_depth(), 2);
    }
    EXPECT_EQ(hex_of(all, 0xa5, 0xa6), "a5");
}

// ---- the file writer ----

TEST(FileWriter, ResultsOfTheUnderlyingFile)
{
    std::string path = work_directory() / "read_only.xml";
    test::write_file(path, "");
    // The handle is opened read-only, so every write through it fails and the header and end_tag
    // results are negative.
    FILE *read_only = std::fopen(path.c_str(), "rb");
    ASSERT_NE(read_only, nullptr);
    {
        vesk_xml_file_writer writer(read_only);
        EXPECT_LT(writer.write_xml_header(), 0);
        writer.write_tag("a", 0);
        EXPECT_LT(writer.end_tag("a", 0), 0);
    }
    EXPECT_EQ(std::fclose(read_only), 0) << "the writer must not close the file";

    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    {
        vesk_xml_file_writer writer(file);
        // write_text returns the characters written: "abc" gives 3 and null gives -1. end_tag's
        // last write is ">\n", so it returns 2.
        EXPECT_EQ(writer.write_text("abc"), 3);
        EXPECT_EQ(writer.write_text(nullptr), -1);
        writer.write_tag("t", 0);
        EXPECT_EQ(writer.end_tag("t", 0), 2);
    }
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(test::read_file(path), "abc<t></t>\n");
}

TEST(FileWriter, NullFileReportsAndFails)
{
    test::captured_log log;
    // A null file logs one error, in the constructor. Every later write returns -1, and none of
    // them logs again.
    vesk_xml_file_writer writer(nullptr);
    EXPECT_EQ(writer.write_text("x"), -1);
    EXPECT_EQ(writer.write_xml_header(), -1);
    writer.write_tag("a", 1);
    EXPECT_EQ(writer.end_tag("a", 1), -1);
    EXPECT_EQ(log.text(), writer_message("Error in vesk_xml_file_writer::vesk_xml_file_writer(), NULL file handle."));
}

// ---- round trips ----

// A memory reader for the round trips.
class string_reader : public vesk_xml_reader {
public:
    explicit string_reader(std::string bytes) : bytes(std::move(bytes)) {}
    int read_char() override
    {
        // The cast to unsigned char keeps bytes above 127 from coming out negative and looking
        // like the -1 end marker.
        return position < bytes.size() ? (unsigned char)bytes[position++] : -1;
    }

private:
    std::string bytes;
    size_t position = 0;
};

TEST(RoundTrip, TextNumbersAndBinaryComeBackUnchanged)
{
    std::string printable;
    for (int c = 32; c <= 126; ++c)
        printable += (char)c;
    const std::vector<std::string> texts = {"", "plain", "a<b&c>d", "&amp;&lt;&gt;", printable,
                                            std::string(199, '&')};
    // Written as a subtraction because 2147483648 does not fit an int. The pair covers both int32
    // limits.
    const std::vector<int32_t> numbers = {0, 1, -1, 2147483647, -2147483647 - 1};
    // The sizes sit around the 32-byte line of write_cdata: empty, one line exactly, and one past
    // it.
    const std::vector<int> blob_sizes = {0, 1, 31, 32, 33, 100};

    test::captured_log log;
    memory_writer writer;
    writer.write_xml_header();
    writer.write_tag("root", 1);
    writer.write_tag("texts", 1, "count=\"6\"");
    for (const std::string &text : texts) {
        writer.write_tag("text", 0);
        writer.write_string(text.c_str());
        writer.end_tag("text", 0);
    }
    writer.end_tag("texts", 1);
    // A nested group the reader never names, skipped whole by skip_data below.
    writer.write_tag("unknown", 1);
    writer.write_tag("deeper", 1);
    writer.write_tag("x", 0);
    writer.write_string("<skip me>");
    writer.end_tag(nullptr, 0);
    writer.end_tag(nullptr, 1);
    writer.end_tag(nullptr, 1);
    for (int32_t number : numbers) {
        writer.write_tag("n", 0);
        writer.write_string(std::to_string(number).c_str());
        writer.end_tag(nullptr, 0);
    }
    for (int size : blob_sizes) {
        writer.write_tag("blob", 1);
        writer.write_cdata(byte_run(size).data(), size);
        writer.end_tag(nullptr, 1);
    }
    writer.end_tag("root", 1);
    writer.write_newline();

    std::string document = writer.output();
    size_t line_end = document.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(vesk_xml_reader::check_xml_header_string(document.substr(0, line_end).c_str()), 1);
    // The reader is given only what follows the declaration line, which check_xml_header_string
    // checked separately.
    string_reader reader(document.substr(line_end + 1));
    char tag[1000];
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "root");
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    // read_tag returns the whole text between the brackets, attributes included.
    EXPECT_STREQ(tag, "texts count=\"6\"");
    for (const std::string &text : texts) {
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        char read_back[1000];
        EXPECT_EQ(reader.read_data(read_back, sizeof read_back), 1);
        EXPECT_EQ(std::string(read_back), text);
    }
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_STREQ(tag, "/texts");
    ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "unknown");
    reader.skip_data();
    for (int32_t number : numbers) {
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        // The preset 77 would expose a read that reported success without storing a value.
        int32_t value = 77;
        EXPECT_EQ(reader.read_data(&value), 1);
        EXPECT_EQ(value, number);
    }
    for (int size : blob_sizes) {
        SCOPED_TRACE(size);
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        std::vector<unsigned char> bytes(size + 50, 0xee);
        // The buffer is 50 bytes longer than the data, and the length offered is one more.
        // read_cdata still returns only size, and byte [size] keeping 0xee shows nothing was
        // written past the data.
        EXPECT_EQ(reader.read_cdata(bytes.data(), size + 1), size);
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + size), byte_run(size));
        EXPECT_EQ(bytes[size], 0xee);
    }
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    EXPECT_STREQ(tag, "/root");
    EXPECT_EQ(reader.open_tag_count(), 0);
    // With root closed, a further read_tag finds no tag and returns 0.
    EXPECT_EQ(reader.read_tag(tag, sizeof tag), 0);
    // Closing tags are compared with the whole opening text, attributes and all.
    EXPECT_EQ(log.text(), "Warning in vesk_xml_reader::pop_stack_entry() - popped tag 'texts' did not "
                          "match expected tag 'texts count=\"6\"'.\n");
}

TEST(RoundTrip, CdataIntoSmallerDestinationsKeepsItsPlace)
{
    std::vector<unsigned char> data = byte_run(70);
    memory_writer writer;
    writer.write_tag("blob", 1);
    writer.write_cdata(data.data(), (int)data.size());
    writer.end_tag(nullptr, 1);
    writer.write_tag("after", 0);
    writer.write_string("ok");
    writer.end_tag(nullptr, 0);
    // The lengths cover one byte, partial and whole 32-byte lines, one byte short, and the full
    // 70. The untaken rest must be skipped so that "after" is the next tag read.
    for (int len : {1, 4, 8, 9, 32, 69, 70}) {
        SCOPED_TRACE(len);
        test::captured_log log;
        string_reader reader(writer.output());
        char tag[100];
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        std::vector<unsigned char> bytes(len);
        EXPECT_EQ(reader.read_cdata(bytes.data(), len), len);
        EXPECT_EQ(bytes, std::vector<unsigned char>(data.begin(), data.begin() + len));
        // An open count of zero means read_cdata also consumed </blob>.
        EXPECT_EQ(reader.open_tag_count(), 0);
        ASSERT_EQ(reader.read_tag(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "after");
        EXPECT_EQ(reader.read_data(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "ok");
        // The same single warning is expected for every length, 70 included.
        EXPECT_EQ(log.text(), "Warning in vesk_xml_reader::skip_chunk(), got closing bracket?\n");
    }
}

}  // namespace
