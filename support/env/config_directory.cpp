// The per-user configuration directory and its four candidates.
#include "support/env/config_directory.h"

#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The area number passed with every debug_report from this file.
constexpr int config_area = 1;
constexpr int candidate_count = 4;

// A heap copy made by strdup. It is freed and replaced when a later set-up call selects again;
// otherwise it is kept for the life of the process.
char *config_directory = nullptr;

// Index 3, the default case, puts nothing before base_name. With HOME "/home/u" and base "app" the
// four candidates are "/home/u/.app", ".app", "/tmp/app" and "app".
void build_candidate(text_buffer &candidate, int index, const char *home, const char *base_name)
{
    candidate.reset();
    switch (index) {
    case 0:
        text_append(candidate, home);
        text_append(candidate, "/.");
        break;
    case 1:
        text_append(candidate, ".");
        break;
    case 2:
        text_append(candidate, "/tmp/");
        break;
    default:
        break;
    }
    text_append(candidate, base_name);
}

// Creates the candidate when missing and proves it writeable with a probe file.
bool probe_candidate(const text_buffer &candidate)
{
    // Mode 0700 gives a newly created directory to its owner alone.
    int usable = vesk_create_and_check_writeable_directory(candidate.text, 0700, nullptr);
    text_buffer line;
    text_append(line, "Checking config directory: ");
    text_append(line, candidate.text);
    if (!usable)
        text_append(line, " [FAIL]");
    // Each probe is logged as a trace line whether it passed or not, with " [FAIL]" added on
    // failure.
    debug_report(line.text, debug_category_trace, config_area);
    return usable != 0;
}

void report_second_set_up(const char *base_name)
{
    // This only reports. The caller goes on and replaces the old path when a candidate passes.
    debug_report("Error in vesk_client_set_up_config_directory(), attempt to change config directory path "
                 "after initial configuration.",
                 debug_category_error, config_area);
    text_buffer line;
    text_append(line, "Old path '");
    text_append(line, config_directory);
    text_append(line, "', new base name '");
    text_append(line, base_name);
    text_append(line, "'");
    debug_report(line.text, debug_category_trace, config_area);
}

} // namespace

int vesk_client_set_up_config_directory(const char *base_name)
{
    if (!base_name)
        return 0;
    // A second call is reported but not refused.
    if (config_directory)
        report_second_set_up(base_name);

    const char *home = getenv("HOME");
    // Without HOME no candidate is probed, not even the three that do not use it.
    if (!home) {
        debug_report("Error in vesk_client_set_up_config_directory(), unable to fetch home directory - "
                     "please set HOME environment variable and restart.",
                     debug_category_error, config_area);
        return 0;
    }

    text_buffer candidate;
    // The first candidate that passes the probe wins, and later ones are never tried.
    for (int index = 0; index < candidate_count; ++index) {
        build_candidate(candidate, index, home, base_name);
        if (!probe_candidate(candidate))
            continue;
        // On the first call config_directory is still nullptr, which free accepts.
        free(config_directory);
        config_directory = strdup(candidate.text);
        text_buffer line;
        text_append(line, "vesk_client_set_up_config_directory() - got final config directory '");
        text_append(line, candidate.text);
        text_append(line, "'");
        debug_report(line.text, debug_category_trace, config_area);
        return 1;
    }
    // This is reported under debug_category_config, not the error category used for a missing
    // HOME.
    debug_report("vesk_client_set_up_config_directory() - Giving up.  Cannot create config directory.",
                 debug_category_config, config_area);
    return 0;
}

const char *vesk_client_get_config_directory()
{
    return config_directory;
}

int vesk_client_cd_to_config_directory()
{
    if (!config_directory)
        return 0;
    if (chdir(config_directory) == 0)
        return 1;
    // errno is read straight after the failed chdir, before any other call can change it. Other
    // errors return 0 without a report.
    switch (errno) {
    case EACCES:
        debug_report("Error in vesk_client_cd_to_config_directory(), failed due to access permissions.",
                     debug_category_error, config_area);
        break;
    case ENOTDIR:
        debug_report("Error in vesk_client_cd_to_config_directory(), target path is not a directory.",
                     debug_category_error, config_area);
        break;
    case ENOENT:
        debug_report("Error in vesk_client_cd_to_config_directory(), target path does not exist.",
                     debug_category_error, config_area);
        break;
    default:
        break;
    }
    return 0;
}
