// Arbitrary bytes through the XML reader the way the launcher reads its
// settings file: the declaration line with fget_line and the header check,
// then nested tag loops that read text, numbers and CDATA and skip the rest.
// The first input byte picks the destination sizes, so that cuts at every
// capacity are reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/env/debug_log.h"
#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"
#include "support/xml/xml_reader.h"

namespace {

// Reads the children of the element just opened, recursing into "group"
// elements up to a small depth.
void read_children(vesk_xml_reader &reader, int text_size, int depth)
{
    std::vector<char> tag(text_size);
    while (reader.read_tag(tag.data(), text_size)) {
        if (word_equals(tag.data(), "launcher_version")) {
            std::vector<char> text(text_size);
            reader.read_data(text.data(), text_size);
        } else if (word_equals(tag.data(), "beta_test_enable")) {
            int32_t value = 0;
            reader.read_data(&value);
        } else if (word_equals(tag.data(), "blob")) {
            std::vector<unsigned char> bytes(text_size);
            reader.read_cdata(bytes.data(), text_size);
        } else if (word_equals(tag.data(), "group") && depth < 8) {
            read_children(reader, text_size, depth + 1);
        } else {
            reader.skip_data();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every warning is still formatted and written, to a log that keeps nothing.
    static bool quiet = [] {
        vesk_client_set_debug_logfile_name("/dev/null");
        vesk_client_try_open_debug_logfile();
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;

    // Sizes 1..64, or the launcher's 1000.
    int text_size = data[0] < 192 ? 1 + data[0] % 64 : 1000;
    FILE *file = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (file == nullptr)
        return 0;

    char first_line[1000];
    first_line[0] = '\0';
    fget_line(file, first_line, sizeof first_line);
    vesk_xml_reader::check_xml_header_string(first_line);
    {
        // Read on whatever the header check said, to reach every path.
        vesk_xml_file_reader reader(file);
        std::vector<char> tag(text_size);
        while (reader.read_tag(tag.data(), text_size)) {
            if (word_equals(tag.data(), "launcher_config"))
                read_children(reader, text_size, 0);
            else
                reader.skip_data();
        }
    }
    std::fclose(file);
    return 0;
}
