// Socket descriptor operations, waits and host name resolution.
#include "support/net/network_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/env/debug_log.h"
#include "support/env/text_buffer.h"

namespace {

// Area number of this module in debug_report calls.
constexpr int network_area = 1;

// fcntl(F_GETFL), then F_SETFL with O_NONBLOCK set or cleared. 1 on success,
// 0 when F_SETFL fails. A failed F_GETFL is not checked: F_SETFL then fails on
// the same descriptor.
int change_nonblocking_flag(int descriptor, bool nonblocking)
{
    int flags = fcntl(descriptor, F_GETFL);
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(descriptor, F_SETFL, flags) == -1 ? 0 : 1;
}

int set_int_option(int descriptor, int level, int option)
{
    int on = 1;
    return setsockopt(descriptor, level, option, &on, sizeof on) == 0 ? 1 : 0;
}

// The poll() events that stand for select()'s three sets.
short poll_events(int want_read, int want_write, int want_error)
{
    short events = 0;
    if (want_read)
        events |= POLLIN;
    if (want_write)
        events |= POLLOUT;
    if (want_error)
        events |= POLLPRI;
    return events;
}

// select() counts a descriptor readable on data, end of stream (hang-up) or
// a pending error; writable on buffer space or a pending error; and puts only
// out-of-band data in its error set. The same rules over poll()'s result.
void fill_ready(short revents, int want_read, int want_write, int want_error,
                vesk_network_ready &ready)
{
    ready.readable = want_read && (revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
    ready.writable = want_write && (revents & (POLLOUT | POLLERR)) ? 1 : 0;
    ready.exceptional = want_error && (revents & POLLPRI) ? 1 : 0;
}

// Counts of characters in a dotted quad candidate.
struct dotted_quad_counts {
    int dots = 0;
    int digits = 0;
};

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number of value 0..255 starts at text.
bool starts_with_octet(const char *text)
{
    int32_t value = 0;
    return parse_int_word(text, &value) && value >= 0 && value <= 255;
}

// Counts dots and digits; false when another character appears or a dot is
// not followed by a number 0..255.
bool count_dotted_quad(const char *text, dotted_quad_counts &counts)
{
    for (const char *position = text; *position != '\0'; ++position) {
        if (is_decimal_digit(*position)) {
            counts.digits++;
        } else if (*position == '.') {
            counts.dots++;
            if (!is_decimal_digit(position[1]) || !starts_with_octet(position + 1))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// The address of a text that vesk_is_dotted_quad accepted, each part read as
// the decimal number the check saw (inet_addr would read a leading zero as
// octal, and "09" as no address at all).
in_addr_t dotted_quad_address(const char *text)
{
    uint32_t address = 0;
    const char *part = text;
    for (int index = 0; index < 4; ++index) {
        int32_t value = 0;
        parse_int_word(part, &value);
        address = (address << 8) | static_cast<uint32_t>(value);
        part = std::strchr(part, '.');
        if (part == nullptr)
            break;
        part++;
    }
    return htonl(address);
}

// getaddrinfo for IPv4 only; copies the first result's address.
int resolve_by_name(const char *host, vesk_ipv4_address &address)
{
    vesk_network_startup();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0)
        return 0;
    const struct sockaddr_in *first = reinterpret_cast<const struct sockaddr_in *>(results->ai_addr);
    address.sin_family = AF_INET;
    address.sin_addr = first->sin_addr;
    freeaddrinfo(results);
    return 1;
}

} // namespace

int vesk_network_socket::create()
{
    descriptor = socket(AF_INET, SOCK_STREAM, 0);
    return descriptor == -1 ? 0 : 1;
}

int vesk_network_socket::connect(const vesk_ipv4_address &address)
{
    if (::connect(descriptor, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0)
        return 0;
    return vesk_network_error_from_errno();
}

int vesk_network_socket::read(void *buffer, int size)
{
    if (size < 0)  // would become a huge size_t: refuse instead of overrunning buffer
        return network_error_bad_argument;
    ssize_t count = ::read(descriptor, buffer, static_cast<size_t>(size));
    if (count < 0)
        return vesk_network_error_from_errno();
    return static_cast<int>(count);
}

int vesk_network_socket::write(const void *data, int length)
{
    if (length < 0)
        return network_error_bad_argument;
    ssize_t count = ::write(descriptor, data, static_cast<size_t>(length));
    if (count < 0)
        return vesk_network_error_from_errno();
    return static_cast<int>(count);
}

void vesk_network_socket::close()
{
    if (descriptor == -1)
        return;
    ::close(descriptor);
    descriptor = -1;
}

int vesk_network_socket::set_blocking()
{
    if (change_nonblocking_flag(descriptor, false))
        return 1;
    debug_report("Error in vesk_network_socket::set_blocking(), setting blocking mode failed.",
                 debug_category_error, network_area);
    return 0;
}

int vesk_network_socket::set_nonblocking()
{
    if (change_nonblocking_flag(descriptor, true))
        return 1;
    debug_report("Error in vesk_network_socket::set_nonblocking(), setting nonblocking mode failed.",
                 debug_category_error, network_area);
    return 0;
}

void vesk_network_socket::shutdown()
{
    if (descriptor != -1)
        ::shutdown(descriptor, SHUT_RDWR);
}

int vesk_network_socket::set_no_delay()
{
    return set_int_option(descriptor, IPPROTO_TCP, TCP_NODELAY);
}

int vesk_network_socket::set_reuse_address()
{
    return set_int_option(descriptor, SOL_SOCKET, SO_REUSEADDR);
}

int vesk_network_socket::bind(const vesk_ipv4_address &address)
{
    return ::bind(descriptor, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0
               ? 1
               : 0;
}

int vesk_network_socket::listen()
{
    return ::listen(descriptor, 3) == 0 ? 1 : 0;
}

int vesk_network_socket::accept(vesk_network_socket &accepted)
{
    int new_descriptor = ::accept(descriptor, nullptr, nullptr);
    if (new_descriptor == -1)
        return vesk_network_error_from_errno();
    accepted.descriptor = new_descriptor;
    return 1;
}

int vesk_network_select(int descriptor_count, fd_set *read_set, fd_set *write_set,
                        fd_set *error_set, struct timeval *timeout)
{
    int count = select(descriptor_count, read_set, write_set, error_set, timeout);
    if (count < 0)
        return vesk_network_error_from_errno();
    return count;
}

int vesk_network_wait(int descriptor, int want_read, int want_write, int want_error,
                      int timeout_ms, vesk_network_ready &ready)
{
    ready = vesk_network_ready();
    // poll() ignores a negative descriptor where select() refuses it.
    if (descriptor < 0) {
        errno = EBADF;
        return vesk_network_error_from_errno();
    }
    struct pollfd entry;
    entry.fd = descriptor;
    entry.events = poll_events(want_read, want_write, want_error);
    entry.revents = 0;
    int count = poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (count < 0)
        return vesk_network_error_from_errno();
    if (count == 0)
        return 0;
    if (entry.revents & POLLNVAL) {  // select() fails with EBADF here
        errno = EBADF;
        return vesk_network_error_from_errno();
    }
    fill_ready(entry.revents, want_read, want_write, want_error, ready);
    return ready.readable + ready.writable + ready.exceptional;
}

void vesk_network_startup()
{
}

int vesk_resolve_host(const char *host, vesk_ipv4_address &address)
{
    if (host == nullptr)
        return 0;
    if (vesk_is_dotted_quad(host)) {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = dotted_quad_address(host);
        return 1;
    }
    return resolve_by_name(host, address);
}

int vesk_is_dotted_quad(const char *text)
{
    if (text == nullptr || text[0] == '\0' || !starts_with_octet(text))
        return 0;
    dotted_quad_counts counts;
    if (!count_dotted_quad(text, counts))
        return 0;
    return counts.dots == 3 && counts.digits >= 4 && counts.digits <= 12 ? 1 : 0;
}
