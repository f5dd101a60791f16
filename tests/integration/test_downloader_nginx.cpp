// The HTTP downloader against real servers on loopback: nginx for files
// small and large, missing files, chunked bodies (SSI pages), both modes,
// progress, an aborting callback and the size limit; and `openssl s_server
// -WWW` for a TLS download whose body ends with the connection.
#include "common/download_sink.h"
#include "common/log_capture.h"
#include "common/loopback.h"
#include "common/nginx.h"
#include "common/openssl_tls.h"
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/http/http_downloader.h"
#include "support/net/tls_context.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using test::collect_data;
using test::collect_progress;
using test::collected;
using test::count_open_descriptors;
using test::read_file;
using test::scratch_dir;
using test::write_file;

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
    // Each step advances a 32-bit linear congruential state, where unsigned wraparound is defined,
    // and keeps its top 8 bits. A given seed always gives the same bytes, so the copy served by
    // nginx and the copy the test compares against match.
    uint32_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Progress must start at (0, expected), end at (last, expected), and never
// go back.
void expect_progress(const collected &sink, int32_t last, int32_t expected)
{
    // Requiring two reports means a start and an end are both present, because front and back
    // would be the same element if only one were recorded. An ASSERT in a void helper returns only
    // from the helper, so the calling test goes on.
    ASSERT_GE(sink.progress.size(), 2u);
    EXPECT_EQ(std::make_pair(int32_t{0}, expected), sink.progress.front());
    EXPECT_EQ(std::make_pair(last, expected), sink.progress.back());
    // The loop starts at 1 and compares each report with the one before it. Element 0 is already
    // covered by the front check above.
    for (size_t i = 1; i < sink.progress.size(); ++i) {
        EXPECT_LE(sink.progress[i - 1].first, sink.progress[i].first) << "at " << i;
        EXPECT_EQ(expected, sink.progress[i].second) << "at " << i;
    }
}

// One nginx server is shared by the whole suite, while each test gets its own downloader, scratch
// directory and captured log. descriptors_before is counted before set_connection, and TearDown
// runs before the members are destroyed. So the descriptor check requires the downloader to hold
// no descriptor open between downloads.
class downloader_nginx_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Enables SSI under /chunk/, so page.html is assembled as it is served.
        // a_chunked_page_in_file_mode expects no announced length for it.
        server = new test::nginx_server("location /chunk/ { ssi on; }");
        // 5 * 1024 * 1024 is exactly 640 blocks of 8192 bytes. The extra 123 bytes force a partial
        // 641st block.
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
        // An ASSERT in SetUp skips the test body, and the nginx error log is printed with the
        // failure.
        ASSERT_TRUE(server->running()) << server->error_log();
        descriptors_before = count_open_descriptors();
        host = "127.0.0.1:" + std::to_string(server->port());
        // Returns 1 on success. The TLS test below passes 1 as the third argument, where this one
        // passes 0.
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server->port(), 0));
    }
    // Compares against the count taken in SetUp, so a download that leaks a socket or file
    // descriptor fails here.
    void TearDown() override { EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked"; }

    // Printable text for the SSI page (SSI works on text).
    static std::string random_text(size_t count)
    {
        // Seed 11 keeps this text independent of the seed-7 binary file. Each byte is mapped to a
        // lowercase letter, for example byte 255 becomes 255 % 26 = 21, which is 'v'.
        std::string text = random_bytes(count, 11);
        for (char &c : text)
            c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
        return text;
    }

    // SSI replaces only the include directive, so the newline that followed it stays in place
    // before "<p>after</p>".
    static std::string expected_page() { return "<p>before</p>\n" + page_part + "\n<p>after</p>\n"; }

    static test::nginx_server *server;
    static std::string large;
    static std::string page_part;

    test::captured_log log;
    scratch_dir directory;
    // directory is declared before destination, so it is constructed first and can be used in this
    // initializer.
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
    // 13 is the byte count of "a small file\n", as nginx records it in its access log line.
    EXPECT_NE(std::string::npos, server->access_log().find("\"GET /small.txt HTTP/1.1\" 200 13"));
}

TEST_F(downloader_nginx_test, a_path_with_a_space_is_sent_encoded)
{
    // The file is found only if the request names "dir/a b.txt" in a form nginx accepts.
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
    // Requires more than 5243003 / 8192 = 640 reports, so at least 641, which is about one report
    // per block including the partial last one.
    EXPECT_GT(sink.progress.size(), large.size() / 8192) << "a piece per block of at most 8192 bytes";
}

TEST_F(downloader_nginx_test, a_large_file_in_callback_mode)
{
    collected sink;
    downloader.set_data_callback(collect_data);
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    // Leaving out the destination argument selects callback mode, and the body goes only to
    // collect_data.
    ASSERT_EQ(1, downloader.download(host.c_str(), "/large.bin"));
    EXPECT_TRUE(sink.data == large) << "content differs";
    int32_t size = static_cast<int32_t>(large.size());
    expect_progress(sink, size, size);
}

TEST_F(downloader_nginx_test, a_missing_file_creates_nothing_and_leaves_an_existing_file)
{
    EXPECT_EQ(0, downloader.download(host.c_str(), "/missing.bin", destination.c_str()));
    // A failed download must not leave an empty or partial file behind.
    EXPECT_FALSE(file_exists(destination));
    EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_message_received(), download failed for "
                             "file '" + destination + "'.  Aborting download."))
        << log.text();

    // This second round checks that a failure also leaves an existing file untouched.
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
    // The 404 body must never reach the data callback.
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
    // With refuse_after at 3, the test expects exactly three pieces delivered before download
    // gives up with 0.
    sink.refuse_after = 3;
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/large.bin"));
    EXPECT_EQ(3, sink.pieces);
    EXPECT_LT(sink.data.size(), large.size());
    EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), http data fetch failed.")) << log.text();
}

TEST_F(downloader_nginx_test, a_file_larger_than_the_maximum_is_refused_at_its_head)
{
    // The 1 MiB limit is below the file's size, so the download is refused before any file is
    // created. The second round sets the limit to exactly the file's size and succeeds, which
    // shows the limit is inclusive.
    downloader.set_maximum_body_size(1024 * 1024);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/large.bin", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));
    downloader.set_maximum_body_size(static_cast<int64_t>(large.size()));
    EXPECT_EQ(1, downloader.download(host.c_str(), "/large.bin", destination.c_str()));
    EXPECT_EQ(large.size(), read_file(destination).size());
}

TEST_F(downloader_nginx_test, a_chunked_page_larger_than_the_maximum_is_stopped_and_removed)
{
    // A chunked page announces no length, so the limit can only be hit while the body is arriving.
    // The partial file must then be deleted.
    downloader.set_maximum_body_size(1000);
    EXPECT_EQ(0, downloader.download(host.c_str(), "/chunk/page.html", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));
    EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_content_data_received(), body longer than "
                             "the maximum of 1000 bytes.  Deleting file."))
        << log.text();
}

TEST_F(downloader_nginx_test, one_downloader_serves_many_downloads)
{
    // Reusing one downloader five times lets the TearDown descriptor check catch a leak in any
    // single download.
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(1, downloader.download(host.c_str(), "/small.txt", destination.c_str())) << round;
        EXPECT_EQ("a small file\n", read_file(destination));
    }
}

TEST_F(downloader_nginx_test, an_unresolvable_host_gives_zero)
{
    // A fresh downloader is used, because the .invalid top-level name is reserved and never
    // resolves.
    vesk_http_downloader other;
    EXPECT_EQ(0, other.set_connection("no-such-host.invalid", server->port(), 0));
}

// ---- TLS against openssl s_server ----

TEST(downloader_tls, a_verified_server_whose_body_ends_with_the_connection)
{
    scratch_dir directory;
    ASSERT_TRUE(test::make_ca(directory, "ca"));
    ASSERT_TRUE(test::make_certificate(directory, "ca", "server", "DNS:localhost,IP:127.0.0.1"));
    std::string served = directory / "www";
    ASSERT_EQ(0, mkdir(served.c_str(), 0755));
    std::string content = random_bytes(200000, 3);
    write_file(served + "/file.bin", content);

    test::captured_log log;
    // debug_level is 0 only while the chain file is set and init_ssl runs. It is back to 1 for the
    // downloads whose log lines are checked.
    debug_level = 0;
    vesk_ssl_set_certificate_chain_file((directory / "ca.crt").c_str());
    ASSERT_EQ(1, init_ssl());
    debug_level = 1;

    // "-WWW" serves files from the served directory. The test name says the body ends when the
    // connection closes rather than at a stated length.
    test::openssl_s_server server(directory / "server.crt", directory / "server.key", "-WWW", served);
    ASSERT_NE(0, server.port);
    // Counted after s_server has started, so only the downloader's own descriptors are compared at
    // the end.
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
    // The downloader was destroyed at the end of the block above, so every descriptor it opened
    // must be closed by now.
    EXPECT_EQ(descriptors_before, count_open_descriptors());
}

} // namespace
