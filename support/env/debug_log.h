// The process's one logging channel: an append-only text file written with
// one write() per message, no lock and no allocation on the write path, so
// both the main thread and the updater worker (and signal handlers) may log.
// Names and open/close are set up on the main thread before other threads run.
#pragma once

#include <atomic>
#include <cstdarg>

// Messages are printed when debug_level exceeds the call site's threshold.
// It starts at 1 and nothing in the launcher changes it.
extern int debug_level;

// Category bits of debug_report. Category 256 (tracing) needs debug_level > 2,
// every other category debug_level > 0.
enum debug_category {
    debug_category_resource = 1,
    debug_category_library = 2,
    debug_category_error = 4,
    debug_category_table = 8,
    debug_category_config = 16,
    debug_category_trace = 256,
};

// The log's output: one descriptor written with single write() calls.
// The nesting counter and the failure flag are shared between threads and
// updated atomically; nothing else is touched on the write path.
class vesk_signal_safe_logfile {
public:
    vesk_signal_safe_logfile() = default;
    ~vesk_signal_safe_logfile();
    vesk_signal_safe_logfile(const vesk_signal_safe_logfile &) = delete;
    vesk_signal_safe_logfile &operator=(const vesk_signal_safe_logfile &) = delete;

    // Writes text (null writes "(null)") with one write() of its full length.
    // Returns 1 on success, 0 on failure or when more than 25 writes nest.
    int write(const char *text);

    // Closes the descriptor if open (descriptor -1 afterwards).
    void close();

    std::atomic<int> descriptor{-1};
    std::atomic<int> nesting{0};
    std::atomic<int> write_failure_reported{0};
};

// printf-style; writes the formatted text (cut to 10239 characters) to the
// log unchanged. Opens the log on first use; never fails visibly.
void debug_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug_vprintf(const char *format, va_list arguments);

// Writes text and "\n" when reporting is enabled, category has a bit outside
// the suppression mask, and debug_level > 2 (category 256) or > 0 (others).
// area names the calling module and does not affect the output.
void debug_report(const char *text, int category, int area);

// Reporting switches; nothing in the launcher changes them.
void debug_report_set_enabled(int enabled);
void debug_report_set_suppression_mask(int mask);

// Log file naming and opening. The setters refuse (with a report) while the
// log is open; each clears the failed state and discards both names first.
void vesk_client_set_debug_logfile_name(const char *path);
void vesk_client_set_autoopen_debug_logfile_name(const char *name);
// Opens the named file (append, create, 0644) or, with no name, a duplicate
// of standard output.
void vesk_client_try_open_debug_logfile();
// Closes the log and forgets both names; the next message opens stdout.
void vesk_client_debug_logfile_close();
// Opens the log unless it is open or the last open failed; with no logfile
// name, uses "/tmp/" and the auto-open name.
void vesk_client_autoopen_debug_logfile();

// Read-only accessors; the first three open the log first.
const char *vesk_client_get_debug_logfile_name();
vesk_signal_safe_logfile &vesk_client_get_debug_logfile();
int vesk_client_get_log_open_failed();
const char *vesk_client_get_autoopen_debug_logfile_name();
int vesk_client_debug_logfile_is_open();
