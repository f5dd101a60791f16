// run_executable_updater, its callbacks and the worker thread's body.
#include "updater/update_run.h"

#include "orlendar_build_settings.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "launcher/launcher_state.h"
#include "launcher/settings.h"
#include "support/env/config_directory.h"
#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"
#include "updater/filesystem_updater.h"
#include "updater/remote_manifest.h"

namespace {

// What the filesystem updater's callbacks get as user data during one run.
struct update_run_context {
    update_progress_sink *sink;
    int64_t last_percentage_print_time;  // seconds since the epoch
};

int64_t now_seconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The run's own messages: one line each, then every output stream flushed.
void run_message(const char *text)
{
    if (debug_level > 0)
        debug_printf("%s\n", text);
    std::fflush(nullptr);
}

void run_message_about(const char *prefix, const char *subject, const char *suffix)
{
    text_buffer message;
    text_append(message, prefix);
    text_append(message, subject);
    text_append(message, suffix);
    run_message(message.text);
}

// ---------------------------------------------------------------------------
// Callbacks

void manifest_progress(void *, int32_t received, int32_t expected)
{
    if (debug_level > 0)
        debug_printf(received == expected ? ".\n" : ".");
    std::fflush(nullptr);
}

void status_text(void *, const char *text)
{
    if (debug_level > 0)
        debug_printf("%s\n", text);
}

void file_progress(void *, int32_t received, int32_t expected)
{
    if (!verbose_mode || debug_level <= 0)
        return;
    if (received == expected) {
        debug_printf(".\n");
        return;
    }
    debug_printf(".");
    std::fflush(nullptr);
}

void overall_progress(void *user_data, double done, double total)
{
    update_run_context *context = static_cast<update_run_context *>(user_data);
    double percentage = done * 100.0 / (total > 0 ? total : 1.0);
    // Sizes listed as negative could push the figure out of range; the bar
    // only understands 0 to 100.
    if (percentage < 0)
        percentage = 0;
    if (percentage > 100)
        percentage = 100;
    if (context->sink != nullptr)
        context->sink->report_progress(percentage);

    int64_t now = now_seconds();
    if (now != context->last_percentage_print_time) {
        if (!verbose_mode && debug_level > 0)
            debug_printf("%5.1f%% complete.\n", percentage);
        context->last_percentage_print_time = now;
    }
}

// ---------------------------------------------------------------------------
// Steps of the run

void print_run_inputs(const char *host, const char *root_path, const char *remote_manifest_name,
                      const char *local_manifest_path, const char *destination, const char *temporary_file)
{
    if (!verbose_mode || debug_level <= 2)
        return;
    debug_printf("Filesystem updater -------\n");
    debug_printf("Server name:       %s\n", host != nullptr ? host : "(null)");
    debug_printf("Root path:         %s\n", root_path != nullptr ? root_path : "(null)");
    debug_printf("Remote file list:  %s\n", remote_manifest_name != nullptr ? remote_manifest_name : "(null)");
    debug_printf("Local manifest:    %s\n", local_manifest_path != nullptr ? local_manifest_path : "(null)");
    debug_printf("Destination path:  %s\n", destination != nullptr ? destination : "(null)");
    debug_printf("Temporary file:    %s\n", temporary_file != nullptr ? temporary_file : "(null)");
}

// destination + "/" + name, or the name alone for an empty destination, as
// the run joins every name.
void join_destination(text_buffer &path, const char *destination, const char *name)
{
    path.reset();
    if (destination != nullptr && destination[0] != '\0') {
        text_append(path, destination);
        text_append(path, "/");
    }
    text_append(path, name);
}

// Step 2a: the manifest is the publisher's and is not older than one
// accepted before, nor expired. Returns 1 when it may be used, with
// *accepted_serial the serial stored so far and *store_serial 1 when the
// manifest's serial must be stored; 0 after the one message that says why
// the run is abandoned.
int accept_manifest(const remote_manifest &remote, const char *remote_manifest_name, const char *serial_path,
                    int64_t *accepted_serial, int *store_serial)
{
    int read = read_accepted_serial(serial_path, accepted_serial);
    const manifest_freshness &freshness = remote.get_freshness();
    text_buffer reason;
    if (!check_manifest_freshness(freshness, *accepted_serial, now_seconds(), reason)) {
        text_buffer message;
        text_append(message, "Freshness check failed for update file '");
        text_append(message, remote_manifest_name);
        text_append(message, "', aborting update: ");
        text_append(message, reason.text);
        text_append(message, ".");
        run_message(message.text);
        return 0;
    }
    // A damaged serial file is repaired with the serial just accepted.
    *store_serial = freshness.serial > *accepted_serial || read < 0;
    if (verbose_mode) {
        char text[96];
        std::snprintf(text, sizeof text, "Signature verified, manifest serial %lld.",
                      static_cast<long long>(freshness.serial));
        run_message(text);
    }
    return 1;
}

bool is_beta_name(const char *name)
{
    return std::strstr(name, "beta") != nullptr;
}

// Appends a copy of entry to the selection.
void select_entry(manifest_entry **&tail, int &selected, const manifest_entry *entry)
{
    manifest_entry *copy = new_manifest_entry(entry->name, entry->hash, entry->size);
    if (copy == nullptr) {
        run_message("Error in run_executable_updater(), out of memory?");
        return;
    }
    *tail = copy;
    tail = &copy->next;
    ++selected;
}

// Step 8: the first plain executable and, in beta test mode, the first beta
// one, each when missing or stale; and every file installed with a size
// other than the listed one. Returns the selection (owned by the caller).
manifest_entry *select_files(filesystem_updater &updater, const manifest_entry *remote_entries,
                             const char *destination, int &selected)
{
    manifest_entry *selection = nullptr;
    manifest_entry **tail = &selection;
    selected = 0;
    bool first_plain_pending = true;
    bool first_beta_pending = true;

    for (const manifest_entry *entry = remote_entries; entry != nullptr; entry = entry->next) {
        // a.
        if (entry->name == nullptr) {
            run_message("Error in run_executable_updater(), got null filename?");
            continue;
        }
        bool beta = is_beta_name(entry->name);

        // b.
        text_buffer path;
        join_destination(path, destination, entry->name);

        // c, d.
        vesk_file_info info{};
        bool installed = vesk_filename_get_file_info(path.text, &info) && info.is_regular_file;
        if (installed && info.size != entry->size) {
            if (verbose_mode)
                run_message_about("File '", entry->name, "' had different expected size, forcing update.");
            select_entry(tail, selected, entry);
        } else {
            if (!installed && verbose_mode)
                run_message_about("No backing file for '", path.text, "'.");
            if (!updater.needs_update(entry)) {
                if (verbose_mode)
                    run_message_about("File '", entry->name, "' up to date.");
            } else if (beta) {
                if (first_beta_pending && get_beta_test_mode() == 1) {
                    if (verbose_mode)
                        run_message_about("Found first beta file '", entry->name, "'.");
                    select_entry(tail, selected, entry);
                }
            } else if (first_plain_pending) {
                if (verbose_mode)
                    run_message_about("Found first file '", entry->name, "'.");
                select_entry(tail, selected, entry);
            }
        }

        // e.
        if (beta)
            first_beta_pending = false;
        else
            first_plain_pending = false;
    }
    return selection;
}

} // namespace

int run_executable_updater(update_progress_sink *sink, const char *host, int port, const char *root_path,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination, const char *temporary_file, const manifest_key_set &keys)
{
    // 1.
    print_run_inputs(host, root_path, remote_manifest_name, local_manifest_path, destination, temporary_file);

    // 2.
    text_buffer request_path;
    text_append(request_path, root_path != nullptr ? root_path : "");
    text_append(request_path, "/");
    text_append(request_path, remote_manifest_name);
    remote_manifest remote;
    remote.set_progress_callback(manifest_progress, nullptr);
    remote.set_signature_keys(&keys);
    int fetched = -1;
    if (remote_manifest_name != nullptr && !request_path.is_full())
        fetched = remote.http_fetch_remote_manifest_data(host, port, request_path.text);
    if (fetched < 0 && remote.get_outcome() == remote_manifest_signature_failed) {
        text_buffer message;
        text_append(message, "Signature check failed for update file '");
        text_append(message, remote_manifest_name);
        text_append(message, "', aborting update: ");
        text_append(message, remote.get_failure_reason());
        text_append(message, ".");
        run_message(message.text);
        return 0;
    }
    if (fetched < 0) {
        run_message_about("Error fetching update file '", remote_manifest_name,
                          "' from remote server, aborting update.");
        return 0;
    }

    // 2a. Nothing of the manifest is used before this.
    text_buffer serial_path;
    join_destination(serial_path, destination, manifest_serial_file_name);
    if (serial_path.is_full()) {
        // A cut path would name some other file.
        run_message_about("Unable to set download target directory, to '", destination, "', aborting update.");
        return 0;
    }
    int64_t accepted_serial = 0;
    int store_serial = 0;
    if (!accept_manifest(remote, remote_manifest_name, serial_path.text, &accepted_serial, &store_serial))
        return 0;

    // 3.
    if (verbose_mode) {
        char text[64];
        std::snprintf(text, sizeof text, "Retrieved %d records from remote server.", fetched);
        run_message(text);
    }

    // 4.
    update_run_context context{sink, 0};
    filesystem_updater updater;
    updater.user_data = &context;
    updater.status_callback = status_text;
    updater.file_progress_callback = file_progress;
    updater.overall_progress_callback = overall_progress;
    updater.update_filter = nullptr;
    updater.verbose = verbose_mode;
    updater.pause_milliseconds = 0;
    updater.server_port = port;

    // 5, 6.
    if (!updater.set_destination_directory(destination)) {
        run_message_about("Unable to set download target directory, to '", destination, "', aborting update.");
        return 0;
    }
    if (!updater.set_temporary_file(temporary_file)) {
        run_message_about("Unable to access temporary download file '", temporary_file, "', aborting update.");
        return 0;
    }

    // 6a. The destination exists now: the accepted serial goes there, so
    // that an older manifest is refused from the next run on. A serial that
    // cannot be stored is reported and the run goes on.
    if (store_serial)
        write_accepted_serial(serial_path.text, remote.get_freshness().serial);

    // 7.
    // The updater lock and the serial file live among the executables; no
    // listed file may replace them.
    if (lock_path.length > 0)
        updater.protect_path(lock_path.text);
    text_buffer serial_temporary;
    text_append(serial_temporary, serial_path.text);
    text_append(serial_temporary, ".tmp");
    updater.protect_path(serial_path.text);
    updater.protect_path(serial_temporary.text);
    if (!updater.load_manifest(local_manifest_path))
        run_message_about("Unable to load local manifest file '", local_manifest_path, "', creating new.");

    // 8.
    int selected = 0;
    manifest_entry *selection = select_files(updater, remote.get_entries(), destination, selected);

    // 9.
    if (selected == 0) {
        run_message("Everything appears to be up to date already.");
    } else {
        if (selected == 1) {
            run_message("One file to update.");
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%d files to update.", selected);
            run_message(text);
        }
        context.last_percentage_print_time = now_seconds();
        updater.update_files(host, root_path, selection);
    }

    // 10. The updater and the remote entries go with their scopes.
    free_manifest_entries(selection);
    return 1;
}

int64_t updater_thread_main(void *sink)
{
    // 1.
    text_buffer temporary_file;
    text_append(temporary_file, vesk_client_get_config_directory());
    text_append(temporary_file, "/executables/download.tmp");

    // 2. Only what the build trusts may sign the manifest.
    manifest_key_set keys;
    keys.add_built_in_keys();
    run_executable_updater(static_cast<update_progress_sink *>(sink), ORLENDAR_UPDATE_HOST, ORLENDAR_UPDATE_PORT,
                           update_root_path, update_manifest_file_name, manifest_path.text, executables_dir.text,
                           temporary_file.text, keys);

    // 3, 4. The main thread must see the lock free and the files written
    // before it sees the flag.
    vesk_unlock_file(updater_lock_fd);
    worker_done.store(1, std::memory_order_release);
    return 0;
}
