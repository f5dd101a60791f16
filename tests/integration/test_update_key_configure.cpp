// The build-time signing keys, configured for real: a small CMake project that
// takes cmake/orlendar_update_keys.cmake and the build-settings header is
// configured with good keys, several keys, private keys, keys of other types,
// missing files, no key at all (warned, or refused when a key is required),
// and with the throwaway test keys; the generated header is read back.
#include "common/scratch.h"
#include "integration/signing_keys.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using test::quoted_for_shell;
using test::read_file;
using test::scratch_dir;
using test::write_file;

// What one configure run leaves behind: tests read the header back to see what was compiled in,
// and the output to see what was warned about or refused.
struct configure_result {
    // The shell's exit code for cmake. It stays -1 when the shell was ended some other way than by
    // exiting, for instance by a signal.
    int status = -1;
    std::string output;  // stdout and stderr together
    std::string header;  // the generated settings header, empty when none
};

// Each test gets its own scratch directory holding the small project that SetUp writes. configure
// may run several times in one test: each run gets a new build directory, and all runs share one
// log file.
class KeyConfigure : public ::testing::Test {
public:
    // Holds the project, every build directory, the log and any key files a test writes. SetUp
    // expects no project directory in it yet.
    scratch_dir scratch;

    // Configures the small project in a fresh build directory with options.
    configure_result configure(const std::string &options)
    {
        // The counter gives build-1, build-2 and so on. A later run in the same test therefore
        // never sees an earlier run's cache, so an option set in the first run cannot carry into
        // the next.
        std::string build = scratch / ("build-" + std::to_string(++builds));
        // The '>' redirection truncates the log, so each run reads only its own output.
        std::string log = scratch / "configure.log";
        // options is pasted in as it is, so callers must quote any value that holds shell
        // characters, as keys_option does for the ';' between paths.
        std::string command = std::string(ORLENDAR_CMAKE_COMMAND) + " -S " + quoted_for_shell(scratch / "project") +
                              " -B " + quoted_for_shell(build) + " " + options + " >" + quoted_for_shell(log) +
                              " 2>&1";
        int status = std::system(command.c_str());
        configure_result result;
        // std::system returns a wait status, not the exit code; WEXITSTATUS takes the code out of
        // it.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = read_file(log);
        // When configure stopped before configure_file, there is no header, which the refusal
        // tests rely on.
        result.header = read_file(build + "/orlendar_build_settings.h");
        // Kept so a test can look at files that configure made, such as the test keys below the
        // build directory.
        last_build = build;
        return result;
    }
    // -DORLENDAR_UPDATE_PUBKEY=<paths joined by ';'>
    static std::string keys_option(const std::vector<std::string> &paths)
    {
        // Joins with ';', CMake's list separator, with none before the first path: {a, b} gives
        // a;b.
        std::string joined;
        for (const std::string &path : paths)
            joined += (joined.empty() ? "" : ";") + path;
        // The whole list is quoted as one shell word, since an unquoted ';' would end the shell
        // command there.
        return "-DORLENDAR_UPDATE_PUBKEY=" + quoted_for_shell(joined);
    }
    // The base64 body of a PEM public key file.
    static std::string key_body(const std::string &path)
    {
        std::string text = read_file(path);
        // Takes the second line of the file, between the first and second newlines. An Ed25519
        // public key's base64 fits on that one line, so it is the whole body.
        size_t start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }

    // Empty until the first configure.
    std::string last_build;

protected:
    void SetUp() override
    {
        // Fails the test if the project directory is already there, so every test starts from a
        // fresh scratch directory.
        ASSERT_EQ(mkdir((scratch / "project").c_str(), 0755), 0);
        // The project only includes the key script and generates the header from its template.
        // NONE tells CMake to look for no compiler, and ORLENDAR_SOURCE_DIR is spliced into the
        // text by string-literal concatenation.
        write_file(scratch / "project/CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.25)\n"
                   "project(key_configure NONE)\n"
                   "set(ORLENDAR_UPDATE_HOST example)\n"
                   "set(ORLENDAR_UPDATE_PORT 80)\n"
                   "include(" ORLENDAR_SOURCE_DIR "/cmake/orlendar_update_keys.cmake)\n"
                   "configure_file(" ORLENDAR_SOURCE_DIR "/cmake/orlendar_build_settings.h.in\n"
                   "  ${PROJECT_BINARY_DIR}/orlendar_build_settings.h @ONLY)\n");
    }

private:
    // Counts this test's configure runs, to name their build directories.
    int builds = 0;
};

TEST_F(KeyConfigure, OneKeyIsCompiledIn)
{
    const test::key_pair &publisher = test::test_keys::get().publisher;
    configure_result result = configure(keys_option({publisher.public_path}));
    ASSERT_EQ(result.status, 0) << result.output;
    // The count is matched together with its newline, so a count such as 10 would not pass for 1.
    EXPECT_NE(result.header.find("#define ORLENDAR_UPDATE_PUBKEY_COUNT 1\n"), std::string::npos) << result.header;
    // The key must appear as a C string literal, with its line breaks written as backslash-n
    // escapes and a comma after it, as one element of the array.
    EXPECT_NE(result.header.find("\"-----BEGIN PUBLIC KEY-----\\n" + key_body(publisher.public_path) +
                                 "\\n-----END PUBLIC KEY-----\\n\",\n"),
              std::string::npos)
        << result.header;
    // A key was given, so the missing-key message must not appear.
    EXPECT_EQ(result.output.find("No update signing key"), std::string::npos) << result.output;
}

TEST_F(KeyConfigure, SeveralKeysInTheirOrder)
{
    const test::key_pair &publisher = test::test_keys::get().publisher;
    const test::key_pair &stranger = test::test_keys::get().stranger;
    // The stranger's key is given first. Finding its body earlier in the header shows that the
    // header keeps the order given.
    configure_result result = configure(keys_option({stranger.public_path, publisher.public_path}));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.header.find("#define ORLENDAR_UPDATE_PUBKEY_COUNT 2\n"), std::string::npos) << result.header;
    size_t first = result.header.find(key_body(stranger.public_path));
    size_t second = result.header.find(key_body(publisher.public_path));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(KeyConfigure, WhatIsNoEd25519PublicKeyIsRefused)
{
    const test::key_pair &publisher = test::test_keys::get().publisher;
    // Public keys of other kinds are made here: an X25519 key and a 1024-bit RSA key. Each
    // pipeline's status is that of the last openssl, which writes the public half.
    std::string x25519 = scratch / "x25519.pub.pem", rsa = scratch / "rsa.pub.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm x25519 2>/dev/null | openssl pkey -pubout -out " +
                           quoted_for_shell(x25519))
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                           "openssl pkey -pubout -out " +
                           quoted_for_shell(rsa))
                              .c_str()),
              0);
    // One file holding two copies of the good key: each copy alone would be accepted, but the file
    // holds two.
    write_file(scratch / "two.pub.pem", read_file(publisher.public_path) + read_file(publisher.public_path));
    // Text with no PEM block at all.
    write_file(scratch / "garbage.pem", "hello\n");
    struct refusal {
        std::string path;
        std::string message;
    };
    // Each case pairs a path with the part of the message it must produce. A missing path and a
    // directory both count as no key file.
    const std::vector<refusal> cases = {
        {publisher.private_path, "holds a PRIVATE key, which must never be compiled"},
        {x25519, "is not one Ed25519 public key"},
        {rsa, "is not one Ed25519 public key"},
        {scratch / "two.pub.pem", "is not one Ed25519 public key"},
        {scratch / "garbage.pem", "is not a PEM public key"},
        {scratch / "absent.pem", "no key file"},
        {scratch.path(), "no key file"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.path);
        // The good key goes first, so the refusal comes from the bad second entry and not from an
        // empty list.
        configure_result result = configure(keys_option({publisher.public_path, c.path}));
        EXPECT_NE(result.status, 0) << result.output;
        // CMake wraps long messages; compare without the line breaks.
        std::string output;
        for (char ch : result.output)
            if (ch != '\n')
                output += ch;
        // Runs of spaces, left where CMake indented the wrapped lines, shrink to one space:
        // 'must\n   never' became 'must   never' above and becomes 'must never' here.
        std::string squeezed;
        for (size_t i = 0; i < output.size(); ++i)
            if (!(output[i] == ' ' && i > 0 && output[i - 1] == ' '))
                squeezed += output[i];
        EXPECT_NE(squeezed.find(c.message), std::string::npos) << result.output;
        // An empty header shows that configure stopped before configure_file ran.
        EXPECT_EQ(result.header, "") << "a header was written";
        // The private key file's text must not appear anywhere in the output, even in the case
        // that names that file.
        EXPECT_EQ(result.output.find(read_file(publisher.private_path)), std::string::npos)
            << "the private key text was printed";
    }
}

TEST_F(KeyConfigure, NoKeyFailsUnlessExplicitlyAllowed)
{
    // By default a build without a key stops at configure time and says how
    // to make one.
    configure_result result = configure("");
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("No update signing key"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("orlendar-release keygen KEY.pem PUB.pem"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("openssl genpkey -algorithm ed25519 -out KEY.pem"), std::string::npos)
        << result.output;
    // Refused before the header was made.
    EXPECT_EQ(result.header, "");

    // Allowed explicitly, it warns, and the launcher trusts no key at all.
    result = configure("-DORLENDAR_REQUIRE_PUBKEY=OFF");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("No update signing key"), std::string::npos) << result.output;
    EXPECT_NE(result.header.find("#define ORLENDAR_UPDATE_PUBKEY_COUNT 0\n"), std::string::npos) << result.header;
    // With no keys, the array still has one element, a nullptr, so it is not a zero-length array.
    EXPECT_NE(result.header.find("ORLENDAR_UPDATE_PUBKEYS[] = {\n    nullptr};"), std::string::npos)
        << result.header;
}

TEST_F(KeyConfigure, TestKeysAreMadeInTheBuildDirectoryAndTrusted)
{
    // With ORLENDAR_REQUIRE_PUBKEY ON and no other key given, the test key alone must satisfy the
    // requirement for configure to succeed.
    configure_result result = configure("-DORLENDAR_TEST_KEYS=ON -DORLENDAR_REQUIRE_PUBKEY=ON");
    ASSERT_EQ(result.status, 0) << result.output;
    std::string keys = last_build + "/test-keys";
    // Two pairs are made, but only test.pub.pem is compiled in; other.pub.pem is checked below to
    // be absent from the header.
    for (const char *name : {"test.key.pem", "test.pub.pem", "other.key.pem", "other.pub.pem"})
        EXPECT_EQ(access((keys + "/" + name).c_str(), R_OK), 0) << name;
    struct stat status;
    ASSERT_EQ(stat((keys + "/test.key.pem").c_str(), &status), 0);
    // Only the owner may read the private key, and only the owner may enter its directory.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(keys.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_NE(result.header.find("#define ORLENDAR_UPDATE_PUBKEY_COUNT 1\n"), std::string::npos) << result.header;
    EXPECT_NE(result.header.find(key_body(keys + "/test.pub.pem")), std::string::npos) << result.header;
    EXPECT_EQ(result.header.find(key_body(keys + "/other.pub.pem")), std::string::npos) << result.header;
    // The warning that the test key must not be shipped.
    EXPECT_NE(result.output.find("Never ship it"), std::string::npos) << result.output;

    // A second configure keeps the pair it made.
    std::string first_key = read_file(keys + "/test.key.pem");
    // Given only a build directory, cmake configures it again with its cached settings. The output
    // is discarded; only the status is checked.
    std::string command = std::string(ORLENDAR_CMAKE_COMMAND) + " " + quoted_for_shell(last_build) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The private key is byte for byte the same, so the second run kept the pair instead of making
    // a new one.
    EXPECT_EQ(read_file(keys + "/test.key.pem"), first_key);
}

} // namespace
