// filesystem_updater: selection against the local manifest, download through
// the temporary file, check, install and the manifest's saves.
#include "updater/filesystem_updater.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "support/env/atomic_file.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"
#include "support/env/threads.h"
#include "support/http/http_downloader.h"
#include "updater/file_digest.h"
#include "updater/remote_manifest.h"

namespace {

constexpr mode_t private_directory_mode = 0700;
constexpr int default_http_port = 80;
// The manifest is saved during a pass at most this often.
constexpr int64_t save_interval_seconds = 10;

char *copy_text(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

void replace_copy(char *&field, const char *text)
{
    std::free(field);
    field = copy_text(text);
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// directory + "/" + name, or name alone when the directory is empty.
void join_path(text_buffer &path, const char *directory, const char *name)
{
    if (directory != nullptr && directory[0] != '\0') {
        text_append(path, directory);
        text_append(path, "/");
    }
    text_append(path, name);
}

// Creates or truncates path (directories above it made first).
int create_temporary_file(const char *path)
{
    if (path == nullptr || !vesk_recursive_mkdir(path, private_directory_mode))
        return 0;
    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return 0;
    close(descriptor);
    return 1;
}

// Removes a temporary file that holds nothing worth keeping, so that a
// failed download does not leave a full disk behind.
void remove_temporary_file(const char *path)
{
    if (path != nullptr)
        unlink(path);
}

// A rename that failed because of what sits at the destination (a directory
// or a mount point) rather than because the new file could not be written.
bool destination_is_in_the_way(int error_number)
{
    return error_number == EISDIR || error_number == ENOTEMPTY || error_number == EEXIST ||
           error_number == EBUSY;
}

int64_t now_seconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

int local_name_is_safe(const char *name)
{
    if (name == nullptr || name[0] == '\0' || is_separator(name[0]))
        return 0;
    const char *component = name;
    for (;;) {
        const char *end = component;
        while (*end != '\0' && !is_separator(*end))
            ++end;
        // "..", "." and empty components: the joined path must name the
        // file plainly, so that it can be compared with protected paths.
        size_t length = end - component;
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return 0;
        if (*end == '\0')
            return 1;
        component = end + 1;
    }
}

filesystem_updater::filesystem_updater()
    : server_port(default_http_port), verbose(0), pause_milliseconds(0), user_data(nullptr),
      file_progress_callback(nullptr), overall_progress_callback(nullptr), status_callback(nullptr),
      update_filter(nullptr), entries_loaded(0), entries_after_pruning(0), records_retrieved(0), files_skipped(0),
      files_to_update(0), files_updated(0), downloads_failed(0), other_failures(0), total_bytes(0), done_bytes(0),
      current_bytes(0), progress_bytes(0), installed_bytes(0), manifest_path(nullptr), temporary_path(nullptr),
      destination_path(nullptr), unsaved(0), last_save_time(0)
{
}

filesystem_updater::~filesystem_updater()
{
    for (char *protected_path : protected_paths)
        std::free(protected_path);
    std::free(manifest_path);
    std::free(temporary_path);
    std::free(destination_path);
}

// ---------------------------------------------------------------------------
// Status texts

void filesystem_updater::status(const char *text)
{
    if (status_callback != nullptr)
        status_callback(user_data, text);
}

void filesystem_updater::status_about_file(const char *prefix, const char *name, const char *suffix)
{
    text_buffer message;
    text_append(message, prefix);
    text_append(message, name);
    text_append(message, suffix);
    status(message.text);
}

// ---------------------------------------------------------------------------
// Configuration

int filesystem_updater::set_destination_directory(const char *path)
{
    replace_copy(destination_path, path);
    if (destination_path == nullptr)
        return 0;
    return vesk_create_and_check_writeable_directory(destination_path, private_directory_mode);
}

int filesystem_updater::set_temporary_file(const char *path)
{
    replace_copy(temporary_path, path);
    return create_temporary_file(temporary_path);
}

int filesystem_updater::load_manifest(const char *path)
{
    replace_copy(manifest_path, path);
    int loaded = manifest.load_file(manifest_path);
    if (loaded < 0)
        return 0;
    if (verbose) {
        char count_text[64];
        std::snprintf(count_text, sizeof count_text, "Loaded %d entries from current manifest file '", loaded);
        status_about_file(count_text, manifest_path, "'.");
    }
    int kept = manifest.prune_missing(destination_path != nullptr ? destination_path : "");
    if (kept < loaded && verbose) {
        char text[96];
        std::snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", kept);
        status(text);
    }
    entries_loaded = loaded;
    entries_after_pruning = kept;
    return 1;
}

// ---------------------------------------------------------------------------
// Selection

int filesystem_updater::needs_update(const manifest_entry *remote_entry)
{
    if (remote_entry == nullptr || remote_entry->name == nullptr || remote_entry->hash == nullptr)
        return 0;
    const manifest_entry *local_entry = manifest.find(remote_entry->name);
    if (local_entry != nullptr && local_entry->size == remote_entry->size &&
        std::strcmp(local_entry->hash, remote_entry->hash) == 0)
        return 0;

    if (verbose && local_entry != nullptr) {
        char size_text[64];
        text_buffer expected;
        std::snprintf(size_text, sizeof size_text, "Expected %8d, ", static_cast<int>(remote_entry->size));
        text_append(expected, size_text);
        text_append(expected, remote_entry->hash);
        status(expected.text);

        text_buffer previous;
        std::snprintf(size_text, sizeof size_text, "Previous %8d, ", static_cast<int>(local_entry->size));
        text_append(previous, size_text);
        text_append(previous, local_entry->hash);
        text_append(previous, " - file '");
        text_append(previous, remote_entry->name);
        text_append(previous, "'");
        status(previous.text);
    } else if (verbose) {
        status_about_file("File '", remote_entry->name, "' missing, should update.");
    }

    if (update_filter != nullptr)
        return update_filter(remote_entry->name) != 0 ? 1 : 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Progress and saves

void filesystem_updater::file_progress_hook(void *updater_pointer, int32_t received, int32_t expected)
{
    filesystem_updater *updater = static_cast<filesystem_updater *>(updater_pointer);
    if (updater->file_progress_callback != nullptr)
        updater->file_progress_callback(updater->user_data, received, expected);
    if (received == expected) {
        updater->current_bytes = 0;
        return;
    }
    updater->current_bytes = received;
    updater->progress_step();
}

void filesystem_updater::progress_step()
{
    periodic_save();
    progress_bytes = done_bytes + current_bytes;
    if (overall_progress_callback != nullptr)
        overall_progress_callback(user_data, progress_bytes, total_bytes);
}

void filesystem_updater::save_or_exit()
{
    if (manifest.save_file(manifest_path))
        return;
    status("Error - unable to save manifest file.  Bailing out.");
    // The toolkit's main thread is still running: exit() would run the
    // process's destructors under its feet, so leave without them. The debug
    // log is unbuffered; stdio is flushed here.
    std::fflush(nullptr);
    _exit(1);
}

void filesystem_updater::periodic_save()
{
    int64_t now = now_seconds();
    if (!unsaved) {
        last_save_time = now;
        return;
    }
    if (now - last_save_time <= save_interval_seconds)
        return;
    if (verbose)
        status("Saving file manifest.");
    save_or_exit();
    unsaved = 0;
    last_save_time = now;
}

void filesystem_updater::save_on_completion()
{
    if (!unsaved)
        return;
    if (verbose)
        status("Saving file manifest due to completion.");
    save_or_exit();
    unsaved = 0;
    last_save_time = now_seconds();
}

// ---------------------------------------------------------------------------
// One file

int filesystem_updater::download_file(const char *host, const char *root_path, const manifest_entry *entry)
{
    vesk_http_downloader downloader;
    if (host == nullptr || !downloader.set_connection(host, server_port, 0))
        return 0;

    text_buffer request_path;
    text_append(request_path, root_path != nullptr ? root_path : "");
    if (entry->name[0] != '/')
        text_append(request_path, "/");
    text_append(request_path, entry->name);
    // A cut path would ask for some other file.
    if (request_path.is_full())
        return 0;
    if (verbose)
        status_about_file("Starting download of file '", request_path.text, "'.");

    text_buffer host_header;
    append_update_server_host(host_header, host, server_port);

    downloader.set_user_data(this);
    downloader.set_progress_callback(file_progress_hook);
    // A body longer than the listed size cannot be the listed file: stop it
    // before it fills the disk.
    downloader.set_maximum_body_size(entry->size > 0 ? entry->size : 0);
    return downloader.download(host_header.text, request_path.text, temporary_path);
}

// The downloaded file must have the entry's size and digest. It is synced
// while still open, so that once it is renamed into place and recorded in
// the manifest a power loss cannot leave it empty.
int filesystem_updater::check_and_sync_download(const manifest_entry *entry)
{
    int descriptor = open(temporary_path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    char digest[sha256_hex_buffer_size];
    int64_t size = -1;
    bool matches = descriptor_sha256_hex(descriptor, digest, &size) && size == entry->size &&
                   std::strcmp(digest, entry->hash) == 0;
    if (matches && fsync(descriptor) != 0)
        matches = false;
    close(descriptor);
    return matches ? 1 : 0;
}

// Renames the checked download over the installed file. rename replaces the
// old file atomically, so there is no moment without one; the directory is
// synced so that the new name survives a power loss.
int filesystem_updater::install_download(const char *name, const char *path)
{
    if (rename(temporary_path, path) != 0) {
        if (destination_is_in_the_way(errno))
            status_about_file("Unable to update file '", name, "' - cannot remove old version.");
        else
            status_about_file("Unable to update file '", name, "' - cannot write new version.");
        return 0;
    }
    vesk_sync_directory_of(path);
    return 1;
}

void filesystem_updater::update_one_file(const char *host, const char *root_path, const manifest_entry *entry)
{
    // a. Where the file goes; a name that could lead out of the destination
    // directory, or a path too long to hold, is never written.
    text_buffer path;
    join_path(path, destination_path, entry->name);
    if (!local_name_is_safe(entry->name) || path.is_full() || is_protected_path(path.text)) {
        status_about_file("Unable to update file '", entry->name, "' - unsafe file name.");
        ++other_failures;
        return;
    }

    // b, c.
    if (verbose)
        status_about_file("Updating file '", entry->name, "'.");
    if (!vesk_recursive_mkdir(path.text, private_directory_mode)) {
        status_about_file("Unable to update file '", entry->name, "' - cannot create directory.");
        ++other_failures;
        return;
    }

    // d. A leftover temporary file must never pass for this download.
    remove_temporary_file(temporary_path);
    int downloaded = download_file(host, root_path, entry);
    current_bytes = 0;
    done_bytes += entry->size;
    if (verbose) {
        char text[96];
        std::snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", done_bytes, total_bytes);
        status(text);
    }

    // e, f, g.
    if (!downloaded || !check_and_sync_download(entry)) {
        status_about_file("Unable to update file '", entry->name, "' - download failed.");
        ++downloads_failed;
        remove_temporary_file(temporary_path);
    } else if (!install_download(entry->name, path.text)) {
        ++other_failures;
        remove_temporary_file(temporary_path);
    } else {
        manifest.update_entry(entry->name, entry->hash, entry->size);
        ++files_updated;
        unsaved = 1;
        installed_bytes += entry->size;
        progress_step();
    }

    // h.
    if (pause_milliseconds > 0)
        vesk_sleep_milliseconds(pause_milliseconds);
}

// ---------------------------------------------------------------------------
// Passes

int filesystem_updater::update_files(const char *host, const char *root_path, const manifest_entry *list)
{
    // 1.
    if (temporary_path == nullptr) {
        status("No temporary download filename set.");
        return updater_code_no_temporary_file;
    }
    if (!create_temporary_file(temporary_path)) {
        status("Temporary file unwriteable.");
        return updater_code_unwriteable;
    }
    if (destination_path == nullptr) {
        status("No destination path set to store downloaded files.");
        return updater_code_no_destination;
    }
    if (!vesk_create_and_check_writeable_directory(destination_path, private_directory_mode)) {
        status("Download base path appears to be unwriteable.");
        return updater_code_unwriteable;
    }

    // 2.
    int32_t listed = 0;
    for (const manifest_entry *entry = list; entry != nullptr; entry = entry->next) {
        total_bytes += entry->size;
        ++listed;
    }
    files_to_update = listed;
    last_save_time = now_seconds();
    unsaved = 0;

    // 3.
    for (const manifest_entry *entry = list; entry != nullptr; entry = entry->next) {
        if (entry->name == nullptr || entry->hash == nullptr) {
            ++other_failures;
            continue;
        }
        update_one_file(host, root_path, entry);
    }

    // 4.
    save_on_completion();
    return updater_code_done;
}

int filesystem_updater::update(const char *host, const char *root_path, const char *manifest_file_name)
{
    // 1.
    if (manifest_file_name == nullptr) {
        status("No manifest filename set.");
        return updater_code_no_manifest_name;
    }
    if (temporary_path == nullptr) {
        status("No temporary download filename set.");
        return updater_code_no_temporary_file;
    }
    if (destination_path == nullptr) {
        status("No destination path set to store downloaded files.");
        return updater_code_no_destination;
    }

    // 2.
    text_buffer request_path;
    text_append(request_path, root_path != nullptr ? root_path : "");
    text_append(request_path, "/");
    text_append(request_path, manifest_file_name);
    remote_manifest remote;
    remote.set_signature_keys(signature_keys);
    int fetched = request_path.is_full() || signature_keys == nullptr
                      ? -1
                      : remote.http_fetch_remote_manifest_data(host, server_port, request_path.text);
    if (fetched < 0) {
        status_about_file("Error fetching update file '", manifest_file_name, "' from remote server, aborting update.");
        return updater_code_manifest_fetch_failed;
    }

    // 3.
    records_retrieved = fetched;
    if (verbose) {
        char text[64];
        std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", fetched);
        status(text);
    }

    // 4. The chosen entries are copied, in remote order.
    manifest_entry *chosen = nullptr;
    manifest_entry **chosen_tail = &chosen;
    int32_t chosen_count = 0;
    for (const manifest_entry *entry = remote.get_entries(); entry != nullptr; entry = entry->next) {
        if (exclude_list.is_excluded(entry->name)) {
            status_about_file("Skipping file '", entry->name, "'.");
            ++files_skipped;
            continue;
        }
        if (!needs_update(entry))
            continue;
        manifest_entry *copy = new_manifest_entry(entry->name, entry->hash, entry->size);
        if (copy == nullptr) {
            ++other_failures;
            continue;
        }
        *chosen_tail = copy;
        chosen_tail = &copy->next;
        ++chosen_count;
    }

    // 5.
    files_to_update = chosen_count;
    int code = updater_code_done;
    if (chosen_count == 0) {
        if (verbose)
            status("Everything appears to be up to date already.");
    } else {
        if (chosen_count == 1) {
            status("One file to update.");
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%d files to update.", chosen_count);
            status(text);
        }
        code = update_files(host, root_path, chosen);
    }
    free_manifest_entries(chosen);
    return code;
}

int filesystem_updater::protect_path(const char *path)
{
    for (char *&slot : protected_paths) {
        if (slot == nullptr) {
            slot = path ? strdup(path) : nullptr;
            return slot != nullptr;
        }
    }
    return 0;
}

// The launcher's own files in the destination directory are never replaced
// by a listed file: the manifest (and its save temporary), the download
// temporary, and whatever the caller protected.
bool filesystem_updater::is_protected_path(const char *path) const
{
    auto same = [path](const char *candidate, const char *suffix) {
        if (candidate == nullptr)
            return false;
        size_t length = std::strlen(candidate);
        return std::strncmp(path, candidate, length) == 0 && std::strcmp(path + length, suffix) == 0;
    };
    if (same(manifest_path, "") || same(manifest_path, ".tmp") || same(temporary_path, ""))
        return true;
    for (const char *protected_path : protected_paths) {
        if (same(protected_path, ""))
            return true;
    }
    return false;
}
