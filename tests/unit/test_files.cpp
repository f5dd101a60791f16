// Files, the updater lock and process launch: directory paths, the writeable
// probe, file information, the lock across real processes, the boot checks,
// exec in place, detached children and the browser launch without a shell.
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/text_buffer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared here so posix_spawn in lock_holder can hand the helper this process's own environment.
extern char **environ;

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;
using test::write_file;

// Sorted names in a directory, without "." and "..".
std::vector<std::string> list_directory(const std::string &path)
{
    std::vector<std::string> names;
    DIR *directory = opendir(path.c_str());
    // A directory that is missing or cannot be opened gives an empty list, the same as an empty
    // directory, so callers that check for emptiness cannot tell the two apart.
    if (!directory)
        return names;
    while (dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(directory);
    // readdir returns names in no set order, so sorting is what lets tests compare against fixed
    // vectors such as {"keep.txt"}.
    std::sort(names.begin(), names.end());
    return names;
}

// Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky along with rwx,
// so a directory made with 0700 compares equal to 0700u. A failed stat returns 0, which looks the
// same as a file with no permission bits.
mode_t permission_bits(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Uses stat, so a symbolic link to a directory counts as a directory here.
bool is_directory_on_disk(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Uses lstat, so a dangling symbolic link still counts as present; this is what the not_made and
// marker checks need to catch anything left behind.
bool exists_on_disk(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// A file of exactly size bytes.
void write_sized_file(const std::string &path, size_t size)
{
    // A size of 0 writes an empty file, which the boot-file size cases rely on.
    write_file(path, std::string(size, 'x'));
}

// The record written by the record_args helper: key=value lines.
std::map<std::string, std::string> read_record(const std::string &path)
{
    // Each line is split at its first '=', so "argv[1]=--flag=value with spaces" gives key
    // "argv[1]" and value "--flag=value with spaces". Lines without '=' are skipped, a later
    // duplicate key overwrites an earlier one, and a missing file parses to an empty map.
    std::map<std::string, std::string> record;
    std::string text = read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            record[line.substr(0, equals)] = line.substr(equals + 1);
        // Moving one past the newline also ends the loop when the last line has no newline,
        // because end was set to text.size().
        start = end + 1;
    }
    return record;
}

// Whether text is dir + "/xx" + six characters of 0-9a-v + ".qqq".
bool is_probe_path(const std::string &text, const std::string &dir)
{
    // Example: with dir "/s", prefix is "/s/xx" (5 characters), so only texts of exactly 5 + 6 + 4
    // = 15 characters such as "/s/xx0a9vb1.qqq" can match.
    std::string prefix = dir + "/xx";
    std::string suffix = ".qqq";
    if (text.size() != prefix.size() + 6 + suffix.size())
        return false;
    // The length check above guarantees text.size() is at least 4, so taking the suffix offset
    // cannot underflow.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.compare(text.size() - 4, 4, suffix) != 0)
        return false;
    // Each of the six middle characters must be a digit or a lowercase letter from a to v, which
    // is 32 possible symbols.
    for (size_t index = prefix.size(); index < prefix.size() + 6; ++index) {
        char c = text[index];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')))
            return false;
    }
    return true;
}

// Every test gets a scratch directory, a log file of its own outside it, the
// log level and working directory restored afterwards.
class Files : public ::testing::Test {
protected:
    // The fixture asserts that both scratch directories exist; if either fails, the test stops
    // before it can touch the real working directory.
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        ASSERT_FALSE(log_dir.path().empty());
        work = scratch.path();
        log_path = log_dir / "log.txt";
        // Saved so that tests which raise debug_level to 3 to get trace lines do not change the
        // level seen by later tests.
        saved_debug_level = debug_level;
        char directory[4096];
        ASSERT_NE(nullptr, getcwd(directory, sizeof directory));
        saved_cwd = directory;
        // Any log file still open from earlier is closed before the name changes, so the next
        // logged line opens this test's own log_path and log_text sees only this test's output.
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        vesk_client_set_debug_logfile_name(log_path.c_str());
    }

    // The log is closed before the working directory is restored. Tests that chdir into the
    // scratch directory are undone here, so the scratch_dir members can remove their trees
    // afterwards.
    void TearDown() override
    {
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        debug_level = saved_debug_level;
        EXPECT_EQ(0, chdir(saved_cwd.c_str()));
    }

    std::string log_text() { return read_file(log_path); }

    // Whether the log holds exactly this line.
    bool log_has_line(const std::string &line)
    {
        // The leading "\n" lets the first log line match. The trailing "\n" means a line is found
        // only when it is complete, so "abc" will not match a log line that reads "abcd".
        std::string text = "\n" + log_text();
        return text.find("\n" + line + "\n") != std::string::npos;
    }

    std::string path(const std::string &name) { return scratch / name; }

    scratch_dir scratch;
    scratch_dir log_dir;
    std::string work;
    std::string log_path;
    std::string saved_cwd;
    // Starts at 1 so that TearDown restores a defined level even if SetUp stopped before it saved
    // the real one.
    int saved_debug_level = 1;
};

// ---------------------------------------------------------------------------
// vesk_recursive_mkdir

struct mkdir_case {
    // Used only by SCOPED_TRACE, so a failing assertion says which case it came from.
    const char *name;
    std::string path;  // "@" stands for the scratch directory
    bool backslashes;  // every '/' of the finished path turned into '\\'
    // Both lists are names under the scratch directory. Each entry in made must be a directory
    // afterwards, and each entry in not_made must not exist in any form.
    std::vector<std::string> made;
    std::vector<std::string> not_made;
};

TEST_F(Files, RecursiveMkdirCreatesComponentsUpToTheLastSeparator)
{
    // The cases expect that only components followed by a separator are created. "@/a/b/c" makes a
    // and a/b but never c, while "@/d/e/f/" makes all three. Runs of '/' and '\\' count as a
    // single separator.
    const std::vector<mkdir_case> cases = {
        {"last component is a file name", "@/a/b/c", false, {"a", "a/b"}, {"a/b/c"}},
        {"trailing separator creates all", "@/d/e/f/", false, {"d", "d/e", "d/e/f"}, {}},
        {"leading and doubled separators", "/@//x//y/", false, {"x", "x/y"}, {}},
        {"backslash separators", "@/p/q/r", true, {"p", "p/q"}, {"p/q/r"}},
        {"mixed separator runs", "@\\m/\\/n//o", false, {"m", "m/n"}, {"m/n/o"}},
        {"trailing separator run", "@/s/t///", false, {"s", "s/t"}, {}},
        {"file name only", "@/plain_name", false, {}, {"plain_name"}},
        {"relative path", "r1/r2/", false, {"r1", "r1/r2"}, {}},
        {"relative backslash path", "k1\\k2\\k3", false, {"k1", "k1/k2"}, {"k1/k2/k3"}},
    };
    // The relative cases "r1/r2/" and "k1\\k2\\k3" resolve against the working directory, so the
    // test moves into the scratch directory first.
    ASSERT_EQ(0, chdir(work.c_str()));
    for (const mkdir_case &test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::string input = test_case.path;
        // Only the first '@' is replaced. In "/@//x//y/" this puts an extra '/' in front of the
        // absolute scratch path, giving a leading doubled separator.
        size_t at = input.find('@');
        if (at != std::string::npos)
            input.replace(at, 1, work);
        // This also turns every '/' inside the scratch path into '\\', so the function must handle
        // the absolute prefix written with backslashes as well.
        if (test_case.backslashes)
            std::replace(input.begin(), input.end(), '/', '\\');
        text_buffer error;
        // A fresh error buffer for each case, so the expected empty text shows that success writes
        // nothing into it.
        EXPECT_EQ(1, vesk_recursive_mkdir(input.c_str(), 0700, &error)) << input;
        EXPECT_STREQ("", error.text);
        for (const std::string &made : test_case.made)
            EXPECT_TRUE(is_directory_on_disk(path(made))) << made;
        for (const std::string &not_made : test_case.not_made)
            EXPECT_FALSE(exists_on_disk(path(not_made))) << not_made;
    }
}

TEST_F(Files, RecursiveMkdirOfEmptyOrRootPathMakesNothing)
{
    ASSERT_EQ(0, chdir(work.c_str()));
    // None of these inputs has a component before a separator, so each should succeed without
    // creating anything.
    for (const char *input : {"", "/", "//", "\\", "name"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(1, vesk_recursive_mkdir(input, 0700));
    }
    EXPECT_TRUE(list_directory(work).empty());
}

TEST_F(Files, RecursiveMkdirUsesTheGivenPermissionBits)
{
    // Neither 0751 nor 0700 has bits that mask 022 clears, so the resulting modes show the bits
    // passed to each level of directory. The old mask is put back right after the calls.
    mode_t saved_mask = umask(022);
    EXPECT_EQ(1, vesk_recursive_mkdir(path("wide/deep/").c_str(), 0751));
    EXPECT_EQ(1, vesk_recursive_mkdir(path("narrow/").c_str(), 0700));
    umask(saved_mask);
    EXPECT_EQ(0751u, permission_bits(path("wide")));
    EXPECT_EQ(0751u, permission_bits(path("wide/deep")));
    EXPECT_EQ(0700u, permission_bits(path("narrow")));
}

TEST_F(Files, RecursiveMkdirAcceptsAnExistingFileAndFailsAtTheNextStep)
{
    write_file(path("plain"), "content");
    text_buffer error;
    // The file itself counts as already made.
    EXPECT_EQ(1, vesk_recursive_mkdir(path("plain/").c_str(), 0700, &error));
    EXPECT_STREQ("", error.text);
    EXPECT_EQ(1, vesk_recursive_mkdir(path("plain/name").c_str(), 0700, &error));

    // The error buffer already holds "before:", so the expected "before:" + path("plain/g") shows
    // that failures append to the buffer rather than replace it. The failure is at plain/g because
    // plain is a regular file.
    text_append(error, "before:");
    EXPECT_EQ(0, vesk_recursive_mkdir(path("plain/g/h/").c_str(), 0700, &error));
    EXPECT_EQ("before:" + path("plain/g"), std::string(error.text));
    EXPECT_EQ("content", read_file(path("plain")));
}

TEST_F(Files, RecursiveMkdirKeepsDirectoriesMadeBeforeAFailure)
{
    std::string too_long(300, 'n');  // longer than any file system allows
    text_buffer error;
    // Creation stops at the over-long component: kept survives, the failing prefix is the one
    // reported, and after is never tried.
    EXPECT_EQ(0, vesk_recursive_mkdir(path("kept/" + too_long + "/after/").c_str(), 0700, &error));
    EXPECT_EQ(path("kept/" + too_long), std::string(error.text));
    EXPECT_TRUE(is_directory_on_disk(path("kept")));
    // Without an error buffer the failure is only the result.
    EXPECT_EQ(0, vesk_recursive_mkdir(path("kept/" + too_long + "/").c_str(), 0700));
}

TEST_F(Files, RecursiveMkdirCutsOverlongPathsWithoutHarm)
{
    ASSERT_EQ(0, chdir(work.c_str()));
    // The input is 7000 'y' plus "/", with no other separator.
    std::string huge(7000, 'y');
    text_buffer error;
    EXPECT_EQ(0, vesk_recursive_mkdir((huge + "/").c_str(), 0700, &error));
    // The expected report is the name cut to 5999 characters. Nothing appears in the scratch
    // directory, so the cut path was never created either.
    EXPECT_EQ(std::string(5999, 'y'), std::string(error.text));
    EXPECT_TRUE(list_directory(work).empty());
}

TEST_F(Files, RecursiveMkdirReportsANullPath)
{
    text_buffer error;
    // A null path leaves the error buffer empty and reports only through the debug log, at the
    // default level.
    EXPECT_EQ(0, vesk_recursive_mkdir(nullptr, 0700, &error));
    EXPECT_STREQ("", error.text);
    EXPECT_TRUE(log_has_line("Error in vesk_recursive_mkdir(), NULL path."));
}

// ---------------------------------------------------------------------------
// vesk_create_and_check_writeable_directory

TEST_F(Files, WriteableDirectoryIsCreatedPrivateAndLeftWithoutProbe)
{
    // With umask 0, any bit the function passed on would show in the result. Both c1 and c2 are
    // expected to be exactly 0700, and unlike vesk_recursive_mkdir the last component c2 is
    // created even without a trailing separator.
    mode_t saved_mask = umask(0);
    text_buffer error;
    // The mode argument plays no part: directories are always 0700.
    EXPECT_EQ(1, vesk_create_and_check_writeable_directory(path("c1/c2").c_str(), 0777, &error));
    umask(saved_mask);
    EXPECT_STREQ("", error.text);
    EXPECT_EQ(0700u, permission_bits(path("c1")));
    EXPECT_EQ(0700u, permission_bits(path("c1/c2")));
    // An empty directory afterwards means the probe file used to test writing was removed.
    EXPECT_TRUE(list_directory(path("c1/c2")).empty());
}

TEST_F(Files, WriteableCheckOfExistingDirectoriesLeavesThemAsTheyWere)
{
    ASSERT_EQ(0, mkdir(path("existing").c_str(), 0755));
    write_file(path("existing/keep.txt"), "keep");
    EXPECT_EQ(1, vesk_create_and_check_writeable_directory(path("existing").c_str(), 0700));
    EXPECT_EQ(std::vector<std::string>{"keep.txt"}, list_directory(path("existing")));
    EXPECT_EQ(0755u, permission_bits(path("existing")));
    // A trailing separator makes no difference.
    EXPECT_EQ(1, vesk_create_and_check_writeable_directory(path("existing/").c_str(), 0700));
    EXPECT_EQ(std::vector<std::string>{"keep.txt"}, list_directory(path("existing")));
    // An empty path means the working directory.
    ASSERT_EQ(0, chdir(path("existing").c_str()));
    // Must run after the chdir, because "" is resolved against the current working directory.
    EXPECT_EQ(1, vesk_create_and_check_writeable_directory("", 0700));
    EXPECT_EQ(std::vector<std::string>{"keep.txt"}, list_directory(path("existing")));
}

TEST_F(Files, WriteableCheckNamesTheDirectoryThatCannotBeMade)
{
    write_file(path("plain"), "");
    text_buffer error;
    // The expected error is the whole path plain/sub, because this function creates the last
    // component too and that step fails under a regular file.
    EXPECT_EQ(0, vesk_create_and_check_writeable_directory(path("plain/sub").c_str(), 0700, &error));
    EXPECT_EQ(path("plain/sub"), std::string(error.text));
}

TEST_F(Files, WriteableCheckNamesTheProbeThatCannotBeCreated)
{
    // A regular file passes the directory step but cannot hold the probe,
    // whoever runs the test.
    write_file(path("plain"), "");
    text_buffer error;
    // The error text is the probe's file name: a random name inside plain in the form
    // is_probe_path checks, not a fixed name.
    EXPECT_EQ(0, vesk_create_and_check_writeable_directory(path("plain").c_str(), 0700, &error));
    EXPECT_TRUE(is_probe_path(error.text, path("plain"))) << error.text;
    // Without an error buffer the failure is only the result.
    EXPECT_EQ(0, vesk_create_and_check_writeable_directory(path("plain").c_str(), 0700));
}

TEST_F(Files, WriteableCheckOfReadOnlyDirectoryFails)
{
    // Permission bits do not stop root, so a root run checks as "nobody".
    ASSERT_EQ(0, mkdir(path("readonly").c_str(), 0555));
    // Lets the unprivileged user reach readonly through the scratch directory, so the failure
    // comes from readonly's own 0555 bits and not from the parent.
    ASSERT_EQ(0, chmod(path("").c_str(), 0755));
    std::string error_path = path("error.txt");
    test::write_file(error_path, "");
    // Mode 0666 lets the child write its result here even after it drops root. The child's memory
    // does not reach the parent, so the file carries the error text back.
    ASSERT_EQ(0, chmod(error_path.c_str(), 0666));
    EXPECT_EQ(0, test::run_in_child([&] {
        if (geteuid() == 0) {
            // The group is set first, because once setuid gives up root the process can no longer
            // change its group.
            ASSERT_EQ(0, setgid(65534));
            ASSERT_EQ(0, setuid(65534));
        }
        text_buffer error;
        EXPECT_EQ(0, vesk_create_and_check_writeable_directory(path("readonly").c_str(), 0700, &error));
        // Written even when the call succeeded, so the parent's probe-path check fails visibly
        // instead of reading a stale file.
        test::write_file(error_path, error.text);
    }));
    std::string error = test::read_file(error_path);
    EXPECT_TRUE(is_probe_path(error.c_str(), path("readonly"))) << error;
    // Still empty afterwards, so a failed probe leaves nothing behind in the directory.
    EXPECT_TRUE(list_directory(path("readonly")).empty());
}

TEST_F(Files, WriteableCheckReportsANullPath)
{
    text_buffer error;
    EXPECT_EQ(0, vesk_create_and_check_writeable_directory(nullptr, 0700, &error));
    EXPECT_STREQ("", error.text);
    EXPECT_TRUE(log_has_line("Error in vesk_create_and_check_writeable_directory(), NULL path."));
}

// ---------------------------------------------------------------------------
// File information

struct info_case {
    const char *name;
    int exists;
    int is_directory;
    int is_regular_file;
    // -1 means "skip this check". Fifo and directory sizes and the fifo's time depend on the file
    // system, so they are left unchecked.
    int64_t size;           // -1: not checked
    int64_t modified_time;  // -1: not checked
};

TEST_F(Files, FileInfoAndTypeTestsFollowLinks)
{
    write_sized_file(path("file"), 123);
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink(path("file").c_str(), path("link_to_file").c_str()));
    ASSERT_EQ(0, symlink(path("dir").c_str(), path("link_to_dir").c_str()));
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("dangling").c_str()));
    // Both access and modification times are set to whole seconds, so modified_time can be
    // compared exactly. 1234567890 and 1000000000 are easy to tell apart.
    const struct timespec file_time[2] = {{1234567890, 0}, {1234567890, 0}};
    const struct timespec dir_time[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("file").c_str(), file_time, 0));
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("dir").c_str(), dir_time, 0));

    // The link rows expect the target's values, and the dangling link is expected to be absent. So
    // every vesk call here follows links, unlike exists_on_disk.
    const std::vector<info_case> cases = {
        {"file", 1, 0, 1, 123, 1234567890},
        {"dir", 1, 1, 0, -1, 1000000000},
        {"fifo", 1, 0, 0, 0, -1},
        {"link_to_file", 1, 0, 1, 123, 1234567890},
        {"link_to_dir", 1, 1, 0, -1, 1000000000},
        {"dangling", 0, 0, 0, -1, -1},
        {"missing", 0, 0, 0, -1, -1},
    };
    for (const info_case &test_case : cases) {
        SCOPED_TRACE(test_case.name);
        std::string name = path(test_case.name);
        EXPECT_EQ(test_case.exists, vesk_file_exists(name.c_str()));
        EXPECT_EQ(test_case.exists && test_case.is_directory, vesk_is_directory(name.c_str()));
        EXPECT_EQ(test_case.exists && test_case.is_regular_file, vesk_is_regular_file(name.c_str()));

        // Each field is set to 7 first, so any field the call writes on failure would show up as a
        // changed value.
        vesk_file_info info = {7, 7, 7, 7};
        EXPECT_EQ(test_case.exists, vesk_filename_get_file_info(name.c_str(), &info));
        if (!test_case.exists) {
            // A failed look-up leaves the caller's record alone.
            EXPECT_EQ(7, info.is_directory);
            EXPECT_EQ(7, info.is_regular_file);
            EXPECT_EQ(7, info.size);
            EXPECT_EQ(7, info.modified_time);
            continue;
        }
        EXPECT_EQ(test_case.is_directory, info.is_directory);
        EXPECT_EQ(test_case.is_regular_file, info.is_regular_file);
        if (test_case.size >= 0) {
            EXPECT_EQ(test_case.size, info.size);
        }
        if (test_case.modified_time >= 0) {
            EXPECT_EQ(test_case.modified_time, info.modified_time);
        }
    }
}

TEST_F(Files, FileInfoHandlesLargeFilesAndMissingArguments)
{
    // Sizes beyond 32 bits come through whole.
    int descriptor = open(path("large").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(0, ftruncate(descriptor, 5000000000LL));
    close(descriptor);
    vesk_file_info info = {};
    EXPECT_EQ(1, vesk_filename_get_file_info(path("large").c_str(), &info));
    EXPECT_EQ(5000000000LL, info.size);

    vesk_file_info untouched = {7, 7, 7, 7};
    // A null filename fails quietly: the record keeps its 7 and the "NULL dest" line is not logged
    // yet, so that line can only come from the next call.
    EXPECT_EQ(0, vesk_filename_get_file_info(nullptr, &untouched));
    EXPECT_EQ(7, untouched.size);
    EXPECT_FALSE(log_has_line("Error in vesk_filename_get_file_info(), NULL dest."));
    EXPECT_EQ(0, vesk_filename_get_file_info(path("large").c_str(), nullptr));
    EXPECT_TRUE(log_has_line("Error in vesk_filename_get_file_info(), NULL dest."));
    EXPECT_EQ(0, vesk_file_exists(nullptr));
    EXPECT_EQ(0, vesk_is_directory(nullptr));
    EXPECT_EQ(0, vesk_is_regular_file(nullptr));
}

// ---------------------------------------------------------------------------
// The lock file

// A lock_holder process with pipes to its standard input and output.
class lock_holder {
public:
    // The spawned helper reports "locked" or "failed" on its output and accepts "unlock" and
    // "exit" commands on its input. If pipe2 fails, the constructor returns early, leaving pid at
    // -1 and both streams null.
    explicit lock_holder(const std::string &lock_path)
    {
        int to_child[2];
        int from_child[2];
        // O_CLOEXEC keeps the parent's ends of both pipes out of the helper. Otherwise the helper
        // would hold its own input's write end open and never see end of input.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 copies do not carry the close-on-exec flag, so the helper keeps these as its
        // standard input and output across the exec.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        std::string program_name = "lock_holder";
        std::string argument = lock_path;
        char *argv[] = {program_name.data(), argument.data(), nullptr};
        if (posix_spawn(&pid, HELPER_LOCK_HOLDER, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends, so that fgets returns end of file once the helper
        // exits, instead of blocking on a write end this process still holds.
        close(to_child[0]);
        close(from_child[1]);
        input = fdopen(to_child[1], "w");
        output = fdopen(from_child[0], "r");
    }

    // Input is closed before waiting so the helper sees end of input and exits. Waiting first
    // could block forever on a helper that is still reading commands.
    ~lock_holder()
    {
        close_input();
        if (output)
            fclose(output);
        wait_for_end();
    }

    // The next line the holder printed, without its line end.
    std::string read_line()
    {
        // A line longer than 127 characters comes back in pieces. The "<end of output>" text
        // stands in for a closed stream, so an assertion failure prints something readable.
        char line[128];
        if (!output || !fgets(line, sizeof line, output))
            return "<end of output>";
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    void send(const char *command)
    {
        fputs(command, input);
        fflush(input);
    }

    void close_input()
    {
        if (input)
            fclose(input);
        input = nullptr;
    }

    // Waits for the holder to end; its exit status, or -1.
    int wait_for_end()
    {
        // A second call returns the status already saved, so the destructor does not wait again
        // after a test has waited.
        if (pid <= 0)
            return exit_status;
        int status = 0;
        // A helper that died from a signal leaves exit_status at -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            exit_status = WEXITSTATUS(status);
        pid = -1;
        return exit_status;
    }

    pid_t pid = -1;

private:
    FILE *input = nullptr;
    FILE *output = nullptr;
    int exit_status = -1;
};

TEST_F(Files, LockIsCreatedEmptyPrivateAndRetakenWithinTheProcess)
{
    std::string lock = path("lock.tmp");
    // Expects a new file with mode 0600 and no content.
    int first = vesk_try_lock_file(lock.c_str());
    ASSERT_GE(first, 0);
    EXPECT_EQ(0600u, permission_bits(lock));
    EXPECT_EQ("", read_file(lock));
    // Record locks never conflict with their own process.
    int second = vesk_try_lock_file(lock.c_str());
    ASSERT_GE(second, 0);
    // The second call opens its own descriptor, and each one must be unlocked on its own.
    EXPECT_NE(first, second);
    EXPECT_EQ(1, vesk_unlock_file(second));
    EXPECT_EQ(1, vesk_unlock_file(first));
    // The descriptor is closed by the unlock.
    EXPECT_EQ(-1, fcntl(first, F_GETFD));
    EXPECT_TRUE(exists_on_disk(lock));
}

TEST_F(Files, LockKeepsTheContentOfAnExistingFile)
{
    std::string lock = path("lock.tmp");
    write_file(lock, "left alone");
    int descriptor = vesk_try_lock_file(lock.c_str());
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ("left alone", read_file(lock));
    EXPECT_EQ(1, vesk_unlock_file(descriptor));
    EXPECT_EQ("left alone", read_file(lock));
}

TEST_F(Files, LockHeldByAnotherProcessIsRefusedUntilItUnlocks)
{
    std::string lock = path("lock.tmp");
    lock_holder holder(lock);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ("locked", holder.read_line());
    // Asked twice, so a refused attempt is shown not to disturb the other process's lock.
    EXPECT_EQ(-1, vesk_try_lock_file(lock.c_str()));
    EXPECT_EQ(-1, vesk_try_lock_file(lock.c_str()));

    // The helper answers "unlocked 1", echoing the unlock result. Only after that reply may this
    // process take the lock.
    holder.send("unlock\n");
    ASSERT_EQ("unlocked 1", holder.read_line());
    int descriptor = vesk_try_lock_file(lock.c_str());
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(1, vesk_unlock_file(descriptor));
    holder.send("exit\n");
    EXPECT_EQ(0, holder.wait_for_end());
}

TEST_F(Files, LockHeldByAnotherProcessIsFreedWhenItEnds)
{
    std::string lock = path("lock.tmp");
    lock_holder holder(lock);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ("locked", holder.read_line());
    EXPECT_EQ(-1, vesk_try_lock_file(lock.c_str()));
    // Closing the helper's input makes it exit with status 0, and its lock ends with the process.
    holder.close_input();
    EXPECT_EQ(0, holder.wait_for_end());
    int descriptor = vesk_try_lock_file(lock.c_str());
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(1, vesk_unlock_file(descriptor));
}

TEST_F(Files, LockIsNotInheritedByChildProcesses)
{
    std::string lock = path("lock.tmp");
    int descriptor = vesk_try_lock_file(lock.c_str());
    // The lock is held in this process for the whole block below.
    ASSERT_GE(descriptor, 0);
    {
        // A started program is refused although it inherits the descriptor.
        lock_holder holder(lock);
        ASSERT_GT(holder.pid, 0);
        // The helper reports "failed" and exits with status 1, which it does when it cannot take
        // the lock.
        EXPECT_EQ("failed", holder.read_line());
        EXPECT_EQ(1, holder.wait_for_end());
    }
    // So is a plain forked copy of this process.
    EXPECT_EQ(0, run_in_child([&] { EXPECT_EQ(-1, vesk_try_lock_file(lock.c_str())); }));
    // Once the parent unlocks, a forked child can take the lock, so the refusal above came only
    // from the parent's lock.
    EXPECT_EQ(1, vesk_unlock_file(descriptor));
    EXPECT_EQ(0, run_in_child([&] {
        int child_descriptor = vesk_try_lock_file(lock.c_str());
        EXPECT_GE(child_descriptor, 0);
        EXPECT_EQ(1, vesk_unlock_file(child_descriptor));
    }));
}

TEST_F(Files, LockAndUnlockRefuseBadArguments)
{
    // The calls below expect -1 for a null path, a missing parent directory and a directory, and 0
    // for any negative descriptor.
    EXPECT_EQ(-1, vesk_try_lock_file(nullptr));
    EXPECT_EQ(-1, vesk_try_lock_file(path("missing_dir/lock.tmp").c_str()));
    EXPECT_EQ(-1, vesk_try_lock_file(work.c_str()));  // a directory
    for (int descriptor : {-1, -2, -100000})
        EXPECT_EQ(0, vesk_unlock_file(descriptor)) << descriptor;
    // A descriptor that is no longer open.
    int descriptor = vesk_try_lock_file(path("lock.tmp").c_str());
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(1, vesk_unlock_file(descriptor));
    // Unlocking a descriptor that the first unlock already closed is expected to fail and return
    // 0.
    EXPECT_EQ(0, vesk_unlock_file(descriptor));
}

// ---------------------------------------------------------------------------
// vesk_is_boot_file_bad

TEST_F(Files, BootFileCheckJudgesBySizeAlone)
{
    struct size_case {
        off_t size;
        int bad;
    };
    // 99 bytes is the largest bad size and 100 the smallest good one, so the cut-off lies between
    // them. Contents play no part because every file is just 'x' bytes.
    const std::vector<size_case> cases = {{0, 1}, {1, 1}, {99, 1}, {100, 0}, {101, 0}, {65536, 0}};
    for (const size_case &test_case : cases) {
        SCOPED_TRACE(test_case.size);
        std::string image = path("image_" + std::to_string(test_case.size));
        write_sized_file(image, test_case.size);
        EXPECT_EQ(test_case.bad, vesk_is_boot_file_bad(image.c_str()));
        // The too-small line is expected at the default debug level, and only for bad sizes.
        std::string message = "vesk_is_boot_file_bad() - image '" + image + "' is too small to be valid.";
        EXPECT_EQ(test_case.bad == 1, log_has_line(message));
    }
}

TEST_F(Files, BootFileCheckAcceptsImagesBeyondFourGigabytes)
{
    // 4 GiB + 50 bytes: a 32-bit size would read as 50.
    int descriptor = open(path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(0, ftruncate(descriptor, 4294967346LL));
    close(descriptor);
    // No log line at all, so the size was not cut to 32 bits, which would have read as 50 and been
    // judged too small.
    EXPECT_EQ(0, vesk_is_boot_file_bad(path("huge").c_str()));
    EXPECT_EQ("", log_text());
}

TEST_F(Files, BootFileCheckOfMissingImageIsBadAndTracedOnlyAtHighLevel)
{
    std::string missing = path("missing");
    // A missing file is bad, but at the default debug level nothing is logged.
    EXPECT_EQ(1, vesk_is_boot_file_bad(missing.c_str()));
    EXPECT_EQ("", log_text());
    // At level 3 the same failure is logged. A null name is printed as "(null)".
    debug_level = 3;
    EXPECT_EQ(1, vesk_is_boot_file_bad(missing.c_str()));
    EXPECT_TRUE(log_has_line("vesk_is_boot_file_bad() - cannot open image file '" + missing + "'."));
    EXPECT_EQ(1, vesk_is_boot_file_bad(nullptr));
    EXPECT_TRUE(log_has_line("vesk_is_boot_file_bad() - cannot open image file '(null)'."));
}

// ---------------------------------------------------------------------------
// vesk_boot_exec

// A copy of the argument recorder that the tests may chmod and exec.
std::string install_recorder(const std::string &destination)
{
    // copy_file with default options throws if the destination already exists, so each call needs
    // a new path.
    std::filesystem::copy_file(HELPER_RECORD_ARGS, destination);
    // The execute bits are removed on purpose. The permission checks that expect 0700 afterwards
    // show that vesk_boot_exec and vesk_fork_exec set the mode themselves before running the
    // image.
    chmod(destination.c_str(), 0644);
    return destination;
}

// Status with which a forked child ends when vesk_boot_exec came back.
constexpr int boot_returned = 97;

// boot_returned, 97, tells apart a child that came back from vesk_boot_exec. 96 marks a failed
// chdir, and 0 comes only from the recorder after a successful exec.
TEST_F(Files, BootExecReplacesTheProcessWithTheImage)
{
    std::string image = install_recorder(path("client_image"));
    std::string record = path("record.txt");
    std::string buffered = path("buffered.txt");
    ASSERT_EQ(0, mkdir(path("run_dir").c_str(), 0700));
    // Set before the fork so that the child inherits level 3 and writes the "trying to boot" line
    // into the shared log file.
    debug_level = 3;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("RECORD_ARGS_OUTPUT", record.c_str(), 1);
        // The recorder reports its working directory, so this checks that the exec keeps the
        // current directory.
        if (chdir(path("run_dir").c_str()) != 0)
            _exit(96);
        // Left in the stdio buffer: the boot must flush it before the exec.
        FILE *pending = fopen(buffered.c_str(), "w");
        fputs("pending output", pending);
        // Writable arrays, because argv is char *const and string literals cannot be passed as
        // char *.
        char name[] = "orlendar_client";
        char option[] = "-l";
        char version[] = "1.097-g64-rc2";
        char *argv[] = {name, option, version, nullptr};
        vesk_boot_exec(image.c_str(), argv);
        _exit(boot_returned);
    }
    int status = 0;
    // The recorder is expected to exit with 0, which also rules out 96 and boot_returned.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));

    std::map<std::string, std::string> recorded = read_record(record);
    EXPECT_EQ("3", recorded["argc"]);
    EXPECT_EQ("orlendar_client", recorded["argv[0]"]);
    EXPECT_EQ("-l", recorded["argv[1]"]);
    EXPECT_EQ("1.097-g64-rc2", recorded["argv[2]"]);
    EXPECT_EQ(path("run_dir"), recorded["cwd"]);
    // The process keeps its identity: the image ran in the forked child itself.
    EXPECT_EQ(std::to_string(child), recorded["pid"]);
    // Exec discards stdio buffers, so "pending output" reaches the file only if vesk_boot_exec
    // flushed them before the exec.
    EXPECT_EQ("pending output", read_file(buffered));
    EXPECT_EQ(0700u, permission_bits(image));
    EXPECT_TRUE(log_has_line("vesk_boot_exec() - trying to boot image '" + image + "'"));
}

TEST_F(Files, BootExecOfImageInMissingDirectoryStopsAtChmod)
{
    // Level 3 would let the "trying to boot" line through if exec were reached. Its absence below
    // shows that the chmod failure stopped the call first.
    debug_level = 3;
    std::string image = path("missing_dir/client");
    char name[] = "client";
    char *argv[] = {name, nullptr};
    vesk_boot_exec(image.c_str(), argv);
    EXPECT_TRUE(log_has_line("Error in vesk_boot_exec(), chmod failed.  Return code -1, error code " +
                             std::to_string(ENOENT) + ". Filename: " + image));
    // The exec was never tried.
    EXPECT_EQ(std::string::npos, log_text().find("trying to boot image"));
    EXPECT_EQ(std::string::npos, log_text().find("exec failed"));
}

TEST_F(Files, BootExecThatCannotExecLogsAndReturns)
{
    // With no "#!" line and no executable header, exec fails with ENOEXEC.
    write_file(path("not_a_program"), "this is neither an ELF image nor a script\n");
    ASSERT_EQ(0, mkdir(path("a_directory").c_str(), 0755));
    struct exec_case {
        std::string image;
        int error;
    };
    // Exec of a directory fails with EACCES, the same error number a noexec mount gives.
    const std::vector<exec_case> cases = {
        {path("not_a_program"), ENOEXEC},
        {path("a_directory"), EACCES},
    };
    for (const exec_case &test_case : cases) {
        SCOPED_TRACE(test_case.image);
        char name[] = "client";
        char *argv[] = {name, nullptr};
        // Failure returns, so this may run in the test process itself.
        vesk_boot_exec(test_case.image.c_str(), argv);
        EXPECT_TRUE(log_has_line("Error in vesk_boot_exec(), exec failed.  Return code -1, error code " +
                                 std::to_string(test_case.error) + ". Filename: " + test_case.image))
            << log_text();
    }
}

// A writeable directory on a file system mounted without exec permission, or
// "" when this machine has none.
std::string noexec_scratch_directory()
{
    // Each line holds device, mount point, type, options and two numbers. The field widths match
    // the buffers minus one for the terminator.
    FILE *mounts = fopen("/proc/self/mounts", "r");
    if (!mounts)
        return "";
    char device[4096], mount_point[4096], type[256], options[4096];
    std::string found;
    while (found.empty() &&
           fscanf(mounts, "%4095s %4095s %255s %4095s %*d %*d", device, mount_point, type, options) == 4) {
        // Commas around the list let ",noexec," match only a whole option, including the first or
        // last one. A read-write mount is required because a directory must be made there.
        std::string option_list = std::string(",") + options + ",";
        if (option_list.find(",noexec,") == std::string::npos || option_list.find(",rw,") == std::string::npos)
            continue;
        // mkdtemp rewrites the XXXXXX in place, so a writable copy of the pattern is passed, and
        // the loop stops at the first mount where it succeeds.
        std::string pattern = std::string(mount_point) + "/orlendar-noexec-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()))
            found = buffer.data();
    }
    fclose(mounts);
    return found;
}

TEST_F(Files, BootExecOnNoexecMountFailsWithAccessDenied)
{
    // Root (as in CI) mounts a noexec tmpfs of its own in a private mount
    // namespace of a child; otherwise an existing noexec mount serves.
    std::string image;
    // Root takes the private-namespace path. Others look for a noexec mount that already exists.
    if (geteuid() == 0) {
        std::string mount_point = path("noexec");
        ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700));
        image = mount_point + "/client";
        int status = test::run_in_child([&] {
            // Making / recursively private keeps the tmpfs mount from spreading to other
            // namespaces. Any failure exits with 77, which the parent turns into a skip.
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOEXEC, "size=1m") != 0)
                _exit(77);
            install_recorder(image);
            char name[] = "client";
            char *argv[] = {name, nullptr};
            vesk_boot_exec(image.c_str(), argv);
        });
        // Otherwise the child must end with 0, which means vesk_boot_exec came back and the child
        // returned normally.
        if (status == 77)
            GTEST_SKIP() << "cannot mount a noexec file system here";
        ASSERT_EQ(0, status);
    } else {
        std::string directory = noexec_scratch_directory();
        if (directory.empty())
            GTEST_SKIP() << "no writeable file system mounted noexec";
        image = install_recorder(directory + "/client");
        char name[] = "client";
        char *argv[] = {name, nullptr};
        vesk_boot_exec(image.c_str(), argv);
        // Removed by hand because this directory lies outside the scratch tree.
        unlink(image.c_str());
        rmdir(directory.c_str());
    }
    EXPECT_TRUE(log_has_line("Error in vesk_boot_exec(), exec failed.  Return code -1, error code " +
                             std::to_string(EACCES) + ". Filename: " + image));
}

TEST_F(Files, BootExecRefusesMissingArguments)
{
    char name[] = "client";
    char *argv[] = {name, nullptr};
    // chmod of a null name is expected to fail with EFAULT, and the logged name is "(null)".
    vesk_boot_exec(nullptr, argv);
    EXPECT_TRUE(log_has_line("Error in vesk_boot_exec(), chmod failed.  Return code -1, error code " +
                             std::to_string(EFAULT) + ". Filename: (null)"));
    std::string image = install_recorder(path("client"));
    // With a valid image but a null argument vector, chmod succeeds and the exec is expected to
    // fail with EINVAL.
    vesk_boot_exec(image.c_str(), nullptr);
    EXPECT_TRUE(log_has_line("Error in vesk_boot_exec(), exec failed.  Return code -1, error code " +
                             std::to_string(EINVAL) + ". Filename: " + image));
}

// ---------------------------------------------------------------------------
// vesk_fork_exec

class ForkExec : public Files {
protected:
    void TearDown() override
    {
        // Removed so that later tests do not inherit the recorder's output path.
        unsetenv("RECORD_ARGS_OUTPUT");
        Files::TearDown();
    }

    // Reaps the one child this test started; its pid, status in *status.
    pid_t reap_child(int *status) { return waitpid(-1, status, 0); }
};

TEST_F(ForkExec, StartsTheImageDetachedInItsOwnSession)
{
    // The recorder finds its output path in RECORD_ARGS_OUTPUT, set just below.
    std::string image = install_recorder(path("tool"));
    std::string record = path("record.txt");
    setenv("RECORD_ARGS_OUTPUT", record.c_str(), 1);
    debug_level = 3;
    char name[] = "tool name";
    char argument[] = "--flag=value with spaces";
    char *argv[] = {name, argument, nullptr};
    // A result of 1 means only that a child was started. The image's own outcome is read later
    // from the reaped child.
    ASSERT_EQ(1, vesk_fork_exec(image.c_str(), argv));

    int status = 0;
    pid_t child = reap_child(&status);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The spaces and '=' come through unchanged, so the arguments are passed without a shell
    // splitting them.
    std::map<std::string, std::string> recorded = read_record(record);
    EXPECT_EQ("2", recorded["argc"]);
    EXPECT_EQ("tool name", recorded["argv[0]"]);
    EXPECT_EQ("--flag=value with spaces", recorded["argv[1]"]);
    EXPECT_EQ(std::to_string(child), recorded["pid"]);
    // A session leader of its own, away from the test's session.
    EXPECT_EQ(std::to_string(child), recorded["sid"]);
    // A session id equal to the child's own pid, and different from this process's session, means
    // the child started a new session.
    EXPECT_NE(std::to_string(getsid(0)), recorded["sid"]);
    EXPECT_EQ(0700u, permission_bits(image));
    EXPECT_TRUE(log_has_line("vesk_fork_exec() - trying to run image '" + image + "'"));
}

TEST_F(ForkExec, FailedExecEndsOnlyTheChild)
{
    std::string image = path("not_a_program");
    write_file(image, "plain text\n");
    char name[] = "tool";
    char *argv[] = {name, nullptr};
    // Returns 1 even though the exec will fail, because the failure happens in the child.
    ASSERT_EQ(1, vesk_fork_exec(image.c_str(), argv));
    int status = 0;
    ASSERT_GT(reap_child(&status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The child ends with status 1 when its exec fails. The log line is written by the child.
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_TRUE(log_has_line("Error in vesk_fork_exec(), exec failed.  Return code 0, error code " +
                             std::to_string(ENOEXEC) + ". Filename: " + image))
        << log_text();
}

// Global because an atexit handler takes no arguments.
std::string exit_handler_marker;

void mark_exit_handler_run()
{
    write_file(exit_handler_marker, "exit handler ran");
}

TEST_F(ForkExec, FailedChildRunsNoExitHandlersAndRepeatsNoOutput)
{
    std::string image = path("not_a_program");
    write_file(image, "plain text\n");
    std::string output = path("stdio_output.txt");
    exit_handler_marker = path("exit_handler_marker");
    // In a child of our own, so the exit handler never reaches the test program.
    EXPECT_EQ(0, run_in_child([&] {
        // Registered only inside this child, so the test program itself never runs it.
        atexit(mark_exit_handler_run);
        FILE *pending = fopen(output.c_str(), "w");
        // Left unflushed. The expectation below is that the text appears exactly once, so the
        // failed grandchild must not flush a copy of this buffer when it ends.
        fputs("written once", pending);
        char name[] = "tool";
        char *argv[] = {name, nullptr};
        // Inside the child, waitpid(-1) can only find the grandchild that vesk_fork_exec started.
        EXPECT_EQ(1, vesk_fork_exec(image.c_str(), argv));
        int status = 0;
        EXPECT_GT(waitpid(-1, &status, 0), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        fclose(pending);
    }));
    EXPECT_EQ("written once", read_file(output));
    // The marker is not expected, so neither process that ends here runs exit handlers.
    EXPECT_FALSE(exists_on_disk(exit_handler_marker));
}

TEST_F(ForkExec, ChmodFailureStartsNothing)
{
    std::string image = path("missing_dir/tool");
    char name[] = "tool";
    char *argv[] = {name, nullptr};
    // Both failures here come from chmod, before any fork, so the call returns 0.
    EXPECT_EQ(0, vesk_fork_exec(image.c_str(), argv));
    EXPECT_TRUE(log_has_line("Error in vesk_fork_exec(), chmod failed.  Return code -1, error code " +
                             std::to_string(ENOENT) + ". Filename: " + image));
    EXPECT_EQ(0, vesk_fork_exec(nullptr, argv));
    EXPECT_TRUE(log_has_line("Error in vesk_fork_exec(), chmod failed.  Return code -1, error code " +
                             std::to_string(EFAULT) + ". Filename: (null)"));
    int status = 0;
    // With no child started, WNOHANG waitpid fails at once with ECHILD instead of blocking.
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(ForkExec, MissingArgumentVectorFailsInTheChild)
{
    std::string image = install_recorder(path("tool"));
    std::string record = path("record.txt");
    setenv("RECORD_ARGS_OUTPUT", record.c_str(), 1);
    // The argument vector is passed on as null, so the exec fails in the child with EINVAL, and no
    // record file appears because the recorder never ran.
    ASSERT_EQ(1, vesk_fork_exec(image.c_str(), nullptr));
    int status = 0;
    ASSERT_GT(reap_child(&status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_FALSE(exists_on_disk(record));
    EXPECT_TRUE(log_has_line("Error in vesk_fork_exec(), exec failed.  Return code 0, error code " +
                             std::to_string(EINVAL) + ". Filename: " + image));
}

// ---------------------------------------------------------------------------
// vesk_http_fork

class HttpFork : public Files {
protected:
    void SetUp() override
    {
        Files::SetUp();
        // Notes whether PATH was set at all, so that TearDown can unset it instead of setting it
        // to "".
        const char *path_variable = getenv("PATH");
        had_path = path_variable != nullptr;
        saved_path = had_path ? path_variable : "";
        browser_dir = path("bin");
        output = path("browser_output.txt");
        ASSERT_EQ(0, mkdir(browser_dir.c_str(), 0700));
        // PATH holds only browser_dir, so the program is looked up there: the fake firefox, or
        // nothing, as in MissingBrowserReportsTheErrorNumber.
        setenv("PATH", browser_dir.c_str(), 1);
        // The fake browser writes to this path, read back as output.
        setenv("FAKE_BROWSER_OUTPUT", output.c_str(), 1);
    }

    void TearDown() override
    {
        if (had_path)
            setenv("PATH", saved_path.c_str(), 1);
        else
            unsetenv("PATH");
        unsetenv("FAKE_BROWSER_OUTPUT");
        // Restores the default SIGCHLD handling after AutomaticallyReapedBrowserCountsAsRun.
        signal(SIGCHLD, SIG_DFL);
        Files::TearDown();
    }

    // A fake browser that records its argument count and first argument,
    // then runs ending (a shell command line).
    void install_browser(const std::string &ending)
    {
        // The shebang names /bin/sh directly, so the narrowed PATH does not affect running the
        // script. It writes the argument count, a newline and then $1 with no newline added.
        std::string script = "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" > \"$FAKE_BROWSER_OUTPUT\"\n"
                             "printf '%s' \"$1\" >> \"$FAKE_BROWSER_OUTPUT\"\n" +
                             ending + "\n";
        // Rewritten for each case, so the ending always takes effect.
        write_file(browser_dir + "/firefox", script);
        ASSERT_EQ(0, chmod((browser_dir + "/firefox").c_str(), 0755));
    }

    std::string browser_dir;
    std::string output;
    std::string saved_path;
    bool had_path = false;
};

TEST_F(HttpFork, PassesTheAddressUntouchedWithoutAShell)
{
    install_browser("exit 0");
    // The address mixes shell metacharacters with a space and a trailing newline. Each touch would
    // create its marker file if a shell ever read the address.
    std::string address = "http://orlendar.example/a b;touch " + path("by_semicolon") + ";x=$(touch " +
                          path("by_substitution") + ")`touch " + path("by_backtick") + "`&y|z>" +
                          path("by_redirect") + " '\"*\n";
    EXPECT_EQ(1, vesk_http_fork(address.c_str()));
    // "1\n" followed by the exact address means one argument, passed byte for byte.
    EXPECT_EQ("1\n" + address, read_file(output));
    for (const char *name : {"by_semicolon", "by_substitution", "by_backtick", "by_redirect"})
        EXPECT_FALSE(exists_on_disk(path(name))) << name;
    // An empty log means success writes nothing there.
    EXPECT_EQ("", log_text());
}

TEST_F(HttpFork, ResultDependsOnHowTheBrowserEnded)
{
    struct ending_case {
        const char *ending;
        int result;
    };
    // Any exit status counts as a run and returns 1. Only death by a signal returns 0. $$ is the
    // script's own shell pid.
    const std::vector<ending_case> cases = {
        {"exit 0", 1},
        {"exit 3", 1},
        {"exit 255", 1},
        {"kill -TERM $$", 0},
        {"kill -KILL $$", 0},
    };
    for (const ending_case &test_case : cases) {
        SCOPED_TRACE(test_case.ending);
        install_browser(test_case.ending);
        // Removed first, so each read proves this case's browser ran.
        unlink(output.c_str());
        EXPECT_EQ(test_case.result, vesk_http_fork("http://orlendar.example/"));
        // It waited: the browser had run before the call came back.
        EXPECT_EQ("1\nhttp://orlendar.example/", read_file(output));
    }
    EXPECT_EQ("", log_text());
}

TEST_F(HttpFork, MissingBrowserReportsTheErrorNumber)
{
    // No firefox exists in browser_dir, so the start fails with ENOENT and the number is logged.
    EXPECT_EQ(0, vesk_http_fork("http://orlendar.example/"));
    EXPECT_TRUE(log_has_line("vesk_http_fork() failed with errno " + std::to_string(ENOENT) + "."));
}

TEST_F(HttpFork, AutomaticallyReapedBrowserCountsAsRun)
{
    install_browser("exit 0");
    // With SIGCHLD ignored, children are reaped automatically and cannot be waited for, yet the
    // call is still expected to return 1 and log nothing.
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(1, vesk_http_fork("http://orlendar.example/"));
    EXPECT_EQ("1\nhttp://orlendar.example/", read_file(output));
    EXPECT_EQ("", log_text());
}

TEST_F(HttpFork, MissingAddressStartsNothing)
{
    install_browser("exit 0");
    // A null address logs EINVAL, and the fake browser never runs, so no output file appears.
    EXPECT_EQ(0, vesk_http_fork(nullptr));
    EXPECT_FALSE(exists_on_disk(output));
    EXPECT_TRUE(log_has_line("vesk_http_fork() failed with errno " + std::to_string(EINVAL) + "."));
}

// ---------------------------------------------------------------------------
// getcwd, chdir and unlink

TEST_F(Files, WrappersBehaveLikeTheCLibrary)
{
    // vesk_chdir returns 0 here, and vesk_getcwd returns its buffer, just as chdir and getcwd do.
    ASSERT_EQ(0, vesk_chdir(work.c_str()));
    char directory[4096];
    ASSERT_EQ(directory, vesk_getcwd(directory, sizeof directory));
    char resolved[4096];
    // Compared against realpath because the scratch path may contain symbolic links that getcwd
    // resolves.
    ASSERT_NE(nullptr, realpath(work.c_str(), resolved));
    EXPECT_STREQ(resolved, directory);
    errno = 0;
    // A one-byte buffer cannot hold any absolute path, so the call is expected to return null with
    // ERANGE.
    EXPECT_EQ(nullptr, vesk_getcwd(directory, 1));
    EXPECT_EQ(ERANGE, errno);

    write_file(path("doomed"), "x");
    EXPECT_EQ(0, vesk_unlink("doomed"));  // relative to the new directory
    EXPECT_FALSE(exists_on_disk(path("doomed")));

    std::string missing_file = path("doomed");
    std::string missing_dir = path("nowhere");
    std::string a_file = path("a_file");
    write_file(a_file, "");
    struct failure_case {
        const char *name;
        std::function<int()> call;
        int error;
    };
    // The table keeps each call next to its expected errno.
    const std::vector<failure_case> failures = {
        {"unlink of a missing file", [&] { return vesk_unlink(missing_file.c_str()); }, ENOENT},
        {"unlink of a null path", [] { return vesk_unlink(nullptr); }, EFAULT},
        {"chdir to a missing directory", [&] { return vesk_chdir(missing_dir.c_str()); }, ENOENT},
        {"chdir to a file", [&] { return vesk_chdir(a_file.c_str()); }, ENOTDIR},
        {"chdir to a null path", [] { return vesk_chdir(nullptr); }, EFAULT},
    };
    for (const failure_case &failure : failures) {
        SCOPED_TRACE(failure.name);
        // Cleared before each call, so a leftover value cannot make a check pass.
        errno = 0;
        EXPECT_EQ(-1, failure.call());
        EXPECT_EQ(failure.error, errno);
    }
}

}  // namespace
