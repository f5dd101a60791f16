// The TLS context and TLS connections: init_ssl's settings and failures, the
// Diffie-Hellman primes, and handshakes, reads and writes against a real
// `openssl s_server` and TLS peers of our own, with a throwaway CA and
// server certificates made by the openssl command for this run.
#include "common/log_capture.h"
#include "common/loopback.h"
#include "common/openssl_tls.h"
#include "common/scratch.h"

#include "support/env/debug_log.h"
#include "support/net/network_socket.h"
#include "support/net/tcp_socket.h"
#include "support/net/tls_context.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test::count_open_descriptors;
using test::is_open;
using test::loopback_address;
using test::make_ca;
using test::make_certificate;
using test::openssl_s_server;
using test::read_file;
using test::run_in_child;
using test::run_openssl;
using test::scratch_dir;
using test::scripted_peer;

// Splits on '\n' and drops the separators. A trailing newline adds no empty last line: "a\nb\n"
// gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The certificates of this run: a trusted CA; a server certificate for
// localhost and 127.0.0.1; one for example.com only; one for localhost from
// an untrusted CA; and an encrypted copy of the server key.
struct certificates {
    // Paths of the PEM files in the scratch directory, not their contents. They are filled in by
    // the environment's SetUp.
    std::string ca, server_certificate, server_key, named_certificate, named_key, rogue_certificate, rogue_key,
        encrypted_key;
};

// Heap-allocated so the directory lasts across every test and is removed only in TearDown. It is
// null outside that span.
scratch_dir *certificate_directory = nullptr;
certificates made;

// Makes the certificates once and starts TLS trusting the test CA.
class tls_environment : public ::testing::Environment {
public:
    // Runs once before any test. A failing ASSERT only returns from SetUp, and init_ssl is then
    // skipped.
    void SetUp() override
    {
        certificate_directory = new scratch_dir();
        const scratch_dir &directory = *certificate_directory;
        ASSERT_TRUE(make_ca(directory, "ca"));
        ASSERT_TRUE(make_ca(directory, "rogue_ca"));
        ASSERT_TRUE(make_certificate(directory, "ca", "server", "DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(make_certificate(directory, "ca", "named", "DNS:example.com"));
        ASSERT_TRUE(make_certificate(directory, "rogue_ca", "rogue", "DNS:localhost,IP:127.0.0.1"));
        // An encrypted copy of the server key under the same passphrase that give_passphrase hands
        // back.
        ASSERT_TRUE(run_openssl("pkey -in " + directory / "server.key" + " -aes256 -passout pass:secret -out " +
                                directory / "encrypted.key"));
        made = {directory / "ca.crt",    directory / "server.crt", directory / "server.key",
                directory / "named.crt", directory / "named.key",  directory / "rogue.crt",
                directory / "rogue.key", directory / "encrypted.key"};

        // Level 0 keeps init_ssl's messages out of the output; the old level is put back after the
        // call.
        int saved_level = debug_level;
        debug_level = 0;  // nothing to report here
        // The chain-file setting points at the test CA before init_ssl builds the shared context.
        vesk_ssl_set_certificate_chain_file(made.ca.c_str());
        ASSERT_EQ(1, init_ssl());
        debug_level = saved_level;
    }

    void TearDown() override
    {
        delete certificate_directory;
        certificate_directory = nullptr;
    }
};

// A namespace-scope initializer registers the environment before main runs the tests; gtest takes
// ownership of the object.
const ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new tls_environment);

// Waits up to timeout_ms for the descriptor to be readable.
bool wait_readable(int descriptor, int timeout_ms)
{
    struct pollfd entry = {descriptor, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

// A TLS server of our own: accepts one connection, completes the handshake
// with the given certificate and key (and cipher settings), and runs a
// behaviour with the TLS object and the descriptor. The behaviour decides
// how the connection ends; the object and descriptor are freed afterwards
// (the descriptor only if the behaviour left it open, i.e. returned true).
class tls_peer {
public:
    using behaviour_function = std::function<bool(SSL *, int)>;

    // The lambda copies certificate, key, behaviour and configure, so they stay valid after the
    // constructor's arguments are gone.
    tls_peer(const std::string &certificate, const std::string &key, behaviour_function behaviour,
             std::function<void(SSL_CTX *)> configure = nullptr)
        : peer([certificate, key, behaviour, configure](int descriptor) {
              SSL_CTX *context = SSL_CTX_new(TLS_server_method());
              SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM);
              SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM);
              SSL_CTX_set_num_tickets(context, 0);  // nothing unasked after the handshake
              // configure runs after the certificate and key are loaded and before SSL_new, so
              // protocol and cipher limits reach this connection. It can also delay the accept, as
              // the pending-handshake test does.
              if (configure)
                  configure(context);
              SSL *ssl = SSL_new(context);
              SSL_set_fd(ssl, descriptor);
              bool still_open = true;
              // When the handshake fails, the behaviour is skipped and the descriptor is closed
              // below.
              if (SSL_accept(ssl) == 1)
                  still_open = behaviour(ssl, descriptor);
              // A behaviour that returns false has closed the descriptor itself, for example after
              // forcing a reset, so it is not closed a second time.
              if (still_open)
                  close(descriptor);
              // The connection object is freed first, then the context it was made from.
              SSL_free(ssl);
              SSL_CTX_free(context);
          })
    {
    }

    int port() const { return peer.port; }

private:
    scripted_peer peer;
};

class tls_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ssl_context is the shared context made by init_ssl in the environment. When it is null,
        // every test stops here.
        ASSERT_NE(nullptr, ssl_context) << "init_ssl ran";
        // Compared in TearDown. The peers and sockets are locals of the test body, so they are
        // gone by then.
        descriptors_before = count_open_descriptors();
    }

    void TearDown() override
    {
        EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked";
    }

    std::string log_text() { return log.text(); }
    std::vector<std::string> log_lines() { return lines_of(log_text()); }

    // Starts the log afresh (for one row of a table).
    void restart_log() { log.clear(); }

    // Reads with blocking_read until want bytes arrived, a read fails, or
    // about 5 s passed. A read may give 0 early: the TLS library consumed a
    // record without application data (a session ticket, for instance).
    std::string receive(vesk_tcp_socket &socket, size_t want)
    {
        std::string text;
        char buffer[4096];
        // Up to 100 rounds with a 50 ms timeout each, about 5 s in total. A negative result ends
        // the loop, and a 0 appends nothing.
        for (int round = 0; round < 100 && text.size() < want; ++round) {
            int got = socket.blocking_read(buffer, sizeof buffer, 50);
            if (got < 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // Writes all of text with blocking_write.
    bool send_all(vesk_tcp_socket &socket, const std::string &text)
    {
        size_t done = 0;
        for (int round = 0; round < 1000 && done < text.size(); ++round) {
            // Each call may send only part of the text, so the offset advances by what was
            // written. There are at most 1000 rounds.
            int wrote = socket.blocking_write(text.data() + done, static_cast<int>(text.size() - done), 5000);
            if (wrote < 0)
                return false;
            done += static_cast<size_t>(wrote);
        }
        // false when the rounds ran out before the whole text was sent.
        return done == text.size();
    }

    // A TLS socket for host_name connected (or not) to port.
    int tls_connect(vesk_tcp_socket &socket, int port, const char *host_name, int timeout_ms = 5000)
    {
        // enable_ssl must come before the connect, because it refuses once the socket has left the
        // unconnected state.
        EXPECT_EQ(1, socket.enable_ssl());
        // The name checked against the server certificate. An empty name makes the connected
        // address the thing checked.
        socket.set_ssl_host_name(host_name);
        return socket.blocking_connect(loopback_address(), port, timeout_ms);
    }

    // After a failed handshake: -21, state and descriptor kept, one message.
    void expect_failed_handshake(vesk_tcp_socket &socket, int result)
    {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(-21, socket.write_error);
        EXPECT_EQ(TCP_SSL_CONNECTING, socket.state) << "the owner closes a failed handshake";
        EXPECT_TRUE(is_open(socket.descriptor.descriptor));
        // Port 1 is never reached: the call must refuse only because the socket is not yet closed,
        // and report -31.
        EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(), 1)) << "refused until closed";
        EXPECT_EQ(-31, socket.write_error);
        int descriptor = socket.descriptor.descriptor;
        socket.close();
        EXPECT_FALSE(is_open(descriptor));
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    }

    test::captured_log log;
    int descriptors_before = 0;
};

// --- handshakes against openssl s_server -------------------------------------

TEST_F(tls_test, a_verified_server_moves_data_both_ways)
{
    // "-rev" makes s_server answer each line reversed, which the expected texts below rely on.
    openssl_s_server server(made.server_certificate, made.server_key, "-rev");
    ASSERT_GT(server.port, 0);
    // The certificate names localhost and 127.0.0.1; without a host name the
    // connected address is checked.
    for (const char *host : {"localhost", "127.0.0.1", ""}) {
        SCOPED_TRACE(host);
        vesk_tcp_socket socket;
        ASSERT_EQ(1, tls_connect(socket, server.port, host));
        EXPECT_EQ(TCP_CONNECTED, socket.state);
        EXPECT_NE(nullptr, socket.ssl);
        ASSERT_TRUE(send_all(socket, "hello world\n"));
        EXPECT_EQ("dlrow olleh\n", receive(socket, 12));
        // Several TLS records each way.
        std::string long_line(8000, 'a');
        long_line += "bc\n";
        ASSERT_TRUE(send_all(socket, long_line));
        // Reversing "a...abc\n" moves "cb" to the front and keeps the newline last: 8000 'a' plus
        // "bc\n" becomes "cb", 8000 'a', "\n".
        std::string expected = "cb" + std::string(8000, 'a') + "\n";
        // EXPECT_TRUE on == avoids printing two 8003-character strings when the check fails.
        EXPECT_TRUE(expected == receive(socket, expected.size()));
        socket.close();
        // close() keeps the TLS object; disable_ssl frees it, as a later test shows.
        EXPECT_NE(nullptr, socket.ssl) << "the TLS object outlives close()";
    }
    // None of the three hosts may cause any log output.
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, a_nonblocking_handshake_is_driven_by_continue_connect)
{
    openssl_s_server server(made.server_certificate, made.server_key, "-rev");
    ASSERT_GT(server.port, 0);
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.enable_ssl());
    socket.set_ssl_host_name("localhost");
    int result = socket.start_nonblocking_connect(loopback_address(), server.port);
    // Up to 500 steps of 5 ms, about 2.5 s. continue_connect gives 0 while the connect is pending
    // and 1 when the TCP connect and the handshake are both done.
    for (int step = 0; step < 500 && result == 0; ++step) {
        usleep(5 * 1000);
        result = socket.continue_connect();
    }
    ASSERT_EQ(1, result);
    EXPECT_EQ(TCP_CONNECTED, socket.state);
    ASSERT_TRUE(send_all(socket, "abc\n"));
    EXPECT_EQ("cba\n", receive(socket, 4));
    socket.close();
}

TEST_F(tls_test, a_pending_handshake_is_its_own_state_until_the_server_answers)
{
    std::atomic<bool> answer{false};
    // The configure hook runs in the peer before SSL_accept, so it holds the server's side of the
    // handshake until answer is set, or about 5 s.
    tls_peer peer(
        made.server_certificate, made.server_key,
        [](SSL *ssl, int) {
            char buffer[16];
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got > 0)
                SSL_write(ssl, buffer, got);
            SSL_shutdown(ssl);
            return true;
        },
        [&answer](SSL_CTX *) {  // hold the handshake until the test lets it go
            for (int step = 0; step < 1000 && !answer; ++step)
                usleep(5 * 1000);
        });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.enable_ssl());
    socket.set_ssl_host_name("localhost");
    int result = socket.start_nonblocking_connect(loopback_address(), peer.port());
    // The loop stops as soon as the TCP part completes and the state leaves TCP_CONNECTING. The
    // handshake is then still stuck on the held server.
    for (int step = 0; step < 500 && result == 0 && socket.state == TCP_CONNECTING; ++step) {
        usleep(5 * 1000);
        result = socket.continue_connect();
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(TCP_SSL_CONNECTING, socket.state);
    EXPECT_EQ(TCP_SSL_CONNECTING, socket.get_state());
    EXPECT_EQ(0, socket.continue_connect()) << "waiting for the server";
    char buffer[8];
    // Reading before the handshake completes fails with -44.
    EXPECT_EQ(-1, socket.nonblocking_read(buffer, sizeof buffer)) << "no data before the handshake";
    EXPECT_EQ(-44, socket.read_error);

    // Lets the peer's hook return, so SSL_accept goes ahead.
    answer = true;
    for (int step = 0; step < 500 && result == 0; ++step) {
        usleep(5 * 1000);
        result = socket.continue_connect();
    }
    ASSERT_EQ(1, result);
    EXPECT_EQ(TCP_CONNECTED, socket.state);
    ASSERT_TRUE(send_all(socket, "mirror"));
    EXPECT_EQ("mirror", receive(socket, 6));
    // After echoing, the peer sends a TLS close and shuts the connection. blocking_read then gives
    // -1 with read_error 0, meaning a clean end.
    EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 5000));
    EXPECT_EQ(0, socket.read_error) << "the server's TLS close";
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, unverifiable_servers_fail_the_handshake_with_minus_21)
{
    openssl_s_server good(made.server_certificate, made.server_key, "-rev");
    openssl_s_server named(made.named_certificate, made.named_key, "-rev");
    openssl_s_server rogue(made.rogue_certificate, made.rogue_key, "-rev");
    ASSERT_GT(good.port, 0);
    ASSERT_GT(named.port, 0);
    ASSERT_GT(rogue.port, 0);
    struct case_row {
        const char *what;
        int port;
        const char *host;
        bool verifies;
    };
    // Only a certificate whose names match the requested host, or the address when no host is
    // given, and that chains to the trusted CA verifies.
    const case_row rows[] = {
        {"wrong host name", good.port, "example.com", false},
        {"wrong address", good.port, "127.0.0.2", false},
        {"certificate for example.com", named.port, "example.com", true},
        {"example.com at localhost", named.port, "localhost", false},
        {"example.com without a host name", named.port, "", false},
        {"untrusted CA", rogue.port, "localhost", false},
        {"untrusted CA, right address", rogue.port, "", false},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.what);
        restart_log();
        vesk_tcp_socket socket;
        int result = tls_connect(socket, row.port, row.host);
        if (row.verifies) {
            EXPECT_EQ(1, result);
            EXPECT_EQ("", log_text());
            socket.close();
            continue;
        }
        // At the default level only the generic line is logged; the library's reason needs a level
        // above 2.
        EXPECT_EQ(std::vector<std::string>{"SSL connect failed in vesk_tcp_socket::ssl_retry_connect()."},
                  log_lines());
        expect_failed_handshake(socket, result);
    }
}

TEST_F(tls_test, the_library_reason_is_reported_above_level_two)
{
    openssl_s_server server(made.server_certificate, made.server_key, "-rev");
    ASSERT_GT(server.port, 0);
    // Level 3 adds the library's reason as a second log line.
    debug_level = 3;
    vesk_tcp_socket socket;
    int result = tls_connect(socket, server.port, "example.com");
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(2u, lines.size()) << log_text();
    EXPECT_EQ("SSL connect failed in vesk_tcp_socket::ssl_retry_connect().", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find("certificate verify failed")) << lines[1];
    const std::string ending = " - err code 1.";  // SSL_ERROR_SSL
    EXPECT_EQ(ending, lines[1].substr(lines[1].size() - ending.size()));
    expect_failed_handshake(socket, result);
}

// --- hostile and broken peers ---------------------------------------------------

// Answers the client's hello with an SSL 3.0 server hello.
void answer_as_ssl3_server(int descriptor)
{
    char hello[2048];
    // Waits up to 5 s for the client hello; without one, the connection is closed unanswered.
    if (!wait_readable(descriptor, 5000) || read(descriptor, hello, sizeof hello) <= 0) {
        close(descriptor);
        return;
    }
    std::vector<unsigned char> record = {0x16, 0x03, 0x00, 0x00, 0x2a,  // handshake record, SSL 3.0, 42 bytes
                                         0x02, 0x00, 0x00, 0x26,        // server hello, 38 bytes
                                         0x03, 0x00};                   // version SSL 3.0
    // A fixed, nonzero byte pattern for the 32-byte server random. index*7+1 stays within 1..218.
    for (int index = 0; index < 32; ++index)
        record.push_back(static_cast<unsigned char>(index * 7 + 1));    // server random
    record.insert(record.end(), {0x00, 0x00, 0x2f, 0x00});              // no session, AES128-SHA, no compression
    if (write(descriptor, record.data(), record.size()) < 0)
        return;
    wait_readable(descriptor, 5000);  // the client's alert or close
    close(descriptor);
}

// Answers the client's hello with plain HTTP.
void answer_in_plain_text(int descriptor)
{
    char hello[2048];
    if (wait_readable(descriptor, 5000) && read(descriptor, hello, sizeof hello) > 0) {
        // sizeof answer - 1 leaves out the terminating NUL.
        const char answer[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        if (write(descriptor, answer, sizeof answer - 1) < 0)
            return;
    }
    close(descriptor);
}

TEST_F(tls_test, ssl3_only_plain_tcp_and_closing_peers_fail_the_handshake)
{
    struct case_row {
        const char *what;
        void (*behaviour)(int);
        const char *reason;  // in the library's report (shown above level 2)
    };
    // Each reason is a substring that the second log line must contain. " - err code " matches any
    // code.
    const case_row rows[] = {
        {"SSL 3.0 only", answer_as_ssl3_server, "unsupported protocol - err code 1."},
        {"plain HTTP", answer_in_plain_text, "wrong version number - err code 1."},
        // An end of stream or a reset, depending on when the hello arrives.
        {"closed at once", [](int descriptor) { close(descriptor); }, " - err code "},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.what);
        restart_log();
        scripted_peer peer(row.behaviour);
        vesk_tcp_socket socket;
        // The level is raised only around the connect, so the failure logs its reason line; it is
        // set back to 1 afterwards.
        debug_level = 3;
        int result = tls_connect(socket, peer.port, "localhost");
        debug_level = 1;
        std::vector<std::string> lines = log_lines();
        // Exactly two lines: the generic failure and the library's reason.
        ASSERT_EQ(2u, lines.size()) << log_text();
        EXPECT_EQ("SSL connect failed in vesk_tcp_socket::ssl_retry_connect().", lines[0]);
        EXPECT_NE(std::string::npos, lines[1].find(row.reason)) << lines[1];
        expect_failed_handshake(socket, result);
    }
}

TEST_F(tls_test, a_silent_peer_cannot_hold_the_blocking_handshake_beyond_the_time_out)
{
    std::atomic<bool> done{false};
    // Accepts but never answers. It holds the connection for up to about 10 s, or until done is
    // set, then closes.
    scripted_peer peer([&done](int descriptor) {
        for (int step = 0; step < 1000 && !done; ++step)
            usleep(10 * 1000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    // A 300 ms limit, so the blocking handshake must give up long before the peer closes.
    int result = tls_connect(socket, peer.port, "localhost", 300);
    // Lets the peer close at once instead of waiting out its loop.
    done = true;
    EXPECT_EQ(-1, result);
    // A timeout is reported as -41, distinct from the -21 of a refused handshake.
    EXPECT_EQ(-41, socket.write_error);
    EXPECT_EQ(TCP_SSL_CONNECTING, socket.state);
    EXPECT_EQ("Error in vesk_tcp_socket::ssl_try_connect(), handshake timed out.\n", log_text());
    socket.close();
}

TEST_F(tls_test, an_anonymous_server_is_refused_even_when_the_ciphers_allow_it)
{
    // Settings changed here (anonymous ciphers, security level 0, a new context) stay in the
    // child, so the parent's context for later tests is unchanged.
    int status = run_in_child([] {
        vesk_ssl_allow_anonymous_ciphers();
        // The hook runs inside init_ssl on the new context. Security level 0 lets anonymous suites
        // be offered.
        vesk_ssl_set_context_hook([] { SSL_CTX_set_security_level(ssl_context, 0); });
        EXPECT_EQ(1, init_ssl());
        // The behaviour waits for the client's alert or close after a handshake that succeeded on
        // the server side.
        tls_peer peer(made.server_certificate, made.server_key,
                      [](SSL *, int descriptor) { return wait_readable(descriptor, 5000); },
                      [](SSL_CTX *context) {
                          // Anonymous DH suites exist only up to TLS 1.2. Automatic DH parameters
                          // give ADH the group it needs.
                          SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
                          SSL_CTX_set_cipher_list(context, "ADH-AES256-GCM-SHA384:@SECLEVEL=0");
                          SSL_CTX_set_dh_auto(context, 1);
                      });
        vesk_tcp_socket socket;
        socket.enable_ssl();
        socket.set_ssl_host_name("localhost");
        EXPECT_EQ(-1, socket.blocking_connect(loopback_address(), peer.port(), 5000));
        EXPECT_EQ(-21, socket.write_error);
        // Confirms that the anonymous suite was negotiated, so the refusal comes from the missing
        // server certificate and not from a cipher mismatch.
        if (socket.ssl != nullptr) {
            EXPECT_STREQ("ADH-AES256-GCM-SHA384", SSL_get_cipher_name(socket.ssl)) << "the anonymous suite ran";
        }
        socket.close();
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("Error in vesk_tcp_socket::ssl_retry_connect(), server certificate not verified.\n", log_text());
}

// --- the end of a TLS stream ---------------------------------------------------

TEST_F(tls_test, the_end_of_the_stream_with_or_without_a_tls_close_is_clean)
{
    // Each round builds a new peer, so the two endings are tested on separate connections.
    for (bool tls_close : {false, true}) {
        SCOPED_TRACE(tls_close ? "with TLS close" : "TCP close only");
        tls_peer peer(made.server_certificate, made.server_key, [tls_close](SSL *ssl, int) {
            SSL_write(ssl, "bye", 3);
            if (tls_close)
                SSL_shutdown(ssl);
            return true;
        });
        vesk_tcp_socket socket;
        ASSERT_EQ(1, tls_connect(socket, peer.port(), "localhost"));
        EXPECT_EQ("bye", receive(socket, 3));
        char buffer[16];
        // Both endings read as a clean end: -1 with read_error 0, the socket unconnected, and its
        // descriptor set to -1. A later read then fails with -44.
        EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 5000));
        EXPECT_EQ(0, socket.read_error);
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
        EXPECT_EQ(-1, socket.descriptor.descriptor);
        EXPECT_EQ(-1, socket.nonblocking_read(buffer, sizeof buffer));
        EXPECT_EQ(-44, socket.read_error);
    }
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, a_reset_ends_tls_reads_and_writes_with_minus_21)
{
    for (bool by_write : {false, true}) {
        SCOPED_TRACE(by_write ? "write" : "read");
        restart_log();
        // The behaviour reads "go", then closes with a zero linger so the client gets a reset
        // instead of a normal close. It returns false because the descriptor is already closed.
        tls_peer peer(made.server_certificate, made.server_key, [](SSL *ssl, int descriptor) {
            char buffer[8];
            SSL_read(ssl, buffer, sizeof buffer);
            // SO_LINGER on with a zero timeout makes close() send a reset.
            struct linger hard = {1, 0};
            setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(descriptor);
            return false;
        });
        debug_level = 3;
        vesk_tcp_socket socket;
        ASSERT_EQ(1, tls_connect(socket, peer.port(), "localhost"));
        ASSERT_TRUE(send_all(socket, "go"));
        // poll reports POLLERR even with no events requested. Waiting for it ensures the reset has
        // arrived before the socket call is made.
        struct pollfd entry = {socket.descriptor.descriptor, 0, 0};
        ASSERT_EQ(1, poll(&entry, 1, 5000));
        ASSERT_NE(0, entry.revents & POLLERR) << "the reset arrived";
        char buffer[8];
        if (by_write) {
            EXPECT_EQ(-1, socket.nonblocking_write("more", 4));
            EXPECT_EQ(-21, socket.write_error);
            EXPECT_EQ("Unexpected ssl close in vesk_tcp_socket::nonblocking_write().", log_lines().at(0));
        } else {
            EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 5000));
            EXPECT_EQ(-21, socket.read_error);
            std::vector<std::string> lines = log_lines();
            ASSERT_EQ(2u, lines.size()) << log_text();
            EXPECT_EQ("Unexpected ssl close in vesk_tcp_socket::nonblocking_read().", lines[0]);
            EXPECT_NE(std::string::npos, lines[1].find(" - err code 5.")) << "SSL_ERROR_SYSCALL";
        }
        debug_level = 1;
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
        EXPECT_EQ(-1, socket.descriptor.descriptor);
    }
}

// --- enabling, disabling and wrong states ------------------------------------------

TEST_F(tls_test, tls_is_switched_only_while_unconnected)
{
    scripted_peer peer([](int descriptor) {
        wait_readable(descriptor, 5000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    EXPECT_EQ(1, socket.enable_ssl());
    // Enabling twice in a row is accepted.
    EXPECT_EQ(1, socket.enable_ssl());
    EXPECT_EQ(1, socket.ssl_enabled);
    EXPECT_EQ(1, socket.disable_ssl());
    EXPECT_EQ(0, socket.ssl_enabled);
    EXPECT_EQ("", log_text());

    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    EXPECT_EQ(0, socket.enable_ssl());
    EXPECT_EQ(0, socket.ssl_enabled);
    // ssl_enabled is forced to 1 to show that disable_ssl refuses on a connected socket and leaves
    // it at 1. It is set back to 0 before close().
    socket.ssl_enabled = 1;
    EXPECT_EQ(0, socket.disable_ssl());
    EXPECT_EQ(1, socket.ssl_enabled);
    socket.ssl_enabled = 0;
    EXPECT_EQ("Error in vesk_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
              "Error in vesk_tcp_socket::disable_ssl(), socket not in unconnected state.\n",
              log_text());
    socket.close();
}

TEST_F(tls_test, disable_ssl_frees_the_tls_object_of_the_last_connection)
{
    openssl_s_server server(made.server_certificate, made.server_key, "-rev");
    ASSERT_GT(server.port, 0);
    vesk_tcp_socket socket;
    ASSERT_EQ(1, tls_connect(socket, server.port, "localhost"));
    socket.close();
    // The TLS object from the finished connection is still attached after close().
    ASSERT_NE(nullptr, socket.ssl);
    EXPECT_EQ(1, socket.disable_ssl());
    EXPECT_EQ(nullptr, socket.ssl);
    EXPECT_EQ(0, socket.ssl_enabled);

    // The same socket then speaks plain TCP (s_server answers garbage to it
    // and closes, which is fine: the point is that no TLS is attempted).
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), server.port, 5000));
    EXPECT_EQ(nullptr, socket.ssl);
    socket.close();
}

TEST_F(tls_test, handshake_steps_in_the_wrong_state_fail_with_minus_21)
{
    vesk_tcp_socket socket;
    // ssl_enabled is set directly to reach the TLS steps on a socket that never connected.
    socket.ssl_enabled = 1;
    // ssl_try_connect checks the state first. write_error is cleared in between so the second -21
    // comes from ssl_retry_connect, which finds no TLS object.
    EXPECT_EQ(-1, socket.ssl_try_connect(0));
    EXPECT_EQ(-21, socket.write_error);
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    socket.write_error = 0;
    EXPECT_EQ(-1, socket.ssl_retry_connect());
    EXPECT_EQ(-21, socket.write_error);
    EXPECT_EQ("Error in vesk_tcp_socket::ssl_try_connect(), socket not in connecting state.\n"
              "Error in vesk_tcp_socket::ssl_retry_connect(), NULL ssl context?\n",
              log_text());
}

TEST_F(tls_test, without_a_context_no_tls_object_can_be_made)
{
    scripted_peer peer([](int descriptor) {
        wait_readable(descriptor, 5000);
        close(descriptor);
    });
    int status = run_in_child([&peer] {
        ssl_context = nullptr;  // as before any init_ssl
        vesk_tcp_socket socket;
        socket.enable_ssl();
        // With no context the TLS object cannot be made. The TCP connection stays open in
        // TCP_CONNECTING, the call gives 0, and there is no TLS object.
        EXPECT_EQ(0, socket.blocking_connect(loopback_address(), peer.port, 5000));
        EXPECT_EQ(TCP_CONNECTING, socket.state);
        EXPECT_TRUE(is_open(socket.descriptor.descriptor));
        EXPECT_EQ(nullptr, socket.ssl);
        socket.close();
    });
    EXPECT_EQ(0, status);
    // Tried once when the connect started and again when it completed.
    const std::string line =
        "Unable to allocate SSL struct in vesk_tcp_socket::ssl_try_connect(), did you run vesk_ssl_startup()?";
    std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // However many attempts were logged, each line must be this message.
    for (const std::string &logged : lines)
        EXPECT_EQ(line, logged);
}

TEST_F(tls_test, host_names_are_kept_up_to_255_characters)
{
    vesk_tcp_socket socket;
    socket.set_ssl_host_name("example.org");
    EXPECT_STREQ("example.org", socket.ssl_host_name);
    std::string long_name(300, 'h');
    socket.set_ssl_host_name(long_name.c_str());
    // A 300-character name is kept as its first 255 characters; nullptr leaves an empty name.
    EXPECT_EQ(long_name.substr(0, 255), socket.ssl_host_name);
    socket.set_ssl_host_name(nullptr);
    EXPECT_STREQ("", socket.ssl_host_name);
}

// --- init_ssl ---------------------------------------------------------------------

// Every setting back to its default, in a child process.
void reset_settings()
{
    // Passing nullptr to each setter clears that setting.
    vesk_ssl_set_certificate_chain_file(nullptr);
    vesk_ssl_set_certificate_file(nullptr);
    vesk_ssl_set_private_key_file(nullptr);
    vesk_ssl_set_static_certificate(nullptr);
    vesk_ssl_set_static_private_key(nullptr);
    vesk_ssl_set_context_hook(nullptr);
}

// Anonymous suites are the ones whose authentication NID is NID_auth_null.
bool has_anonymous_cipher(SSL_CTX *context)
{
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(context);
    for (int index = 0; index < sk_SSL_CIPHER_num(ciphers); ++index)
        if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, index)) == NID_auth_null)
            return true;
    return false;
}

TEST_F(tls_test, init_ssl_defaults_verify_peers_without_sslv3_or_anonymous_suites)
{
    int status = run_in_child([] {
        reset_settings();
        // SIGPIPE is set back to the default first, so the check below shows that init_ssl itself
        // sets it to ignored.
        signal(SIGPIPE, SIG_DFL);
        EXPECT_EQ(1, init_ssl());
        ASSERT_NE(nullptr, ssl_context);
        // "!aNULL" removes the anonymous suites from HIGH.
        EXPECT_STREQ("HIGH:@STRENGTH:!aNULL", ssl_cipher_list);
        EXPECT_NE(0u, SSL_CTX_get_options(ssl_context) & SSL_OP_NO_SSLv3);
        EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ssl_context));
        EXPECT_FALSE(has_anonymous_cipher(ssl_context));
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(SIG_IGN, action.sa_handler);
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, the_anonymous_setter_selects_high_at_strength)
{
    int status = run_in_child([] {
        reset_settings();
        vesk_ssl_allow_anonymous_ciphers();
        EXPECT_STREQ("HIGH:@STRENGTH", ssl_cipher_list);
        SSL_CTX *old_context = ssl_context;
        EXPECT_EQ(1, init_ssl());
        // init_ssl replaces the context with a fresh one.
        EXPECT_NE(old_context, ssl_context);
        // At the default security level the anonymous suites are filtered out, so the level is
        // lowered and the list applied again.
        SSL_CTX_set_security_level(ssl_context, 0);
        SSL_CTX_set_cipher_list(ssl_context, ssl_cipher_list);
        EXPECT_TRUE(has_anonymous_cipher(ssl_context));
    });
    EXPECT_EQ(0, status);
}

TEST_F(tls_test, init_ssl_reports_each_failure_with_the_library_reason)
{
    const std::string missing = "/nonexistent/file.pem";
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    struct case_row {
        const char *what;
        std::function<void()> configure;
        std::string message;
    };
    // Each row breaks one setting. The first log line names it, and a second line carries the
    // library's reason.
    const case_row rows[] = {
        {"chain file", [&] { vesk_ssl_set_certificate_chain_file(missing.c_str()); },
         "Error in init_ssl(), unable to load server certificate chain from file '" + missing + "'."},
        {"extra chain file, newest first",
         [&] {
             vesk_ssl_set_certificate_chain_file(made.ca.c_str());
             // Both extra files are missing. The reported file is newer.pem, the one added last,
             // so it is loaded before older.pem.
             vesk_ssl_add_extra_chain_file("/nonexistent/older.pem");
             vesk_ssl_add_extra_chain_file("/nonexistent/newer.pem");
         },
         "Error in init_ssl(), unable to load server extra certificate chain from file '/nonexistent/newer.pem'."},
        {"certificate file", [&] { vesk_ssl_set_certificate_file(missing.c_str()); },
         "Error in init_ssl(), unable to load server certificate from file '" + missing + "'."},
        {"private key file", [&] { vesk_ssl_set_private_key_file(missing.c_str()); },
         "Error in init_ssl(), unable to load server private key from file '" + missing + "'."},
        {"key that does not match the certificate",
         [&] {
             vesk_ssl_set_certificate_file(made.server_certificate.c_str());
             // The rogue key does not match the server certificate, and this is reported as a
             // failure to load the private key.
             vesk_ssl_set_private_key_file(made.rogue_key.c_str());
         },
         "Error in init_ssl(), unable to load server private key from file '" + made.rogue_key + "'."},
        {"static certificate", [&] { vesk_ssl_set_static_certificate(garbage.c_str()); },
         "Unable to read static certificate."},
        {"static private key", [&] { vesk_ssl_set_static_private_key("no key here"); },
         "Unable to read static private key."},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.what);
        restart_log();
        // Each row runs in its own child, so its setting and the failed init_ssl never reach the
        // shared context.
        int status = run_in_child([&row] {
            reset_settings();
            row.configure();
            EXPECT_EQ(0, init_ssl());
        });
        EXPECT_EQ(0, status);
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(2u, lines.size()) << log_text();
        EXPECT_EQ(row.message, lines[0]);
        // find returns 0 only when the line begins with "error:".
        EXPECT_EQ(0u, lines[1].find("error:")) << "the library's reason: " << lines[1];
    }
}

TEST_F(tls_test, extra_chain_files_are_used_only_with_a_chain_file)
{
    int status = run_in_child([] {
        reset_settings();
        // Without a chain file the extra chain file is never read, so init_ssl succeeds and logs
        // nothing. A null path is not added.
        vesk_ssl_add_extra_chain_file("/nonexistent/extra.pem");
        vesk_ssl_add_extra_chain_file(nullptr);  // ignored
        EXPECT_EQ(1, init_ssl());
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, the_server_certificate_and_key_load_from_files_or_memory)
{
    for (bool from_memory : {false, true}) {
        SCOPED_TRACE(from_memory ? "memory" : "files");
        int status = run_in_child([from_memory] {
            reset_settings();
            // The PEM text stays in these strings while init_ssl reads it, so the c_str pointers
            // passed below remain valid.
            std::string certificate_text = read_file(made.server_certificate);
            std::string key_text = read_file(made.server_key);
            if (from_memory) {
                vesk_ssl_set_static_certificate(certificate_text.c_str());
                vesk_ssl_set_static_private_key(key_text.c_str());
            } else {
                vesk_ssl_set_certificate_file(made.server_certificate.c_str());
                vesk_ssl_set_private_key_file(made.server_key.c_str());
            }
            EXPECT_EQ(1, init_ssl());
            // A certificate is installed and its key matches it, whichever way they were loaded.
            EXPECT_NE(nullptr, SSL_CTX_get0_certificate(ssl_context));
            EXPECT_EQ(1, SSL_CTX_check_private_key(ssl_context));
        });
        EXPECT_EQ(0, status);
    }
    EXPECT_EQ("", log_text());
}

// Counts passphrase requests. It is incremented in the child that calls init_ssl.
std::atomic<int> passphrase_requests{0};

// A passphrase callback for the library: it fills buffer and returns the length without the NUL.
// It returns 0 when the buffer is too small.
int give_passphrase(char *buffer, int size, int, void *)
{
    passphrase_requests++;
    const char secret[] = "secret";
    // sizeof secret counts the NUL as well, so a buffer of fewer than 7 bytes gets 0.
    if (size < static_cast<int>(sizeof secret))
        return 0;
    std::memcpy(buffer, secret, sizeof secret);
    return static_cast<int>(sizeof secret - 1);
}

TEST_F(tls_test, the_context_hook_installs_a_passphrase_callback_before_keys_are_read)
{
    int status = run_in_child([] {
        reset_settings();
        ssl_context = nullptr;
        vesk_ssl_set_passphrase_callback(give_passphrase);  // no context yet: nothing happens
        vesk_ssl_set_certificate_file(made.server_certificate.c_str());
        vesk_ssl_set_private_key_file(made.encrypted_key.c_str());
        // The hook runs on the new context before the key files are read, so the callback is in
        // place when the encrypted key needs it.
        vesk_ssl_set_context_hook([] { vesk_ssl_set_passphrase_callback(give_passphrase); });
        EXPECT_EQ(1, init_ssl());
        // The encrypted key asks for its passphrase exactly once.
        EXPECT_EQ(1, passphrase_requests.load());
        EXPECT_EQ(1, SSL_CTX_check_private_key(ssl_context));
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("", log_text());
}

TEST_F(tls_test, file_name_settings_are_cut_at_511_characters)
{
    int status = run_in_child([] {
        std::string long_name(600, 'f');
        vesk_ssl_set_certificate_chain_file(long_name.c_str());
        vesk_ssl_set_certificate_file(long_name.c_str());
        vesk_ssl_set_private_key_file(long_name.c_str());
        // A 600-character name is kept as its first 511 characters, for all three file settings.
        EXPECT_EQ(long_name.substr(0, 511), ssl_certificate_chain_file);
        EXPECT_EQ(long_name.substr(0, 511), ssl_certificate_file);
        EXPECT_EQ(long_name.substr(0, 511), ssl_private_key_file);
        vesk_ssl_set_certificate_file(nullptr);
        EXPECT_STREQ("", ssl_certificate_file);
    });
    EXPECT_EQ(0, status);
}

TEST_F(tls_test, report_ssl_error_formats_the_first_queued_error_with_the_code)
{
    debug_level = 3;
    // Clearing the queue makes the raised error the first one that report_ssl_error reads.
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    report_ssl_error(42);
    // At level 2 the report is suppressed, so only the code-42 line appears.
    debug_level = 2;
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    report_ssl_error(43);  // below the threshold
    // Clears the error left unread by the suppressed report, so it cannot appear in a later test's
    // report.
    ERR_clear_error();
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(1u, lines.size()) << log_text();
    EXPECT_NE(std::string::npos, lines[0].find("certificate verify failed")) << lines[0];
    const std::string ending = " - err code 42.";
    EXPECT_EQ(ending, lines[0].substr(lines[0].size() - ending.size()));
}

// --- Diffie-Hellman parameters ----------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TEST_F(tls_test, every_supported_key_length_has_a_cached_safe_prime_with_generator_two)
{
    BN_CTX *context = BN_CTX_new();
    for (int key_length : {512, 768, 1024, 1536, 2048, 3072, 4096}) {
        SCOPED_TRACE(key_length);
        // The third argument is the key length. The second call passes 1 as the export flag and
        // must return the same pointer, so the parameters are cached and the flag does not change
        // the choice.
        DH *parameters = get_tmp_dh_callback(nullptr, 0, key_length);
        ASSERT_NE(nullptr, parameters);
        EXPECT_EQ(parameters, get_tmp_dh_callback(nullptr, 1, key_length)) << "cached";
        const BIGNUM *prime = nullptr, *subgroup = nullptr, *generator = nullptr;
        DH_get0_pqg(parameters, &prime, &subgroup, &generator);
        ASSERT_NE(nullptr, prime);
        ASSERT_NE(nullptr, generator);
        EXPECT_EQ(key_length, BN_num_bits(prime));
        EXPECT_TRUE(BN_is_word(generator, 2));
        EXPECT_EQ(1, BN_check_prime(prime, context, nullptr)) << "p is prime";
        // q = (p-1)/2, computed as a copy minus one, shifted right by one. For example, p = 23
        // gives 22, then 11.
        BIGNUM *half = BN_dup(prime);
        BN_sub_word(half, 1);
        BN_rshift1(half, half);
        EXPECT_EQ(1, BN_check_prime(half, context, nullptr)) << "(p-1)/2 is prime";
        // 2^q = 1 (mod p): 2 generates the subgroup of prime order q.
        BIGNUM *two = BN_new();
        BN_set_word(two, 2);
        BIGNUM *power = BN_new();
        // 2^q mod p equal to 1 means the order of 2 divides the prime q, so the order is q. For
        // example, with p = 23 and q = 11, 2^11 = 2048 = 89*23 + 1.
        BN_mod_exp(power, two, half, prime, context);
        EXPECT_TRUE(BN_is_one(power)) << "2 has order q";
        BN_free(power);
        // The DH parameters are not freed, since the callback kept and returned the same object
        // twice.
        BN_free(two);
        BN_free(half);
    }
    BN_CTX_free(context);
}

#pragma GCC diagnostic pop

TEST_F(tls_test, unsupported_and_short_key_lengths_are_reported)
{
    struct case_row {
        int key_length;
        bool supported;
        const char *log;
    };
    // 1000, 512 and 0 draw the short-length warning, while 2048 and 4000 do not. 1000, 4000 and 0
    // are unsupported and give no parameters. Lengths are printed right-aligned in four columns,
    // as in "  512" and "    0".
    const case_row rows[] = {
        {1000, false,
         "Warning in get_tmp_dh_callback(), requested short key length 1000, export 0.\n"
         "Warning in get_tmp_dh_callback(), unsupported key length 1000, export 0.\n"},
        {512, true, "Warning in get_tmp_dh_callback(), requested short key length  512, export 0.\n"},
        {4000, false, "Warning in get_tmp_dh_callback(), unsupported key length 4000, export 0.\n"},
        {2048, true, ""},
        {0, false,
         "Warning in get_tmp_dh_callback(), requested short key length    0, export 0.\n"
         "Warning in get_tmp_dh_callback(), unsupported key length    0, export 0.\n"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.key_length);
        restart_log();
        DH *parameters = get_tmp_dh_callback(nullptr, 0, row.key_length);
        EXPECT_EQ(row.supported, parameters != nullptr);
        EXPECT_EQ(row.log, log_text());
    }
}

} // namespace
