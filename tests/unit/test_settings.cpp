// launcher.cfg: the six lines written for a missing file, what a load keeps
// from files of every shape (other versions, capitals, repeats, unknown and
// broken content), when a load or a mode change rewrites the file and when it
// does not, and the save that never harms the old file.
#include "common/scratch.h"

#include "launcher/launcher_state.h"
#include "launcher/settings.h"

#include "support/env/config_directory.h"
#include "support/env/debug_log.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;
using test::write_file;

// Every accepted file must open with this exact first line. The load table shows that a file
// without it, a declaration lacking the encoding, or an empty file is refused as a whole: beta
// ends at 0, no version is stored, and the file is rewritten.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// The file as this launcher writes it.
std::string written_file(int mode)
{
    // These are the exact bytes every rewrite must produce, compared whole. Only the mode digit
    // varies, the version is always "1.097-g64-rc2", and the file ends with an empty line, so
    // written_file(1) and written_file(0) differ by one character.
    return declaration + "<launcher_config>\n"
                         "  <launcher_version>1.097-g64-rc2</launcher_version>\n"
                         "  <beta_test_enable>" +
           std::to_string(mode) +
           "</beta_test_enable>\n"
           "</launcher_config>\n"
           "\n";
}

// A file of the right shape with any version and beta text.
std::string settings_file(const std::string &version, const std::string &beta)
{
    // Unlike written_file, this text has no trailing empty line. So even settings_file(current,
    // "1") never equals written_file(1), and a rewrite of such content always shows in the bytes.
    // Cases that need no declaration strip it with substr(declaration.size()).
    return declaration + "<launcher_config>\n  <launcher_version>" + version +
           "</launcher_version>\n  <beta_test_enable>" + beta + "</beta_test_enable>\n</launcher_config>\n";
}

// Identity of the file on disk: a save replaces the file by a rename, so a
// new inode number tells a rewrite even when the bytes are the same.
ino_t inode_of(const std::string &path)
{
    // lstat does not follow a symbolic link, so the identity is that of the name itself.
    struct stat status;
    // A path that cannot be examined gives 0, so two missing files compare equal.
    if (lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_ino;
}

bool exists_on_disk(const std::string &path)
{
    struct stat status;
    // Because lstat is used, a symbolic link whose target is missing still counts as present.
    return lstat(path.c_str(), &status) == 0;
}

int failed_part_count()
{
    // The current test's result also holds failures recorded before this point, which is why
    // run_isolated works with a difference rather than the raw count.
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int index = 0; index < result->total_part_count(); ++index)
        failed += result->GetTestPartResult(index).failed() ? 1 : 0;
    return failed;
}

// run_in_child whose status counts only the child's own failures, so that
// one failed case of a table does not fail every case after it.
int run_isolated(const std::function<void()> &body)
{
    return run_in_child([&] {
        // Taken at the start of the child, so failures already recorded by earlier rows of a table
        // are not counted again.
        int before = failed_part_count();
        body();
        // _exit ends the child with the verdict directly, without running atexit handlers or
        // flushing stdio. The status is 1 only when the body added at least one failure.
        _exit(failed_part_count() > before ? 1 : 0);
    });
}

// Each test gets its own scratch directory and, inside it, the .Orlendar directory. The parent
// test and every child run share that directory, so files written by one run are what the next run
// loads.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path below is built from scratch.path(), so an empty one stops the test here.
        ASSERT_FALSE(scratch.path().empty());
        // mkdir returns nonzero when the directory already exists, so a scratch directory that is
        // not fresh fails here. Creating it up front means the tests deal only with launcher.cfg
        // and its temporary file.
        ASSERT_EQ(0, mkdir(config_directory().c_str(), 0700));
    }

    // The tests expect vesk_client_set_up_config_directory("Orlendar"), with HOME set to the
    // scratch directory, to select this directory.
    std::string config_directory() const { return scratch / ".Orlendar"; }
    std::string config_path() const { return config_directory() + "/launcher.cfg"; }
    // Every save test checks that this path is gone afterwards, whether the save succeeded or
    // failed.
    std::string temporary_path() const { return config_path() + ".tmp"; }
    std::string log_path() const { return scratch / "log.txt"; }
    // Several tests compare the whole log text, so any extra line written at level 1 breaks them.
    std::string log_text() const { return read_file(log_path()); }

    // One launcher start in a fresh process: HOME in the scratch directory,
    // the log captured, the configuration directory selected, then body.
    // Returns the child's exit status (0 when every expectation held).
    int run(const std::function<void()> &body, int level = 1) const
    {
        // The launcher state set in one run does not carry into the next run. A second start
        // therefore sees only what the first one left on disk.
        return run_isolated([&] {
            setenv("HOME", scratch.path().c_str(), 1);
            // A log file that is already open is closed first, so that only this start's lines
            // land in log.txt.
            if (vesk_client_debug_logfile_is_open())
                vesk_client_debug_logfile_close();
            vesk_client_set_debug_logfile_name(log_path().c_str());
            vesk_client_try_open_debug_logfile();
            // HOME is set before this call, so the directory resolves under the scratch directory.
            // The call returns 1 on success.
            ASSERT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
            build_launcher_paths();
            // The default level 1 writes only the error and warning lines. Level 3 adds the
            // tracing lines that TracingLevelNamesTheFileAndTheSave looks for.
            debug_level = level;
            body();
        });
    }

    // Owned by the fixture for one test. Every path above is built from it.
    scratch_dir scratch;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(Settings, MissingFileIsCreatedWithTheSixLines)
{
    // No launcher.cfg exists yet, only the empty configuration directory.
    EXPECT_EQ(0, run([] {
        load_system_config_file();
        EXPECT_EQ(0, get_beta_test_mode());
        // No version is stored, yet the file that gets written holds the current version. A
        // missing version counts as "not this launcher's", which triggers the rewrite.
        EXPECT_EQ(nullptr, get_stored_launcher_version());
    }));
    EXPECT_EQ(written_file(0), read_file(config_path()));
    // At level 1 the failed open is the only line logged. The save that follows is not traced.
    EXPECT_EQ("Unable to load system config - cannot open config file '" + config_path() + "'.\n", log_text());
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(exists_on_disk(temporary_path()));
}

TEST_F(Settings, TracingLevelNamesTheFileAndTheSave)
{
    EXPECT_EQ(0, run([] { load_system_config_file(); }, 3));
    std::string log = log_text();
    size_t using_name = log.find("load_system_config_file() - using core config file name '" + config_path() + "'.\n");
    size_t cannot_open = log.find("Unable to load system config - cannot open config file '" + config_path() + "'.\n");
    size_t saving = log.find("Saving system config to file '" + config_path() + "'.\n");
    ASSERT_NE(std::string::npos, using_name) << log;
    ASSERT_NE(std::string::npos, cannot_open) << log;
    ASSERT_NE(std::string::npos, saving) << log;
    // Order matters here: the file name is traced first, then the failed open, and the save comes
    // only after it.
    EXPECT_LT(using_name, cannot_open);
    EXPECT_LT(cannot_open, saving);
}

// rewritten true means the file must afterwards equal written_file(expected_mode). False means the
// bytes and the inode must both be unchanged.
struct load_case {
    const char *title;
    std::string content;
    int expected_mode;
    const char *expected_version;  // nullptr: no version found
    bool rewritten;
    const char *log_has;           // a text the log must hold, or nullptr
    const char *log_lacks;         // a text the log must not hold, or nullptr
};

// The table records these rules. A later element of the same name overrides an earlier one. Tags
// match case-insensitively by their first word only. A non-number beta value reads as 0 and is
// logged. Unknown top-level tags are logged with their full text and skipped together with their
// content, while unknown children are skipped silently. The file is rewritten whenever the final
// version is missing or differs from the current one as a whole text, keeping the beta value that
// was read.
std::vector<load_case> load_cases()
{
    // This is the same version that written_file writes. Rows whose version equals it keep their
    // file untouched.
    const std::string current = "1.097-g64-rc2";
    return {
        {"current version and beta on, children in another order and layout",
         declaration + "<launcher_config><beta_test_enable>1</beta_test_enable>"
                       "<launcher_version>1.097-g64-rc2</launcher_version></launcher_config>",
         1, "1.097-g64-rc2", false, nullptr, "unknown tag"},
        {"another version: beta mode kept, file rewritten", settings_file("1.050-g64-rc1", "1"), 1, "1.050-g64-rc1",
         true, nullptr, nullptr},
        {"yes as beta value with the current version", settings_file(current, "yes"), 0, "1.097-g64-rc2", false,
         "non-number", nullptr},
        {"yes as beta value with another version", settings_file("1.000", "yes"), 0, "1.000", true, "non-number",
         nullptr},
        {"tags in capitals",
         declaration + "<LAUNCHER_CONFIG>\n  <LAUNCHER_VERSION>1.097-g64-rc2</LAUNCHER_VERSION>\n"
                       "  <BETA_TEST_ENABLE>1</BETA_TEST_ENABLE>\n</LAUNCHER_CONFIG>\n",
         1, "1.097-g64-rc2", false, nullptr, "unknown tag"},
        {"two beta elements, the second one off",
         declaration + "<launcher_config><launcher_version>1.097-g64-rc2</launcher_version>"
                       "<beta_test_enable>1</beta_test_enable><beta_test_enable>0</beta_test_enable>"
                       "</launcher_config>",
         0, "1.097-g64-rc2", false, nullptr, nullptr},
        {"two beta elements, the second one on",
         declaration + "<launcher_config><beta_test_enable>0</beta_test_enable><launcher_version>1.097-g64-rc2"
                       "</launcher_version><beta_test_enable>1</beta_test_enable></launcher_config>",
         1, "1.097-g64-rc2", false, nullptr, nullptr},
        {"two launcher_config elements, the second one counts",
         declaration + "<launcher_config><beta_test_enable>1</beta_test_enable></launcher_config>"
                       "<launcher_config><launcher_version>1.097-g64-rc2</launcher_version>"
                       "<beta_test_enable>0</beta_test_enable></launcher_config>",
         0, "1.097-g64-rc2", false, nullptr, nullptr},
        {"two versions, the last one current",
         declaration + "<launcher_config><launcher_version>0.9</launcher_version><beta_test_enable>1"
                       "</beta_test_enable><launcher_version>1.097-g64-rc2</launcher_version></launcher_config>",
         1, "1.097-g64-rc2", false, nullptr, nullptr},
        {"two versions, the last one old",
         declaration + "<launcher_config><launcher_version>1.097-g64-rc2</launcher_version><beta_test_enable>1"
                       "</beta_test_enable><launcher_version>0.9</launcher_version></launcher_config>",
         1, "0.9", true, nullptr, nullptr},
        {"an element outside launcher_config is logged and skipped with its content",
         declaration + "<other_settings>\n  <launcher_config><beta_test_enable>1</beta_test_enable>"
                       "<launcher_version>9.9</launcher_version></launcher_config>\n</other_settings>\n" +
             "<launcher_config><launcher_version>1.097-g64-rc2</launcher_version></launcher_config>\n",
         0, "1.097-g64-rc2", false, "load_system_config_file() got unknown tag 'other_settings'\n", nullptr},
        {"an unknown tag is logged with its whole text",
         declaration + "<window size=\"big\">x</window>\n" + settings_file(current, "1").substr(declaration.size()),
         1, "1.097-g64-rc2", false, "load_system_config_file() got unknown tag 'window size=\"big\"'\n", nullptr},
        {"an unknown child of launcher_config is skipped silently with its content",
         declaration + "<launcher_config><extra><beta_test_enable>1</beta_test_enable>"
                       "<launcher_version>0.1</launcher_version></extra>"
                       "<launcher_version>1.097-g64-rc2</launcher_version></launcher_config>",
         0, "1.097-g64-rc2", false, nullptr, "unknown tag"},
        {"only the first word of a tag counts",
         declaration + "<launcher_config format=\"2\"><launcher_version lang=\"en\">1.097-g64-rc2</launcher_version>"
                       "<beta_test_enable strict>1</beta_test_enable></launcher_config>",
         1, "1.097-g64-rc2", false, nullptr, "unknown tag"},
        {"a name that merely begins like a known one is not it",
         declaration + "<launcher_configuration><beta_test_enable>1</beta_test_enable></launcher_configuration>" +
             "<launcher_config><launcher_version>1.097-g64-rc2</launcher_version>"
             "<beta_test_enabled>1</beta_test_enabled></launcher_config>",
         0, "1.097-g64-rc2", false, "got unknown tag 'launcher_configuration'", nullptr},
        {"first line not a declaration: nothing read, rewritten with beta off",
         settings_file(current, "1").substr(declaration.size()), 0, nullptr, true,
         "Warning in load_system_config_file() - bad XML header, bailing.\n", nullptr},
        {"declaration without an encoding",
         "<?xml version=\"1.0\"?>\n" + settings_file(current, "1").substr(declaration.size()), 0, nullptr, true,
         "Warning in load_system_config_file() - bad XML header, bailing.\n", nullptr},
        {"empty file", "", 0, nullptr, true, "Warning in load_system_config_file() - bad XML header, bailing.\n",
         nullptr},
        {"carriage return and line feed line ends",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<launcher_config>\r\n  <launcher_version>1.097-g64-rc2"
         "</launcher_version>\r\n  <beta_test_enable>1</beta_test_enable>\r\n</launcher_config>\r\n\r\n",
         1, "1.097-g64-rc2", false, nullptr, "bad XML header"},
        {"no version element", declaration + "<launcher_config><beta_test_enable>1</beta_test_enable></launcher_config>",
         1, nullptr, true, nullptr, nullptr},
        {"version compared as a whole text", settings_file(current + " ", "0"), 0, "1.097-g64-rc2 ", true, nullptr,
         nullptr},
        {"version that only begins like the current one", settings_file("1.097-g64-rc", "1"), 1, "1.097-g64-rc", true,
         nullptr, nullptr},
        {"entities in the version are decoded", settings_file("1.0&amp;beta", "0"), 0, "1.0&beta", true, nullptr,
         nullptr},
        {"root element never closed", declaration + "<launcher_config><beta_test_enable>1</beta_test_enable>", 1,
         nullptr, true, nullptr, nullptr},
    };
}

TEST_F(Settings, LoadTable)
{
    // All rows reuse the same launcher.cfg, so each row overwrites the content left by the
    // previous one.
    for (const load_case &test_case : load_cases()) {
        SCOPED_TRACE(test_case.title);
        write_file(config_path(), test_case.content);
        // Taken before the load, so a row that is not rewritten can prove the file was not even
        // replaced.
        ino_t before = inode_of(config_path());
        // The log is deleted so that log_has and log_lacks see only this row's load.
        unlink(log_path().c_str());

        EXPECT_EQ(0, run([&] {
            load_system_config_file();
            EXPECT_EQ(test_case.expected_mode, get_beta_test_mode());
            const char *version = get_stored_launcher_version();
            // A null expected version means the getter must return a null pointer, not an empty
            // string.
            if (test_case.expected_version == nullptr) {
                EXPECT_EQ(nullptr, version);
            } else {
                EXPECT_STREQ(test_case.expected_version, version);
            }
        }));

        if (test_case.rewritten) {
            // A rewrite keeps the mode that was read. For example, the "another version" row has
            // beta 1, so it expects written_file(1) with version 1.097-g64-rc2.
            EXPECT_EQ(written_file(test_case.expected_mode), read_file(config_path()));
        } else {
            EXPECT_EQ(test_case.content, read_file(config_path()));
            EXPECT_EQ(before, inode_of(config_path()));
        }
        // Checked for every row, whether the file was rewritten or not.
        EXPECT_FALSE(exists_on_disk(temporary_path()));
        std::string log = log_text();
        if (test_case.log_has != nullptr) {
            EXPECT_NE(std::string::npos, log.find(test_case.log_has)) << log;
        }
        if (test_case.log_lacks != nullptr) {
            EXPECT_EQ(std::string::npos, log.find(test_case.log_lacks)) << log;
        }
    }
}

TEST_F(Settings, LongLinesAreCutNotOverrun)
{
    // This is longer than the reader keeps. The version row shows that only 999 of the 2000
    // characters are stored.
    const std::string long_text(2000, 'v');
    struct long_case {
        const char *title;
        std::string content;
        int expected_mode;
        std::string expected_version;
        bool rewritten;
    } cases[] = {
        {"declaration line of 2000 characters",
         declaration.substr(0, declaration.size() - 1) + std::string(2000, ' ') + "\n" +
             settings_file("1.097-g64-rc2", "1").substr(declaration.size()),
         1, "1.097-g64-rc2", false},
        {"version text of 2000 characters", settings_file(long_text, "1"), 1, std::string(999, 'v'), true},
        {"tag of 1500 characters before the settings",
         declaration + "<" + std::string(1500, 't') + ">content</x>\n" +
             settings_file("1.097-g64-rc2", "1").substr(declaration.size()),
         1, "1.097-g64-rc2", false},
    };
    // Row by row: a declaration padded with 2000 spaces is still accepted and the file is kept.
    // The truncated 999-character version differs from the current one, so that file is rewritten.
    // A 1500-character unknown tag is skipped, and the settings after it are read.
    for (const long_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        write_file(config_path(), test_case.content);
        EXPECT_EQ(0, run([&] {
            load_system_config_file();
            EXPECT_EQ(test_case.expected_mode, get_beta_test_mode());
            // Every row expects a stored version, so a null pointer stops the comparison below.
            ASSERT_NE(nullptr, get_stored_launcher_version());
            EXPECT_EQ(test_case.expected_version, get_stored_launcher_version());
        }));
        if (test_case.rewritten) {
            EXPECT_EQ(written_file(test_case.expected_mode), read_file(config_path()));
        } else {
            EXPECT_EQ(test_case.content, read_file(config_path()));
        }
    }
}

TEST_F(Settings, RandomContentNeverBreaksTheLoad)
{
    // Random bytes, and random runs of the dialect's own pieces behind a valid
    // declaration, so that the reader gets past the first line too.
    const std::vector<std::string> pieces = {
        "<", ">", "</", "/", "&", "&amp;", "&lt;", " ", "\n", "\r", "\t", std::string(1, '\0'), "\xff", "1", "0",
        "-", "yes", "launcher_config", "launcher_version", "beta_test_enable", "1.097-g64-rc2", "<launcher_config>",
        "</launcher_config>", "<beta_test_enable>", "</beta_test_enable>", "<launcher_version>", "<![CDATA[",
    };
    EXPECT_EQ(0, run([&] {
        // A fixed seed makes any failing round reproducible, and its number is printed with the
        // failure.
        std::mt19937 generator(20240611);
        // All rounds run in one child. The first failing ASSERT ends the child, and a crash in any
        // round shows up as a nonzero status.
        for (int round = 0; round < 400; ++round) {
            std::string content;
            // Even rounds write 0 to 2999 raw bytes, which mostly fail the declaration check. Odd
            // rounds append 0 to 199 pieces after a valid declaration.
            if (round % 2 == 0) {
                size_t length = generator() % 3000;
                for (size_t index = 0; index < length; ++index)
                    content += static_cast<char>(generator() & 0xff);
            } else {
                content = declaration;
                size_t count = generator() % 200;
                for (size_t index = 0; index < count; ++index)
                    content += pieces[generator() % pieces.size()];
            }
            write_file(config_path(), content);
            load_system_config_file();
            std::string after = read_file(config_path());
            const char *version = get_stored_launcher_version();
            // The comparison uses the whole text, as in the table, so a version such as
            // "1.097-g64-rc2 " or a prefix of it does not count as current.
            bool current = version != nullptr && std::string(version) == "1.097-g64-rc2";
            // Rewritten exactly when the version found is not this launcher's.
            if (current) {
                ASSERT_EQ(content, after) << "round " << round;
            } else {
                // The rewrite uses whatever mode the load left, so this also checks that the mode
                // in memory and the mode on disk agree.
                ASSERT_EQ(written_file(get_beta_test_mode()), after) << "round " << round;
            }
        }
    }));
}

// ---------------------------------------------------------------------------
// Changing the mode

TEST_F(Settings, BetaOptionTwiceWritesOnlyOnTheFirstStart)
{
    // First start with -b: the load creates the file, the option saves it on.
    EXPECT_EQ(0, run(
                     [] {
                         // Without a file, this load already saves once, with mode 0.
                         load_system_config_file();
                         // Changing 0 to 1 saves a second time.
                         set_beta_test_mode(1);
                         EXPECT_EQ(1, get_beta_test_mode());
                     },
                     3));
    ASSERT_EQ(written_file(1), read_file(config_path()));
    std::string first_log = log_text();
    size_t first_save = first_log.find("Saving system config to file");
    ASSERT_NE(std::string::npos, first_save);
    // Searching again after the first match demands that the log holds two save lines.
    EXPECT_NE(std::string::npos, first_log.find("Saving system config to file", first_save + 1));

    // Second start with -b: the mode is already on, nothing is written.
    ino_t before = inode_of(config_path());
    // The log is deleted so the check below sees only the second start.
    unlink(log_path().c_str());
    EXPECT_EQ(0, run(
                     [] {
                         load_system_config_file();
                         EXPECT_EQ(1, get_beta_test_mode());
                         // Setting the value the mode already has must neither save nor log
                         // anything.
                         set_beta_test_mode(1);
                     },
                     3));
    EXPECT_EQ(written_file(1), read_file(config_path()));
    EXPECT_EQ(before, inode_of(config_path()));
    EXPECT_EQ(std::string::npos, log_text().find("Saving system config")) << log_text();
}

TEST_F(Settings, SetBetaTestModeSavesOnlyOnChange)
{
    // The load of a missing file leaves mode 0 on disk. So the first step, setting 0, is no
    // change, and every later flip of the value is one save.
    struct step {
        int value;
        bool saves;
    } steps[] = {{0, false}, {1, true}, {1, false}, {0, true}, {0, false}, {1, true}};
    EXPECT_EQ(0, run([&] {
        load_system_config_file();
        for (const step &current : steps) {
            SCOPED_TRACE("set_beta_test_mode(" + std::to_string(current.value) + ")");
            // The inode taken before each step is what tells whether a save happened.
            ino_t before = inode_of(config_path());
            set_beta_test_mode(current.value);
            EXPECT_EQ(current.value, get_beta_test_mode());
            // Checked even after steps that do not save: the file must still hold the current
            // value.
            EXPECT_EQ(written_file(current.value), read_file(config_path()));
            // A save replaces the file, so a new inode tells a save. For example, the step {1,
            // false} must keep the inode left by {1, true}.
            EXPECT_EQ(current.saves, before != inode_of(config_path()));
        }
    }));
}

TEST_F(Settings, BetaThenUnbetaEndsInNormalMode)
{
    EXPECT_EQ(0, run([] {
        load_system_config_file();
        set_beta_test_mode(1);
        set_beta_test_mode(0);
    }));
    EXPECT_EQ(written_file(0), read_file(config_path()));
    // A new start reads the mode back, which shows that it persisted across processes.
    EXPECT_EQ(0, run([] {
        load_system_config_file();
        EXPECT_EQ(0, get_beta_test_mode());
    }));
}

// ---------------------------------------------------------------------------
// Without a configuration directory

TEST_F(Settings, NoConfigurationDirectoryRefusesBoth)
{
    // run() is skipped, so no configuration directory is ever selected. The ASSERT confirms this
    // before the calls are made.
    EXPECT_EQ(0, run_in_child([&] {
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        vesk_client_set_debug_logfile_name(log_path().c_str());
        vesk_client_try_open_debug_logfile();
        ASSERT_EQ(nullptr, vesk_client_get_config_directory());
        load_system_config_file();
        save_system_config_file();
        set_beta_test_mode(1);
    }));
    // Three refusals are logged: the load, the explicit save, and the save that
    // set_beta_test_mode(1) attempts because 0 to 1 is a change.
    EXPECT_EQ("Unable to load system config - no config file directory.\n"
              "Unable to save system config - no config file directory.\n"
              "Unable to save system config - no config file directory.\n",
              log_text());
    // Nothing is created, even though .Orlendar itself exists on disk.
    EXPECT_FALSE(exists_on_disk(config_path()));
}

// ---------------------------------------------------------------------------
// The save through a temporary file

TEST_F(Settings, SaveReplacesLeftoversOfAnEarlierSave)
{
    // A temporary file left by a save that died, and one that is a symbolic
    // link to a file elsewhere: both are replaced, nothing is written through
    // the link.
    std::string elsewhere = scratch / "elsewhere.txt";
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "symbolic link" : "regular file");
        // There is no load before the save, so the save writes the default mode 0 and not the
        // file's beta value of 1.
        write_file(config_path(), settings_file("0.1", "1"));
        write_file(elsewhere, "keep me");
        // A leftover from the previous iteration is removed first, because symlink fails when the
        // path already exists.
        unlink(temporary_path().c_str());
        if (as_link)
            ASSERT_EQ(0, symlink(elsewhere.c_str(), temporary_path().c_str()));
        else
            write_file(temporary_path(), "half a file");

        // The save is run without loading first.
        EXPECT_EQ(0, run([] { save_system_config_file(); }));
        EXPECT_EQ(written_file(0), read_file(config_path()));
        EXPECT_FALSE(exists_on_disk(temporary_path()));
        // The link's target keeps its content, so nothing was written through the link.
        EXPECT_EQ("keep me", read_file(elsewhere));
    }
}

TEST_F(Settings, TemporaryFileThatCannotBeCreatedKeepsTheOldFile)
{
    const std::string old_content = settings_file("0.1", "1");
    write_file(config_path(), old_content);
    // Here the temporary path is a directory with content, so the save cannot open it as a file.
    ASSERT_EQ(0, mkdir(temporary_path().c_str(), 0700));
    write_file(temporary_path() + "/inside", "x");

    unlink(log_path().c_str());
    // There is no load, so going from the default 0 to 1 is a change that tries to save.
    EXPECT_EQ(0, run([] { set_beta_test_mode(1); }));
    EXPECT_EQ(old_content, read_file(config_path()));
    // The message names launcher.cfg, even though the file that could not be opened is the
    // temporary one.
    EXPECT_EQ("Unable to save system config - cannot open config file '" + config_path() + "'.\n", log_text());
    // The save leaves the directory in the way, and its content, untouched.
    EXPECT_EQ("x", read_file(temporary_path() + "/inside"));
}

TEST_F(Settings, RenameFailureRemovesTheTemporaryFile)
{
    // launcher.cfg is a directory that is not empty: the rename over it fails.
    ASSERT_EQ(0, mkdir(config_path().c_str(), 0700));
    // The file inside also lets the test confirm afterwards that the directory survived.
    write_file(config_path() + "/inside", "x");
    // The rename is run without loading first.
    EXPECT_EQ(0, run([] { save_system_config_file(); }));
    // After the failed rename, the temporary file must be gone.
    EXPECT_FALSE(exists_on_disk(temporary_path()));
    EXPECT_EQ("x", read_file(config_path() + "/inside"));
    // A failed rename is reported with the write error message, not the open error message.
    EXPECT_EQ("Error in save_system_config_file(), unable to write to system config file '" + config_path() +
                  "'.\n",
              log_text());
}

TEST_F(Settings, FullDiskKeepsTheOldFile)
{
    const std::string old_content = settings_file("0.1", "1");
    // The status 77 from the child means the mount setup was not possible here. It is told apart
    // below from a real failure.
    int status = run_in_child([&] {
        // A small file system of its own over the configuration directory, in
        // a private mount namespace so that nobody else sees it.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", config_directory().c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        // The log lies in the scratch directory outside the tmpfs, so it can still be written once
        // the small file system is full.
        setenv("HOME", scratch.path().c_str(), 1);
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        vesk_client_set_debug_logfile_name(log_path().c_str());
        vesk_client_try_open_debug_logfile();
        // The directory is selected after the mount, so it now refers to the empty tmpfs, and the
        // .Orlendar content below it is hidden.
        ASSERT_EQ(1, vesk_client_set_up_config_directory("Orlendar"));
        // The old file is written before the filler, so it fits on the tmpfs.
        write_file(config_path(), old_content);
        FILE *filler = fopen((config_directory() + "/filler").c_str(), "wb");
        ASSERT_NE(nullptr, filler);
        std::string block(4096, 'f');
        // 4 KiB blocks are written until a write or a flush comes up short. Flushing after each
        // block makes the shortage show at once.
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);

        // Going from the default 0 to 1 is a change, so a save is attempted with no room left. The
        // old file must survive and the temporary file must be removed.
        set_beta_test_mode(1);
        EXPECT_EQ(old_content, read_file(config_path()));
        EXPECT_FALSE(exists_on_disk(temporary_path()));
    });
    if (status == 77)
        GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(0, status);
    // The log is read by the parent, outside the tmpfs, after the child has ended.
    EXPECT_EQ("Error in save_system_config_file(), unable to write to system config file '" + config_path() +
                  "'.\n",
              log_text());
}

} // namespace
