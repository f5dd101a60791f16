// The real orlendar-launcher's start-up and command line: the options in
// every spelling, their order, what they save in launcher.cfg, the help text
// and the other messages in the debug log, and the exit statuses. Each run
// has a scratch HOME; no update server listens unless a test starts one.
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using test::launcher_home;
using test::launcher_process;

// The beta setting as it appears inside launcher.cfg; the tests search the file's text for it.
const std::string beta_saved = "<beta_test_enable>1</beta_test_enable>";
const std::string normal_saved = "<beta_test_enable>0</beta_test_enable>";

// The help text logged for -h, with the program name as the launcher received it; tests pass
// launcher_binary, the path the fixture starts.
std::string help_text(const std::string &program)
{
    return "Syntax:\n" + program +
           " [-h] [-b] [-u] [-v]\n"
           "\n"
           "Options are:\n"
           "  -h   - this help screen\n"
           "  -b   - switch to beta test mode\n"
           "  -u   - switch out of beta test mode\n"
           "  -v   - more verbose debug printing\n"
           "\n";
}

std::string executable_line()
{
    // The first line logged about the command line; option_log starts from it.
    return std::string("Executable name '") + test::launcher_binary + "'.\n";
}

std::string unknown_option(const std::string &option)
{
    return "Sorry, unknown command line option '" + option + "'.  Use '-h' for a list.\n";
}

bool ends_with(const std::string &text, const std::string &end)
{
    // The size check comes first so that the subtraction cannot wrap for a text shorter than end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the options did: the log from the executable's name on.
std::string option_log(const launcher_home &home)
{
    const std::string log = home.log();
    // rfind finds the latest run, so when one home serves several runs, as in OptionsActInOrder,
    // only the last run's messages count; without the line, the whole log is returned.
    const size_t start = log.rfind(executable_line());
    return start == std::string::npos ? log : log.substr(start);
}

class launcher_command_line : public ::testing::Test {
protected:
    // Runs the launcher to its end; returns the exit status (-1: still
    // running after 30 seconds, then killed).
    int run(const std::vector<std::string> &arguments, const std::vector<std::string> &environment = {})
    {
        launcher_process launcher;
        // Every run in a test uses the fixture's one home, so launcher.cfg and the log carry over
        // from run to run.
        if (!launcher.start(home.path(), arguments, environment))
            return -1;
        const int status = launcher.wait(30000);
        last_out = launcher.out();
        return status;
    }

    ino_t settings_inode() const
    {
        struct stat status;
        // Gives 0 when launcher.cfg is missing; otherwise the inode lets a test tell a replaced
        // file from one left untouched.
        return stat((home.config() + "/launcher.cfg").c_str(), &status) == 0 ? status.st_ino : 0;
    }

    launcher_home home;
    std::string last_out;
};

TEST_F(launcher_command_line, HelpInAnySpellingEndsWithStatusZero)
{
    // Each spelling gets a fresh home so that one run's log and settings cannot affect the next.
    for (const std::string option : {"-h", "-H", "--help", "--Help", "--HELP"}) {
        launcher_home fresh;
        launcher_process launcher;
        ASSERT_TRUE(launcher.start(fresh.path(), {option}));
        EXPECT_EQ(0, launcher.wait(30000)) << option;
        std::string log = fresh.log();
        // The log must end exactly with the help text, with nothing logged after it.
        EXPECT_TRUE(ends_with(log, executable_line() + help_text(test::launcher_binary))) << option << "\n" << log;
        // Nothing after the options ran: no lock directory, no window.
        EXPECT_FALSE(test::file_exists(fresh.executables())) << option;
        EXPECT_EQ("", launcher.out());
    }
}

TEST_F(launcher_command_line, NothingAfterHelpIsLookedAt)
{
    // -h acts first, so -x never counts as unknown and -b never saves beta: the status is 0 and
    // beta stays off in launcher.cfg.
    EXPECT_EQ(0, run({"-h", "-x", "-b"}));
    EXPECT_TRUE(ends_with(home.log(), executable_line() + help_text(test::launcher_binary))) << home.log();
    EXPECT_NE(std::string::npos, home.settings().find(normal_saved)) << home.settings();
}

TEST_F(launcher_command_line, UnknownOptionsEndWithStatusOne)
{
    // Each of these, including an empty argument, a word without a dash and a joined "-hv", is
    // rejected before the following -h is reached.
    for (const std::string option : {"--helpme", "-x", "h", "-hv", ""}) {
        launcher_home fresh;
        launcher_process launcher;
        ASSERT_TRUE(launcher.start(fresh.path(), {option, "-h"}));
        EXPECT_EQ(1, launcher.wait(30000)) << option;
        EXPECT_TRUE(ends_with(fresh.log(), executable_line() + unknown_option(option))) << option << "\n"
                                                                                         << fresh.log();
        EXPECT_FALSE(test::file_exists(fresh.executables())) << option;
    }
}

TEST_F(launcher_command_line, BetaThenUnknownLeavesBetaModeSaved)
{
    EXPECT_EQ(1, run({"-b", "-x"}));
    // -b is acted on and saved before -x ends the run with status 1.
    EXPECT_EQ(executable_line() + "Forcing beta test mode.\n" + unknown_option("-x"), option_log(home));
    EXPECT_NE(std::string::npos, home.settings().find(beta_saved)) << home.settings();
}

TEST_F(launcher_command_line, BetaWhenAlreadyOnIsLoggedButNotSavedAgain)
{
    ASSERT_EQ(1, run({"--beta", "-x"}));
    const std::string saved = home.settings();
    const ino_t inode = settings_inode();
    ASSERT_NE(std::string::npos, saved.find(beta_saved)) << saved;
    ASSERT_NE(0u, inode);

    // Beta mode is already on: the message is still logged, but the file's inode and text must
    // stay as they were.
    EXPECT_EQ(1, run({"-B", "-x"}));
    EXPECT_EQ(executable_line() + "Forcing beta test mode.\n" + unknown_option("-x"), option_log(home));
    // A save replaces the file with a new one; this one is untouched.
    EXPECT_EQ(inode, settings_inode());
    EXPECT_EQ(saved, home.settings());
}

TEST_F(launcher_command_line, OptionsActInOrder)
{
    EXPECT_EQ(1, run({"-b", "-u", "-x"}));
    EXPECT_EQ(executable_line() + "Forcing beta test mode.\nForcing non-beta test mode.\n" + unknown_option("-x"),
              option_log(home));
    // Options act in the order given, so the later -u wins.
    EXPECT_NE(std::string::npos, home.settings().find(normal_saved)) << home.settings();

    EXPECT_EQ(1, run({"-u", "--BETA", "-x"}));
    EXPECT_EQ(executable_line() + "Forcing non-beta test mode.\nForcing beta test mode.\n" + unknown_option("-x"),
              option_log(home));
    EXPECT_NE(std::string::npos, home.settings().find(beta_saved)) << home.settings();

    // Another spelling of -u, ending beta mode again.
    EXPECT_EQ(1, run({"--Unbeta", "-x"}));
    EXPECT_NE(std::string::npos, home.settings().find(normal_saved)) << home.settings();
}

TEST_F(launcher_command_line, OnlyTheFirstWordOfAnArgumentCounts)
{
    // Only the first word of an argument picks the option, but the unknown-option message quotes
    // the whole argument, spaces and all.
    EXPECT_EQ(1, run({"-v extra words", "--VERBOSE", "-x more"}));
    EXPECT_EQ(executable_line() + "Setting verbose printing mode.\nSetting verbose printing mode.\n" +
                  unknown_option("-x more"),
              option_log(home));
}

TEST_F(launcher_command_line, NonAsciiArgumentsAreLoggedTransliterated)
{
    // The literal is split in two so that the following letter is not read as another hex digit of
    // the escape; under a UTF-8 locale the log must show the argument as "Ueber".
    EXPECT_EQ(1, run({"\xc3\x9c" "ber"}, {"LC_ALL=C.UTF-8"}));
    EXPECT_EQ(executable_line() + unknown_option("Ueber"), option_log(home));
}

TEST_F(launcher_command_line, NoArgumentsLogsOnlyTheExecutableAndRunsOn)
{
    // Nothing installed and no server: the run ends with the boot's
    // messages, status 0.
    EXPECT_EQ(0, run({}));
    const std::string log = option_log(home);
    // The executable line must open the option log, at position 0.
    EXPECT_EQ(0u, log.find(executable_line())) << log;
    for (const char *message : {"Forcing", "Setting verbose", "Sorry, unknown", "Syntax:"})
        EXPECT_EQ(std::string::npos, log.find(message)) << message << "\n" << log;
    EXPECT_TRUE(home.log_has_line("Sorry, no executables found - cannot start game.")) << log;
    // The lock file shows that the run went on past option handling.
    EXPECT_TRUE(test::file_exists(home.lock_path()));
}

TEST_F(launcher_command_line, BetaAloneIsSavedAndTheRunGoesOn)
{
    EXPECT_EQ(0, run({"-b"}));
    EXPECT_NE(std::string::npos, home.settings().find(beta_saved)) << home.settings();
    EXPECT_TRUE(home.log_has_line("Forcing beta test mode.")) << home.log();
    EXPECT_TRUE(home.log_has_line("Sorry, no executables found - cannot start game.")) << home.log();
}

TEST_F(launcher_command_line, VerboseModeReachesTheUpdateRun)
{
    test::nginx_server server("", test::update_port);
    // The test stops here unless the server listens on test::update_port.
    ASSERT_TRUE(server.running()) << "nginx could not listen on port " << test::update_port;
    test::scratch_dir input;
    test::make_client(input / "client_v102", "2");
    // publish returns 0 once the client is on the server.
    ASSERT_EQ(0, test::publish(input.path(), server));

    EXPECT_EQ(0, run({"-v"}));
    EXPECT_TRUE(home.log_has_line("Setting verbose printing mode.")) << home.log();
    EXPECT_TRUE(home.log_has_line("Retrieved 1 records from remote server.")) << home.log();
    EXPECT_TRUE(home.log_has_line("Found first file 'client_v102'.")) << home.log();
    // Verbose runs print the file's dots, not the percentages.
    EXPECT_EQ(std::string::npos, home.log().find("% complete.")) << home.log();
    // The record the launcher keeps must equal the one demo_record_for builds for client_v102.
    EXPECT_EQ(test::demo_record_for(home, "client_v102"), home.record()) << home.log();
}

TEST_F(launcher_command_line, WithoutAConfigurationDirectoryEndsWithStatusOne)
{
    launcher_process launcher;
    // An empty home path, so the launcher runs with no HOME to find its configuration under.
    ASSERT_TRUE(launcher.start("", {}));
    EXPECT_EQ(1, launcher.wait(30000));
    // On standard output, the log's place being unknown (the library's own
    // report of the missing HOME comes first, to the same place).
    EXPECT_TRUE(ends_with(launcher.out(), "\nBoot failed, unable to get at system config directory.\n"))
        << launcher.out();
    // No configuration directory is created in the fixture's home.
    EXPECT_FALSE(test::file_exists(home.config()));
}

} // namespace
