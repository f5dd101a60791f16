// The settings file launcher.cfg: the launcher version that last wrote it and
// beta test mode. Load and save on the main thread only; any thread may read
// the mode. This module owns beta_test_mode and the stored version's copy.
#pragma once

#include <atomic>

// 1 in beta test mode: beta executables are offered for booting and fetched
// by the update run. Read by both threads; written only through
// set_beta_test_mode (and the load) on the main thread.
extern std::atomic<int> beta_test_mode;

// The current value of beta_test_mode (0 or 1 unless the settings file held
// another number).
int get_beta_test_mode();

// The version text the last load found in launcher.cfg, or nullptr when none
// was found (or nothing was loaded yet). The text stays this module's and
// lives until the next load replaces it.
const char *get_stored_launcher_version();

// Reads launcher.cfg: sets beta_test_mode from it and remembers the stored
// version. When the stored version is not this launcher's (file missing,
// unreadable, outdated or without a version) the file is saved again at once.
// Every trouble is logged; none stops the launcher, which then runs on the
// values it has.
void load_system_config_file();

// Writes launcher.cfg with this launcher's version and beta_test_mode. The
// text goes to launcher.cfg.tmp first, which is flushed, synced and renamed
// over launcher.cfg, so a failure (logged) leaves the old file whole and no
// temporary file behind.
void save_system_config_file();

// Stores value in beta_test_mode and saves the file when the value changed;
// setting the value it already has writes nothing.
void set_beta_test_mode(int value);
