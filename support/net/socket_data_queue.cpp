// The socket data queue and its process-wide pool of buffers.
#include "support/net/socket_data_queue.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "support/env/debug_log.h"

namespace {

// Area number of this module in debug_report calls.
constexpr int queue_area = 1;

// Every fullness check below compares against this size: a buffer is full when its length reaches
// it, and used up when its read_position reaches it.
constexpr int buffer_size = private_socket_queue_buffer::data_size;

// Released buffers, linked through next; the newest first. Every queue of the
// process draws from it, whatever thread it runs on, hence the lock.
private_socket_queue_buffer *buffer_pool = nullptr;
// Held only to pop or push one pointer; the allocation in get_buffer runs after the lock is
// released.
std::mutex buffer_pool_lock;

void report(const char *message)
{
    debug_report(message, debug_category_library, queue_area);
}

int smaller(int a, int b)
{
    return a < b ? a : b;
}

int clamp_to_int(int64_t value)
{
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Appends count bytes (any value, NUL included) to text, as far as it has room
// for: a text_buffer holds at most 5999 characters.
void append_bytes(text_buffer &text, const char *bytes, int count)
{
    // One place is kept for the terminator: with length 5990, room is 9, so a count of 20 appends
    // 9 bytes and the NUL lands at position 5999.
    int room = text_buffer::capacity - 1 - text.length;
    int taken = smaller(count, room);
    if (taken <= 0)
        return;
    std::memcpy(text.text + text.length, bytes, taken);
    text.length += taken;
    text.text[text.length] = '\0';
}

// Characters text may still take before it holds 5999.
int text_room(const text_buffer &text)
{
    return text_buffer::capacity - 1 - text.length;
}

} // namespace

// ---- the pool ----

private_socket_queue_buffer *private_socket_queue_buffer::get_buffer()
{
    private_socket_queue_buffer *buffer = nullptr;
    {
        std::lock_guard<std::mutex> guard(buffer_pool_lock);
        // Takes the front of the pool; a new allocation below happens only when the pool was
        // empty.
        buffer = buffer_pool;
        if (buffer)
            buffer_pool = buffer->next;
    }
    if (!buffer)
        buffer = new (std::nothrow) private_socket_queue_buffer;
    if (!buffer)
        return nullptr;
    // A pooled buffer still holds its old counts and link, so every field a queue relies on is
    // reset, whether the buffer was pooled or new.
    buffer->length = 0;
    buffer->read_position = 0;
    buffer->next = nullptr;
    buffer->data[0] = 0;
    return buffer;
}

void private_socket_queue_buffer::release_buffer(private_socket_queue_buffer *buffer)
{
    if (!buffer)
        return;
    // The buffer is pushed, not freed, so memory obtained for buffers stays with the pool.
    std::lock_guard<std::mutex> guard(buffer_pool_lock);
    buffer->next = buffer_pool;
    buffer_pool = buffer;
}

// ---- the queue ----

vesk_socket_data_queue::vesk_socket_data_queue(int max_buffers)
    : head(nullptr), write_buffer(nullptr), max_buffers(max_buffers), buffer_count(0),
      limit_reached(0), tail(nullptr)
{
}

vesk_socket_data_queue::~vesk_socket_data_queue()
{
    clear();
}

int vesk_socket_data_queue::try_create_new_buffer()
{
    // Example: with max_buffers 2 and two buffers held, a third is refused and limit_reached is
    // set. remove_head and clear reset it once a buffer goes.
    if (max_buffers > 0 && buffer_count >= max_buffers) {
        limit_reached = 1;
        return 0;
    }
    private_socket_queue_buffer *buffer = private_socket_queue_buffer::get_buffer();
    if (!buffer) {
        debug_report("Error in vesk_socket_data_queue::try_create_new_buffer(), memory allocation "
                     "fail in private_socket_queue_buffer::get_buffer().",
                     debug_category_resource, queue_area);
        return 0;
    }
    // Only reached when write_buffer is null, which means the last buffer is full or there is
    // none, so the new buffer becomes both the tail and the write target.
    write_buffer = buffer;
    limit_reached = 0;
    if (tail)
        tail->next = buffer;
    else
        head = buffer;
    tail = buffer;
    ++buffer_count;
    return 1;
}

int vesk_socket_data_queue::put_char(char byte)
{
    return put_bytes(&byte, 1);
}

int vesk_socket_data_queue::put_bytes(const char *data, int count)
{
    if (!data)
        return 0;
    int stored = 0;
    // A count of 0 or less skips the loop. Example: 5000 bytes into an empty queue fill one buffer
    // with 4072 bytes, drop write_buffer, and a second buffer takes the other 928.
    while (stored < count) {
        // A refused buffer ends the copy early; the bytes already stored stay queued, and the
        // short count tells the caller how many were stored.
        if (!write_buffer && !try_create_new_buffer())
            break;
        int taken = smaller(buffer_size - write_buffer->length, count - stored);
        std::memcpy(write_buffer->data + write_buffer->length, data + stored, taken);
        write_buffer->length += taken;
        stored += taken;
        // A full buffer takes no more; the next byte starts a new one.
        if (write_buffer->length == buffer_size)
            write_buffer = nullptr;
    }
    return stored;
}

int vesk_socket_data_queue::put_string(const char *text)
{
    if (!text)
        return 0;
    size_t length = std::strlen(text);
    // A text longer than INT_MAX is cut to INT_MAX bytes, because put_bytes counts in int.
    return put_bytes(text, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}

bool vesk_socket_data_queue::head_read_out() const
{
    return head && head->read_position >= head->length;
}

void vesk_socket_data_queue::remove_head()
{
    private_socket_queue_buffer *used = head;
    head = used->next;
    // Clearing write_buffer and tail when they are the removed buffer keeps them from pointing
    // into the pool.
    if (write_buffer == used)
        write_buffer = nullptr;
    if (tail == used)
        tail = nullptr;
    private_socket_queue_buffer::release_buffer(used);
    --buffer_count;
    // One buffer fewer frees a place under max_buffers, so an earlier refusal no longer holds.
    limit_reached = 0;
}

void vesk_socket_data_queue::report_if_followed(const char *message) const
{
    if (head && head->next)
        report(message);
}

int vesk_socket_data_queue::head_available(const char *more_buffers_message)
{
    if (!head)
        return 0;
    // Only a full head is dropped: a read-out head that is not full is also the write buffer and
    // may still take bytes, so it stays.
    if (head->read_position >= head->length && head->length == buffer_size)
        remove_head();
    if (!head)
        return 0;
    int available = head->length - head->read_position;
    // A read-out head that is not full should be the last buffer; if another buffer follows it,
    // the invariants are broken, hence the report.
    if (available <= 0)
        report_if_followed(more_buffers_message);
    return available;
}

int vesk_socket_data_queue::read_block(char *destination, int size)
{
    if (!head)
        return 0;
    // A single read-out head returns 0 quietly; the report comes only when more buffers follow it.
    if (head_read_out()) {
        report_if_followed("Warning in vesk_socket_data_queue::read_block(), top buffer empty in "
                           "list of other buffers.");
        return 0;
    }
    if (!destination)
        return 0;
    int moved = 0;
    // A size below 1 skips the loop and gives 0. Bytes are copied buffer by buffer, and a head
    // used up at 4072 is handed back at once, so the next pass reads from the following buffer.
    while (moved < size) {
        int available = head_available("Warning in vesk_socket_data_queue::read_block(), more "
                                       "buffers in list than expected.");
        if (available <= 0)
            break;
        int taken = smaller(available, size - moved);
        std::memcpy(destination + moved, head->data + head->read_position, taken);
        head->read_position += taken;
        moved += taken;
        if (head->read_position == buffer_size)
            remove_head();
    }
    return moved;
}

int vesk_socket_data_queue::get_line(text_buffer &text)
{
    if (!head)
        return 0;
    if (head_read_out()) {
        report_if_followed("Warning in vesk_socket_data_queue::get_line(), top buffer empty in "
                           "list of other buffers.");
        return 0;
    }
    // text is cleared only after the empty-queue checks, which is why an empty queue leaves it
    // untouched.
    text.reset();
    for (;;) {
        int available = head_available("Warning in vesk_socket_data_queue::get_line(), more "
                                       "buffers in list than expected.");
        if (available <= 0)
            return text.length;
        // Look for the line end only as far as the text has room.
        int scanned = smaller(available, text_room(text));
        const char *start = head->data + head->read_position;
        const char *line_end = static_cast<const char *>(std::memchr(start, '\n', scanned));
        int taken = line_end ? static_cast<int>(line_end - start) : scanned;
        append_bytes(text, start, taken);
        // The newline is taken along with the line. Example: head holds a, b, newline, c, d from
        // position 0; taken is 2, text gets ab and read_position moves to 3.
        head->read_position += taken + (line_end ? 1 : 0);
        if (head->read_position == buffer_size)
            remove_head();
        if (line_end)
            return text.length;
        // A full text with no newline found ends the call; the rest of the line stays queued for
        // the next call.
        if (text_room(text) == 0) {
            report("Warning in vesk_socket_data_queue::get_line(), dest buffer full.");
            return text.length;
        }
    }
}

int vesk_socket_data_queue::copy_text_without_remove(text_buffer &text)
{
    // A queue without buffers returns 1 and leaves text untouched, because text is reset only
    // after the read-out check.
    if (!head)
        return 1;
    if (head_read_out()) {
        report_if_followed("Warning in vesk_socket_data_queue::copy_text_without_remove(), top "
                           "buffer empty in list of other buffers.");
        return 0;
    }
    text.reset();
    // The walk reads from each buffer's read_position and never moves it, so the queue stays the
    // same whatever the result.
    for (const private_socket_queue_buffer *buffer = head; buffer; buffer = buffer->next) {
        const char *start = buffer->data + buffer->read_position;
        int scanned = smaller(buffer->length - buffer->read_position, text_room(text));
        // The bytes before a zero byte are still appended before the copy stops.
        const char *zero = static_cast<const char *>(std::memchr(start, 0, scanned));
        append_bytes(text, start, zero ? static_cast<int>(zero - start) : scanned);
        if (zero) {
            report("Warning in vesk_socket_data_queue::copy_text_without_remove(), bailing on "
                   "data zero.");
            return 0;
        }
        if (text_room(text) == 0) {
            report("Warning in vesk_socket_data_queue::copy_text_without_remove(), dest buffer "
                   "full.");
            return 0;
        }
    }
    return 1;
}

int vesk_socket_data_queue::is_empty() const
{
    if (!head)
        return 1;
    // Only the last buffer can stay read out without being removed, so a read-out head with a
    // successor still counts as holding data.
    return (!head->next && head_read_out()) ? 1 : 0;
}

int vesk_socket_data_queue::get_data_length() const
{
    if (!head || head_read_out())
        return 0;
    // The sum is kept in 64 bits so that many buffers cannot overflow it; the result is then
    // clamped to INT_MAX.
    int64_t unread = 0;
    for (const private_socket_queue_buffer *buffer = head; buffer; buffer = buffer->next)
        unread += buffer->length - buffer->read_position;
    return clamp_to_int(unread);
}

int vesk_socket_data_queue::get_remaining_space() const
{
    if (max_buffers <= 0)
        return -1;
    int64_t held = 0;
    for (const private_socket_queue_buffer *buffer = head; buffer; buffer = buffer->next)
        held += buffer->length;
    // Example: max_buffers 3 with 5000 bytes written, read or not, gives 3 * 4072 - 5000 = 7216.
    int64_t space = static_cast<int64_t>(max_buffers) * buffer_size - held;
    if (space < 0) {
        report("Warning in vesk_socket_data_queue::get_remaining_space(), negative available "
               "space?");
        return 0;
    }
    return clamp_to_int(space);
}

void vesk_socket_data_queue::clear()
{
    // Buffers are handed back one at a time from the head; the loop ends with head null.
    while (head) {
        private_socket_queue_buffer *buffer = head;
        head = buffer->next;
        private_socket_queue_buffer::release_buffer(buffer);
    }
    write_buffer = nullptr;
    tail = nullptr;
    buffer_count = 0;
    limit_reached = 0;
}
