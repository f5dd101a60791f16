// Network error codes, the socket descriptor wrapper, waits and host name
// resolution, against real sockets on loopback with OS-picked ports.
#include "common/log_capture.h"
#include "common/loopback.h"

#include "support/net/network_error.h"
#include "support/net/network_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test::count_open_descriptors;
using test::is_open;
using test::local_port;
using test::loopback_address;
using test::unused_port;

// Exercises the network error codes and the descriptor wrapper against real TCP sockets on
// 127.0.0.1. It checks each code's text, the errno-to-code table, which codes count as transient,
// the dotted-quad check and host resolution. It then covers create, the option setters, bind,
// listen, accept, connect, read, write, shutdown and close, and finally the readiness wait and the
// select wrapper. The fixture ignores SIGPIPE and compares open descriptor counts before and after
// each test, so every test must close each wrapper it opened, listeners included. int_option reads
// an integer socket option and gives -1 if getsockopt fails.
int int_option(int descriptor, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    // Any getsockopt failure, such as on a closed descriptor, is folded into -1; callers only
    // compare against 0, nonzero, SOCK_STREAM or AF_INET.
    if (getsockopt(descriptor, level, option, &value, &length) != 0)
        return -1;
    return value;
}

// Every test checks that it leaves no descriptor open, and can read the log.
class network_socket_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A write to a socket whose peer has gone would otherwise raise SIGPIPE and end the test
        // process. Ignored, the write fails with EPIPE instead, which the shutdown and reset tests
        // rely on to see -20.
        signal(SIGPIPE, SIG_IGN);
        // Counted per test, so a leak is charged to the test that caused it.
        descriptors_before = count_open_descriptors();
    }

    void TearDown() override
    {
        // Compared after the test body returns; the tests close every wrapper explicitly rather
        // than leaving it to destruction.
        EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked";
    }

    // The captured log as one string; several tests compare it to an exact expected text, so any
    // extra message fails them.
    std::string log_text() { return log.text(); }

    // A listening wrapper on 127.0.0.1 at an OS-picked port.
    void make_listener(vesk_network_socket &listener, int &port)
    {
        // ASSERT inside this helper only returns from the helper, not from the calling test, and
        // port then keeps its old value.
        ASSERT_EQ(1, listener.create());
        // Port 0 lets the kernel choose a free port, so runs side by side don't collide.
        ASSERT_EQ(1, listener.bind(loopback_address(0)));
        ASSERT_EQ(1, listener.listen());
        // Reading the bound address back is the only way to learn which port the kernel chose.
        port = local_port(listener.descriptor);
        ASSERT_GT(port, 0);
    }

    // A blocking client connected to port, and the server end accepted.
    void make_pair(vesk_network_socket &listener, vesk_network_socket &client, vesk_network_socket &server)
    {
        int port = 0;
        make_listener(listener, port);
        ASSERT_EQ(1, client.create());
        // The client is blocking, so connect returns 0 only once the handshake is done; the
        // connection then waits in the backlog until accept takes it.
        ASSERT_EQ(0, client.connect(loopback_address(port)));
        // accept returns 1 and gives server its own new descriptor, separate from the listener's.
        ASSERT_EQ(1, listener.accept(server));
    }

    // Collects whatever the code under test logs while the fixture lives.
    test::captured_log log;
    int descriptors_before = 0;
};

// --- error codes -----------------------------------------------------------

TEST(network_error, every_code_has_its_text_and_others_are_unknown)
{
    struct case_row {
        int code;
        const char *text;
    };
    // Covers every code that has a text and the gaps beside each group (-1, -3, -9, -17, -19, -27,
    // -33, -39, -45), plus 0, 1 and the int extremes; any code outside the listed set must give
    // "unknown error".
    const case_row rows[] = {
        {-2, "no error"},
        {-10, "network socket subsystem uninitialized"},
        {-11, "bad function argument"},
        {-12, "address/segmentation fault"},
        {-13, "out of file descriptors"},
        {-14, "oom or buffer space"},
        {-15, "data too big for operation"},
        {-16, "address in use"},
        {-20, "broken network pipe"},
        {-21, "connection aborted/reset"},
        {-22, "remote host down"},
        {-23, "remote host unreachable"},
        {-24, "network down"},
        {-25, "network unreachable"},
        {-26, "network was reset"},
        {-30, "would block"},
        {-31, "in progress"},
        {-32, "interrupted"},
        {-40, "connection refused"},
        {-41, "timeout"},
        {-42, "already done"},
        {-43, "already is connected"},
        {-44, "is not connected"},
        {-1, "unknown error"},
        {-3, "unknown error"},
        {-9, "unknown error"},
        {-17, "unknown error"},
        {-19, "unknown error"},
        {-27, "unknown error"},
        {-33, "unknown error"},
        {-39, "unknown error"},
        {-45, "unknown error"},
        {0, "unknown error"},
        {1, "unknown error"},
        {INT_MIN, "unknown error"},
        {INT_MAX, "unknown error"},
    };
    for (const case_row &row : rows)
        EXPECT_STREQ(row.text, vesk_network_error_name(row.code)) << "code " << row.code;
}

TEST(network_error, errno_values_map_by_the_table)
{
    struct case_row {
        int error_number;
        int code;
    };
    // Several errno values fold into one code. For example, EBADF, EINVAL, EBADFD and ENOTSOCK all
    // give -11, and EAGAIN, EWOULDBLOCK and ERESTART all give -30. errno 0 gives -2, "no error".
    const case_row rows[] = {
        {0, -2},
        {EBADF, -11},         {EINVAL, -11},         {EBADFD, -11},      {ENOTSOCK, -11},
        {EFAULT, -12},
        {ENFILE, -13},        {EMFILE, -13},
        {ENOMEM, -14},        {ENOBUFS, -14},
        {EMSGSIZE, -15},
        {EADDRINUSE, -16},
        {EPIPE, -20},         {ESHUTDOWN, -20},
        {ECONNABORTED, -21},  {ECONNRESET, -21},
        {EHOSTDOWN, -22},
        {EHOSTUNREACH, -23},
        {ENETDOWN, -24},
        {ENETUNREACH, -25},
        {ENETRESET, -26},
        {EAGAIN, -30},        {EWOULDBLOCK, -30},    {ERESTART, -30},
        {EINPROGRESS, -31},
        {EINTR, -32},
        {ECONNREFUSED, -40},
        {ETIMEDOUT, -41},
        {EALREADY, -42},
        {EISCONN, -43},
        {ENOTCONN, -44},
        // Unlisted values, and everything from 116 on.
        {ENOENT, -1},         {EACCES, -1},          {EPROTO, -1},       {116, -1},
        {117, -1},            {133, -1},             {200, -1},          {-5, -1},
    };
    for (const case_row &row : rows) {
        // The mapping reads the global errno rather than taking an argument, so each row sets
        // errno first.
        errno = row.error_number;
        EXPECT_EQ(row.code, vesk_network_error_from_errno()) << "errno " << row.error_number;
        // Checked after the call, so a caller can still log or inspect errno once it has the code.
        EXPECT_EQ(row.error_number, errno) << "errno must stay as it was";
    }
}

TEST(network_error, only_would_block_in_progress_interrupted_and_no_error_are_transient)
{
    // -2 ("no error") is grouped with would block, in progress and interrupted. Every other code
    // must give 0, including unknown values such as 0, 1, -3 and INT_MIN.
    const int transient[] = {-30, -31, -32, -2};
    const int lasting[] = {-1,  -10, -11, -12, -13, -14, -15, -16, -20, -21, -22, -23, -24, -25,
                           -26, -40, -41, -42, -43, -44, 0,   1,   -3,  -33, INT_MIN};
    for (int code : transient)
        EXPECT_EQ(1, vesk_network_error_is_transient(code)) << "code " << code;
    for (int code : lasting)
        EXPECT_EQ(0, vesk_network_error_is_transient(code)) << "code " << code;
}

// --- dotted quads and resolution -------------------------------------------

TEST(network_address, dotted_quads_are_four_octets_with_three_dots_and_4_to_12_digits)
{
    struct case_row {
        const char *text;
        int expected;
    };
    // The rule under test: exactly three dots, each part a non-empty run of decimal digits worth
    // at most 255, 4 to 12 digits in all, and no other characters; a null pointer gives 0.
    const case_row rows[] = {
        {"10.0.0.1", 1},
        {"255.255.255.255", 1},
        {"0.0.0.0", 1},
        {"127.0.0.1", 1},
        {"001.002.003.004", 1},      // 12 digits
        {"0001.2.3.4", 1},           // leading zeros count as digits, value 1
        {"256.1.1.1", 0},            // first number too big
        {"1.256.1.1", 0},
        {"1.2.3.256", 0},
        {"1.2.3", 0},                // two dots
        {"1.2.3.4.5", 0},            // four dots
        {"a.b.c.d", 0},
        {"1.2.3.x", 0},
        {"1.2.x.4", 0},
        {"", 0},
        {"1..2.3", 0},               // a dot not followed by a number
        {"1.2.3.", 0},
        {".1.2.3", 0},
        {"+1.2.3.4", 0},             // signs are not digits
        {"-1.2.3.4", 0},
        {"1.-2.3.4", 0},
        {" 1.2.3.4", 0},
        {"1.2.3.4 ", 0},
        {"0001.0002.0003.0004", 0},  // 16 digits
        {"000000001.2.3.4", 1},      // 12 digits
        {"0000000001.2.3.4", 0},     // 13 digits
        {"localhost", 0},
        {nullptr, 0},
    };
    for (const case_row &row : rows)
        EXPECT_EQ(row.expected, vesk_is_dotted_quad(row.text)) << (row.text ? row.text : "(null)");
}

TEST_F(network_socket_test, resolve_host_fills_family_and_address_only)
{
    struct case_row {
        const char *host;
        int expected;
        uint32_t address;  // host byte order; 0 for "any loopback address"
    };
    const case_row rows[] = {
        {"127.0.0.1", 1, 0x7f000001},
        {"10.1.2.3", 1, 0x0a010203},
        {"255.255.255.255", 1, 0xffffffff},
        {"010.0.0.001", 1, 0x0a000001},   // decimal, as the dotted quad check reads it
        {"09.1.1.1", 1, 0x09010101},
        {"localhost", 1, 0},
        {"no-such-host.invalid", 0, 0},
        {"x..y", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.host ? row.host : "(null)");
        vesk_ipv4_address address;
        // Filling the whole struct with 0xAB makes any stray write visible; sin_zero must still
        // hold 0xAB afterwards.
        std::memset(&address, 0xAB, sizeof address);
        // Preset port and AF_UNSPEC family: the port must come back unchanged, and the family is
        // only checked to be AF_INET on success.
        address.sin_port = htons(4321);
        address.sin_family = AF_UNSPEC;
        // Even failed lookups must leave port and padding alone, which is why those checks come
        // before the continue.
        ASSERT_EQ(row.expected, vesk_resolve_host(row.host, address));
        EXPECT_EQ(htons(4321), address.sin_port) << "the port belongs to the connect";
        EXPECT_EQ(0xAB, address.sin_zero[0]);
        // On failure family and address are not checked, so a failed lookup may leave them in any
        // state.
        if (row.expected == 0)
            continue;
        EXPECT_EQ(AF_INET, address.sin_family);
        uint32_t resolved = ntohl(address.sin_addr.s_addr);
        if (row.address != 0)
            EXPECT_EQ(row.address, resolved);
        else
            EXPECT_EQ(127u, resolved >> 24) << "localhost is a loopback address";
    }
    // Checked once after all rows, so even the null, empty and unresolvable hosts must not log
    // anything.
    EXPECT_EQ("", log_text()) << "resolution reports nothing";
}

// --- descriptor wrapper ----------------------------------------------------

TEST_F(network_socket_test, a_new_wrapper_holds_minus_one_and_close_is_idempotent)
{
    // A default-constructed wrapper holds -1, the same value that close and a failed create leave
    // behind.
    vesk_network_socket wrapper;
    EXPECT_EQ(-1, wrapper.descriptor);
    // close on a wrapper holding -1 must do nothing and leave -1.
    wrapper.close();
    EXPECT_EQ(-1, wrapper.descriptor);

    ASSERT_EQ(1, wrapper.create());
    int descriptor = wrapper.descriptor;
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(is_open(descriptor));
    // SO_TYPE and SO_DOMAIN show that create makes an IPv4 stream socket.
    EXPECT_EQ(SOCK_STREAM, int_option(descriptor, SOL_SOCKET, SO_TYPE));
    EXPECT_EQ(AF_INET, int_option(descriptor, SOL_SOCKET, SO_DOMAIN));
    wrapper.close();
    EXPECT_EQ(-1, wrapper.descriptor);
    // is_open on the old number shows close really released the descriptor, not just reset the
    // field.
    EXPECT_FALSE(is_open(descriptor));
    wrapper.close();
    wrapper.shutdown();  // nothing to do on a closed wrapper
    EXPECT_EQ(-1, wrapper.descriptor);
}

TEST_F(network_socket_test, create_fails_with_zero_and_minus_one_when_descriptors_run_out)
{
    // Runs in a child process, so the descriptor limit of 0 set inside cannot reach the parent or
    // later tests; the test expects the child's status to be 0.
    int status = test::run_in_child([] {
        struct rlimit limit = {0, 0};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Only the soft limit drops to 0, so socket() fails with EMFILE, which maps to -13.
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &limit);
        vesk_network_socket wrapper;
        wrapper.descriptor = 12345;  // the failed create must not leave this
        EXPECT_EQ(0, wrapper.create());
        EXPECT_EQ(-1, wrapper.descriptor);
        // errno must still carry socket()'s failure after create returns, so the caller can map
        // it.
        EXPECT_EQ(-13, vesk_network_error_from_errno());
    });
    EXPECT_EQ(0, status);
}

TEST_F(network_socket_test, mode_setters_change_o_nonblock_and_report_failure)
{
    vesk_network_socket wrapper;
    ASSERT_EQ(1, wrapper.create());
    // Each setter returns 1 and changes only O_NONBLOCK, as read back through F_GETFL.
    EXPECT_EQ(1, wrapper.set_nonblocking());
    EXPECT_NE(0, fcntl(wrapper.descriptor, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(1, wrapper.set_blocking());
    EXPECT_EQ(0, fcntl(wrapper.descriptor, F_GETFL) & O_NONBLOCK);
    // After close the descriptor is -1, so both setters return 0 and log one line each, in call
    // order. The empty log just before shows that success logs nothing.
    wrapper.close();
    EXPECT_EQ("", log_text());

    EXPECT_EQ(0, wrapper.set_blocking());
    EXPECT_EQ(0, wrapper.set_nonblocking());
    EXPECT_EQ("Error in vesk_network_socket::set_blocking(), setting blocking mode failed.\n"
              "Error in vesk_network_socket::set_nonblocking(), setting nonblocking mode failed.\n",
              log_text());
}

TEST_F(network_socket_test, socket_options_are_set_and_fail_on_a_closed_wrapper)
{
    vesk_network_socket wrapper;
    ASSERT_EQ(1, wrapper.create());
    // A fresh socket starts with TCP_NODELAY and SO_REUSEADDR off, so the nonzero reads after the
    // setters show the setters took effect.
    EXPECT_EQ(0, int_option(wrapper.descriptor, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, wrapper.set_no_delay());
    EXPECT_NE(0, int_option(wrapper.descriptor, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, int_option(wrapper.descriptor, SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(1, wrapper.set_reuse_address());
    EXPECT_NE(0, int_option(wrapper.descriptor, SOL_SOCKET, SO_REUSEADDR));
    // Unlike the mode setters, these four calls fail on a closed wrapper with 0 and write nothing
    // to the log.
    wrapper.close();
    EXPECT_EQ(0, wrapper.set_no_delay());
    EXPECT_EQ(0, wrapper.set_reuse_address());
    EXPECT_EQ(0, wrapper.bind(loopback_address(0)));
    EXPECT_EQ(0, wrapper.listen());
    EXPECT_EQ("", log_text());
}

TEST_F(network_socket_test, bind_refuses_an_address_in_use)
{
    vesk_network_socket listener;
    int port = 0;
    make_listener(listener, port);
    vesk_network_socket second;
    ASSERT_EQ(1, second.create());
    // Neither socket sets SO_REUSEADDR, so binding the listener's port again fails with 0 and
    // leaves EADDRINUSE in errno, which maps to -16.
    EXPECT_EQ(0, second.bind(loopback_address(port)));
    EXPECT_EQ(-16, vesk_network_error_from_errno());
    second.close();
    listener.close();
}

TEST_F(network_socket_test, accepted_pair_moves_bytes_both_ways_and_shutdown_ends_the_stream)
{
    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    ASSERT_GE(server.descriptor, 0);
    // The listener keeps its own descriptor and stays listening while server holds the accepted
    // one.
    EXPECT_NE(listener.descriptor, server.descriptor);

    EXPECT_EQ(5, client.write("hello", 5));
    char buffer[16] = {};
    EXPECT_EQ(5, server.read(buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
    EXPECT_EQ(3, server.write("abc", 3));
    // With 3 bytes waiting, a read of 2 leaves 1 byte, so the next read returns 1 although 10 are
    // asked for.
    EXPECT_EQ(2, client.read(buffer, 2));  // at most the given length
    EXPECT_EQ(1, client.read(buffer + 2, 10));
    EXPECT_EQ(0, std::memcmp(buffer, "abc", 3));

    // A zero-length write returns 0 rather than an error code.
    EXPECT_EQ(0, client.write(buffer, 0));
    // After shutdown the server reads 0 for end of stream, and the client's own write fails with
    // EPIPE, mapped to -20.
    client.shutdown();
    EXPECT_GE(client.descriptor, 0) << "shutdown keeps the descriptor";
    EXPECT_EQ(0, server.read(buffer, sizeof buffer)) << "end of stream";
    EXPECT_EQ(-20, client.write("x", 1)) << "writing after shutdown";

    client.close();
    server.close();
    listener.close();
}

TEST_F(network_socket_test, listen_keeps_a_backlog_of_three)
{
    vesk_network_socket listener;
    int port = 0;
    make_listener(listener, port);
    // The kernel completes one more connect than the backlog and drops the
    // SYNs of the rest while nobody accepts.
    std::vector<vesk_network_socket> clients(6);
    for (vesk_network_socket &client : clients) {
        ASSERT_EQ(1, client.create());
        ASSERT_EQ(1, client.set_nonblocking());
        // Non-blocking connects return -31 at once, so all six can be started without waiting for
        // any handshake.
        EXPECT_EQ(-31, client.connect(loopback_address(port)));
    }
    int connected = 0;
    for (vesk_network_socket &client : clients) {
        vesk_network_ready ready;
        // A connect whose handshake completes shows up as writable within 300 ms. Those whose SYNs
        // are dropped do not, so the backlog of 3 plus one gives exactly 4 of 6.
        if (vesk_network_wait(client.descriptor, 0, 1, 1, 300, ready) == 1 && ready.writable)
            connected++;
    }
    EXPECT_EQ(4, connected);
    for (vesk_network_socket &client : clients)
        client.close();
    listener.close();
}

TEST_F(network_socket_test, accept_reports_mapped_errors_and_leaves_the_target_alone)
{
    vesk_network_socket listener, target;
    // target starts at -1 and must still hold -1 after each failed accept.
    target.descriptor = -1;
    // accept on a wrapper never created gives -11, the same code as a bad descriptor argument.
    EXPECT_EQ(-11, listener.accept(target)) << "closed wrapper";
    EXPECT_EQ(-1, target.descriptor);

    ASSERT_EQ(1, listener.create());
    // A created but not listening socket fails with EINVAL, which also maps to -11.
    EXPECT_EQ(-11, listener.accept(target)) << "not listening";
    int port = 0;
    // Closed first so make_listener starts from an empty wrapper and no descriptor is left for
    // TearDown to count.
    listener.close();
    make_listener(listener, port);
    ASSERT_EQ(1, listener.set_nonblocking());
    // Non-blocking with nothing queued, accept fails with EAGAIN, mapped to -30.
    EXPECT_EQ(-30, listener.accept(target)) << "nothing pending";
    EXPECT_EQ(-1, target.descriptor);
    listener.close();
}

TEST_F(network_socket_test, connect_reports_refused_in_progress_already_and_is_connected)
{
    vesk_network_socket closed;
    // connect on a wrapper never created gives -11, so port 1 is never tried.
    EXPECT_EQ(-11, closed.connect(loopback_address(1)));

    vesk_network_socket refused;
    ASSERT_EQ(1, refused.create());
    // With no listener on that port, connect fails with ECONNREFUSED, mapped to -40.
    EXPECT_EQ(-40, refused.connect(loopback_address(unused_port())));
    refused.close();

    vesk_network_socket listener, client;
    int port = 0;
    make_listener(listener, port);
    ASSERT_EQ(1, client.create());
    EXPECT_EQ(0, client.connect(loopback_address(port)));
    // A second connect on a connected socket fails with EISCONN, mapped to -43.
    EXPECT_EQ(-43, client.connect(loopback_address(port)));

    // With the first client, these fill the backlog so that the next connect
    // stays pending. Non-blocking, so that a full queue cannot stall the test.
    std::vector<vesk_network_socket> fillers(3);
    for (vesk_network_socket &filler : fillers) {
        ASSERT_EQ(1, filler.create());
        ASSERT_EQ(1, filler.set_nonblocking());
        ASSERT_EQ(-31, filler.connect(loopback_address(port)));
        vesk_network_ready ready;
        // Waits up to 2 s for each filler to turn writable, meaning its handshake finished, before
        // starting the next. That way the backlog is full when pending connects.
        ASSERT_EQ(1, vesk_network_wait(filler.descriptor, 0, 1, 0, 2000, ready));
    }
    vesk_network_socket pending;
    ASSERT_EQ(1, pending.create());
    ASSERT_EQ(1, pending.set_nonblocking());
    // Client plus three fillers make four completed connections, one more than the backlog of 3,
    // so this fifth connect stays in progress.
    EXPECT_EQ(-31, pending.connect(loopback_address(port)));
    // Repeating a connect that is still in progress fails with EALREADY, mapped to -42.
    EXPECT_EQ(-42, pending.connect(loopback_address(port)));
    pending.close();
    for (vesk_network_socket &filler : fillers)
        filler.close();
    client.close();
    listener.close();
}

TEST_F(network_socket_test, read_and_write_report_mapped_errors)
{
    vesk_network_socket closed;
    char buffer[8];
    // Both give -11 on a wrapper that was never created.
    EXPECT_EQ(-11, closed.read(buffer, sizeof buffer));
    EXPECT_EQ(-11, closed.write("x", 1));

    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    // Negative sizes are refused with -11 even on a working connection.
    EXPECT_EQ(-11, client.read(buffer, -1)) << "negative size";
    EXPECT_EQ(-11, client.write("x", -5)) << "negative length";
    ASSERT_EQ(1, client.set_nonblocking());
    // Non-blocking and with nothing sent yet, read fails with EAGAIN, mapped to -30.
    EXPECT_EQ(-30, client.read(buffer, sizeof buffer)) << "nothing there yet";

    // The peer resets the connection.
    struct linger hard = {1, 0};
    // SO_LINGER on with a zero timeout makes close send a reset instead of an orderly end of
    // stream.
    ASSERT_EQ(0, setsockopt(server.descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
    server.close();
    vesk_network_ready ready;
    // Waits until the reset has reached the client and made it readable, so the writes below see
    // it.
    ASSERT_EQ(1, vesk_network_wait(client.descriptor, 1, 0, 0, 2000, ready));
    // The first write reports ECONNRESET (-21) and consumes the error; the dead socket then fails
    // with EPIPE (-20), which arrives as a return value because SetUp ignores SIGPIPE.
    EXPECT_EQ(-21, client.write("x", 1)) << "the reset comes first";
    EXPECT_EQ(-20, client.write("x", 1)) << "then the pipe is broken";
    client.close();
    listener.close();
}

// --- waits -------------------------------------------------------------------

TEST_F(network_socket_test, wait_reports_what_select_would)
{
    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    vesk_network_ready ready;

    // A timeout of 0 polls once. The return value is the number of requested conditions that hold,
    // and on 0 every flag in ready is 0.
    EXPECT_EQ(0, vesk_network_wait(client.descriptor, 1, 0, 1, 0, ready)) << "nothing to read";
    EXPECT_EQ(0, ready.readable + ready.writable + ready.exceptional);
    EXPECT_EQ(1, vesk_network_wait(client.descriptor, 1, 1, 1, 0, ready));
    EXPECT_EQ(1, ready.writable);
    EXPECT_EQ(0, ready.readable);

    ASSERT_EQ(1, server.write("d", 1));
    // With a byte waiting, readable and writable both hold, so the count is 2.
    EXPECT_EQ(2, vesk_network_wait(client.descriptor, 1, 1, 0, 2000, ready));
    EXPECT_EQ(1, ready.readable);
    EXPECT_EQ(1, ready.writable);
    EXPECT_EQ(0, ready.exceptional);

    // Out-of-band data is select()'s exceptional condition.
    ASSERT_EQ(1, send(server.descriptor, "!", 1, MSG_OOB));
    // Only the exceptional condition is asked for, so the count of 1 comes from the urgent byte
    // alone.
    EXPECT_EQ(1, vesk_network_wait(client.descriptor, 0, 0, 1, 2000, ready));
    EXPECT_EQ(1, ready.exceptional);

    // The end of the stream is readable.
    char buffer[8];
    // Takes the normal byte first, so the readable result after server.close comes from the end of
    // stream.
    ASSERT_EQ(1, client.read(buffer, 1));
    server.close();
    EXPECT_EQ(1, vesk_network_wait(client.descriptor, 1, 0, 0, 2000, ready));
    EXPECT_EQ(1, ready.readable);

    // The number is kept after close to show that wait refuses a descriptor that is no longer open
    // with -11, as it refuses -1.
    int stale = client.descriptor;
    client.close();
    EXPECT_EQ(-11, vesk_network_wait(stale, 1, 1, 1, 0, ready)) << "closed descriptor";
    EXPECT_EQ(-11, vesk_network_wait(-1, 1, 1, 1, 0, ready));
    listener.close();
}

TEST_F(network_socket_test, wait_times_out_with_zero)
{
    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    vesk_network_ready ready;
    // With nothing sent, a 50 ms wait for readable or exceptional returns 0 once the time is up.
    EXPECT_EQ(0, vesk_network_wait(client.descriptor, 1, 0, 1, 50, ready));
    client.close();
    server.close();
    listener.close();
}

TEST_F(network_socket_test, wait_serves_descriptors_above_the_select_limit)
{
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // Raises the soft limit, capped at the hard limit, so descriptor 2047 can exist. 2047 lies
    // past FD_SETSIZE (1024 with glibc), and the wait must handle it all the same.
    if (limit.rlim_cur < 2100) {
        struct rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    // dup2 copies the client's socket to 2047 and the old number is closed, so the wrapper owns
    // only 2047 and TearDown's count is unchanged.
    ASSERT_EQ(2047, dup2(client.descriptor, 2047));
    ::close(client.descriptor);
    client.descriptor = 2047;

    vesk_network_ready ready;
    // A short wait first returns 0, showing the high descriptor is really polled rather than
    // always reported ready.
    EXPECT_EQ(0, vesk_network_wait(client.descriptor, 1, 0, 1, 20, ready));
    ASSERT_EQ(4, server.write("ping", 4));
    EXPECT_EQ(1, vesk_network_wait(client.descriptor, 1, 0, 1, 2000, ready));
    EXPECT_EQ(1, ready.readable);
    char buffer[8];
    EXPECT_EQ(4, client.read(buffer, sizeof buffer));
    EXPECT_EQ(4, client.write("pong", 4));
    EXPECT_EQ(4, server.read(buffer, sizeof buffer));

    client.close();
    server.close();
    listener.close();
    // Restores the original limit for later tests; reached only if no ASSERT above ended the test
    // early.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(network_socket_test, select_counts_ready_descriptors_and_maps_its_failure)
{
    vesk_network_socket listener, client, server;
    make_pair(listener, client, server);
    ASSERT_EQ(1, server.write("d", 1));

    fd_set read_set;
    FD_ZERO(&read_set);
    // Unlike vesk_network_wait, this call takes fd_sets built by the caller and the highest
    // descriptor plus one, as select() does.
    FD_SET(client.descriptor, &read_set);
    struct timeval timeout = {2, 0};
    // Returns select()'s count of ready descriptors and leaves the descriptor's bit set in
    // read_set.
    EXPECT_EQ(1, vesk_network_select(client.descriptor + 1, &read_set, nullptr, nullptr, &timeout));
    EXPECT_TRUE(FD_ISSET(client.descriptor, &read_set));

    int stale = client.descriptor;
    client.close();
    FD_ZERO(&read_set);
    FD_SET(stale, &read_set);
    timeout = {0, 0};
    // select fails on the closed descriptor with EBADF, which is mapped to -11.
    EXPECT_EQ(-11, vesk_network_select(stale + 1, &read_set, nullptr, nullptr, &timeout));
    server.close();
    listener.close();
}

} // namespace
