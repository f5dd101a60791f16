// The HTTP downloader against scripted peers of our own on loopback: one
// table of server behaviours in file mode (resets, clean closes, stalls,
// drips, bad lengths and chunk sizes, interim responses, surplus bytes, size
// limits) and one in callback mode, the exact request, progress, argument
// errors, connect and TLS failures, full disks and reuse. Every test checks
// that no descriptor is left open.
#include "common/download_sink.h"
#include "common/log_capture.h"
#include "common/loopback.h"
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/http/http_downloader.h"
#include "support/net/tls_context.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using test::collect_data;
using test::collect_progress;
using test::collected;
using test::count_open_descriptors;
using test::open_listener;
using test::read_file;
using test::scratch_dir;
using test::write_file;

// Any stat failure, not only a missing path, counts as absent.
bool file_exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// One step of a peer's script.
struct step {
    // send writes bytes at once, pause sleeps, drip writes one byte at a time with a sleep after
    // each, reset ends with a RST and close_cleanly ends with an orderly close.
    enum kind_type { send, pause, drip, reset, close_cleanly } kind;
    std::string bytes;  // send, drip
    int ms = 0;         // pause; drip: between bytes
};

step send(const std::string &bytes) { return {step::send, bytes, 0}; }
step pause(int ms) { return {step::pause, "", ms}; }
step drip(const std::string &bytes, int ms) { return {step::drip, bytes, ms}; }
step reset() { return {step::reset, "", 0}; }
step close_cleanly() { return {step::close_cleanly, "", 0}; }

using script = std::vector<step>;

// Loops over partial writes until every byte is out. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE. Returns false on the first error or zero-byte write.
bool write_all(int descriptor, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t wrote = send(descriptor, data, length, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// Waits up to timeout_ms for the client to close its end (or reset).
void wait_for_client_close(int descriptor, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return;
        struct pollfd entry = {descriptor, POLLIN, 0};
        if (poll(&entry, 1, left) != 1)
            return;
        if (read(descriptor, buffer, sizeof buffer) <= 0)
            return;
    }
}

// A peer of our own: accepts one connection (waiting at most 10 s), reads
// the request head (unless told not to wait for it), then plays its script. A script that ends without a
// close or a reset waits for the client to close first (at most 10 s). The
// destructor waits for the peer to finish.
class scripted_server {
public:
    // open_listener fills port through its reference argument. The thread starts last, so listener
    // and port are set before serve runs. The lambda keeps its own copy of the script.
    explicit scripted_server(script steps, bool wait_for_request = true)
    {
        listener = open_listener(port);
        thread = std::thread([this, steps, wait_for_request] { serve(steps, wait_for_request); });
    }
    // Joins before closing the listener, so serve never polls a closed descriptor. Declare the
    // server before the downloader so the downloader is destroyed first and closes its end;
    // otherwise the join can wait out the 10 s close limit.
    ~scripted_server()
    {
        thread.join();
        close(listener);
    }
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    // Locked because serve writes request_text on the peer thread.
    std::string request()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return request_text;
    }

    int port = 0;

private:
    // Serves exactly one connection. If no client connects within 10 s it returns with nothing
    // sent.
    void serve(const script &steps, bool wait_for_request)
    {
        struct pollfd entry = {listener, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1)
            return;
        int descriptor = accept(listener, nullptr, nullptr);
        if (descriptor < 0)
            return;
        // Reading the head first captures the request and answers only after it. The TLS test
        // skips this because a handshake never contains the blank line that ends an HTTP head.
        if (wait_for_request)
            read_request(descriptor);
        bool ended = false;
        for (const step &s : steps) {
            if (s.kind == step::send) {
                // Results are ignored: once the client has gone, later steps simply fail to write.
                write_all(descriptor, s.bytes.data(), s.bytes.size());
            } else if (s.kind == step::pause) {
                usleep(static_cast<useconds_t>(s.ms) * 1000);
            } else if (s.kind == step::drip) {
                for (char c : s.bytes) {
                    // A drip stops at the first byte that cannot be written.
                    if (!write_all(descriptor, &c, 1))
                        break;
                    usleep(static_cast<useconds_t>(s.ms) * 1000);
                }
            } else if (s.kind == step::reset) {
                // Lingering on with a zero timeout makes the close below send a RST instead of an
                // orderly close.
                struct linger hard = {1, 0};
                setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ended = true;
                break;
            } else {
                ended = true;
                break;
            }
        }
        // A script with no explicit ending leaves the end to the client, such as after a
        // Content-Length or on a stall limit.
        if (!ended)
            wait_for_client_close(descriptor, 10000);
        close(descriptor);
    }

    // Reads until the blank line ending the head, waiting up to 5 s for each read and stopping on
    // timeout or end of stream. Bytes past the head in the last read stay in the text.
    void read_request(int descriptor)
    {
        std::string text;
        char buffer[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
            struct pollfd entry = {descriptor, POLLIN, 0};
            if (poll(&entry, 1, 5000) != 1)
                break;
            ssize_t got = read(descriptor, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        std::lock_guard<std::mutex> lock(mutex);
        request_text = text;
    }

    int listener = -1;
    std::mutex mutex;
    std::string request_text;
    std::thread thread;
};

// A body of count bytes that shows where a piece went missing.
std::string body_of(int count)
{
    std::string body;
    for (int i = 0; i < count; ++i)
        body += static_cast<char>('a' + i % 26);
    return body;
}

std::string head_with_length(int length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

const std::string head_without_length = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const std::string head_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string body = body_of(1000);

// Exact log lines the downloader writes. The file-mode variants end in "Deleting file" when the
// file is removed.
const char *const deleting_after_reset =
    "Error in vesk_http_downloader::download(), blocking read failed, unknown file state.  Deleting file.";
const char *const closed_before_response =
    "Error in vesk_http_downloader::download(), connection closed before a response was received.";
const char *const closed_in_body_file =
    "Error in vesk_http_downloader::download(), connection closed before the end of the body, unknown file state.  "
    "Deleting file.";
const char *const fetch_failed = "Error in vesk_http_downloader::download(), http data fetch failed.";
const char *const surplus_file =
    "Error in vesk_http_downloader::download(), data after the end of the response, unknown file state.  Deleting "
    "file.";
const char *const stalled_with_file =
    "Error in vesk_http_downloader::download(), transfer stalled, fewer than 1024 bytes in 1 second.  Deleting file.";
const char *const stalled_without_file =
    "Error in vesk_http_downloader::download(), transfer stalled, fewer than 1024 bytes in 1 second.";

// SIGPIPE is ignored so a write to a closed socket fails with an error instead of ending the
// process. Fixture members are built before SetUp and TearDown runs after the test body's locals
// are gone. The two descriptor counts therefore compare only what a test opened and failed to
// close.
class http_downloader_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        descriptors_before = count_open_descriptors();
    }
    void TearDown() override { EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked"; }

    test::captured_log log;
    scratch_dir directory;
    // Lies inside the scratch directory and is not created until a download opens it.
    std::string destination = directory / "download.tmp";
    int descriptors_before = 0;
};

// ---- file mode against hostile peers ----

enum file_expectation { file_absent, file_holds };

struct file_case {
    const char *name;
    script steps;
    int expected_result;
    // A whole log line to find. "{file}" stands for the destination path. An empty string instead
    // asserts that no line starts with "Error".
    std::string expected_line;  // a whole line of the log; empty: no line starting "Error"
    file_expectation file;
    std::string content = "";   // file_holds
    // Passed to set_maximum_body_size; rows that set no limit pass -1 and download their full
    // bodies.
    int64_t maximum = -1;       // set_maximum_body_size
    // Turns on set_stall_limits(1, 1) and bounds the elapsed time.
    bool stall = false;         // limits of 1 s; the transfer must end after 1 to 5 s
};

// flood is a single head of filler headers past 70000 bytes. interim_flood repeats a 25-byte "100
// Continue" exactly 2800 times, which is 70000 bytes. Both must fail with "response header too
// long", so interim responses count toward the head limit.
std::vector<file_case> file_cases()
{
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string flood = "HTTP/1.1 200 OK\r\n";
    while (flood.size() < 70000)
        flood += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    std::string interim_flood;
    while (interim_flood.size() < 70000)
        interim_flood += interim;
    // In file mode, a reset or a clean close before the announced end deletes the file, while a
    // length-less body is ended by a clean close. A reset after a full body still succeeds.
    // Framing errors after the head return 0 but keep what was written. Surplus bytes delete the
    // file, a single trailing line end is tolerated, and non-2xx statuses abort. Chunk sizes are
    // hex: 3e8 is 1000, 1f4 is 500, and 80000000 is one past 2147483647. An announced length over
    // the maximum is refused at the head, while a body that grows past it is deleted.
    return {
        {"reset_in_mid_body", {send(head_with_length(1000) + body.substr(0, 500)), pause(100), reset()}, 0,
         deleting_after_reset, file_absent},
        {"reset_after_the_whole_announced_body", {send(head_with_length(1000) + body), pause(100), reset()}, 1, "",
         file_holds, body},
        {"reset_in_a_body_without_length", {send(head_without_length + body), pause(100), reset()}, 0,
         deleting_after_reset, file_absent},
        {"reset_before_any_response", {reset()}, 0,
         "Error in vesk_http_downloader::download(), blocking read failed, not all bytes read.", file_absent},
        {"clean_close_before_any_response", {close_cleanly()}, 0, closed_before_response, file_absent},
        {"clean_close_inside_the_head", {send("HTTP/1.1 200 OK\r\nContent-Len"), close_cleanly()}, 0,
         closed_before_response, file_absent},
        {"clean_close_after_an_interim_response_only", {send(interim), close_cleanly()}, 0, closed_before_response,
         file_absent},
        {"clean_close_in_mid_body", {send(head_with_length(1000) + body.substr(0, 500)), close_cleanly()}, 0,
         closed_in_body_file, file_absent},
        {"clean_close_in_mid_chunked_body", {send(head_chunked + "3e8\r\n" + body.substr(0, 500)), close_cleanly()}, 0,
         closed_in_body_file, file_absent},
        {"clean_close_before_the_last_chunk", {send(head_chunked + "3e8\r\n" + body + "\r\n"), close_cleanly()}, 0,
         closed_in_body_file, file_absent},
        {"clean_close_ends_a_body_without_length", {send(head_without_length + body), close_cleanly()}, 1, "",
         file_holds, body},
        {"announced_length", {send(head_with_length(1000) + body)}, 1, "", file_holds, body},
        {"announced_length_zero", {send(head_with_length(0))}, 1, "", file_holds, ""},
        {"chunked_with_extension_and_trailer",
         {send(head_chunked + "1f4;name=value\r\n" + body.substr(0, 500) + "\r\n1F4\r\n" + body.substr(500) +
               "\r\n0\r\nX-Checksum: none\r\n\r\n")},
         1, "", file_holds, body},
        {"lone_line_feeds", {send("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello")}, 1, "", file_holds, "hello"},
        {"negative_content_length", {send("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"), close_cleanly()}, 0,
         fetch_failed, file_absent},
        {"absurd_content_length",
         {send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello"), close_cleanly()}, 0,
         fetch_failed, file_absent},
        {"conflicting_content_lengths",
         {send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"), close_cleanly()}, 0,
         fetch_failed, file_absent},
        // A framing error after the head keeps what was written, as every
        // failure but an unknown file state does; the result says it is bad.
        {"chunk_size_over_2147483647", {send(head_chunked + "80000000\r\n" + body), close_cleanly()}, 0, fetch_failed,
         file_holds, ""},
        {"chunk_size_of_sixteen_digits", {send(head_chunked + "00000000000000005\r\nhello\r\n0\r\n\r\n")}, 1, "",
         file_holds, "hello"},
        {"chunk_without_line_end", {send(head_chunked + "5\r\nhelloX\r\n0\r\n\r\n"), close_cleanly()}, 0,
         fetch_failed, file_holds, "hello"},
        {"status_line_without_reason", {send("HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello"), close_cleanly()}, 0,
         fetch_failed, file_absent},
        {"not_http_at_all", {send("SSH-2.0-OpenSSH_9.2\r\n"), close_cleanly()}, 0, fetch_failed, file_absent},
        {"continue_before_the_final_response", {send(interim + head_with_length(1000) + body)}, 1, "", file_holds,
         body},
        {"interim_responses_in_separate_pieces",
         {send(interim), pause(50), send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"),
          pause(50), send(head_with_length(1000) + body)},
         1, "", file_holds, body},
        {"body_longer_than_its_length", {send(head_with_length(1000) + body + "SURPLUS BYTES")}, 0, surplus_file,
         file_absent},
        {"second_response_after_the_first",
         {send(head_with_length(5) + "helloHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad")}, 0, surplus_file,
         file_absent},
        {"line_end_after_the_body_is_tolerated", {send(head_with_length(5) + "hello\r\n")}, 1, "", file_holds,
         "hello"},
        {"head_flood", {send(flood), close_cleanly()}, 0,
         "Error in vesk_http_downloader::download(), response header too long.", file_absent},
        {"interim_flood", {send(interim_flood), close_cleanly()}, 0,
         "Error in vesk_http_downloader::download(), response header too long.", file_absent},
        {"not_found",
         {send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")}, 0,
         "Warning in vesk_http_downloader::callback_message_received(), download failed for file '{file}'.  Aborting "
         "download.",
         file_absent},
        {"redirect", {send("HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n")}, 0,
         "Warning in vesk_http_downloader::callback_message_received(), download failed for file '{file}'.  Aborting "
         "download.",
         file_absent},
        {"no_content", {send("HTTP/1.1 204 No Content\r\n\r\n")}, 0,
         "Warning in vesk_http_downloader::callback_message_received(), download failed for file '{file}'.  Aborting "
         "download.",
         file_absent},
        {"body_without_length_past_the_maximum", {send(head_without_length + body + body), close_cleanly()}, 0,
         "Warning in vesk_http_downloader::callback_content_data_received(), body longer than the maximum of 1000 "
         "bytes.  Deleting file.",
         file_absent, "", 1000},
        {"announced_length_above_the_maximum", {send(head_with_length(1001) + body + "x")}, 0,
         "Warning in vesk_http_downloader::callback_message_received(), announced length 1001 exceeds the maximum of "
         "1000 bytes.  Aborting download.",
         file_absent, "", 1000},
        {"chunked_body_past_the_maximum",
         {send(head_chunked + "3e8\r\n" + body + "\r\n1\r\nx\r\n0\r\n\r\n"), close_cleanly()}, 0,
         "Warning in vesk_http_downloader::callback_content_data_received(), body longer than the maximum of 1000 "
         "bytes.  Deleting file.",
         file_absent, "", 1000},
        {"body_of_exactly_the_maximum", {send(head_with_length(1000) + body)}, 1, "", file_holds, body, 1000},
        {"silence_after_the_head", {send(head_with_length(1000) + body.substr(0, 100))}, 0, stalled_with_file,
         file_absent, "", -1, true},
        {"silence_before_any_response", {}, 0, stalled_without_file, file_absent, "", -1, true},
        {"drip_of_one_byte_per_200_ms", {send(head_with_length(1000)), drip(body, 200)}, 0, stalled_with_file,
         file_absent, "", -1, true},
    };
}

// Makes gtest print a row by its name instead of dumping every script byte.
void PrintTo(const file_case &row, std::ostream *out)
{
    *out << row.name;
}

class file_mode_table : public http_downloader_test, public ::testing::WithParamInterface<file_case> {};

TEST_P(file_mode_table, result_log_and_file)
{
    const file_case &row = GetParam();
    scripted_server server(row.steps);
    auto started = std::chrono::steady_clock::now();
    int result = 0;
    {
        // The downloader lives in an inner block, so the elapsed time includes its destruction and
        // the log and file are checked only after it is gone.
        vesk_http_downloader downloader;
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        downloader.set_maximum_body_size(row.maximum);
        if (row.stall)
            downloader.set_stall_limits(1, 1);
        // The three-argument call is file mode: the body goes to destination.
        result = downloader.download("127.0.0.1", "/file.bin", destination.c_str());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(row.expected_result, result);
    std::string expected_line = row.expected_line;
    // Six is the length of "{file}".
    if (size_t at = expected_line.find("{file}"); at != std::string::npos)
        expected_line.replace(at, 6, destination);
    if (expected_line.empty())
        EXPECT_EQ(std::string::npos, ("\n" + log.text()).find("\nError")) << log.text();
    else
        EXPECT_TRUE(log.has_line(expected_line)) << log.text();
    if (row.file == file_absent)
        EXPECT_FALSE(file_exists(destination));
    else
        EXPECT_EQ(row.content, read_file(destination));
    if (row.stall) {
        // With stall limits of 1 s the transfer must not end early, yet must end long before the
        // peer's 10 s wait for a close.
        EXPECT_GE(seconds, 0.9) << "ended before the stall bound";
        EXPECT_LT(seconds, 5.0) << "the stall bound did not end the transfer";
    }
}

// Row names become test names, so each is unique and uses only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(peers, file_mode_table, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<file_case> &info) { return info.param.name; });

// ---- callback mode ----

struct callback_case {
    const char *name;
    script steps;
    int expected_result;
    std::string expected_line;
    // Everything the data callback was handed, in order.
    std::string data;  // what the data callback received
    // Handed to the sink; only the "callback_refuses" row sets it, and there the download stops
    // after the first 500-byte piece.
    int refuse_after = -1;
    int64_t maximum = -1;
};

std::vector<callback_case> callback_cases()
{
    // Unlike file mode, a failure partway through reports "not all bytes read" and the sink keeps
    // the data it already received. A body past the maximum reaches the sink with nothing, so the
    // check comes before that piece is delivered. A 404 also delivers nothing.
    return {
        {"announced_length", {send(head_with_length(1000) + body)}, 1, "", body},
        {"chunked", {send(head_chunked + "3e8\r\n" + body + "\r\n0\r\n\r\n")}, 1, "", body},
        {"clean_close_ends_a_body_without_length", {send(head_without_length + body), close_cleanly()}, 1, "", body},
        {"reset_in_mid_body", {send(head_with_length(1000) + body.substr(0, 500)), pause(100), reset()}, 0,
         "Error in vesk_http_downloader::download(), blocking read failed, not all bytes read.", body.substr(0, 500)},
        {"clean_close_in_mid_body", {send(head_with_length(1000) + body.substr(0, 500)), close_cleanly()}, 0,
         "Error in vesk_http_downloader::download(), connection closed before the end of the body, not all bytes "
         "read.",
         body.substr(0, 500)},
        {"clean_close_before_any_response", {close_cleanly()}, 0, closed_before_response, ""},
        {"body_longer_than_its_length", {send(head_with_length(1000) + body + "SURPLUS")}, 0,
         "Error in vesk_http_downloader::download(), data after the end of the response.", body},
        {"not_found", {send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")}, 0,
         "Warning in vesk_http_downloader::callback_message_received(), download failed in callback mode.", ""},
        {"callback_refuses", {send(head_with_length(1000) + body.substr(0, 500)), pause(100), send(body.substr(500))},
         0, fetch_failed, body.substr(0, 500), 1},
        {"body_past_the_maximum", {send(head_without_length + body), close_cleanly()}, 0,
         "Warning in vesk_http_downloader::callback_content_data_received(), body longer than the maximum of 999 "
         "bytes.  Aborting download.",
         "", -1, 999},
    };
}

void PrintTo(const callback_case &row, std::ostream *out)
{
    *out << row.name;
}

class callback_mode_table : public http_downloader_test, public ::testing::WithParamInterface<callback_case> {};

TEST_P(callback_mode_table, result_log_and_data)
{
    const callback_case &row = GetParam();
    // The server is declared before the downloader, so the downloader is destroyed first and its
    // close lets the server's join finish.
    scripted_server server(row.steps);
    collected sink;
    sink.refuse_after = row.refuse_after;
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    downloader.set_maximum_body_size(row.maximum);
    // The two-argument call is callback mode: the body goes to the data callback.
    EXPECT_EQ(row.expected_result, downloader.download("127.0.0.1", "/manifest.gz"));
    if (row.expected_line.empty())
        EXPECT_EQ(std::string::npos, ("\n" + log.text()).find("\nError")) << log.text();
    else
        EXPECT_TRUE(log.has_line(row.expected_line)) << log.text();
    EXPECT_EQ(row.data, sink.data);
}

INSTANTIATE_TEST_SUITE_P(peers, callback_mode_table, ::testing::ValuesIn(callback_cases()),
                         [](const ::testing::TestParamInfo<callback_case> &info) { return info.param.name; });

// ---- the request and the progress ----

TEST_F(http_downloader_test, the_request_is_one_get_asking_to_close)
{
    scripted_server server({send(head_with_length(5) + "hello")});
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    // The host passed to download, not the connected address, goes into the Host header; the space
    // in the path is percent-encoded.
    ASSERT_EQ(1, downloader.download("updates.example:8080", "/downloads/a b.bin", destination.c_str()));
    EXPECT_EQ("GET /downloads/a%20b.bin HTTP/1.1\r\n"
              "Host: updates.example:8080\r\n"
              "Content-Length: 0\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: close\r\n"
              "\r\n",
              server.request());
    EXPECT_EQ("hello", read_file(destination));
}

// Progress is reported once with 0 when the head arrives and again after each piece, always
// against the announced 300. The 100 ms pauses keep each piece in its own read; without them
// pieces could merge and the sequence would be shorter.
TEST_F(http_downloader_test, progress_sees_zero_then_each_piece_against_the_announced_length)
{
    std::string piece = body.substr(0, 100);
    scripted_server server(
        {send(head_with_length(300) + piece), pause(100), send(piece), pause(100), send(piece)});
    collected sink;
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    downloader.set_data_callback(collect_data);
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download("127.0.0.1", "/x"));
    std::vector<std::pair<int32_t, int32_t>> expected = {{0, 300}, {100, 300}, {200, 300}, {300, 300}};
    EXPECT_EQ(expected, sink.progress);
    EXPECT_EQ(piece + piece + piece, sink.data);
}

TEST_F(http_downloader_test, progress_in_file_mode_without_length_reports_minus_one_expected)
{
    // Without a Content-Length, the expected total is reported as -1 and the clean close ends the
    // body.
    scripted_server server({send(head_without_length + "abc"), pause(100), send("de"), close_cleanly()});
    collected sink;
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    downloader.set_progress_callback(collect_progress);
    downloader.set_user_data(&sink);
    ASSERT_EQ(1, downloader.download("127.0.0.1", "/x", destination.c_str()));
    std::vector<std::pair<int32_t, int32_t>> expected = {{0, -1}, {3, -1}, {5, -1}};
    EXPECT_EQ(expected, sink.progress);
    EXPECT_EQ("abcde", read_file(destination));
}

// ---- files ----

TEST_F(http_downloader_test, a_refused_download_leaves_an_existing_file_untouched)
{
    write_file(destination, "the old content");
    struct row {
        const char *name;
        script steps;
    };
    const row rows[] = {
        {"not found", {send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")}},
        {"reset before the head", {reset()}},
        {"clean close before the head", {close_cleanly()}},
        {"announced length above the maximum", {send(head_with_length(2000))}},
    };
    for (const row &r : rows) {
        scripted_server server(r.steps);
        vesk_http_downloader downloader;
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        downloader.set_maximum_body_size(1000);
        EXPECT_EQ(0, downloader.download("127.0.0.1", "/x", destination.c_str())) << r.name;
        EXPECT_EQ("the old content", read_file(destination)) << r.name;
    }
}

TEST_F(http_downloader_test, an_output_file_that_cannot_be_opened_aborts)
{
    scripted_server server({send(head_with_length(1000) + body)});
    // The parent directory does not exist, so opening the output fails after the head has been
    // accepted.
    std::string unopenable = directory / "missing/download.tmp";
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/x", unopenable.c_str()));
    EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_message_received(), unable to open output "
                             "file '" + unopenable + "'.  Aborting download."))
        << log.text();
    EXPECT_TRUE(log.has_line(fetch_failed));
}

// Runs in a child process so the file size limit does not reach the test runner. With the limit at
// 600 bytes, writing the 1000-byte body fails partway. SIGXFSZ is ignored so the write fails with
// an error instead of ending the child.
TEST_F(http_downloader_test, a_full_disk_bails_and_reports)
{
    // The file size limit of a child process stands in for a full disk.
    int status = test::run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {600, 600};
        setrlimit(RLIMIT_FSIZE, &limit);
        scripted_server server({send(head_with_length(1000) + body)});
        vesk_http_downloader downloader;
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        EXPECT_EQ(0, downloader.download("127.0.0.1", "/x", destination.c_str()));
        EXPECT_TRUE(log.has_line("Warning in vesk_http_downloader::callback_content_data_received(), unable to write "
                                 "all data to disk.  Bailing."))
            << log.text();
    });
    // The child's exit status; the assertions inside it run in the child.
    EXPECT_EQ(0, status);
}

TEST_F(http_downloader_test, an_overlong_destination_name_is_refused)
{
    // No set_connection is made, so the 6000-character name must be refused before any connect.
    std::string name = directory / std::string(6000, 'n');
    vesk_http_downloader downloader;
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/x", name.c_str()));
    EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), destination file name too long."));
}

// ---- arguments ----

TEST_F(http_downloader_test, missing_arguments_are_refused_before_connecting)
{
    int listener_port = 0;
    int listener = open_listener(listener_port);
    struct row {
        const char *name;
        std::function<int(vesk_http_downloader &)> call;
        const char *line;
    };
    const row rows[] = {
        {"file mode, null host", [&](vesk_http_downloader &d) { return d.download(nullptr, "/x", "f"); },
         "Error in vesk_http_downloader::download(), NULL host."},
        {"file mode, null path", [&](vesk_http_downloader &d) { return d.download("h", nullptr, "f"); },
         "Error in vesk_http_downloader::download(), NULL path."},
        {"file mode, null destination", [&](vesk_http_downloader &d) { return d.download("h", "/x", nullptr); },
         "Error in vesk_http_downloader::download(), NULL destination file name."},
        {"file mode after a data callback",
         [&](vesk_http_downloader &d) {
             d.set_data_callback(collect_data);
             return d.download("h", "/x", destination.c_str());
         },
         "Error in vesk_http_downloader::download(), attempt to do file based download after setting data callback."},
        {"callback mode without callback", [&](vesk_http_downloader &d) { return d.download("h", "/x"); },
         "Error in vesk_http_downloader::download(), NULL destination file name and NULL download data callback."},
        {"file mode with an empty name", [&](vesk_http_downloader &d) { return d.download("h", "/x", ""); },
         "Error in vesk_http_downloader::download(), NULL destination file name and NULL download data callback."},
        {"callback mode, null host",
         [&](vesk_http_downloader &d) {
             d.set_data_callback(collect_data);
             return d.download(nullptr, "/x");
         },
         "Error in vesk_http_downloader::download(), NULL host."},
        {"callback mode, null path",
         [&](vesk_http_downloader &d) {
             d.set_data_callback(collect_data);
             return d.download("h", nullptr);
         },
         "Error in vesk_http_downloader::download(), NULL path."},
        {"set_connection, null host", [&](vesk_http_downloader &d) { return d.set_connection(nullptr, 80, 0); },
         "Error in vesk_http_downloader::set_connection(), NULL host name."},
    };
    for (const row &r : rows) {
        log.clear();
        vesk_http_downloader downloader;
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", listener_port, 0));
        EXPECT_EQ(0, r.call(downloader)) << r.name;
        EXPECT_TRUE(log.has_line(r.line)) << r.name << ": " << log.text();
        struct pollfd entry = {listener, POLLIN, 0};
        // A readable listener would mean a connection arrived, so the call got past its argument
        // checks.
        EXPECT_EQ(0, poll(&entry, 1, 0)) << r.name << ": a connection was made";
    }
    close(listener);
    // No refused call created the destination file.
    EXPECT_FALSE(file_exists(destination));
}

TEST_F(http_downloader_test, an_unresolvable_host_fails_set_connection_without_a_message)
{
    vesk_http_downloader downloader;
    // The .invalid top-level name is reserved and never resolves; set_connection returns 0 and
    // logs nothing.
    EXPECT_EQ(0, downloader.set_connection("no-such-host.invalid", 80, 0));
    EXPECT_EQ("", log.text());
}

// ---- connects ----

TEST_F(http_downloader_test, a_failed_connect_leaves_the_downloader_usable)
{
    int port = 0;
    // Closing the listener at once leaves a port that refuses connections.
    close(open_listener(port));  // nothing listens there now
    vesk_http_downloader downloader;
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", port, 0));
    EXPECT_EQ(0, downloader.download("127.0.0.1", "/x", destination.c_str()));
    EXPECT_FALSE(file_exists(destination));

    scripted_server server({send(head_with_length(5) + "hello")});
    // The same downloader, pointed at a new port, succeeds after the failed connect.
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    EXPECT_EQ(1, downloader.download("127.0.0.1", "/x", destination.c_str()));
    EXPECT_EQ("hello", read_file(destination));
}

TEST_F(http_downloader_test, failed_tls_connects_close_the_socket_and_the_next_download_works)
{
    // Kept across all three parts to show that failed TLS connects leave the object usable.
    vesk_http_downloader downloader;
    {
        // No TLS context: the TLS object cannot be made.
        scripted_server server({});
        // The third argument 1 asks for TLS, and no context has been made yet.
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 1));
        EXPECT_EQ(0, downloader.download("localhost", "/x", destination.c_str()));
        EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), connect failed.")) << log.text();
    }
    EXPECT_EQ(descriptors_before, count_open_descriptors());
    {
        // A context, and a peer that answers the handshake in plain HTTP.
        int saved_level = debug_level;
        // Silences init_ssl's debug output, then restores the level.
        debug_level = 0;
        ASSERT_EQ(1, init_ssl());
        debug_level = saved_level;
        log.clear();
        // The peer does not wait for a request because the client sends a handshake, not an HTTP
        // head; its plain HTTP answer makes the handshake fail.
        scripted_server server({send(head_with_length(5) + "hello"), close_cleanly()}, false);
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 1));
        EXPECT_EQ(0, downloader.download("localhost", "/x", destination.c_str()));
        EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), connect failed.")) << log.text();
    }
    EXPECT_EQ(descriptors_before, count_open_descriptors());
    scripted_server server({send(head_with_length(5) + "hello")});
    ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
    EXPECT_EQ(1, downloader.download("127.0.0.1", "/x", destination.c_str()));
    EXPECT_EQ("hello", read_file(destination));
    // The plain download after the failures logs no complaint about a socket left open.
    EXPECT_EQ(std::string::npos, log.text().find("socket not closed")) << log.text();
}

// ---- reuse ----

TEST_F(http_downloader_test, a_callback_download_after_a_file_download_leaves_that_file_alone)
{
    vesk_http_downloader downloader;
    {
        scripted_server server({send(head_with_length(1000) + body)});
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        ASSERT_EQ(1, downloader.download("127.0.0.1", "/x", destination.c_str()));
    }
    collected sink;
    downloader.set_data_callback(collect_data);
    downloader.set_user_data(&sink);
    {
        scripted_server server({send(head_with_length(1000) + body.substr(0, 10)), pause(100), reset()});
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        // The callback is set, so this two-argument call runs in callback mode and the reset fails
        // it.
        EXPECT_EQ(0, downloader.download("127.0.0.1", "/y"));
    }
    EXPECT_TRUE(log.has_line("Error in vesk_http_downloader::download(), blocking read failed, not all bytes read."))
        << log.text();
    EXPECT_EQ(body, read_file(destination));

    // And one downloader serves download after download.
    downloader.set_data_callback(nullptr);
    // Each round has a new server on its own port and a 5-byte body, "hell0" to "hell2", so each
    // read proves that file was written afresh.
    for (int round = 0; round < 3; ++round) {
        scripted_server server({send(head_with_length(5) + "hell" + std::to_string(round))});
        ASSERT_EQ(1, downloader.set_connection("127.0.0.1", server.port, 0));
        EXPECT_EQ(1, downloader.download("127.0.0.1", "/z", destination.c_str()));
        EXPECT_EQ("hell" + std::to_string(round), read_file(destination));
    }
}

} // namespace
