// The HTTP downloader against real servers on loopback: nginx for files
// small and large, missing files, chunked bodies (SSI pages), both modes,
// progress, an aborting callback and the size limit; and `openssl s_server
// -WWW` for a TLS download whose body ends with the connection.
#include "common/log_capture.h"
#include "common/nginx.h"
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/http/http_downloader.h"
#include "support/net/tls_context.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using test::read_file;
using test::scratch_dir;
using test::write_file;

int count_open_descriptors()
{
    int count = 0;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.')
            count++;
    closedir(directory);
    return count - 1;  // the directory's own descriptor
}

bool file_exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// count bytes of a fixed pseudo-random sequence: every byte value, no
// repeating pattern that could hide a misplaced block.
std::string random_bytes(size_t count, uint32_t seed)
{
    std::string bytes(count, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct collected {
    std::string data;
    std::vector<std::pair<int32_t, int32_t>> progress;
    int accept_pieces = -1;  // pieces taken before the callback says 0; -1 all
    int pieces = 0;
};

int collect_data(void *user_data, const unsigned char *bytes, int count)
{
    collected *sink = static_cast<collected *>(user_data);
    if (sink->accept_pieces >= 0 && sink->pieces >= sink->accept_pieces)
        return 0;
    sink->pieces++;
    sink->data.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
    return 1;
}

void collect_progress(void *user_data, int32_t received, int32_t expected)
{
    static_cast<collected *>(user_data)->progress.emplace_back(received, expected);
}

// Progress must start at (0, expected), end at (last, expected), and never
// go back.
void expect_progress(const collected &sink, int32_t last, int32_t expected)
{
    ASSERT_GE(sink.progress.size(), 2u);
    EXPECT_EQ(std::make_pair(int32_t{0}, expected), sink.progress.front());
    EXPECT_EQ(std::make_pair(last, expected), sink.progress.back());
    for (size_t i = 1; i < sink.progress.size(); ++i) {
        EXPECT_LE(sink.progress[i - 1].first, sink.progress[i].first) << "at " << i;
        EXPECT_EQ(expected, sink.progress[i].second) << "at " << i;
    }
}

class downloader_nginx_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new test::nginx_server("location /chunk/ { ssi on; }");
        large = random_bytes(5 * 1024 * 1024 + 123, 7);
        page_part = random_text(300000);
        server->put("small.txt", "a small file\n");
        server->put("large.bin", large);
        server->put("chunk/part.txt", page_part);
        server->put("chunk/page.html", "<p>before</p>\n<!--# include file=\"part.txt\" -->\n<p>after</p>\n");
        server->put("dir/a b.txt", "spaced name\n");
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server->running()) << server->error_log();
        descriptors_before = count_open_descriptors();
        host = "127.0.0.1:" + std::to_string(server->port());
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server->port(), 0));
    }
    void TearDown() override { EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked"; }

    // Printable text for the SSI page (SSI works on text).
    static std::string random_text(size_t count)
    {
        std::string text = random_bytes(count, 11);
        for (char &c : text)
            c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
        return text;
    }

    static std::string expected_page() { return "<p>before</p>\n" + page_part + "\n<p>after</p>\n"; }

    static test::nginx_server *server;
    static std::string large;
    static std::string page_part;

    test::captured_log log;
    scratch_dir directory;
    std::string destination = directory / "download.tmp";
    std::string host;
    vesk_http_downloader downloader;
    int descriptors_before = 0;
};

test::nginx_server *downloader_nginx_test::server = nullptr;
std::string downloader_nginx_test::large;
std::string downloader_nginx_test::page_part;

TEST_F(downloader_nginx_test, a_small_file)
{
    ASSERT_EQ(1, downloader.download(host.c_str(), "/small.txt", destination.c_str()));
    EXPECT_EQ("a small file\n", read_file(destination));
    EXPECT_EQ("", log.text());
    EXPECT_NE(std::string::npos, server->access_log().find("\"GET /small.txt HTTP/1.1\" 200 13"));
}

TEST_F(downloader_nginx_test, a_path_with_a_space_is_sent_encoded)
{
    ASSERT_EQ(1, downloader.download(host.c_str(), "/dir/a b.txt", destination.c_str()));
    EXPECT_EQ("spaced name\n", read_file(destination));
}

TEST_F(downloader_nginx_test, a_large_file_byte_for_byte_with_progress)
{
    collected sink;
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download(host.c_str(), "/large.bin", destination.c_str()));
    std::string got = read_file(destination);
    ASSERT_EQ(large.size(), got.size());
    EXPECT_TRUE(got == large) << "content differs";
    int32_t size = static_cast<int32_t>(large.size());
    expect_progress(sink, size, size);
    EXPECT_GT(sink.progress.size(), large.size() / 8192) << "a piece per block of at most 8192 bytes";
}

TEST_F(downloader_nginx_test, a_large_file_in_callback_mode)
{
    collected sink;
    downloader.set_data_callback(collect_data);
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download(host.c_str(), "/large.bin"));
    EXPECT_TRUE(sink.data == large) << "content differs";
    int32_t size = static_cast<int32_t>(large.size());
    expect_progress(sink, size, size);
}

TEST_F(downloader_nginx_test, a_missing_file_creates_nothing_and_leaves_an_existing_file)
{
    EXPECT_EQ(0, downloader.download(host.c_str(), "/missing.bin", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));
    EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_message_received(), download failed for "
                             "file '" + destination + "'.  Aborting download."))
        << log.text();

    write_file(destination, "kept");
    EXPECT_EQ(0, downloader.download(host.c_str(), "/missing.bin", destination.c_str()));
    EXPECT_EQ("kept", read_file(destination));
}

TEST_F(downloader_nginx_test, a_missing_file_in_callback_mode)
{
    collected sink;
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/missing.bin"));
    EXPECT_TRUE(log.has_line(
        "Warning in vesk_http_downloader::callback_message_received(), download failed in callback mode."));
    EXPECT_EQ("", sink.data);
}

TEST_F(downloader_nginx_test, a_chunked_page_in_file_mode)
{
    collected sink;
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download(host.c_str(), "/chunk/page.html", destination.c_str()));
    EXPECT_EQ(expected_page(), read_file(destination));
    // No announced length: the page came in chunks.
    expect_progress(sink, static_cast<int32_t>(expected_page().size()), -1);
}

TEST_F(downloader_nginx_test, a_chunked_page_in_callback_mode)
{
    collected sink;
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download(host.c_str(), "/chunk/page.html"));
    EXPECT_EQ(expected_page(), sink.data);
}

TEST_F(downloader_nginx_test, a_callback_that_returns_zero_aborts)
{
    collected sink;
    sink.accept_pieces = 3;
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/large.bin"));
    EXPECT_EQ(3, sink.pieces);
    EXPECT_LT(sink.data.size(), large.size());
    EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), http data fetch failed.")) << log.text();
}

TEST_F(downloader_nginx_test, a_file_larger_than_the_maximum_is_refused_at_its_head)
{
    downloader.set_maximum_body_size(1024 * 1024);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/large.bin", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));
    downloader.set_maximum_body_size(static_cast<int64_t>(large.size()));
    EXPECT_EQ(1, downloader.download(host.c_str(), "/large.bin", destination.c_str()));
    EXPECT_EQ(large.size(), read_file(destination).size());
}

TEST_F(downloader_nginx_test, a_chunked_page_larger_than_the_maximum_is_stopped_and_removed)
{
    downloader.set_maximum_body_size(1000);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/chunk/page.html", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));
    EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_content_data_received(), body longer than "
                             "the maximum of 1000 bytes.  Deleting file."))
        << log.text();
}

TEST_F(downloader_nginx_test, one_downloader_serves_many_downloads)
{
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(1, downloader.download(host.c_str(), "/small.txt", destination.c_str())) << round;
        EXPECT_EQ("a small file\n", read_file(destination));
    }
}

TEST_F(downloader_nginx_test, an_unresolvable_host_gives_zero)
{
    vesk_http_downloader other;
    EXPECT_EQ(0, other.set_connection("no-such-host.invalid", server->port(), 0));
}

// ---- TLS against openssl s_server ----

bool run_openssl(const std::string &arguments)
{
    return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// `openssl s_server -WWW` serving directory on an OS-picked loopback port:
// answers "HTTP/1.0 200 ok" without a length and ends the body by closing.
class www_server {
public:
    www_server(const std::string &directory, const std::string &certificate, const std::string &key)
    {
        int output[2];
        if (pipe(output) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (chdir(directory.c_str()) != 0)
                _exit(127);
            dup2(output[1], 1);
            int null_descriptor = open("/dev/null", O_RDWR);
            dup2(null_descriptor, 0);
            dup2(null_descriptor, 2);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate.c_str(), "-key",
                   key.c_str(), "-WWW", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(output[1]);
        output_descriptor = output[0];
        port = read_accept_port();
    }
    ~www_server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output_descriptor >= 0)
            close(output_descriptor);
    }
    www_server(const www_server &) = delete;
    www_server &operator=(const www_server &) = delete;

    int port = 0;

private:
    // The server's first output line is "ACCEPT 127.0.0.1:PORT".
    int read_accept_port()
    {
        std::string text;
        while (text.find("ACCEPT") == std::string::npos || text.find('\n', text.find("ACCEPT")) == std::string::npos) {
            struct pollfd entry = {output_descriptor, POLLIN, 0};
            char buffer[256];
            if (poll(&entry, 1, 10000) != 1)
                return 0;
            ssize_t got = read(output_descriptor, buffer, sizeof buffer);
            if (got <= 0)
                return 0;
            text.append(buffer, static_cast<size_t>(got));
        }
        size_t colon = text.find(':', text.find("ACCEPT"));
        return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    }

    pid_t pid = -1;
    int output_descriptor = -1;
};

TEST(downloader_tls, a_verified_server_whose_body_ends_with_the_connection)
{
    scratch_dir directory;
    ASSERT_TRUE(run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                            directory / "ca.key" + " -out " + directory / "ca.crt" +
                            " -days 2 -subj /CN=ca -addext basicConstraints=critical,CA:TRUE"
                            " -addext keyUsage=critical,keyCertSign,cRLSign"));
    write_file(directory / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\n");
    ASSERT_TRUE(run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                            directory / "server.key" + " -out " + directory / "server.csr" + " -subj /CN=localhost"));
    ASSERT_TRUE(run_openssl("x509 -req -in " + directory / "server.csr" + " -CA " + directory / "ca.crt" +
                            " -CAkey " + directory / "ca.key" + " -CAcreateserial -days 2 -sha256 -extfile " +
                            directory / "server.ext" + " -out " + directory / "server.crt"));
    std::string served = directory / "www";
    ASSERT_EQ(0, mkdir(served.c_str(), 0755));
    std::string content = random_bytes(200000, 3);
    write_file(served + "/file.bin", content);

    test::captured_log log;
    debug_level = 0;
    vesk_ssl_set_certificate_chain_file((directory / "ca.crt").c_str());
    ASSERT_EQ(1, init_ssl());
    debug_level = 1;

    www_server server(served, directory / "server.crt", directory / "server.key");
    ASSERT_NE(0, server.port);
    int descriptors_before = count_open_descriptors();
    {
        vesk_http_downloader downloader;
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 1));
        std::string destination = directory / "download.tmp";
        EXPECT_EQ(1, downloader.download("localhost", "/file.bin", destination.c_str())) << log.text();
        EXPECT_TRUE(read_file(destination) == content) << "content differs";

        // The same server under a name its certificate does not carry.
        EXPECT_EQ(0, downloader.download("example.com", "/file.bin", (directory / "other.tmp").c_str()));
        EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), connect failed.")) << log.text();
        EXPECT_FALSE(file_exists(directory / "other.tmp"));
    }
    EXPECT_EQ(descriptors_before, count_open_descriptors());
}

} // namespace
