// The debug log: a plain append-only file, one write() per message.
#include "support/env/debug_log.h"

#include "support/env/text_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// At 1, non-trace categories print (threshold 0) and trace messages (threshold 2) do not.
int debug_level = 1;

namespace {

// The 25th nested write reports and still writes. The 26th and deeper return 0 at once, so a
// report raised inside write cannot recurse without end.
constexpr int nesting_limit = 25;
// The message is formatted on debug_vprintf's stack, so logging never allocates from the heap.
constexpr int format_buffer_size = 10240;
constexpr int log_area = 1;

vesk_signal_safe_logfile process_log;

// Both names change only while the descriptor is closed (main thread, before
// other threads start); the write path never touches them.
char *logfile_name = nullptr;
char *autoopen_name = nullptr;
// Once set, later messages stop retrying the open. A successful open, a name change or a close
// clears it.
std::atomic<int> log_open_failed{0};

std::atomic<int> report_enabled{1};
// Bits set here drop those categories in debug_report. With mask 4, a message of category 4|256
// still passes as trace.
std::atomic<int> suppression_mask{0};

void replace_name(char *&name, const char *value)
{
    free(name);
    // Frees the old copy first; a null value only clears the name.
    name = value ? strdup(value) : nullptr;
}

void report_with_name(const char *before, const char *name, const char *after, int category)
{
    text_buffer line;
    text_append(line, before);
    text_append(line, name);
    text_append(line, after);
    debug_report(line.text, category, log_area);
}

// Installs a freshly opened descriptor. Should two threads race to open the
// log, the first one wins and the other closes its copy.
void install_descriptor(int descriptor)
{
    int closed = -1;
    // Expects -1 (closed). If another descriptor is already installed, the exchange fails and this
    // copy is closed, so none leaks.
    if (!process_log.descriptor.compare_exchange_strong(closed, descriptor))
        ::close(descriptor);
}

// Refuses a name change while the log is open; otherwise clears the failed
// state and both names.
bool prepare_name_change(const char *refusal)
{
    if (process_log.descriptor.load() >= 0) {
        debug_report(refusal, debug_category_error, log_area);
        return false;
    }
    replace_name(logfile_name, nullptr);
    replace_name(autoopen_name, nullptr);
    log_open_failed = 0;
    return true;
}

} // namespace

vesk_signal_safe_logfile::~vesk_signal_safe_logfile()
{
    close();
}

void vesk_signal_safe_logfile::close()
{
    // The exchange hands the old descriptor to exactly one caller, so concurrent closes never
    // close it twice.
    int old = descriptor.exchange(-1);
    if (old >= 0)
        ::close(old);
}

int vesk_signal_safe_logfile::write(const char *text)
{
    // The counter is shared by all threads, so 25 writers running at once trip the limit just as
    // deep recursion does.
    int depth = ++nesting;
    if (depth == nesting_limit)
        debug_report("Error in vesk_signal_safe_logfile::write(), recursion limiter triggered.",
                     debug_category_library, log_area);
    if (depth > nesting_limit) {
        --nesting;
        return 0;
    }
    if (!text)
        text = "(null)";
    // The descriptor is read at the moment of writing. If the log was closed meanwhile, write gets
    // -1 and fails, which is handled below.
    ssize_t written = ::write(descriptor.load(), text, strlen(text));
    if (written < 0) {
        // Only the first failure of a run reports. The report writes through here again, and if
        // that fails too it is dropped because the flag is already 1.
        if (!write_failure_reported.exchange(1))
            debug_report("Error in vesk_signal_safe_logfile::write(), write failed.",
                         debug_category_library, log_area);
        --nesting;
        return 0;
    }
    // A success re-arms the failure report for the next run of failures.
    write_failure_reported = 0;
    --nesting;
    return 1;
}

void debug_vprintf(const char *format, va_list arguments)
{
    // A closed log gets one auto-open attempt per message until an attempt fails. After that,
    // messages are dropped without retrying.
    if (process_log.descriptor.load() < 0) {
        if (log_open_failed)
            return;
        vesk_client_autoopen_debug_logfile();
        if (log_open_failed || process_log.descriptor.load() < 0)
            return;
    }
    char message[format_buffer_size];
    vsnprintf(message, sizeof message, format ? format : "(null)", arguments);
    process_log.write(message);
}

void debug_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    debug_vprintf(format, arguments);
    va_end(arguments);
}

void debug_report(const char *text, int category, int area)
{
    (void)area;
    if (!report_enabled)
        return;
    // Example: category 4|256 with mask 0 keeps bit 256, so the threshold is 2. At debug_level 1
    // the message is dropped, even though the error bit alone would print.
    int unsuppressed = category & ~suppression_mask.load();
    if (unsuppressed == 0)
        return;
    int threshold = (unsuppressed & debug_category_trace) ? 2 : 0;
    if (debug_level > threshold)
        debug_printf("%s\n", text ? text : "(null)");
}

void debug_report_set_enabled(int enabled)
{
    report_enabled = enabled ? 1 : 0;
}

void debug_report_set_suppression_mask(int mask)
{
    suppression_mask = mask;
}

void vesk_client_set_debug_logfile_name(const char *path)
{
    if (prepare_name_change("Error in vesk_client_set_debug_logfile_name(), logfile already open."))
        replace_name(logfile_name, path);
}

void vesk_client_set_autoopen_debug_logfile_name(const char *name)
{
    if (prepare_name_change("Error in vesk_client_set_autoopen_debug_logfile_name(), logfile already open."))
        replace_name(autoopen_name, name);
}

void vesk_client_try_open_debug_logfile()
{
    if (process_log.descriptor.load() >= 0) {
        debug_report("Error in vesk_client_try_open_debug_logfile(), logfile already open.",
                     debug_category_error, log_area);
        return;
    }
    if (logfile_name) {
        // Appending, never truncating; the descriptor is meant to stay open
        // across the boot's execv, so it is not marked close-on-exec.
        int descriptor = open(logfile_name, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (descriptor >= 0) {
            install_descriptor(descriptor);
            log_open_failed = 0;
            report_with_name("vesk_client_try_open_debug_logfile() opened logfile '", logfile_name, "'",
                             debug_category_trace);
        } else {
            // This failure report cannot reach the log, since debug_vprintf sees the flag with no
            // descriptor and drops it.
            log_open_failed = 1;
            report_with_name("vesk_client_try_open_debug_logfile() failed to open logfile '", logfile_name,
                             "'", debug_category_trace);
        }
        return;
    }
    // Duplicating standard output means closing the log later leaves the process's own standard
    // output open.
    int descriptor = dup(STDOUT_FILENO);
    if (descriptor >= 0) {
        install_descriptor(descriptor);
        log_open_failed = 0;
        debug_report("vesk_client_try_open_debug_logfile() - using STDOUT.", debug_category_trace, log_area);
    } else {
        log_open_failed = 1;
        debug_report("vesk_client_try_open_debug_logfile() - unable to use STDOUT for log data.",
                     debug_category_trace, log_area);
    }
}

void vesk_client_debug_logfile_close()
{
    if (process_log.descriptor.load() < 0) {
        debug_report("Error in vesk_client_debug_logfile_close(), no logfile open.", debug_category_error,
                     log_area);
        return;
    }
    process_log.close();
    replace_name(logfile_name, nullptr);
    replace_name(autoopen_name, nullptr);
    log_open_failed = 0;
}

void vesk_client_autoopen_debug_logfile()
{
    if (process_log.descriptor.load() >= 0 || log_open_failed)
        return;
    // An explicit logfile name wins. Otherwise an auto-open name "x.log" becomes "/tmp/x.log" and
    // is kept as the logfile name, so the getter and later opens see it.
    if (!logfile_name && autoopen_name) {
        text_buffer path;
        text_append(path, "/tmp/");
        text_append(path, autoopen_name);
        replace_name(logfile_name, path.text);
    }
    vesk_client_try_open_debug_logfile();
}

const char *vesk_client_get_debug_logfile_name()
{
    // Stays null when the log went to standard output.
    vesk_client_autoopen_debug_logfile();
    return logfile_name;
}

vesk_signal_safe_logfile &vesk_client_get_debug_logfile()
{
    vesk_client_autoopen_debug_logfile();
    return process_log;
}

int vesk_client_get_log_open_failed()
{
    vesk_client_autoopen_debug_logfile();
    return log_open_failed;
}

const char *vesk_client_get_autoopen_debug_logfile_name()
{
    // Unlike the getters above, this one does not open the log.
    return autoopen_name;
}

int vesk_client_debug_logfile_is_open()
{
    return process_log.descriptor.load() >= 0 ? 1 : 0;
}
