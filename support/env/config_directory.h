// The per-user configuration directory: chosen once at start-up on the main
// thread from four candidates, created when missing and proven writeable,
// then only read for the life of the process.
#pragma once

// Selects and creates the configuration directory: "$HOME/.<base>", then
// ".<base>", "/tmp/<base>" and "<base>" (relative ones to the working
// directory). Returns 1 on success; 0 when HOME is unset, no candidate is
// writeable, or base_name is null (silently).
int vesk_client_set_up_config_directory(const char *base_name);

// The selected path as built (no trailing slash), or nullptr.
const char *vesk_client_get_config_directory();

// Changes the working directory to the selected path. 1 on success; 0 when
// none was selected (silently) or chdir failed (reported for EACCES, ENOTDIR
// and ENOENT).
int vesk_client_cd_to_config_directory();

