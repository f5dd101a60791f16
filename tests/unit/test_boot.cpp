// Boot selection: which installed images are candidates and in what order,
// the crash-detect marker and its skip rule, and real execs in forked
// children of an argument recorder installed as the game client images.
#include "common/scratch.h"

#include "launcher/boot.h"
#include "launcher/launcher_state.h"
#include "launcher/settings.h"

#include "support/env/config_directory.h"
#include "support/env/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;
using test::write_file;

const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Exit status of a child whose boot_newest_image returned.
constexpr int boot_returned = 42;

// Counts the failed parts recorded so far for the running test. run() calls this inside the forked
// child before and after the body, so only failures raised in that child decide its exit status;
// the parent sees nothing but that status.
int failed_part_count()
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int index = 0; index < result->total_part_count(); ++index)
        failed += result->GetTestPartResult(index).failed() ? 1 : 0;
    return failed;
}

// Masks with 07777 to drop the file-type bits and keep the permission, setuid, setgid and sticky
// bits. A path that cannot be stat'ed yields 0, which never equals an expected mode such as 0700.
mode_t permission_bits(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Uses lstat, so a dangling symlink still counts as present.
bool exists_on_disk(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// What record_args wrote: "argc=N" and "argv[i]=..." lines, then the rest.
std::string recorded_arguments(const std::string &record)
{
    // The recorder writes a "cwd=" line after the arguments. Cutting there leaves only the argc
    // and argv lines. Without such a line the whole record is returned, so a truncated record
    // still compares unequal.
    size_t end = record.find("cwd=");
    return end == std::string::npos ? record : record.substr(0, end);
}

// Expected arguments for a boot: argv[0] is the bare image name, not its path, then "-l" and a
// fixed version string. For "client_v102" this is
// "argc=3\nargv[0]=client_v102\nargv[1]=-l\nargv[2]=1.097-g64-rc2\n".
std::string boot_arguments(const std::string &name)
{
    return "argc=3\nargv[0]=" + name + "\nargv[1]=-l\nargv[2]=1.097-g64-rc2\n";
}

// Whether every text occurs in log, each after the one before.
::testing::AssertionResult log_holds_in_order(const std::string &log, const std::vector<std::string> &texts)
{
    // Each search starts just past the previous match, so {"a", "a"} needs two separate
    // occurrences and an earlier text found later in the log fails.
    size_t position = 0;
    for (const std::string &text : texts) {
        size_t found = log.find(text, position);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "'" << text << "' missing (in order) from log:\n" << log;
        position = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

// Set only by count_close inside forked children. The parent never calls the hook, so each child
// inherits 0 and a single boot is expected to raise it to exactly 1.
int close_hook_calls = 0;
void *close_hook_user_data = nullptr;

void count_close(void *user_data)
{
    ++close_hook_calls;
    close_hook_user_data = user_data;
}

// Each test gets its own scratch directory. Children set HOME to it, so the launcher's config
// directory resolves to scratch/.Orlendar and the executables directory lies beneath that.
class Boot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops before create_directories would build ".Orlendar/executables" relative to the
        // working directory.
        ASSERT_FALSE(scratch.path().empty());
        std::filesystem::create_directories(executables_directory());
    }

    std::string config_directory() const { return scratch / ".Orlendar"; }
    std::string executables_directory() const { return config_directory() + "/executables"; }
    std::string image_path(const std::string &name) const { return executables_directory() + "/" + name; }
    std::string manifest_file() const { return executables_directory() + "/update_manifest.lst"; }
    std::string marker_path() const { return config_directory() + "/bootname.txt"; }
    std::string log_path() const { return scratch / "log.txt"; }
    std::string record_path() const { return scratch / "record.txt"; }
    std::string log_text() const { return read_file(log_path()); }
    std::string record_text() const { return read_file(record_path()); }

    // A copy of the argument recorder as the image name.
    void install_image(const std::string &name, mode_t mode = 0755) const
    {
        // copy_file keeps the recorder's own mode, so the chmod afterwards sets the mode each test
        // asks for, for example 0644 to test the permission fix-up.
        std::filesystem::copy_file(HELPER_RECORD_ARGS, image_path(name),
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(image_path(name).c_str(), mode);
    }

    // A file that is no program: its exec fails.
    void install_broken_image(const std::string &name) const
    {
        // Carries the execute bit, but 200 'x' bytes form no program, so the launcher's exec
        // attempt fails and it moves on to the next candidate.
        write_file(image_path(name), std::string(200, 'x') + "\n");
        chmod(image_path(name).c_str(), 0755);
    }

    // The local manifest listing names in this order.
    void write_manifest(const std::vector<std::string> &names) const
    {
        // The comment and blank line check that such lines are skipped. Each entry is "hash size
        // name", and the name takes the rest of the line, which is why names with blanks survive.
        std::string content = "# local manifest\n\n";
        for (const std::string &name : names)
            content += hash + " " + std::to_string(1000) + " " + name + "\n";
        write_file(manifest_file(), content);
    }

    // One launcher run in a fresh process: HOME in the scratch directory, the
    // log captured at the given level, the paths built, the mode set, body.
    // Returns 0 when the child's own expectations held (or its exec'd image
    // succeeded), 1 when one failed, boot_returned when body asks for it.
    int run(const std::function<void()> &body, int level = 1, int beta = 0) const
    {
        // run_in_child forks. The lambda's references stay valid because the child holds a copy of
        // this process's memory.
        return run_in_child([&] {
            int before = failed_part_count();
            // HOME must be set before vesk_client_set_up_config_directory reads it.
            // RECORD_ARGS_OUTPUT is inherited across the exec and tells the recorder where to
            // write its record.
            setenv("HOME", scratch.path().c_str(), 1);
            setenv("RECORD_ARGS_OUTPUT", record_path().c_str(), 1);
            // A log file inherited from the parent is closed so that this run's messages land only
            // in the scratch log.
            if (vesk_client_debug_logfile_is_open())
                vesk_client_debug_logfile_close();
            vesk_client_set_debug_logfile_name(log_path().c_str());
            vesk_client_try_open_debug_logfile();
            // Config directory first, then build_launcher_paths, which derives the executables,
            // manifest and marker paths from it.
            ASSERT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
            build_launcher_paths();
            if (beta)
                set_beta_test_mode(1);
            // At level 1 the tests expect only failure and skip messages. Levels 2 and 3 add the
            // candidate names, the manifest count and the tried path.
            debug_level = level;
            body();
            // _exit skips atexit handlers and static destructors copied from the parent, so the
            // child cannot flush or tear down the parent's state.
            _exit(failed_part_count() > before ? 1 : 0);
        });
    }

    // Runs boot_newest_image in a child. Returns 0 when an image was started
    // and recorded its arguments, boot_returned when the boot came back.
    int boot(int level = 1, int beta = 0) const
    {
        // When boot_newest_image succeeds, the process is replaced by the recorder and its exit
        // status, 0, comes back. Only a boot that returns reaches _exit(boot_returned).
        return run(
            [] {
                boot_newest_image();
                _exit(boot_returned);
            },
            level, beta);
    }

    // Root of every path above. path() is checked in SetUp and handed to the child as HOME.
    scratch_dir scratch;
};

// ---------------------------------------------------------------------------
// Candidates

struct candidate_case {
    const char *title;
    std::vector<std::string> listed;     // manifest lines, in file order
    std::vector<std::string> installed;  // files in the executables directory
    // Nonzero turns on beta test mode in the child before candidates are built.
    int beta;
    std::vector<std::string> expected;   // candidates in boot order
};

// "%03d" zero-pads, so byte order matches numeric order from client_v000 to client_v099, and
// reversed() gives the expected boot order.
std::vector<std::string> numbered_names(int count)
{
    std::vector<std::string> names;
    for (int index = 0; index < count; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "client_v%03d", index);
        names.push_back(name);
    }
    return names;
}

// Takes the vector by value so callers can pass a temporary. The reversed copy is returned.
std::vector<std::string> reversed(std::vector<std::string> names)
{
    return {names.rbegin(), names.rend()};
}

TEST_F(Boot, CandidateTable)
{
    // Expected order is descending byte-wise: "client_v9" comes before "client_v10" because '9' >
    // '1', and "client_Beta_v3" sorts below "client_v2" because 'B' < 'v'. A name must be both
    // listed and installed. Names containing lowercase "beta" are dropped unless beta mode is on.
    // With beta on, "client_v102_beta" leads, which here also matches byte order. A repeated
    // manifest line yields a repeated candidate.
    const candidate_case cases[] = {
        {"two images, greatest name first", {"client_v101", "client_v102"}, {"client_v101", "client_v102"}, 0,
         {"client_v102", "client_v101"}},
        {"file order does not matter", {"client_v102", "client_v103", "client_v101"},
         {"client_v101", "client_v102", "client_v103"}, 0, {"client_v103", "client_v102", "client_v101"}},
        {"byte-wise, not numeric", {"client_v10", "client_v9"}, {"client_v10", "client_v9"}, 0,
         {"client_v9", "client_v10"}},
        {"normal mode leaves beta images out", {"client_v101", "client_v102_beta"}, {"client_v101", "client_v102_beta"},
         0, {"client_v101"}},
        {"beta test mode offers them first", {"client_v101", "client_v102_beta"}, {"client_v101", "client_v102_beta"},
         1, {"client_v102_beta", "client_v101"}},
        {"beta anywhere in the name", {"betaclient_v1", "client_v2", "client_v3-beta2"},
         {"betaclient_v1", "client_v2", "client_v3-beta2"}, 0, {"client_v2"}},
        {"a capital B does not exclude", {"client_Beta_v3", "client_v2"}, {"client_Beta_v3", "client_v2"}, 0,
         {"client_v2", "client_Beta_v3"}},
        {"only beta images in normal mode", {"client_beta1", "client_beta2"}, {"client_beta1", "client_beta2"}, 0, {}},
        {"listed but deleted", {"client_v101", "client_v102"}, {"client_v101"}, 0, {"client_v101"}},
        {"installed but not listed", {"client_v101"}, {"client_v101", "client_v102"}, 0, {"client_v101"}},
        {"nothing installed", {"client_v101", "client_v102"}, {}, 0, {}},
        {"empty manifest", {}, {"client_v101"}, 0, {}},
        {"names with blanks and subdirectories", {"game client v1", "bin/client_v2"},
         {"game client v1", "bin/client_v2"}, 0, {"game client v1", "bin/client_v2"}},
        {"a repeated name stays side by side", {"client_v1", "client_v2", "client_v1"}, {"client_v1", "client_v2"},
         0, {"client_v2", "client_v1", "client_v1"}},
        {"more names than the list keeps inline", numbered_names(100), numbered_names(100), 0,
         reversed(numbered_names(100))},
    };
    for (const candidate_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        // Every case starts from an empty executables directory. The "bin" subdirectory lets
        // "bin/client_v2" be installed.
        std::filesystem::remove_all(executables_directory());
        std::filesystem::create_directories(executables_directory() + "/bin");
        for (const std::string &name : test_case.installed)
            install_image(name);
        write_manifest(test_case.listed);

        EXPECT_EQ(0, run(
                         [&] {
                             boot_candidates candidates;
                             // The returned count and get_count() are both checked against the
                             // expected list's size.
                             int count = build_boot_candidates(candidates);
                             std::vector<std::string> names;
                             for (int index = 0; index < candidates.get_count(); ++index)
                                 names.push_back(candidates.get_name(index));
                             EXPECT_EQ(test_case.expected, names);
                             EXPECT_EQ(static_cast<int>(test_case.expected.size()), count);
                         },
                         1, test_case.beta));
    }
}

TEST_F(Boot, BrokenOrMissingManifestGivesNoCandidates)
{
    install_image("client_v101");
    install_image("client_v102");
    // The last case shows one bad line rejects the whole manifest, even after a valid entry,
    // leaving no candidates although both images are installed.
    const struct {
        const char *title;
        const char *content;  // nullptr: no manifest file
    } cases[] = {
        {"no manifest", nullptr},
        {"empty file", ""},
        {"comments only", "# nothing here\n\n"},
        {"a syntax error after a good line",
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef 1000 client_v101\n"
         "not a manifest line\n"},
    };
    for (const auto &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        // unlink of a missing manifest just fails, which is fine for the first case.
        unlink(manifest_file().c_str());
        if (test_case.content != nullptr)
            write_file(manifest_file(), test_case.content);
        EXPECT_EQ(0, run([] {
            boot_candidates candidates;
            EXPECT_EQ(0, build_boot_candidates(candidates));
            EXPECT_EQ(0, candidates.get_count());
        }));
    }
}

TEST_F(Boot, ListedDirectoryIsNoCandidate)
{
    // A directory at a listed name exists but is not taken as a candidate, leaving only
    // client_v101.
    std::filesystem::create_directories(image_path("client_v102"));
    install_image("client_v101");
    write_manifest({"client_v101", "client_v102"});
    EXPECT_EQ(0, run([] {
        boot_candidates candidates;
        ASSERT_EQ(1, build_boot_candidates(candidates));
        EXPECT_STREQ("client_v101", candidates.get_name(0));
    }));
}

// ---------------------------------------------------------------------------
// The marker

TEST_F(Boot, CrashDetectFileHoldsTheNameAndALineFeed)
{
    // The old content is longer than the new name, so the expectation below proves the file is
    // truncated rather than overwritten in place.
    write_file(marker_path(), "a much longer name than the next one\nand a second line\n");
    EXPECT_EQ(0, run([] { EXPECT_EQ(1, write_crash_detect_file("client_v102")); }));
    EXPECT_EQ("client_v102\n", read_file(marker_path()));
    EXPECT_EQ("", log_text());
}

TEST_F(Boot, CrashDetectFileThatCannotBeOpenedIsLogged)
{
    // A directory at the marker path makes opening it for writing fail. The call then returns 0
    // and logs the path.
    ASSERT_EQ(0, mkdir(marker_path().c_str(), 0700));
    EXPECT_EQ(0, run([] { EXPECT_EQ(0, write_crash_detect_file("client_v102")); }));
    EXPECT_EQ("write_crash_detect_file(), unable to open file '" + marker_path() + "' for writing.\n", log_text());
}

// ---------------------------------------------------------------------------
// Booting

TEST_F(Boot, NewestImageIsBootedWithItsArguments)
{
    install_image("client_v101");
    install_image("client_v102");
    write_manifest({"client_v101", "client_v102"});

    // Status 0 means the recorder ran, and the marker already names the image because it is
    // written before the exec.
    ASSERT_EQ(0, boot());
    EXPECT_EQ(boot_arguments("client_v102"), recorded_arguments(record_text()));
    EXPECT_EQ("client_v102\n", read_file(marker_path()));
    EXPECT_EQ("", log_text());
}

TEST_F(Boot, DetailedLevelsListTheCandidatesAndThePath)
{
    install_image("client_v101");
    install_image("client_v102");
    write_manifest({"client_v101", "client_v102"});

    // Level 3 adds the manifest count and the full path tried, both checked in order around the
    // candidate names.
    ASSERT_EQ(0, boot(3));
    EXPECT_EQ(boot_arguments("client_v102"), recorded_arguments(record_text()));
    EXPECT_TRUE(log_holds_in_order(log_text(), {
                                                   "Loaded 2 entries from current manifest file '" +
                                                       executables_directory() + "/update_manifest.lst'.\n",
                                                   "Got executable filename 'client_v102'.\n",
                                                   "Got executable filename 'client_v101'.\n",
                                                   "Trying executable '" + image_path("client_v102") + "'.\n",
                                               }));

    // Level 2 lists the names but neither the count nor the path.
    unlink(log_path().c_str());
    // The first boot left client_v102 in the marker. Without removing it, the second boot would
    // skip client_v102 as a failed boot.
    unlink(marker_path().c_str());
    ASSERT_EQ(0, boot(2));
    // Exact equality shows level 2 adds only the names and nothing else.
    EXPECT_EQ("Got executable filename 'client_v102'.\nGot executable filename 'client_v101'.\n", log_text());
}

// booted is the image expected to start; log is the exact level-1 log.
struct marker_case {
    const char *title;
    const char *marker;  // nullptr: no marker file
    std::vector<std::string> installed;
    int beta;
    std::string booted;
    std::string log;
};

TEST_F(Boot, MarkerTable)
{
    // Marker matching ignores a trailing LF or CRLF, reads only the first line, and compares the
    // whole name case-sensitively. A skip happens only when the marked image is the next one to
    // try: in the three-image case client_v103 starts first, so no message appears. A marked image
    // that this mode leaves out is no candidate, so nothing is logged. When the marked image is
    // the only one, it is retried.
    const marker_case cases[] = {
        {"no marker", nullptr, {"client_v101", "client_v102"}, 0, "client_v102", ""},
        {"empty marker is no previous boot", "", {"client_v101", "client_v102"}, 0, "client_v102", ""},
        {"marker naming the newest", "client_v102\n", {"client_v101", "client_v102"}, 0, "client_v101",
         "Previous boot of image 'client_v102' failed.\nSkipping, will try older images.\n"},
        {"marker without its line feed", "client_v102", {"client_v101", "client_v102"}, 0, "client_v101",
         "Previous boot of image 'client_v102' failed.\nSkipping, will try older images.\n"},
        {"marker with carriage return and line feed", "client_v102\r\n", {"client_v101", "client_v102"}, 0,
         "client_v101", "Previous boot of image 'client_v102' failed.\nSkipping, will try older images.\n"},
        {"only the first line counts", "client_v100\nclient_v102\n", {"client_v101", "client_v102"}, 0, "client_v102",
         ""},
        {"marker naming the older one skips nothing", "client_v101\n", {"client_v101", "client_v102"}, 0,
         "client_v102", ""},
        {"middle of three skipped only when it comes up", "client_v102\n",
         {"client_v101", "client_v102", "client_v103"}, 0, "client_v103", ""},
        {"comparison is case-sensitive", "CLIENT_V102\n", {"client_v101", "client_v102"}, 0, "client_v102", ""},
        {"comparison is of the whole name", "client_v10\n", {"client_v101", "client_v102"}, 0, "client_v102", ""},
        {"only image and marked: retried", "client_v101\n", {"client_v101"}, 0, "client_v101",
         "Previous boot of image 'client_v101' failed.\nNo other images, retrying.\n"},
        {"marker naming an image this mode leaves out", "client_v102_beta\n", {"client_v101", "client_v102_beta"}, 0,
         "client_v101", ""},
        {"beta test mode boots the beta image first", nullptr, {"client_v101", "client_v102_beta"}, 1,
         "client_v102_beta", ""},
        {"beta test mode with the beta image marked", "client_v102_beta\n", {"client_v101", "client_v102_beta"}, 1,
         "client_v101", "Previous boot of image 'client_v102_beta' failed.\nSkipping, will try older images.\n"},
    };
    for (const marker_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        std::filesystem::remove_all(executables_directory());
        std::filesystem::create_directories(executables_directory());
        for (const std::string &name : test_case.installed)
            install_image(name);
        // Listing exactly the installed images keeps the marker the only thing that varies.
        write_manifest(test_case.installed);
        // Marker, log and record are reset so no case sees a previous case's boot.
        unlink(marker_path().c_str());
        if (test_case.marker != nullptr)
            write_file(marker_path(), test_case.marker);
        unlink(log_path().c_str());
        unlink(record_path().c_str());

        ASSERT_EQ(0, boot(1, test_case.beta));
        EXPECT_EQ(boot_arguments(test_case.booted), recorded_arguments(record_text()));
        // After the boot the marker names the image that actually started, for example client_v101
        // when client_v102 was skipped.
        EXPECT_EQ(test_case.booted + "\n", read_file(marker_path()));
        EXPECT_EQ(test_case.log, log_text());
    }
}

TEST_F(Boot, ImageWithoutExecutePermissionIsMadeExecutable)
{
    // Installed 0644. After the boot its mode is expected to be 0700, owner read, write and
    // execute only, with the group and other read bits gone.
    install_image("client_v101", 0644);
    write_manifest({"client_v101"});
    ASSERT_EQ(0, boot());
    EXPECT_EQ(boot_arguments("client_v101"), recorded_arguments(record_text()));
    EXPECT_EQ(0700u, permission_bits(image_path("client_v101")));
}

TEST_F(Boot, UnwritableMarkerStillBoots)
{
    // The marker cannot be written, yet the boot still goes ahead; the only trace is the logged
    // open failure.
    ASSERT_EQ(0, mkdir(marker_path().c_str(), 0700));
    install_image("client_v101");
    write_manifest({"client_v101"});
    ASSERT_EQ(0, boot());
    EXPECT_EQ(boot_arguments("client_v101"), recorded_arguments(record_text()));
    EXPECT_EQ("write_crash_detect_file(), unable to open file '" + marker_path() + "' for writing.\n", log_text());
}

TEST_F(Boot, FailedImageGivesWayToTheNextAndTheMarkerFollows)
{
    // client_v102 sorts first but cannot run; the fallback to client_v101 must succeed.
    install_broken_image("client_v102");
    install_image("client_v101");
    write_manifest({"client_v101", "client_v102"});

    ASSERT_EQ(0, boot());
    EXPECT_EQ(boot_arguments("client_v101"), recorded_arguments(record_text()));
    // Rewritten before the second attempt: it names the image that started.
    EXPECT_EQ("client_v101\n", read_file(marker_path()));
    EXPECT_TRUE(log_holds_in_order(log_text(), {"Error in vesk_boot_exec(), exec failed.",
                                                "Boot exec for filename '" + image_path("client_v102") +
                                                    "' failed.\nTrying next in line.\n"}));
    // The "Sorry" report belongs only to the case where every candidate fails.
    EXPECT_EQ(std::string::npos, log_text().find("Sorry"));
}

TEST_F(Boot, AllImagesFailingIsReportedAndRetriedWithTheNewMarker)
{
    install_broken_image("client_v101");
    install_broken_image("client_v102");
    install_broken_image("client_v103");
    write_manifest({"client_v101", "client_v102", "client_v103"});
    // Trace: the first call skips the marked client_v103, then client_v102 and client_v101 fail,
    // so the marker ends on client_v101. The second call tries client_v103 and client_v102, which
    // both fail, then skips the marked client_v101, leaving the marker on client_v102, the last
    // one tried. Both calls return because no exec succeeds.
    write_file(marker_path(), "client_v103\n");

    const std::string sorry = "Sorry, no valid executables found - cannot start game.\n"
                              "If this message continues to occur, please notify the game admin.\n";
    auto failed = [&](const std::string &name) {
        return "Boot exec for filename '" + image_path(name) + "' failed.\nTrying next in line.\n";
    };
    EXPECT_EQ(0, run([&] {
        // First tick: the marked newest is skipped, the others fail.
        boot_newest_image();
        EXPECT_EQ("client_v101\n", read_file(marker_path()));
        // Next tick: the marker now names the last one tried.
        boot_newest_image();
        EXPECT_EQ("client_v102\n", read_file(marker_path()));
    }));
    EXPECT_TRUE(log_holds_in_order(log_text(), {
                                                   "Previous boot of image 'client_v103' failed.\n"
                                                   "Skipping, will try older images.\n",
                                                   failed("client_v102"),
                                                   failed("client_v101"),
                                                   sorry,
                                                   failed("client_v103"),
                                                   failed("client_v102"),
                                                   "Previous boot of image 'client_v101' failed.\n"
                                                   "Skipping, will try older images.\n",
                                                   sorry,
                                               }));
    // No image ever started, so the recorder never wrote its record.
    EXPECT_FALSE(exists_on_disk(record_path()));
}

TEST_F(Boot, NothingToBootClosesTheWindow)
{
    // The report is framed by blank lines, and the log is expected to hold nothing else.
    const std::string nothing = "\n"
                                "Sorry, no executables found - cannot start game.\n"
                                "This launcher will attempt to download one if you restart it.\n"
                                "If this message continues to occur, please notify the game admin.\n"
                                "\n";
    const struct {
        const char *title;
        const char *manifest;  // nullptr: no manifest
    } cases[] = {{"no manifest", nullptr}, {"empty manifest", ""}};
    for (const auto &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        unlink(manifest_file().c_str());
        if (test_case.manifest != nullptr)
            write_file(manifest_file(), test_case.manifest);
        unlink(log_path().c_str());
        // A preset marker that is expected unchanged afterwards: with nothing to boot, the marker
        // is neither read into a skip message nor rewritten.
        write_file(marker_path(), "client_v101\n");

        // Its address is the user data the hook must get back unchanged.
        int window = 0;
        EXPECT_EQ(0, run([&] {
            // The hook is installed in the child, so the counts checked below are the child's
            // copies.
            set_boot_close_window_hook(count_close, &window);
            boot_newest_image();
            EXPECT_EQ(1, close_hook_calls);
            EXPECT_EQ(&window, close_hook_user_data);
        }));
        EXPECT_EQ(nothing, log_text());
        EXPECT_EQ("client_v101\n", read_file(marker_path()));
    }
}

TEST_F(Boot, NothingToBootWithoutHookOnlyLogs)
{
    // Only a beta image in normal mode leaves no candidates. Without a hook, boot_newest_image
    // returns, no marker is created and nothing is recorded.
    install_image("client_v101_beta");
    write_manifest({"client_v101_beta"});
    EXPECT_EQ(boot_returned, boot());
    EXPECT_NE(std::string::npos, log_text().find("Sorry, no executables found - cannot start game.\n"));
    EXPECT_FALSE(exists_on_disk(marker_path()));
    EXPECT_FALSE(exists_on_disk(record_path()));
}

TEST_F(Boot, HookIsNotCalledWhenImagesFail)
{
    // Here a candidate exists but its exec fails. That is the "no valid executables" path, and on
    // it the close-window hook stays uncalled.
    install_broken_image("client_v101");
    write_manifest({"client_v101"});
    EXPECT_EQ(0, run([] {
        int window = 0;
        set_boot_close_window_hook(count_close, &window);
        boot_newest_image();
        EXPECT_EQ(0, close_hook_calls);
    }));
}

} // namespace
