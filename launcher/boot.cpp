// Choosing, marking and starting the game client image.
#include "launcher/boot.h"

#include <cstdio>
#include <cstring>

#include "launcher/launcher_state.h"
#include "launcher/settings.h"
#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"

namespace {

// fget_line buffer of the marker: 1023 characters of its first line.
constexpr int marker_line_size = 1024;

void (*close_window_hook)(void *) = nullptr;
void *close_window_user_data = nullptr;

// Heap order: the greatest name pops first.
int descending_name_order(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(b), static_cast<const char *>(a));
}

// Beta images are offered only in beta test mode; "beta" is matched as it is
// written, so "Beta" does not count.
bool is_offered(const char *name)
{
    return get_beta_test_mode() == 1 || std::strstr(name, "beta") == nullptr;
}

// The first line of the marker file, or nothing when it is missing or empty.
void read_previous_boot_name(text_buffer &previous)
{
    previous.reset();
    FILE *file = std::fopen(bootname_path.text, "rb");
    if (file == nullptr)
        return;
    char line[marker_line_size] = "";
    fget_line(file, line, marker_line_size);
    std::fclose(file);
    text_append(previous, line);
}

void report_nothing_to_boot()
{
    if (debug_level <= 0)
        return;
    debug_printf("\n");
    debug_printf("Sorry, no executables found - cannot start game.\n");
    debug_printf("This launcher will attempt to download one if you restart it.\n");
    debug_printf("If this message continues to occur, please notify the game admin.\n");
    debug_printf("\n");
}

void report_candidates(const boot_candidates &candidates)
{
    if (debug_level > 2)
        debug_printf("Loaded %d entries from current manifest file '%s'.\n", candidates.get_count(),
                     manifest_path.text);
    if (debug_level <= 1)
        return;
    for (int index = 0; index < candidates.get_count(); ++index)
        debug_printf("Got executable filename '%s'.\n", candidates.get_name(index));
}

// The image named in the marker is taken to have failed last time. Returns
// true when it is to be skipped because an older image is there to try.
bool skip_previous_boot(const char *name, int candidate_count)
{
    if (debug_level > 0)
        debug_printf("Previous boot of image '%s' failed.\n", name);
    if (candidate_count > 1) {
        if (debug_level > 0)
            debug_printf("Skipping, will try older images.\n");
        return true;
    }
    if (debug_level > 0)
        debug_printf("No other images, retrying.\n");
    return false;
}

// Marks name and executes it with the arguments name, "-l" and the version.
// Returns only when the exec failed.
void try_boot_image(const char *name)
{
    write_crash_detect_file(name);
    text_buffer path;
    text_append(path, executables_dir.text);
    text_append(path, "/");
    text_append(path, name);
    if (debug_level > 2)
        debug_printf("Trying executable '%s'.\n", path.text);

    // Modifiable copies for the argument vector; names are at most one
    // manifest line long, so the buffer never cuts them.
    text_buffer image_name;
    text_append(image_name, name);
    char option[] = "-l";
    char version[sizeof launcher_version];
    std::memcpy(version, launcher_version, sizeof launcher_version);
    char *const arguments[] = {image_name.text, option, version, nullptr};
    vesk_boot_exec(path.text, arguments);

    if (debug_level > 0) {
        debug_printf("Boot exec for filename '%s' failed.\n", path.text);
        debug_printf("Trying next in line.\n");
    }
}

void report_no_valid_executable()
{
    if (debug_level <= 0)
        return;
    debug_printf("Sorry, no valid executables found - cannot start game.\n");
    debug_printf("If this message continues to occur, please notify the game admin.\n");
}

} // namespace

int build_boot_candidates(boot_candidates &candidates)
{
    if (candidates.manifest.load_file(manifest_path.text) <= 0)
        return 0;
    if (candidates.manifest.prune_missing(executables_dir.text) <= 0)
        return 0;

    vesk_pointer_heap ordered(descending_name_order);
    for (manifest_entry *entry = candidates.manifest.first_entry(); entry != nullptr; entry = entry->next) {
        if (entry->name != nullptr && is_offered(entry->name))
            ordered.push(entry->name);
    }
    while (void *name = ordered.pop())
        candidates.names.append(name);
    return candidates.get_count();
}

int write_crash_detect_file(const char *name)
{
    FILE *file = std::fopen(bootname_path.text, "wb");
    if (file == nullptr) {
        if (debug_level > 0)
            debug_printf("write_crash_detect_file(), unable to open file '%s' for writing.\n", bootname_path.text);
        return 0;
    }
    bool written = std::fprintf(file, "%s\n", name) >= 0;
    bool closed = std::fclose(file) == 0;
    return written && closed;
}

void boot_newest_image()
{
    boot_candidates candidates;
    build_boot_candidates(candidates);
    text_buffer previous;
    read_previous_boot_name(previous);

    int count = candidates.get_count();
    if (count == 0) {
        report_nothing_to_boot();
        if (close_window_hook != nullptr)
            close_window_hook(close_window_user_data);
        return;
    }
    report_candidates(candidates);

    for (int index = 0; index < count; ++index) {
        const char *name = candidates.get_name(index);
        if (std::strcmp(name, previous.text) == 0 && skip_previous_boot(name, count))
            continue;
        try_boot_image(name);
    }
    report_no_valid_executable();
}

void set_boot_close_window_hook(void (*hook)(void *), void *user_data)
{
    close_window_hook = hook;
    close_window_user_data = user_data;
}
