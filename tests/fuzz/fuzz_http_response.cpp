// Arbitrary bytes as the answer to a request of the HTTP message processor.
// The first byte picks the request (GET or HEAD) and the options, the next two
// the offset at which the rest is split into two feeds. The processor must
// hand out body bytes only from inside the block being fed, never more than
// an announced Content-Length allows, none at all for a message that has no
// body, and keep its bounds; a failed processor must stay failed.
#include "fuzz_http_common.h"

#include "support/env/debug_log.h"
#include "support/http/http_processor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using fuzz::check;

// What the callbacks have seen of the current message.
struct observer : fuzz::body_watch {
    bool head_request = false;
    bool no_body = false;  // status or request method rule the body out
};

observer &of(void *user_data)
{
    return *static_cast<observer *>(user_data);
}

int on_received(vesk_http_data_processor_oline *p, void *user_data)
{
    observer &o = of(user_data);
    check(p->status_code > 0);
    check(p->content_length >= -1);
    int status = p->status_code;
    o.in_message = true;
    o.no_body = o.head_request || (status >= 100 && status <= 199) || status == 204 || status == 304;
    o.length_known = !p->chunked_body && p->content_length >= 0;
    o.allowed = p->content_length;
    o.received = 0;
    ++o.messages;
    return 1;
}

int on_data(vesk_http_data_processor_oline *p, void *user_data, const char *data, int length)
{
    observer &o = of(user_data);
    check(!o.no_body);
    fuzz::check_body_piece(o, p, data, length);
    return 1;
}

int on_complete(vesk_http_data_processor_oline *p, void *user_data)
{
    observer &o = of(user_data);
    check(o.in_message);
    if (o.length_known && !o.no_body)
        check(o.received == o.allowed);
    check(p->in_body == 0);
    o.in_message = false;
    ++o.completions;
    return 1;
}

void on_close(vesk_http_data_processor_oline *, void *)
{
}

int feed(vesk_http_data_processor_oline &p, observer &o, const uint8_t *data, size_t size)
{
    if (size == 0)
        return 1;
    o.block = reinterpret_cast<const char *>(data);
    o.block_length = static_cast<int>(size);
    int result = p.process_received_data(o.block, o.block_length);
    check(result == 1 || result == -1);
    fuzz::check_line_bounds(p);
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
    o.head_request = (options & 1) != 0;
    p.user_data = &o;
    p.message_received = on_received;
    p.content_data_received = on_data;
    p.message_complete = on_complete;
    p.close_connection = on_close;
    p.want_close = (options & 2) ? 1 : 0;
    p.http_1_0_mode = (options & 4) ? 1 : 0;
    int started = o.head_request ? p.start_http_HEAD("fuzz.example", "/a b")
                                 : p.start_http_GET("fuzz.example", "/a b");
    check(started == 1);
    char sent[512];
    while (p.get_tx_data(sent, sizeof sent) > 0) {
    }

    int result = feed(p, o, input.data, input.split);
    if (result == 1)
        result = feed(p, o, input.data + input.split, input.size - input.split);
    check(o.completions <= o.messages);
    if (p.failed) {
        // Failed for good.
        check(p.process_received_data("x", 1) == -1);
        check(p.start_http_GET("fuzz.example", "/") == 0);
    }
    return 0;
}
