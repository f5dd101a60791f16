// First-in, first-out byte queue for socket data, in 4072-byte buffers that
// one locked, process-wide pool recycles. A queue belongs to one thread at a
// time and owns its buffers until it hands them back; the pool never frees.
#pragma once

#include "support/env/text_buffer.h"

// One buffer of a queue, or of the pool when released.
// Invariants: 0 <= read_position <= length <= data_size; the buffer is full
// when length == data_size; next links the queue (or the pool) and is null at
// the tail.
struct private_socket_queue_buffer {
    // 4072 bytes of data plus the three fields make a 4088-byte block, which
    // with the allocator's own header fills a 4096-byte page share.
    static constexpr int data_size = 4072;

    int length;                         // bytes written into data
    int read_position;                  // bytes of data already taken
    private_socket_queue_buffer *next;  // the buffer after this one
    char data[data_size];

    // Takes the first pooled buffer, or allocates one when the pool is empty.
    // Returns it with length 0, read_position 0, next null and data[0] == 0;
    // nullptr when no memory could be had. Any thread may call it.
    static private_socket_queue_buffer *get_buffer();

    // Puts buffer (its next pointer is overwritten) at the front of the pool;
    // a null buffer is ignored. Any thread may call it.
    static void release_buffer(private_socket_queue_buffer *buffer);
};

// Bytes are appended at the tail and taken from the head, as blocks or as
// lines, or copied out as text without being taken.
// Invariants: every buffer except the last is full; the unread bytes of head
// start at its read_position and all other buffers are unread; write_buffer
// is the last buffer when that one is not full, else null; tail is the last
// buffer (null without buffers); buffer_count counts the list.
class vesk_socket_data_queue {
public:
    // An empty queue that may hold up to max_buffers buffers (0 or less: no
    // limit).
    explicit vesk_socket_data_queue(int max_buffers = -1);
    // Hands any buffers still held back to the pool.
    ~vesk_socket_data_queue();
    vesk_socket_data_queue(const vesk_socket_data_queue &) = delete;
    vesk_socket_data_queue &operator=(const vesk_socket_data_queue &) = delete;

    // Appends a fresh buffer at the tail and makes it the write_buffer.
    // Returns 1; 0 when max_buffers is reached (limit_reached is set) or no
    // buffer could be had (reported).
    int try_create_new_buffer();

    // Appends one byte. Returns 1 stored, 0 refused (no buffer obtainable).
    int put_char(char byte);
    // Appends count bytes from data. Returns the number stored, which is
    // short of count when a buffer was refused; 0 for null data or count <= 0.
    int put_bytes(const char *data, int count);
    // Appends the characters of a NUL-terminated text (not the NUL). Returns
    // the number stored, short when a buffer was refused; 0 for a null text.
    int put_string(const char *text);

    // Moves up to size unread bytes into destination (no terminator).
    // Returns the number moved, 0 when nothing is queued (or destination is
    // null or size < 1).
    int read_block(char *destination, int size);

    // Takes one line into text: the bytes up to the next '\n', which is taken
    // but not stored; '\r' is an ordinary byte. Stops early, leaving the rest
    // queued, when text holds 5999 characters (reported) or the queued bytes
    // end (a partial line). Returns the number of bytes stored; 0 for an empty
    // line and for an empty queue, which leaves text untouched.
    int get_line(text_buffer &text);

    // Copies every unread byte into text, leaving the queue as it is.
    // Returns 1 when all were copied; 0 when a zero byte stopped the copy or
    // text filled up at 5999 characters (both reported). A queue without
    // buffers gives 1 and one whose only buffer is read out gives 0; both
    // leave text untouched.
    int copy_text_without_remove(text_buffer &text);

    // 1 when no unread byte is queued, else 0.
    int is_empty() const;
    // The number of unread bytes (at most INT32_MAX).
    int get_data_length() const;
    // Bytes that may still be appended under max_buffers: max_buffers * 4072
    // less the bytes written into the buffers held (read or not); -1 when
    // there is no limit; 0 (reported) should the held bytes exceed the limit.
    int get_remaining_space() const;

    // Hands every buffer to the pool; the queue is then empty and has no
    // buffers. max_buffers is kept.
    void clear();

    private_socket_queue_buffer *head;          // first buffer, null when none
    private_socket_queue_buffer *write_buffer;  // receives appended bytes; null when none or full
    int max_buffers;                            // most buffers held; 0 or less: no limit
    int buffer_count;                           // buffers in the list
    int limit_reached;                          // 1 when a buffer was refused by max_buffers
    private_socket_queue_buffer *tail;          // last buffer, so appending never walks the list

private:
    // 1 when head exists and all its bytes have been taken.
    bool head_read_out() const;
    // Unlinks a used-up full head and hands it to the pool.
    void remove_head();
    // Reports the broken-invariant case of head read out while more buffers
    // follow, with the given message.
    void report_if_followed(const char *message) const;
    // Makes the next unread byte reachable at head: removes a used-up full
    // head. Returns the unread bytes available at head, 0 when none; then
    // reports more_buffers_message if a used-up head has a successor.
    int head_available(const char *more_buffers_message);
};
