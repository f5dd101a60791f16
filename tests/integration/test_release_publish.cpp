// The release tool run as a real process: a nested tree published and checked
// with gzip, sha256sum and the manifest line parser; byte-exact copies; the
// signature checked with the stock openssl commands; the refusals, errors,
// usage and exit statuses; keygen and verify, with every kind of tampering;
// and the published tree served by a real nginx and fetched with curl.
#include "common/nginx.h"
#include "common/scratch.h"
#include "integration/signing_keys.h"

#include "updater/file_manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test::command_output;
using test::read_file;
using test::scratch_dir;
using test::write_file;

const std::string root_path = "downloads/korvane_v3";
const std::string manifest_name = "manifest_linux64_executables.txt.gz";
const std::string signature_name = manifest_name + ".sig";

const std::string manifest_header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs program with arguments (no shell), stdout and stderr caught in files.
run_result run_program(const std::string &program, const std::vector<std::string> &arguments)
{
    scratch_dir capture;
    std::string out_path = capture / "out", err_path = capture / "err";
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    run_result result;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

run_result run_tool(const std::vector<std::string> &arguments)
{
    return run_program(ORLENDAR_RELEASE_BINARY, arguments);
}

const test::key_pair &publisher()
{
    return test::test_keys::get().publisher;
}

const test::key_pair &stranger()
{
    return test::test_keys::get().stranger;
}

// The subcommand in arguments[0] with "--key" and the publisher's private
// key right after it, then the rest.
run_result run_signed(const std::vector<std::string> &arguments)
{
    std::vector<std::string> all = {arguments[0], "--key", publisher().private_path};
    all.insert(all.end(), arguments.begin() + 1, arguments.end());
    return run_tool(all);
}

std::string shell_quoted(const std::string &text)
{
    std::string result = "'";
    for (char c : text) {
        if (c == '\'')
            result += "'\\''";
        else
            result += c;
    }
    return result + "'";
}

std::string gunzip(const std::string &path)
{
    return command_output("gzip -dc " + shell_quoted(path));
}

std::string sha256sum_of(const std::string &path)
{
    return command_output("sha256sum < " + shell_quoted(path)).substr(0, 64);
}

std::string patterned_bytes(size_t count, uint32_t seed)
{
    std::string bytes(count, '\0');
    uint32_t state = seed | 1;
    for (size_t index = 0; index < count; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[index] = static_cast<char>(state);
    }
    return bytes;
}

void make_file(const scratch_dir &scratch, const std::string &relative, const std::string &content)
{
    std::string path = scratch / relative;
    test::shell("mkdir -p \"$(dirname " + shell_quoted(path) + ")\"");
    write_file(path, content);
}

// Every path below directory (files and symlinks), relative, sorted.
void list_tree(const std::string &directory, const std::string &prefix, std::vector<std::string> &names)
{
    DIR *handle = opendir(directory.c_str());
    if (handle == nullptr)
        return;
    while (dirent *entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = directory + "/" + name;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            list_tree(path, relative, names);
        else
            names.push_back(relative);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
}

std::vector<std::string> tree_of(const std::string &directory)
{
    std::vector<std::string> names;
    list_tree(directory, "", names);
    return names;
}

// The manifest lines the tool must write for these (name, content) files, as
// the file manifest's save writes them, in descending byte order of name.
std::string expected_listing(const std::vector<std::pair<std::string, std::string>> &files,
                             const std::string &input_directory)
{
    std::vector<std::pair<std::string, std::string>> sorted = files;
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::string listing = manifest_header;
    for (const auto &[name, content] : sorted) {
        char size[32];
        std::snprintf(size, sizeof size, "%10d", static_cast<int>(content.size()));
        listing += sha256sum_of(input_directory + "/" + name) + " " + size + " " + name + "\n";
    }
    return listing;
}

int count_lines(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class ReleasePublish : public ::testing::Test {
public:
    scratch_dir scratch;
    std::string input() const { return scratch / "input"; }
    std::string output() const { return scratch / "output"; }
    std::string served() const { return output() + "/" + root_path; }
    std::string manifest() const { return served() + "/" + manifest_name; }

    void put(const std::string &relative, const std::string &content) const
    {
        test::shell("mkdir -p \"$(dirname " + shell_quoted(input() + "/" + relative) + ")\"");
        write_file(input() + "/" + relative, content);
    }

protected:
    void SetUp() override { ASSERT_EQ(mkdir(input().c_str(), 0755), 0); }
};

// ---------------------------------------------------------------------------
// Publishing

TEST_F(ReleasePublish, NestedTreeBecomesTheServedTreeAndItsManifest)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"orlendar-1.096", patterned_bytes(5000, 1)},
        {"orlendar-1.097", patterned_bytes((1 << 20) + 3, 2)},
        {"beta/orlendar-1.098-beta", patterned_bytes(70000, 3)},
        {"data/deep/er/textures.pak", patterned_bytes(1, 4)},
        {"my client", "blank inside the name"},
        {"Zeta", "capitals sort before small letters"},
        {"\xc3\xa9t\xc3\xa9", "bytes above 127 sort after ASCII"},
        {"empty", ""},
    };
    for (const auto &[name, content] : files)
        put(name, content);
    ASSERT_EQ(symlink("orlendar-1.097", (input() + "/current").c_str()), 0);
    ASSERT_EQ(symlink("data/deep", (input() + "/deep-link").c_str()), 0);
    std::vector<std::pair<std::string, std::string>> listed = files;
    listed.push_back({"current", files[1].second});
    listed.push_back({"deep-link/er/textures.pak", files[3].second});

    time_t before = std::time(nullptr);
    run_result run = run_signed({"publish", input(), output(), "--serial", "42", "--expires-in", "2"});
    time_t after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    size_t total = 0;
    for (const auto &file : listed)
        total += file.second.size();
    EXPECT_NE(run.out.find("published 10 files, " + std::to_string(total) + " bytes, to " + served() + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(manifest()), std::string::npos) << run.out;

    // The gzip file: a gzip header, and exactly the expected lines inside.
    std::string compressed = read_file(manifest());
    ASSERT_GE(compressed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    std::string text = gunzip(manifest());
    std::smatch expiry;
    ASSERT_TRUE(std::regex_search(
        text, expiry, std::regex("^# serial 42\n# expires (\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)Z\n")))
        << text;
    struct tm stamp = {};
    stamp.tm_year = std::stoi(expiry[1]) - 1900;
    stamp.tm_mon = std::stoi(expiry[2]) - 1;
    stamp.tm_mday = std::stoi(expiry[3]);
    stamp.tm_hour = std::stoi(expiry[4]);
    stamp.tm_min = std::stoi(expiry[5]);
    stamp.tm_sec = std::stoi(expiry[6]);
    time_t expires = timegm(&stamp);
    EXPECT_GE(expires, before + 2 * 86400);
    EXPECT_LE(expires, after + 2 * 86400);
    EXPECT_EQ(text.substr(expiry.length(0)), expected_listing(listed, input()));

    // Every line is one the launcher's parser accepts, and the entries agree
    // with the files.
    size_t start = 0;
    int entries = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        manifest_entry *entry = nullptr;
        ASSERT_EQ(qel_file_manifest::parse_manifest_line("downloaded data", line.c_str(), &entry), 1) << line;
        if (entry == nullptr)
            continue;
        ++entries;
        std::string published = served() + "/" + entry->name;
        EXPECT_EQ(std::string(entry->hash), sha256sum_of(published));
        EXPECT_EQ(entry->size, static_cast<int32_t>(read_file(published).size()));
        delete entry;
    }
    EXPECT_EQ(entries, 10);

    // Byte-identical copies under their names, readable by the server, and
    // nothing else left behind.
    for (const auto &[name, content] : listed) {
        std::string path = served() + "/" + name;
        EXPECT_EQ(read_file(path), content) << name;
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_mode & 0777, 0644u) << name;
    }
    std::vector<std::string> expected_tree = {manifest_name, signature_name};
    for (const auto &file : listed)
        expected_tree.push_back(file.first);
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(tree_of(served()), expected_tree);

    // The signature: 64 bytes beside the manifest, readable by the server,
    // and the stock openssl commands agree with it.
    std::string signature_path = served() + "/" + signature_name;
    EXPECT_EQ(read_file(signature_path).size(), 64u);
    struct stat status;
    ASSERT_EQ(stat(signature_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_NE(run.out.find("signature " + signature_path + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(test::verify_with_openssl(manifest(), publisher().public_path, signature_path));
    EXPECT_FALSE(test::verify_with_openssl(manifest(), stranger().public_path, signature_path));
}

TEST_F(ReleasePublish, SerialDefaultsToNowAndThereIsNoExpiry)
{
    put("orlendar-1.0", "client");
    time_t before = std::time(nullptr);
    run_result run = run_signed({"publish", input(), output()});
    time_t after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string text = gunzip(manifest());
    std::smatch serial;
    ASSERT_TRUE(std::regex_search(text, serial, std::regex("^# serial (\\d+)\n"))) << text;
    long long value = std::stoll(serial[1]);
    EXPECT_GE(value, static_cast<long long>(before));
    EXPECT_LE(value, static_cast<long long>(after));
    EXPECT_EQ(text.find("# expires"), std::string::npos);
    EXPECT_EQ(text.substr(serial.length(0)), expected_listing({{"orlendar-1.0", "client"}}, input()));
}

TEST_F(ReleasePublish, OptionsMayComeAnywhereAndTakeAnEqualsSign)
{
    put("a", "a");
    run_result run = run_signed({"publish", "--serial=7", input(), "--expires-in=1", output() + "/"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string text = gunzip(manifest());
    EXPECT_EQ(text.rfind("# serial 7\n# expires ", 0), 0u) << text;
}

TEST_F(ReleasePublish, RepublishingReplacesTheManifestAndKeepsOlderFiles)
{
    put("orlendar-1.0", "first");
    ASSERT_EQ(run_signed({"publish", input(), output(), "--serial", "1"}).status, 0);
    ASSERT_EQ(unlink((input() + "/orlendar-1.0").c_str()), 0);
    put("orlendar-1.1", "second");
    put("orlendar-1.2", "third");
    run_result run = run_signed({"publish", input(), output(), "--serial", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(gunzip(manifest()),
              "# serial 2\n" +
                  expected_listing({{"orlendar-1.1", "second"}, {"orlendar-1.2", "third"}}, input()));
    EXPECT_EQ(read_file(served() + "/orlendar-1.0"), "first");
    EXPECT_EQ(tree_of(served()), (std::vector<std::string>{manifest_name, signature_name, "orlendar-1.0",
                                                            "orlendar-1.1", "orlendar-1.2"}));
    EXPECT_TRUE(test::verify_with_openssl(manifest(), publisher().public_path, manifest() + ".sig"));
}

TEST_F(ReleasePublish, ManifestGoesUnderAGivenExistingDocumentRoot)
{
    put("x", "x");
    ASSERT_EQ(mkdir(output().c_str(), 0755), 0);
    write_file(output() + "/index.html", "other content of the site");
    ASSERT_EQ(run_signed({"publish", input(), output()}).status, 0);
    EXPECT_EQ(read_file(output() + "/index.html"), "other content of the site");
    EXPECT_EQ(read_file(served() + "/x"), "x");
}

// ---------------------------------------------------------------------------
// Refusals: nothing is written, every refused file is named with its reason.

struct refusal_case {
    const char *label;
    std::function<void(const ReleasePublish &, const scratch_dir &)> make;
    std::string name_shown;  // as the message shows it
    std::string reason_part;
};

TEST_F(ReleasePublish, RefusedInputsAreNamedAndNothingIsWritten)
{
    std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/secret", "not part of the release");
    std::string long_name = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') +
                            "/" + std::string(200, 'd');  // 953 bytes: a line too long for the reader

    const std::vector<refusal_case> cases = {
        {"line feed", [](const ReleasePublish &t, const scratch_dir &) { t.put("bad\nname", "x"); }, "bad\\nname",
         "line feed"},
        {"carriage return", [](const ReleasePublish &t, const scratch_dir &) { t.put("crlf\r", "x"); }, "crlf\\r",
         "carriage return"},
        {"leading blank", [](const ReleasePublish &t, const scratch_dir &) { t.put(" lead", "x"); }, " lead",
         "begins with a blank"},
        {"query mark", [](const ReleasePublish &t, const scratch_dir &) { t.put("what?v=1", "x"); }, "what?v=1",
         "cannot request as it is"},
        {"percent sign", [](const ReleasePublish &t, const scratch_dir &) { t.put("100%", "x"); }, "100%",
         "cannot request as it is"},
        {"hash mark", [](const ReleasePublish &t, const scratch_dir &) { t.put("dir/a#b", "x"); }, "dir/a#b",
         "cannot request as it is"},
        {"leading tab in a subdirectory's name",
         [](const ReleasePublish &t, const scratch_dir &) { t.put("\tdir/file", "x"); }, "\\tdir/file",
         "begins with a blank or tab"},
        {"symlink to a file outside",
         [&](const ReleasePublish &t, const scratch_dir &) {
             ASSERT_EQ(symlink((outside + "/secret").c_str(), (t.input() + "/escape").c_str()), 0);
         },
         "escape", "points outside the input directory"},
        {"relative symlink climbing out",
         [](const ReleasePublish &t, const scratch_dir &) {
             t.put("sub/keep", "x");
             ASSERT_EQ(symlink("../../outside/secret", (t.input() + "/sub/up").c_str()), 0);
         },
         "sub/up", "points outside the input directory"},
        {"symlink to a directory outside",
         [&](const ReleasePublish &t, const scratch_dir &) {
             ASSERT_EQ(symlink(outside.c_str(), (t.input() + "/elsewhere").c_str()), 0);
         },
         "elsewhere", "points outside the input directory"},
        {"symlink to the parent",
         [](const ReleasePublish &t, const scratch_dir &) {
             ASSERT_EQ(symlink("..", (t.input() + "/parent").c_str()), 0);
         },
         "parent", "points outside the input directory"},
        {"symlink loop inside",
         [](const ReleasePublish &t, const scratch_dir &) {
             t.put("sub/keep", "x");
             ASSERT_EQ(symlink("..", (t.input() + "/sub/again").c_str()), 0);
         },
         "sub/again", "leads back to a directory that contains it"},
        {"dangling symlink",
         [](const ReleasePublish &t, const scratch_dir &) {
             ASSERT_EQ(symlink("nowhere", (t.input() + "/dangling").c_str()), 0);
         },
         "dangling", "cannot be followed: No such file or directory"},
        {"fifo",
         [](const ReleasePublish &t, const scratch_dir &) {
             ASSERT_EQ(mkfifo((t.input() + "/pipe").c_str(), 0644), 0);
         },
         "pipe", "not a regular file"},
        {"too large for a signed 32-bit size",
         [](const ReleasePublish &t, const scratch_dir &) {
             int descriptor = open((t.input() + "/huge").c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(descriptor, 0);
             ASSERT_EQ(ftruncate(descriptor, 2147483648LL), 0);  // sparse: no disk used
             close(descriptor);
         },
         "huge", "2147483648 bytes is more than a manifest line can list"},
        {"name too long for one manifest line",
         [&](const ReleasePublish &t, const scratch_dir &) { t.put(long_name, "x"); }, long_name,
         "does not fit one manifest line"},
        {"the manifest's own name",
         [](const ReleasePublish &t, const scratch_dir &) { t.put(manifest_name, "x"); }, manifest_name,
         "taken by the manifest"},
    };
    for (const refusal_case &refusal : cases) {
        SCOPED_TRACE(refusal.label);
        test::shell("rm -rf " + shell_quoted(input()) + " " + shell_quoted(output()));
        ASSERT_EQ(mkdir(input().c_str(), 0755), 0);
        put("orlendar-1.0", "a good file beside the bad one");
        refusal.make(*this, scratch);
        run_result run = run_signed({"publish", input(), output()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        std::string line = "orlendar-release: refusing '" + refusal.name_shown + "': ";
        size_t at = run.err.find(line);
        ASSERT_NE(at, std::string::npos) << run.err;
        std::string shown = run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(shown.find(refusal.reason_part), std::string::npos) << shown;
        EXPECT_NE(run.err.find("orlendar-release: nothing published: 1 input entry refused\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(count_lines(run.err), 2) << run.err;
        EXPECT_EQ(access(output().c_str(), F_OK), -1) << "output written despite a refusal";
    }
}

TEST_F(ReleasePublish, EveryRefusalIsListed)
{
    put("ok", "x");
    put("one\nline", "x");
    put("two\rline", "x");
    ASSERT_EQ(symlink("/etc/hostname", (input() + "/three").c_str()), 0);
    run_result run = run_signed({"publish", input(), output()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_lines(run.err), 4) << run.err;
    EXPECT_NE(run.err.find("nothing published: 3 input entries refused"), std::string::npos) << run.err;
}

TEST_F(ReleasePublish, SymlinksInsideAreFollowed)
{
    put("real/orlendar-1.0", "real");
    ASSERT_EQ(symlink((input() + "/real/orlendar-1.0").c_str(), (input() + "/absolute-inside").c_str()), 0);
    run_result run = run_signed({"publish", input(), output()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(served() + "/absolute-inside"), "real");
    EXPECT_EQ(read_file(served() + "/real/orlendar-1.0"), "real");
}

// ---------------------------------------------------------------------------
// Errors: one line naming the path and the reason, exit status 1.

void expect_one_error_line(const run_result &run, const std::vector<std::string> &parts)
{
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(count_lines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("orlendar-release: ", 0), 0u) << run.err;
    for (const std::string &part : parts)
        EXPECT_NE(run.err.find(part), std::string::npos) << "missing '" << part << "' in " << run.err;
}

TEST_F(ReleasePublish, MissingInput)
{
    expect_one_error_line(run_signed({"publish", scratch / "absent", output()}),
                          {scratch / "absent", "No such file or directory"});
    EXPECT_EQ(access(output().c_str(), F_OK), -1);
}

TEST_F(ReleasePublish, FileAsInput)
{
    write_file(scratch / "plain", "x");
    expect_one_error_line(run_signed({"publish", scratch / "plain", output()}),
                          {scratch / "plain", "Not a directory"});
}

TEST_F(ReleasePublish, EmptyInput)
{
    expect_one_error_line(run_signed({"publish", input(), output()}), {input(), "holds no files"});
    ASSERT_EQ(mkdir((input() + "/only-directories").c_str(), 0755), 0);
    expect_one_error_line(run_signed({"publish", input(), output()}), {input(), "holds no files"});
    EXPECT_EQ(access(output().c_str(), F_OK), -1);
}

TEST_F(ReleasePublish, UnwritableOutputUnderARegularFile)
{
    put("a", "a");
    write_file(scratch / "plain", "x");
    std::string below_file = scratch / "plain/site";
    expect_one_error_line(run_signed({"publish", input(), below_file}), {scratch / "plain", "Not a directory"});
}

TEST_F(ReleasePublish, ReadOnlyOutputForOrdinaryUsers)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere; the regular-file case covers root";
    put("a", "a");
    ASSERT_EQ(mkdir(output().c_str(), 0555), 0);
    expect_one_error_line(run_signed({"publish", input(), output()}), {output(), "Permission denied"});
}

TEST_F(ReleasePublish, UnreadableInputForOrdinaryUsers)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads anything";
    put("a", "a");
    ASSERT_EQ(chmod(input().c_str(), 0), 0);
    expect_one_error_line(run_signed({"publish", input(), output()}), {input(), "Permission denied"});
    chmod(input().c_str(), 0755);
}

TEST_F(ReleasePublish, OutputInsideInput)
{
    put("a", "a");
    expect_one_error_line(run_signed({"publish", input(), input() + "/site"}), {"lies inside the input directory"});
    EXPECT_EQ(access((input() + "/site").c_str(), F_OK), -1);
    expect_one_error_line(run_signed({"publish", input(), input()}), {"lies inside the input directory"});
}

// ---------------------------------------------------------------------------
// Usage

TEST(ReleaseUsage, HelpGoesToStdoutWithStatusZero)
{
    for (const char *flag : {"--help", "-h"}) {
        run_result run = run_tool({flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: orlendar-release COMMAND", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("publish INPUT_DIR OUTPUT_DIR --key KEY.pem"), std::string::npos);
        EXPECT_NE(run.out.find("keygen KEY.pem PUB.pem"), std::string::npos);
        EXPECT_NE(run.out.find("verify OUTPUT_DIR PUB.pem [PUB2.pem ...]"), std::string::npos);

        run = run_tool({"publish", flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: orlendar-release publish INPUT_DIR OUTPUT_DIR --key KEY.pem", 0), 0u)
            << run.out;
        EXPECT_NE(run.out.find("--serial N"), std::string::npos);
        EXPECT_NE(run.out.find("--expires-in DAYS"), std::string::npos);

        run = run_tool({"keygen", flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.out.rfind("usage: orlendar-release keygen KEY.pem PUB.pem", 0), 0u) << run.out;

        run = run_tool({"verify", flag});
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.out.rfind("usage: orlendar-release verify OUTPUT_DIR PUB.pem", 0), 0u) << run.out;
    }
}

TEST(ReleaseUsage, BadCommandLinesGiveUsageOnStderrAndStatusTwo)
{
    scratch_dir scratch;
    ASSERT_EQ(mkdir((scratch / "in").c_str(), 0755), 0);
    write_file(scratch / "in/a", "a");
    std::string in = scratch / "in", out = scratch / "out";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "missing COMMAND"},
        {{"unpublish"}, "unknown command 'unpublish'"},
        {{"--frobnicate"}, "unknown command '--frobnicate'"},
        {{"publish"}, "missing INPUT_DIR and OUTPUT_DIR"},
        {{"publish", in}, "missing OUTPUT_DIR"},
        {{"publish", in, out, "extra"}, "too many arguments at 'extra'"},
        {{"publish", in, out}, "missing --key KEY.pem"},
        {{"publish", in, out, "--key"}, "option --key wants a value"},
        {{"publish", in, out, "--key="}, "--key wants a file name"},
        {{"publish", in, out, "--keys", "k"}, "unknown option '--keys'"},
        {{"keygen"}, "missing KEY.pem and PUB.pem"},
        {{"keygen", "k"}, "missing PUB.pem"},
        {{"keygen", "k", "p", "x"}, "too many arguments at 'x'"},
        {{"keygen", "--force", "k", "p"}, "unknown option '--force'"},
        {{"verify"}, "missing OUTPUT_DIR and PUB.pem"},
        {{"verify", out}, "missing PUB.pem"},
        {{"verify", "--quick", out, "p"}, "unknown option '--quick'"},
        {{"publish", in, out, "--serial"}, "option --serial wants a value"},
        {{"publish", in, out, "--serial", "12a"}, "--serial wants a decimal number, not '12a'"},
        {{"publish", in, out, "--serial", "-3"}, "--serial wants a decimal number, not '-3'"},
        {{"publish", in, out, "--serial", "99999999999999999999"}, "--serial wants a decimal number"},
        {{"publish", in, out, "--expires-in", "0"}, "--expires-in wants a whole number of days"},
        {{"publish", in, out, "--expires-in", "1.5"}, "--expires-in wants a whole number of days"},
        {{"publish", in, out, "--expires-in"}, "option --expires-in wants a value"},
        {{"publish", in, out, "--serialize"}, "unknown option '--serialize'"},
    };
    for (const auto &[arguments, message] : cases) {
        std::string shown;
        for (const std::string &argument : arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown);
        run_result run = run_tool(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: orlendar-release"), std::string::npos) << run.err;
    }
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    EXPECT_EQ(access("k", F_OK), -1);
}

TEST(ReleaseUsage, DoubleDashEndsOptions)
{
    scratch_dir scratch;
    ASSERT_EQ(mkdir((scratch / "-in").c_str(), 0755), 0);
    write_file(scratch / "-in/a", "a");
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    run_result run = run_signed({"publish", "--", "-in", "-out"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(scratch / "-out/downloads/korvane_v3/a"), "a");
    ASSERT_EQ(chdir("/"), 0);
}

// ---------------------------------------------------------------------------
// Signing

TEST_F(ReleasePublish, KeysThatCannotSignAreRefusedBeforeAnythingIsWritten)
{
    put("orlendar-1.0", "client");
    write_file(scratch / "rsa.key.pem", command_output("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 "
                                                       "2>/dev/null"));
    write_file(scratch / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
    // No key file is this large: it is refused unread rather than parsed.
    write_file(scratch / "huge.pem", std::string(1 << 20, 'A'));
    std::string encrypted = scratch / "encrypted.key.pem";
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:secret -out " +
                           shell_quoted(encrypted) + " 2>/dev/null")
                              .c_str()),
              0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {scratch / "absent.pem", "cannot read signing key"},
        {scratch / "huge.pem", "cannot read signing key"},
        {publisher().public_path, "not an unencrypted PEM private key"},
        {scratch / "garbage.pem", "not an unencrypted PEM private key"},
        {encrypted, "not an unencrypted PEM private key"},
        {scratch / "rsa.key.pem", "not an Ed25519 key"},
    };
    for (const auto &[key, reason] : cases) {
        SCOPED_TRACE(key);
        run_result run = run_tool({"publish", input(), output(), "--key", key});
        expect_one_error_line(run, {key, reason});
        EXPECT_EQ(access(output().c_str(), F_OK), -1) << "output written with an unusable key";
    }
}

TEST_F(ReleasePublish, SignatureGoesInPlaceBeforeTheManifest)
{
    // When the signature cannot be written, the manifest served stays the
    // old one: a new manifest never appears without its signature.
    put("orlendar-1.0", "first");
    ASSERT_EQ(run_signed({"publish", input(), output(), "--serial", "1"}).status, 0);
    const std::string first_manifest = read_file(manifest());
    std::string signature_path = manifest() + ".sig";
    ASSERT_EQ(unlink(signature_path.c_str()), 0);
    ASSERT_EQ(mkdir(signature_path.c_str(), 0755), 0);
    write_file(signature_path + "/in-the-way", "x");
    put("orlendar-1.1", "second");
    run_result run = run_signed({"publish", input(), output(), "--serial", "2"});
    expect_one_error_line(run, {signature_path});
    EXPECT_EQ(read_file(manifest()), first_manifest);
    std::vector<std::string> leftovers = tree_of(served());
    for (const std::string &name : leftovers)
        EXPECT_EQ(name.find(".orlendar-release-"), std::string::npos) << name;
}

// ---------------------------------------------------------------------------
// keygen

TEST(ReleaseKeygen, MakesAPairThatOpensslUsesAndTheLauncherTakes)
{
    scratch_dir scratch;
    std::string key = scratch / "release.key.pem", pub = scratch / "release.pub.pem";
    run_result run = run_tool({"keygen", key, pub});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(key), std::string::npos);
    struct stat status;
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(pub.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(read_file(pub).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_NE(command_output("openssl pkey -in " + shell_quoted(key) + " -noout -text 2>&1").find("ED25519"),
              std::string::npos);
    // openssl derives the same public key from the private one.
    EXPECT_EQ(command_output("openssl pkey -in " + shell_quoted(key) + " -pubout"), read_file(pub));

    manifest_key_set keys;
    EXPECT_EQ(keys.add_public_key_file(pub.c_str()), 1);

    // A release signed with it verifies with openssl and with the tool.
    make_file(scratch, "in/orlendar-1.0", "client");
    ASSERT_EQ(run_tool({"publish", scratch / "in", scratch / "out", "--key", key}).status, 0);
    std::string served_manifest = scratch / ("out/" + root_path + "/" + manifest_name);
    EXPECT_TRUE(test::verify_with_openssl(served_manifest, pub, served_manifest + ".sig"));
    EXPECT_EQ(run_tool({"verify", scratch / "out", pub}).status, 0);

    // Two runs make two different keys.
    std::string second = scratch / "second.pub.pem";
    ASSERT_EQ(run_tool({"keygen", scratch / "second.key.pem", second}).status, 0);
    EXPECT_NE(read_file(second), read_file(pub));
}

TEST(ReleaseKeygen, NeverOverwrites)
{
    scratch_dir scratch;
    std::string key = scratch / "k.pem", pub = scratch / "p.pem";
    write_file(key, "precious");
    run_result run = run_tool({"keygen", key, pub});
    expect_one_error_line(run, {key, "exists already"});
    EXPECT_EQ(read_file(key), "precious");
    EXPECT_EQ(access(pub.c_str(), F_OK), -1);

    unlink(key.c_str());
    write_file(pub, "precious");
    run = run_tool({"keygen", key, pub});
    expect_one_error_line(run, {pub, "exists already"});
    EXPECT_EQ(read_file(pub), "precious");
    EXPECT_EQ(access(key.c_str(), F_OK), -1) << "no half pair is left behind";

    ASSERT_EQ(symlink((scratch / "elsewhere").c_str(), key.c_str()), 0);
    unlink(pub.c_str());
    run = run_tool({"keygen", key, pub});
    expect_one_error_line(run, {key, "exists already"});
    EXPECT_EQ(access((scratch / "elsewhere").c_str(), F_OK), -1) << "nothing written through a link";

    run = run_tool({"keygen", scratch / "same.pem", scratch / "same.pem"});
    expect_one_error_line(run, {"two different files"});
}

TEST(ReleaseKeygen, UnwritablePlaceLeavesNothing)
{
    scratch_dir scratch;
    std::string key = scratch / "k.pem";
    run_result run = run_tool({"keygen", key, scratch / "no-such-directory/p.pem"});
    expect_one_error_line(run, {"no-such-directory/p.pem", "No such file or directory"});
    EXPECT_EQ(access(key.c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------
// verify

class ReleaseVerify : public ReleasePublish {
public:
    std::string signature() const { return manifest() + ".sig"; }
    // The published manifest's text after its serial line.
    std::string listing() const
    {
        std::string text = gunzip(manifest());
        return text.substr(text.find('\n') + 1);
    }
    void publish(const std::vector<std::string> &options = {"--serial", "9"})
    {
        std::vector<std::string> arguments = {"publish", input(), output()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        run_result run = run_signed(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    run_result verify(const std::vector<std::string> &keys) const
    {
        std::vector<std::string> arguments = {"verify", output()};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        return run_tool(arguments);
    }
    // Replaces the manifest's text and signs it again with the publisher's
    // key by the stock openssl commands.
    void resign_with_text(const std::string &text) const
    {
        write_file(scratch / "manifest.txt", text);
        ASSERT_EQ(std::system(("gzip -n -c " + shell_quoted(scratch / "manifest.txt") + " > " +
                               shell_quoted(manifest()))
                                  .c_str()),
                  0);
        ASSERT_TRUE(test::sign_with_openssl(manifest(), publisher().private_path, signature()));
    }

protected:
    void SetUp() override
    {
        ReleasePublish::SetUp();
        put("orlendar-1.0", patterned_bytes(3000, 8));
        put("beta/orlendar-1.1-beta", patterned_bytes(5000, 9));
    }
};

TEST_F(ReleaseVerify, GoodTreePasses)
{
    publish({"--serial", "9", "--expires-in", "30"});
    run_result run = verify({publisher().public_path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("verified " + served() + ": signature good, serial 9, expires ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(", 2 files, 8000 bytes\n"), std::string::npos) << run.out;
    // Several keys: any one that matches will do.
    run = verify({stranger().public_path, publisher().public_path});
    EXPECT_EQ(run.status, 0) << run.err;
    publish({"--serial", "10"});
    run = verify({publisher().public_path});
    EXPECT_NE(run.out.find("signature good, serial 10, no expiry, 2 files"), std::string::npos) << run.out;
}

struct tampering_case {
    const char *label;
    std::function<void(ReleaseVerify &)> tamper;
    std::string reason;  // part of a stderr line
};

TEST_F(ReleaseVerify, EveryTamperingFails)
{
    const std::vector<tampering_case> cases = {
        {"signed with another key",
         [](ReleaseVerify &t) {
             ASSERT_TRUE(test::sign_with_openssl(t.manifest(), stranger().private_path, t.signature()));
         },
         "signature check failed for '" + std::string() + "MANIFEST': the signature does not match the public key"},
        {"manifest changed after signing",
         [](ReleaseVerify &t) {
             std::string changed = gunzip(t.manifest()) + "# added\n";
             write_file(t.scratch / "changed.txt", changed);
             test::shell("gzip -n -c " + shell_quoted(t.scratch / "changed.txt") + " > " + shell_quoted(t.manifest()));
         },
         "the signature does not match the public key"},
        {"one byte flipped in the manifest",
         [](ReleaseVerify &t) {
             std::string gz = read_file(t.manifest());
             gz[gz.size() / 2] = static_cast<char>(gz[gz.size() / 2] ^ 0x10);
             write_file(t.manifest(), gz);
         },
         "the signature does not match the public key"},
        {"signature missing", [](ReleaseVerify &t) { unlink(t.signature().c_str()); },
         "cannot read signature 'SIGNATURE': No such file or directory"},
        {"signature cut short",
         [](ReleaseVerify &t) { write_file(t.signature(), read_file(t.signature()).substr(0, 40)); },
         "signature 'SIGNATURE' holds 40 bytes, not 64"},
        {"signature too long", [](ReleaseVerify &t) { write_file(t.signature(), read_file(t.signature()) + "\n"); },
         "signature 'SIGNATURE' holds more than 64 bytes, not 64"},
        {"manifest missing", [](ReleaseVerify &t) { unlink(t.manifest().c_str()); },
         "cannot read manifest 'MANIFEST': No such file or directory"},
        {"listed file missing", [](ReleaseVerify &t) { unlink((t.served() + "/orlendar-1.0").c_str()); },
         "listed file 'orlendar-1.0': No such file or directory"},
        {"listed file with other bytes",
         [](ReleaseVerify &t) {
             std::string path = t.served() + "/beta/orlendar-1.1-beta";
             std::string content = read_file(path);
             content[100] = static_cast<char>(content[100] ^ 1);
             write_file(path, content);
         },
         "listed file 'beta/orlendar-1.1-beta' has digest "},
        {"listed file of another size",
         [](ReleaseVerify &t) { write_file(t.served() + "/orlendar-1.0", "short"); },
         "listed file 'orlendar-1.0' has 5 bytes, the manifest says 3000"},
        {"listed file replaced by a directory",
         [](ReleaseVerify &t) {
             std::string path = t.served() + "/orlendar-1.0";
             unlink(path.c_str());
             mkdir(path.c_str(), 0755);
         },
         "listed file 'orlendar-1.0' is not a regular file"},
        {"expired",
         [](ReleaseVerify &t) { t.resign_with_text("# serial 9\n# expires 2001-01-01T00:00:00Z\n" + t.listing()); },
         "is refused: it expired at 2001-01-01T00:00:00Z"},
        {"malformed serial",
         [](ReleaseVerify &t) { t.resign_with_text("# serial nine\n" + t.listing()); },
         "is refused: malformed serial line '# serial nine'"},
        {"malformed line, signed",
         [](ReleaseVerify &t) { t.resign_with_text("# serial 9\nthis is no record\n"); },
         "cannot be read as the launcher reads it"},
    };
    for (const tampering_case &c : cases) {
        SCOPED_TRACE(c.label);
        test::shell("rm -rf " + shell_quoted(output()));
        publish();
        ASSERT_EQ(verify({publisher().public_path}).status, 0);
        c.tamper(*this);
        run_result run = verify({publisher().public_path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        std::string reason = c.reason;
        for (const auto &[mark, path] : {std::pair<std::string, std::string>{"MANIFEST", manifest()},
                                         std::pair<std::string, std::string>{"SIGNATURE", signature()}})
            for (size_t at = reason.find(mark); at != std::string::npos; at = reason.find(mark))
                reason.replace(at, mark.size(), path);
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("orlendar-release: '" + served() + "' does not verify\n"), std::string::npos)
            << run.err;
    }
}

TEST_F(ReleaseVerify, KeysThatAreNoPublicKeysFail)
{
    publish();
    run_result run = verify({publisher().private_path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot use public key '" + publisher().private_path + "'"), std::string::npos) << run.err;
    run = verify({scratch / "absent.pem"});
    EXPECT_EQ(run.status, 1);
    run = verify({stranger().public_path});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the signature does not match the public key"), std::string::npos) << run.err;
    run = verify({stranger().public_path, stranger().public_path});
    EXPECT_NE(run.err.find("the signature matches none of the 2 public keys"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// Served by a real nginx, fetched with curl

TEST(ReleaseServed, ManifestAndFilesComeBackFromNginx)
{
    test::nginx_server server;
    ASSERT_TRUE(server.running()) << server.error_log();
    scratch_dir scratch;
    std::string input = scratch / "input";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"orlendar-2.000", patterned_bytes(300000, 5)},
        {"orlendar-2.001", patterned_bytes(123, 6)},
        {"beta/orlendar-2.002-beta", patterned_bytes(4096, 7)},
    };
    for (const auto &[name, content] : files)
        make_file(scratch, "input/" + name, content);

    run_result run = run_signed({"publish", input, server.root(), "--serial", "1000"});
    ASSERT_EQ(run.status, 0) << run.err;

    std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + root_path + "/";
    std::string fetched = scratch / "fetched.gz";
    ASSERT_EQ(std::system(("curl -sSf --http1.1 -o " + shell_quoted(fetched) + " " + shell_quoted(base + manifest_name)).c_str()),
              0)
        << server.error_log();
    EXPECT_EQ(read_file(fetched), read_file(server.root() + "/" + root_path + "/" + manifest_name));
    EXPECT_EQ(gunzip(fetched), "# serial 1000\n" + expected_listing(files, input));

    for (const auto &[name, content] : files) {
        std::string copy = scratch / "copy";
        ASSERT_EQ(std::system(("curl -sSf --http1.1 -o " + shell_quoted(copy) + " " + shell_quoted(base + name)).c_str()), 0)
            << name;
        EXPECT_EQ(read_file(copy), content) << name;
    }
    std::string fetched_signature = scratch / "fetched.gz.sig";
    ASSERT_EQ(std::system(("curl -sSf --http1.1 -o " + shell_quoted(fetched_signature) + " " +
                           shell_quoted(base + signature_name))
                              .c_str()),
              0);
    EXPECT_TRUE(test::verify_with_openssl(fetched, publisher().public_path, fetched_signature));
    EXPECT_NE(server.access_log().find("GET /" + root_path + "/" + manifest_name + " HTTP/1.1\" 200"),
              std::string::npos)
        << server.access_log();
}

} // namespace
