// The Debian packages made from this build tree with CPack: their file lists,
// modes and control fields, the desktop entry (desktop-file-validate), icons
// and manual pages, lintian's verdict, and the launcher and release tool as
// unpacked from them (dpkg-deb -x) doing the whole job against a real nginx.
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using test::shell_quoted;

// The package file names SetUp expects CPack to write; a different version string or architecture
// in the build makes SetUp fail at its file_exists check.
const std::string version = ORLENDAR_VERSION;
const std::string launcher_deb = "orlendar-launcher_" + version + "_amd64.deb";
const std::string release_deb = "orlendar-release_" + version + "_amd64.deb";

// status stays -1 when popen fails or the child does not exit normally, so neither case can pass
// an assertion that expects 0.
struct command_result {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the command through the shell with " 2>&1" appended, so error text lands in output too. It
// reads the pipe in 4096-byte blocks until end of file and then decodes pclose's wait status.
// Arguments must already be quoted by the caller, which is why every path goes through
// shell_quoted.
command_result run(const std::string &command)
{
    command_result result;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0)
        result.output.append(block, got);
    const int status = pclose(pipe);
    // A child killed by a signal is not WIFEXITED and so reports -1 rather than a number an
    // assertion could accept.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Empty lines are dropped, so blank lines in a tool's output never reach per-line checks such as
// the lintian one. A last line without a newline is still kept.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// "mode path" of every regular file in package (dpkg-deb -c), sorted.
std::vector<std::string> regular_files(const std::string &package)
{
    std::vector<std::string> files;
    for (const std::string &line : lines_of(run("dpkg-deb -c " + shell_quoted(package)).output)) {
        // dpkg-deb -c prints ls-style lines, and only regular files start with '-', so directories
        // ('d') and symlinks ('l') are skipped.
        if (line.empty() || line[0] != '-')
            continue;
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        // Size, date and time are read only to step past them, so the expected lists do not depend
        // on binary sizes or build time.
        fields >> mode >> owner >> size >> date >> time >> path;
        files.push_back(mode + " " + owner + " " + path);
    }
    // Sorting makes the comparison independent of archive order. The expected lists follow byte
    // order: "-rw-r--r--" sorts before "-rwxr-xr-x" because '-' is lower than 'x' at the fourth
    // character.
    std::sort(files.begin(), files.end());
    return files;
}

std::string control_field(const std::string &package, const std::string &field)
{
    // dpkg-deb -f prints the field's value followed by newlines, which are stripped so it compares
    // equal to a plain literal.
    std::string value = run("dpkg-deb -f " + shell_quoted(package) + " " + field).output;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// Width and height from a PNG's IHDR chunk; {0, 0} when it is no PNG.
std::pair<int, int> png_size(const std::string &bytes)
{
    // The 8-byte PNG signature is followed by the first chunk's 4-byte length, its type at offset
    // 12, then width at 16 and height at 20. That is why fewer than 24 bytes are rejected.
    const std::string signature = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    // Each byte is cast to unsigned char before shifting, so a byte of 0x80 or above cannot
    // sign-extend into the higher bits. For example, bytes 00 00 00 30 at offset 16 give a width
    // of 48.
    auto big_endian = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    return {static_cast<int>(big_endian(16)), static_cast<int>(big_endian(20))};
}

class launcher_package : public ::testing::Test {
protected:
    // Packs the build tree into packages/ and unpacks both into root/.
    void SetUp() override
    {
        // CPack reads the configuration from the build tree and writes into this test's own
        // packages directory. A fatal assertion here stops GoogleTest from running the test body.
        const command_result packed = run(std::string(ORLENDAR_CPACK_COMMAND) + " -G DEB --config " +
                                          shell_quoted(std::string(ORLENDAR_BINARY_DIR) + "/CPackConfig.cmake") +
                                          " -B " + shell_quoted(packages()));
        ASSERT_EQ(0, packed.status) << packed.output;
        // Both packages unpack into the same root, so the launcher and the release tool sit side
        // by side under root()/usr/bin as they would when installed.
        for (const std::string &name : {launcher_deb, release_deb}) {
            ASSERT_TRUE(test::file_exists(packages() + "/" + name)) << packed.output;
            const command_result unpacked =
                run("dpkg-deb -x " + shell_quoted(packages() + "/" + name) + " " + shell_quoted(root()));
            ASSERT_EQ(0, unpacked.status) << unpacked.output;
        }
    }

    std::string packages() const { return scratch / "packages"; }
    std::string root() const { return scratch / "root"; }

    // GoogleTest builds a new fixture for every test, so each test packs and unpacks the build
    // tree afresh.
    test::scratch_dir scratch;
};

TEST_F(launcher_package, FileListsModesAndControlFields)
{
    // An exact comparison, so any extra or missing file, or a changed mode or owner, fails the
    // test.
    EXPECT_EQ((std::vector<std::string>{
                  "-rw-r--r-- root/root ./usr/share/applications/orlendar-launcher.desktop",
                  "-rw-r--r-- root/root ./usr/share/doc/orlendar-launcher/changelog.gz",
                  "-rw-r--r-- root/root ./usr/share/doc/orlendar-launcher/copyright",
                  "-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/orlendar-launcher.png",
                  "-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/orlendar-launcher.png",
                  "-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/orlendar-launcher.png",
                  "-rw-r--r-- root/root ./usr/share/man/man6/orlendar-launcher.6.gz",
                  "-rwxr-xr-x root/root ./usr/bin/orlendar-launcher",
              }),
              regular_files(packages() + "/" + launcher_deb));
    EXPECT_EQ((std::vector<std::string>{
                  "-rw-r--r-- root/root ./usr/share/doc/orlendar-release/changelog.gz",
                  "-rw-r--r-- root/root ./usr/share/doc/orlendar-release/copyright",
                  "-rw-r--r-- root/root ./usr/share/man/man1/orlendar-release.1.gz",
                  "-rwxr-xr-x root/root ./usr/bin/orlendar-release",
              }),
              regular_files(packages() + "/" + release_deb));

    // The dependencies come from the libraries the programs link.
    const std::string launcher_depends = control_field(packages() + "/" + launcher_deb, "Depends");
    // This is a substring search, so a version constraint or a suffix after the package name in
    // Depends still matches.
    for (const char *library : {"libwxgtk3.2-1", "libwxbase3.2-1", "libssl3", "zlib1g", "libc6"})
        EXPECT_NE(std::string::npos, launcher_depends.find(library)) << launcher_depends;
    const std::string release_depends = control_field(packages() + "/" + release_deb, "Depends");
    EXPECT_NE(std::string::npos, release_depends.find("libssl3")) << release_depends;
    // The operator's tool does not pull the toolkit onto a server.
    EXPECT_EQ(std::string::npos, release_depends.find("libwx")) << release_depends;

    EXPECT_EQ("orlendar-launcher", control_field(packages() + "/" + launcher_deb, "Package"));
    EXPECT_EQ(version, control_field(packages() + "/" + launcher_deb, "Version"));
    EXPECT_EQ("amd64", control_field(packages() + "/" + launcher_deb, "Architecture"));
    EXPECT_EQ("orlendar-release", control_field(packages() + "/" + release_deb, "Package"));
}

TEST_F(launcher_package, DesktopEntryIconsAndManualPages)
{
    const std::string entry = root() + "/usr/share/applications/orlendar-launcher.desktop";
    const command_result valid = run("desktop-file-validate " + shell_quoted(entry));
    EXPECT_EQ(0, valid.status) << valid.output;
    // Empty output is required as well as exit 0, so hints or warnings the validator prints
    // without failing still fail here.
    EXPECT_EQ("", valid.output);
    const std::string text = test::read_file(entry);
    // Each expected line includes its newline, so a longer value such as a name with extra words
    // after it does not pass as a prefix match.
    for (const char *line : {"Type=Application\n", "Name=Orlendar Launcher\n", "Exec=orlendar-launcher\n",
                             "Icon=orlendar-launcher\n", "Categories=Game;\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    // The command the entry starts is the installed program.
    EXPECT_TRUE(test::file_exists(root() + "/usr/bin/orlendar-launcher"));

    for (int size : {48, 128, 256}) {
        const std::string icon = root() + "/usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                 std::to_string(size) + "/apps/orlendar-launcher.png";
        // The icon's own header must agree with the size its directory names. Anything that is not
        // a PNG yields {0, 0} and fails.
        EXPECT_EQ(std::make_pair(size, size), png_size(test::read_file(icon))) << icon;
    }

    // Each manual page formats without a warning and has the sections a
    // reader looks for.
    struct page {
        std::string path;
        std::vector<std::string> sections;
    };
    const std::vector<page> pages = {
        {"/usr/share/man/man6/orlendar-launcher.6.gz", {"NAME", "SYNOPSIS", "OPTIONS", "FILES", "EXIT STATUS"}},
        {"/usr/share/man/man1/orlendar-release.1.gz", {"NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS"}},
    };
    for (const page &manual : pages) {
        // groff's -ww turns on all warnings and -z discards the formatted text, so with stderr
        // merged any output at all is a warning or an error.
        const command_result formatted =
            run("gzip -dc " + shell_quoted(root() + manual.path) + " | groff -man -Tutf8 -ww -z");
        EXPECT_EQ(0, formatted.status) << manual.path;
        EXPECT_EQ("", formatted.output) << manual.path;
        const std::string source = run("gzip -dc " + shell_quoted(root() + manual.path)).output;
        for (const std::string &section : manual.sections)
            EXPECT_NE(std::string::npos, source.find(".SH " + section)) << manual.path << " lacks " << section;
    }
    // Every option the launcher takes is in its page.
    const std::string launcher_page = run("gzip -dc " + shell_quoted(root() + pages[0].path)).output;
    // The roff source writes hyphens as "\-", so "--help" appears in it as "\-\-help"; the C++
    // literal doubles each backslash.
    for (const char *option : {"\\-\\-help", "\\-\\-beta", "\\-\\-unbeta", "\\-\\-verbose"})
        EXPECT_NE(std::string::npos, launcher_page.find(option)) << option;
}

TEST_F(launcher_package, LintianReportsNoError)
{
    for (const std::string &name : {launcher_deb, release_deb}) {
        const command_result checked = run("lintian --allow-root " + shell_quoted(packages() + "/" + name));
        for (const std::string &line : lines_of(checked.output))
            EXPECT_NE(0u, line.rfind("E: ", 0)) << name << ": " << line;
        EXPECT_EQ(0, checked.status) << checked.output;
    }
}

TEST_F(launcher_package, UnpackedProgramsPublishUpdateAndBoot)
{
    test::nginx_server server("", test::update_port);
    ASSERT_TRUE(server.running()) << "nginx could not listen on port " << test::update_port;
    // The signing key is only present when the build was configured with test keys, and publishing
    // needs it.
    ASSERT_FALSE(test::signing_key.empty()) << "configure the build with -DORLENDAR_TEST_KEYS=ON";

    // The operator's tool from the package publishes the release.
    test::scratch_dir input;
    test::make_client(input / "client_v101", "1");
    test::make_client(input / "client_v102", "22");
    const command_result published =
        run(shell_quoted(root() + "/usr/bin/orlendar-release") + " publish " + shell_quoted(input.path()) + " " +
            shell_quoted(server.root()) + " --key " + shell_quoted(test::signing_key));
    ASSERT_EQ(0, published.status) << published.output;
    // The capital X grants search permission on directories without making plain files executable.
    // Everyone gets read access, so the server can read every published file whatever user it
    // serves them as.
    run("chmod -R a+rX " + shell_quoted(server.root()));

    // The player's launcher from the package fetches the newest and boots it.
    test::launcher_home home;
    test::launcher_process launcher;
    launcher.set_binary(root() + "/usr/bin/orlendar-launcher");
    ASSERT_TRUE(launcher.start(home.path(), {}));
    // The launcher gets up to 60 seconds; on failure its log and stderr are printed.
    ASSERT_EQ(0, launcher.wait(60000)) << home.log() << launcher.err();
    EXPECT_EQ(test::demo_record_for(home, "client_v102"), home.record()) << home.log();
    EXPECT_TRUE(test::read_file(input / "client_v102") == test::read_file(home.executables() + "/client_v102"));
    // The server must have seen only the update check and client_v102, so the launcher fetched the
    // newest client and never client_v101.
    EXPECT_EQ(test::expected_requests({test::update_check, "client_v102"}),
              test::requests(server.access_log()));
}

} // namespace
