// Boot selection and crash detection: picks the newest installed image whose
// last start did not fail, marks it in bootname.txt and executes it in place.
// Main thread only, after the worker is done; each attempt owns its candidates.
#pragma once

#include "support/env/containers.h"
#include "updater/file_manifest.h"

// One boot attempt's candidates: the local manifest as loaded and pruned, and
// the names chosen from it in boot order (greatest name first). The names are
// const char * pointing into the manifest's entries, so the list is valid as
// long as the object lives; the object owns both.
struct boot_candidates {
    qel_file_manifest manifest;
    vesk_pointer_list names;

    int get_count() const { return names.count; }
    const char *get_name(int index) const { return static_cast<const char *>(names.storage[index]); }
};

// Fills candidates, which must be freshly constructed (every attempt builds
// its own), from manifest_path: the entries whose file is a regular file in
// executables_dir; outside beta test mode only names without "beta" in them;
// ordered by descending strcmp. Returns the number of candidates, 0 when the
// manifest is missing, unreadable, broken or lists nothing installed.
int build_boot_candidates(boot_candidates &candidates);

// Writes name and a line feed to bootname_path, replacing the file.
// Returns 1 when written; 0 when the file cannot be opened (logged) or the
// write fails (silently).
int write_crash_detect_file(const char *name);

// The whole boot attempt. Does not return when an image was started. Returns
// when there was nothing to boot (after asking the window to close through
// the close hook) or when every candidate was skipped or failed to start
// (logged; the marker then names the last image tried).
void boot_newest_image();

// Sets what boot_newest_image calls to close the window when there is
// nothing to boot: hook(user_data). A null hook (the start) means nothing is
// called. Main thread only.
void set_boot_close_window_hook(void (*hook)(void *), void *user_data);
