// The HTTP message processor: tables of received byte strings, each fed whole,
// split at every offset and one byte at a time, which must give the same
// callbacks; the request heads and bodies it queues, byte for byte; its
// refusals and reports; the code tables.
#include "common/http_callbacks.h"
#include "common/log_capture.h"

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using processor = vesk_http_data_processor_oline;
using test::attach;
using test::escaped;
using test::joined;

// ---- the callback recorder ----

// Writes each callback as a line of text. Body pieces that follow each other
// are merged into one "data '...'" line, so that a body split anywhere reads
// the same. refuse names a callback ("received", "data", "complete") whose
// first call returns 0.
struct recorder : test::callback_lines {
    std::string refuse;
    bool refused = false;

    bool refuses(const char *name)
    {
        if (refused || refuse != name)
            return false;
        refused = true;
        return true;
    }

    static recorder &of(void *user_data) { return *static_cast<recorder *>(user_data); }

    static int on_received(processor *p, void *user_data)
    {
        recorder &r = of(user_data);
        std::string line = "received status=" + std::to_string(p->status_code) +
                           " length=" + std::to_string(p->content_length);
        if (p->version_code != 11)
            line += " version=" + std::to_string(p->version_code);
        if (r.refuses("received")) {
            r.add(line + " refused");
            return 0;
        }
        r.add(line);
        return 1;
    }
    static int on_data(processor *, void *user_data, const char *data, int length)
    {
        recorder &r = of(user_data);
        if (length <= 0 || data == nullptr) {
            r.add("data with bad length " + std::to_string(length));
            return 0;
        }
        if (r.refuses("data")) {
            r.add("data refused");
            return 0;
        }
        r.add_data(data, length);
        return 1;
    }
    static int on_complete(processor *, void *user_data)
    {
        recorder &r = of(user_data);
        if (r.refuses("complete")) {
            r.add("complete refused");
            return 0;
        }
        r.add("complete");
        return 1;
    }
    static void on_close(processor *, void *user_data) { of(user_data).add("close"); }
};

std::string drain(processor &p, int block = 8192)
{
    std::string sent;
    std::vector<char> buffer(block);
    for (int n; (n = p.get_tx_data(buffer.data(), block)) > 0;)
        sent.append(buffer.data(), n);
    return sent;
}

// ---- received message tables ----

struct response_case {
    const char *name;
    const char *method;     // "GET" or "HEAD"; "GET2" queues two GETs
    bool want_close;
    const char *refuse;     // callback to refuse, or ""
    std::string input;
    std::vector<std::string> expected;  // callback lines, then "result R failed=F"
};

void start_requests(processor &p, const response_case &c)
{
    p.want_close = c.want_close ? 1 : 0;
    if (std::strcmp(c.method, "HEAD") == 0) {
        ASSERT_EQ(1, p.start_http_HEAD("example.test", "/x"));
    } else {
        ASSERT_EQ(1, p.start_http_GET("example.test", "/x"));
        if (std::strcmp(c.method, "GET2") == 0) {
            ASSERT_EQ(1, p.start_http_GET("example.test", "/y"));
        }
    }
    drain(p);
}

// Feeds the pieces in order, stopping at the first that does not give 1.
std::vector<std::string> run_pieces(const response_case &c, const std::vector<std::string> &pieces)
{
    processor p;
    recorder r;
    r.refuse = c.refuse;
    attach(p, r);
    start_requests(p, c);
    int result = 1;
    for (const std::string &piece : pieces) {
        if (piece.empty())
            continue;
        result = p.process_received_data(piece.data(), static_cast<int>(piece.size()));
        if (result != 1)
            break;
    }
    r.add("result " + std::to_string(result) + " failed=" + std::to_string(p.failed));
    return r.log;
}

class ResponseTable : public testing::TestWithParam<response_case> {
protected:
    void SetUp() override { debug_level = 0; }  // the bad rows would flood the log
    void TearDown() override { debug_level = 1; }
};

TEST_P(ResponseTable, WholeSplitAndBytewiseGiveTheSameCallbacks)
{
    const response_case &c = GetParam();
    const std::string expected = joined(c.expected);
    ASSERT_EQ(expected, joined(run_pieces(c, {c.input}))) << "fed whole";

    for (size_t offset = 1; offset < c.input.size(); ++offset) {
        std::vector<std::string> pieces = {c.input.substr(0, offset), c.input.substr(offset)};
        ASSERT_EQ(expected, joined(run_pieces(c, pieces))) << "split at " << offset;
    }

    std::vector<std::string> bytes;
    for (char byte : c.input)
        bytes.push_back(std::string(1, byte));
    ASSERT_EQ(expected, joined(run_pieces(c, bytes))) << "one byte at a time";
}

const std::string ok_five = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string long_value(7000, 'a');

const response_case response_cases[] = {
    // Content-Length
    {"content_length_close", "GET", true, "", ok_five,
     {"received status=200 length=5", "data 'hello'", "complete", "close", "result 1 failed=0"}},
    {"content_length_keep_alive", "GET", false, "", ok_five,
     {"received status=200 length=5", "data 'hello'", "complete", "result 1 failed=0"}},
    {"content_length_zero", "GET", true, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     {"received status=200 length=0", "complete", "close", "result 1 failed=0"}},
    {"content_length_lower_case", "GET", false, "", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},
    {"content_length_tab_after_colon", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length:\t2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},
    {"content_length_without_space_is_unknown_line", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nokay",
     {"received status=200 length=-1", "data 'okay'", "result 1 failed=0"}},
    {"content_length_leading_zeros", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 000000000000000000000000000002\r\n\r\nokX\r\n",
     {"received status=200 length=2", "data 'ok'", "complete", "result -1 failed=1"}},
    {"bytes_after_body_start_next_message", "GET", false, "", ok_five + "\r\nHTTP/1.1 204 None\r\n\r\n",
     {"received status=200 length=5", "data 'hello'", "complete", "received status=204 length=-1",
      "complete", "result 1 failed=0"}},
    {"content_length_largest", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
     {"received status=200 length=2147483647", "data 'abc'", "result 1 failed=0"}},
    {"content_length_repeated_same", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},

    // Content-Length hazards: no usable length, no message.
    {"content_length_trailing_letter", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
     {"result -1 failed=1"}},
    {"content_length_plus_sign", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
     {"result -1 failed=1"}},
    {"content_length_negative", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello",
     {"result -1 failed=1"}},
    {"content_length_2_pow_31", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nab",
     {"result -1 failed=1"}},
    {"content_length_wraps_32_bits", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello", {"result -1 failed=1"}},
    {"content_length_huge", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\nab", {"result -1 failed=1"}},
    {"content_length_empty", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nab",
     {"result -1 failed=1"}},
    {"content_length_list", "GET", false, "", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
     {"result -1 failed=1"}},
    {"content_length_conflicting", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {"result -1 failed=1"}},
    {"content_length_bad_without_body_is_harmless", "GET", true, "",
     "HTTP/1.1 204 No Content\r\nContent-Length: 5x\r\n\r\n",
     {"received status=204 length=-1", "complete", "close", "result 1 failed=0"}},
    {"content_length_bad_on_head_is_harmless", "HEAD", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     {"received status=200 length=1", "complete", "result 1 failed=0"}},

    // Chunked bodies.
    {"chunked_sizes_1a_and_10", "GET", true, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
     "10\r\n0123456789ABCDEF\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEF'", "complete",
      "close", "result 1 failed=0"}},
    {"chunked_extensions_and_trailers", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n"
     "2 ; x=\"y\"\r\nde\r\n0;last\r\nX-Trailer: 1 2 3\r\nDigest: abc\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
     {"received status=200 length=-1", "data 'abcde'", "complete", "received status=200 length=1",
      "data 'z'", "complete", "result 1 failed=0"}},
    {"chunked_trailers_after_close", "GET", true, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: yes\r\n\r\n",
     {"received status=200 length=-1", "data 'a'", "complete", "close", "result 1 failed=0"}},
    {"chunked_wins_over_content_length", "GET", false, "",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data 'hello'", "complete", "result 1 failed=0"}},
    {"chunked_wins_over_bad_content_length", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5x\r\nContent-Length: 9\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data 'hello'", "complete", "result 1 failed=0"}},
    {"chunked_upper_case_and_leading_zeros", "GET", false, "",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n000000000000000000000000000000000A\r\n"
     "0123456789\r\n00000\r\n\r\n",
     {"received status=200 length=-1", "data '0123456789'", "complete", "result 1 failed=0"}},
    {"chunked_blank_before_size", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n  2  \r\nok\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data 'ok'", "complete", "result 1 failed=0"}},
    {"chunked_data_with_line_ends", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data '\\r\\n\\r\\n'", "complete", "result 1 failed=0"}},
    {"chunked_largest_size", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc",
     {"received status=200 length=-1", "data 'abc'", "result 1 failed=0"}},
    {"chunked_after_gzip_is_not_chunked", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\n1\r\na\r\n",
     {"received status=200 length=-1", "data '1\\r\\na\\r\\n'", "result 1 failed=0"}},
    {"transfer_encoding_identity_keeps_length", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},

    // Chunk framing errors: -1 without failed.
    {"chunk_size_0x_prefix", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_underscore", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1_0\r\n", {"received status=200 length=-1",
                                                                        "result -1 failed=0"}},
    {"chunk_size_plus_sign", "GET", false, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+1\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_negative", "GET", false, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_2_pow_31", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_truncated_by_32_bits", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000002\r\nok\r\n0\r\n\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_many_digits", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffffffffff02\r\nok\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_junk_after_digits", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 x\r\nok\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_size_empty_line", "GET", false, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
     {"received status=200 length=-1", "result -1 failed=0"}},
    {"chunk_without_line_end_after_data", "GET", false, "",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc0\r\n\r\n",
     {"received status=200 length=-1", "data 'abc'", "result -1 failed=0"}},

    // Bodies without length.
    {"close_delimited_http_1_0", "GET", true, "", "HTTP/1.0 200 OK\r\n\r\nsome data\r\nmore",
     {"received status=200 length=-1 version=10", "data 'some data\\r\\nmore'", "result 1 failed=0"}},
    {"close_delimited_http_1_1", "GET", false, "", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n\r\n\r\nabc",
     {"received status=200 length=-1", "data '\\r\\n\\r\\nabc'", "result 1 failed=0"}},

    // Interim responses, and messages without a body.
    {"interim_responses_before_final", "GET", true, "",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nConnection: close\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"received status=100 length=-1", "complete", "received status=103 length=-1", "complete",
      "received status=200 length=2", "data 'ok'", "complete", "close", "result 1 failed=0"}},
    {"no_content_204", "GET", true, "",
     "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
     {"received status=204 length=-1", "complete", "close", "result 1 failed=0"}},
    {"no_content_204_with_length", "GET", false, "", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
     {"received status=204 length=10", "complete", "result 1 failed=0"}},
    {"not_modified_304", "GET", true, "", "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\n\r\n",
     {"received status=304 length=1000", "complete", "close", "result 1 failed=0"}},
    {"head_with_length", "HEAD", true, "", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
     {"received status=200 length=1000", "complete", "close", "result 1 failed=0"}},
    {"head_with_chunked", "HEAD", false, "", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     {"received status=200 length=-1", "complete", "result 1 failed=0"}},
    {"empty_lines_before_first_line", "GET", false, "", "\r\n\r\n\n" + ok_five,
     {"received status=200 length=5", "data 'hello'", "complete", "result 1 failed=0"}},
    {"not_found_with_body", "GET", true, "", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
     {"received status=404 length=3", "data 'no!'", "complete", "close", "result 1 failed=0"}},

    // Status lines.
    {"status_line_without_reason", "GET", false, "", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
     {"result -1 failed=1"}},
    {"status_line_blank_after_code", "GET", false, "", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n",
     {"result -1 failed=1"}},
    {"status_line_misspelt_protocol", "GET", false, "", "HTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     {"result -1 failed=1"}},
    {"status_line_two_digit_major", "GET", false, "", "HTTP/01.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2 version=20", "data 'ok'", "complete", "result 1 failed=0"}},
    {"status_line_tab_after_version", "GET", false, "", "HTTP/1.1\t200\tOK\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},
    {"status_line_lower_case", "GET", false, "", "http/1.0 200 fine\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2 version=10", "data 'ok'", "complete", "result 1 failed=0"}},
    {"status_line_version_0_9", "GET", false, "", "HTTP/0.9 200 old\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2 version=0", "data 'ok'", "complete", "result 1 failed=0"}},
    {"status_code_zero", "GET", false, "", "HTTP/1.1 0 Zero\r\n\r\n", {"result -1 failed=1"}},
    {"status_code_negative", "GET", false, "", "HTTP/1.1 -200 Minus\r\n\r\n", {"result -1 failed=1"}},
    {"status_code_not_a_number", "GET", false, "", "HTTP/1.1 OK 200\r\n\r\n", {"result -1 failed=1"}},
    {"status_code_wrapping_to_200", "GET", false, "", "HTTP/1.1 4294967496 OK\r\n\r\n",
     {"result -1 failed=1"}},
    {"status_line_alone", "GET", false, "", "HTTP/1.1\r\n\r\n", {"result -1 failed=1"}},
    {"request_line_at_client", "GET", false, "", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"result -1 failed=1"}},
    {"header_line_first", "GET", false, "", "Content-Length: 0\r\n\r\n", {"result -1 failed=1"}},

    // Line ends.
    {"lone_lf", "GET", false, "", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
     {"received status=200 length=5", "data 'hello'", "complete", "result 1 failed=0"}},
    {"lone_cr", "GET", false, "", "HTTP/1.1 200 OK\rContent-Length: 5\r\rhello",
     {"received status=200 length=5", "data 'hello'", "complete", "result 1 failed=0"}},
    {"lf_cr_pairs", "GET", false, "", "HTTP/1.1 200 OK\n\rContent-Length: 5\n\r\n\rhello",
     {"received status=200 length=5", "data 'hello'", "complete", "result 1 failed=0"}},
    {"lone_lf_awaits_next_byte", "GET", false, "", "HTTP/1.1 204 No Content\n\n", {"result 1 failed=0"}},
    {"lone_lf_completed_by_next_byte", "GET", false, "", "HTTP/1.1 204 No Content\n\n\n",
     {"received status=204 length=-1", "complete", "result 1 failed=0"}},
    {"lone_lf_chunked", "GET", false, "", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n\n",
     {"received status=200 length=-1", "data 'ok'", "complete", "result 1 failed=0"}},

    // Over-long lines are cut at 5999 characters and parsing goes on.
    {"over_long_header_line", "GET", false, "",
     "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},
    {"over_long_status_line", "GET", false, "", "HTTP/1.1 200 " + long_value + "\r\nContent-Length: 2\r\n\r\nok",
     {"received status=200 length=2", "data 'ok'", "complete", "result 1 failed=0"}},

    // Two responses on one connection.
    {"keep_alive_two_responses", "GET2", false, "",
     ok_five + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"received status=200 length=5", "data 'hello'", "complete", "received status=200 length=-1",
      "data 'abc'", "complete", "result 1 failed=0"}},
    {"keep_alive_then_close", "GET2", false, "",
     ok_five + "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz",
     {"received status=200 length=5", "data 'hello'", "complete", "received status=200 length=1",
      "data 'z'", "complete", "close", "result 1 failed=0"}},

    // Callbacks that refuse.
    {"message_received_refuses", "GET", true, "received", ok_five,
     {"received status=200 length=5 refused", "result -1 failed=1"}},
    {"content_data_refused", "GET", true, "data", ok_five,
     {"received status=200 length=5", "data refused", "result -1 failed=1"}},
    {"message_complete_refuses", "GET", true, "complete", ok_five,
     {"received status=200 length=5", "data 'hello'", "complete refused", "result -1 failed=1"}},
    {"chunk_data_refused", "GET", true, "data",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     {"received status=200 length=-1", "data refused", "result -1 failed=1"}},
    {"complete_without_body_refuses", "GET", true, "complete", "HTTP/1.1 204 None\r\n\r\n",
     {"received status=204 length=-1", "complete refused", "result -1 failed=1"}},
};

INSTANTIATE_TEST_SUITE_P(Responses, ResponseTable, testing::ValuesIn(response_cases),
                         [](const testing::TestParamInfo<response_case> &info) { return info.param.name; });

// ---- received messages: fields, reports and state ----

class HttpProcessor : public testing::Test {
protected:
    processor p;
    recorder r;
    void SetUp() override { attach(p, r); }
    int feed(const std::string &bytes)
    {
        return p.process_received_data(bytes.data(), static_cast<int>(bytes.size()));
    }
};

TEST_F(HttpProcessor, FirstResponseOfTheDownloader)
{
    p.want_close = 1;
    ASSERT_EQ(1, p.start_http_GET("example.test", "/a"));
    drain(p);
    ASSERT_EQ(1, feed("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n"
                      "\r\nhello"));
    EXPECT_EQ(200, p.status_code);
    EXPECT_STREQ("OK", p.reason_phrase);
    EXPECT_STREQ("HTTP/1.1", p.version_token);
    EXPECT_EQ(11, p.version_code);
    EXPECT_EQ(5, p.content_length);
    EXPECT_STREQ("text/html; charset=utf-8", p.content_type);
    EXPECT_EQ(http_content_text_html, p.content_type_code);
    EXPECT_STREQ("HTTP/1.1 200 OK", p.first_line.c_str());
    EXPECT_EQ(0, p.close_after_message);
    EXPECT_EQ(0, p.want_close);
    EXPECT_EQ(0, p.in_body);
    EXPECT_EQ(0, p.message_started);
    EXPECT_EQ(5, p.body_received);
}

TEST_F(HttpProcessor, LongStatusLineIsCutAt5999AndReasonAt255)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    std::string reason(7000, 'r');
    ASSERT_EQ(1, feed("HTTP/1.1 500 " + reason + "\r\n"));
    EXPECT_EQ(5999, p.first_line.length);
    EXPECT_EQ(255u, std::strlen(p.reason_phrase));
    EXPECT_EQ(500, p.status_code);
}

TEST_F(HttpProcessor, LongVersionTokenIsCutAt31)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    std::string token = "HTTP/1.1" + std::string(40, '1');
    debug_level = 0;
    ASSERT_EQ(1, feed(token + " 200 OK\r\n"));
    debug_level = 1;
    EXPECT_EQ(std::string(token, 0, 31), p.version_token);
    EXPECT_EQ(20, p.version_code);
}

TEST_F(HttpProcessor, LineBufferHoldsAtMost5999Bytes)
{
    std::string line(9000, 'x');
    EXPECT_EQ(9000, p.assemble_line(line.data(), 9000));
    EXPECT_EQ(0, p.line_complete);
    EXPECT_EQ(5999, p.line_buffer.length);
    EXPECT_EQ(1, p.assemble_line("\r", 1));
    EXPECT_EQ(0, p.line_complete);
    EXPECT_EQ(1, p.assemble_line("\nZ", 2));
    EXPECT_EQ(1, p.line_complete);
    // A complete line waits for its handling before anything more is taken.
    EXPECT_EQ(0, p.assemble_line("Z", 1));
}

TEST_F(HttpProcessor, LoneLineEndIsRecognisedOnlyWithTheNextByte)
{
    EXPECT_EQ(3, p.assemble_line("ab\n", 3));
    EXPECT_EQ(0, p.line_complete);
    // "\n\n": the second LF is not a pair and starts the next line.
    EXPECT_EQ(0, p.assemble_line("\n", 1));
    EXPECT_EQ(1, p.line_complete);
    EXPECT_STREQ("ab", p.line_buffer.c_str());
}

TEST_F(HttpProcessor, BadStatusLineIsReported)
{
    test::captured_log log;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    EXPECT_EQ(-1, feed("HTTP/1.1 200\r\n"));
    EXPECT_EQ(1, p.failed);
    EXPECT_EQ("Warning in vesk_http_data_processor_oline::header_line_parse(), failed to parse response "
              "line 'HTTP/1.1 200'.\n",
              log.text());
    // Failed for good: feeds and starts are refused.
    EXPECT_EQ(-1, feed("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(0, p.start_http_GET("h", "/"));
    char buffer[16];
    EXPECT_EQ(-1, p.get_tx_data(buffer, sizeof buffer));
}

TEST_F(HttpProcessor, HeaderWarningsAreReportedAndTheMessageGoesOn)
{
    test::captured_log log;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    drain(p);
    ASSERT_EQ(1, feed("HTTP/1.1 200 OK\r\n"
                      "Content-Type:  \r\n"
                      "Connection: close, upgrade\r\n"
                      "Connection:\r\n"
                      "Transfer-Encoding:\r\n"
                      "Expect: something\r\n"
                      "Host:\r\n"
                      "Host: a.example\r\n"
                      "Host: b.example\r\n"
                      "Content-Length: 2x\r\n"
                      "Content-Length: 3\r\n"
                      "Content-Length: 4\r\n"));
    EXPECT_EQ(0, p.failed);
    EXPECT_EQ(1, p.close_after_message);
    EXPECT_STREQ("a.example", p.host);
    EXPECT_EQ(3, p.content_length);
    EXPECT_EQ(1, p.content_length_bad);
    EXPECT_EQ("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad content type line: "
              "Content-Type:  \n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got questionable Connection: "
              "line: Connection: close, upgrade\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got bad Connection: line: "
              "Connection:\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got bad transfer encoding "
              "line: Transfer-Encoding:\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got bad Expect: line: Expect: "
              "something\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got empty host line "
              "'Host:'.\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got bad content length, line: "
              "Content-Length: 2x\n"
              "Warning in vesk_http_data_processor_oline::header_line_parse(), got conflicting content "
              "length, line: Content-Length: 4\n",
              log.text());
    // The length is unusable, so the body's end is unknown: the message fails.
    EXPECT_EQ(-1, feed("\r\nabc"));
    EXPECT_EQ(1, p.failed);
    EXPECT_TRUE(r.log.empty());
}

TEST_F(HttpProcessor, HeaderLineParseResults)
{
    ASSERT_EQ(0, p.header_line_parse("HTTP/1.1 200 OK"));
    EXPECT_EQ(1, p.message_started);
    debug_level = 0;
    EXPECT_EQ(0, p.header_line_parse("Connection: keep-alive; te"));
    EXPECT_EQ(0, p.close_after_message);
    EXPECT_EQ(0, p.header_line_parse("connection: Close"));
    EXPECT_EQ(1, p.close_after_message);
    EXPECT_EQ(0, p.want_close);
    EXPECT_EQ(0, p.header_line_parse("Expect: 100-Continue;x=1"));
    EXPECT_EQ(1, p.expect_continue);
    EXPECT_EQ(2, p.header_line_parse("Expect: ;100-continue"));
    EXPECT_EQ(0, p.header_line_parse("Transfer-Encoding: chunked;q=1, gzip"));
    EXPECT_STREQ("chunked q=1  gzip", p.transfer_encoding);
    EXPECT_EQ(1, p.chunked_body);
    EXPECT_EQ(http_chunk_size_line, p.chunk_state);
    EXPECT_EQ(0, p.header_line_parse("Content-Type: APPLICATION/JSON;charset=utf-8"));
    EXPECT_EQ(http_content_json, p.content_type_code);
    EXPECT_EQ(0, p.header_line_parse("Cookie: a=1"));
    EXPECT_EQ(0, p.header_line_parse("X-Anything: at all"));
    EXPECT_EQ(0, p.header_line_parse("Content-Length:5"));
    EXPECT_EQ(-1, p.content_length);
    EXPECT_EQ(0, p.header_line_parse(" Content-Length: 5"));
    EXPECT_EQ(-1, p.content_length);
    EXPECT_EQ(0, p.header_line_parse("Content-Length: 5 trailing words"));
    EXPECT_EQ(5, p.content_length);
    EXPECT_EQ(2, p.header_line_parse("Content-Length: 6"));
    debug_level = 1;
}

TEST_F(HttpProcessor, ContentTypeValueIsCutAt63)
{
    ASSERT_EQ(0, p.header_line_parse("HTTP/1.1 200 OK"));
    std::string value = "text/plain;" + std::string(100, 'q');
    ASSERT_EQ(0, p.header_line_parse(("Content-Type: " + value).c_str()));
    EXPECT_EQ(value.substr(0, 63), p.content_type);
    EXPECT_EQ(http_content_text_plain, p.content_type_code);
}

TEST_F(HttpProcessor, ConnectionCloseInARequestAsksToCloseAfterSending)
{
    ASSERT_EQ(0, p.header_line_parse("GET /a HTTP/1.1"));
    EXPECT_STREQ("GET", p.received_method);
    EXPECT_STREQ("a", p.path);
    EXPECT_EQ(11, p.version_code);
    EXPECT_EQ(0, p.header_line_parse("Connection: close"));
    EXPECT_EQ(1, p.close_after_send);
    EXPECT_EQ(1, p.want_close);
    EXPECT_EQ(0, p.close_after_message);
}

TEST_F(HttpProcessor, RequestLineNeedsThreeWords)
{
    EXPECT_EQ(1, p.header_line_parse("GET /"));
    p.message_started = 0;
    EXPECT_EQ(1, p.header_line_parse(""));
    p.message_started = 0;
    EXPECT_EQ(0, p.header_line_parse("  PUT\t/x  HTTP/1.0 extra"));
    EXPECT_STREQ("PUT", p.received_method);
    EXPECT_STREQ("x", p.path);
    EXPECT_EQ(10, p.version_code);
}

TEST_F(HttpProcessor, FirstLineResetsEveryParsedField)
{
    debug_level = 0;
    ASSERT_EQ(1, feed("HTTP/1.0 201 Made\r\nContent-Length: 2x\r\nContent-Type: text/plain\r\n"
                      "Expect: 100-continue\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"));
    debug_level = 1;
    ASSERT_EQ(1, p.message_started);
    p.message_started = 0;
    ASSERT_EQ(0, p.header_line_parse("HTTP/1.1 202 Again"));
    EXPECT_EQ(11, p.version_code);
    EXPECT_EQ(202, p.status_code);
    EXPECT_EQ(-1, p.content_length);
    EXPECT_EQ(0, p.content_length_bad);
    EXPECT_EQ(0, p.content_type_code);
    EXPECT_STREQ("", p.content_type);
    EXPECT_EQ(0, p.expect_continue);
    EXPECT_STREQ("", p.host);
    EXPECT_STREQ("", p.transfer_encoding);
    EXPECT_EQ(0, p.chunked_body);
    EXPECT_EQ(http_chunk_none, p.chunk_state);
}

TEST_F(HttpProcessor, ChunkFramingErrorFailsEveryLaterFeedWithoutSettingFailed)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    drain(p);
    ASSERT_EQ(1, feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(-1, feed("zz\r\n"));
    EXPECT_EQ(0, p.failed);
    EXPECT_EQ(-1, feed("2\r\nok\r\n0\r\n\r\n"));
    EXPECT_EQ(-1, feed("2\r\n"));
    EXPECT_EQ(0, p.failed);
    EXPECT_EQ((std::vector<std::string>{"received status=200 length=-1"}), r.log);
}

TEST_F(HttpProcessor, MissingCallbacksFail)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    p.message_received = nullptr;
    EXPECT_EQ(-1, feed(ok_five));
    EXPECT_EQ(1, p.failed);

    processor second;
    recorder second_log;
    attach(second, second_log);
    second.content_data_received = nullptr;
    ASSERT_EQ(1, second.start_http_GET("h", "/"));
    EXPECT_EQ(-1, second.process_received_data(ok_five.data(), static_cast<int>(ok_five.size())));
    EXPECT_EQ(1, second.failed);

    processor third;
    recorder third_log;
    attach(third, third_log);
    third.message_complete = nullptr;
    ASSERT_EQ(1, third.start_http_GET("h", "/"));
    EXPECT_EQ(-1, third.process_received_data(ok_five.data(), static_cast<int>(ok_five.size())));
    EXPECT_EQ(1, third.failed);

    // Without a close callback the connection flags are still cleared.
    processor fourth;
    recorder fourth_log;
    attach(fourth, fourth_log);
    fourth.close_connection = nullptr;
    fourth.want_close = 1;
    ASSERT_EQ(1, fourth.start_http_GET("h", "/"));
    EXPECT_EQ(1, fourth.process_received_data(ok_five.data(), static_cast<int>(ok_five.size())));
    EXPECT_EQ(0, fourth.close_after_message);
    EXPECT_EQ(1, fourth.start_http_GET("h", "/"));
}

int set_failed_and_go_on(processor *p, void *)
{
    p->failed = 1;
    return 1;
}

TEST_F(HttpProcessor, CallbackThatSetsFailedStopsTheFeed)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    p.message_received = set_failed_and_go_on;
    EXPECT_EQ(-1, feed(ok_five));
    EXPECT_TRUE(r.log.empty());
}

TEST_F(HttpProcessor, FeedArguments)
{
    EXPECT_EQ(-1, p.process_received_data("x", 0));
    EXPECT_EQ(-1, p.process_received_data("x", -5));
    EXPECT_EQ(-1, p.process_received_data(nullptr, 5));
    EXPECT_EQ(-1, p.process_incoming("x", 0));
    EXPECT_EQ(0, p.failed);
}

TEST_F(HttpProcessor, FinishedProcessorIgnoresWhatArrives)
{
    p.finished = 1;
    EXPECT_EQ(1, feed("anything at all\r\n\r\n"));
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(0, p.message_started);
    char buffer[8];
    EXPECT_EQ(0, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_EQ(1, p.failed);
}

TEST_F(HttpProcessor, CloseDelimitedBodyCountStopsAtTheLargestInt)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    ASSERT_EQ(1, feed("HTTP/1.0 200 OK\r\n\r\n"));
    p.body_received = INT32_MAX - 3;
    ASSERT_EQ(1, feed("0123456789"));
    EXPECT_EQ(INT32_MAX, p.body_received);
    EXPECT_EQ(1, p.in_body);
}

TEST_F(HttpProcessor, ResponseToAProcessorThatSentNothingIsAccepted)
{
    ASSERT_EQ(1, feed(ok_five));
    EXPECT_EQ((std::vector<std::string>{"received status=200 length=5", "data 'hello'", "complete"}), r.log);
}

TEST_F(HttpProcessor, ConstructionState)
{
    processor fresh;
    EXPECT_EQ(20, fresh.version_code);
    EXPECT_EQ(-1, fresh.content_length);
    EXPECT_EQ(0, fresh.status_code);
    EXPECT_EQ(0, fresh.failed);
    EXPECT_EQ(0, fresh.client_mode);
    EXPECT_EQ(0, fresh.tx_body_remaining);
    EXPECT_EQ(nullptr, fresh.message_received);
    EXPECT_EQ(nullptr, fresh.close_connection);
    EXPECT_EQ(nullptr, fresh.user_data);
    EXPECT_EQ(nullptr, fresh.received_cookies);
    EXPECT_EQ(0, fresh.transmit_queue.max_buffers > 0 ? 1 : 0);
    EXPECT_EQ(1, fresh.transmit_queue.is_empty());
    EXPECT_STREQ("", fresh.sent_method);
    EXPECT_EQ(0, fresh.line_buffer.length);
}

TEST(HttpProcessorLifetime, DestructionFreesCookiesAndMarksTheLinesDead)
{
    alignas(processor) unsigned char storage[sizeof(processor)];
    processor *p = new (storage) processor;
    p->received_cookies = new vesk_http_cookie;
    p->outgoing_cookies = new vesk_http_cookie;
    p->outgoing_cookies->next = new vesk_http_cookie;
    ASSERT_EQ(1, p->start_http_GET("h", "/"));
    text_append(p->first_line, "HTTP/1.1 200 OK");
    p->~processor();
    // The storage is still ours: the lines now read "dead" (the sanitizer
    // checks that the cookies and the queue's buffers went back).
    EXPECT_STREQ("dead", p->line_buffer.text);
    EXPECT_EQ(4, p->line_buffer.length);
    EXPECT_STREQ("dead", p->first_line.text);
    EXPECT_EQ(4, p->first_line.length);
}

// ---- outgoing requests ----

const char downloader_request[] = "GET /downloads/korvane_v3/manifest_linux64_executables.txt.gz HTTP/1.1\r\n"
                                  "Host: updates.orlendar.example\r\n"
                                  "Content-Length: 0\r\n"
                                  "Accept-Encoding: identity\r\n"
                                  "Connection: close\r\n"
                                  "\r\n";

TEST_F(HttpProcessor, DownloaderRequestIsExactlyFiveHeaderLines)
{
    p.want_close = 1;
    ASSERT_EQ(1, p.start_http_GET("updates.orlendar.example",
                                  "/downloads/korvane_v3/manifest_linux64_executables.txt.gz"));
    EXPECT_EQ(1, p.client_mode);
    EXPECT_EQ(1, p.close_after_message);
    EXPECT_STREQ("GET", p.sent_method);
    EXPECT_EQ(downloader_request, drain(p));
    // Drained, nothing more: 0, and no close yet (that waits for the response).
    char buffer[8];
    EXPECT_EQ(0, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_TRUE(r.log.empty());
}

TEST_F(HttpProcessor, GetTxDataInSmallBuffers)
{
    p.want_close = 1;
    ASSERT_EQ(1, p.start_http_GET("updates.orlendar.example",
                                  "/downloads/korvane_v3/manifest_linux64_executables.txt.gz"));
    std::string sent;
    char byte;
    for (int n; (n = p.get_tx_data(&byte, 1)) > 0;) {
        ASSERT_EQ(1, n);
        sent += byte;
    }
    EXPECT_EQ(downloader_request, sent);

    ASSERT_EQ(1, p.process_received_data(ok_five.data(), static_cast<int>(ok_five.size())));
    p.want_close = 0;
    ASSERT_EQ(1, p.start_http_GET("h", "/p"));
    EXPECT_EQ(std::string("GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"),
              drain(p, 7));
    char buffer[4];
    EXPECT_EQ(-1, p.get_tx_data(buffer, 0));
    EXPECT_EQ(-1, p.get_tx_data(nullptr, 4));
}

TEST_F(HttpProcessor, GetPathIsPercentEncoded)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/a b/\x01\x7f\xff%41~!\t\r\n.txt"));
    EXPECT_EQ("GET /a%20b/%01%7f%ff%41~!%09%0d%0a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
              "Accept-Encoding: identity\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, NullOrEmptyPathIsTheRootAndNullHostIsWrittenAsNull)
{
    ASSERT_EQ(1, p.start_http_GET(nullptr, nullptr));
    ASSERT_EQ(1, p.start_http_GET("h", ""));
    ASSERT_EQ(1, p.start_http_HEAD("h", nullptr));
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"
              "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"
              "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, HeadPathIsSentAsGiven)
{
    ASSERT_EQ(1, p.start_http_HEAD("h", "/a b/%20\x7f"));
    EXPECT_STREQ("HEAD", p.sent_method);
    EXPECT_EQ("HEAD /a b/%20\x7f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, Http10ModeAsksToClose)
{
    p.http_1_0_mode = 1;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    EXPECT_EQ("GET / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n",
              drain(p));
    EXPECT_EQ(1, p.close_after_message);
}

TEST_F(HttpProcessor, AfterAnHttp10ResponseRequestsAskToClose)
{
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    drain(p);
    ASSERT_EQ(1, feed("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_EQ(1, p.start_http_GET("h", "/2"));
    EXPECT_EQ("GET /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Connection: close\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, BasicAuthenticationAndExpect)
{
    ASSERT_EQ(1, p.set_basic_authenticaion_credentials("Aladdin", "open sesame"));
    p.send_expect_continue = 1;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Accept-Encoding: identity\r\nExpect: 100-continue\r\n\r\n",
              drain(p));

    // Only a password still sends the header: base64 of ":pw".
    ASSERT_EQ(1, p.set_basic_authenticaion_credentials(nullptr, "pw"));
    p.send_expect_continue = 0;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic OnB3\r\n"
              "Accept-Encoding: identity\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, CredentialsAreCutAt63)
{
    test::captured_log log;
    std::string user63(63, 'u');
    std::string password64(64, 'p');
    EXPECT_EQ(1, p.set_basic_authenticaion_credentials(user63.c_str(), ""));
    EXPECT_EQ(user63, p.basic_auth_user);
    EXPECT_EQ("", log.text());
    EXPECT_EQ(0, p.set_basic_authenticaion_credentials("someone", password64.c_str()));
    EXPECT_STREQ("someone", p.basic_auth_user);
    EXPECT_EQ(password64.substr(0, 63), p.basic_auth_password);
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("Error in vesk_http_data_processor_oline::"
                                           "set_basic_authenticaion_credentials()"));
    EXPECT_EQ(std::string::npos, text.find("ppp"));
    EXPECT_EQ(0, p.set_basic_authenticaion_credentials(password64.c_str(), nullptr));
    EXPECT_EQ(password64.substr(0, 63), p.basic_auth_user);
    EXPECT_STREQ("", p.basic_auth_password);
    EXPECT_EQ(1, p.set_basic_authenticaion_credentials(nullptr, nullptr));
    EXPECT_STREQ("", p.basic_auth_user);
}

TEST_F(HttpProcessor, OutgoingCookiesAreAddedToRequests)
{
    vesk_http_cookie *older = new vesk_http_cookie;
    std::strcpy(older->key, "k2");
    std::strcpy(older->value, "v2");
    older->flags = 0;
    older->max_age = 60;
    vesk_http_cookie *newer = new vesk_http_cookie;
    std::strcpy(newer->key, "k1");
    std::strcpy(newer->value, "v1");
    std::strcpy(newer->domain, "example.test");
    newer->next = older;
    p.outgoing_cookies = newer;
    std::strcpy(p.cookie_prefix, "p_");
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
              "Set-Cookie: p_k1=v1; Domain=example.test; Path=/; Max-Age=300; HttpOnly; Secure\r\n"
              "Set-Cookie: p_k2=v2; Domain=; Path=/; Max-Age=60; HttpOnly\r\n\r\n",
              drain(p));
}

TEST_F(HttpProcessor, HeadLongerThan5999IsRefused)
{
    test::captured_log log;
    p.want_close = 1;
    std::string path = "/" + std::string(6000, 'a');
    EXPECT_EQ(0, p.start_http_GET("h", path.c_str()));
    EXPECT_EQ(0, p.client_mode);
    EXPECT_EQ(0, p.close_after_message);
    EXPECT_STREQ("", p.sent_method);
    EXPECT_EQ(1, p.transmit_queue.is_empty());
    EXPECT_EQ("Error in vesk_http_data_processor_oline::start_http_GET(), request head longer than 5999 "
              "characters.\n",
              log.text());
    // A path that just fits is taken.
    std::string fitting = "/" + std::string(5999 - 100, 'b');
    EXPECT_EQ(1, p.start_http_GET("h", fitting.c_str()));
}

TEST_F(HttpProcessor, LineBreaksInHostOrRawPathAreRefused)
{
    test::captured_log log;
    EXPECT_EQ(0, p.start_http_HEAD("h", "/a\r\nX-Injected: 1"));
    EXPECT_EQ(0, p.start_http_GET("h\r\nX-Injected: 1", "/"));
    EXPECT_EQ(0, p.start_http_POST("h", "/\n", http_content_json, 0));
    EXPECT_EQ(1, p.transmit_queue.is_empty());
    EXPECT_EQ("Error in vesk_http_data_processor_oline::start_http_HEAD(), line break in host or path.\n"
              "Error in vesk_http_data_processor_oline::start_http_GET(), line break in host or path.\n"
              "Error in vesk_http_data_processor_oline::start_http_POST(), line break in host or path.\n",
              log.text());
}

TEST_F(HttpProcessor, StartRefusals)
{
    test::captured_log log;
    p.want_close = 1;
    ASSERT_EQ(1, p.start_http_GET("h", "/"));
    drain(p);
    // The exchange must close before another: refused silently.
    EXPECT_EQ(0, p.start_http_GET("h", "/"));
    EXPECT_EQ(0, p.start_http_HEAD("h", "/"));
    EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 0));
    EXPECT_EQ(1, p.transmit_queue.is_empty());
    ASSERT_EQ(1, feed(ok_five));
    EXPECT_EQ(1, p.start_http_GET("h", "/"));
    drain(p);

    p.failed = 1;
    EXPECT_EQ(0, p.start_http_HEAD("h", "/"));
    EXPECT_EQ("", log.text());
}

int nothing_yet(processor *, void *, char *, int)
{
    return 0;
}

TEST_F(HttpProcessor, StartWithOutgoingBodyPendingIsRefusedWithAMessage)
{
    test::captured_log log;
    p.content_body_get_tx_data = nothing_yet;
    ASSERT_EQ(1, p.start_http_POST("h", "/form", http_content_form_urlencoded, 10));
    EXPECT_EQ(10, p.tx_body_remaining);
    EXPECT_EQ(0, p.start_http_GET("h", "/"));
    EXPECT_EQ(0, p.start_http_HEAD("h", "/"));
    EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 1));
    EXPECT_EQ("Error in vesk_http_data_processor_oline, attempt to 'start_http_GET' without completing "
              "previous message.\n"
              "Error in vesk_http_data_processor_oline, attempt to 'start_http_HEAD' without completing "
              "previous message.\n"
              "Error in vesk_http_data_processor_oline, attempt to 'start_http_POST' without completing "
              "previous message.\n",
              log.text());
}

// An outgoing body served from a string, at most piece bytes per call; -1
// once it is all given (or at once when end_early is set), error when set.
struct body_source {
    explicit body_source(std::string text) : body(std::move(text)) {}

    std::string body;
    size_t given = 0;
    int piece = 8192;
    int error = 0;
    int overfill = 0;
    std::vector<int> maxima;

    static int supply(processor *, void *user_data, char *buffer, int maximum)
    {
        body_source &s = *static_cast<body_source *>(user_data);
        s.maxima.push_back(maximum);
        if (s.error)
            return s.error;
        if (s.given == s.body.size())
            return -1;
        int count = static_cast<int>(std::min<size_t>(s.body.size() - s.given, std::min(s.piece, maximum)));
        if (s.overfill)
            return maximum + 1;
        std::memcpy(buffer, s.body.data() + s.given, count);
        s.given += count;
        return count;
    }
};

const char post_head_11[] = "POST /form HTTP/1.1\r\nHost: h\r\n"
                            "Content-Type: application/json; charset=utf-8\r\n"
                            "Content-Length: 11\r\nAccept-Encoding: identity\r\n\r\n";

TEST(HttpProcessorPost, BodyWithContentLength)
{
    processor p;
    body_source source{"hello world"};
    source.piece = 4;
    p.user_data = &source;
    p.content_body_get_tx_data = body_source::supply;
    ASSERT_EQ(1, p.start_http_POST("h", "/form", http_content_json, 11));
    EXPECT_EQ(0, p.tx_body_remaining);
    EXPECT_EQ(std::string(post_head_11) + "hello world", drain(p));
    EXPECT_EQ((std::vector<int>{11, 7, 3}), source.maxima);
    EXPECT_STREQ("POST", p.sent_method);
    EXPECT_EQ(1, p.client_mode);
}

TEST(HttpProcessorPost, BodyLargerThanOneBlock)
{
    processor p;
    body_source source{std::string(20000, 'z')};
    p.user_data = &source;
    p.content_body_get_tx_data = body_source::supply;
    ASSERT_EQ(1, p.start_http_POST("h", "/", http_content_octet_stream, 20000));
    EXPECT_EQ((std::vector<int>{8192, 8192, 3616}), source.maxima);
    std::string sent = drain(p, 1000);
    EXPECT_EQ(std::string(20000, 'z'), sent.substr(sent.size() - 20000));
    EXPECT_NE(std::string::npos, sent.find("Content-Type: application/octet-stream; charset=utf-8\r\n"
                                           "Content-Length: 20000\r\n"));
}

TEST(HttpProcessorPost, BodyPulledLaterThroughGetTxData)
{
    processor p;
    body_source source{"hello world"};
    source.error = 0;
    p.user_data = &source;
    p.content_body_get_tx_data = nothing_yet;
    ASSERT_EQ(1, p.start_http_POST("h", "/form", http_content_json, 11));
    EXPECT_EQ(post_head_11, drain(p));
    EXPECT_EQ(11, p.tx_body_remaining);
    p.content_body_get_tx_data = body_source::supply;
    EXPECT_EQ("hello world", drain(p));
    EXPECT_EQ(0, p.tx_body_remaining);
}

TEST(HttpProcessorPost, ChunkedBodyOfUnknownLength)
{
    processor p;
    body_source source{"abcdefgh"};
    source.piece = 3;
    p.user_data = &source;
    p.content_body_get_tx_data = body_source::supply;
    p.allow_chunked_tx = 1;
    ASSERT_EQ(1, p.start_http_POST("h", "/", http_content_text_plain, -1));
    EXPECT_EQ(1, p.chunked_tx);
    EXPECT_EQ(0, p.tx_body_remaining);
    EXPECT_EQ("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n"
              "3\r\nabc\r\n3\r\ndef\r\n2\r\ngh\r\n0\r\n\r\n",
              drain(p));
}

TEST(HttpProcessorPost, ChunkedBodyOfKnownLength)
{
    processor p;
    body_source source{std::string(26, 'x')};
    source.piece = 20;
    p.user_data = &source;
    p.content_body_get_tx_data = body_source::supply;
    p.allow_chunked_tx = 1;
    ASSERT_EQ(1, p.start_http_POST("h", "/", http_content_xml, 26));
    EXPECT_EQ("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/xml; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n"
              "14\r\n" + std::string(20, 'x') + "\r\n6\r\nxxxxxx\r\n0\r\n\r\n",
              drain(p));
    EXPECT_EQ((std::vector<int>{26, 6}), source.maxima);
}

TEST(HttpProcessorPost, NoChunkingUnderHttp10)
{
    processor p;
    body_source source{"ab"};
    p.user_data = &source;
    p.content_body_get_tx_data = body_source::supply;
    p.allow_chunked_tx = 1;
    p.http_1_0_mode = 1;
    ASSERT_EQ(1, p.start_http_POST("h", "/", 99, 2));
    EXPECT_EQ("POST / HTTP/1.0\r\nHost: h\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
              "Content-Length: 2\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\nab",
              drain(p));
}

TEST(HttpProcessorPost, EmptyBodyNeedsNoCallback)
{
    processor p;
    ASSERT_EQ(1, p.start_http_POST("h", nullptr, 13, 0));
    EXPECT_EQ("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 0\r\nAccept-Encoding: identity\r\n\r\n",
              drain(p));
}

TEST(HttpProcessorPost, BodyFailures)
{
    {
        test::captured_log log;
        processor p;
        EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 5));
        EXPECT_EQ("Error in vesk_http_data_processor_oline::fill_content_body(), tx callback function was "
                  "NULL.\n",
                  log.text());
        char buffer[64];
        EXPECT_EQ(-1, p.get_tx_data(buffer, sizeof buffer));
    }
    {
        processor p;
        body_source source{"abc"};
        source.error = -2;
        p.user_data = &source;
        p.content_body_get_tx_data = body_source::supply;
        EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 3));
        char buffer[64];
        EXPECT_EQ(-1, p.get_tx_data(buffer, sizeof buffer));
    }
    {
        // The body ends short of its announced length.
        processor p;
        body_source source{"abc"};
        p.user_data = &source;
        p.content_body_get_tx_data = body_source::supply;
        EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 5));
        EXPECT_EQ(2, p.tx_body_remaining);
    }
    {
        test::captured_log log;
        processor p;
        body_source source{"abc"};
        source.overfill = 1;
        p.user_data = &source;
        p.content_body_get_tx_data = body_source::supply;
        EXPECT_EQ(0, p.start_http_POST("h", "/", 1, 3));
        EXPECT_EQ("Error in vesk_http_data_processor_oline::fill_content_body(), tx callback returned more "
                  "bytes than asked for.\n",
                  log.text());
    }
}

TEST(HttpProcessorPost, FillWithNothingRemainingDoesNotCallBack)
{
    processor p;
    EXPECT_EQ(1, p.fill_content_body());
}

TEST_F(HttpProcessor, CloseAfterSendClosesOnceTheQueueIsEmpty)
{
    p.close_after_send = 1;
    p.close_after_message = 1;
    p.want_close = 1;
    p.message_started = 1;
    p.transmit_queue.put_string("abc");
    char buffer[8];
    EXPECT_EQ(3, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(0, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_EQ((std::vector<std::string>{"close"}), r.log);
    EXPECT_EQ(0, p.close_after_send);
    EXPECT_EQ(0, p.close_after_message);
    EXPECT_EQ(0, p.want_close);
    EXPECT_EQ(0, p.message_started);
    EXPECT_EQ(0, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_EQ(1u, r.log.size());
    EXPECT_EQ(0, p.failed);
}

TEST_F(HttpProcessor, NoCloseWhileABodyIsBeingRead)
{
    ASSERT_EQ(1, feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"));
    p.close_after_send = 1;
    char buffer[8];
    EXPECT_EQ(0, p.get_tx_data(buffer, sizeof buffer));
    EXPECT_EQ(1, p.close_after_send);
}

TEST_F(HttpProcessor, ResponseHeadersOfTheCommonPart)
{
    text_buffer head;
    p.add_common_headers(head, 0, 12);
    EXPECT_STREQ("Content-Length: 12\r\n", head.c_str());
    EXPECT_EQ(0, p.close_after_send);
    head.reset();
    p.add_common_headers(head, 0, -1);
    EXPECT_STREQ("Connection: close\r\n", head.c_str());
    EXPECT_EQ(1, p.close_after_send);
    EXPECT_EQ(0, p.close_after_message);
}

// ---- tables of codes ----

struct content_type_case {
    const char *text;
    int code;
};

TEST(HttpContentTypes, CodeOfText)
{
    const content_type_case cases[] = {
        {"text/plain", 1},
        {"TEXT/PLAIN", 1},
        {"text/html; charset=utf-8", 2},
        {"text/html;charset=utf-8", 2},
        {"text/html\tx", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml", 11},
        {"application/rss+xml", 12},
        {"Application/Json", 13},
        {"application/octet-stream", 14},
        {"text/htmlx", 99},
        {"text/htm", 99},
        {" text/html", 99},
        {"", 99},
        {"image/png", 99},
        {nullptr, 99},
    };
    for (const content_type_case &c : cases)
        EXPECT_EQ(c.code, processor::content_type_code_of(c.text)) << (c.text ? c.text : "(null)");
}

TEST(HttpContentTypes, NameOfCode)
{
    const content_type_case cases[] = {
        {"text/plain", 1},
        {"text/html", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml", 11},
        {"application/rss+xml", 12},
        {"application/json", 13},
        {"application/octet-stream", 14},
        {"binary/unknown", 0},
        {"binary/unknown", 3},
        {"binary/unknown", 99},
        {"binary/unknown", -1},
    };
    for (const content_type_case &c : cases)
        EXPECT_STREQ(c.text, processor::content_type_name(c.code)) << c.code;
}

struct version_case {
    const char *text;
    int code;
    bool warns;
};

TEST(HttpVersions, TryExtractHttpVersionNumber)
{
    const version_case cases[] = {
        {"HTTP/1.0", 10, false},  {"HTTP/1.1", 11, false},      {"http/1.1", 11, false},
        {"Http/1.0", 10, false},  {"HTTP/2", 20, false},        {"HTTP/2.0", 20, false},
        {"HTTP/1.2", 20, false},  {"HTTP/01.1", 20, false},     {"HTTP/1.10", 20, false},
        {"HTTP/0.9", 0, false},   {"HTTP/0.5", 0, false},       {"HTTP/0.9999999", 20, false},
        {"HTTP/", 20, false},     {"HTTP/abc", 20, false},      {"HTTP/-1", 20, false},
        {"HTTP/0", 20, false},    {"HTTP/nan", 20, false},      {"HTTP/1e-9", 0, false},
        {"HTP/1.1", 20, true},    {"HTTP1.1", 20, true},        {"", 20, true},
        {nullptr, 20, true},
    };
    for (const version_case &c : cases) {
        test::captured_log log;
        EXPECT_EQ(c.code, processor::try_extract_http_version_number(c.text)) << (c.text ? c.text : "(null)");
        std::string expected_report;
        if (c.warns) {
            expected_report = std::string("Warning in vesk_http_data_processor_oline::"
                                          "try_extract_http_version_number(), got bad http version '") +
                              (c.text ? c.text : "(null)") + "'.\n";
        }
        EXPECT_EQ(expected_report, log.text()) << (c.text ? c.text : "(null)");
    }
}

} // namespace
