// Captures the debug log of one test: points the log at an emptied file of a
// scratch directory (opened at debug_level 1, so the log's own trace line is
// not captured), gives back what was written, and restores the level after.
#pragma once

#include "common/scratch.h"

#include "support/env/debug_log.h"

#include <string>

namespace test {

class captured_log {
public:
    captured_log()
    {
        saved_level_ = debug_level;
        debug_level = 1;
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        write_file(path_, "");
        vesk_client_set_debug_logfile_name(path_.c_str());
        vesk_client_try_open_debug_logfile();
    }
    ~captured_log()
    {
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        debug_level = saved_level_;
    }
    captured_log(const captured_log &) = delete;
    captured_log &operator=(const captured_log &) = delete;

    std::string text() const { return read_file(path_); }
    // How many times text occurs in the log (overlapping occurrences count).
    int count(const std::string &text) const
    {
        const std::string all = this->text();
        int found = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++found;
        return found;
    }
    // True when the log holds line as one whole line.
    bool has_line(const std::string &line) const
    {
        return ("\n" + text()).find("\n" + line + "\n") != std::string::npos;
    }
    // Forgets what was captured so far (the file stays open for appending).
    void clear() const { write_file(path_, ""); }
    const std::string &path() const { return path_; }

private:
    scratch_dir directory_;
    std::string path_ = directory_ / "log.txt";
    int saved_level_;
};

} // namespace test
