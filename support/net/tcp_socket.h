// An IPv4 TCP client connection (optionally TLS) with an explicit state
// machine, non-blocking operations and time-out-bounded blocking variants.
// One thread uses a socket at a time; it owns its descriptor and TLS object.
#pragma once

#include <openssl/types.h>

#include "support/net/network_socket.h"

// Connection states. They are bits: a connect is pending while bit 2 or 4 is
// set.
enum vesk_tcp_state {
    TCP_UNCONNECTED = 1,     // no connection; the descriptor is closed
    TCP_CONNECTING = 2,      // TCP connect pending
    TCP_SSL_CONNECTING = 4,  // TLS handshake pending, or failed (only close() ends it)
    TCP_CONNECTED = 8,       // data may flow
};

// Results of the connect and data operations:
//   connects: 1 connected, 0 in progress, < 0 failure (write_error tells why);
//   reads and writes: > 0 bytes moved, 0 nothing now (or a blocking time-out),
//   -1 the connection is over (read_error / write_error tells why; a
//   read_error of 0 means the peer closed the stream cleanly).
// Every failure that is not transient closes the descriptor at once (state
// TCP_UNCONNECTED), except a failed TLS handshake, which leaves the state at
// TCP_SSL_CONNECTING with the descriptor open for the owner to close().
class vesk_tcp_socket {
public:
    vesk_tcp_socket();
    // Reports and closes a descriptor that is still open; frees the TLS object.
    ~vesk_tcp_socket();
    vesk_tcp_socket(const vesk_tcp_socket &) = delete;
    vesk_tcp_socket &operator=(const vesk_tcp_socket &) = delete;

    // Starts a connection to address (its port is ignored) at port (host byte
    // order). 1 connected (with TLS: handshake done at once), 0 in progress,
    // negative failure: -1 with write_error -31 while a connect is pending (or
    // after a failed handshake), -1 with -43 when connected, -1 with -13 when
    // no descriptor can be made, or the connect's error code (socket closed).
    int start_nonblocking_connect(const vesk_ipv4_address &address, int port);

    // start_nonblocking_connect, then waits up to timeout_ms (< 0: no limit)
    // for the connect and then for a TLS handshake (each bounded by
    // timeout_ms). 1 connected; -1 failure (write_error: -41 time-out, -21 TCP
    // error condition or TLS failure, ...); 0 only when no TLS object could be
    // made. Writability counts as a completed TCP connect: a refused connect
    // surfaces as the error of the first read or write (-40).
    int blocking_connect(const vesk_ipv4_address &address, int port, int timeout_ms);

    // One non-waiting step of a pending connect or handshake. Results as for
    // start_nonblocking_connect; -1 with write_error -43 when connected, -44
    // when unconnected.
    int continue_connect();

    // Runs continue_connect once while TCP_CONNECTING, then gives the state.
    int get_state();

    // Read results as above; a null buffer or size < 1 gives 0 and changes
    // nothing. Not connected: -1 with read_error -44.
    int nonblocking_read(void *buffer, int size);
    // Write results as above (possibly fewer bytes than length); null data or
    // length < 1 gives 0. Not connected: -1 with write_error -44. Over TLS,
    // a write that gave 0 must be repeated with the same bytes.
    int nonblocking_write(const void *data, int length);

    // Wait up to timeout_ms (< 0: no limit) for the descriptor, then one
    // non-blocking read or write. Results as above; 0 also means time-out.
    int blocking_read(void *buffer, int size, int timeout_ms);
    int blocking_write(const void *data, int length, int timeout_ms);

    // State TCP_UNCONNECTED, descriptor closed (if open). The TLS object stays
    // allocated and no TLS close is sent.
    void close();

    // TLS for the next connection. 1 while unconnected (enabling twice changes
    // nothing); 0 (reported) in any other state, flag unchanged.
    int enable_ssl();
    // TLS off; frees the TLS object. 1 while unconnected; else 0 (reported).
    int disable_ssl();
    // The server name the next handshake is made for and whose certificate it
    // must match (at most 255 characters kept; null or empty: no name, and the
    // certificate must then match the connected address).
    void set_ssl_host_name(const char *host);

    // Called by the connect path once TCP is up. Without TLS: connected, 1.
    // With TLS: makes a new TLS object and starts the handshake; 1 done, 0 in
    // progress (or no TLS object obtainable: state stays TCP_CONNECTING),
    // -1 failed (write_error -21; -41 when a blocking handshake ran out of
    // time). blocking runs the handshake to its end, waiting at most
    // timeout_ms (< 0: no limit).
    int ssl_try_connect(int blocking, int timeout_ms = -1);
    // One more handshake step: 1 done, 0 call again when the descriptor is
    // ready, -1 failed (write_error -21).
    int ssl_retry_connect();

    // Fields, in this order.
    SSL *ssl = nullptr;              // TLS connection object, or null
    int ssl_enabled = 0;             // TLS wanted on the next connection
    vesk_network_socket descriptor;  // -1 when closed
    vesk_ipv4_address peer_address;  // of the last connect
    int state = TCP_UNCONNECTED;
    int read_error = 0;              // last failed or ended read; 0 = clean end
    int write_error = 0;             // last failed connect or write
    char ssl_host_name[256] = "";    // empty: none set

private:
    // State TCP_UNCONNECTED and descriptor closed.
    void drop_connection();
    // Closes and records error in write_error; gives -1.
    int fail_connect(int error);
    // The TLS object for a new handshake, set up for ssl_host_name (or the
    // peer address). 1 ready; 0 none obtainable; -1 failed (reported).
    int prepare_ssl_object();
    // Drives the handshake to its end, waiting on the descriptor up to
    // timeout_ms (< 0: no limit).
    int ssl_blocking_handshake(int timeout_ms);
    int ssl_read(void *buffer, int size);
    int ssl_write(const void *data, int length);
};
