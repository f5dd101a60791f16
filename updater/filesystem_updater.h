// Keeps a directory of files in step with the update server: decides which
// remote entries are out of date, downloads each through one temporary file,
// checks it against its entry, moves it into place and records it in the
// local manifest, which it saves at intervals and at the end. Runs on the
// update worker; it talks to the rest of the program only through the
// callbacks it is given. It owns its paths, its manifest and its exclude list.
#pragma once

#include <cstdint>

#include "updater/file_manifest.h"
#include "updater/manifest_signature.h"

// Progress of the file being downloaded, as the downloader reports it:
// (user data, received, expected); expected is -1 without an announced length.
typedef void (*updater_file_progress_callback)(void *user_data, int32_t received, int32_t expected);
// Overall byte progress of a pass: (user data, bytes done, bytes in total).
typedef void (*updater_overall_progress_callback)(void *user_data, double done, double total);
// Consulted for a file that needs an update: non-zero to download it.
typedef int (*updater_filter_callback)(const char *name);

// Result codes of update_files and update.
enum filesystem_updater_code {
    updater_code_done = 0,                  // the pass ran to its end (single files may have failed)
    updater_code_no_temporary_file = 1,     // no temporary file name set
    updater_code_no_destination = 2,        // no destination directory set
    updater_code_no_manifest_name = 3,      // no remote manifest name (update only)
    updater_code_manifest_fetch_failed = 4, // the remote manifest could not be fetched (update only)
    updater_code_unwriteable = 5,           // the temporary file or the destination is not writable
};

class filesystem_updater {
public:
    // Every field zero or null, an empty manifest, port 80.
    filesystem_updater();
    // Frees the paths, the manifest and the exclude list.
    ~filesystem_updater();
    filesystem_updater(const filesystem_updater &) = delete;
    filesystem_updater &operator=(const filesystem_updater &) = delete;

    // Keeps a copy of path, then makes the directory (0700) when missing and
    // proves that a file can be created in it. Returns 1 when it exists and is
    // writable; 0 otherwise (or for a null path).
    int set_destination_directory(const char *path);

    // Keeps a copy of path, makes the directories above it and creates or
    // truncates the file. Returns 1 when all of that worked, else 0.
    int set_temporary_file(const char *path);

    // Keeps a copy of path and loads the manifest file (entries after any
    // already loaded), then drops entries whose file is missing from the
    // destination directory. Returns 1 when loaded; 0 when the file cannot be
    // opened or holds a syntax error (the entries before it stay, unpruned).
    int load_manifest(const char *path);

    // 1 when remote_entry's file should be downloaded (not in the local
    // manifest, or listed with another size or hash) and the update filter,
    // if any, agrees; 0 when current (or for a null entry).
    int needs_update(const manifest_entry *remote_entry);

    // Downloads, checks and installs every entry of list in order, reporting
    // progress; single failures are counted and the pass goes on. Saves the
    // manifest at the end when anything was installed. Returns a code above:
    // 0, or 1, 2 or 5 when the pass could not start. A manifest that cannot be
    // saved ends the process with exit status 1.
    int update_files(const char *host, const char *root_path, const manifest_entry *list);

    // The complete pass: fetches root_path + "/" + manifest_file_name and
    // its signature, checked against the keys of set_signature_keys (without
    // keys nothing is fetched: an unsigned list is never used), skips
    // excluded names, picks what needs_update chooses and runs update_files.
    // Returns a code above (a signature failure gives the fetch failure code).
    int update(const char *host, const char *root_path, const char *manifest_file_name);

    // The keys the complete pass checks the manifest's signature against
    // (not owned; they must outlive the pass).
    void set_signature_keys(const manifest_key_set *keys) { signature_keys = keys; }

    // Set directly before a run.
    int server_port;                         // TCP port of host; the Host header says "host:port" unless 80
    int verbose;                             // non-zero: informational status texts are sent too
    int pause_milliseconds;                  // pause after each file; 0 or less: none
    void *user_data;                         // passed to every callback
    updater_file_progress_callback file_progress_callback;
    updater_overall_progress_callback overall_progress_callback;
    updater_status_callback status_callback;
    updater_filter_callback update_filter;
    file_exclude_list exclude_list;          // names update leaves alone; empty unless loaded

    // Counters of the last load and pass, for the caller to read.
    int32_t entries_loaded;
    int32_t entries_after_pruning;
    int32_t records_retrieved;
    int32_t files_skipped;
    int32_t files_to_update;
    int32_t files_updated;
    int32_t downloads_failed;
    int32_t other_failures;

    // Byte counts of the pass.
    double total_bytes;      // sum of the listed sizes
    double done_bytes;       // sum of the listed sizes already tried
    double current_bytes;    // received of the file being downloaded
    double progress_bytes;   // done + current at the last report
    double installed_bytes;  // sum of the sizes installed

    // The local manifest, for reading after a load or a pass.
    const qel_file_manifest &get_manifest() const { return manifest; }

    // Adds a file (a path as the updater joins them: destination, "/", name)
    // that no listed name may replace, such as the caller's lock file. The
    // manifest, its save temporary and the download temporary are always
    // protected. Returns 1, or 0 when the table of extra paths is full.
    int protect_path(const char *path);

private:
    int download_file(const char *host, const char *root_path, const manifest_entry *entry);
    int check_and_sync_download(const manifest_entry *entry);
    int install_download(const char *name, const char *path);
    void update_one_file(const char *host, const char *root_path, const manifest_entry *entry);
    void progress_step();
    void periodic_save();
    void save_on_completion();
    void save_or_exit();
    void status(const char *text);
    void status_about_file(const char *prefix, const char *name, const char *suffix);
    bool is_protected_path(const char *path) const;
    static void file_progress_hook(void *updater, int32_t received, int32_t expected);

    qel_file_manifest manifest;
    char *manifest_path;     // owned; null until load_manifest
    char *temporary_path;    // owned; null until set_temporary_file
    char *destination_path;  // owned; null until set_destination_directory
    int unsaved;             // 1 while the manifest in memory has unsaved changes
    int64_t last_save_time;  // seconds since the epoch
    const manifest_key_set *signature_keys = nullptr;  // not owned
    static constexpr int max_protected_paths = 8;
    char *protected_paths[max_protected_paths] = {};  // owned copies
};

// 1 when name may be joined below a directory: not empty, not absolute, and
// without "..", "." or empty components ('/' and '\\' both separate
// components here, as the directory maker splits on both); else 0.
int local_name_is_safe(const char *name);
