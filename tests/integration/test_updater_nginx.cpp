// The executable update run and the filesystem updater against a real nginx
// on a loopback port, serving a tree made by orlendar-release publish and
// signed with a key made for the run: which files are fetched (read from
// nginx's access log), what lands in the executables directory and the local
// manifest, tampered and oversized downloads, hostile names, failed manifest
// fetches, the progress figures, and manifests refused for their signature or
// their freshness.
#include "common/log_capture.h"
#include "common/manifest_text.h"
#include "common/nginx.h"
#include "common/scratch.h"
#include "integration/signing_keys.h"

#include "launcher/launcher_state.h"
#include "launcher/settings.h"
#include "updater/file_digest.h"
#include "updater/file_manifest.h"
#include "updater/filesystem_updater.h"
#include "updater/remote_manifest.h"
#include "updater/update_run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using test::gzip_of;
using test::read_file;
using test::scratch_dir;
using test::write_file;

// Used for joining names below the document root and for matching request lines in the access log.
const std::string served_root = std::string(update_root_path).substr(1);  // without the leading slash
const std::string manifest_name = update_manifest_file_name;
// The signature is served next to the manifest, under the same name plus '.sig'.
const std::string signature_name = manifest_name + ".sig";
// The exact lines the run logs when it gives up. The signature and freshness lines are prefixes,
// and the reason follows them.
const std::string fetch_error =
    "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote server, aborting update.";
const std::string signature_error =
    "Signature check failed for update file 'manifest_linux64_executables.txt.gz', aborting update: ";
const std::string freshness_error =
    "Freshness check failed for update file 'manifest_linux64_executables.txt.gz', aborting update: ";

std::string shell_quoted(const std::string &text)
{
    // Wraps text in single quotes, turning each quote inside into '\'' (close, escaped quote,
    // reopen): it's becomes 'it'\''s'.
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

std::string patterned_bytes(size_t count, uint32_t seed)
{
    // The same count and seed always give the same bytes, so a test can make a content again to
    // compute its hash.
    std::string bytes(count, '\0');
    // The multiply spreads small seeds apart, and '| 1' keeps the state odd and so never zero; an
    // xorshift state of zero would stay zero.
    uint32_t state = seed * 2654435761u | 1;
    for (size_t index = 0; index < count; ++index) {
        // Three xorshift32 steps per byte; each byte is the low eight bits of the new state.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[index] = static_cast<char>(state);
    }
    return bytes;
}

std::string sha256_of(const std::string &bytes)
{
    // Hashes with the updater's own digest type. A failing step is reported, but the function
    // still returns whatever is in the buffer.
    file_digest digest;
    char hex[sha256_hex_buffer_size];
    EXPECT_EQ(digest.init(), 1);
    EXPECT_EQ(digest.update(bytes.data(), bytes.size()), 1);
    EXPECT_EQ(digest.final_hex(hex), 1);
    return hex;
}

std::string gunzip_of(const std::string &compressed)
{
    z_stream stream{};
    // A window of 47 (15 plus 32) lets zlib detect a gzip or zlib header by itself.
    EXPECT_EQ(inflateInit2(&stream, 47), Z_OK);
    std::string out;
    char block[65536];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    // Each pass fills a 64 KiB block and appends what was written. The loop stops at the end of
    // the stream or at the first error, and only the end of the stream passes the check after it.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(block, sizeof block - stream.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

std::string manifest_line(const std::string &hash, int size, const std::string &name)
{
    // One record as the shared test helper writes it, ending its line.
    return test::manifest_record(hash, size, name) + "\n";
}

bool exists(const std::string &path)
{
    struct stat status;
    // Uses lstat, so a symbolic link counts as existing even when it points nowhere.
    return lstat(path.c_str(), &status) == 0;
}

// The updater makes its temporary file empty when it starts; only a file
// with something in it would be a leftover download.
bool holds_a_download(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && status.st_size > 0;
}

std::string received_status(double done, double total)
{
    char text[96];
    // Width 10 pads each figure as the updater's status line does: received_status(100, 400)
    // right-aligns 100 and 400, each in ten places.
    std::snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", done, total);
    return text;
}

// The sink the window would be: every percentage, in order.
class recording_sink : public update_progress_sink {
public:
    // Keeps every percentage in call order, so tests can check the range, the order and the last
    // value.
    void report_progress(double percent) override { reports.push_back(percent); }
    std::vector<double> reports;
};

// Entries of a local manifest file as name -> (hash, size).
std::map<std::string, std::pair<std::string, int32_t>> local_entries(const std::string &path)
{
    std::map<std::string, std::pair<std::string, int32_t>> entries;
    qel_file_manifest manifest;
    // The load result is ignored; tests call this before any manifest exists and compare with an
    // empty map.
    manifest.load_file(path.c_str());
    for (const manifest_entry *entry = manifest.first_entry(); entry != nullptr; entry = entry->next)
        entries[entry->name] = {entry->hash, entry->size};
    return entries;
}

// The four executables of the selection cases, in the manifest's order
// (publish lists names in descending byte order).
const std::string plain_a = "game-3", plain_b = "game-2", beta_c = "beta-2", beta_d = "beta-1";

// Each test gets a scratch directory, an nginx on a loopback port, and the publisher's key as the
// only trusted one. Subclasses pass extra nginx configuration for their own locations.
class UpdaterNginx : public ::testing::Test {
public:
    explicit UpdaterNginx(const std::string &extra_server_config = "") : server(extra_server_config) {}

    scratch_dir scratch;
    test::nginx_server server;
    // What the launcher trusts in these tests: the publisher's public key.
    manifest_key_set keys;
    // Key pairs shared by all tests. Stranger's signatures are refused unless a test adds its
    // public key to keys.
    const test::key_pair &publisher = test::test_keys::get().publisher;
    const test::key_pair &stranger = test::test_keys::get().stranger;

    // Layout: input holds the files to publish. home/executables holds the installed files, the
    // local manifest, the download temporary and the serial file.
    std::string input() const { return scratch / "input"; }
    std::string home() const { return scratch / "home"; }
    std::string destination() const { return home() + "/executables"; }
    std::string local_manifest() const { return destination() + "/update_manifest.lst"; }
    std::string temporary() const { return destination() + "/download.tmp"; }
    std::string served(const std::string &name) const { return server.root() + "/" + served_root + "/" + name; }
    std::string installed(const std::string &name) const { return destination() + "/" + name; }
    std::string serial_file() const { return destination() + "/manifest_serial.txt"; }

    // Writes the files into the input directory and publishes them into the
    // server's document root with the release tool, signed with key (the
    // publisher's unless given); options go to publish as they are.
    void publish(const std::vector<std::pair<std::string, std::string>> &files, const std::string &options = "",
                 const std::string &key = "")
    {
        // A name may have directory parts, so its directories are made first.
        for (const auto &[name, content] : files) {
            std::string path = input() + "/" + name;
            test::shell("mkdir -p \"$(dirname " + shell_quoted(path) + ")\"");
            write_file(path, content);
        }
        std::string output = scratch / "publish.out";
        // An empty key means the publisher's private key.
        std::string key_path = key.empty() ? publisher.private_path : key;
        int status = std::system((shell_quoted(ORLENDAR_RELEASE_BINARY) + " publish " + shell_quoted(input()) + " " +
                                  shell_quoted(server.root()) + " --key " + shell_quoted(key_path) + " " + options +
                                  " >" + shell_quoted(output) + " 2>&1")
                                     .c_str());
        // A fatal assertion here returns only from publish. The calling test goes on running but
        // is marked failed.
        ASSERT_EQ(status, 0) << read_file(output);
        // Makes everything readable, and directories enterable, for the nginx worker.
        test::shell("chmod -R a+rX " + shell_quoted(server.root()));
    }

    // Serves text, gzipped here, as the manifest, signed with key (the
    // publisher's unless given) by the stock openssl commands.
    void put_signed_manifest(const std::string &text, const std::string &key = "")
    {
        // Gzipped here rather than by publish, so the text holds a serial line only if the caller
        // writes one.
        server.put(served_root + "/" + manifest_name, gzip_of(text));
        sign_served_manifest(key);
    }
    // Signs the manifest being served as it is now.
    void sign_served_manifest(const std::string &key = "")
    {
        // Signs the bytes now on disk, so this must come after the last change to the served
        // manifest.
        ASSERT_TRUE(test::sign_with_openssl(served(manifest_name), key.empty() ? publisher.private_path : key,
                                            served(signature_name)));
    }

    // Puts a file into the executables directory and records it in the local
    // manifest with the given hash and size.
    void install(const std::string &name, const std::string &content, const std::string &hash, int32_t size)
    {
        std::string path = installed(name);
        test::shell("mkdir -p \"$(dirname " + shell_quoted(path) + ")\"");
        write_file(path, content);
        qel_file_manifest manifest;
        // Loads the local manifest that is there, so earlier installs keep their entries. The hash
        // and size may differ from the content, to make the file look stale.
        manifest.load_file(local_manifest().c_str());
        manifest.update_entry(name.c_str(), hash.c_str(), size);
        ASSERT_EQ(manifest.save_file(local_manifest().c_str()), 1);
    }
    // Installed and current.
    void install_current(const std::string &name, const std::string &content)
    {
        install(name, content, sha256_of(content), static_cast<int32_t>(content.size()));
    }

    // Runs the update as the launcher does. A port of -1 means the server's port; any other port
    // is used as given, as the unreachable case needs. Tests expect 1 for a run that went through
    // and 0 for an abandoned one.
    int run(update_progress_sink *sink = nullptr, int port = -1)
    {
        return run_executable_updater(sink, "127.0.0.1", port < 0 ? server.port() : port, update_root_path,
                                      update_manifest_file_name, local_manifest().c_str(), destination().c_str(),
                                      temporary().c_str(), keys);
    }

    // The files requested below the root path, in order, leaving out the
    // manifest and its signature. A last request of our own makes sure nginx
    // has logged every request before it.
    std::vector<std::string> requested()
    {
        // A new sentinel path on each call, outside the root path, so the sentinel itself is never
        // listed.
        std::string sentinel = "/sentinel-" + std::to_string(++sentinels);
        test::shell("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(server.port()) + sentinel);
        std::string log = server.access_log();
        std::vector<std::string> names;
        std::string prefix = "\"GET /" + served_root + "/";
        // Starts where the last call stopped, so each call returns only the requests made since
        // then. Calling it and ignoring the result drops the earlier requests.
        size_t start = consumed_log;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            // A line that is not yet ended is left for the next call.
            if (end == std::string::npos)
                break;
            std::string line = log.substr(start, end - start);
            start = end + 1;
            size_t at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            size_t name_start = at + prefix.size();
            // The name runs from after the root path to ' HTTP/': a line with GET /<root>/game-3
            // HTTP/1.1 gives game-3, and a nested name keeps its slashes.
            std::string name = line.substr(name_start, line.find(" HTTP/", name_start) - name_start);
            if (name != manifest_name && name != signature_name)
                names.push_back(name);
        }
        consumed_log = start;
        return names;
    }

protected:
    void SetUp() override
    {
        // Stops the test at once, showing nginx's error log, when the server did not start; the
        // next assertion stops it when the key pair was not made.
        ASSERT_TRUE(server.running()) << server.error_log();
        ASSERT_FALSE(publisher.private_path.empty()) << "openssl could not make the test keys";
        // The publisher's key is the only one trusted; tests that need more keys add them.
        ASSERT_EQ(keys.add_public_key_file(publisher.public_path.c_str()), 1);
        ASSERT_EQ(mkdir(input().c_str(), 0755), 0);
        // The executables directory is not made here. The updater makes it, and tests that need it
        // earlier make it themselves.
        ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
        // beta_test_mode and verbose_mode are process-wide. Each test starts with both off, and
        // TearDown restores the earlier values, so a setting does not leak into the next test.
        saved_beta = beta_test_mode.load();
        saved_verbose = verbose_mode;
        beta_test_mode.store(0);
        verbose_mode = 0;
    }
    void TearDown() override
    {
        beta_test_mode.store(saved_beta);
        verbose_mode = saved_verbose;
    }

private:
    int saved_beta = 0;
    int saved_verbose = 0;
    int sentinels = 0;
    // Offset in the access log up to which requested has read.
    size_t consumed_log = 0;
};

// Four contents with distinct sizes and seeds, so each listed file has its own hash and size.
struct four_files {
    std::string a = patterned_bytes(1000, 1), b = patterned_bytes(2000, 2), c = patterned_bytes(3000, 3),
                d = patterned_bytes(4000, 4);
    std::vector<std::pair<std::string, std::string>> list() const
    {
        // In the manifest's order, the order the selection expectations use.
        return {{plain_a, a}, {plain_b, b}, {beta_c, c}, {beta_d, d}};
    }
    const std::string &content(const std::string &name) const
    {
        // Any name other than the first three gives d.
        return name == plain_a ? a : name == plain_b ? b : name == beta_c ? c : d;
    }
};

// ---------------------------------------------------------------------------
// Selection

struct selection_case {
    // Readable label, turned into the instance name below.
    const char *label;
    // Stored into beta_test_mode after prepare has run.
    int beta;
    std::function<void(UpdaterNginx &, const four_files &)> prepare;
    // The expected file requests, in order.
    std::vector<std::string> fetched;
};

class UpdaterSelection : public UpdaterNginx, public ::testing::WithParamInterface<selection_case> {};

TEST_P(UpdaterSelection, FetchesWhatTheRuleSelects)
{
    // Publishes the four files, lets the case install what it needs, then runs with the case's
    // beta setting and compares the requests with the expected ones.
    const selection_case &c = GetParam();
    four_files files;
    publish(files.list());
    c.prepare(*this, files);
    beta_test_mode.store(c.beta);
    // Taken before the run, to check afterwards that the entries of files not fetched are
    // unchanged.
    std::map<std::string, std::pair<std::string, int32_t>> before = local_entries(local_manifest());

    test::captured_log log;
    EXPECT_EQ(run(), 1) << log.text();
    EXPECT_EQ(requested(), c.fetched) << log.text();

    // Every fetched file is installed with the server's content and recorded;
    // the other entries are as they were.
    std::map<std::string, std::pair<std::string, int32_t>> after = local_entries(local_manifest());
    for (const std::string &name : c.fetched) {
        EXPECT_EQ(read_file(installed(name)), files.content(name)) << name;
        EXPECT_EQ(after[name], std::make_pair(sha256_of(files.content(name)),
                                              static_cast<int32_t>(files.content(name).size())))
            << name;
        // Fetched names are taken out of both maps, leaving only the entries the run must not have
        // touched.
        before.erase(name);
        after.erase(name);
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(holds_a_download(temporary()));
    // The summary line depends on the count: none, one, or a number of files.
    std::string summary = c.fetched.empty()       ? "Everything appears to be up to date already."
                          : c.fetched.size() == 1 ? "One file to update."
                                                  : std::to_string(c.fetched.size()) + " files to update.";
    EXPECT_TRUE(log.has_line(summary)) << log.text();
}

// With nothing installed, only the first plain executable is fetched; with beta on, the first beta
// one is fetched as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterSelection,
    ::testing::Values(
        selection_case{"nothing installed, beta off", 0, [](UpdaterNginx &, const four_files &) {}, {plain_a}},
        selection_case{"nothing installed, beta on", 1, [](UpdaterNginx &, const four_files &) {},
                       {plain_a, beta_c}},
        selection_case{"A current, B missing", 0,
                       [](UpdaterNginx &t, const four_files &f) { t.install_current(plain_a, f.a); },
                       {}},
        selection_case{"A current, B installed with another size", 0,
                       [](UpdaterNginx &t, const four_files &f) {
                           // The first plain file is current, so only the second one's state can
                           // cause a fetch.
                           t.install_current(plain_a, f.a);
                           // Recorded with the server's hash and size, but the file on disk is
                           // only five bytes. A size on disk that differs from the listed size
                           // gets the file fetched.
                           t.install(plain_b, "short", sha256_of(f.b), static_cast<int32_t>(f.b.size()));
                       },
                       {plain_b}},
        selection_case{"A current, B stale by hash only", 0,
                       [](UpdaterNginx &t, const four_files &f) {
                           t.install_current(plain_a, f.a);
                           // The content and size on disk are right; only the recorded hash is
                           // off. The case expects nothing to be fetched for that.
                           t.install(plain_b, f.b, std::string(64, 'e'), static_cast<int32_t>(f.b.size()));
                       },
                       {}},
        selection_case{"A stale by hash is fetched again", 0,
                       [](UpdaterNginx &t, const four_files &f) {
                           // For the first plain file, a recorded hash unlike the listed one is
                           // enough to fetch it again.
                           t.install(plain_a, f.a, std::string(64, 'e'), static_cast<int32_t>(f.a.size()));
                       },
                       {plain_a}},
        selection_case{"beta on, C current, D missing", 1,
                       [](UpdaterNginx &t, const four_files &f) {
                           t.install_current(plain_a, f.a);
                           // With beta on and the first beta file current, the missing second beta
                           // file is left alone.
                           t.install_current(beta_c, f.c);
                       },
                       {}},
        selection_case{"beta off, D installed with another size", 0,
                       [](UpdaterNginx &t, const four_files &f) {
                           t.install_current(plain_a, f.a);
                           // An installed beta file of the wrong size is fetched even with beta
                           // off.
                           t.install(beta_d, "x", sha256_of(f.d), static_cast<int32_t>(f.d.size()));
                       },
                       {beta_d}},
        selection_case{"A recorded but its file deleted", 0,
                       [](UpdaterNginx &t, const four_files &f) {
                           t.install_current(plain_a, f.a);
                           // The entry stays but the file is gone, so the file counts as missing.
                           unlink(t.installed(plain_a).c_str());
                       },
                       {plain_a}}),
    [](const ::testing::TestParamInfo<selection_case> &info) {
        // Instance names may hold only letters, digits and underscores: 'A current, B missing'
        // becomes A_current__B_missing.
        std::string name;
        for (const char *p = info.param.label; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(UpdaterNginx, NothingFetchedAndManifestUntouchedWhenAllIsCurrent)
{
    four_files files;
    publish(files.list());
    // The first run installs the one file that is chosen, so the second run finds everything
    // current.
    ASSERT_EQ(run(), 1);
    ASSERT_EQ(requested(), std::vector<std::string>{plain_a});
    struct stat first;
    ASSERT_EQ(stat(local_manifest().c_str(), &first), 0);

    test::captured_log log;
    recording_sink sink;
    EXPECT_EQ(run(&sink), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{});
    struct stat second;
    ASSERT_EQ(stat(local_manifest().c_str(), &second), 0);
    // The same inode and modification time show that the local manifest was not written again, not
    // even with the same content.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    // No file was fetched, so no percentage reached the sink.
    EXPECT_TRUE(sink.reports.empty());
    EXPECT_TRUE(log.has_line("Everything appears to be up to date already.")) << log.text();
}

// ---------------------------------------------------------------------------
// Checks on what arrives

struct tamper_case {
    const char *label;
    std::function<std::string(const std::string &)> tamper;  // listed content -> served content
};

TEST_F(UpdaterNginx, DownloadNotMatchingItsEntryIsNotInstalled)
{
    // Each case serves changed content under the listed hash and size. The cases run one after
    // another against the same installed file, which must come through every one unchanged.
    const std::vector<tamper_case> cases = {
        {"same size, other bytes", [](const std::string &s) { std::string t = s; t[500] ^= 1; return t; }},
        {"one byte longer", [](const std::string &s) { return s + "x"; }},
        {"4 MiB longer", [](const std::string &s) { return s + std::string(4 << 20, 'x'); }},
        {"shorter", [](const std::string &s) { return s.substr(0, s.size() - 1); }},
        {"empty", [](const std::string &) { return std::string(); }},
    };
    four_files files;
    publish(files.list());
    const std::string old_content = "the version installed before";
    const std::string old_hash = sha256_of(old_content);
    // An older version, recorded with its own hash and size, so the listed version differs and is
    // fetched.
    install(plain_a, old_content, old_hash, static_cast<int32_t>(old_content.size()));

    for (const tamper_case &c : cases) {
        SCOPED_TRACE(c.label);
        // Replaces the published file on the server, while the manifest still lists the hash and
        // size of the untouched content.
        write_file(served(plain_a), c.tamper(files.a));
        test::captured_log log;
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
        EXPECT_TRUE(log.has_line("Unable to update file 'game-3' - download failed.")) << log.text();
        EXPECT_EQ(read_file(installed(plain_a)), old_content);
        auto entries = local_entries(local_manifest());
        EXPECT_EQ(entries[plain_a], std::make_pair(old_hash, static_cast<int32_t>(old_content.size())));
        // The temporary must be gone entirely, not just emptied.
        EXPECT_FALSE(exists(temporary())) << "the failed download is removed";
    }
}

// A body without an announced length that grows past the listed size.
class UpdaterChunked : public UpdaterNginx {
public:
    // SSI makes nginx build this file's body from its includes, so the response announces no
    // length up front. ssi_types * turns SSI on whatever the file's type.
    UpdaterChunked()
        : UpdaterNginx("location = /" + served_root + "/" + plain_a + " { ssi on; ssi_types *; }\n")
    {
    }
};

TEST_F(UpdaterChunked, EndlessBodyIsStoppedAndLeavesNothingBehind)
{
    four_files files;
    publish(files.list());
    const int repeats = 64;
    std::string includes;
    // 64 includes of a 1 MiB file make a 64 MiB body, against a listed size of 1000 bytes.
    for (int index = 0; index < repeats; ++index)
        includes += "<!--# include virtual=\"/big.bin\" -->";
    // Outside the root path, so only the include asks for it and requested does not list it.
    server.put("big.bin", std::string(1 << 20, 'z'));
    write_file(served(plain_a), includes);

    test::captured_log log;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    EXPECT_TRUE(log.has_line("Unable to update file 'game-3' - download failed.")) << log.text();
    // Nothing was installed before, so nothing may be there now.
    EXPECT_FALSE(exists(installed(plain_a)));
    EXPECT_FALSE(exists(temporary()));
    // nginx logs the body bytes it sent: far less than the whole.
    std::string access = server.access_log();
    size_t at = access.find("GET /" + served_root + "/" + plain_a + " ");
    ASSERT_NE(at, std::string::npos) << access;
    // In the access log the request is followed by a quote, the status and then the body size, so
    // '... HTTP/1.1" 200 65536' reads 65536.
    size_t status_end = access.find("\" ", at) + 2;
    long long sent = std::atoll(access.c_str() + access.find(' ', status_end) + 1);
    EXPECT_LT(sent, static_cast<long long>(repeats) << 20) << access;
}

// The Host header names the port when it is not 80: the manifest is only
// given to a request that says "127.0.0.1:<port>", and host-echo answers with
// the header it got, which must match the listed digest.
class UpdaterHostHeader : public UpdaterNginx {
public:
    // The manifest location refuses any Host header without the port. host-echo answers with the
    // Host header it received as its body.
    UpdaterHostHeader()
        : UpdaterNginx("location = /" + served_root + "/" + manifest_name +
                       " { if ($http_host !~ \"^127\\.0\\.0\\.1:[0-9]+$\") { return 403; } }\n" +
                       "location = /" + served_root + "/host-echo { return 200 \"$http_host\"; }\n")
    {
    }
};

TEST_F(UpdaterHostHeader, HostHeaderCarriesThePort)
{
    std::string expected_host = "127.0.0.1:" + std::to_string(server.port());
    // The listed hash and size are those of the expected Host text, so host-echo's answer matches
    // only if the updater sent exactly that header.
    put_signed_manifest(manifest_line(sha256_of(expected_host), static_cast<int>(expected_host.size()), "host-echo"));
    test::captured_log log;
    EXPECT_EQ(run(), 1) << log.text() << server.error_log();
    EXPECT_EQ(requested(), std::vector<std::string>{"host-echo"});
    EXPECT_EQ(read_file(installed("host-echo")), expected_host) << log.text();
}

TEST_F(UpdaterNginx, NameWithDirectoryPartMakesTheDirectory)
{
    const std::string content = patterned_bytes(777, 9);
    // A name with directory parts; neither directory exists before the run.
    publish({{"sub/dir/game-9", content}});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{"sub/dir/game-9"});
    EXPECT_EQ(read_file(installed("sub/dir/game-9")), content);
    EXPECT_EQ(local_entries(local_manifest())["sub/dir/game-9"],
              std::make_pair(sha256_of(content), static_cast<int32_t>(content.size())));
}

TEST_F(UpdaterNginx, NamesLeavingTheDirectoryAreNeverWritten)
{
    // A manifest of our own making, gzipped here: hostile names first, so
    // that one of them would be the first plain executable if it were taken.
    const std::string bad = "escaped!";
    const std::string good = patterned_bytes(300, 11);
    std::string outside = scratch / "outside";
    const std::vector<std::string> hostile = {
        "../escape-1",
        "../../escape-2",
        "sub/../../escape-3",
        "..",
        outside + "/escape-4",
    };
    // A serial line first, as publish writes it.
    std::string text = "# serial 1\n";
    for (const std::string &name : hostile)
        text += manifest_line(sha256_of(bad), static_cast<int>(bad.size()), name);
    text += manifest_line(sha256_of(good), static_cast<int>(good.size()), "good");
    put_signed_manifest(text);
    server.put(served_root + "/good", good);
    // Where the hostile names would lead on the server, should they be asked for.
    for (const char *where : {"downloads/escape-1", "escape-2", "escape-3"})
        server.put(where, bad);

    test::captured_log log;
    EXPECT_EQ(run(), 1) << log.text();
    EXPECT_EQ(requested(), std::vector<std::string>{"good"});
    EXPECT_EQ(read_file(installed("good")), good);
    // destination()/../escape-1 is home()/escape-1, and two levels up is the scratch directory.
    EXPECT_FALSE(exists(home() + "/escape-1"));
    EXPECT_FALSE(exists(scratch / "escape-2"));
    EXPECT_FALSE(exists(scratch / "escape-3"));
    EXPECT_FALSE(exists(outside));
    std::string access = server.access_log();
    // No request named any escape path at all, not even one that was answered with 404.
    EXPECT_EQ(access.find("escape"), std::string::npos) << access;
    // Only the good file is recorded.
    EXPECT_EQ(local_entries(local_manifest()).size(), 1u);
}

TEST_F(UpdaterNginx, UnsafeNamesGivenToTheUpdaterDirectlyAreRefused)
{
    // The updater does not rely on the fetch's filter: a list from anywhere
    // is checked again, with '\\' counted as a separator as the directory
    // maker counts it.
    const std::string content = "payload";
    server.put("escape", content);
    server.put(served_root + "/ok", content);
    // A bare updater with a port, a status callback, a destination, a temporary and a local
    // manifest. No keys are set: update_files works from the list handed to it.
    filesystem_updater updater;
    updater.server_port = server.port();
    std::vector<std::string> statuses;
    updater.user_data = &statuses;
    // A lambda without captures converts to the plain function pointer the callback takes;
    // user_data carries the vector.
    updater.status_callback = [](void *user_data, const char *text) {
        static_cast<std::vector<std::string> *>(user_data)->push_back(text);
    };
    ASSERT_EQ(updater.set_destination_directory(destination().c_str()), 1);
    ASSERT_EQ(updater.set_temporary_file(temporary().c_str()), 1);
    updater.load_manifest(local_manifest().c_str());

    // A name of 6000 characters. It counts among the refusals, but its status text is not checked
    // below.
    std::string long_name(6000, 'n');
    const std::vector<std::string> names = {"../escape", "..\\escape", "a\\..\\..\\escape", "/tmp/escape", "",
                                            long_name, "ok"};
    manifest_entry *list = nullptr;
    // tail always points at the next pointer to fill, so the list keeps the order of names.
    manifest_entry **tail = &list;
    for (const std::string &name : names) {
        *tail = new_manifest_entry(name.c_str(), sha256_of(content).c_str(), static_cast<int32_t>(content.size()));
        tail = &(*tail)->next;
    }
    EXPECT_EQ(updater.update_files("127.0.0.1", update_root_path, list), 0);
    // Frees the whole chain from its head.
    free_manifest_entries(list);

    EXPECT_EQ(requested(), std::vector<std::string>{"ok"});
    // Six refusals: every name except ok.
    EXPECT_EQ(updater.other_failures, 6);
    EXPECT_EQ(updater.files_updated, 1);
    // Each of the first five is refused with the same status line; the long name is left out of
    // this check.
    for (std::string name : {"../escape", "..\\escape", "a\\..\\..\\escape", "/tmp/escape", ""}) {
        std::string expected = "Unable to update file '" + name + "' - unsafe file name.";
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end()) << expected;
    }
    EXPECT_FALSE(exists(home() + "/escape"));
    // Here a backslash is an ordinary character in a file name, so this name's absence shows it
    // was refused rather than written.
    EXPECT_FALSE(exists(home() + "/..\\escape"));
    EXPECT_FALSE(exists(scratch / "escape"));
    // Not even the first component of the backslash name was made as a directory.
    EXPECT_FALSE(exists(destination() + "/a"));
    EXPECT_EQ(read_file(installed("ok")), content);
}

TEST_F(UpdaterNginx, ListedNamesNeverReplaceTheLaunchersOwnFiles)
{
    // The manifest, its save temporary, the download temporary and a
    // protected lock file live among the executables; a listed file of the
    // same name (plainly or through a "." component) is refused.
    const std::string content = "payload";
    // Each of these names is served too, so only the refusal keeps it out.
    const std::vector<std::string> names = {"update_manifest.lst", "update_manifest.lst.tmp", "download.tmp",
                                            "lock.tmp", "./update_manifest.lst", "ok"};
    for (const std::string &name : names)
        server.put(served_root + "/" + name, content);
    // The lock file exists and is empty; if it is still empty afterwards, it was not replaced.
    write_file(destination() + "/lock.tmp", "");
    filesystem_updater updater;
    updater.server_port = server.port();
    std::vector<std::string> statuses;
    updater.user_data = &statuses;
    updater.status_callback = [](void *user_data, const char *text) {
        static_cast<std::vector<std::string> *>(user_data)->push_back(text);
    };
    ASSERT_EQ(updater.set_destination_directory(destination().c_str()), 1);
    ASSERT_EQ(updater.set_temporary_file(temporary().c_str()), 1);
    updater.load_manifest(local_manifest().c_str());
    // protect_path adds a path the updater must never replace.
    ASSERT_EQ(updater.protect_path((destination() + "/lock.tmp").c_str()), 1);

    manifest_entry *list = nullptr;
    manifest_entry **tail = &list;
    for (const std::string &name : names) {
        *tail = new_manifest_entry(name.c_str(), sha256_of(content).c_str(), static_cast<int32_t>(content.size()));
        tail = &(*tail)->next;
    }
    EXPECT_EQ(updater.update_files("127.0.0.1", update_root_path, list), 0);
    free_manifest_entries(list);

    EXPECT_EQ(requested(), std::vector<std::string>{"ok"});
    // Five refusals, every name except ok; './update_manifest.lst' is caught as the manifest
    // itself.
    EXPECT_EQ(updater.other_failures, 5);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        std::string expected = "Unable to update file '" + names[i] + "' - unsafe file name.";
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end()) << expected;
    }
    EXPECT_EQ(read_file(destination() + "/lock.tmp"), "");
    // The local manifest is still a manifest, not the served payload.
    EXPECT_NE(read_file(local_manifest()), content);
    EXPECT_EQ(local_entries(local_manifest()).size(), 1u);
}

TEST_F(UpdaterNginx, CompletePassSkipsExcludedNamesAndFetchesEverythingElseThatIsStale)
{
    four_files files;
    publish(files.list());
    // game-2 is current and the other three are missing; beta-1 is excluded below.
    install_current(plain_b, files.b);
    std::vector<std::string> statuses;
    filesystem_updater updater;
    updater.server_port = server.port();
    updater.verbose = 1;
    updater.user_data = &statuses;
    updater.status_callback = [](void *user_data, const char *text) {
        static_cast<std::vector<std::string> *>(user_data)->push_back(text);
    };
    // The exclude file may hold comment lines; beta-1 is the only name in it.
    write_file(scratch / "exclude.lst", "# left alone\n" + beta_d + "\n");
    ASSERT_EQ(updater.exclude_list.load_exclude_file((scratch / "exclude.lst").c_str()), 1);
    ASSERT_EQ(updater.set_destination_directory(destination().c_str()), 1);
    ASSERT_EQ(updater.set_temporary_file(temporary().c_str()), 1);
    ASSERT_EQ(updater.load_manifest(local_manifest().c_str()), 1);

    // Without keys the complete pass refuses to use any list.
    EXPECT_EQ(updater.update("127.0.0.1", update_root_path, update_manifest_file_name),
              updater_code_manifest_fetch_failed);
    EXPECT_TRUE(requested().empty());

    updater.set_signature_keys(&keys);
    EXPECT_EQ(updater.update("127.0.0.1", update_root_path, update_manifest_file_name), 0);
    // No first-only rule here: every stale file that is not excluded.
    EXPECT_EQ(requested(), (std::vector<std::string>{plain_a, beta_c}));
    // All four records are read: beta-1 is skipped, game-2 is current, and the other two are
    // fetched.
    EXPECT_EQ(updater.records_retrieved, 4);
    EXPECT_EQ(updater.files_skipped, 1);
    EXPECT_EQ(updater.files_to_update, 2);
    EXPECT_EQ(updater.files_updated, 2);
    for (const std::string &text : {std::string("Retrieved 4 records from remote server."),
                                    std::string("Skipping file 'beta-1'."), std::string("2 files to update.")})
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), text), statuses.end()) << text;
    EXPECT_EQ(read_file(installed(beta_c)), files.c);
    EXPECT_FALSE(exists(installed(beta_d)));
    // game-2, game-3 and beta-2 are recorded; beta-1 is not.
    EXPECT_EQ(local_entries(local_manifest()).size(), 3u);
}

// ---------------------------------------------------------------------------
// Installing

TEST_F(UpdaterNginx, DirectoryInTheWayCannotBeRemoved)
{
    four_files files;
    publish(files.list());
    // A non-empty directory at game-3's path, which the updater cannot remove to put the download
    // in its place.
    ASSERT_EQ(std::system(("mkdir -p " + shell_quoted(installed(plain_a) + "/inside")).c_str()), 0);
    test::captured_log log;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    EXPECT_TRUE(log.has_line("Unable to update file 'game-3' - cannot remove old version.")) << log.text();
    // The directory and its contents stay.
    EXPECT_TRUE(exists(installed(plain_a) + "/inside"));
    EXPECT_FALSE(exists(temporary()));
    // No entry is recorded for a file that could not be installed.
    EXPECT_EQ(local_entries(local_manifest()).count(plain_a), 0u);
}

TEST_F(UpdaterNginx, FileWhereADirectoryBelongsCannotTakeTheNewVersion)
{
    const std::string content = patterned_bytes(500, 12);
    publish({{"sub/game-5", content}});
    // sub is a plain file, so sub/game-5 cannot be created below it.
    ASSERT_EQ(mkdir(destination().c_str(), 0700), 0);
    write_file(destination() + "/sub", "a file, not a directory");
    test::captured_log log;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{"sub/game-5"});
    EXPECT_TRUE(log.has_line("Unable to update file 'sub/game-5' - cannot write new version.")) << log.text();
    EXPECT_EQ(read_file(destination() + "/sub"), "a file, not a directory");
    EXPECT_FALSE(exists(temporary()));
}

TEST_F(UpdaterNginx, InstalledFileIsReplacedInPlaceByRename)
{
    four_files files;
    publish(files.list());
    // A recorded hash unlike the listed one makes game-3 stale, so it is fetched and replaced.
    install(plain_a, "old", std::string(64, 'e'), 3);
    // Another name for the old file: a rename over the path leaves it whole,
    // where truncating or rewriting the file in place would change it.
    std::string keep = scratch / "old-link";
    ASSERT_EQ(link(installed(plain_a).c_str(), keep.c_str()), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(read_file(installed(plain_a)), files.a);
    EXPECT_EQ(read_file(keep), "old");
}

TEST_F(UpdaterNginx, ManifestThatCannotBeSavedEndsTheProcess)
{
    four_files files;
    publish(files.list());
    test::captured_log log;
    // A directory is given as the local manifest's path, so saving the manifest must fail.
    std::string manifest_directory = destination() + "/manifest-is-a-directory";
    ASSERT_EQ(std::system(("mkdir -p " + shell_quoted(manifest_directory)).c_str()), 0);
    // The updater ends the process on this failure, so the run happens in a child. _exit(0) is
    // reached only if the run returned, which would fail the check for status 1.
    int status = test::run_in_child([&] {
        run_executable_updater(nullptr, "127.0.0.1", server.port(), update_root_path, update_manifest_file_name,
                               manifest_directory.c_str(), destination().c_str(), temporary().c_str(), keys);
        _exit(0);
    });
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(log.has_line("Error - unable to save manifest file.  Bailing out.")) << log.text();
}

// ---------------------------------------------------------------------------
// Abandoned runs

struct abandon_case {
    const char *label;
    std::function<void(UpdaterNginx &)> prepare;
    bool unreachable;    // run against a port nobody listens on
    std::string detail;  // a line the failure itself logs, if any
};

TEST_F(UpdaterNginx, AbandonedRunsChangeNothing)
{
    four_files files;
    publish(files.list());
    // The good manifest and signature, restored before every case.
    const std::string manifest_gz = read_file(served(manifest_name));
    const std::string signature = read_file(served(signature_name));
    // Broken manifests signed as they are: the signature holds, and what is
    // wrong with them shows as a failed fetch.
    const std::vector<abandon_case> cases = {
        {"corrupt gzip body",
         [&](UpdaterNginx &t) {
             std::string corrupt = manifest_gz;
             // Flips every third byte from offset 10 to 8 bytes before the end. That stays past
             // gzip's 10-byte header and short of its 8-byte trailer, so only the compressed body
             // is spoilt.
             for (size_t index = 10; index < corrupt.size() - 8; index += 3)
                 corrupt[index] = static_cast<char>(corrupt[index] ^ 0x5a);
             write_file(t.served(manifest_name), corrupt);
             // Signed again, so the signature holds and the failure comes from inflating.
             t.sign_served_manifest();
         },
         false, "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?"},
        {"gzip body cut short",
         [&](UpdaterNginx &t) {
             // Half of the gzip stream, signed again.
             write_file(t.served(manifest_name), manifest_gz.substr(0, manifest_gz.size() / 2));
             t.sign_served_manifest();
         },
         false, "Error in http_fetch_remote_manifest_data(), compressed data ended early?"},
        {"manifest missing on the server", [](UpdaterNginx &t) { unlink(t.served(manifest_name).c_str()); }, false,
         ""},
        {"a bad line in the manifest", [](UpdaterNginx &t) { t.put_signed_manifest("not a record\n"); }, false,
         "Syntax error in downloaded data - bad or missing hash field for line:"},
        {"unreachable server", [](UpdaterNginx &) {}, true, ""},
        {"destination is a file",
         [](UpdaterNginx &t) {
             // A file where the executables directory belongs.
             test::shell("rm -rf " + shell_quoted(t.destination()));
             write_file(t.destination(), "in the way");
         },
         false, ""},
        {"temporary file cannot be made",
         [](UpdaterNginx &t) {
             test::shell("rm -rf " + shell_quoted(t.temporary()));
             // A non-empty directory at the temporary's path, which can be neither opened nor
             // emptied as a file.
             ASSERT_EQ(mkdir(t.temporary().c_str(), 0700), 0);
             write_file(t.temporary() + "/x", "a non-empty directory where the file should be");
         },
         false, ""},
    };
    // Each case starts from an empty executables directory and the good signed manifest, then
    // breaks one thing.
    for (const abandon_case &c : cases) {
        SCOPED_TRACE(c.label);
        test::shell("rm -rf " + shell_quoted(destination()));
        ASSERT_EQ(mkdir(destination().c_str(), 0700), 0);
        write_file(served(manifest_name), manifest_gz);
        write_file(served(signature_name), signature);
        c.prepare(*this);
        // Most cases fail at the manifest fetch; the two local cases fail earlier, with their own
        // lines.
        std::string message = fetch_error;
        if (std::string(c.label) == "destination is a file")
            message = "Unable to set download target directory, to '" + destination() + "', aborting update.";
        if (std::string(c.label) == "temporary file cannot be made")
            message = "Unable to access temporary download file '" + temporary() + "', aborting update.";

        test::captured_log log;
        recording_sink sink;
        // The run returns 0 for every case.
        EXPECT_EQ(run(&sink, c.unreachable ? test::pick_free_port() : -1), 0);
        // Every manifest here is either validly signed or never fetched, so no signature failure
        // may show.
        EXPECT_EQ(log.text().find("Signature check failed"), std::string::npos) << log.text();
        EXPECT_TRUE(log.has_line(message)) << log.text();
        // The manifest's progress dots may precede it on its line.
        if (!c.detail.empty()) {
            EXPECT_NE(log.text().find(c.detail + "\n"), std::string::npos) << log.text();
        }
        // The run stops before any file is requested. It writes neither the local manifest nor the
        // serial file and reports no progress.
        EXPECT_EQ(requested(), std::vector<std::string>{});
        EXPECT_FALSE(exists(local_manifest()));
        EXPECT_FALSE(exists(serial_file()));
        EXPECT_TRUE(sink.reports.empty());
    }
}


// ---------------------------------------------------------------------------
// Signed manifests

// Every file below directory: relative name -> (content, inode).
std::map<std::string, std::pair<std::string, ino_t>> snapshot(const std::string &directory)
{
    std::map<std::string, std::pair<std::string, ino_t>> files;
    std::error_code error;
    // The error_code forms do not throw. Iteration stops at the first error, and a missing
    // directory gives an empty map.
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        std::string path = it->path().string();
        // The inode is kept with the content, so a file replaced by rename shows up even when its
        // content is the same.
        struct stat status;
        if (lstat(path.c_str(), &status) == 0)
            files[path.substr(directory.size() + 1)] = {read_file(path), status.st_ino};
    }
    return files;
}

// Lines of text that contain part.
int lines_containing(const std::string &text, const std::string &part)
{
    int found = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; empty text has no lines.
        if (end == std::string::npos)
            end = text.size();
        if (text.substr(start, end - start).find(part) != std::string::npos)
            ++found;
        start = end + 1;
    }
    return found;
}

TEST_F(UpdaterNginx, SignedReleaseInstallsAndItsSerialIsKept)
{
    four_files files;
    publish(files.list(), "--serial 5");
    verbose_mode = 1;
    test::captured_log log;
    ASSERT_EQ(run(), 1) << log.text();
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    EXPECT_EQ(read_file(installed(plain_a)), files.a);
    // The accepted serial is stored as its number and a newline.
    EXPECT_EQ(read_file(serial_file()), "5\n");
    EXPECT_TRUE(log.has_line("Signature verified, manifest serial 5.")) << log.text();
    EXPECT_FALSE(exists(serial_file() + ".tmp"));
}

TEST_F(UpdaterNginx, SameSerialIsTakenAgainAndAHigherOneIsStored)
{
    four_files files;
    publish(files.list(), "--serial 5");
    ASSERT_EQ(run(), 1);
    struct stat first;
    ASSERT_EQ(stat(serial_file().c_str(), &first), 0);
    test::captured_log log;
    // The same serial is accepted again.
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(log.has_line("Everything appears to be up to date already.")) << log.text();
    struct stat second;
    ASSERT_EQ(stat(serial_file().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino) << "an unchanged serial is not written again";

    // Only game-3 changes; serial 7 is higher, so it is accepted and stored.
    publish({{plain_a, "the next version"}}, "--serial 7");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(read_file(serial_file()), "7\n");
    EXPECT_EQ(read_file(installed(plain_a)), "the next version");
}

TEST_F(UpdaterNginx, DamagedSerialFileCountsAsZeroAndIsRepaired)
{
    four_files files;
    publish(files.list(), "--serial 5");
    ASSERT_EQ(mkdir(destination().c_str(), 0700), 0);
    // Text that is not a number stands for serial 0.
    write_file(serial_file(), "not a number\n");
    test::captured_log log;
    EXPECT_EQ(run(), 1) << log.text();
    EXPECT_TRUE(log.has_line("Warning in read_accepted_serial(), unreadable manifest serial file '" + serial_file() +
                             "', counting it as serial 0?"))
        << log.text();
    // The accepted serial replaces the damaged text.
    EXPECT_EQ(read_file(serial_file()), "5\n");
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
}

TEST_F(UpdaterNginx, AnyOfSeveralKeysMaySign)
{
    // Both keys are trusted, so a manifest signed by either is taken.
    ASSERT_EQ(keys.add_public_key_file(stranger.public_path.c_str()), 1);
    four_files files;
    publish(files.list(), "--serial 1", stranger.private_path);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    publish(files.list(), "--serial 2");
    // Recorded as current for other content, so the listed hash differs and game-3 is fetched.
    install_current(plain_a, "replaced locally");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    EXPECT_EQ(read_file(installed(plain_a)), files.a);
}

TEST_F(UpdaterNginx, WithoutKeysEveryManifestIsRefused)
{
    four_files files;
    publish(files.list());
    // An empty key set.
    manifest_key_set none;
    test::captured_log log;
    EXPECT_EQ(run_executable_updater(nullptr, "127.0.0.1", server.port(), update_root_path,
                                     update_manifest_file_name, local_manifest().c_str(), destination().c_str(),
                                     temporary().c_str(), none),
              0);
    EXPECT_TRUE(log.has_line(signature_error + "there is no public key to check it with.")) << log.text();
    EXPECT_EQ(requested(), std::vector<std::string>{});
    // Refused before anything local was written.
    EXPECT_FALSE(exists(local_manifest()));
}

#ifdef TEST_SIGNING_KEY
TEST_F(UpdaterNginx, BuiltInKeysTakeReleasesSignedWithTheBuildsTestKey)
{
    // The keys the launcher itself uses; this build trusts the test key.
    manifest_key_set built_in;
    // add_built_in_keys takes the keys compiled into this build; the release is signed with the
    // private key that TEST_SIGNING_KEY names.
    ASSERT_GE(built_in.add_built_in_keys(), 1);
    four_files files;
    publish(files.list(), "--serial 3", TEST_SIGNING_KEY);
    EXPECT_EQ(run_executable_updater(nullptr, "127.0.0.1", server.port(), update_root_path,
                                     update_manifest_file_name, local_manifest().c_str(), destination().c_str(),
                                     temporary().c_str(), built_in),
              1);
    EXPECT_EQ(requested(), std::vector<std::string>{plain_a});
    EXPECT_EQ(read_file(installed(plain_a)), files.a);

    // The publisher's key of these tests is not among them.
    publish({{plain_a, "newer"}}, "--serial 4");
    test::captured_log log;
    EXPECT_EQ(run_executable_updater(nullptr, "127.0.0.1", server.port(), update_root_path,
                                     update_manifest_file_name, local_manifest().c_str(), destination().c_str(),
                                     temporary().c_str(), built_in),
              0);
    EXPECT_NE(log.text().find(signature_error), std::string::npos) << log.text();
    EXPECT_EQ(requested(), std::vector<std::string>{});
}
#endif

struct refusal_case {
    const char *label;
    // Turns the served release (serial 6, new content, properly signed) into
    // the one to refuse.
    std::function<void(UpdaterNginx &)> tamper;
    std::string line;  // the one line the run writes
};

TEST_F(UpdaterNginx, RefusedManifestsDownloadNothingAndChangeNothing)
{
    // The signature file's name as the messages quote it.
    const std::string served_sig = "'manifest_linux64_executables.txt.gz.sig'";
    // Rewrites the served manifest's text and gzips it again without signing; cases that need a
    // valid signature sign afterwards.
    auto rewrite_text = [](UpdaterNginx &t, const std::function<std::string(const std::string &)> &edit) {
        std::string text = gunzip_of(read_file(t.served(manifest_name)));
        write_file(t.served(manifest_name), gzip_of(edit(text)));
    };
    const std::vector<refusal_case> cases = {
        {"signed with another key",
         [](UpdaterNginx &t) { t.sign_served_manifest(t.stranger.private_path); },
         signature_error + "the signature does not match the public key."},
        {"manifest changed after signing",
         [&](UpdaterNginx &t) {
             // Changed after signing and left unsigned.
             rewrite_text(t, [](const std::string &text) { return text + "# one more comment\n"; });
         },
         signature_error + "the signature does not match the public key."},
        {"one byte of the gzip header changed",
         [](UpdaterNginx &t) {
             std::string gz = read_file(t.served(manifest_name));
             gz[4] = static_cast<char>(gz[4] ^ 1);  // the time stamp: inflate never notices
             write_file(t.served(manifest_name), gz);
         },
         signature_error + "the signature does not match the public key."},
        {"signature of the manifest before",
         [](UpdaterNginx &t) { write_file(t.served(signature_name), read_file(t.scratch / "first.sig")); },
         signature_error + "the signature does not match the public key."},
        {"signature missing", [](UpdaterNginx &t) { unlink(t.served(signature_name).c_str()); },
         signature_error + "its signature file " + served_sig + " could not be fetched (HTTP status 404)."},
        {"signature cut to 63 bytes",
         [](UpdaterNginx &t) {
             // An Ed25519 signature is 64 bytes, and the reason states how many the file holds
             // against that.
             write_file(t.served(signature_name), read_file(t.served(signature_name)).substr(0, 63));
         },
         signature_error + "its signature file " + served_sig + " holds 63 bytes, not 64."},
        {"signature empty", [](UpdaterNginx &t) { write_file(t.served(signature_name), ""); },
         signature_error + "its signature file " + served_sig + " holds 0 bytes, not 64."},
        {"signature 65 bytes",
         [](UpdaterNginx &t) { write_file(t.served(signature_name), read_file(t.served(signature_name)) + "x"); },
         signature_error + "its signature file " + served_sig +
             " could not be fetched whole or is longer than 64 bytes."},
        {"signature of a megabyte",
         [](UpdaterNginx &t) { write_file(t.served(signature_name), std::string(1 << 20, 's')); },
         signature_error + "its signature file " + served_sig +
             " could not be fetched whole or is longer than 64 bytes."},
        {"older serial",
         [](UpdaterNginx &t) { t.publish({{plain_a, "the newest content"}}, "--serial 4"); },
         freshness_error + "serial 4 is lower than serial 5 accepted before."},
        {"no serial at all",
         [&](UpdaterNginx &t) {
             // Drops the first line, which holds the serial that publish writes, then signs again;
             // a manifest with no serial counts as serial 0.
             rewrite_text(t, [](const std::string &text) { return text.substr(text.find('\n') + 1); });
             t.sign_served_manifest();
         },
         freshness_error + "serial 0 is lower than serial 5 accepted before."},
        {"expired",
         [&](UpdaterNginx &t) {
             // An expiry time in the past, added and signed.
             rewrite_text(t, [](const std::string &text) { return "# expires 2001-02-03T04:05:06Z\n" + text; });
             t.sign_served_manifest();
         },
         freshness_error + "it expired at 2001-02-03T04:05:06Z."},
        {"malformed serial line",
         [&](UpdaterNginx &t) {
             rewrite_text(t, [](const std::string &text) {
                 // The serial line is replaced by one with trailing text.
                 return "# serial 6x\n" + text.substr(text.find('\n') + 1);
             });
             t.sign_served_manifest();
         },
         freshness_error + "malformed serial line '# serial 6x'."},
        {"malformed expires line",
         [&](UpdaterNginx &t) {
             // An expires line whose time cannot be read, added at the end.
             rewrite_text(t, [](const std::string &text) { return text + "# expires next week\n"; });
             t.sign_served_manifest();
         },
         freshness_error + "malformed expires line '# expires next week'."},
    };
    four_files files;
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.label);
        // An earlier release, accepted and installed.
        test::shell("rm -rf " + shell_quoted(destination()) + " " + shell_quoted(input()));
        ASSERT_EQ(mkdir(input().c_str(), 0755), 0);
        publish(files.list(), "--serial 5");
        // The serial 5 signature, kept for the case that serves it with the newer manifest.
        write_file(scratch / "first.sig", read_file(served(signature_name)));
        ASSERT_EQ(run(), 1);
        // The serial 5 run fetched game-3; this call also clears those requests from what the
        // refused run will see.
        ASSERT_EQ(requested(), std::vector<std::string>{plain_a});
        // A newer one that a good run would fetch, then spoilt.
        publish({{plain_a, "a newer " + files.a}}, "--serial 6");
        c.tamper(*this);
        // Some cases wrote new files on the server, and those must be readable by nginx too.
        test::shell("chmod -R a+rX " + shell_quoted(server.root()));
        const auto before = snapshot(destination());
        ASSERT_EQ(before.count("game-3"), 1u);
        ASSERT_EQ(before.count("update_manifest.lst"), 1u);
        // The serial file must hold 5 before the refused run.
        ASSERT_EQ(before.at("manifest_serial.txt").first, "5\n");

        test::captured_log log;
        recording_sink sink;
        EXPECT_EQ(run(&sink), 0);
        EXPECT_TRUE(log.has_line(c.line)) << log.text();
        // Exactly one giving-up line, and no summary of files to update.
        EXPECT_EQ(lines_containing(log.text(), "aborting update"), 1) << log.text();
        EXPECT_EQ(log.text().find("to update"), std::string::npos) << log.text();
        EXPECT_EQ(requested(), std::vector<std::string>{});
        // The content and inode of every file are as before.
        EXPECT_EQ(snapshot(destination()), before);
        EXPECT_TRUE(sink.reports.empty());
    }
}

TEST_F(UpdaterNginx, ReplayedEarlierReleaseIsRefused)
{
    four_files files;
    publish(files.list(), "--serial 5");
    const std::string old_manifest = read_file(served(manifest_name));
    const std::string old_signature = read_file(served(signature_name));
    ASSERT_EQ(run(), 1);
    publish({{plain_a, "fixed version"}}, "--serial 6");
    ASSERT_EQ(run(), 1);
    EXPECT_EQ(read_file(installed(plain_a)), "fixed version");
    EXPECT_EQ(read_file(serial_file()), "6\n");
    // Discards the requests made so far.
    requested();

    // Someone on the path hands out the earlier, validly signed release and
    // its old client again.
    write_file(served(manifest_name), old_manifest);
    write_file(served(signature_name), old_signature);
    write_file(served(plain_a), files.a);
    // Without a local manifest, every listed file looks missing, so only the serial file keeps the
    // old release from being installed.
    unlink(local_manifest().c_str());
    test::captured_log log;
    EXPECT_EQ(run(), 0);
    // Refused for its serial alone.
    EXPECT_TRUE(log.has_line(freshness_error + "serial 5 is lower than serial 6 accepted before.")) << log.text();
    EXPECT_EQ(requested(), std::vector<std::string>{});
    EXPECT_EQ(read_file(installed(plain_a)), "fixed version");
}

TEST_F(UpdaterNginx, ListedNamesNeverReplaceTheSerialFile)
{
    publish({{"game-1", "client"}}, "--serial 5");
    ASSERT_EQ(run(), 1);
    ASSERT_EQ(read_file(serial_file()), "5\n");
    requested();
    // Listed under the serial file's names, the installed one with another
    // size, so that both are chosen.
    publish({{"manifest_serial.txt", "999999999\n"}, {"manifest_serial.txt.tmp", "999999999\n"}}, "--serial 6");
    test::captured_log log;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(log.has_line("Unable to update file 'manifest_serial.txt' - unsafe file name.")) << log.text();
    EXPECT_TRUE(log.has_line("Unable to update file 'manifest_serial.txt.tmp' - unsafe file name.")) << log.text();
    // The serial file holds the accepted 6, not the listed content.
    EXPECT_EQ(read_file(serial_file()), "6\n");
    EXPECT_FALSE(exists(serial_file() + ".tmp"));
    EXPECT_EQ(requested(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Progress

TEST_F(UpdaterNginx, PercentagesReachTheSink)
{
    // 100 and 300 bytes selected: the first install is a quarter of the way.
    publish({{plain_a, patterned_bytes(100, 21)}, {beta_c, patterned_bytes(300, 22)}});
    beta_test_mode.store(1);
    recording_sink sink;
    ASSERT_EQ(run(&sink), 1);
    ASSERT_EQ(requested(), (std::vector<std::string>{plain_a, beta_c}));
    ASSERT_FALSE(sink.reports.empty());
    // Each report lies between 0 and 100, and none is lower than the one before it.
    for (size_t index = 0; index < sink.reports.size(); ++index) {
        EXPECT_GE(sink.reports[index], 0.0);
        EXPECT_LE(sink.reports[index], 100.0);
        if (index > 0) {
            EXPECT_GE(sink.reports[index], sink.reports[index - 1]);
        }
    }
    // 100 of 400 bytes installed gives exactly 25.
    EXPECT_NE(std::find(sink.reports.begin(), sink.reports.end(), 25.0), sink.reports.end());
    EXPECT_EQ(sink.reports.back(), 100.0);
}

TEST_F(UpdaterNginx, ZeroBytesInTotalIsZeroPercent)
{
    // One empty file, so zero bytes in all.
    publish({{"game-0", ""}});
    recording_sink sink;
    ASSERT_EQ(run(&sink), 1);
    ASSERT_EQ(requested(), std::vector<std::string>{"game-0"});
    EXPECT_TRUE(exists(installed("game-0")));
    ASSERT_FALSE(sink.reports.empty());
    for (double percent : sink.reports) {
        // No report may be NaN or infinite from dividing by a zero total.
        EXPECT_TRUE(std::isfinite(percent));
        EXPECT_EQ(percent, 0.0);
    }
}

// One call of the overall progress callback.
struct overall_report {
    double done;
    double total;
};

struct pass_record {
    std::vector<overall_report> overall;
    std::vector<std::string> statuses;  // status texts, with "<overall done>" markers between
};

TEST_F(UpdaterNginx, OverallReportsCarryTheTotalOfTheListedSizes)
{
    // Made with the same seeds as the list built below, so the hashes agree.
    publish({{"first", patterned_bytes(100, 31)}, {"second", patterned_bytes(300, 32)}});
    pass_record record;
    filesystem_updater updater;
    updater.server_port = server.port();
    updater.verbose = 1;
    updater.user_data = &record;
    updater.status_callback = [](void *user_data, const char *text) {
        static_cast<pass_record *>(user_data)->statuses.push_back(text);
    };
    updater.overall_progress_callback = [](void *user_data, double done, double total) {
        static_cast<pass_record *>(user_data)->overall.push_back({done, total});
    };
    ASSERT_EQ(updater.set_destination_directory(destination().c_str()), 1);
    ASSERT_EQ(updater.set_temporary_file(temporary().c_str()), 1);
    updater.load_manifest(local_manifest().c_str());

    // The server lists "second" before "first" (descending order); give them
    // in size order.
    std::string first = patterned_bytes(100, 31), second = patterned_bytes(300, 32);
    // first (100 bytes) comes before second (300 bytes), so after the first install done is 100 of
    // 400.
    manifest_entry *list = new_manifest_entry("first", sha256_of(first).c_str(), 100);
    list->next = new_manifest_entry("second", sha256_of(second).c_str(), 300);
    EXPECT_EQ(updater.update_files("127.0.0.1", update_root_path, list), 0);
    free_manifest_entries(list);

    EXPECT_EQ(updater.files_updated, 2);
    // The sum of the sizes of the installed files.
    EXPECT_EQ(updater.installed_bytes, 400.0);
    ASSERT_FALSE(record.overall.empty());
    for (const overall_report &report : record.overall)
        EXPECT_EQ(report.total, 400.0);
    bool saw_first_installed = false;
    for (const overall_report &report : record.overall)
        saw_first_installed = saw_first_installed || report.done == 100.0;
    EXPECT_TRUE(saw_first_installed);
    EXPECT_EQ(record.overall.back().done, 400.0);

    // The index of a status text, or the number of statuses when the text is absent.
    auto position = [&](const std::string &text) {
        return std::find(record.statuses.begin(), record.statuses.end(), text) - record.statuses.begin();
    };
    size_t started_first = position("Starting download of file '" + std::string(update_root_path) + "/first'.");
    size_t received_first = position(received_status(100, 400));
    size_t started_second = position("Starting download of file '" + std::string(update_root_path) + "/second'.");
    // The line must be found at all before its order is compared.
    ASSERT_LT(received_first, record.statuses.size());
    EXPECT_LT(started_first, received_first);
    EXPECT_LT(received_first, started_second);
    EXPECT_LT(started_second, record.statuses.size());
    // The final save is announced.
    EXPECT_NE(position("Saving file manifest due to completion."), static_cast<long>(record.statuses.size()));
}

TEST_F(UpdaterNginx, VerboseRunPrintsDotsAndNoPercentages)
{
    four_files files;
    publish(files.list());
    verbose_mode = 1;
    test::captured_log log;
    ASSERT_EQ(run(), 1);
    std::string text = log.text();
    EXPECT_TRUE(log.has_line("Retrieved 4 records from remote server.")) << text;
    // Verbose output explains each selection step: no file, missing, first file found. With beta
    // off, no first beta file is reported.
    EXPECT_TRUE(log.has_line("No backing file for '" + installed(plain_a) + "'.")) << text;
    EXPECT_TRUE(log.has_line("File 'game-3' missing, should update.")) << text;
    EXPECT_TRUE(log.has_line("Found first file 'game-3'.")) << text;
    EXPECT_FALSE(log.has_line("Found first beta file 'beta-2'.")) << text;
    // No local manifest exists yet, so a new one is made.
    EXPECT_TRUE(log.has_line("Unable to load local manifest file '" + local_manifest() + "', creating new."))
        << text;
    // Verbose output shows dots, not percentages.
    EXPECT_EQ(text.find("% complete."), std::string::npos) << text;
    // The file's progress: one dot per report, the last one ending the line.
    EXPECT_NE(text.find("Starting download of file '/downloads/korvane_v3/game-3'.\n.."), std::string::npos) << text;
    EXPECT_NE(text.find(".\n" + received_status(1000, 1000) + "\n"), std::string::npos) << text;
}

TEST_F(UpdaterNginx, QuietRunPrintsManifestDots)
{
    four_files files;
    publish(files.list());
    test::captured_log log;
    ASSERT_EQ(run(), 1);
    std::string text = log.text();
    // The manifest's progress: a dot per report (at least the one before
    // the body and the one after it), the last ending its line.
    std::string first_line = text.substr(0, text.find('\n'));
    // The first line of a quiet run is only dots, two or more of them.
    EXPECT_GE(first_line.size(), 2u) << text;
    EXPECT_EQ(first_line.find_first_not_of('.'), std::string::npos) << text;
    // The record count is written only in verbose mode.
    EXPECT_EQ(text.find("Retrieved"), std::string::npos) << text;
    EXPECT_TRUE(log.has_line("One file to update.")) << text;
}

} // namespace
