// The HTTP/1.x message layer of one connection: builds outgoing requests into
// a transmit queue the owner drains, and parses the bytes the owner feeds it,
// calling the owner back at the points of a received message. It owns no
// socket. One processor belongs to one thread; it owns its texts, its queue's
// buffers and its cookie lists, and frees them on destruction.
#pragma once

#include "support/env/text_buffer.h"
#include "support/net/socket_data_queue.h"

// One cookie of a processor's received or outgoing list.
// Invariants: every text is NUL-terminated within its field; next links the
// list (newest first) and is null at its end.
struct vesk_http_cookie {
    vesk_http_cookie *next = nullptr;
    int flags = 1;       // non-zero: the Set-Cookie line says "; Secure"
    int max_age = 300;   // seconds
    char key[64] = {};     // at most 63 characters
    char domain[64] = {};  // at most 63 characters
    char value[256] = {};  // at most 255 characters

    // The setters: a null text empties the field. Each returns 1, or 0 (the
    // field unchanged, reported) when the text is too long for the field or
    // holds a byte that could break the Set-Cookie line: a control byte
    // (below 0x20, or 0x7F) or ';', and for the key also '=', space or tab.
    int set_key(const char *text);
    int set_domain(const char *text);
    int set_value(const char *text);
};

// Content type codes of content_type_code_of and content_type_name.
enum vesk_http_content_type {
    http_content_text_plain = 1,
    http_content_text_html = 2,
    http_content_form_urlencoded = 10,
    http_content_xml = 11,
    http_content_rss_xml = 12,
    http_content_json = 13,
    http_content_octet_stream = 14,
    http_content_unknown = 99,
};

// States of a received chunked body (chunk_state).
enum vesk_http_chunk_state {
    http_chunk_none = 0,       // no chunked body in progress
    http_chunk_size_line = 1,  // a size line is expected
    http_chunk_data = 2,       // chunk_remaining bytes of chunk data follow
    http_chunk_data_end = 3,   // the line end after chunk data is expected
    http_chunk_trailers = 4,   // the last chunk was read: trailer lines are
                               // skipped up to the empty line that ends them
};

class vesk_http_data_processor_oline;

// The owner's callbacks. Each receives the processor and user_data first.
// message_received: the header block of a received message is complete and
// the parsed fields are valid. Returns non-zero to go on, 0 to abort.
using vesk_http_message_received_callback = int (*)(vesk_http_data_processor_oline *, void *user_data);
// message_complete: the received message is complete (length reached, last
// chunk read, or no body). Returns non-zero to go on, 0 to abort.
using vesk_http_message_complete_callback = int (*)(vesk_http_data_processor_oline *, void *user_data);
// content_data_received: length (> 0) body bytes at data, chunk framing
// removed; data points into the caller's block and is valid only during the
// call. Returns non-zero to go on, 0 to abort.
using vesk_http_content_data_callback = int (*)(vesk_http_data_processor_oline *, void *user_data,
                                                const char *data, int length);
// close_connection: the connection must be closed now. No result.
using vesk_http_close_connection_callback = void (*)(vesk_http_data_processor_oline *, void *user_data);
// content_body_get_tx_data: copy up to maximum bytes of the outgoing body
// into buffer. Returns their count (at most maximum); 0 nothing now, -1 the
// body is complete, below -1 an error.
using vesk_http_get_tx_data_callback = int (*)(vesk_http_data_processor_oline *, void *user_data,
                                               char *buffer, int maximum);

// The processor. The owner sets user_data, the callback slots and the three
// options directly; every other field is the processor's own state, public so
// that callbacks and tests may read it. Operations return int: 1 success, 0
// refusal or failure, unless said otherwise. Reports go through debug_report
// (debug_level > 0) and are cut at 5999 characters.
class vesk_http_data_processor_oline {
public:
    static constexpr int short_text_size = 32;    // method, version token: 31 characters
    static constexpr int content_type_size = 64;  // Content-Type value: 63 characters
    static constexpr int long_text_size = 256;    // reasons, hosts, paths: 255 characters
    static constexpr int credential_size = 64;    // user and password: 63 characters
    static constexpr int tx_block_size = 8192;    // outgoing body pulled per callback

    // Every field zero or empty, except version_code 20 and content_length -1;
    // callbacks null; the transmit queue empty and without a buffer limit.
    vesk_http_data_processor_oline();
    // Frees both cookie lists, returns the queue's buffers to the pool and
    // overwrites line_buffer and first_line with "dead".
    ~vesk_http_data_processor_oline();
    vesk_http_data_processor_oline(const vesk_http_data_processor_oline &) = delete;
    vesk_http_data_processor_oline &operator=(const vesk_http_data_processor_oline &) = delete;

    // ---- building outgoing requests ----

    // Queues a GET request for path (null or empty: "/") with a Host header of
    // host; the path's bytes outside '!'..'~' are sent %-encoded. Makes the
    // processor a client. Returns 1 queued; 0 refused (can_start_message, a
    // line break in host, or a head longer than 5999 characters, each but the
    // silent refusals of can_start_message reported), with nothing queued.
    int start_http_GET(const char *host, const char *path);
    // As start_http_GET with the method HEAD; the path is sent as given, and
    // a line break in it refuses the start. A received response to HEAD has
    // no body.
    int start_http_HEAD(const char *host, const char *path);
    // Queues a POST head for path (sent as given; null or empty: "/") with
    // Content-Type content_type_name(content_type) and an outgoing body of
    // length bytes (-1 unknown), then pulls the body through
    // content_body_get_tx_data (fill_content_body). Returns 0 when refused as
    // start_http_HEAD is (nothing queued), else the result of
    // fill_content_body.
    int start_http_POST(const char *host, const char *path, int content_type, int length);

    // Sets the credentials sent as "Authorization: Basic" (both empty: none).
    // A null value counts as empty; each is cut at 63 characters. Returns 1,
    // or 0 (reported, naming the setter, not the value) when one was cut.
    int set_basic_authenticaion_credentials(const char *user, const char *password);

    // Moves up to size bytes of outgoing data into buffer, first pulling any
    // pending outgoing body. Returns the count; 0 when there is nothing to
    // send (then, with close_after_send set, close_connection is called once
    // and the close flags are cleared; a finished processor becomes failed);
    // -1 for size < 1, a null buffer, a failed processor or a failing body
    // callback.
    int get_tx_data(char *buffer, int size);

    // ---- parsing received data ----

    // Feeds length bytes; callbacks run inside. Returns 1 all consumed; 0 the
    // processor is finished (the rest is ignored): at the server end, a
    // rejected request line or header line has been answered with
    // send_response_400 and the connection closes once it is sent; -1 failure: failed is set
    // for a bad status line, a refusing or missing callback, a response
    // without status line or with an unusable Content-Length; a chunk framing
    // error gives -1 without setting failed (and every later feed gives -1
    // too). length < 1 or null data: -1.
    int process_received_data(const char *data, int length);

    // ---- the server end ----

    // Queues a response head: status line with reason (null: "(null)"),
    // Content-Type content_type_name(content_type) with "; charset=utf-8",
    // the framing and connection headers for a body of length bytes (-1
    // unknown), one Set-Cookie line per outgoing cookie and the empty line;
    // then pulls the body (none after a HEAD request) through
    // content_body_get_tx_data. Returns 1 queued (and the body pulled so far),
    // 0 refused (can_start_message, a line break in reason, or a head longer
    // than 5999 characters; nothing queued) or the body pull failed.
    int send_response(int status, int content_type, int length, const char *reason);
    // Fixed heads without body: "Content-Length: 0", no cookies. The texts
    // given must not hold a line break (refused, reported). 1 queued, else 0.
    int send_response_100();
    int send_response_301(const char *location);
    int send_response_400(const char *reason);  // also asks to close the connection
    int send_response_413(const char *reason);
    int send_response_415(const char *reason);
    int send_response_501();

    // The owner's end of an exchange: ends a chunked outgoing body whose last
    // chunk is still to be queued, and completes a received body (at least
    // one byte) that had no other end. Nothing after a failure.
    void finish_message();

    // ---- cookies ----

    // Most cookies kept in received_cookies; Cookie lines beyond it are dropped.
    static constexpr int most_received_cookies = 64;

    // The prefix that outgoing cookie names carry and received ones must
    // carry. At most 31 characters; same refusals as vesk_http_cookie::set_key.
    int set_cookie_prefix(const char *text);
    // Sets the cookie of key in list (creating it at the front when absent)
    // to value, domain, max_age and flags. 1 stored; 0 when a text is refused
    // by its setter (reported), with the list unchanged.
    int store_cookie(vesk_http_cookie *&list, const char *key, const char *value, const char *domain,
                     int max_age, int flags);
    int set_cookie(const char *key, const char *value, const char *domain, int max_age, int flags);
    // An outgoing cookie with no value, max-age 0 and flags 0: the client drops it.
    int delete_cookie(const char *key, const char *domain);
    // Stores into received_cookies (no domain, max-age 0, flags 0); 0 also
    // when a new key would pass most_received_cookies.
    int add_received_cookie(const char *key, const char *value);
    // The value of the cookie of key (compared as words, ignoring case), or null.
    const char *find_received_cookie(const char *key) const;
    const char *find_outgoing_cookie(const char *key) const;
    // Unlinks and frees the first received cookie of key. 1 removed, else 0.
    int remove_received_cookie(const char *key);
    // Stores the items of a Cookie header value ("a=1; b=2") whose names
    // carry cookie_prefix (any, when empty), without it. Returns the count
    // stored.
    int parse_cookie_header(const char *value);

    // ---- the steps, public for the server end and for tests ----

    // Refuses a start (returns 0) when close_after_message or failed is set
    // (silently) or an outgoing body is still pending (reported, naming
    // operation_name); else 1.
    int can_start_message(const char *operation_name);

    // Appends the framing and connection headers to an outgoing head: a
    // Content-Length or "Transfer-Encoding: chunked" (sets chunked_tx), and
    // for a request (is_request non-zero) Authorization, Accept-Encoding,
    // Expect and Connection: close (sets close_after_message); for a response
    // Connection: close (sets close_after_send). length -1: unknown.
    void add_common_headers(text_buffer &text, int is_request, int length);

    // Appends one Set-Cookie line per cookie of outgoing_cookies, in list
    // order; nothing when the list is empty.
    void append_cookie_lines(text_buffer &text);

    // Pulls the outgoing body from content_body_get_tx_data into the queue
    // (chunk-framed when chunked_tx) until the callback has nothing more for
    // now, the body is complete, or tx_body_remaining reaches 0. Returns 1
    // (done or more later); 0 for a missing callback (reported), a callback
    // error, a count above the maximum asked for (reported), a body ended
    // short of its announced length, or a queue that refused bytes.
    int fill_content_body();

    // One step of process_received_data on length bytes. Returns the bytes
    // consumed (which may be 0 when a line was completed by a byte that starts
    // the next one), 0 when a callback set failed, or -1 (failed set unless a
    // chunk framing error).
    int process_incoming(const char *data, int length);

    // Appends bytes to line_buffer up to a line end; see the rules in the
    // source. Returns the bytes consumed; line_complete tells whether the
    // line is complete. With a complete line still pending, consumes nothing.
    int assemble_line(const char *data, int length);

    // Parses one received line (first line or header line). Returns 0
    // accepted, 1 bad first line, 2 bad header line (reported).
    int header_line_parse(const char *line);

    // 1 when the received message, its header block complete, has a body.
    int body_expected();

    // The end of a received header block: at the server end of an HTTP/1.1
    // (or later) request that asked for 100-continue or whose method is PUT
    // or POST, first queues send_response_100 (refused: failed, result 0);
    // then calls message_received and gives its result (0 when the slot is
    // null).
    int headers_complete();

    // ---- codes and texts ----

    // The content type code of a Content-Type value: its text up to the
    // first space, tab or ';' compared, ignoring case, with the known names;
    // 99 when none matches (or text is null).
    static int content_type_code_of(const char *text);
    // The name of a content type code; "binary/unknown" for any other code.
    static const char *content_type_name(int code);
    // 10 for "HTTP/1.0", 11 for "HTTP/1.1" (prefix in any case), 0 for a
    // version below 1, 20 for anything else; a text not beginning with
    // "HTTP/" gives 20 and a warning.
    static int try_extract_http_version_number(const char *text);

    // ---- fields, in this order ----

    // Options set by the owner.
    int send_expect_continue;  // requests carry "Expect: 100-continue"
    int http_1_0_mode;         // say HTTP/1.0 and ask to close
    int allow_chunked_tx;      // an outgoing body may be chunked

    // Connection and message state.
    int failed;               // a fatal error happened: every later feed, send or start fails
    int finished;             // the connection takes no further messages (server end)
    int client_mode;          // set by the three start operations
    int tx_body_remaining;    // outgoing body bytes still to come; -1 unknown, 0 none
    int close_after_send;     // close once the transmit queue is empty
    int close_after_message;  // close once the received message is complete
    int want_close;           // the next message built carries "Connection: close"
    int chunked_tx;           // the current outgoing body is chunked
    int chunked_body;         // the received message is chunked
    int chunk_state;          // vesk_http_chunk_state
    int chunk_remaining;      // bytes of the current chunk still to come
    int in_body;              // a received body is being read
    int body_received;        // its bytes so far (at most 2147483647)
    char sent_method[short_text_size];  // method of the last request queued

    // Received-line building.
    text_buffer line_buffer;  // the line being assembled, at most 5999 bytes, no CR or LF
    int line_complete;        // line_buffer holds a complete line not yet handled
    int line_last_byte;       // '\r' or '\n' when a line end awaits its pairing byte, else 0

    // Parsed fields of the received message.
    char version_token[short_text_size];
    int version_code;                       // 10, 11, 0 below 1, 20 otherwise (or none yet)
    int expect_continue;                    // the received request asked for 100-continue
    char transfer_encoding[long_text_size]; // with ';' and ',' turned into spaces
    char content_type[content_type_size];
    int content_type_code;
    int status_code;                        // 0 until a status line is parsed
    char reason_phrase[long_text_size];
    char received_method[short_text_size];  // of a received request
    char host[long_text_size];
    char path[long_text_size];              // a received request's target as sent
    char query[long_text_size];
    int content_length;                     // -1 unknown; ignored for framing under a transfer coding
    int content_length_bad;                 // a Content-Length value was unusable or disagreed
    int message_started;                    // the current message's first line has been parsed
    text_buffer first_line;

    // Owner interface.
    void *user_data;
    vesk_http_close_connection_callback close_connection;
    vesk_http_message_received_callback message_received;
    vesk_http_message_complete_callback message_complete;
    vesk_http_content_data_callback content_data_received;
    vesk_http_get_tx_data_callback content_body_get_tx_data;
    char basic_auth_user[credential_size];
    char basic_auth_password[credential_size];
    char cookie_prefix[short_text_size];
    vesk_http_cookie *received_cookies;  // newest first, owned
    vesk_http_cookie *outgoing_cookies;  // newest first, owned
    vesk_socket_data_queue transmit_queue;

private:
    // Builds and queues one request head; the three start operations.
    int start_request(const char *operation_name, const char *method, const char *host,
                      const char *path, int encode_path, int content_type, int length);
    // Empties line_buffer and forgets the line's state.
    void empty_line();
    // Resets every parsed field for a new received message.
    void reset_parsed_fields();
    // Sets failed; returns -1.
    int fail();
    // The three phases of process_incoming.
    int process_header_phase(const char *data, int length);
    int process_chunked_body(const char *data, int length);
    int process_plain_body(const char *data, int length);
    // The empty line after a header block; consumed is the line's byte count.
    int end_of_header_block(int consumed);
    // Completion of a received message. Returns 1 done, 0 a callback set
    // failed, -1 failure.
    int complete_message();
    // 1 when the message's status or the request method rules out a body.
    int body_ruled_out();
    // 1 when a transfer coding frames the body (Content-Length then ignored).
    int transfer_coding_applies();
    // The first line and the header lines of header_line_parse.
    int parse_first_line(const char *line);
    int parse_status_line(const char *line);
    int parse_request_line(const char *line);
    int parse_content_length(const char *line);
    int parse_content_type(const char *line);
    int parse_connection(const char *line);
    int parse_expect(const char *line);
    int parse_transfer_encoding(const char *line);
    int parse_host(const char *line);
    // Queues count bytes; sets failed and returns 0 when the queue refused.
    int queue_bytes(const char *bytes, int count);
    // Builds and queues a response head (send_response and the fixed heads).
    int start_response(const char *operation_name, int status, const char *reason,
                       const char *extra_name, const char *extra_value, int content_type, int length,
                       int with_cookies);
    // The server's answer to a rejected request: 400, then finished. Returns
    // 0 (finished) or -1 (the answer was refused: failed).
    int reject_request();
    // 1 when a received HTTP/1.1 message's one transfer coding is chunked.
    int sole_chunked_coding();
    // Queues the last chunk of a chunked outgoing body.
    int queue_last_chunk();
    int tx_chunks_open = 0;    // a chunked outgoing body is under way, its last chunk not queued
    int serving_requests = 0;  // a request line came to a processor that sent none: the server end
};
