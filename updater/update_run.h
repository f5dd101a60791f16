// The executable update run: the whole work of the worker thread "executable
// updater". It runs on the worker thread only and reaches the window solely
// through the progress sink; it owns the remote entries, the filesystem
// updater and its selection for the length of one run.
#pragma once

#include <cstdint>

#include "updater/manifest_signature.h"

// Where the run's overall progress goes. The launcher window implements it;
// report_progress is called on the worker thread, so an implementation may
// only store the value and hand it to its own thread.
class update_progress_sink {
public:
    virtual ~update_progress_sink() = default;
    // percent: 0 to 100, the bytes done of the bytes of the selected files.
    virtual void report_progress(double percent) = 0;
};

// The update server's layout, fixed at build time.
inline constexpr char update_root_path[] = "/downloads/korvane_v3";
inline constexpr char update_manifest_file_name[] = "manifest_linux64_executables.txt.gz";

// One update run: fetches http://host:port + root_path + "/" +
// remote_manifest_name and its signature file (the same name + ".sig"),
// accepts the manifest only when its signature verifies against one of keys
// and it is fresh (its serial not lower than the one in
// destination/manifest_serial.txt, its expiry not passed), then selects the
// first plain executable (and, in beta test mode, the first beta one) that
// the local manifest shows missing or stale, plus every listed file
// installed with another size, and has them downloaded, checked and
// installed into destination through temporary_file, recording them in
// local_manifest_path. A higher serial is stored once the manifest is
// accepted. sink may be null (progress then goes nowhere). keys is only
// read; an empty set refuses every manifest.
// Returns 1 when the update pass ran, whatever happened to single files; 0
// when it was abandoned (manifest not fetched, signature check failed,
// manifest stale, destination directory or temporary file unusable; one
// message says which), leaving the installed files and the local manifest
// as they were.
int run_executable_updater(update_progress_sink *sink, const char *host, int port, const char *root_path,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination, const char *temporary_file, const manifest_key_set &keys);

// The worker thread's body (a vesk_thread_body). sink must be the window's
// update_progress_sink pointer converted to void * (pass
// static_cast<update_progress_sink *>(window), not the window's own pointer:
// the sink may sit at another offset inside the window's class). Runs the update against the build-time server
// ORLENDAR_UPDATE_HOST:ORLENDAR_UPDATE_PORT with the launcher's paths and
// the build-time keys (ORLENDAR_UPDATE_PUBKEY), then
// releases the updater lock (updater_lock_fd) and only after that stores 1 in
// worker_done with release ordering. Returns 0.
int64_t updater_thread_main(void *sink);
