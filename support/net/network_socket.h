// IPv4 socket plumbing: a thin wrapper over one socket descriptor, waits and
// host name resolution. No shared state: a wrapper is used by one thread at a
// time, and whoever holds its descriptor closes it (it never closes itself).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/select.h>

#include "support/net/network_error.h"

// The system's 16-byte IPv4 socket address: family, port and address (both in
// network byte order) and 8 zero bytes. Resolution fills family and address;
// a connect fills the port.
typedef struct sockaddr_in vesk_ipv4_address;
static_assert(sizeof(vesk_ipv4_address) == 16, "IPv4 socket address must be 16 bytes");

// One socket descriptor; -1 means closed. Copying copies the number, not the
// socket: exactly one holder may close it.
class vesk_network_socket {
public:
    // socket(AF_INET, SOCK_STREAM, 0) into this wrapper. 1 on success; 0 when
    // the call fails (the wrapper then holds -1). Whatever the wrapper held
    // before is replaced, not closed.
    int create();

    // connect() to a 16-byte address. 0 when connected, else the mapped error
    // code (-31 for a non-blocking connect under way, -40 refused, ...).
    int connect(const vesk_ipv4_address &address);

    // One read() of up to size bytes. The byte count (0 at the end of the
    // stream), or the mapped error code (-30 would block, -11 for a closed
    // wrapper or a negative size, ...).
    int read(void *buffer, int size);

    // One write() of up to length bytes. The byte count, or the mapped error
    // code (-30 would block, -20 broken pipe, -21 reset, ...).
    int write(const void *data, int length);

    // close() the descriptor unless it is -1; the wrapper holds -1 afterwards.
    void close();

    // Clear or set O_NONBLOCK. 1 on success; 0 (reported) when F_SETFL fails.
    int set_blocking();
    int set_nonblocking();

    // shutdown(SHUT_RDWR) unless the descriptor is -1. The descriptor stays
    // open.
    void shutdown();

    // TCP_NODELAY and SO_REUSEADDR on. 1 on success, else 0.
    int set_no_delay();
    int set_reuse_address();

    // bind() to an address; listen() with a backlog of 3. 1 on success, else 0.
    int bind(const vesk_ipv4_address &address);
    int listen();

    // accept() a pending connection into accepted, which should hold -1 (what
    // it held is replaced, not closed). 1 on success, else the mapped error
    // code (accepted unchanged). The caller owns the accepted descriptor.
    int accept(vesk_network_socket &accepted);

    int32_t descriptor = -1;
};

// select() over descriptor sets, timeout null to wait without limit. The
// count of set bits, or the mapped error code when select() fails. Only for
// descriptors below FD_SETSIZE (1024); see vesk_network_wait for any other.
int vesk_network_select(int descriptor_count, fd_set *read_set, fd_set *write_set,
                        fd_set *error_set, struct timeval *timeout);

// What a wait found: membership of the descriptor in the read, write and
// error sets that select() would have reported.
struct vesk_network_ready {
    int readable = 0;
    int writable = 0;
    int exceptional = 0;  // out-of-band data, select()'s error set
};

// Waits with poll() on one descriptor of any number for what select() would
// report: readable (data, end of stream or a pending error), writable
// (buffer space or a pending error) and, when want_error, an exceptional
// condition. timeout_ms < 0 waits without limit, 0 only looks.
// Returns the count of conditions found (0 on time-out) with ready filled, or
// the mapped error code: -11 for a descriptor that is not open, -32 when a
// signal interrupted the wait.
int vesk_network_wait(int descriptor, int want_read, int want_write, int want_error,
                      int timeout_ms, vesk_network_ready &ready);

// Start-up of the socket layer; nothing to do on this platform.
void vesk_network_startup();

// Resolves host (a dotted quad, or a name through getaddrinfo, IPv4 only)
// into address's family and address; its port and other bytes are left as
// they are. 1 on success, 0 on failure (no message; a null host fails).
int vesk_resolve_host(const char *host, vesk_ipv4_address &address);

// True (1) when text is four decimal numbers 0..255 joined by exactly three
// dots, with 4 to 12 digits in all and nothing else; else 0 (also for null).
int vesk_is_dotted_quad(const char *text);
