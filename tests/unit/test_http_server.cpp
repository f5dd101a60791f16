// The server end of the HTTP message processor: tables of received requests,
// each fed whole, split at every offset and one byte at a time, which must
// give the same callbacks and the same queued answer; the response heads it
// builds, byte for byte; its refusals; the cookie lists in both directions.
#include "common/http_callbacks.h"
#include "common/log_capture.h"

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using processor = vesk_http_data_processor_oline;
using test::attach;
using test::escaped;
using test::joined;

// Empties the transmit side by calling get_tx_data with a 4096-byte buffer until it gives 0 or
// less. This way an answer longer than one buffer still comes back as one string, and a negative
// return also just ends the loop.
std::string drain(processor &p)
{
    std::string sent;
    char buffer[4096];
    for (int n; (n = p.get_tx_data(buffer, sizeof buffer)) > 0;)
        sent.append(buffer, n);
    return sent;
}

// Writes each callback as a line. Body pieces that follow each other are
// merged, so that a body split anywhere reads the same. A received request
// line also tells what was queued before the owner heard of it.
struct recorder : test::callback_lines {
    static recorder &of(void *user_data) { return *static_cast<recorder *>(user_data); }

    // Builds one line from the parsed request as the owner sees it at this callback. The rows show
    // the leading slash is not part of path: "GET /a/b?x=1" gives path='a/b' query='x=1'. They
    // also show content_length reads -1 when no length was sent.
    static int on_received(processor *p, void *user_data)
    {
        std::string line = std::string("received ") + p->received_method + " path='" + p->path + "' query='" +
                           p->query + "' host='" + p->host + "' version=" + std::to_string(p->version_code) +
                           " length=" + std::to_string(p->content_length);
        if (p->expect_continue)
            line += " expect";
        if (p->chunked_body)
            line += " chunked";
        if (p->want_close)
            line += " want_close";
        // Walks the list from its head, and the cookies row shows the head holds the last cookie
        // of the header: "a=1; b=2;c; d=x=y" prints d, c, b, a. A bare "c" gets an empty value.
        for (const vesk_http_cookie *c = p->received_cookies; c != nullptr; c = c->next)
            line += std::string(" cookie ") + c->key + "=" + c->value;
        // A non-empty queue here means the processor queued its 100 continue before calling
        // on_received. The rows expect this for HTTP/1.1 requests with a body or an Expect header,
        // and never for HTTP/1.0.
        if (!p->transmit_queue.is_empty())
            line += " (answer queued)";
        of(user_data).add(line);
        return 1;
    }
    // Because pieces that follow each other merge, the bytewise run of "hello" still gives a
    // single "data 'hello'" line.
    static int on_data(processor *, void *user_data, const char *data, int length)
    {
        of(user_data).add_data(data, length);
        return 1;
    }
    static int on_complete(processor *, void *user_data)
    {
        of(user_data).add("complete");
        return 1;
    }
    static void on_close(processor *, void *user_data) { of(user_data).add("close"); }
};

// One row of the request table: the raw bytes to feed, and the log lines that must come out
// however they are split.
struct request_case {
    const char *name;
    std::string input;
    std::vector<std::string> expected;  // callback lines, "result R", "sent '...'", "failed=F"
};

// Feeds the pieces in order, stopping at the first that does not give 1,
// then drains what the processor queued.
std::string run_pieces(const std::vector<std::string> &pieces)
{
    processor p;
    recorder r;
    attach(p, r);
    // Starts at 1 so that a run whose pieces are all empty still reports "result 1".
    int result = 1;
    for (const std::string &piece : pieces) {
        // Skipping empty pieces means process_received_data is only called with a positive length.
        if (piece.empty())
            continue;
        result = p.process_received_data(piece.data(), static_cast<int>(piece.size()));
        // A 0 or -1 stops feeding, like a connection that reads no further. In the
        // absolute_target_other_host row, the request after the refused one never reaches the
        // processor.
        if (result != 1)
            break;
    }
    // The order of these three lines is part of every expectation. The rows put a "close" line
    // between "result" and "sent", so close is reported while drain runs, after
    // process_received_data has returned.
    r.add("result " + std::to_string(result));
    std::string sent = drain(p);
    r.add("sent '" + escaped(sent) + "'");
    r.add("failed=" + std::to_string(p.failed) + " finished=" + std::to_string(p.finished));
    return joined(r.log);
}

class RequestTable : public testing::TestWithParam<request_case> {
protected:
    void SetUp() override { debug_level = 0; }  // the bad rows would flood the log
    // Puts debug_level back to 1, the value the other tests in this file also restore after
    // silencing it.
    void TearDown() override { debug_level = 1; }
};

// Each row runs on fresh processors: once whole, once for every split into two non-empty pieces
// (an input of L bytes gives L-1 runs), and once byte by byte. All runs must give the identical
// log, so parsing may not depend on where reads end.
TEST_P(RequestTable, WholeSplitAndBytewiseGiveTheSameAnswer)
{
    const request_case &c = GetParam();
    const std::string expected = joined(c.expected);
    ASSERT_EQ(expected, run_pieces({c.input})) << "fed whole";
    for (size_t offset = 1; offset < c.input.size(); ++offset) {
        ASSERT_EQ(expected, run_pieces({c.input.substr(0, offset), c.input.substr(offset)}))
            << "split at " << offset;
    }
    std::vector<std::string> bytes;
    for (char byte : c.input)
        bytes.push_back(std::string(1, byte));
    ASSERT_EQ(expected, run_pieces(bytes)) << "one byte at a time";
}

// Written with backslash escapes rather than raw CR LF, because the expectation lines compare
// against escaped(sent).
const std::string continue_head = "HTTP/1.1 100 continue\\r\\nContent-Length: 0\\r\\n\\r\\n";
const std::string bad_request_head =
    "HTTP/1.1 400 Bad Request\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n";
// A Cookie header with 70 pairs, k0=0 through k69=69, which is more than the received list keeps.
// The cookie_list_is_bounded row expects only k0..k63.
const std::string long_cookies = [] {
    std::string line = "GET / HTTP/1.1\r\nCookie:";
    for (int i = 0; i < 70; ++i)
        line += " k" + std::to_string(i) + "=" + std::to_string(i) + ";";
    return line + "\r\n\r\n";
}();

// Accepted rows end with "failed=0 finished=0". Refused heads queue a 400 with Connection: close,
// return 0 and set failed and finished. A response fed to the server end returns -1 and sets
// failed alone, with no 400. A POST over HTTP/1.1 gets 100 continue even without Expect, while a
// GET gets it only with one. Lone LF line ends are accepted, and a CR after the head leaves the
// result at 1.
const request_case request_cases[] = {
    {"get_with_query", "GET /a/b?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n",
     {"received GET path='a/b' query='x=1' host='example.test' version=11 length=-1", "complete", "result 1",
      "sent ''", "failed=0 finished=0"}},
    {"root_and_empty_query", "GET //? HTTP/1.0\r\n\r\n",
     {"received GET path='' query='' host='' version=10 length=-1", "complete", "result 1", "sent ''",
      "failed=0 finished=0"}},
    {"absolute_target", "GET http://example.test/x?q HTTP/1.1\r\nHost: example.test\r\n\r\n",
     {"received GET path='x' query='q' host='example.test' version=11 length=-1", "complete", "result 1",
      "sent ''", "failed=0 finished=0"}},
    {"absolute_target_other_host", "GET http://example.test/x HTTP/1.1\r\nHost: other.test\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"lone_line_feeds", "HEAD /f HTTP/1.1\nHost: h\n\n\r",
     {"received HEAD path='f' query='' host='h' version=11 length=-1", "complete", "result 1", "sent ''",
      "failed=0 finished=0"}},
    {"post_without_expect_gets_continue", "POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
     {"received POST path='up' query='' host='' version=11 length=5 (answer queued)", "data 'hello'", "complete",
      "result 1", "sent '" + continue_head + "'", "failed=0 finished=0"}},
    {"put_with_expect", "PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
     {"received PUT path='up' query='' host='' version=11 length=2 expect (answer queued)", "data 'ab'",
      "complete", "result 1", "sent '" + continue_head + "'", "failed=0 finished=0"}},
    {"get_with_expect", "GET / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n",
     {"received GET path='' query='' host='' version=11 length=-1 expect (answer queued)", "complete", "result 1",
      "sent '" + continue_head + "'", "failed=0 finished=0"}},
    {"post_http_1_0_no_continue", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
     {"received POST path='' query='' host='' version=10 length=1 expect", "data 'z'", "complete", "result 1",
      "sent ''", "failed=0 finished=0"}},
    {"chunked_upload",
     "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: t\r\n\r\n",
     {"received POST path='c' query='' host='' version=11 length=-1 chunked (answer queued)", "data 'abcde'",
      "complete", "result 1", "sent '" + continue_head + "'", "failed=0 finished=0"}},
    {"keep_alive_two_requests",
     "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
     {"received GET path='one' query='' host='h' version=11 length=-1", "complete",
      "received GET path='two' query='' host='h' version=11 length=-1 want_close", "complete", "result 1",
      "close", "sent ''", "failed=0 finished=0"}},
    {"cookies", "GET / HTTP/1.1\r\nCookie: a=1; b=2;c; d=x=y\r\n\r\n",
     {"received GET path='' query='' host='' version=11 length=-1 cookie d=x=y cookie c= cookie b=2 cookie a=1",
      "complete", "result 1", "sent ''", "failed=0 finished=0"}},
    {"cookie_list_is_bounded", long_cookies,
     {"received GET path='' query='' host='' version=11 length=-1" +
          [] {
              std::string s;
              // Counts down from 63 because received cookies are listed newest first and only the
              // first 64 of the 70 are kept.
              for (int i = 63; i >= 0; --i)
                  s += " cookie k" + std::to_string(i) + "=" + std::to_string(i);
              return s;
          }(),
      "complete", "result 1", "sent ''", "failed=0 finished=0"}},
    // Rejected requests: 400, the connection ends, nothing more is read.
    {"two_word_request_line", "GET /\r\nHost: h\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"bad_content_length", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"conflicting_content_length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"bad_expect", "POST / HTTP/1.1\r\nExpect: something\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"empty_host", "GET / HTTP/1.1\r\nHost: \r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"chunked_not_last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"gzip_then_chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"chunked_in_http_1_0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nG\r\n0\r\n\r\n",
     {"result 0", "close", "sent '" + bad_request_head + "'", "failed=1 finished=1"}},
    {"identity_coding_is_no_body", "GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
     {"received GET path='' query='' host='' version=11 length=-1", "complete", "result 1", "sent ''",
      "failed=0 finished=0"}},
    // A response arriving at the server end ends it.
    {"response_after_request", "GET / HTTP/1.1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
     {"received GET path='' query='' host='' version=11 length=-1", "complete", "result -1", "sent ''",
      "failed=1 finished=0"}},
};

// The name generator turns each row's name into the instance name, so a failure points at its row.
INSTANTIATE_TEST_SUITE_P(Requests, RequestTable, testing::ValuesIn(request_cases),
                         [](const testing::TestParamInfo<request_case> &info) { return info.param.name; });

// ---- responses ----

// The outgoing body the tests' tx callback gives out.
std::string body;
// Read position in body. give_body advances it, so any test that reuses body must reset it, as
// SetUp does.
size_t body_offset = 0;
bool body_ends = true;  // -1 once the body is given out, else 0 (more later)

// Copies at most maximum bytes from body_offset onward and returns the count. Once body is used up
// it returns -1, or 0 when body_ends is false. Example: body "abc" with a 4096-byte buffer gives
// 3, then -1 (or 0) on every later call.
int give_body(processor *, void *, char *buffer, int maximum)
{
    if (body_offset >= body.size())
        return body_ends ? -1 : 0;
    int count = static_cast<int>(std::min<size_t>(maximum, body.size() - body_offset));
    std::memcpy(buffer, body.data() + body_offset, count);
    body_offset += count;
    return count;
}

// Wires one processor to a recorder and to give_body. Since give_body reads globals, SetUp resets
// them before each test.
class HttpServer : public testing::Test {
protected:
    processor p;
    recorder r;

    void SetUp() override
    {
        attach(p, r);
        p.content_body_get_tx_data = give_body;
        body.clear();
        body_offset = 0;
        body_ends = true;
    }
    int feed(const std::string &bytes) { return p.process_received_data(bytes.data(), static_cast<int>(bytes.size())); }
    // Feeds a whole request that must be accepted, then throws away whatever it queued (such as a
    // 100 continue) and the logged callbacks. Each test then starts with only its own answer to
    // check.
    void receive(const std::string &request)
    {
        ASSERT_EQ(1, feed(request));
        drain(p);
        r.log.clear();
    }
};

// With length 5 and give_body giving 5 bytes then -1, the head carries Content-Length and the body
// follows. close_after_send stays 0 for this HTTP/1.1 request, and tx_body_remaining falls to 0
// once all five bytes are out.
TEST_F(HttpServer, ResponseWithBodyAndKeepAlive)
{
    receive("GET / HTTP/1.1\r\n\r\n");
    body = "hello";
    ASSERT_EQ(1, p.send_response(200, http_content_text_html, 5, "OK"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello",
              drain(p));
    EXPECT_EQ(0, p.close_after_send);
    EXPECT_EQ(0, p.tx_body_remaining);
}

// A HEAD answer is head only. With chunked sending allowed the head says chunked and drops the
// 1234 length, and finish_message then adds no closing zero chunk.
TEST_F(HttpServer, ResponseToHeadHasNoBody)
{
    receive("HEAD / HTTP/1.1\r\n\r\n");
    p.allow_chunked_tx = 1;
    ASSERT_EQ(1, p.send_response(200, http_content_json, 1234, "OK"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n",
              drain(p));
    p.finish_message();
    EXPECT_EQ("", drain(p));  // no stray last chunk
}

// Length -1 means a body of unknown size. With chunked sending allowed, the head says chunked and
// also adds Connection: close, and a content type of 0 comes out as binary/unknown. give_body
// gives "abc" and then only 0, so just "3\r\nabc\r\n" is queued until finish_message writes the
// last chunk; a second call adds nothing.
TEST_F(HttpServer, ChunkedResponseAndFinishMessageEndsItOnce)
{
    receive("GET / HTTP/1.1\r\n\r\n");
    p.allow_chunked_tx = 1;
    body = "abc";
    body_ends = false;
    ASSERT_EQ(1, p.send_response(200, 0, -1, "OK"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n",
              drain(p));
    p.finish_message();
    EXPECT_EQ("0\r\n\r\n", drain(p));
    p.finish_message();
    EXPECT_EQ("", drain(p));

    // A body that ends by itself is not ended twice.
    processor q;
    recorder qr;
    attach(q, qr);
    // 18 is the byte count of this request line plus the empty line.
    ASSERT_EQ(1, q.process_received_data("GET / HTTP/1.1\r\n\r\n", 18));
    q.allow_chunked_tx = 1;
    // q reads the same global body through give_body, so the position and end flag are reset here.
    q.content_body_get_tx_data = p.content_body_get_tx_data;
    body = "xy";
    body_offset = 0;
    body_ends = true;
    // Even with a known length of 2, allow_chunked_tx makes the head chunked, with no
    // Content-Length and no Connection: close. Because give_body returns -1, the processor writes
    // the last chunk itself, and finish_message adds no second "0\r\n\r\n".
    ASSERT_EQ(1, q.send_response(200, http_content_text_plain, 2, "OK"));
    q.finish_message();
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nxy\r\n0\r\n\r\n",
              drain(q));
}

// Sets receive-state fields by hand on a processor that has parsed nothing. With in_body but no
// bytes received, finish_message logs nothing. With 3 bytes it reports "complete" and clears
// message_started and in_body. Once failed is set it does neither.
TEST_F(HttpServer, FinishMessageCompletesABodyWithoutEnd)
{
    p.in_body = 1;
    p.body_received = 0;
    p.finish_message();
    EXPECT_TRUE(r.log.empty());
    p.in_body = 1;
    p.body_received = 3;
    p.message_started = 1;
    p.finish_message();
    EXPECT_EQ((std::vector<std::string>{"complete"}), r.log);
    EXPECT_EQ(0, p.message_started);
    EXPECT_EQ(0, p.in_body);
    p.failed = 1;
    p.in_body = 1;
    p.message_started = 1;
    p.finish_message();
    EXPECT_EQ(1u, r.log.size());
    EXPECT_EQ(1, p.message_started);
}

// The status line still reads HTTP/1.1, but the HTTP/1.0 request makes the processor add
// Connection: close. The "close" callback is logged while drain runs.
TEST_F(HttpServer, Http10RequestGetsAClosingAnswer)
{
    receive("GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(1, p.send_response(404, http_content_text_plain, 0, "Not Found"));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n",
              drain(p));
    EXPECT_EQ((std::vector<std::string>{"close"}), r.log);
}

TEST_F(HttpServer, FixedHeads)
{
    struct fixed {
        int (*send)(processor &);
        const char *expected;
    };
    // Each entry is a non-capturing lambda, so it converts to the plain function pointer in fixed.
    // A null or empty text gives a default reason for 400, 413 and 415, while a null Location
    // prints as "(null)". Of these heads, only the 400 carries Connection: close.
    const fixed heads[] = {
        {[](processor &q) { return q.send_response_100(); }, "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_301("https://example.test/n"); },
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://example.test/n\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_301(nullptr); },
         "HTTP/1.1 301 Moved Permanently\r\nLocation: (null)\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_400(nullptr); },
         "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {[](processor &q) { return q.send_response_400("Nope"); },
         "HTTP/1.1 400 Nope\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {[](processor &q) { return q.send_response_413(""); },
         "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_413("Big"); }, "HTTP/1.1 413 Big\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_415(nullptr); },
         "HTTP/1.1 415 Content Body in Unsupported Format\r\nContent-Length: 0\r\n\r\n"},
        {[](processor &q) { return q.send_response_501(); }, "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const fixed &head : heads) {
        processor q;
        ASSERT_TRUE(q.set_cookie("k", "v", "", 10, 0));  // fixed heads carry no cookies
        // Only the 16-byte request line is fed, not a whole head, and that is enough for each
        // fixed head to be queued.
        ASSERT_EQ(1, q.process_received_data("GET / HTTP/1.1\r\n", 16));
        ASSERT_EQ(1, head.send(q));
        char buffer[512];
        // One read suffices because each head is far shorter than 512 bytes.
        int n = q.get_tx_data(buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(head.expected, std::string(buffer, n));
    }
    // In http_1_0_mode the status line says HTTP/1.0, and even the 501 adds Connection: close.
    processor old;
    old.http_1_0_mode = 1;
    ASSERT_EQ(1, old.send_response_501());
    char buffer[512];
    int n = old.get_tx_data(buffer, sizeof buffer);
    EXPECT_EQ("HTTP/1.0 501 Unimplemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::string(buffer, n));
}

// Each refusal returns 0, queues nothing and logs one error, but failed stays 0, so the processor
// can still answer. The closing 200 with a null text shows this, printing "(null)" as the reason.
// A lone CR or LF is refused as well as the pair.
TEST_F(HttpServer, LineBreaksInResponseTextsAreRefused)
{
    test::captured_log log;
    receive("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0, p.send_response(200, http_content_text_plain, 0, "OK\r\nSet-Cookie: evil=1"));
    EXPECT_EQ(0, p.send_response_301("/x\r\n\r\nHTTP/1.1 200 OK"));
    EXPECT_EQ(0, p.send_response_400("a\nb"));
    EXPECT_EQ(0, p.send_response_413("a\rb"));
    EXPECT_EQ("", drain(p));
    EXPECT_EQ(0, p.failed);
    EXPECT_EQ("Error in vesk_http_data_processor_oline::send_response(), line break in response text.\n"
              "Error in vesk_http_data_processor_oline::send_response_301(), line break in response text.\n"
              "Error in vesk_http_data_processor_oline::send_response_400(), line break in response text.\n"
              "Error in vesk_http_data_processor_oline::send_response_413(), line break in response text.\n",
              log.text());
    ASSERT_EQ(1, p.send_response(200, http_content_text_plain, 0, nullptr));
    EXPECT_EQ("HTTP/1.1 200 (null)\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n", drain(p));
}

// body_ends is false and body is empty, so give_body only ever returns 0 and ten body bytes stay
// owed. While tx_body_remaining is non-zero, another answer is refused and logged.
TEST_F(HttpServer, ResponseWhileABodyIsPendingIsRefused)
{
    test::captured_log log;
    receive("GET / HTTP/1.1\r\n\r\n");
    body_ends = false;
    ASSERT_EQ(1, p.send_response(200, http_content_text_plain, 10, "OK"));
    EXPECT_EQ(10, p.tx_body_remaining);
    EXPECT_EQ(0, p.send_response_501());
    EXPECT_EQ("Error in vesk_http_data_processor_oline, attempt to 'send_response_501' without completing "
              "previous message.\n",
              log.text());
}

// With an answer's body still owed, the 100 continue this POST gets cannot be queued.
// process_received_data returns -1, failed is set, and on_received is never called.
TEST_F(HttpServer, RefusedContinueFailsTheProcessor)
{
    p.tx_body_remaining = 3;  // an answer's body is still pending
    debug_level = 0;
    EXPECT_EQ(-1, feed("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n"));
    debug_level = 1;
    EXPECT_EQ(1, p.failed);
    EXPECT_TRUE(r.log.empty());
}

// http_1_0_mode suppresses the continue even for an HTTP/1.1 request that asks for it with Expect.
TEST_F(HttpServer, Http10ModeSendsNoContinue)
{
    p.http_1_0_mode = 1;
    ASSERT_EQ(1, feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n"));
    EXPECT_EQ("", drain(p));
}

// Forty Set-Cookie lines, each with a 200-character value, make a head well over 5999 characters.
// The answer is refused with 0, nothing is queued, and the limit is logged.
TEST_F(HttpServer, HeadLongerThan5999IsRefused)
{
    test::captured_log log;
    receive("GET / HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(1, p.set_cookie(("k" + std::to_string(i)).c_str(), std::string(200, 'v').c_str(), "", 1, 1));
    EXPECT_EQ(0, p.send_response(200, http_content_text_plain, 0, "OK"));
    EXPECT_EQ("", drain(p));
    EXPECT_EQ("Error in vesk_http_data_processor_oline::send_response(), response head longer than 5999 "
              "characters.\n",
              log.text());
}

// ---- cookies ----

TEST(HttpCookie, SettersAndTheirLimits)
{
    test::captured_log log;
    // A fresh cookie has flags 1 and max_age 300. Each setter takes one less than its bound and
    // refuses one more, logging the text and keeping the previous contents. The bounds are 63 for
    // key and domain, 255 for value, and 31 for the processor's prefix.
    vesk_http_cookie c;
    EXPECT_EQ(1, c.flags);
    EXPECT_EQ(300, c.max_age);
    EXPECT_EQ(1, c.set_key(std::string(63, 'k').c_str()));
    EXPECT_EQ(0, c.set_key(std::string(64, 'x').c_str()));
    EXPECT_EQ(std::string(63, 'k'), c.key);
    EXPECT_EQ(1, c.set_domain(std::string(63, 'd').c_str()));
    EXPECT_EQ(0, c.set_domain(std::string(64, 'x').c_str()));
    EXPECT_EQ(1, c.set_value(std::string(255, 'v').c_str()));
    EXPECT_EQ(0, c.set_value(std::string(256, 'x').c_str()));
    EXPECT_EQ(std::string(255, 'v'), c.value);
    // A null value is stored as the empty string rather than refused.
    EXPECT_EQ(1, c.set_value(nullptr));
    EXPECT_STREQ("", c.value);
    processor p;
    EXPECT_EQ(1, p.set_cookie_prefix(std::string(31, 'p').c_str()));
    EXPECT_EQ(0, p.set_cookie_prefix(std::string(32, 'x').c_str()));
    EXPECT_EQ(std::string(31, 'p'), p.cookie_prefix);
    EXPECT_EQ("Error in vesk_http_cookie::set_key() - incoming string '" + std::string(64, 'x') + "' too long.\n" +
                  "Error in vesk_http_cookie::set_domain() - incoming string '" + std::string(64, 'x') +
                  "' too long.\n" + "Error in vesk_http_cookie::set_value() - incoming string '" +
                  std::string(256, 'x') + "' too long.\n" +
                  "Error in vesk_http_cookie::set_cookie_prefix() - incoming string '" + std::string(32, 'x') +
                  "' too long.\n",
              log.text());
}

// These texts are refused: CR or LF anywhere, ';' in a value or domain, and '=', space or DEL in a
// key. A refused setter keeps the old value. A refused set_cookie adds nothing, so
// outgoing_cookies stays null, and a refused update of an existing key keeps its old value.
TEST(HttpCookie, TextsThatCouldBreakTheLineAreRefused)
{
    debug_level = 0;
    vesk_http_cookie c;
    ASSERT_EQ(1, c.set_value("good"));
    EXPECT_EQ(0, c.set_value("a\r\nSet-Cookie: x=y"));
    EXPECT_EQ(0, c.set_value("a; Domain=evil"));
    EXPECT_EQ(0, c.set_domain("d\n"));
    EXPECT_EQ(0, c.set_key("a=b"));
    EXPECT_EQ(0, c.set_key("a b"));
    EXPECT_EQ(0, c.set_key(std::string("a\x7f").c_str()));
    EXPECT_STREQ("good", c.value);
    processor p;
    EXPECT_EQ(0, p.set_cookie("k", "v\r\n", "", 1, 1));
    EXPECT_EQ(0, p.set_cookie("k", "v", "d;x", 1, 1));
    EXPECT_EQ(nullptr, p.outgoing_cookies);
    ASSERT_EQ(1, p.set_cookie("k", "v", "", 1, 1));
    EXPECT_EQ(0, p.set_cookie("k", "w", "\r", 1, 1));  // refused: the cookie stays as it was
    EXPECT_STREQ("v", p.find_outgoing_cookie("k"));
    EXPECT_EQ(0, p.set_cookie_prefix("p\r\n"));
    debug_level = 1;
}

// Set-Cookie lines come out newest first: old, plain, session. SESSION matches session regardless
// of case, so it replaces the value and Max-Age in place, keeping the first spelling and its place
// in the list. delete_cookie sends an empty value with Max-Age=0. Each name gets the prefix, the
// last argument adds Secure, and an empty domain is still written as "Domain=".
TEST(HttpCookie, OutgoingCookieLines)
{
    processor p;
    recorder r;
    attach(p, r);
    ASSERT_EQ(1, p.process_received_data("GET / HTTP/1.1\r\n\r\n", 18));
    ASSERT_EQ(1, p.set_cookie_prefix("p_"));
    ASSERT_EQ(1, p.set_cookie("session", "abc", "example.test", 60, 1));
    ASSERT_EQ(1, p.set_cookie("plain", "x", "", 5, 0));
    ASSERT_EQ(1, p.delete_cookie("old", "example.test"));
    ASSERT_EQ(1, p.set_cookie("SESSION", "def", "example.test", 61, 1));  // same key, ignoring case
    EXPECT_STREQ("def", p.find_outgoing_cookie("session"));
    EXPECT_EQ(nullptr, p.find_outgoing_cookie("none"));
    ASSERT_EQ(1, p.send_response(200, http_content_text_plain, 0, "OK"));
    char buffer[2048];
    int n = p.get_tx_data(buffer, sizeof buffer);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Set-Cookie: p_old=; Domain=example.test; Path=/; Max-Age=0; HttpOnly\r\n"
              "Set-Cookie: p_plain=x; Domain=; Path=/; Max-Age=5; HttpOnly\r\n"
              "Set-Cookie: p_session=def; Domain=example.test; Path=/; Max-Age=61; HttpOnly; Secure\r\n\r\n",
              std::string(buffer, n > 0 ? n : 0));
}

// parse_cookie_header returns how many cookies it took from this header, and 0 for null or empty.
// Lookups ignore case, and parsing a key again replaces its value. remove_received_cookie returns
// 1 only when it found the key.
TEST(HttpCookie, ReceivedCookies)
{
    processor p;
    EXPECT_EQ(0, p.parse_cookie_header(nullptr));
    EXPECT_EQ(0, p.parse_cookie_header(""));
    EXPECT_EQ(2, p.parse_cookie_header("a=1; b=2"));
    EXPECT_STREQ("1", p.find_received_cookie("a"));
    EXPECT_STREQ("2", p.find_received_cookie("B"));
    EXPECT_EQ(1, p.parse_cookie_header("a=3"));
    EXPECT_STREQ("3", p.find_received_cookie("a"));
    EXPECT_EQ(1, p.remove_received_cookie("a"));
    EXPECT_EQ(0, p.remove_received_cookie("a"));
    EXPECT_EQ(nullptr, p.find_received_cookie("a"));
    EXPECT_STREQ("2", p.find_received_cookie("b"));

    processor q;
    // With a prefix set, only names starting with it, in any case, are kept, and they are stored
    // without it: p_a and P_b become a and b, and x is dropped.
    ASSERT_EQ(1, q.set_cookie_prefix("p_"));
    EXPECT_EQ(3, q.parse_cookie_header("p_a=1;x=2; P_b=3 p_"));  // "p_" alone: the empty name
    EXPECT_STREQ("1", q.find_received_cookie("a"));
    EXPECT_STREQ("3", q.find_received_cookie("b"));
    EXPECT_EQ(nullptr, q.find_received_cookie("x"));
    EXPECT_STREQ("", q.find_received_cookie(""));

    debug_level = 0;
    processor r;
    // The 300-character value and the 70-character name exceed the 255 and 63 bounds. Those pairs
    // are dropped and only ok is counted.
    EXPECT_EQ(1, r.parse_cookie_header(("long=" + std::string(300, 'v') + "; ok=1; " + std::string(70, 'n') + "=2").c_str()));
    EXPECT_STREQ("1", r.find_received_cookie("ok"));
    EXPECT_EQ(nullptr, r.find_received_cookie("long"));
    debug_level = 1;
    // Received cookies carry flags 0 and max_age 0, unlike the 1 and 300 of a fresh cookie.
    ASSERT_NE(nullptr, r.received_cookies);
    EXPECT_EQ(0, r.received_cookies->max_age);
    EXPECT_EQ(0, r.received_cookies->flags);
}

// Once most_received_cookies entries are held, new keys are ignored and the count covers only
// those stored. A key already in the list can still be changed.
TEST(HttpCookie, ReceivedListIsBounded)
{
    processor p;
    std::string header;
    for (int i = 0; i < processor::most_received_cookies + 10; ++i)
        header += "c" + std::to_string(i) + "=v; ";
    EXPECT_EQ(processor::most_received_cookies, p.parse_cookie_header(header.c_str()));
    EXPECT_EQ(1, p.parse_cookie_header("c0=changed"));  // existing keys may still change
    EXPECT_STREQ("changed", p.find_received_cookie("c0"));
}

} // namespace
