// Loading and saving launcher.cfg, and beta test mode.
#include "launcher/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "launcher/launcher_state.h"
#include "support/env/atomic_file.h"
#include "support/env/config_directory.h"
#include "support/env/debug_log.h"
#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"
#include "support/xml/xml_reader.h"
#include "support/xml/xml_writer.h"

std::atomic<int> beta_test_mode{0};

namespace {

// Buffers of the declaration line, the tags and the element texts.
constexpr int read_buffer_size = 1000;

// Private copy of the version text found in the file; nullptr when none.
char *stored_launcher_version = nullptr;

// <config>/launcher.cfg. Only called when there is a configuration directory.
void build_config_path(text_buffer &path)
{
    path.reset();
    text_append(path, vesk_client_get_config_directory());
    text_append(path, "/launcher.cfg");
}

// Each launcher_version element read replaces the copy; a copy that cannot
// be made leaves no stored version, so the file is rewritten.
void replace_stored_version(const char *text)
{
    std::free(stored_launcher_version);
    stored_launcher_version = strdup(text);
}

void read_version_element(vesk_xml_file_reader &reader)
{
    char text[read_buffer_size] = "";
    // Whatever the read left in the buffer counts, even after a failed read.
    reader.read_data(text, read_buffer_size);
    replace_stored_version(text);
}

void read_beta_element(vesk_xml_file_reader &reader)
{
    int32_t value = beta_test_mode.load();
    if (reader.read_data(&value))
        beta_test_mode.store(value);
}

// The children of launcher_config, up to its closing tag.
void read_config_children(vesk_xml_file_reader &reader)
{
    char tag[read_buffer_size];
    while (reader.read_tag(tag, read_buffer_size)) {
        if (word_equals(tag, "launcher_version"))
            read_version_element(reader);
        else if (word_equals(tag, "beta_test_enable"))
            read_beta_element(reader);
        else
            reader.skip_data();
    }
}

// The top-level elements: launcher_config is read, anything else skipped.
void read_config_elements(vesk_xml_file_reader &reader)
{
    char tag[read_buffer_size];
    while (reader.read_tag(tag, read_buffer_size)) {
        if (word_equals(tag, "launcher_config")) {
            read_config_children(reader);
            continue;
        }
        if (debug_level > 0)
            debug_printf("load_system_config_file() got unknown tag '%s'\n", tag);
        reader.skip_data();
    }
}

// Reads an open settings file: the declaration line, then the elements.
void read_config_file(FILE *file)
{
    char line[read_buffer_size] = "";
    fget_line(file, line, read_buffer_size);
    vesk_xml_file_reader reader(file);
    if (!vesk_xml_reader::check_xml_header_string(line)) {
        if (debug_level > 0)
            debug_printf("Warning in load_system_config_file() - bad XML header, bailing.\n");
        return;
    }
    read_config_elements(reader);
}

bool stored_version_is_current()
{
    return stored_launcher_version != nullptr && std::strcmp(stored_launcher_version, launcher_version) == 0;
}

// ---------------------------------------------------------------------------
// Saving through a temporary file

void report_open_failure(const char *path)
{
    if (debug_level > 0)
        debug_printf("Unable to save system config - cannot open config file '%s'.\n", path);
}

void report_write_failure(const char *path)
{
    if (debug_level > 0)
        debug_printf("Error in save_system_config_file(), unable to write to system config file '%s'.\n", path);
}

// The six lines after the declaration: the root, the two settings, the end
// of the root and an empty line.
void write_settings(vesk_xml_file_writer &writer)
{
    char mode_text[16];
    std::snprintf(mode_text, sizeof mode_text, "%d", beta_test_mode.load());
    writer.write_tag("launcher_config", 1);
    writer.write_tag("launcher_version", 0);
    writer.write_string(launcher_version);
    writer.end_tag(nullptr, 0);
    writer.write_tag("beta_test_enable", 0);
    writer.write_string(mode_text);
    writer.end_tag(nullptr, 0);
    writer.end_tag(nullptr, 1);
    writer.write_newline();
}

// Writes the whole file. Returns 1 when every write went through so far
// (stdio keeps the error flag; the flush is checked when finishing), 0 when
// the declaration could not be written.
int write_config_text(FILE *file, const char *path)
{
    vesk_xml_file_writer writer(file);
    if (writer.write_xml_header() <= 0)
        return 0;
    if (debug_level > 2)
        debug_printf("Saving system config to file '%s'.\n", path);
    write_settings(writer);
    return std::ferror(file) == 0;
}

} // namespace

int get_beta_test_mode()
{
    return beta_test_mode.load();
}

const char *get_stored_launcher_version()
{
    return stored_launcher_version;
}

void load_system_config_file()
{
    if (vesk_client_get_config_directory() == nullptr) {
        if (debug_level > 0)
            debug_printf("Unable to load system config - no config file directory.\n");
        return;
    }
    text_buffer path;
    build_config_path(path);
    if (debug_level > 2)
        debug_printf("load_system_config_file() - using core config file name '%s'.\n", path.text);

    FILE *file = std::fopen(path.text, "rb");
    if (file == nullptr) {
        if (debug_level > 0)
            debug_printf("Unable to load system config - cannot open config file '%s'.\n", path.text);
    } else {
        read_config_file(file);
        std::fclose(file);
    }

    if (!stored_version_is_current())
        save_system_config_file();
}

void save_system_config_file()
{
    if (vesk_client_get_config_directory() == nullptr) {
        if (debug_level > 0)
            debug_printf("Unable to save system config - no config file directory.\n");
        return;
    }
    text_buffer path;
    build_config_path(path);
    vesk_atomic_file replacement;
    FILE *file = replacement.begin(path.text);
    if (file == nullptr) {
        report_open_failure(path.text);
        return;
    }
    int written = write_config_text(file, path.text);
    int saved = written && replacement.commit();
    std::fflush(nullptr);
    if (!saved) {
        replacement.abandon();
        report_write_failure(path.text);
    }
}

void set_beta_test_mode(int value)
{
    int previous = beta_test_mode.exchange(value);
    if (previous != value)
        save_system_config_file();
}
