// The server end of the HTTP message processor against real curl: a small
// server on a loopback socket answers each connection with one processor.
// GET and HEAD of a file, POST with and without "Expect: 100-continue", a
// chunked upload, cookies both ways (checked in curl's cookie jar), a
// rejected request answered with 400 and the connection closed, and two
// requests on one kept-alive connection.
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"
#include "support/net/network_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using processor = vesk_http_data_processor_oline;

// What the server saw of one request.
struct request_record {
    std::string method;
    std::string path;
    std::string query;
    // The processor's version_code, which GetAndHeadOfAFile expects to be 11 for HTTP/1.1.
    int version = 0;
    bool expect = false;
    bool chunked = false;
    std::string cookies;  // "k=v " for each received cookie, oldest first
    std::string body;
};

// Appends numbered lines until the size first reaches 100000, so the result is slightly larger
// than that.
std::string file_content()
{
    std::string content;
    for (int i = 0; content.size() < 100000; ++i)
        content += "line " + std::to_string(i) + " of the served file\n";
    return content;
}

class test_server;

// One accepted connection and its processor.
struct connection {
    // The owning server, reached by on_complete to record requests and to read the served file.
    test_server *server = nullptr;
    processor p;
    // The request currently being parsed. on_received resets it, so each request on a kept-alive
    // connection starts empty.
    request_record current;
    // answer holds the response body, and answer_offset is how much of it give_answer has already
    // handed out.
    std::string answer;
    size_t answer_offset = 0;
    // Set by on_close and checked by serve after pending output is written.
    bool closed = false;
};

// Listens on a loopback port chosen by the system and serves connections one at a time on a worker
// thread. recorded and accepted are guarded by mutex because the test thread reads them while the
// worker writes them.
class test_server {
public:
    test_server()
    {
        vesk_network_startup();
        if (!listener.create())
            return;
        listener.set_reuse_address();
        vesk_ipv4_address address{};
        address.sin_family = AF_INET;
        // Port 0 lets the system choose a free port, and getsockname below reads which one it
        // chose. On any failure port stays 0 and no worker starts, which the fixture's SetUp
        // catches.
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!listener.bind(address) || !listener.listen())
            return;
        socklen_t length = sizeof address;
        if (getsockname(listener.descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }
    ~test_server()
    {
        // run polls with a 100 ms timeout, so it sees stop quickly. A connection inside serve can
        // hold the join for up to its 5000 ms read wait.
        stop = true;
        if (worker.joinable())
            worker.join();
        listener.close();
    }

    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::vector<request_record> requests()
    {
        // Returns a copy taken under the lock, so the caller never reads the vector while the
        // worker appends to it.
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    int connections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

    int port = 0;
    const std::string file = file_content();

private:
    void run()
    {
        // Connections are served strictly in turn, so a second client waits in the backlog until
        // the current connection ends.
        while (!stop) {
            vesk_network_ready ready;
            if (vesk_network_wait(listener.descriptor, 1, 0, 0, 100, ready) <= 0 || !ready.readable)
                continue;
            vesk_network_socket peer;
            if (listener.accept(peer) != 1)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++accepted;
            }
            serve(peer);
            peer.close();
        }
    }

    // Loops because a write may accept only part of the data. A result of zero or less ends the
    // connection.
    static bool write_all(vesk_network_socket &peer, const char *data, int length)
    {
        while (length > 0) {
            int n = peer.write(data, length);
            if (n <= 0)
                return false;
            data += n;
            length -= n;
        }
        return true;
    }

    // Each round first drains everything the processor has to send, such as a response or a 100
    // continue, then stops if the connection was closed, and only then waits for more input. This
    // order makes sure a 400 answer is written before the socket closes.
    void serve(vesk_network_socket &peer)
    {
        connection c;
        c.server = this;
        c.p.user_data = &c;
        c.p.message_received = on_received;
        c.p.content_data_received = on_data;
        c.p.message_complete = on_complete;
        c.p.close_connection = on_close;
        c.p.content_body_get_tx_data = give_answer;
        char buffer[8192];
        for (;;) {
            int n;
            while ((n = c.p.get_tx_data(buffer, sizeof buffer)) > 0) {
                if (!write_all(peer, buffer, n))
                    return;
            }
            if (n < 0 || c.closed || stop)
                return;
            vesk_network_ready ready;
            // If no data arrives within 5 seconds the connection is abandoned. An end of stream
            // from the peer returns through the read below.
            if (vesk_network_wait(peer.descriptor, 1, 0, 0, 5000, ready) <= 0)
                return;
            n = peer.read(buffer, sizeof buffer);
            if (n <= 0)
                return;
            if (c.p.process_received_data(buffer, n) < 0)
                return;
        }
    }

    // user_data is the address of the connection set up in serve.
    static connection &of(void *user_data) { return *static_cast<connection *>(user_data); }

    // Walking the list from its head and inserting each cookie at the front reverses its order.
    // For curl's "a=1; b=2" the test expects the record "a=1 b=2 ".
    static int on_received(processor *p, void *user_data)
    {
        connection &c = of(user_data);
        c.current = request_record();
        c.current.method = p->received_method;
        c.current.path = p->path;
        c.current.query = p->query;
        c.current.version = p->version_code;
        c.current.expect = p->expect_continue != 0;
        c.current.chunked = p->chunked_body != 0;
        std::vector<std::string> cookies;
        for (const vesk_http_cookie *cookie = p->received_cookies; cookie != nullptr; cookie = cookie->next)
            cookies.insert(cookies.begin(), std::string(cookie->key) + "=" + cookie->value + " ");
        for (const std::string &cookie : cookies)
            c.current.cookies += cookie;
        return 1;
    }
    static int on_data(processor *, void *user_data, const char *data, int length)
    {
        of(user_data).current.body.append(data, length);
        return 1;
    }
    // The request is recorded under the lock before the response is chosen. Paths are compared
    // without a leading slash, because the processor gives "file" for "/file". The return value of
    // send_response is passed back to the processor.
    static int on_complete(processor *p, void *user_data)
    {
        connection &c = of(user_data);
        {
            std::lock_guard<std::mutex> lock(c.server->mutex);
            c.server->recorded.push_back(c.current);
        }
        // Resetting the offset makes each response on the connection start at the first byte of
        // its own answer.
        c.answer_offset = 0;
        if (c.current.path == "file") {
            c.answer = c.server->file;
            return p->send_response(200, http_content_text_plain, static_cast<int>(c.answer.size()), "OK");
        }
        if (c.current.path == "upload") {
            c.answer = c.current.body;
            return p->send_response(200, http_content_octet_stream, static_cast<int>(c.answer.size()), "OK");
        }
        if (c.current.path == "cookie") {
            c.answer = c.current.cookies;
            // The cookies are set before send_response, so both are sent with this response, as
            // curl's cookie jar then shows. A failure of either returns 0.
            if (!p->set_cookie("session", "abc123", "", 600, 0) || !p->set_cookie("plain", "x", "", 600, 0))
                return 0;
            return p->send_response(200, http_content_text_plain, static_cast<int>(c.answer.size()), "OK");
        }
        c.answer.clear();
        return p->send_response(404, http_content_text_plain, 0, "Not Found");
    }
    static void on_close(processor *, void *user_data) { of(user_data).closed = true; }
    // Gives back at most maximum bytes per call and -1 once everything is sent. For example, 20003
    // bytes with a maximum of 8192 come out as 8192, 8192, 3619, then -1.
    static int give_answer(processor *, void *user_data, char *buffer, int maximum)
    {
        connection &c = of(user_data);
        if (c.answer_offset >= c.answer.size())
            return -1;
        int count = static_cast<int>(std::min<size_t>(maximum, c.answer.size() - c.answer_offset));
        std::memcpy(buffer, c.answer.data() + c.answer_offset, count);
        c.answer_offset += count;
        return count;
    }

    vesk_network_socket listener;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<request_record> recorded;
    int accepted = 0;
};

// The server is a member of the fixture, so each test starts with no recorded requests and no
// accepted connections. Members are destroyed in reverse order, so the server stops before the
// scratch directory is removed.
class HttpServerCurl : public testing::Test {
protected:
    void SetUp() override
    {
        debug_level = 0;  // the rejected request reports by design
        ASSERT_GT(server.port, 0);
    }
    void TearDown() override { debug_level = 1; }

    // Runs curl with the arguments; returns its exit status. Output files
    // are in the scratch directory.
    int curl(const std::string &arguments)
    {
        // -s hides the progress meter and -S still reports errors. Standard error goes to the
        // scratch "stderr" file, where tests look for lines printed with -v. --max-time keeps a
        // stuck exchange from hanging the test.
        std::string command = "curl -s -S --max-time 20 " + arguments + " 2>'" + scratch / "stderr" + "'";
        int status = std::system(command.c_str());
        // Returns -1 when curl did not exit normally, for example when a signal killed it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out(const std::string &name) { return test::read_file(scratch / name); }

    test::scratch_dir scratch;
    test_server server;
};

TEST_F(HttpServerCurl, GetAndHeadOfAFile)
{
    // -w writes the status code to standard output, which is redirected into the "code" file.
    ASSERT_EQ(0, curl("-o '" + scratch / "got" + "' -w '%{http_code}' '" + server.url("/file?x=1") + "' >'" +
                      scratch / "code" + "'"));
    EXPECT_EQ("200", out("code"));
    EXPECT_TRUE(out("got") == server.file) << "body of " << out("got").size() << " bytes";

    ASSERT_EQ(0, curl("-I -D '" + scratch / "head" + "' -o '" + scratch / "head_body" + "' '" +
                      server.url("/file") + "'"));
    std::string head = out("head");
    // A find result of 0 means the status line comes first in the head.
    EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(server.file.size()) + "\r\n"));
    EXPECT_NE(std::string::npos, head.find("Content-Type: text/plain; charset=utf-8\r\n"));
    // -I sends HEAD and writes the head itself as the output. A body would have made the two files
    // differ.
    EXPECT_EQ(head, out("head_body"));  // -I writes the head as the output: no body came

    std::vector<request_record> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("file", requests[0].path);
    EXPECT_EQ("x=1", requests[0].query);
    EXPECT_EQ(11, requests[0].version);
    EXPECT_EQ("HEAD", requests[1].method);
}

TEST_F(HttpServerCurl, PostWithAndWithoutExpectContinue)
{
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data += static_cast<char>('a' + i % 26);
    test::write_file(scratch / "data", data);

    // An empty Expect header stops curl from sending its own, so the 3000 bytes are sent straight
    // after the head.
    ASSERT_EQ(0, curl("-H 'Expect:' --data-binary @'" + scratch / "data" + "' -o '" + scratch / "plain" + "' '" +
                      server.url("/upload") + "'"));
    EXPECT_TRUE(out("plain") == data);

    ASSERT_EQ(0, curl("-v -H 'Expect: 100-continue' --data-binary @'" + scratch / "data" + "' -o '" +
                      scratch / "expect" + "' '" + server.url("/upload") + "'"));
    EXPECT_TRUE(out("expect") == data);
    // The server's interim 100 response appears only in curl's -v output.
    EXPECT_NE(std::string::npos, out("stderr").find("HTTP/1.1 100 continue")) << out("stderr");

    std::vector<request_record> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_FALSE(requests[0].expect);
    EXPECT_TRUE(requests[1].expect);
    EXPECT_EQ(data.size(), requests[1].body.size());
}

TEST_F(HttpServerCurl, ChunkedUpload)
{
    std::string data(20000, 'z');
    data += "end";
    test::write_file(scratch / "data", data);
    // The chunked header makes curl send the body in chunks. on_data must assemble them back into
    // the original 20003 bytes.
    ASSERT_EQ(0, curl("-H 'Transfer-Encoding: chunked' --data-binary @'" + scratch / "data" + "' -o '" +
                      scratch / "echo" + "' '" + server.url("/upload") + "'"));
    EXPECT_TRUE(out("echo") == data);
    std::vector<request_record> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(requests[0].chunked);
    EXPECT_TRUE(requests[0].body == data);
}

TEST_F(HttpServerCurl, CookiesBothWays)
{
    ASSERT_EQ(0, curl("-b 'a=1; b=2' -c '" + scratch / "jar" + "' -o '" + scratch / "seen" + "' '" +
                      server.url("/cookie") + "'"));
    EXPECT_EQ("a=1 b=2 ", out("seen"));
    std::string jar = out("jar");
    EXPECT_NE(std::string::npos, jar.find("\tsession\tabc123")) << jar;
    EXPECT_NE(std::string::npos, jar.find("\tplain\tx")) << jar;
    EXPECT_NE(std::string::npos, jar.find("#HttpOnly_127.0.0.1")) << jar;
}

TEST_F(HttpServerCurl, MalformedRequestIsAnsweredWith400AndTheConnectionCloses)
{
    // "5x" is not a valid length. curl still exits 0 on a 400 because -f is not given, so only the
    // written code shows the rejection.
    ASSERT_EQ(0, curl("-v -H 'Content-Length: 5x' -o /dev/null -w '%{http_code}' '" + server.url("/file") +
                      "' >'" + scratch / "code" + "'"));
    EXPECT_EQ("400", out("code"));
    EXPECT_NE(std::string::npos, out("stderr").find("Connection: close")) << out("stderr");

    // A request line of two words, sent by hand: 400, then the end of the stream.
    vesk_network_socket client;
    ASSERT_EQ(1, client.create());
    vesk_ipv4_address address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, client.connect(address));
    // The first request line lacks a version. The valid request after it must never be handled,
    // which an empty requests() confirms, and the stream must end after the 400.
    const char request[] = "GET /file\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\n\r\n";
    ASSERT_EQ(static_cast<int>(sizeof request - 1), client.write(request, sizeof request - 1));
    std::string answer;
    char buffer[1024];
    for (;;) {
        vesk_network_ready ready;
        // Fails if 5 seconds pass with neither data nor end of stream.
        ASSERT_GT(vesk_network_wait(client.descriptor, 1, 0, 0, 5000, ready), 0) << "no end of stream";
        int n = client.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    client.close();
    EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", answer);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpServerCurl, TwoRequestsOnOneKeptAliveConnection)
{
    // Two URLs in one curl run share a connection. num_connects is 1 for the first transfer and 0
    // for the reused one, and the server counts one accepted connection.
    ASSERT_EQ(0, curl("-o '" + scratch / "one" + "' '" + server.url("/file") + "' -o '" + scratch / "two" + "' '" +
                      server.url("/nothing") + "' -w '%{http_code} %{num_connects}\\n' >'" + scratch / "codes" + "'"));
    EXPECT_TRUE(out("one") == server.file);
    EXPECT_EQ("200 1\n404 0\n", out("codes"));
    EXPECT_EQ(1, server.connections());
    EXPECT_EQ(2u, server.requests().size());
}

} // namespace
