// The TCP client connection: connect, read and write state machine, and the
// TLS handshake, read and write that run inside it.
#include "support/net/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "support/env/debug_log.h"
#include "support/net/tls_context.h"

namespace {

// Area number of this module in debug_report calls.
constexpr int tcp_area = 1;

void report_error(const char *message)
{
    debug_report(message, debug_category_error, tcp_area);
}

void report_trace(const char *message)
{
    debug_report(message, debug_category_trace, tcp_area);
}

// A point in time up to which a wait may last; no limit for a negative
// time-out.
struct wait_deadline {
    // With a negative time-out, limited is false and end stays at the present time, and neither is
    // used afterwards.
    explicit wait_deadline(int timeout_ms)
        : limited(timeout_ms >= 0),
          end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms))
    {
    }

    // Milliseconds left, rounded up (0 once the end has passed); -1 without a
    // limit.
    int remaining_ms() const
    {
        if (!limited)
            return -1;
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        // Rounding up keeps a wait from reading as 0 while time remains: with 0.4 ms left, this
        // gives 1, whereas 0 would make ssl_blocking_handshake report a time-out.
        auto whole = std::chrono::ceil<std::chrono::milliseconds>(left);
        return static_cast<int>(whole.count());
    }

    bool limited;
    std::chrono::steady_clock::time_point end;
};

// The end of the stream without a TLS close notification: reported by the
// library as a system-call error without errno, or (OpenSSL 3) as an
// "unexpected EOF" protocol error.
bool ended_without_tls_close(int ssl_error, int saved_errno)
{
    if (ssl_error == SSL_ERROR_SYSCALL) {
        // errno is put back to its value right after SSL_read, because later calls may have
        // changed it, and the mapping reads errno.
        errno = saved_errno;
        return vesk_network_error_from_errno() == network_error_none;
    }
    // ERR_peek_error reads the oldest queued error without removing it, so report_ssl_error can
    // still show it afterwards.
    return ssl_error == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The certificate check of a new TLS object: for the host name given, or,
// without one, for the address the socket connected to. A dotted quad is
// checked against the certificate's IP addresses, any other name against its
// DNS names. 1 on success, 0 when the check could not be set up.
int set_certificate_check(SSL *ssl, const char *host_name, const vesk_ipv4_address &peer)
{
    X509_VERIFY_PARAM *parameters = SSL_get0_param(ssl);
    // Without a host name, the peer's address is written as dotted text and matched against the
    // certificate's IP entries.
    if (host_name[0] == '\0') {
        char address_text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &peer.sin_addr, address_text, sizeof address_text) == nullptr)
            return 0;
        return X509_VERIFY_PARAM_set1_ip_asc(parameters, address_text);
    }
    // The name is also sent as the TLS server name indication, so the server can choose a
    // certificate for it.
    if (SSL_set_tlsext_host_name(ssl, host_name) != 1)
        return 0;
    if (vesk_is_dotted_quad(host_name))
        return X509_VERIFY_PARAM_set1_ip_asc(parameters, host_name);
    return X509_VERIFY_PARAM_set1_host(parameters, host_name, 0);
}

} // namespace

vesk_tcp_socket::vesk_tcp_socket()
{
    // Value-initialised, so family, port, address and padding all start at zero.
    peer_address = vesk_ipv4_address();
}

vesk_tcp_socket::~vesk_tcp_socket()
{
    if (descriptor.descriptor != -1) {
        report_error("Error in ~vesk_tcp_socket(), socket not closed.");
        // The descriptor is closed here so that it is not lost; calling close() before destruction
        // avoids the report.
        descriptor.close();
    }
    SSL_free(ssl);
}

void vesk_tcp_socket::drop_connection()
{
    // Only the descriptor is closed; the TLS object is kept until the next prepare_ssl_object,
    // disable_ssl or the destructor frees it.
    state = TCP_UNCONNECTED;
    descriptor.close();
}

int vesk_tcp_socket::fail_connect(int error)
{
    write_error = error;
    drop_connection();
    return -1;
}

int vesk_tcp_socket::start_nonblocking_connect(const vesk_ipv4_address &address, int port)
{
    // state is tested as bits here; both connect phases refuse a second start with
    // network_error_in_progress.
    if (state & (TCP_CONNECTING | TCP_SSL_CONNECTING)) {
        write_error = network_error_in_progress;
        return -1;
    }
    if (state == TCP_CONNECTED) {
        write_error = network_error_is_connected;
        return -1;
    }
    if (descriptor.descriptor != -1) {
        report_error("Error in vesk_tcp_socket::start_nonblocking_connect(), socket not closed.");
        descriptor.close();
    }
    if (!descriptor.create()) {
        report_error("Error in vesk_tcp_socket::start_nonblocking_connect(), unable to create new socket?");
        write_error = network_error_out_of_descriptors;
        return -1;
    }
    state = TCP_CONNECTING;
    peer_address = address;
    peer_address.sin_port = htons(static_cast<uint16_t>(port));
    peer_address.sin_family = AF_INET;
    descriptor.set_nonblocking();  // a failure shows in the connect below

    int result = descriptor.connect(peer_address);
    // An immediate success, or a socket that is already connected, goes on through ssl_try_connect
    // to TCP_CONNECTED or to the TLS handshake.
    if (result == 0 || result == network_error_is_connected) {
        write_error = 0;
        return ssl_try_connect(0);
    }
    write_error = result;
    // A connect still under way returns 0 with state TCP_CONNECTING and its code in write_error;
    // continue_connect or get_state carries it on.
    if (vesk_network_error_is_transient(result) || result == network_error_already)
        return 0;
    drop_connection();
    return result;
}

int vesk_tcp_socket::blocking_connect(const vesk_ipv4_address &address, int port, int timeout_ms)
{
    // 1 means connected, 0 still connecting, and a negative value failed; every negative code
    // becomes -1 here, with the reason left in write_error.
    int started = start_nonblocking_connect(address, port);
    if (started == 1)
        return 1;
    if (started < 0)
        return -1;
    // TCP may be up at once with the handshake under way: finish that.
    if (state == TCP_SSL_CONNECTING)
        return ssl_blocking_handshake(timeout_ms);

    vesk_network_ready ready;
    // Only write readiness and the error set are watched. The handshake later gets a fresh
    // timeout_ms of its own, so the whole call may last up to twice timeout_ms.
    int count = vesk_network_wait(descriptor.descriptor, 0, 1, 1, timeout_ms, ready);
    if (count < 0)
        return fail_connect(network_error_unknown);  // the wait itself failed
    if (count == 0)
        return fail_connect(network_error_timeout);
    if (ready.exceptional || !ready.writable)
        return fail_connect(network_error_connection_reset);
    // Writable counts as connected; a refused connect shows at the first
    // read or write.
    return ssl_try_connect(1, timeout_ms);
}

int vesk_tcp_socket::continue_connect()
{
    if (state == TCP_CONNECTED) {
        write_error = network_error_is_connected;
        return -1;
    }
    if (state == TCP_SSL_CONNECTING)
        return ssl_retry_connect();
    if (state == TCP_UNCONNECTED) {
        write_error = network_error_not_connected;
        return -1;
    }
    vesk_network_ready ready;
    // A zero time-out only looks, so this call never blocks.
    int count = vesk_network_wait(descriptor.descriptor, 0, 1, 1, 0, ready);
    if (count < 0) {
        write_error = count;
        // A transient wait error, such as an interrupted wait, keeps the connect under way, with
        // the code in write_error.
        if (vesk_network_error_is_transient(count))
            return 0;
        drop_connection();
        return -1;
    }
    if (count == 0)
        return 0;
    if (ready.exceptional)
        return fail_connect(network_error_connection_reset);
    if (ready.writable)
        return ssl_try_connect(0);
    return 0;
}

int vesk_tcp_socket::get_state()
{
    // Asking for the state also moves a plain TCP connect forward; a TLS handshake goes on only
    // through continue_connect or the blocking calls.
    if (state == TCP_CONNECTING)
        continue_connect();
    return state;
}

int vesk_tcp_socket::nonblocking_read(void *buffer, int size)
{
    if (state != TCP_CONNECTED) {
        read_error = network_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size < 1)
        return 0;
    if (ssl != nullptr)
        return ssl_read(buffer, size);

    int count = descriptor.read(buffer, size);
    if (count > 0)
        return count;
    // An end of stream returns -1 with read_error 0, which lets a caller tell an orderly close
    // from a failure, whose code stays in read_error.
    if (count == 0) {  // the peer closed the stream
        read_error = 0;
        drop_connection();
        return -1;
    }
    read_error = count;
    // Would-block and other transient codes return 0 and keep the connection, with the code left
    // in read_error.
    if (vesk_network_error_is_transient(count))
        return 0;
    drop_connection();
    return -1;
}

int vesk_tcp_socket::nonblocking_write(const void *data, int length)
{
    if (state != TCP_CONNECTED) {
        write_error = network_error_not_connected;
        return -1;
    }
    if (data == nullptr || length < 1)
        return 0;
    if (ssl != nullptr)
        return ssl_write(data, length);

    int count = descriptor.write(data, length);
    // A write may take only part of the data; the count tells the caller how much went out.
    if (count >= 0)
        return count;
    write_error = count;
    if (vesk_network_error_is_transient(count))
        return 0;
    drop_connection();
    return -1;
}

int vesk_tcp_socket::blocking_read(void *buffer, int size, int timeout_ms)
{
    if (state != TCP_CONNECTED) {
        read_error = network_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size < 1)
        return 0;
    // The TLS library may hold decrypted bytes that a wait cannot see.
    if (ssl != nullptr) {
        int count = nonblocking_read(buffer, size);
        // Bytes or a failure end the call here; only 0, meaning nothing is buffered, goes on to
        // wait on the descriptor.
        if (count != 0)
            return count;
    }
    vesk_network_ready ready;
    int count = vesk_network_wait(descriptor.descriptor, 1, 0, 1, timeout_ms, ready);
    if (count == 0)
        return 0;
    if (count < 0) {
        // A transient wait error returns 0 and leaves read_error as it was.
        if (vesk_network_error_is_transient(count))
            return 0;
        read_error = count;
        drop_connection();
        return -1;
    }
    if (ready.exceptional) {
        read_error = network_error_connection_reset;
        drop_connection();
        return -1;
    }
    // With TLS, a readable descriptor can still give 0 when only part of a record has arrived.
    if (ready.readable)
        return nonblocking_read(buffer, size);
    return 0;
}

int vesk_tcp_socket::blocking_write(const void *data, int length, int timeout_ms)
{
    if (state != TCP_CONNECTED) {
        write_error = network_error_not_connected;
        return -1;
    }
    if (data == nullptr || length < 1)
        return 0;
    vesk_network_ready ready;
    // Write readiness is checked on the descriptor itself; nonblocking_write then passes the data
    // to ssl_write when TLS is on.
    int count = vesk_network_wait(descriptor.descriptor, 0, 1, 1, timeout_ms, ready);
    if (count == 0)
        return 0;
    if (count < 0)
        return fail_connect(network_error_unknown);  // the wait itself failed
    if (ready.exceptional)
        return fail_connect(network_error_connection_reset);
    if (ready.writable)
        return nonblocking_write(data, length);
    return 0;
}

void vesk_tcp_socket::close()
{
    drop_connection();
}

int vesk_tcp_socket::enable_ssl()
{
    // TLS can be switched only between connections, because ssl_try_connect reads ssl_enabled once
    // TCP is up.
    if (state != TCP_UNCONNECTED) {
        report_error("Error in vesk_tcp_socket::enable_ssl(), socket not in unconnected state.");
        return 0;
    }
    ssl_enabled = 1;
    return 1;
}

int vesk_tcp_socket::disable_ssl()
{
    if (state != TCP_UNCONNECTED) {
        report_error("Error in vesk_tcp_socket::disable_ssl(), socket not in unconnected state.");
        return 0;
    }
    ssl_enabled = 0;
    SSL_free(ssl);
    ssl = nullptr;
    return 1;
}

void vesk_tcp_socket::set_ssl_host_name(const char *host)
{
    // At most sizeof ssl_host_name - 1 characters are copied, so longer names are cut. A null host
    // leaves an empty name, and the certificate check then uses the peer address.
    int length = 0;
    if (host != nullptr)
        for (; host[length] != '\0' && length < static_cast<int>(sizeof ssl_host_name) - 1; ++length)
            ssl_host_name[length] = host[length];
    ssl_host_name[length] = '\0';
}

int vesk_tcp_socket::prepare_ssl_object()
{
    // The previous connection's object is freed first, and the thread's error queue is cleared so
    // report_ssl_error shows only what fails from here.
    SSL_free(ssl);
    ERR_clear_error();
    ssl = SSL_new(ssl_context);
    if (ssl == nullptr) {
        report_error("Unable to allocate SSL struct in vesk_tcp_socket::ssl_try_connect(), "
                     "did you run vesk_ssl_startup()?");
        report_ssl_error(0);
        return 0;
    }
    // The failures from here on return -1, which ssl_try_connect turns into a dropped connection.
    if (SSL_set_cipher_list(ssl, ssl_cipher_list) == 0) {
        report_error("Error in vesk_tcp_socket::ssl_try_connect(), unable to set cipher list?");
        return -1;
    }
    if (SSL_set_fd(ssl, descriptor.descriptor) == 0) {
        report_error("Error in vesk_tcp_socket::ssl_try_connect(), set_fd failed?");
        return -1;
    }
    if (!set_certificate_check(ssl, ssl_host_name, peer_address)) {
        report_error("Error in vesk_tcp_socket::ssl_try_connect(), unable to set host name?");
        return -1;
    }
    return 1;
}

int vesk_tcp_socket::ssl_try_connect(int blocking, int timeout_ms)
{
    // Without TLS, the completed TCP connect is the whole connection.
    if (!ssl_enabled) {
        state = TCP_CONNECTED;
        return 1;
    }
    if (state != TCP_CONNECTING) {
        report_error("Error in vesk_tcp_socket::ssl_try_connect(), socket not in connecting state.");
        return fail_connect(network_error_connection_reset);
    }
    int prepared = prepare_ssl_object();
    if (prepared == 0)
        return 0;  // still connecting, descriptor open
    if (prepared < 0)
        return fail_connect(network_error_connection_reset);
    state = TCP_SSL_CONNECTING;
    if (blocking)
        return ssl_blocking_handshake(timeout_ms);
    return ssl_retry_connect();
}

int vesk_tcp_socket::ssl_blocking_handshake(int timeout_ms)
{
    // One deadline covers every step of the handshake, and each wait gets only the time that is
    // left.
    wait_deadline deadline(timeout_ms);
    for (;;) {
        int result = ssl_retry_connect();
        if (result != 0)
            return result;
        int remaining = deadline.remaining_ms();
        if (remaining == 0) {
            report_error("Error in vesk_tcp_socket::ssl_try_connect(), handshake timed out.");
            write_error = network_error_timeout;
            return -1;
        }
        // The wait is for write readiness when the handshake stalled on writing, and otherwise for
        // the server's next bytes.
        int want_write = SSL_want_write(ssl) ? 1 : 0;
        vesk_network_ready ready;
        int count = vesk_network_wait(descriptor.descriptor, !want_write, want_write, 0, remaining, ready);
        // A time-out (count 0) or a transient error just loops: the next step retries, and the
        // deadline check ends the loop once time is up.
        if (count < 0 && !vesk_network_error_is_transient(count)) {
            write_error = count;
            return -1;
        }
    }
}

int vesk_tcp_socket::ssl_retry_connect()
{
    if (ssl == nullptr) {
        report_error("Error in vesk_tcp_socket::ssl_retry_connect(), NULL ssl context?");
        write_error = network_error_connection_reset;
        return -1;
    }
    if (state != TCP_SSL_CONNECTING) {
        report_error("Error in vesk_tcp_socket::ssl_retry_connect(), socket not in ssl connecting state.");
        write_error = network_error_connection_reset;
        return -1;
    }
    // The thread's error queue is cleared so that SSL_get_error below judges only this call.
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result > 0) {
        // Whatever the context allows, a client talks only to a server whose
        // certificate verified (anonymous cipher suites send none).
        if (SSL_get0_peer_certificate(ssl) == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
            report_error("Error in vesk_tcp_socket::ssl_retry_connect(), server certificate not verified.");
            write_error = network_error_connection_reset;
            return -1;
        }
        state = TCP_CONNECTED;
        return 1;
    }
    // A result of 0 means the handshake was shut down at the TLS protocol level rather than
    // failing on I/O.
    if (result == 0) {
        report_error("Warning in vesk_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol issue.");
        write_error = network_error_connection_reset;
        return -1;
    }
    int error = SSL_get_error(ssl, result);
    // The handshake needs more I/O; the state stays TCP_SSL_CONNECTING for the next call.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        report_error("Controlled ssl close in vesk_tcp_socket::ssl_retry_connect(), bailing.");
    } else {
        report_error("SSL connect failed in vesk_tcp_socket::ssl_retry_connect().");
        report_ssl_error(error);
    }
    write_error = network_error_connection_reset;
    return -1;
}

int vesk_tcp_socket::ssl_read(void *buffer, int size)
{
    ERR_clear_error();
    int count = SSL_read(ssl, buffer, size);
    // errno is saved at once, before later calls can change it, for use by
    // ended_without_tls_close.
    int saved_errno = errno;
    if (count > 0)
        return count;
    int error = SSL_get_error(ssl, count);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    // A close notification and a plain end of stream both count as an orderly close, with
    // read_error 0; anything else is treated as a reset.
    if (error == SSL_ERROR_ZERO_RETURN || ended_without_tls_close(error, saved_errno)) {
        read_error = 0;
    } else {
        report_trace("Unexpected ssl close in vesk_tcp_socket::nonblocking_read().");
        read_error = network_error_connection_reset;
        report_ssl_error(error);
    }
    drop_connection();
    return -1;
}

int vesk_tcp_socket::ssl_write(const void *data, int length)
{
    ERR_clear_error();
    int count = SSL_write(ssl, data, length);
    if (count > 0)
        return count;
    int error = SSL_get_error(ssl, count);
    // SSL_write may also need to read; in either case nothing was written, and the call returns 0
    // so the caller tries again later.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN) {
        write_error = 0;
        report_trace("Clean SSL shutdown in vesk_tcp_socket::nonblocking_write().");
    } else {
        write_error = network_error_connection_reset;
        report_trace("Unexpected ssl close in vesk_tcp_socket::nonblocking_write().");
    }
    drop_connection();
    return -1;
}
