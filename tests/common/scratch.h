// Test fixtures shared by the unit tests: a throwaway directory, whole-file
// reads and writes, and running a piece of a test in a forked child so that
// process-wide state (the log, the configuration directory) starts fresh.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// Runs command with /bin/sh; returns its exit status, or -1 when it did not
// exit normally. For set-up steps whose failure the test's own checks catch.
inline int shell(const std::string &command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command (empty when it cannot be started).
inline std::string command_output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0)
        output.append(block, got);
    pclose(pipe);
    return output;
}

// A directory under /tmp, removed with everything in it on destruction.
class scratch_dir {
public:
    scratch_dir()
    {
        char pattern[] = "/tmp/orlendar-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~scratch_dir()
    {
        if (!path_.empty())
            shell("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'");
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Failed expectations recorded so far in the current test.
inline int failed_parts()
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed();
    return failed;
}

// Runs body in a forked child and returns its exit status (or 128 + signal).
// The child leaves with _exit, so the parent's gtest state stays untouched; a
// failed expectation inside the child turns into exit status 1.
inline int run_in_child(const std::function<void()> &body)
{
    pid_t child = fork();
    if (child == 0) {
        // Only the child's own failures count, not the parent's before it.
        int failed_before = failed_parts();
        body();
        _exit(failed_parts() > failed_before ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

} // namespace test
