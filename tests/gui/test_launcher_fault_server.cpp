// The real orlendar-launcher when the disk or the update server lets it down:
// a HOME on a small tmpfs that a download fills up, and update servers of our
// own on the port the launcher was built for that stall, reset, frame the
// body wrongly or serve a validly signed manifest that inflates to one endless
// line. Each time the run must end within the downloader's bounds, leave the
// installed client, the local manifest and the disk as they were, say in the
// debug log what went wrong, boot the installed client, and keep its memory
// near that of an ordinary run.
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

using test::launcher_home;
using test::launcher_process;
using test::nginx_server;

const std::string manifest_request_path = "/" + test::served_path + "/" + test::manifest_name;
const std::string client_request_path = "/" + test::served_path + "/client_v102";

// What the update run logs when the newer client did not arrive whole.
const std::string download_failed_line = "Unable to update file 'client_v102' - download failed.";
const std::string manifest_failed_line =
    "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote server, aborting update.";

const std::string disk_full_line = "Warning in vesk_http_downloader::callback_content_data_received(), unable to "
                                   "write all data to disk.  Bailing.";

// The launcher's own files that a run may add among the executables.
const std::set<std::string> files_a_run_may_add = {"lock.tmp", "manifest_serial.txt"};

// A hostile run may use this much more memory than an ordinary one.
constexpr long memory_margin_kib = 64 * 1024;

// The regular files directly in directory, by name, with their contents.
std::map<std::string, std::string> files_in(const std::string &directory)
{
    std::map<std::string, std::string> files;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return files;
    while (dirent *entry = readdir(listing)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            files[entry->d_name] = test::read_file(path);
    }
    closedir(listing);
    return files;
}

// After a run whose fetch of client_v102 failed: no trace of it among the
// executables, which hold what they held before (installed) apart from the
// launcher's own small files, and client_v101 was booted.
void expect_newer_dropped_and_installed_booted(const launcher_home &home,
                                               const std::map<std::string, std::string> &installed)
{
    EXPECT_FALSE(test::file_exists(home.executables() + "/download.tmp"));
    EXPECT_FALSE(test::file_exists(home.executables() + "/client_v102"));
    std::map<std::string, std::string> after = files_in(home.executables());
    for (const std::string &name : files_a_run_may_add)
        after.erase(name);
    EXPECT_TRUE(after == installed) << "the executables changed";
    EXPECT_EQ(test::demo_record_for(home, "client_v101"), home.record()) << home.log();
    EXPECT_EQ("client_v101\n", home.bootname());
}

// The 512-byte blocks each file below directory takes, by path.
void blocks_below(const std::string &directory, std::map<std::string, int64_t> &blocks)
{
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return;
    while (dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory + "/" + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            continue;
        blocks[path] = status.st_blocks;
        if (S_ISDIR(status.st_mode))
            blocks_below(path, blocks);
    }
    closedir(listing);
}

// Bytes free to an ordinary user on the file system that holds path; -1
// when it cannot be read.
int64_t free_bytes(const std::string &path)
{
    struct statvfs status;
    if (statvfs(path.c_str(), &status) != 0)
        return -1;
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

// client_v101 and client_v102 (client_v102_size bytes) in input, published
// with the release tool into server's document root.
void publish_two_clients(const std::string &input, const nginx_server &server, size_t client_v102_size)
{
    test::make_client(input + "/client_v101", "1");
    const size_t demo_size = test::read_file(ORLENDAR_DEMO_CLIENT_BINARY).size();
    ASSERT_GT(client_v102_size, demo_size);
    test::make_client(input + "/client_v102", std::string(client_v102_size - demo_size, '2'));
    ASSERT_EQ(0, test::publish(input, server));
}

// ---------------------------------------------------------------------------
// The full disk

// This process's own mount namespace, with nothing shared back to the
// machine's, so that a tmpfs mounted here is seen by the launchers it starts
// and by nothing else. Made once; false (with the reason) when it cannot be.
bool private_mount_namespace(std::string &reason)
{
    static int made = -1;
    static std::string why;
    if (made < 0) {
        if (geteuid() != 0) {
            why = "mounting a small file system needs root";
            made = 0;
        } else if (unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
            made = 0;
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making the mounts private failed: ") + std::strerror(errno);
            made = 0;
        } else {
            made = 1;
        }
    }
    reason = why;
    return made == 1;
}

// A tmpfs of a given size on a directory, unmounted on destruction.
class small_tmpfs {
public:
    bool mount_on(const std::string &directory, int megabytes, std::string &reason)
    {
        const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
        if (mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            reason = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
            return false;
        }
        directory_ = directory;
        return true;
    }
    ~small_tmpfs()
    {
        if (!directory_.empty())
            umount2(directory_.c_str(), MNT_DETACH);
    }

private:
    std::string directory_;
};

TEST(launcher_full_disk, ADownloadThatFillsTheDiskIsDroppedAndTheInstalledClientBoots)
{
    std::string reason;
    if (!private_mount_namespace(reason))
        GTEST_SKIP() << reason;

    // HOME is a 16 MiB tmpfs holding client_v101; client_v102 is 24 MiB.
    launcher_home home;
    small_tmpfs disk;
    if (!disk.mount_on(home.path(), 16, reason))
        GTEST_SKIP() << reason;
    constexpr size_t client_v102_size = 24 << 20;
    nginx_server server("", test::update_port);
    ASSERT_TRUE(server.running()) << "nginx could not listen on port " << test::update_port;
    test::scratch_dir input;
    publish_two_clients(input.path(), server, client_v102_size);
    test::preinstall(home, server, "client_v101");
    ASSERT_LT(free_bytes(home.path()), static_cast<int64_t>(client_v102_size));

    const std::map<std::string, std::string> installed = files_in(home.executables());
    std::map<std::string, int64_t> blocks_before;
    blocks_below(home.path(), blocks_before);
    const int64_t free_before = free_bytes(home.path());

    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    ASSERT_EQ(0, launcher.wait(60000)) << home.log();

    // The download began and was given up before its end.
    const std::string log = home.log();
    const std::vector<std::string> all = test::expected_requests({test::update_check, "client_v102"});
    EXPECT_TRUE(test::wait_until([&] { return test::requests(server.access_log()).size() >= all.size(); }, 5000));
    EXPECT_EQ(all, test::requests(server.access_log()));
    // The write that met the full disk says so (the log is small enough
    // that its last page still has room), and so does the update run.
    EXPECT_TRUE(home.log_has_line(disk_full_line)) << log;
    EXPECT_TRUE(home.log_has_line(download_failed_line)) << log;

    // Nothing of it is left; the installed client and the local manifest
    // are as they were, and the installed client was booted.
    expect_newer_dropped_and_installed_booted(home, installed);

    // The disk has its space back: it is down by no more than the blocks of
    // the small files that the run wrote outside the executables (the log,
    // the settings, the boot marker, the client's record) and the serial
    // among them. A partial download left under any name would show here.
    std::map<std::string, int64_t> blocks_after;
    blocks_below(home.path(), blocks_after);
    int64_t written_bytes = 0;
    for (const auto &[path, blocks] : blocks_after) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path.rfind(home.executables() + "/", 0) == 0 && files_a_run_may_add.count(name) == 0)
            continue;
        const auto before = blocks_before.find(path);
        const int64_t grown = blocks - (before == blocks_before.end() ? 0 : before->second);
        if (grown > 0)
            written_bytes += grown * 512;
    }
    const int64_t free_after = free_bytes(home.path());
    EXPECT_GE(free_after + written_bytes, free_before)
        << "free before " << free_before << ", after " << free_after << ", written " << written_bytes;
    EXPECT_LT(written_bytes, 1 << 20);
}

// ---------------------------------------------------------------------------
// Update servers of our own

// How our server lets the launcher down on the chosen request.
enum class fault {
    stall_in_body,         // the head and half the body, then nothing
    reset_in_body,         // the head and half the body, then a reset
    body_past_length,      // a Content-Length of half the body, then all of it
    body_short_of_length,  // the full Content-Length, half the body, then a close
    endless_manifest,      // the manifest, validly signed, inflates to one line of 1 GiB
};

bool send_all(int descriptor, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t sent = send(descriptor, data, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

std::string head_with_length(size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// A plain HTTP/1.1 file server on 127.0.0.1 at the launcher's update port,
// one connection and one request at a time, serving the files under root
// (or replacements given by request path) and misbehaving, as told, on the
// request for target.
class update_server_of_our_own {
public:
    update_server_of_our_own(std::string root, std::string target, fault mode,
                             std::map<std::string, std::string> replacements = {})
        : root_(std::move(root)), target_(std::move(target)), mode_(mode), replacements_(std::move(replacements))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(test::update_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 8) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~update_server_of_our_own()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    update_server_of_our_own(const update_server_of_our_own &) = delete;
    update_server_of_our_own &operator=(const update_server_of_our_own &) = delete;

    bool listening() const { return listener_ >= 0; }

    // The request lines seen so far ("GET /path HTTP/1.1").
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        while (!stop_.load()) {
            struct pollfd entry = {listener_, POLLIN, 0};
            if (poll(&entry, 1, 100) != 1)
                continue;
            const int descriptor = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0)
                continue;
            // A client that neither reads nor closes cannot hold us for ever.
            const timeval limit = {10, 0};
            setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            answer(descriptor);
            close(descriptor);
        }
    }

    void answer(int descriptor)
    {
        const std::string path = read_request(descriptor);
        if (path.empty())
            return;
        std::string body;
        bool found = false;
        const auto replacement = replacements_.find(path);
        if (replacement != replacements_.end()) {
            body = replacement->second;
            found = true;
        } else if (path.find("..") == std::string::npos && test::file_exists(root_ + path)) {
            body = test::read_file(root_ + path);
            found = true;
        }
        if (!found) {
            const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(descriptor, not_found.data(), not_found.size());
            return;
        }
        if (path != target_ || mode_ == fault::endless_manifest) {
            const std::string response = head_with_length(body.size()) + body;
            send_all(descriptor, response.data(), response.size());
            wait_for_close(descriptor, 5000);
            return;
        }
        misbehave(descriptor, body);
    }

    void misbehave(int descriptor, const std::string &body)
    {
        const size_t half = body.size() / 2;
        if (mode_ == fault::body_past_length) {
            const std::string response = head_with_length(half) + body;
            send_all(descriptor, response.data(), response.size());
            wait_for_close(descriptor, 10000);
            return;
        }
        const std::string response = head_with_length(body.size()) + body.substr(0, half);
        send_all(descriptor, response.data(), response.size());
        if (mode_ == fault::stall_in_body) {
            // Until the client gives up (the test's own end at the latest).
            wait_for_close(descriptor, 120000);
        } else if (mode_ == fault::reset_in_body) {
            const linger hard = {1, 0};
            setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    }

    // The path of the request line; empty when none came.
    std::string read_request(int descriptor)
    {
        std::string text;
        char block[4096];
        while (text.find("\r\n\r\n") == std::string::npos && text.size() < 65536) {
            struct pollfd entry = {descriptor, POLLIN, 0};
            if (poll(&entry, 1, 5000) != 1)
                return "";
            const ssize_t got = recv(descriptor, block, sizeof block, 0);
            if (got <= 0)
                return "";
            text.append(block, static_cast<size_t>(got));
        }
        const std::string line = text.substr(0, text.find("\r\n"));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(line);
        }
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos || line.compare(0, first, "GET") != 0)
            return "";
        return line.substr(first + 1, second - first - 1);
    }

    // Reads and drops whatever comes until the client closes its end,
    // timeout_ms pass or the server is stopped.
    void wait_for_close(int descriptor, int timeout_ms)
    {
        const int64_t deadline = test::milliseconds_now() + timeout_ms;
        char block[4096];
        while (!stop_.load() && test::milliseconds_now() < deadline) {
            struct pollfd entry = {descriptor, POLLIN, 0};
            if (poll(&entry, 1, 100) != 1)
                continue;
            if (recv(descriptor, block, sizeof block, 0) <= 0)
                return;
        }
    }

    std::string root_;
    std::string target_;
    fault mode_;
    std::map<std::string, std::string> replacements_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A gzip stream of inflated_size 'a' bytes and no line feed, made a piece at
// a time (run-length matches: about a thousandth of the size).
std::string endless_line_gzip(int64_t inflated_size)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK)
        return "";
    const std::string piece(1 << 20, 'a');
    std::string compressed;
    std::vector<unsigned char> output(1 << 16);
    int64_t left = inflated_size;
    int result = Z_OK;
    do {
        const size_t now = left < static_cast<int64_t>(piece.size()) ? static_cast<size_t>(left) : piece.size();
        left -= static_cast<int64_t>(now);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        stream.avail_in = static_cast<uInt>(now);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            result = deflate(&stream, flush);
            compressed.append(reinterpret_cast<char *>(output.data()), output.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? compressed : "";
}

// The manifest signature of bytes with the test signing key, made with stock
// OpenSSL the way an operator could; empty on failure.
std::string signature_of(const std::string &bytes)
{
    test::scratch_dir work;
    test::write_file(work / "manifest.gz", bytes);
    const std::string command = "openssl dgst -sha256 -binary " + test::shell_quoted(work / "manifest.gz") + " > " +
                                test::shell_quoted(work / "digest") + " && openssl pkeyutl -sign -rawin -inkey " +
                                test::shell_quoted(test::signing_key) + " -in " + test::shell_quoted(work / "digest") +
                                " -out " + test::shell_quoted(work / "signature") + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return "";
    return test::read_file(work / "signature");
}

struct server_case {
    const char *name;
    fault mode;
    // Texts the debug log must hold, each at the end of a line.
    std::vector<std::string> log_lines;
    // Whether the launcher goes on to ask for client_v102.
    bool reaches_download;
    // Bounds of the run's length.
    int64_t minimum_run_ms;
    int64_t maximum_run_ms;
};

void PrintTo(const server_case &row, std::ostream *out)
{
    *out << row.name;
}

const std::vector<server_case> server_cases = {
    {"StallInBody",
     fault::stall_in_body,
     {"Error in vesk_http_downloader::download(), transfer stalled, fewer than 1024 bytes in 30 seconds.  Deleting "
      "file.",
      download_failed_line},
     true,
     30000,
     75000},
    {"ResetInBody",
     fault::reset_in_body,
     {"Error in vesk_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.",
      download_failed_line},
     true,
     1000,
     30000},
    {"BodyPastLength", fault::body_past_length, {download_failed_line}, true, 1000, 30000},
    {"BodyShortOfLength",
     fault::body_short_of_length,
     {"Error in vesk_http_downloader::download(), connection closed before the end of the body, unknown file "
      "state.  Deleting file.",
      download_failed_line},
     true,
     1000,
     30000},
    {"EndlessManifestLine",
     fault::endless_manifest,
     {"Error in http_fetch_remote_manifest_data::download_data_callback(), inflated data too large?",
      manifest_failed_line},
     false,
     1000,
     45000},
};

class launcher_against_our_server : public ::testing::TestWithParam<server_case> {
protected:
    // client_v101 installed in home, client_v102 (4 MiB) published as the
    // newer; and the peak memory of an ordinary run against nginx that finds
    // everything up to date, for comparison.
    void SetUp() override
    {
        ASSERT_FALSE(test::signing_key.empty())
            << "the launcher under test trusts no signing key of the tests: configure with -DORLENDAR_TEST_KEYS=ON";
        nginx = std::make_unique<nginx_server>("", test::update_port);
        ASSERT_TRUE(nginx->running()) << "nginx could not listen on port " << test::update_port;
        publish_two_clients(input.path(), *nginx, 4 << 20);
        test::preinstall(home, *nginx, "client_v101");

        launcher_home up_to_date;
        test::preinstall(up_to_date, *nginx, "client_v102");
        launcher_process ordinary;
        ASSERT_TRUE(ordinary.start(up_to_date.path(), {}));
        test::launcher_memory_sampler memory(ordinary.pid());
        ASSERT_EQ(0, ordinary.wait(60000)) << up_to_date.log();
        memory.stop();
        ASSERT_TRUE(up_to_date.log_has_line("Everything appears to be up to date already.")) << up_to_date.log();
        ordinary_peak_kib = memory.peak_kib();
        ASSERT_GT(ordinary_peak_kib, 0);
        // The port is ours from here on.
        nginx->stop();
    }

    std::unique_ptr<nginx_server> nginx;
    test::scratch_dir input;
    launcher_home home;
    long ordinary_peak_kib = 0;
};

TEST_P(launcher_against_our_server, EndsWithinItsBoundsAndBootsTheInstalledClient)
{
    const server_case &row = GetParam();
    const std::string site = nginx->root();
    std::map<std::string, std::string> replacements;
    if (row.mode == fault::endless_manifest) {
        const std::string manifest = endless_line_gzip(int64_t(1) << 30);
        ASSERT_FALSE(manifest.empty());
        ASSERT_LT(manifest.size(), 4u << 20);
        const std::string signature = signature_of(manifest);
        ASSERT_EQ(64u, signature.size());
        replacements[manifest_request_path] = manifest;
        replacements[manifest_request_path + ".sig"] = signature;
    }
    const std::string target = row.mode == fault::endless_manifest ? manifest_request_path : client_request_path;
    update_server_of_our_own server(site, target, row.mode, replacements);
    ASSERT_TRUE(server.listening()) << "could not listen on port " << test::update_port;
    const std::map<std::string, std::string> installed = files_in(home.executables());

    const long own_resident_kib = test::status_kib("/proc/self/status", "VmRSS");
    launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    test::launcher_memory_sampler memory(launcher.pid());
    ASSERT_EQ(0, launcher.wait(static_cast<int>(row.maximum_run_ms))) << home.log();
    memory.stop();
    const std::string log = home.log();

    // Ended by the bound meant for the fault, not sooner and not later.
    EXPECT_GE(launcher.run_time(), row.minimum_run_ms);
    EXPECT_LE(launcher.run_time(), row.maximum_run_ms);
    // (The manifest's progress dots may stand before a line in the log.)
    for (const std::string &line : row.log_lines)
        EXPECT_NE(std::string::npos, log.find(line + "\n")) << "missing line: " << line << "\n" << log;
    std::vector<std::string> expected = {"GET " + manifest_request_path + ".sig HTTP/1.1",
                                         "GET " + manifest_request_path + " HTTP/1.1"};
    if (row.reaches_download)
        expected.push_back("GET " + client_request_path + " HTTP/1.1");
    EXPECT_EQ(expected, server.requests());

    // The installed client and the local manifest are untouched and the
    // installed client is booted.
    expect_newer_dropped_and_installed_booted(home, installed);

    // Memory near that of an ordinary run: nothing the server sent is
    // gathered up. The process's whole peak (wait4) is no more than this
    // program's pages it started with or the launcher's peak, so that no
    // spike slipped between the samples.
    const long peak_kib = memory.peak_kib();
    EXPECT_GT(peak_kib, 0);
    EXPECT_LE(peak_kib, ordinary_peak_kib + memory_margin_kib)
        << "an ordinary run peaked at " << ordinary_peak_kib << " KiB";
    EXPECT_GT(launcher.peak_rss_kib(), 0);
    EXPECT_LE(launcher.peak_rss_kib(), std::max(own_resident_kib, peak_kib) + memory_margin_kib)
        << "this program held " << own_resident_kib << " KiB at the start";
    std::printf("launcher's peak resident memory %ld KiB (an ordinary run %ld KiB); whole process %ld KiB\n",
                peak_kib, ordinary_peak_kib, launcher.peak_rss_kib());
}

INSTANTIATE_TEST_SUITE_P(cases, launcher_against_our_server, ::testing::ValuesIn(server_cases),
                         [](const ::testing::TestParamInfo<server_case> &info) { return info.param.name; });

} // namespace
