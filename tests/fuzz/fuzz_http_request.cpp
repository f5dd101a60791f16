// Arbitrary bytes as requests arriving at the server end of the HTTP message
// processor. The first byte picks the options, the next two the offset at
// which the rest is split into two feeds. Each complete request is answered
// (echoing its path as a redirect target and its received cookies as
// outgoing ones). The processor must keep its texts and lists in bounds,
// hand out body bytes only from inside the block being fed and never more
// than an announced Content-Length allows, stay finished after rejecting a
// request, and queue only well-formed lines: every CR followed by LF and
// every LF preceded by CR, whatever the request held.
#include "fuzz_http_common.h"

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using fuzz::check;

struct observer : fuzz::body_watch {
    int answer_kind = 0;
    int answer_left = 0;
    bool request = false;  // the message being received is a request
};

observer &of(void *user_data)
{
    return *static_cast<observer *>(user_data);
}

void check_text(const char *text, size_t size)
{
    check(std::memchr(text, '\0', size) != nullptr);
}

int count_cookies(const vesk_http_cookie *cookie)
{
    int count = 0;
    for (; cookie != nullptr; cookie = cookie->next) {
        check_text(cookie->key, sizeof cookie->key);
        check_text(cookie->value, sizeof cookie->value);
        check_text(cookie->domain, sizeof cookie->domain);
        ++count;
    }
    return count;
}

int on_received(vesk_http_data_processor_oline *p, void *user_data)
{
    observer &o = of(user_data);
    // A processor that has not yet seen a request also takes a response (as
    // a client that sent nothing would); only requests are checked here.
    o.request = p->status_code == 0;
    if (o.request)
        check(p->received_method[0] != '\0');
    check_text(p->received_method, sizeof p->received_method);
    check_text(p->path, sizeof p->path);
    check_text(p->query, sizeof p->query);
    check_text(p->host, sizeof p->host);
    check(count_cookies(p->received_cookies) <= vesk_http_data_processor_oline::most_received_cookies);
    o.in_message = true;
    o.length_known = o.request && !p->chunked_body && p->content_length >= 0;
    o.allowed = p->content_length;
    o.received = 0;
    ++o.messages;
    return 1;
}

int on_data(vesk_http_data_processor_oline *p, void *user_data, const char *data, int length)
{
    fuzz::check_body_piece(of(user_data), p, data, length);
    return 1;
}

int on_complete(vesk_http_data_processor_oline *p, void *user_data)
{
    observer &o = of(user_data);
    check(o.in_message);
    if (o.length_known)
        check(o.received == o.allowed);
    o.in_message = false;
    ++o.completions;
    if (!o.request)
        return 1;
    // Echo what came in: cookies back as outgoing ones, the path as a target.
    for (const vesk_http_cookie *c = p->received_cookies; c != nullptr; c = c->next)
        p->set_cookie(c->key, c->value, p->host, 60, c->next == nullptr);
    switch (o.answer_kind) {
    case 0:
        o.answer_left = 2;
        p->send_response(200, http_content_text_plain, 2, p->path);
        break;
    case 1:
        o.answer_left = 3;
        p->send_response(200, http_content_json, -1, p->query);
        p->finish_message();
        break;
    case 2:
        p->send_response_301(p->path);
        break;
    default:
        p->send_response_415(p->host);
        break;
    }
    return 1;
}

int give_body(vesk_http_data_processor_oline *, void *user_data, char *buffer, int maximum)
{
    observer &o = of(user_data);
    if (o.answer_left <= 0)
        return -1;
    int count = o.answer_left < maximum ? o.answer_left : maximum;
    std::memset(buffer, 'k', count);
    o.answer_left -= count;
    return count;
}

void on_close(vesk_http_data_processor_oline *, void *)
{
}

// Every CR of the answer is followed by LF, every LF preceded by CR.
void check_line_ends(const std::string &sent)
{
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\r')
            check(i + 1 < sent.size() && sent[i + 1] == '\n');
        if (sent[i] == '\n')
            check(i > 0 && sent[i - 1] == '\r');
    }
}

std::string drain(vesk_http_data_processor_oline &p)
{
    std::string sent;
    char buffer[1024];
    for (int n; (n = p.get_tx_data(buffer, sizeof buffer)) > 0;)
        sent.append(buffer, n);
    return sent;
}

int feed(vesk_http_data_processor_oline &p, observer &o, const uint8_t *data, size_t size)
{
    if (size == 0)
        return 1;
    o.block = reinterpret_cast<const char *>(data);
    o.block_length = static_cast<int>(size);
    bool was_finished = p.finished != 0;
    int messages = o.messages;
    int result = p.process_received_data(o.block, o.block_length);
    check(result == 1 || result == 0 || result == -1);
    if (result == 0)
        check(p.finished == 1);
    if (was_finished)
        check(o.messages == messages);
    fuzz::check_line_bounds(p);
    check(count_cookies(p.received_cookies) <= vesk_http_data_processor_oline::most_received_cookies);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    debug_level = 0;  // bad input is the normal case here; keep the log quiet
    fuzz::split_input input;
    if (!fuzz::take_split_input(data, size, input))
        return 0;
    const uint8_t options = input.options;

    vesk_http_data_processor_oline p;
    observer o;
    o.answer_kind = options & 3;
    p.user_data = &o;
    p.message_received = on_received;
    p.content_data_received = on_data;
    p.message_complete = on_complete;
    p.close_connection = on_close;
    p.content_body_get_tx_data = give_body;
    p.http_1_0_mode = (options & 4) ? 1 : 0;
    p.allow_chunked_tx = (options & 8) ? 1 : 0;
    if (options & 16)
        check(p.set_cookie_prefix("p_") == 1);

    std::string sent;
    int result = feed(p, o, input.data, input.split);
    sent += drain(p);
    if (result != -1 && !p.failed)
        result = feed(p, o, input.data + input.split, input.size - input.split);
    sent += drain(p);
    check_line_ends(sent);
    check(o.completions <= o.messages);
    if (p.finished) {
        // Finished for good: what comes is ignored, and once the answer is
        // out the processor has failed.
        check(p.failed == 1);
        check(p.process_received_data("GET / HTTP/1.1\r\n\r\n", 18) == -1);
    }
    return 0;
}
