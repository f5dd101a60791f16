// Choosing the configuration directory: the four candidates in order, with
// fallbacks that hold even for root (a candidate blocked by a regular file).
#include "common/scratch.h"

#include "support/env/config_directory.h"
#include "support/env/debug_log.h"

#include <sys/stat.h>

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;
using test::write_file;

// Each case runs in a child with a fresh process state, the log in a file
// at trace level, HOME as given (nullptr unsets it) and cwd in the scratch.
int set_up_in_child(const scratch_dir &scratch, const char *home, const char *base,
                    const std::function<void(int)> &check)
{
    // The lambda runs inside the child and captures by reference, so check and its EXPECTs act on
    // the child's process state; each caller then expects run_in_child to return 0.
    return run_in_child([&] {
        vesk_client_set_debug_logfile_name((scratch / "log.txt").c_str());
        debug_level = 3;
        if (home)
            setenv("HOME", home, 1);
        else
            unsetenv("HOME");
        // Moving into the scratch makes the two relative candidates, ".base" and the bare base
        // name, resolve inside the scratch, where the tests plant blockers and later look for the
        // created directory.
        ASSERT_EQ(0, chdir(scratch.path().c_str()));
        // The set-up result (1 for success, 0 for failure in these tests) goes to check while
        // still in the child, so check can query the chosen directory in the same process.
        check(vesk_client_set_up_config_directory(base));
    });
}

std::string unique_base()
{
    // The pid keeps the name distinct per run because one candidate lives in the shared /tmp,
    // where a leftover entry from another run would change which candidate wins; pid 4242 gives
    // "OrlendarTest4242".
    return "OrlendarTest" + std::to_string(getpid());
}

TEST(ConfigDirectory, HomeCandidateIsCreatedPrivate)
{
    scratch_dir scratch;
    std::string home = scratch / "home";
    // Mode 0755 leaves the home writable by its owner, so the first candidate, home +
    // "/.Orlendar", can be created.
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    EXPECT_EQ(0, set_up_in_child(scratch, home.c_str(), "Orlendar", [&](int result) {
        EXPECT_EQ(1, result);
        EXPECT_EQ(home + "/.Orlendar", vesk_client_get_config_directory());
    }));
    struct stat info {};
    ASSERT_EQ(0, stat((home + "/.Orlendar").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 0777 drops the file-type bits from st_mode, so only the permission bits are
    // compared with owner-only 0700.
    EXPECT_EQ(0700u, info.st_mode & 0777);
    std::string log = read_file(scratch / "log.txt");
    // A successful check line ends right after the path, without the " [FAIL]" suffix that later
    // tests expect for blocked candidates.
    EXPECT_NE(std::string::npos, log.find("Checking config directory: " + home + "/.Orlendar\n"));
    EXPECT_NE(std::string::npos,
              log.find("vesk_client_set_up_config_directory() - got final config directory '" + home +
                       "/.Orlendar'\n"));
}

TEST(ConfigDirectory, CandidatesAreTriedInOrder)
{
    // HOME is a regular file, ".base" in the working directory and
    // "/tmp/base" are regular files: only the bare relative name is left.
    scratch_dir scratch;
    std::string base = unique_base();
    std::string home_file = scratch / "home-is-a-file";
    write_file(home_file, "");
    write_file(scratch / ("." + base), "");
    // This blocker sits outside the scratch, so the parent removes it itself after the child
    // returns.
    std::string tmp_blocker = "/tmp/" + base;
    write_file(tmp_blocker, "");
    EXPECT_EQ(0, set_up_in_child(scratch, home_file.c_str(), base.c_str(), [&](int result) {
        EXPECT_EQ(1, result);
        // The fourth candidate is kept exactly as given, with no working-directory prefix.
        EXPECT_EQ(base, vesk_client_get_config_directory()); // stays relative
    }));
    unlink(tmp_blocker.c_str());
    std::string log = read_file(scratch / "log.txt");
    // The four lines are searched as one string, so a candidate skipped, repeated or tried out of
    // order makes the find fail and prints the whole log.
    std::string expected = "Checking config directory: " + home_file + "/." + base + " [FAIL]\n" +
                           "Checking config directory: ." + base + " [FAIL]\n" +
                           "Checking config directory: /tmp/" + base + " [FAIL]\n" +
                           "Checking config directory: " + base + "\n";
    EXPECT_NE(std::string::npos, log.find(expected)) << log;
    // The bare-name candidate was created as a real directory inside the scratch, the child's
    // working directory.
    EXPECT_TRUE(S_ISDIR([&] {
        struct stat info {};
        stat((scratch / base).c_str(), &info);
        return info.st_mode;
    }()));
}

TEST(ConfigDirectory, SecondCandidateWhenHomeIsUnusable)
{
    scratch_dir scratch;
    std::string home_file = scratch / "home-is-a-file";
    write_file(home_file, "");
    // Only HOME is blocked here, so ".Orlendar" in the working directory is created and returned
    // as a relative path.
    EXPECT_EQ(0, set_up_in_child(scratch, home_file.c_str(), "Orlendar", [&](int result) {
        EXPECT_EQ(1, result);
        EXPECT_STREQ(".Orlendar", vesk_client_get_config_directory());
    }));
}

TEST(ConfigDirectory, ReadOnlyHomeFallsBackToWorkingDirectory)
{
    // Permission bits do not stop root, so a root test run checks this as
    // the unprivileged user "nobody".
    scratch_dir scratch;
    std::string home = scratch / "home";
    // Mode 0555 makes the home readable and searchable but not writable, so the first candidate
    // cannot be created inside it.
    ASSERT_EQ(0, mkdir(home.c_str(), 0555));
    // The scratch is opened to everyone so that, after the drop to 65534, the child can still
    // create ".Orlendar" and write the log there.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0777));
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_debug_logfile_name((scratch / "log.txt").c_str());
        // The log file is opened before any privilege drop, so whether logging works does not
        // depend on what the lower uid may create.
        vesk_client_try_open_debug_logfile();
        if (geteuid() == 0) {
            // The group must be changed first: once the uid is no longer root, setgid would no
            // longer be permitted.
            ASSERT_EQ(0, setgid(65534));
            ASSERT_EQ(0, setuid(65534));
        }
        setenv("HOME", home.c_str(), 1);
        ASSERT_EQ(0, chdir(scratch.path().c_str()));
        EXPECT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
        EXPECT_STREQ(".Orlendar", vesk_client_get_config_directory());
    }));
    // Back in the parent, the read-only home must have gained no ".Orlendar" entry.
    EXPECT_NE(0, access((home + "/.Orlendar").c_str(), F_OK));
}

TEST(ConfigDirectory, MissingHomeFailsWithoutTryingOthers)
{
    scratch_dir scratch;
    std::string base = unique_base();
    EXPECT_EQ(0, set_up_in_child(scratch, nullptr, base.c_str(), [&](int result) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(nullptr, vesk_client_get_config_directory());
    }));
    std::string log = read_file(scratch / "log.txt");
    EXPECT_NE(std::string::npos, log.find("Error in vesk_client_set_up_config_directory(), unable to fetch home "
                                          "directory - please set HOME environment variable and restart.\n"));
    // No candidate line at all: a missing HOME stops set-up before the working directory or /tmp
    // is tried.
    EXPECT_EQ(std::string::npos, log.find("Checking config directory"));
    // Neither fallback location may have been created as a side effect.
    EXPECT_NE(0, access(("/tmp/" + base).c_str(), F_OK));
    EXPECT_NE(0, access((scratch / ("." + base)).c_str(), F_OK));
}

TEST(ConfigDirectory, GivesUpWhenNoCandidateIsWriteable)
{
    scratch_dir scratch;
    std::string base = unique_base();
    std::string home_file = scratch / "home-is-a-file";
    write_file(home_file, "");
    write_file(scratch / ("." + base), "");
    // With the bare name also blocked, all four candidates are regular files and set-up must fail.
    write_file(scratch / base, "");
    std::string tmp_blocker = "/tmp/" + base;
    write_file(tmp_blocker, "");
    EXPECT_EQ(0, set_up_in_child(scratch, home_file.c_str(), base.c_str(), [&](int result) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(nullptr, vesk_client_get_config_directory());
    }));
    unlink(tmp_blocker.c_str());
    std::string log = read_file(scratch / "log.txt");
    EXPECT_NE(std::string::npos,
              log.find("vesk_client_set_up_config_directory() - Giving up.  Cannot create config directory.\n"));
}

TEST(ConfigDirectory, SecondSetUpReplacesAndReports)
{
    scratch_dir scratch;
    std::string home = scratch / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    EXPECT_EQ(0, set_up_in_child(scratch, home.c_str(), "First", [&](int result) {
        EXPECT_EQ(1, result);
        // A second set-up with a new base still returns 1 and switches to the new directory, even
        // though it logs the error checked below.
        EXPECT_EQ(1, vesk_client_set_up_config_directory("Second"));
        EXPECT_EQ(home + "/.Second", vesk_client_get_config_directory());
        // A null base returns 0 and leaves the directory chosen by the previous call in place.
        EXPECT_EQ(0, vesk_client_set_up_config_directory(nullptr));
        EXPECT_EQ(home + "/.Second", vesk_client_get_config_directory());
    }));
    std::string log = read_file(scratch / "log.txt");
    // The message names the old full path but only the new base name, not the full new path.
    EXPECT_NE(std::string::npos,
              log.find("Error in vesk_client_set_up_config_directory(), attempt to change config directory path "
                       "after initial configuration.\nOld path '" +
                       home + "/.First', new base name 'Second'\n"));
}

TEST(ConfigDirectory, ChangeIntoTheDirectory)
{
    scratch_dir scratch;
    std::string home = scratch / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    EXPECT_EQ(0, set_up_in_child(scratch, home.c_str(), "Orlendar", [&](int result) {
        ASSERT_EQ(1, result);
        // On success the process working directory becomes the selected config directory, checked
        // through getcwd.
        EXPECT_EQ(1, vesk_client_cd_to_config_directory());
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        EXPECT_EQ(home + "/.Orlendar", cwd);
        // The directory vanishes: the change fails and says why.
        ASSERT_EQ(0, rmdir((home + "/.Orlendar").c_str()));
        // With the directory removed the change returns 0 and logs "does not exist".
        EXPECT_EQ(0, vesk_client_cd_to_config_directory());
        // A regular file under the same name then yields the "not a directory" message; both
        // messages must appear as adjacent lines in this order.
        write_file(home + "/.Orlendar", "");
        EXPECT_EQ(0, vesk_client_cd_to_config_directory());
    }));
    std::string log = read_file(scratch / "log.txt");
    EXPECT_NE(std::string::npos,
              log.find("Error in vesk_client_cd_to_config_directory(), target path does not exist.\n"
                       "Error in vesk_client_cd_to_config_directory(), target path is not a directory.\n"));
}

TEST(ConfigDirectory, NothingSelectedCannotChangeDirectory)
{
    // A fresh child has done no set-up, so no directory is selected and the change returns 0.
    EXPECT_EQ(0, run_in_child([] { EXPECT_EQ(0, vesk_client_cd_to_config_directory()); }));
}

} // namespace
