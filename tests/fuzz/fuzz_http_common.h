// Pieces shared by the fuzzers of the HTTP message processor: the check that
// aborts, the input layout (options byte, two bytes choosing where the rest
// splits into two feeds), and the bounds every message body must keep.
#pragma once

#include "support/http/http_processor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// data[0] is the options, data[1..2] choose the split, the rest is fed.
struct split_input {
    uint8_t options = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t split = 0;  // the first feed is data[0, split), the second the rest
};

// False for inputs too short to hold the header or longer than 1 MiB.
inline bool take_split_input(const uint8_t *data, size_t size, split_input &input)
{
    if (size < 3 || size > (1 << 20))
        return false;
    input.options = data[0];
    const size_t offset_choice = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    input.data = data + 3;
    input.size = size - 3;
    input.split = input.size == 0 ? 0 : offset_choice % (input.size + 1);
    return true;
}

// What the callbacks have seen of the current message's body.
struct body_watch {
    const char *block = nullptr;  // the block being fed
    int block_length = 0;
    bool in_message = false;      // message_received came, message_complete not yet
    bool length_known = false;    // the body is framed by content_length
    int64_t allowed = 0;
    int64_t received = 0;
    int messages = 0;
    int completions = 0;
};

// A body piece lies inside the block being fed, within a message, and no
// further than an announced length allows.
inline void check_body_piece(body_watch &w, const vesk_http_data_processor_oline *p, const char *data, int length)
{
    check(w.in_message);
    check(length > 0);
    check(data >= w.block && data + length <= w.block + w.block_length);
    w.received += length;
    if (w.length_known)
        check(w.received <= w.allowed);
    check(p->in_body == 1);
}

// The line being assembled and the first line stay within their buffers.
inline void check_line_bounds(const vesk_http_data_processor_oline &p)
{
    check(p.line_buffer.length >= 0 && p.line_buffer.length <= text_buffer::capacity - 1);
    check(p.first_line.length >= 0 && p.first_line.length <= text_buffer::capacity);
}

} // namespace fuzz
