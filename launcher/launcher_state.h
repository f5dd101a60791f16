// The launcher's process-wide state: the paths built at start-up, the updater
// lock and the flags that the main thread and the update worker share.
// Paths and verbose_mode are set on the main thread before the worker starts
// and only read afterwards; the atomics are the only values both threads write.
#pragma once

#include "support/env/text_buffer.h"

#include <atomic>

// The launcher's version: shown in the window, stored in launcher.cfg and
// passed to the game client.
inline constexpr char launcher_version[] = "1.097-g64-rc2";

// <config>/executables/update_manifest.lst: the local manifest.
extern text_buffer manifest_path;
// <config>/executables: where the client executables live.
extern text_buffer executables_dir;
// <config>/bootname.txt: the crash-detect marker.
extern text_buffer bootname_path;
// <config>/executables/lock.tmp: the updater lock file.
extern text_buffer lock_path;

// Descriptor of the held updater lock, -1 while it is not held. Main thread
// only; after a finished run it keeps the released descriptor's number.
extern int updater_lock_fd;

// Set by -v: the update run prints its progress in more detail.
extern int verbose_mode;

// 1 once the current update worker has finished (stored with release
// ordering after the lock was released; loaded with acquire ordering).
extern std::atomic<int> worker_done;

// 1 once any update worker has been started; main thread only.
extern int updater_started;

// Builds the four paths from the configuration directory (each emptied
// first). Returns 1; the paths say "(null)" when there is no directory.
int build_launcher_paths();
