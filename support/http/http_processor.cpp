// The HTTP/1.x message processor: request heads and outgoing bodies into the
// transmit queue, and a resumable parser of received messages that hands the
// owner the header block, the body bytes (chunk framing removed) and the end
// of each message. Everything received is kept in fixed fields.
#include "support/http/http_processor.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/env/debug_log.h"
#include "support/env/text_buffer.h"

namespace {

// Area number of this module in debug_report calls.
constexpr int http_area = 1;

// Longest line kept in a text_buffer.
constexpr int most_line_characters = text_buffer::capacity - 1;

// Sends the message to the debug log as an error under this module's area number; the
// report_warning overloads below use the library category instead.
void report_error(const text_buffer &message)
{
    debug_report(message.c_str(), debug_category_error, http_area);
}

void report_warning(const text_buffer &message)
{
    debug_report(message.c_str(), debug_category_library, http_area);
}

// Joins prefix, line and suffix into one text_buffer, so a received line is quoted inside a single
// log entry; text past the buffer's capacity is lost.
void report_warning(const char *prefix, const char *line, const char *suffix = "")
{
    text_buffer message;
    text_append(message, prefix);
    text_append(message, line);
    text_append(message, suffix);
    report_warning(message);
}

// Copies src (null: empty) into dest of size bytes, cut silently.
// Returns 1 when the whole text fitted, else 0.
int copy_cut(char *dest, int size, const char *src)
{
    if (src == nullptr)
        src = "";
    int i = 0;
    for (; i < size - 1 && src[i] != '\0'; ++i)
        dest[i] = src[i];
    dest[i] = '\0';
    // The loop stops at the terminator or at size - 1, and src[i] is '\0' only when nothing was
    // left out. Example: size 4 with "abc" gives "abc" and 1; with "abcd" it gives "abc" and 0.
    return src[i] == '\0' ? 1 : 0;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Separators are the blanks plus line feed, which only matters in texts that can hold one.
bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool ends_word(char c)
{
    return c == '\0' || is_separator(c);
}

// ASCII only: every byte outside 'A'..'Z', non-ASCII bytes included, passes unchanged, so
// comparisons made through it ignore case for ASCII letters only.
char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first word of text at or after its start, or nullptr when none.
const char *first_word(const char *text)
{
    while (is_separator(*text))
        ++text;
    return *text == '\0' ? nullptr : text;
}

// Copies the first word of text into dest of size bytes, cut silently.
void copy_word(char *dest, int size, const char *text)
{
    int i = 0;
    for (; i < size - 1 && !ends_word(text[i]); ++i)
        dest[i] = text[i];
    dest[i] = '\0';
}

// Turns every ',' and ';' of text into a space.
void commas_and_semicolons_to_spaces(char *text)
{
    for (; *text != '\0'; ++text) {
        if (*text == ',' || *text == ';')
            *text = ' ';
    }
}

// A Content-Length value: the word must be decimal digits only (no sign, no
// trailing characters) and fit a signed 32-bit number. Leading zeros are
// skipped, so no count of them can overflow. Returns 1 and the value, else 0.
int parse_content_length_word(const char *word, int32_t *value)
{
    if (!(*word >= '0' && *word <= '9'))
        return 0;
    int64_t number = 0;
    for (; !ends_word(*word); ++word) {
        if (!(*word >= '0' && *word <= '9'))
            return 0;
        number = number * 10 + (*word - '0');
        // Checked after each digit, so the 64-bit number never grows past one digit beyond the
        // limit: "2147483647" is accepted, and "2147483648" fails on its last digit.
        if (number > INT32_MAX)
            return 0;
    }
    *value = static_cast<int32_t>(number);
    return 1;
}

// A chunk size line: optional blanks, one or more hexadecimal digits, then
// optional blanks and either the end or a ';' that starts chunk extensions
// (ignored). No sign and no "0x" prefix: "0x1a" must not read as a last chunk
// of size 0, nor as 26. Leading zeros are skipped, and the value is checked
// against 2147483647 before each digit is added, so no digit string can wrap
// into a small size. Returns 1 and the size, else 0.
int parse_chunk_size_line(const char *line, int32_t *size)
{
    const char *p = line;
    while (is_blank(*p))
        ++p;
    // At least one hex digit must follow the blanks, so an empty or blank-only line fails here.
    // Example: "1a;name=v" gives 26 and "  10  " gives 16.
    if (hex_digit_value(*p) < 0)
        return 0;
    int64_t number = 0;
    for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
        number = number * 16 + digit;
        if (number > INT32_MAX)
            return 0;
    }
    while (is_blank(*p))
        ++p;
    // Checking stops at the ';': whatever follows it is chunk extensions and is never looked at.
    if (*p != '\0' && *p != ';')
        return 0;
    *size = static_cast<int32_t>(number);
    return 1;
}

// Copies the bytes from start to end into dest of size bytes, cut silently.
void copy_span(char *dest, int size, const char *start, const char *end)
{
    int i = 0;
    for (; i < size - 1 && start + i < end; ++i)
        dest[i] = start[i];
    dest[i] = '\0';
}

// The first occurrence of needle in the bytes from start to end, or nullptr.
const char *find_span(const char *start, const char *end, const char *needle)
{
    size_t needle_length = std::strlen(needle);
    // The loop runs only while a whole needle still fits before end, so no byte past end is read;
    // a range shorter than the needle gives nullptr.
    for (const char *p = start; p + needle_length <= end; ++p) {
        if (std::memcmp(p, needle, needle_length) == 0)
            return p;
    }
    return nullptr;
}

// 1 when text holds a carriage return or line feed.
bool has_line_break(const char *text)
{
    // A null text has no line break, so optional texts pass this check.
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

struct content_type_entry {
    int code;
    const char *name;
};

// The names are all lower case: content_type_code_of lower-cases only the received text before
// comparing it with them.
const content_type_entry content_types[] = {
    {http_content_text_plain, "text/plain"},
    {http_content_text_html, "text/html"},
    {http_content_form_urlencoded, "application/x-www-form-urlencoded"},
    {http_content_xml, "application/xml"},
    {http_content_rss_xml, "application/rss+xml"},
    {http_content_json, "application/json"},
    {http_content_octet_stream, "application/octet-stream"},
};

void free_cookie_list(vesk_http_cookie *cookie)
{
    // Walks the singly linked list, taking next before each node is deleted.
    while (cookie != nullptr) {
        vesk_http_cookie *next = cookie->next;
        delete cookie;
        cookie = next;
    }
}

} // namespace

// ---- construction ----

vesk_http_data_processor_oline::vesk_http_data_processor_oline()
    : send_expect_continue(0), http_1_0_mode(0), allow_chunked_tx(0), failed(0), finished(0),
      client_mode(0), tx_body_remaining(0), close_after_send(0), close_after_message(0),
      want_close(0), chunked_tx(0), chunked_body(0), chunk_state(http_chunk_none),
      chunk_remaining(0), in_body(0), body_received(0), sent_method{}, line_complete(0),
      line_last_byte(0), version_token{}, version_code(20), expect_continue(0),
      transfer_encoding{}, content_type{}, content_type_code(0), status_code(0),
      reason_phrase{}, received_method{}, host{}, path{}, query{}, content_length(-1),
      content_length_bad(0), message_started(0), user_data(nullptr), close_connection(nullptr),
      message_received(nullptr), message_complete(nullptr), content_data_received(nullptr),
      content_body_get_tx_data(nullptr), basic_auth_user{}, basic_auth_password{},
      cookie_prefix{}, received_cookies(nullptr), outgoing_cookies(nullptr), transmit_queue(-1)
{
    transmit_queue.clear();
}

vesk_http_data_processor_oline::~vesk_http_data_processor_oline()
{
    // Both cookie lists are owned by the processor; they are freed here and their heads cleared.
    free_cookie_list(received_cookies);
    free_cookie_list(outgoing_cookies);
    received_cookies = nullptr;
    outgoing_cookies = nullptr;
    transmit_queue.clear();
    line_buffer.reset();
    text_append(line_buffer, "dead");
    first_line.reset();
    text_append(first_line, "dead");
}

// ---- codes and texts ----

int vesk_http_data_processor_oline::content_type_code_of(const char *text)
{
    // The media type is the text up to the first blank or ';', so parameters such as a charset
    // take no part. Example: "Text/HTML; charset=utf-8" measures 9 bytes and matches text/html.
    if (text == nullptr)
        return http_content_unknown;
    size_t length = 0;
    while (text[length] != '\0' && !is_blank(text[length]) && text[length] != ';')
        ++length;
    for (const content_type_entry &entry : content_types) {
        if (std::strlen(entry.name) != length)
            continue;
        size_t i = 0;
        while (i < length && lower_ascii(text[i]) == entry.name[i])
            ++i;
        if (i == length)
            return entry.code;
    }
    return http_content_unknown;
}

const char *vesk_http_data_processor_oline::content_type_name(int code)
{
    for (const content_type_entry &entry : content_types) {
        if (entry.code == code)
            return entry.name;
    }
    // A code missing from the table gets this fixed name, and that name is what goes on a
    // Content-Type line.
    return "binary/unknown";
}

int vesk_http_data_processor_oline::try_extract_http_version_number(const char *text)
{
    // Results: 10 for HTTP/1.0, 11 for HTTP/1.1, 0 for versions below 1, and 20 for everything
    // else, a text without the HTTP/ prefix included. The rest of the file only asks whether the
    // code is above 10.
    if (word_prefix_length("HTTP/", text) == 0) {
        report_warning("Warning in vesk_http_data_processor_oline::try_extract_http_version_number(), "
                       "got bad http version '",
                       text, "'.");
        return 20;
    }
    // 5 skips the HTTP/ prefix.
    const char *rest = text + 5;
    if (std::strcmp(rest, "1.0") == 0)
        return 10;
    if (std::strcmp(rest, "1.1") == 0)
        return 11;
    // Other versions go through strtod: "HTTP/0.9" reads 0.9, which is below 1 and gives 0;
    // "HTTP/2" reads 2 and gives 20; a text that is no number reads 0 and also gives 20.
    double version = std::strtod(rest, nullptr);
    if (version <= 0)
        return 20;
    if (version + 0.000001 < 1)
        return 0;
    return 20;
}

int vesk_http_data_processor_oline::set_basic_authenticaion_credentials(const char *user,
                                                                       const char *password)
{
    // Both fields are emptied first, so a refused call leaves cut credentials and never those of
    // an earlier call. The two checks run separately, so each one is reported. Leaving both empty
    // means add_common_headers sends no Authorization line.
    basic_auth_user[0] = '\0';
    basic_auth_password[0] = '\0';
    int result = 1;
    if (!copy_cut(basic_auth_user, credential_size, user)) {
        debug_report("Error in vesk_http_data_processor_oline::set_basic_authenticaion_credentials(), "
                     "user name too long, cut at 63 characters.",
                     debug_category_error, http_area);
        result = 0;
    }
    if (!copy_cut(basic_auth_password, credential_size, password)) {
        debug_report("Error in vesk_http_data_processor_oline::set_basic_authenticaion_credentials(), "
                     "password too long, cut at 63 characters.",
                     debug_category_error, http_area);
        result = 0;
    }
    return result;
}

// ---- outgoing messages ----

int vesk_http_data_processor_oline::can_start_message(const char *operation_name)
{
    // Refuses without a report once the connection is to close after the current message or the
    // processor has failed; only an unfinished outgoing body is reported.
    if (close_after_message || failed)
        return 0;
    if (tx_body_remaining > 0) {
        text_buffer message;
        text_append(message, "Error in vesk_http_data_processor_oline, attempt to '");
        text_append(message, operation_name);
        text_append(message, "' without completing previous message.");
        report_error(message);
        return 0;
    }
    return 1;
}

int vesk_http_data_processor_oline::start_http_GET(const char *host, const char *path)
{
    // GET is the only method whose path is %-encoded; HEAD and POST send the path as given, after
    // the line-break check.
    return start_request("start_http_GET", "GET", host, path, 1, 0, 0);
}

int vesk_http_data_processor_oline::start_http_HEAD(const char *host, const char *path)
{
    return start_request("start_http_HEAD", "HEAD", host, path, 0, 0, 0);
}

int vesk_http_data_processor_oline::start_http_POST(const char *host, const char *path, int content_type,
                                                    int length)
{
    // The head is queued first. tx_body_remaining then holds length (negative: a body of unknown
    // length that the tx callback ends), and fill_content_body pulls as much of the body as the
    // callback offers now.
    if (!start_request("start_http_POST", "POST", host, path, 0, content_type, length))
        return 0;
    tx_body_remaining = length;
    return fill_content_body();
}

int vesk_http_data_processor_oline::start_request(const char *operation_name, const char *method,
                                                  const char *host, const char *path, int encode_path,
                                                  int content_type, int length)
{
    if (!can_start_message(operation_name))
        return 0;
    // A null or empty path becomes the root target.
    if (path == nullptr || path[0] == '\0')
        path = "/";
    // A line break would end the request line or the Host header early and
    // let the rest pass as headers of the caller's choosing. The GET path is
    // %-encoded and cannot carry one.
    if (has_line_break(host) || (!encode_path && has_line_break(path))) {
        text_buffer message;
        text_append(message, "Error in vesk_http_data_processor_oline::");
        text_append(message, operation_name);
        text_append(message, "(), line break in host or path.");
        report_error(message);
        return 0;
    }

    text_buffer head;
    text_append(head, method);
    text_append(head, " ");
    // Each byte outside '!'..'~' (space, control bytes and every byte above 127) becomes % and two
    // lower-case hex digits: a space gives %20 and byte 0xE9 gives %e9. '%' and '?' pass
    // unchanged, so a path that is already encoded, or that carries a query, keeps its form.
    if (encode_path) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0'; ++p) {
            if (*p >= '!' && *p <= '~') {
                text_append_char(head, static_cast<char>(*p));
            } else {
                char encoded[4];
                std::snprintf(encoded, sizeof encoded, "%%%02x", *p);
                text_append(head, encoded);
            }
        }
    } else {
        text_append(head, path);
    }
    text_append(head, " ");
    // The version sent follows http_1_0_mode only, never the version of a received message.
    text_append(head, http_1_0_mode ? "HTTP/1.0" : "HTTP/1.1");
    text_append(head, "\r\n");
    text_append(head, "Host: ");
    text_append(head, host);
    text_append(head, "\r\n");
    // Only POST gets a Content-Type line, and that line always claims UTF-8.
    if (std::strcmp(method, "POST") == 0) {
        text_append(head, "Content-Type: ");
        text_append(head, content_type_name(content_type));
        text_append(head, "; charset=utf-8");
        text_append(head, "\r\n");
    }

    // add_common_headers sets these; a refused start must leave them as they were.
    int saved_chunked_tx = chunked_tx;
    int saved_close_after_message = close_after_message;
    // length reaches add_common_headers unchanged. GET and HEAD pass 0, so their heads carry
    // Content-Length: 0.
    add_common_headers(head, 1, length);
    append_cookie_lines(head);
    text_append(head, "\r\n");
    if (head.is_full()) {
        // A cut head has lost its end and could never be answered.
        chunked_tx = saved_chunked_tx;
        close_after_message = saved_close_after_message;
        text_buffer message;
        text_append(message, "Error in vesk_http_data_processor_oline::");
        text_append(message, operation_name);
        text_append(message, "(), request head longer than 5999 characters.");
        report_error(message);
        return 0;
    }

    // sent_method is kept for the response: body_ruled_out treats any response to a HEAD as having
    // no body.
    copy_cut(sent_method, short_text_size, method);
    // client_mode makes a received request line an error in end_of_header_block, and it keeps
    // parse_first_line from turning this processor into the server end.
    client_mode = 1;
    // tx_chunks_open marks a chunked body whose zero-size last chunk is still owed;
    // queue_last_chunk clears it, and finish_message sends that chunk when the owner ends the
    // body.
    tx_chunks_open = chunked_tx && length != 0;
    return queue_bytes(head.text, head.length);
}

void vesk_http_data_processor_oline::add_common_headers(text_buffer &text, int is_request, int length)
{
    // Framing: length 0 gives Content-Length: 0. A non-zero length is sent chunked when chunking
    // is allowed and version_code (20 until a received message sets it) is above 1.0; otherwise a
    // non-negative length goes out as Content-Length, and a negative one gets no framing header,
    // so the end of the connection ends the body.
    chunked_tx = 0;
    if (length == 0) {
        text_append(text, "Content-Length: 0\r\n");
    } else if (allow_chunked_tx && version_code > 10 && !http_1_0_mode) {
        chunked_tx = 1;
        text_append(text, "Transfer-Encoding: chunked\r\n");
    } else if (length >= 0) {
        char line[48];
        std::snprintf(line, sizeof line, "Content-Length: %d\r\n", length);
        text_append(text, line);
    }

    if (is_request) {
        // Credentials go out when either part is set: the text user:password passes through
        // text_append_base64 after the Basic keyword.
        if (basic_auth_user[0] != '\0' || basic_auth_password[0] != '\0') {
            char credentials[2 * credential_size + 1];
            std::snprintf(credentials, sizeof credentials, "%s:%s", basic_auth_user, basic_auth_password);
            text_append(text, "Authorization: Basic ");
            text_append_base64(text, credentials);
            text_append(text, "\r\n");
        }
        // Every request asks for the identity coding only.
        text_append(text, "Accept-Encoding: identity\r\n");
        if (send_expect_continue)
            text_append(text, "Expect: 100-continue\r\n");
        // A request closes the connection once its response is complete (close_after_message) when
        // the owner asked for a close or either side is held to HTTP/1.0.
        if (want_close || version_code <= 10 || http_1_0_mode) {
            text_append(text, "Connection: close\r\n");
            close_after_message = 1;
        }
    } else if (want_close || version_code <= 10 || http_1_0_mode || length < 0) {
        text_append(text, "Connection: close\r\n");
        close_after_send = 1;
    }
}

void vesk_http_data_processor_oline::append_cookie_lines(text_buffer &text)
{
    // One line per outgoing cookie, the prefix written before each key. Example: prefix "s_", key
    // "id", value "7", domain "d" and max_age 60 give "Set-Cookie: s_id=7; Domain=d; Path=/;
    // Max-Age=60; HttpOnly".
    for (const vesk_http_cookie *cookie = outgoing_cookies; cookie != nullptr; cookie = cookie->next) {
        text_append(text, "Set-Cookie: ");
        text_append(text, cookie_prefix);
        text_append(text, cookie->key);
        text_append(text, "=");
        text_append(text, cookie->value);
        text_append(text, ";");
        text_append(text, " Domain=");
        text_append(text, cookie->domain);
        text_append(text, ";");
        text_append(text, " Path=/;");
        char max_age[32];
        std::snprintf(max_age, sizeof max_age, " Max-Age=%d;", cookie->max_age);
        text_append(text, max_age);
        text_append(text, " HttpOnly");
        // Any non-zero flags value adds Secure; no other flag is read.
        if (cookie->flags != 0)
            text_append(text, "; Secure");
        text_append(text, "\r\n");
    }
}

int vesk_http_data_processor_oline::queue_bytes(const char *bytes, int count)
{
    // put_bytes returns how many bytes it took, and a short count leaves part of a message queued.
    if (transmit_queue.put_bytes(bytes, count) != count) {
        // The queue has reported why; what was queued is now incomplete.
        failed = 1;
        return 0;
    }
    return 1;
}

int vesk_http_data_processor_oline::queue_last_chunk()
{
    // Queues the zero-size last chunk, then the empty line that ends the trailer section.
    // tx_chunks_open is cleared first, so even a failed queue leaves no last chunk owed.
    tx_chunks_open = 0;
    return queue_bytes("0\r\n", 3) && queue_bytes("\r\n", 2);
}

int vesk_http_data_processor_oline::fill_content_body()
{
    // tx_body_remaining: positive is bytes still owed, negative is a body of unknown length that
    // the callback ends, and 0 is nothing to send.
    if (tx_body_remaining == 0)
        return 1;
    if (content_body_get_tx_data == nullptr) {
        debug_report("Error in vesk_http_data_processor_oline::fill_content_body(), tx callback function "
                     "was NULL.",
                     debug_category_error, http_area);
        return 0;
    }
    char buffer[tx_block_size];
    for (;;) {
        // The request size is the remaining count when that is below one block, else a full block;
        // an unknown length (negative) always asks for a full block.
        int maximum = (tx_body_remaining >= 1 && tx_body_remaining < tx_block_size) ? tx_body_remaining
                                                                                   : tx_block_size;
        // Callback results: below -1 fails; 0 means no data yet (1 is returned, and get_tx_data
        // asks again on its next call); -1 ends the body; a positive count means that many bytes
        // are in buffer.
        int count = content_body_get_tx_data(this, user_data, buffer, maximum);
        if (count < -1)
            return 0;
        if (count == 0)
            return 1;
        if (count == -1) {
            if (chunked_tx) {
                tx_body_remaining = 0;
                return queue_last_chunk();
            }
            // Without chunking, the end is right only when no announced byte is missing: an
            // unknown length (negative) or exactly 0 left.
            return tx_body_remaining <= 0 ? 1 : 0;
        }
        if (count > maximum) {
            // More than the buffer holds: the bytes past it are not the body's.
            debug_report("Error in vesk_http_data_processor_oline::fill_content_body(), tx callback "
                         "returned more bytes than asked for.",
                         debug_category_error, http_area);
            return 0;
        }
        if (chunked_tx) {
            char size_line[16];
            // The chunk size is written in hex and ended by CRLF: a count of 300 gives "12c\r\n".
            int size_length = std::snprintf(size_line, sizeof size_line, "%x%s", count, "\r\n");
            if (!queue_bytes(size_line, size_length))
                return 0;
        }
        if (!queue_bytes(buffer, count))
            return 0;
        // Only a known length is counted down; an unknown one stays negative until the callback
        // returns -1.
        if (tx_body_remaining > 0)
            tx_body_remaining -= count;
        if (chunked_tx) {
            if (!queue_bytes("\r\n", 2))
                return 0;
            // In chunked mode, a known length that reaches 0 ends the body with the last chunk at
            // once, without waiting for -1 from the callback.
            if (tx_body_remaining == 0)
                return queue_last_chunk();
        } else if (tx_body_remaining == 0) {
            return 1;
        }
    }
}

int vesk_http_data_processor_oline::get_tx_data(char *buffer, int size)
{
    // Results: -1 on bad arguments or a failed processor, 0 when there is nothing to send now,
    // otherwise the count that read_block delivers.
    if (size < 1 || buffer == nullptr || failed)
        return -1;
    // The body is topped up on every call, so a callback that returned 0 before is asked again
    // here.
    if (tx_body_remaining != 0 && !fill_content_body())
        return -1;
    if (in_body || !transmit_queue.is_empty())
        return transmit_queue.read_block(buffer, size);
    // Reached only with the queue empty and no received body under way: the close callback runs,
    // then the close flags and message_started reset for whatever follows.
    if (close_after_send) {
        if (close_connection != nullptr)
            close_connection(this, user_data);
        close_after_send = 0;
        close_after_message = 0;
        want_close = 0;
        message_started = 0;
    }
    // After reject_request, the first call with nothing left to send marks the processor failed,
    // so every later call returns -1.
    if (finished) {
        failed = 1;
        return 0;
    }
    return 0;
}

// ---- received data ----

int vesk_http_data_processor_oline::fail()
{
    // Lets callers write return fail(). Every entry point checks failed and refuses from then on.
    failed = 1;
    return -1;
}

void vesk_http_data_processor_oline::empty_line()
{
    line_buffer.reset();
    line_complete = 0;
    line_last_byte = 0;
}

// Called at each first line, so no value of an earlier message survives into the next.
// version_code goes back to 20, which counts as above HTTP/1.0.
void vesk_http_data_processor_oline::reset_parsed_fields()
{
    version_token[0] = '\0';
    version_code = 20;
    expect_continue = 0;
    transfer_encoding[0] = '\0';
    content_type[0] = '\0';
    content_type_code = 0;
    content_length = -1;
    content_length_bad = 0;
    status_code = 0;
    reason_phrase[0] = '\0';
    received_method[0] = '\0';
    host[0] = '\0';
    path[0] = '\0';
    query[0] = '\0';
    chunked_body = 0;
    chunk_state = http_chunk_none;
    chunk_remaining = 0;
}

int vesk_http_data_processor_oline::process_received_data(const char *data, int length)
{
    // Results: 1 when every byte was taken, 0 when the exchange is finished (bytes may be left
    // over), and -1 on failure.
    if (length < 1 || data == nullptr)
        return -1;
    while (length > 0) {
        int result = process_incoming(data, length);
        if (result < 0)
            return -1;
        if (result == 0) {
            if (finished)
                return 0;
            // A line completed by the byte that starts the next one, or a
            // callback that set failed (the next step then fails).
            continue;
        }
        data += result;
        length -= result;
    }
    return 1;
}

int vesk_http_data_processor_oline::process_incoming(const char *data, int length)
{
    if (length <= 0 || failed)
        return -1;
    // After a rejected request, every further byte is taken and dropped.
    if (finished)
        return length;
    if (!in_body)
        return process_header_phase(data, length);
    if (chunked_body)
        return process_chunked_body(data, length);
    return process_plain_body(data, length);
}

// Line ends: CR LF and LF CR are one line end each; a lone CR or LF ends the
// line too, but only the next byte can tell it is lone, and that byte is left
// for the next line. Bytes past 5999 in a line are dropped.
int vesk_http_data_processor_oline::assemble_line(const char *data, int length)
{
    // A completed line that the caller has not yet taken blocks further assembly until empty_line
    // clears it.
    if (line_complete)
        return 0;
    int consumed = 0;
    while (consumed < length) {
        char c = data[consumed];
        // Example: "ab\r\n" gives the line "ab" and takes all 4 bytes. "ab\n" at the end of one
        // feed takes 3 bytes and leaves the line open; if the next feed starts with "c", 0 bytes
        // are taken, the line completes, and "c" begins the next line.
        if (line_last_byte == '\r' || line_last_byte == '\n') {
            bool pair = (line_last_byte == '\r' && c == '\n') || (line_last_byte == '\n' && c == '\r');
            if (pair)
                ++consumed;
            line_last_byte = 0;
            line_complete = 1;
            return consumed;
        }
        ++consumed;
        if (c == '\r' || c == '\n') {
            line_last_byte = c;
            continue;
        }
        // Ordinary bytes also overwrite line_last_byte, so the check above fires only right after
        // a CR or LF.
        line_last_byte = c;
        // The line is cut silently at most_line_characters, and the text_buffer stays terminated.
        if (line_buffer.length < most_line_characters) {
            line_buffer.text[line_buffer.length++] = c;
            line_buffer.text[line_buffer.length] = '\0';
        }
    }
    return consumed;
}

int vesk_http_data_processor_oline::process_header_phase(const char *data, int length)
{
    int consumed = assemble_line(data, length);
    if (!line_complete)
        return consumed;

    if (line_buffer.length > 0) {
        if (!message_started && chunk_state == http_chunk_trailers) {
            // A trailer field of the chunked message just completed: not used.
            empty_line();
            return consumed;
        }
        // header_line_parse results: 0 accepted, 1 bad first line, 2 bad header line.
        int result = header_line_parse(line_buffer.text);
        empty_line();
        // A client: a bad first line ends the exchange; bad header lines were
        // reported and the message goes on. A server answers any rejected
        // line with 400 and reads no further.
        if (serving_requests && result != 0)
            return reject_request();
        if (result == 1)
            return fail();
        return consumed;
    }

    empty_line();
    if (!message_started) {
        // Empty lines between messages are skipped; the first one after the
        // last chunk ends its trailer section.
        if (chunk_state == http_chunk_trailers)
            chunk_state = http_chunk_none;
        return consumed;
    }
    return end_of_header_block(consumed);
}

int vesk_http_data_processor_oline::end_of_header_block(int consumed)
{
    // A client whose first line was a request line, not a status line, fails here; so does a
    // server end that received a status line.
    if (client_mode && status_code <= 0)
        return fail();
    if (serving_requests) {
        if (status_code > 0)
            return fail();
        // A request body framed by anything but chunked coding has no end
        // that both sides agree on (and HTTP/1.0 knows no transfer coding):
        // reading on would let its bytes pass as the next request.
        if (transfer_encoding[0] != '\0' && !word_in_list("identity", transfer_encoding) &&
            !sole_chunked_coding())
            return reject_request();
    }
    if (transfer_coding_applies()) {
        // The transfer coding frames the body; a Content-Length beside it
        // says nothing about where the message ends.
        content_length = -1;
    } else if (content_length_bad && !body_ruled_out()) {
        // The body's end cannot be known: any guess could take bytes of the
        // next message for this one's, or the other way round.
        return fail();
    }
    // A body switches process_incoming to the body readers, and empty_line clears the line state
    // that a chunk size line will use.
    if (body_expected()) {
        in_body = 1;
        body_received = 0;
        empty_line();
    }
    // message_received must be set and return non-zero; a missing callback counts as 0 and fails
    // the exchange.
    int result = headers_complete();
    if (result == 0)
        return fail();
    if (failed)
        return 0;
    // message_started drops to 0 while the body is read, so the empty line after a chunked body's
    // trailers is not taken as the start of a new head.
    if (in_body) {
        message_started = 0;
        return consumed;
    }
    int completion = complete_message();
    return completion <= 0 ? completion : consumed;
}

int vesk_http_data_processor_oline::complete_message()
{
    message_started = 0;
    // message_complete must be set: a null callback, like a callback returning 0, fails the
    // processor.
    int result = message_complete != nullptr ? message_complete(this, user_data) : 0;
    if (result == 0)
        return fail();
    if (failed)
        return 0;
    // Interim 1xx responses never close the connection, since the final response to the same
    // request is still to come. Requests keep status_code 0, so a server end closes after one when
    // asked to.
    if (close_after_message && !(status_code >= 100 && status_code <= 199)) {
        if (close_connection != nullptr)
            close_connection(this, user_data);
        close_after_send = 0;
        close_after_message = 0;
        want_close = 0;
        message_started = 0;
        if (failed)
            return 0;
    }
    return 1;
}

int vesk_http_data_processor_oline::process_chunked_body(const char *data, int length)
{
    // Cycle: a size line, that many data bytes, the empty line after them, then the next size
    // line. Example: "5\r\nhello\r\n0\r\n\r\n" hands "hello" to the owner and completes the
    // message at the 0 line; the last empty line then ends the trailers in the header phase.
    switch (chunk_state) {
    case http_chunk_size_line: {
        int consumed = assemble_line(data, length);
        if (!line_complete)
            return consumed;
        int32_t size = 0;
        // The bad line stays pending, so a later feed fails the same way.
        if (line_buffer.length == 0 || !parse_chunk_size_line(line_buffer.text, &size))
            return -1;
        empty_line();
        if (size > 0) {
            chunk_remaining = size;
            chunk_state = http_chunk_data;
            return consumed;
        }
        message_started = 0;
        in_body = 0;
        chunk_state = http_chunk_trailers;
        int completion = complete_message();
        return completion <= 0 ? completion : consumed;
    }
    case http_chunk_data: {
        // Only bytes of the current chunk are passed on; process_received_data brings the rest of
        // the feed back.
        int count = length < chunk_remaining ? length : chunk_remaining;
        int result = content_data_received != nullptr ? content_data_received(this, user_data, data, count) : 0;
        if (result == 0)
            return fail();
        chunk_remaining -= count;
        if (chunk_remaining == 0) {
            chunk_state = http_chunk_data_end;
            empty_line();
        }
        if (failed)
            return 0;
        return count;
    }
    case http_chunk_data_end: {
        int consumed = assemble_line(data, length);
        if (!line_complete)
            return consumed;
        // The data must be followed directly by a line end; any text there fails without setting
        // failed.
        if (line_buffer.length > 0)
            return -1;
        empty_line();
        chunk_state = http_chunk_size_line;
        return consumed;
    }
    default:
        return fail();
    }
}

int vesk_http_data_processor_oline::process_plain_body(const char *data, int length)
{
    int count = length;
    // A known length passes only the bytes this message still lacks. A length of -1 passes
    // everything, so the body ends only with the connection or with finish_message.
    if (content_length >= 0 && content_length - body_received < count)
        count = content_length - body_received;
    int result = content_data_received != nullptr ? content_data_received(this, user_data, data, count) : 0;
    if (result == 0)
        return fail();
    // A body read until the connection ends may pass 2 GiB: the count stops
    // at the largest it can hold.
    body_received = body_received > INT32_MAX - count ? INT32_MAX : body_received + count;
    if (failed)
        return 0;
    if (content_length < 0 || body_received < content_length)
        return count;
    message_started = 0;
    in_body = 0;
    int completion = complete_message();
    return completion <= 0 ? completion : count;
}

int vesk_http_data_processor_oline::headers_complete()
{
    // The server end's interim "100 continue" is queued before the owner
    // hears of a request that asked for it (or whose method sends a body).
    if (serving_requests && status_code <= 0 && version_code > 10 && !http_1_0_mode &&
        (expect_continue || word_in_list(received_method, "PUT POST"))) {
        if (!send_response_100()) {
            failed = 1;
            return 0;
        }
    }
    return message_received != nullptr ? message_received(this, user_data) : 0;
}

// 1 when a received HTTP/1.1 message's one transfer coding is chunked.
int vesk_http_data_processor_oline::sole_chunked_coding()
{
    // Works on transfer_encoding with separators already turned to spaces. Example: "chunked"
    // gives 1; "gzip chunked" has another first word and "chunked gzip" a second word, so both
    // give 0.
    const char *coding = first_word(transfer_encoding);
    return chunked_body && version_code > 10 && coding != nullptr && word_equals(coding, "chunked") &&
           next_arg(coding) == nullptr;
}

int vesk_http_data_processor_oline::reject_request()
{
    // send_response_400 forces Connection: close. finished makes process_incoming drop every
    // further byte, and get_tx_data closes the connection once the 400 has gone out.
    if (!send_response_400("Bad Request"))
        return fail();
    close_after_send = 1;
    finished = 1;
    return 0;
}

int vesk_http_data_processor_oline::body_ruled_out()
{
    // Requests (status_code 0) are never ruled out here; body_expected decides their framing.
    if (status_code <= 0)
        return 0;
    if ((status_code >= 100 && status_code <= 199) || status_code == 204 || status_code == 304)
        return 1;
    // A response to a HEAD this processor sent has no body, whatever its headers say.
    return word_equals(sent_method, "HEAD");
}

int vesk_http_data_processor_oline::transfer_coding_applies()
{
    if (chunked_body)
        return 1;
    // On HTTP/1.0 a Transfer-Encoding line counts only through chunked_body.
    return version_code > 10 && transfer_encoding[0] != '\0' && !word_in_list("identity", transfer_encoding);
}

int vesk_http_data_processor_oline::body_expected()
{
    if (body_ruled_out())
        return 0;
    // A coding other than identity on a message above HTTP/1.0 always means a body, before any
    // Content-Length is looked at.
    if (version_code > 10 && transfer_encoding[0] != '\0' && !word_in_list("identity", transfer_encoding))
        return 1;
    if (content_length > 0)
        return 1;
    if (content_length == 0)
        return 0;
    // No length and no coding: a request has no body, and a response is read until the connection
    // ends.
    return status_code > 0 ? 1 : 0;
}

// ---- received lines ----

int vesk_http_data_processor_oline::header_line_parse(const char *line)
{
    if (line == nullptr)
        return message_started ? 2 : 1;
    // The first line of each message goes to parse_first_line; every line after it is a header
    // until the empty line.
    if (!message_started)
        return parse_first_line(line);
    if (word_equals(line, "Content-Length:"))
        return parse_content_length(line);
    if (word_equals(line, "Content-Type:"))
        return parse_content_type(line);
    if (word_equals(line, "Connection:"))
        return parse_connection(line);
    if (word_equals(line, "Expect:"))
        return parse_expect(line);
    if (word_equals(line, "Transfer-Encoding:"))
        return parse_transfer_encoding(line);
    if (word_equals(line, "Host:"))
        return parse_host(line);
    // Cookie lines never fail a message: items that are not wanted, or that the setters refuse,
    // are skipped.
    if (word_equals(line, "Cookie:")) {
        parse_cookie_header(next_arg(line));
        return 0;
    }
    // Every other line is accepted and ignored.
    return 0;
}

int vesk_http_data_processor_oline::parse_first_line(const char *line)
{
    reset_parsed_fields();
    first_line.reset();
    text_append(first_line, line);
    message_started = 1;
    // A first line that does not start with HTTP/ is taken as a request line.
    if (word_prefix_length("HTTP/", line) == 0) {
        // A request makes a processor that sent none the server end for good.
        if (!client_mode)
            serving_requests = 1;
        return parse_request_line(line) ? 0 : 1;
    }
    if (parse_status_line(line))
        return 0;
    report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), failed to parse "
                   "response line '",
                   line, "'.");
    return 1;
}

// "HTTP/1.1 200 OK": version token, a positive status code that fits an int,
// and a reason phrase of at least one word.
int vesk_http_data_processor_oline::parse_status_line(const char *line)
{
    // The version is taken even when the rest of the line is refused.
    copy_word(version_token, short_text_size, line);
    version_code = try_extract_http_version_number(version_token);
    const char *status_word = next_arg(line);
    if (status_word == nullptr)
        return 0;
    char *end = nullptr;
    // Digits at the word's start are read; a word without any, a code of 0 or below, or one past
    // INT_MAX is refused. Example: "HTTP/1.1 200 OK" gives 11, 200 and "OK"; "HTTP/1.1 200" alone
    // is refused for lack of a reason.
    long status = std::strtol(status_word, &end, 10);
    if (end == status_word || status <= 0 || status > INT_MAX)
        return 0;
    const char *reason = next_arg(status_word);
    if (reason == nullptr)
        return 0;
    status_code = static_cast<int>(status);
    copy_cut(reason_phrase, long_text_size, reason);
    return 1;
}

// A request line: method, target and version, at least three words. The
// target loses its leading '/' characters and is cut at the first '?' (a
// non-empty rest is the query); an absolute target ("scheme://host/path")
// gives the host and the path after it.
int vesk_http_data_processor_oline::parse_request_line(const char *line)
{
    const char *method = first_word(line);
    const char *target = method != nullptr ? next_arg(method) : nullptr;
    const char *version = target != nullptr ? next_arg(target) : nullptr;
    if (version == nullptr)
        return 0;
    copy_word(received_method, short_text_size, method);

    int target_length = 0;
    while (!ends_word(target[target_length]))
        ++target_length;
    const char *end = target + target_length;
    // Example: "GET /a/b?x=1 HTTP/1.1" gives method "GET", path "a/b", query "x=1" and version 11;
    // "GET //x HTTP/1.1" gives path "x".
    while (target < end && *target == '/')
        ++target;
    const char *question = static_cast<const char *>(std::memchr(target, '?', end - target));
    if (question != nullptr) {
        copy_span(query, long_text_size, question + 1, end);
        end = question;
    }
    const char *scheme_end = find_span(target, end, "://");
    if (scheme_end != nullptr) {
        const char *host_start = scheme_end + 3;
        const char *slash = static_cast<const char *>(std::memchr(host_start, '/', end - host_start));
        copy_span(host, long_text_size, host_start, slash != nullptr ? slash : end);
        copy_span(path, long_text_size, slash != nullptr ? slash + 1 : end, end);
    } else {
        copy_span(path, long_text_size, target, end);
    }

    copy_word(version_token, short_text_size, version);
    version_code = try_extract_http_version_number(version_token);
    return 1;
}

int vesk_http_data_processor_oline::parse_content_length(const char *line)
{
    const char *value = next_arg(line);
    int32_t length = 0;
    if (value == nullptr || !parse_content_length_word(value, &length)) {
        content_length_bad = 1;
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad content "
                       "length, line: ",
                       line);
        return 2;
    }
    // A repeat with the same value is accepted, and a differing one marks the length bad. Example:
    // 12 then 12 keeps 12; 12 then 13 sets content_length_bad and returns 2.
    if (content_length >= 0 && content_length != length) {
        content_length_bad = 1;
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got conflicting "
                       "content length, line: ",
                       line);
        return 2;
    }
    content_length = length;
    return 0;
}

int vesk_http_data_processor_oline::parse_content_type(const char *line)
{
    const char *value = next_arg(line);
    if (value == nullptr) {
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad content "
                       "type line: ",
                       line);
        return 2;
    }
    // The whole value is kept, parameters included; the code comes from its media type only.
    copy_cut(content_type, content_type_size, value);
    content_type_code = content_type_code_of(content_type);
    return 0;
}

int vesk_http_data_processor_oline::parse_connection(const char *line)
{
    const char *value = next_arg(line);
    text_buffer words;
    // Commas and semicolons become spaces, so "keep-alive, close" reads as two words.
    if (value != nullptr) {
        text_append(words, value);
        commas_and_semicolons_to_spaces(words.text);
    }
    const char *word = first_word(words.text);
    if (word == nullptr) {
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad "
                       "Connection: line: ",
                       line);
        return 2;
    }
    for (; word != nullptr; word = next_arg(word)) {
        if (word_equals(word, "close")) {
            // close acts by direction: on a response (status_code set) the connection closes once
            // the message is complete; on a request the server end closes after sending its
            // answer, and want_close puts Connection: close into that answer.
            if (status_code > 0) {
                close_after_message = 1;
            } else {
                close_after_send = 1;
                want_close = 1;
            }
        } else if (!word_equals(word, "te") && !word_equals(word, "keep-alive")) {
            report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got "
                           "questionable Connection: line: ",
                           line);
        }
    }
    return 0;
}

int vesk_http_data_processor_oline::parse_expect(const char *line)
{
    static const char expectation[] = "100-continue";
    const int expectation_length = sizeof expectation - 1;
    // Each word is compared up to a ';', lower-casing only the received text, so "100-Continue"
    // matches. A line with no matching word returns 2, which a server end answers with 400.
    for (const char *word = next_arg(line); word != nullptr; word = next_arg(word)) {
        int length = 0;
        while (!ends_word(word[length]) && word[length] != ';')
            ++length;
        if (length != expectation_length)
            continue;
        int i = 0;
        while (i < length && lower_ascii(word[i]) == expectation[i])
            ++i;
        if (i == length) {
            expect_continue = 1;
            return 0;
        }
    }
    report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad Expect: "
                   "line: ",
                   line);
    return 2;
}

int vesk_http_data_processor_oline::parse_transfer_encoding(const char *line)
{
    const char *value = next_arg(line);
    if (value == nullptr) {
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got bad transfer "
                       "encoding line: ",
                       line);
        return 2;
    }
    // Stored with separators turned to spaces for the word checks; a later Transfer-Encoding line
    // replaces an earlier one.
    copy_cut(transfer_encoding, long_text_size, value);
    commas_and_semicolons_to_spaces(transfer_encoding);
    const char *coding = first_word(transfer_encoding);
    // Only a first coding of chunked frames the body as chunks; sole_chunked_coding later checks
    // whether any other coding was listed.
    if (coding != nullptr && word_equals(coding, "chunked")) {
        chunked_body = 1;
        chunk_state = http_chunk_size_line;
    }
    return 0;
}

int vesk_http_data_processor_oline::parse_host(const char *line)
{
    const char *value = next_arg(line);
    if (value == nullptr) {
        report_warning("Warning in vesk_http_data_processor_oline::header_line_parse(), got empty host line '",
                       line, "'.");
        return 2;
    }
    char received_host[long_text_size];
    copy_cut(received_host, long_text_size, value);
    // host may already hold a name from an absolute request target or an earlier Host line. A
    // differing value returns 2, which a server end answers with 400; the comparison is exact,
    // byte for byte.
    if (host[0] != '\0' && std::strcmp(host, received_host) != 0)
        return 2;
    std::memcpy(host, received_host, sizeof host);
    return 0;
}

// ---- the server end ----

int vesk_http_data_processor_oline::start_response(const char *operation_name, int status,
                                                   const char *reason, const char *extra_name,
                                                   const char *extra_value, int content_type,
                                                   int length, int with_cookies)
{
    if (!can_start_message(operation_name))
        return 0;
    // A line break would end the status line or the extra header early and
    // let the rest pass as headers (or a whole response) of the caller's
    // choosing.
    if (has_line_break(reason) || has_line_break(extra_value)) {
        text_buffer message;
        text_append(message, "Error in vesk_http_data_processor_oline::");
        text_append(message, operation_name);
        text_append(message, "(), line break in response text.");
        report_error(message);
        return 0;
    }
    text_buffer head;
    char status_text[32];
    // Head layout: version, status and reason, then an optional Content-Type line and one optional
    // extra header whose name carries its own ": ". Example: 301 gives "HTTP/1.1 301 Moved
    // Permanently" followed by a Location line.
    std::snprintf(status_text, sizeof status_text, " %d ", status);
    text_append(head, http_1_0_mode ? "HTTP/1.0" : "HTTP/1.1");
    text_append(head, status_text);
    // A null reason or a null extra value goes out as the text "(null)".
    text_append(head, reason != nullptr ? reason : "(null)");
    text_append(head, "\r\n");
    if (content_type != 0) {
        text_append(head, "Content-Type: ");
        text_append(head, content_type_name(content_type));
        text_append(head, "; charset=utf-8\r\n");
    }
    if (extra_name != nullptr) {
        text_append(head, extra_name);
        text_append(head, extra_value != nullptr ? extra_value : "(null)");
        text_append(head, "\r\n");
    }
    int saved_chunked_tx = chunked_tx;
    int saved_close_after_send = close_after_send;
    // is_request 0: the response framing rules apply, including a close when the body length is
    // negative.
    add_common_headers(head, 0, length);
    if (with_cookies)
        append_cookie_lines(head);
    text_append(head, "\r\n");
    if (head.is_full()) {
        chunked_tx = saved_chunked_tx;
        close_after_send = saved_close_after_send;
        text_buffer message;
        text_append(message, "Error in vesk_http_data_processor_oline::");
        text_append(message, operation_name);
        text_append(message, "(), response head longer than 5999 characters.");
        report_error(message);
        return 0;
    }
    return queue_bytes(head.text, head.length);
}

int vesk_http_data_processor_oline::send_response(int status, int content_type, int length,
                                                  const char *reason)
{
    // content_type 0 would drop the Content-Type line of start_response.
    int type = content_type == 0 ? http_content_unknown : content_type;
    // Cookies go out with responses built here, never with the fixed-status responses below.
    if (!start_response("send_response", status, reason, nullptr, nullptr, type, length, 1))
        return 0;
    // received_method is the method of the last request parsed.
    if (word_equals(received_method, "HEAD")) {
        // The head says what a GET would get; no body follows it.
        tx_body_remaining = 0;
        chunked_tx = 0;
        tx_chunks_open = 0;
    } else {
        tx_body_remaining = length;
        tx_chunks_open = chunked_tx && length != 0;
    }
    // fill_content_body then pulls the body through the tx callback; with tx_body_remaining 0 (a
    // HEAD or length 0) it returns 1 at once.
    return fill_content_body();
}

int vesk_http_data_processor_oline::send_response_100()
{
    // The interim response: reason "continue", Content-Length: 0 and no cookies.
    return start_response("send_response_100", 100, "continue", nullptr, nullptr, 0, 0, 0);
}

int vesk_http_data_processor_oline::send_response_301(const char *location)
{
    return start_response("send_response_301", 301, "Moved Permanently", "Location: ", location, 0, 0,
                          0);
}

int vesk_http_data_processor_oline::send_response_400(const char *reason)
{
    // Raising want_close makes add_common_headers add Connection: close and set close_after_send;
    // the old value comes back only when the 400 could not be queued.
    int saved_want_close = want_close;
    want_close = 1;
    int result = start_response("send_response_400", 400,
                                reason != nullptr && reason[0] != '\0' ? reason : "Bad request", nullptr,
                                nullptr, 0, 0, 0);
    if (!result)
        want_close = saved_want_close;
    return result;
}

int vesk_http_data_processor_oline::send_response_413(const char *reason)
{
    return start_response("send_response_413", 413,
                          reason != nullptr && reason[0] != '\0' ? reason : "Content Body Too Large",
                          nullptr, nullptr, 0, 0, 0);
}

int vesk_http_data_processor_oline::send_response_415(const char *reason)
{
    return start_response("send_response_415", 415,
                          reason != nullptr && reason[0] != '\0' ? reason
                                                                 : "Content Body in Unsupported Format",
                          nullptr, nullptr, 0, 0, 0);
}

int vesk_http_data_processor_oline::send_response_501()
{
    return start_response("send_response_501", 501, "Unimplemented", nullptr, nullptr, 0, 0, 0);
}

void vesk_http_data_processor_oline::finish_message()
{
    if (failed)
        return;
    if (tx_chunks_open) {
        // The owner ends a chunked body it could not tell the end of.
        tx_body_remaining = 0;
        if (!queue_last_chunk())
            return;
    }
    // A received body still being read, such as one that runs until the connection closes, is
    // declared complete if it holds at least one byte. The callback's result is not checked here,
    // and a body with no bytes is not reported.
    if (in_body && body_received > 0) {
        in_body = 0;
        chunked_body = 0;
        chunk_state = http_chunk_none;
        if (message_complete != nullptr)
            message_complete(this, user_data);
    }
    message_started = 0;
}

// ---- cookies ----

namespace {

// 1 when text (null counts as empty) fits size bytes and holds no byte that
// could break a Set-Cookie line; name_like also refuses '=', space and tab.
// Reports what is wrong under the setter's name.
int cookie_text_acceptable(const char *setter, const char *text, int size, bool name_like)
{
    // A null text is acceptable. Otherwise it may be at most size - 1 bytes long and hold no
    // control byte, 0x7F or ';', any of which could end or split a Set-Cookie line; names also
    // refuse '=' and space. Tab is below 0x20, so it is always refused.
    if (text == nullptr)
        return 1;
    size_t length = std::strlen(text);
    text_buffer message;
    if (length > static_cast<size_t>(size - 1)) {
        text_append(message, "Error in vesk_http_cookie::");
        text_append(message, setter);
        text_append(message, "() - incoming string '");
        text_append(message, text);
        text_append(message, "' too long.");
        report_error(message);
        return 0;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        bool bad = *p < 0x20 || *p == 0x7F || *p == ';' || (name_like && (*p == '=' || *p == ' '));
        if (bad) {
            text_append(message, "Error in vesk_http_cookie::");
            text_append(message, setter);
            text_append(message, "() - incoming string holds a control character, ';' or a character "
                                 "not allowed in a name.");
            report_error(message);
            return 0;
        }
    }
    return 1;
}

int set_cookie_text(char *field, int size, const char *setter, const char *text, bool name_like)
{
    if (!cookie_text_acceptable(setter, text, size, name_like))
        return 0;
    // The length was checked, so copy_cut copies the whole text; a null text becomes empty.
    copy_cut(field, size, text);
    return 1;
}

vesk_http_cookie *find_cookie(vesk_http_cookie *list, const char *key)
{
    if (key == nullptr)
        key = "";
    for (vesk_http_cookie *cookie = list; cookie != nullptr; cookie = cookie->next) {
        // Two empty keys are the same key; word_equals compares words only.
        if (key[0] == '\0' ? cookie->key[0] == '\0' : word_equals(cookie->key, key) != 0)
            return cookie;
    }
    return nullptr;
}

int count_cookies(const vesk_http_cookie *list)
{
    int count = 0;
    for (; list != nullptr; list = list->next)
        ++count;
    return count;
}

} // namespace

// Keys refuse '=' and space on top of the common checks; domains and values do not.
int vesk_http_cookie::set_key(const char *text)
{
    return set_cookie_text(key, sizeof key, "set_key", text, true);
}

int vesk_http_cookie::set_domain(const char *text)
{
    return set_cookie_text(domain, sizeof domain, "set_domain", text, false);
}

int vesk_http_cookie::set_value(const char *text)
{
    return set_cookie_text(value, sizeof value, "set_value", text, false);
}

int vesk_http_data_processor_oline::set_cookie_prefix(const char *text)
{
    // The prefix follows the key rules, since it is written directly before each key.
    return set_cookie_text(cookie_prefix, short_text_size, "set_cookie_prefix", text, true);
}

int vesk_http_data_processor_oline::store_cookie(vesk_http_cookie *&list, const char *key,
                                                 const char *value, const char *domain, int max_age,
                                                 int flags)
{
    // Every text is checked before anything changes, so a refused text
    // leaves no half-set cookie behind.
    vesk_http_cookie checked;
    // The three checks are joined with &=, so each runs and reports even after an earlier one
    // failed.
    int acceptable = checked.set_key(key);
    acceptable &= checked.set_value(value);
    acceptable &= checked.set_domain(domain);
    if (!acceptable)
        return 0;
    vesk_http_cookie *cookie = find_cookie(list, checked.key);
    if (cookie == nullptr) {
        // Only the received list is capped, at most_received_cookies keys. An existing key can
        // still be updated at the cap, and outgoing cookies have no cap.
        if (&list == &received_cookies && count_cookies(list) >= most_received_cookies)
            return 0;
        // A new cookie goes to the head of its list, so Set-Cookie lines come out newest first.
        cookie = new (std::nothrow) vesk_http_cookie;
        if (cookie == nullptr)
            return 0;
        std::memcpy(cookie->key, checked.key, sizeof cookie->key);
        cookie->next = list;
        list = cookie;
    }
    std::memcpy(cookie->value, checked.value, sizeof cookie->value);
    std::memcpy(cookie->domain, checked.domain, sizeof cookie->domain);
    cookie->max_age = max_age;
    cookie->flags = flags;
    return 1;
}

int vesk_http_data_processor_oline::set_cookie(const char *key, const char *value, const char *domain,
                                               int max_age, int flags)
{
    return store_cookie(outgoing_cookies, key, value, domain, max_age, flags);
}

int vesk_http_data_processor_oline::delete_cookie(const char *key, const char *domain)
{
    // Deleting stores an empty value with Max-Age 0 under the key; the cookie stays in the
    // outgoing list and goes out with the next head.
    return store_cookie(outgoing_cookies, key, nullptr, domain, 0, 0);
}

int vesk_http_data_processor_oline::add_received_cookie(const char *key, const char *value)
{
    // Received cookies carry no domain, max age or flags.
    return store_cookie(received_cookies, key, value, nullptr, 0, 0);
}

const char *vesk_http_data_processor_oline::find_received_cookie(const char *key) const
{
    const vesk_http_cookie *cookie = find_cookie(received_cookies, key);
    // nullptr when no cookie has the key; an empty value comes back as an empty string.
    return cookie != nullptr ? cookie->value : nullptr;
}

const char *vesk_http_data_processor_oline::find_outgoing_cookie(const char *key) const
{
    const vesk_http_cookie *cookie = find_cookie(outgoing_cookies, key);
    return cookie != nullptr ? cookie->value : nullptr;
}

int vesk_http_data_processor_oline::remove_received_cookie(const char *key)
{
    vesk_http_cookie *found = find_cookie(received_cookies, key);
    if (found == nullptr)
        return 0;
    // found is known to be in the list. Walking the link pointers unlinks it whether it is the
    // head or not.
    for (vesk_http_cookie **link = &received_cookies; *link != nullptr; link = &(*link)->next) {
        if (*link == found) {
            *link = found->next;
            delete found;
            return 1;
        }
    }
    return 0;
}

int vesk_http_data_processor_oline::parse_cookie_header(const char *value)
{
    if (value == nullptr)
        return 0;
    // Only items whose name begins with cookie_prefix (ASCII case ignored) are stored, under the
    // name without the prefix; an empty prefix takes every item.
    int prefix_length = static_cast<int>(std::strlen(cookie_prefix));
    int stored = 0;
    const char *p = value;
    for (;;) {
        // Items are split at ';' and at blanks or line feeds, so a value holding a space ends at
        // that space.
        while (*p == ';' || is_separator(*p))
            ++p;
        if (*p == '\0')
            break;
        const char *item = p;
        while (*p != '\0' && *p != ';' && !is_separator(*p))
            ++p;
        const char *item_end = p;
        const char *equals = static_cast<const char *>(std::memchr(item, '=', item_end - item));
        // An item without '=' is stored with an empty value, and a value may hold further '='
        // characters. Example with prefix "s_": "s_id=7; other=1; S_x" stores id with "7" and x
        // with an empty value.
        const char *name_end = equals != nullptr ? equals : item_end;
        int name_length = static_cast<int>(name_end - item);
        if (name_length < prefix_length)
            continue;
        bool prefixed = true;
        for (int i = 0; i < prefix_length && prefixed; ++i)
            prefixed = lower_ascii(item[i]) == lower_ascii(cookie_prefix[i]);
        if (!prefixed)
            continue;
        // One byte more than a cookie holds: a name or value too long is
        // still too long after the copy, and its setter refuses it.
        char name[sizeof(vesk_http_cookie{}.key) + 1];
        char text[sizeof(vesk_http_cookie{}.value) + 1];
        copy_span(name, sizeof name, item + prefix_length, name_end);
        copy_span(text, sizeof text, equals != nullptr ? equals + 1 : item_end, item_end);
        if (add_received_cookie(name, text))
            ++stored;
    }
    // Returns how many items were stored; refused items are skipped with no report beyond the
    // setters' own.
    return stored;
}
