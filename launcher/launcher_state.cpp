// The launcher's process-wide state and the paths built from the
// configuration directory.
#include "launcher/launcher_state.h"

#include "support/env/config_directory.h"

text_buffer manifest_path;
text_buffer executables_dir;
text_buffer bootname_path;
text_buffer lock_path;

int updater_lock_fd = -1;
int verbose_mode = 0;
std::atomic<int> worker_done{0};
// Never reset, so once a worker has run the status line shows "Checking for updates..." whenever
// the bar's percentage is 0 or less.
int updater_started = 0;

namespace {

void build_path(text_buffer &path, const char *suffix)
{
    // Emptied first, so a second call replaces the path instead of appending to it.
    path.reset();
    text_append(path, vesk_client_get_config_directory());
    text_append(path, suffix);
}

} // namespace

int build_launcher_paths()
{
    build_path(manifest_path, "/executables/update_manifest.lst");
    build_path(executables_dir, "/executables");
    build_path(bootname_path, "/bootname.txt");
    build_path(lock_path, "/executables/lock.tmp");
    return 1;
}
