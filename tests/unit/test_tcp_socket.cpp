// The TCP client connection against real peers on loopback: a scripted peer
// of our own in a thread for data, clean closes and resets, a port without a
// listener, a listener whose queue is full (connects never complete), and
// descriptors above the select() limit.
#include "common/log_capture.h"
#include "common/loopback.h"

#include "support/net/network_socket.h"
#include "support/net/tcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using test::count_open_descriptors;
using test::is_open;
using test::loopback_address;
using test::open_listener;
using test::scripted_peer;
using test::unused_port;

// Reads exactly count bytes (or until the stream ends) from a blocking
// descriptor.
std::string read_exactly(int descriptor, size_t count)
{
    // Each read asks for no more than the bytes still missing, so nothing past count is consumed
    // and lost to a later read. For example, with count 5 the first read asks for 5 bytes, not
    // 4096.
    std::string text;
    char buffer[4096];
    while (text.size() < count) {
        ssize_t got = read(descriptor, buffer, std::min(sizeof buffer, count - text.size()));
        // Zero means the stream ended and a negative value means an error. Either way the loop
        // stops and returns what arrived so far. A caller comparing against an expected string
        // then sees a short result instead of blocking forever.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Loops because a single write may take only part of the text. It gives up silently on an error or
// a zero return, for example after the client has gone away, since SIGPIPE is ignored in SetUp.
void write_all(int descriptor, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote <= 0)
            return;
        done += static_cast<size_t>(wrote);
    }
}

// Waits up to timeout_ms for the peer to close its end.
bool wait_for_end_of_stream(int descriptor, int timeout_ms)
{
    // POLLIN also reports readiness when the other side closes. The one-byte read that follows
    // tells a close (read returns 0) apart from arriving data, in which case that byte is consumed
    // and the function returns false.
    struct pollfd entry = {descriptor, POLLIN, 0};
    // A result of 0 means the wait timed out and -1 means poll failed. Both count as not having
    // seen the end of the stream.
    if (poll(&entry, 1, timeout_ms) != 1)
        return false;
    char byte;
    return read(descriptor, &byte, 1) == 0;
}

void reset_and_close(int descriptor)
{
    // Linger switched on with a zero timeout makes close abort the connection with a reset instead
    // of a normal close. The client therefore sees a reset rather than a clean end of stream.
    struct linger hard = {1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(descriptor);
}

// A listener that completes no further connects: its queue (backlog 0, one
// connection) is filled by a connection of its own and never accepted.
class black_hole {
public:
    black_hole()
    {
        // The listener is opened with backlog 0 on the port member, which the tests and the
        // filler's connect then use as the address to reach.
        listener = open_listener(port, 0);
        filler = socket(AF_INET, SOCK_STREAM, 0);
        vesk_ipv4_address address = loopback_address(port);
        // The result is not checked. The filler's connection takes the listener's only queue slot,
        // and because nothing ever accepts it, it holds that slot for as long as the object lives.
        connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    ~black_hole()
    {
        // Both descriptors belong to this object and are closed here. The descriptor count taken
        // in TearDown therefore returns to its starting value.
        close(filler);
        close(listener);
    }

    int port = 0;

private:
    int listener = -1;
    int filler = -1;
};

class tcp_socket_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With SIGPIPE ignored, writing to a peer that has gone away fails with an error instead
        // of killing the test process. That error is what lets the socket report its write codes.
        signal(SIGPIPE, SIG_IGN);
        // Taken after the fixture's members exist. Every descriptor a test opens, including those
        // of its peers and black holes, must be closed again before TearDown compares the count.
        descriptors_before = count_open_descriptors();
    }

    void TearDown() override
    {
        EXPECT_EQ(descriptors_before, count_open_descriptors()) << "descriptor leaked";
    }

    std::string log_text() { return log.text(); }

    // Reads with blocking_read until want bytes arrived or a read gives
    // nothing within 2 s or fails.
    std::string receive(vesk_tcp_socket &socket, size_t want)
    {
        std::string text;
        char buffer[4096];
        while (text.size() < want) {
            // A return of 0 is a time-out and -1 is the end of the stream or an error. Both stop
            // the loop, so the result may be shorter than want.
            int got = socket.blocking_read(buffer, sizeof buffer, 2000);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // Captures what the socket code logs, so tests can require an exact message or none at all
    // through log_text.
    test::captured_log log;
    int descriptors_before = 0;
};

TEST_F(tcp_socket_test, a_new_socket_is_unconnected_without_tls)
{
    vesk_tcp_socket socket;
    EXPECT_EQ(nullptr, socket.ssl);
    EXPECT_EQ(0, socket.ssl_enabled);
    EXPECT_EQ(-1, socket.descriptor.descriptor);
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    EXPECT_EQ(TCP_UNCONNECTED, socket.get_state());
    EXPECT_EQ(0, socket.read_error);
    EXPECT_EQ(0, socket.write_error);
    EXPECT_STREQ("", socket.ssl_host_name);
    // The four states are distinct single bits, 1, 2, 4 and 8; these checks pin those values.
    EXPECT_EQ(1, TCP_UNCONNECTED);
    EXPECT_EQ(2, TCP_CONNECTING);
    EXPECT_EQ(4, TCP_SSL_CONNECTING);
    EXPECT_EQ(8, TCP_CONNECTED);
}

TEST_F(tcp_socket_test, blocking_connect_moves_data_both_ways_and_sees_a_clean_close)
{
    scripted_peer peer([](int descriptor) {
        // The peer answers only when it received exactly "hello". A wrong or short write therefore
        // shows up as receive returning an empty string rather than "welcome".
        if (read_exactly(descriptor, 5) == "hello")
            write_all(descriptor, "welcome");
        close(descriptor);
    });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    EXPECT_EQ(TCP_CONNECTED, socket.state);
    EXPECT_EQ(TCP_CONNECTED, socket.get_state());
    // The stored port is compared in network byte order, which is why htons is applied to the
    // peer's port.
    EXPECT_EQ(htons(static_cast<uint16_t>(peer.port)), socket.peer_address.sin_port);
    EXPECT_EQ(AF_INET, socket.peer_address.sin_family);
    // Even after a blocking connect the descriptor stays non-blocking; the blocking calls get
    // their waiting from time-outs, not from the descriptor mode.
    EXPECT_NE(0, fcntl(socket.descriptor.descriptor, F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(5, socket.blocking_write("hello", 5, 2000));
    EXPECT_EQ("welcome", receive(socket, 7));

    char buffer[16];
    // Saved because the clean end below closes the descriptor and sets the field to -1. Only the
    // saved number can show that the descriptor was really closed.
    int descriptor = socket.descriptor.descriptor;
    // The peer has already closed, so the read returns -1 while read_error stays 0. That zero is
    // what separates a clean end from the negative error codes.
    EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 2000));
    EXPECT_EQ(0, socket.read_error) << "a clean close";
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    EXPECT_EQ(-1, socket.descriptor.descriptor);
    EXPECT_FALSE(is_open(descriptor));

    // Once the clean end has closed the socket, any further read counts as a read on an
    // unconnected socket.
    EXPECT_EQ(-1, socket.nonblocking_read(buffer, sizeof buffer));
    EXPECT_EQ(-44, socket.read_error) << "the second read finds no connection";
    EXPECT_EQ("", log_text());
}

TEST_F(tcp_socket_test, a_nonblocking_connect_is_driven_by_get_state_and_refuses_a_second_start)
{
    scripted_peer peer([](int descriptor) {
        write_all(descriptor, read_exactly(descriptor, 4));  // echo
        wait_for_end_of_stream(descriptor, 5000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    // On loopback the connect may finish at once (returns 1) or still be in progress (returns 0).
    // Both outcomes are accepted, and only the pending case is checked for TCP_CONNECTING and -31.
    int started = socket.start_nonblocking_connect(loopback_address(), peer.port);
    ASSERT_GE(started, 0);
    if (started == 0) {
        EXPECT_EQ(TCP_CONNECTING, socket.state);
        EXPECT_EQ(-31, socket.write_error) << "in progress";
    }
    // Each call to get_state moves the pending connect forward. The loop allows at most 200 × 10
    // ms, about 2 s, before the assertion below fails.
    for (int step = 0; step < 200 && socket.get_state() == TCP_CONNECTING; ++step)
        usleep(10 * 1000);
    ASSERT_EQ(TCP_CONNECTED, socket.state);

    // A second start on a connected socket, and continue_connect as well, return -1 with -43
    // without touching the descriptor. The echo below proves the connection still works.
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(), peer.port));
    EXPECT_EQ(-43, socket.write_error);
    EXPECT_EQ(-1, socket.continue_connect());
    EXPECT_EQ(-43, socket.write_error);
    EXPECT_EQ(TCP_CONNECTED, socket.state) << "the connection stays intact";

    EXPECT_EQ(4, socket.nonblocking_write("echo", 4));
    EXPECT_EQ("echo", receive(socket, 4));
    // close puts the socket back to unconnected with descriptor -1. A second close finds nothing
    // to do.
    socket.close();
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    EXPECT_EQ(-1, socket.descriptor.descriptor);
    socket.close();  // closing twice changes nothing
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
}

TEST_F(tcp_socket_test, a_reset_ends_reads_and_writes_with_minus_21)
{
    for (bool by_write : {false, true}) {
        SCOPED_TRACE(by_write ? "write" : "read");
        // Each round needs its own peer, because a peer resets its connection after one use.
        scripted_peer peer([](int descriptor) {
            // The peer waits for the client's two bytes before resetting. The reset therefore
            // comes after the blocking_write has already succeeded.
            read_exactly(descriptor, 2);
            reset_and_close(descriptor);
        });
        vesk_tcp_socket socket;
        ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
        ASSERT_EQ(2, socket.blocking_write("go", 2, 2000));
        vesk_network_ready ready;
        // Waits up to 5000 ms for the descriptor to become ready. This makes sure the reset has
        // reached the client before the read or write below runs; otherwise the write could still
        // land in the send buffer and succeed.
        ASSERT_EQ(1, vesk_network_wait(socket.descriptor.descriptor, 1, 0, 0, 5000, ready));

        char buffer[8];
        if (by_write) {
            EXPECT_EQ(-1, socket.nonblocking_write("more", 4));
            EXPECT_EQ(-21, socket.write_error);
        } else {
            EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 2000));
            EXPECT_EQ(-21, socket.read_error);
        }
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
        EXPECT_EQ(-1, socket.descriptor.descriptor);
    }
}

TEST_F(tcp_socket_test, a_refused_connect_surfaces_at_the_first_read_or_write)
{
    for (bool by_write : {false, true}) {
        SCOPED_TRACE(by_write ? "write" : "read");
        vesk_tcp_socket socket;
        // Nothing listens on unused_port, yet the connect reports success. The refusal only
        // appears as -40 from the first operation, which also closes the socket.
        ASSERT_EQ(1, socket.blocking_connect(loopback_address(), unused_port(), 5000))
            << "writability alone counts as connected";
        char buffer[8];
        if (by_write) {
            EXPECT_EQ(-1, socket.blocking_write("x", 1, 2000));
            EXPECT_EQ(-40, socket.write_error);
        } else {
            EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 2000));
            EXPECT_EQ(-40, socket.read_error);
        }
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
        EXPECT_EQ(-1, socket.descriptor.descriptor);
    }
}

TEST_F(tcp_socket_test, a_peer_that_accepts_nothing_times_the_connect_out)
{
    black_hole hole;
    vesk_tcp_socket socket;
    // The black hole never completes the handshake, so after the 200 ms limit the connect fails
    // with -41. It closes its descriptor and logs nothing.
    EXPECT_EQ(-1, socket.blocking_connect(loopback_address(), hole.port, 200));
    EXPECT_EQ(-41, socket.write_error);
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
    EXPECT_EQ(-1, socket.descriptor.descriptor);
    EXPECT_EQ("", log_text());
}

TEST_F(tcp_socket_test, a_pending_connect_refuses_a_second_start_and_stays_pending)
{
    black_hole hole;
    vesk_tcp_socket socket;
    // Returns 0 because the handshake never finishes. The socket stays in TCP_CONNECTING for the
    // rest of the test.
    EXPECT_EQ(0, socket.start_nonblocking_connect(loopback_address(), hole.port));
    EXPECT_EQ(TCP_CONNECTING, socket.state);
    int descriptor = socket.descriptor.descriptor;
    // While a connect is pending, a second start fails with the in-progress code -31. It does not
    // open a new socket: the descriptor number is unchanged.
    EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(), hole.port));
    EXPECT_EQ(-31, socket.write_error);
    EXPECT_EQ(descriptor, socket.descriptor.descriptor);
    // continue_connect returns 0 as long as the connect is still pending.
    EXPECT_EQ(0, socket.continue_connect());
    EXPECT_EQ(TCP_CONNECTING, socket.get_state());

    char buffer[8];
    // Reads and writes before the connection is established get the same -44 as on an unconnected
    // socket.
    EXPECT_EQ(-1, socket.nonblocking_read(buffer, sizeof buffer));
    EXPECT_EQ(-44, socket.read_error);
    EXPECT_EQ(-1, socket.nonblocking_write("x", 1));
    EXPECT_EQ(-44, socket.write_error);
    EXPECT_EQ(TCP_CONNECTING, socket.state) << "refused reads and writes change nothing else";
    // Closing a pending connect must also release its descriptor, which is_open confirms through
    // the saved number.
    socket.close();
    EXPECT_FALSE(is_open(descriptor));
}

TEST_F(tcp_socket_test, operations_on_an_unconnected_socket_report_not_connected)
{
    vesk_tcp_socket socket;
    char buffer[8];
    struct case_row {
        const char *name;
        std::function<int()> operation;
        int *error_field;
    };
    // Each row names the error field it is expected to set: reads set read_error, while writes and
    // continue_connect set write_error.
    const case_row rows[] = {
        {"nonblocking_read", [&] { return socket.nonblocking_read(buffer, sizeof buffer); }, &socket.read_error},
        {"blocking_read", [&] { return socket.blocking_read(buffer, sizeof buffer, 10); }, &socket.read_error},
        {"nonblocking_read null", [&] { return socket.nonblocking_read(nullptr, 0); }, &socket.read_error},
        {"nonblocking_write", [&] { return socket.nonblocking_write("x", 1); }, &socket.write_error},
        {"blocking_write", [&] { return socket.blocking_write("x", 1, 10); }, &socket.write_error},
        {"blocking_write null", [&] { return socket.blocking_write(nullptr, 0, 10); }, &socket.write_error},
        {"continue_connect", [&] { return socket.continue_connect(); }, &socket.write_error},
    };
    // Each row's field is reset to 0 before the call, so a -44 afterwards proves that this row's
    // operation set it.
    for (const case_row &row : rows) {
        *row.error_field = 0;
        EXPECT_EQ(-1, row.operation()) << row.name;
        EXPECT_EQ(-44, *row.error_field) << row.name;
        EXPECT_EQ(TCP_UNCONNECTED, socket.state) << row.name;
        EXPECT_EQ(-1, socket.descriptor.descriptor) << row.name;
    }
    EXPECT_EQ("", log_text());
}

TEST_F(tcp_socket_test, empty_buffers_and_sizes_give_zero_and_change_nothing)
{
    scripted_peer peer([](int descriptor) {
        wait_for_end_of_stream(descriptor, 5000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    char buffer[8];
    struct case_row {
        const char *name;
        std::function<int()> operation;
    };
    // Null buffers and zero or negative sizes on a connected socket. Every one of them must return
    // 0 without touching anything else.
    const case_row rows[] = {
        {"nonblocking_read null", [&] { return socket.nonblocking_read(nullptr, 8); }},
        {"nonblocking_read 0", [&] { return socket.nonblocking_read(buffer, 0); }},
        {"nonblocking_read -1", [&] { return socket.nonblocking_read(buffer, -1); }},
        {"blocking_read null", [&] { return socket.blocking_read(nullptr, 8, 10); }},
        {"blocking_read 0", [&] { return socket.blocking_read(buffer, 0, 10); }},
        {"nonblocking_write null", [&] { return socket.nonblocking_write(nullptr, 8); }},
        {"nonblocking_write 0", [&] { return socket.nonblocking_write("x", 0); }},
        {"nonblocking_write -3", [&] { return socket.nonblocking_write("x", -3); }},
        {"blocking_write null", [&] { return socket.blocking_write(nullptr, 8, 10); }},
        {"blocking_write 0", [&] { return socket.blocking_write("x", 0, 10); }},
    };
    int descriptor = socket.descriptor.descriptor;
    for (const case_row &row : rows) {
        // The sentinel 77 in both error fields catches any row that writes to either field.
        socket.read_error = 77;
        socket.write_error = 77;
        EXPECT_EQ(0, row.operation()) << row.name;
        EXPECT_EQ(77, socket.read_error) << row.name;
        EXPECT_EQ(77, socket.write_error) << row.name;
        EXPECT_EQ(TCP_CONNECTED, socket.state) << row.name;
        EXPECT_EQ(descriptor, socket.descriptor.descriptor) << row.name;
    }
    socket.close();
}

TEST_F(tcp_socket_test, reads_with_nothing_to_read_give_zero_and_keep_the_connection)
{
    scripted_peer peer([](int descriptor) {
        wait_for_end_of_stream(descriptor, 5000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    char buffer[8];
    // With no data available, the non-blocking read returns 0 and sets -30. A 50 ms blocking read
    // simply times out with 0, and the connection stays up in both cases.
    EXPECT_EQ(0, socket.nonblocking_read(buffer, sizeof buffer));
    EXPECT_EQ(-30, socket.read_error) << "would block";
    EXPECT_EQ(0, socket.blocking_read(buffer, sizeof buffer, 50)) << "time-out";
    EXPECT_EQ(TCP_CONNECTED, socket.state);
    socket.close();
}

TEST_F(tcp_socket_test, blocking_write_gives_zero_once_the_peer_stops_reading)
{
    std::atomic<bool> done{false};
    // The peer never reads and keeps the connection open for up to 1000 × 10 ms, or until done is
    // set. The client's writes therefore eventually fill the kernel buffers.
    scripted_peer peer([&done](int descriptor) {
        for (int step = 0; step < 1000 && !done; ++step)
            usleep(10 * 1000);
        close(descriptor);
    });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    std::vector<char> block(65536, 'z');
    long total = 0;
    int result = 1;
    // Each round offers 64 KiB with a 100 ms wait and the loop stops at the first result that is
    // not positive. The 10000-round bound keeps the test finite if the buffers never fill.
    for (int round = 0; round < 10000 && result > 0; ++round) {
        result = socket.blocking_write(block.data(), static_cast<int>(block.size()), 100);
        if (result > 0) {
            EXPECT_LE(result, static_cast<int>(block.size()));
            total += result;
        }
    }
    EXPECT_EQ(0, result) << "the buffers filled up and the wait timed out";
    EXPECT_GT(total, 0);
    // A write that timed out leaves the socket connected.
    EXPECT_EQ(TCP_CONNECTED, socket.state);
    socket.close();
    // Set after the client has closed, so the peer stops waiting and closes its end.
    done = true;
}

TEST_F(tcp_socket_test, a_peer_that_closes_at_once_gives_a_clean_end)
{
    // A peer that closes before sending anything must still produce the clean end: -1 with
    // read_error 0.
    scripted_peer peer([](int descriptor) { close(descriptor); });
    vesk_tcp_socket socket;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    char buffer[8];
    EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 5000));
    EXPECT_EQ(0, socket.read_error);
    EXPECT_EQ(TCP_UNCONNECTED, socket.state);
}

TEST_F(tcp_socket_test, the_socket_can_connect_again_after_a_close)
{
    // Each round uses a new peer and a new socket and closes the socket before the next round.
    // After three rounds the descriptor count in TearDown must match its starting value.
    for (int round = 0; round < 3; ++round) {
        scripted_peer peer([](int descriptor) {
            write_all(descriptor, "hi");
            close(descriptor);
        });
        vesk_tcp_socket socket;
        ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
        EXPECT_EQ("hi", receive(socket, 2));
        socket.close();
    }
}

TEST_F(tcp_socket_test, destroying_an_open_socket_reports_and_closes_it)
{
    scripted_peer peer([](int descriptor) {
        wait_for_end_of_stream(descriptor, 5000);
        close(descriptor);
    });
    int descriptor = -1;
    {
        // Left open on purpose: the destructor must both log the fixed message and close the
        // descriptor.
        vesk_tcp_socket socket;
        ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
        descriptor = socket.descriptor.descriptor;
    }
    EXPECT_FALSE(is_open(descriptor));
    EXPECT_EQ("Error in ~vesk_tcp_socket(), socket not closed.\n", log_text());
}

TEST_F(tcp_socket_test, an_unconnected_socket_with_an_open_descriptor_is_closed_before_connecting)
{
    scripted_peer peer([](int descriptor) { close(descriptor); });
    vesk_tcp_socket socket;
    // Opens a descriptor while the state is still TCP_UNCONNECTED. The connect then logs that the
    // socket was not closed and replaces it with a new one.
    ASSERT_EQ(1, socket.descriptor.create());
    int stale = socket.descriptor.descriptor;
    ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
    EXPECT_EQ("Error in vesk_tcp_socket::start_nonblocking_connect(), socket not closed.\n", log_text());
    // The stale number may be reused by the new socket; either way exactly one
    // descriptor is open for the socket.
    EXPECT_TRUE(socket.descriptor.descriptor == stale || !is_open(stale));
    socket.close();
}

TEST_F(tcp_socket_test, a_socket_that_cannot_be_created_fails_with_minus_13)
{
    // The lambda runs in a child process, so the descriptor limit of zero does not reach this
    // process. The test expects status 0 from the child, and the two log lines to show up in this
    // process's log.
    int status = test::run_in_child([] {
        // A current limit of 0 makes every new descriptor fail. The hard limit keeps the value
        // read by getrlimit.
        struct rlimit limit = {0, 0};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_NOFILE, &limit);
        vesk_tcp_socket socket;
        EXPECT_EQ(-1, socket.start_nonblocking_connect(loopback_address(), 1));
        EXPECT_EQ(-13, socket.write_error);
        EXPECT_EQ(TCP_UNCONNECTED, socket.state);
        EXPECT_EQ(-1, socket.descriptor.descriptor);
        // blocking_connect fails in the same way. The second log line also names
        // start_nonblocking_connect, which shows that blocking_connect goes through it.
        EXPECT_EQ(-1, socket.blocking_connect(loopback_address(), 1, 100));
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("Error in vesk_tcp_socket::start_nonblocking_connect(), unable to create new socket?\n"
              "Error in vesk_tcp_socket::start_nonblocking_connect(), unable to create new socket?\n",
              log_text());
}

TEST_F(tcp_socket_test, descriptors_above_the_select_limit_connect_read_write_and_wait)
{
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    struct rlimit raised = limit;
    // The soft limit is raised to at most 4096, which must reach at least 1100 so that descriptor
    // numbers can go past 1024, where select stops.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_GE(raised.rlim_cur, 1100u);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));

    scripted_peer peer([](int descriptor) {
        if (read_exactly(descriptor, 4) == "ping") {
            // Delaying the reply means the client is already waiting in blocking_read on a high
            // descriptor when the data arrives.
            usleep(100 * 1000);  // let the client wait first
            write_all(descriptor, "pong");
        }
        close(descriptor);
    });
    // Occupy every descriptor number below 1030.
    std::vector<int> fillers;
    // dup returns the lowest free number. Repeated dups therefore fill every free number below
    // 1030, and the first result at or above 1030 is kept too so it is closed later.
    int filler = open("/dev/null", O_RDONLY);
    while (filler >= 0 && filler < 1030) {
        fillers.push_back(filler);
        filler = dup(fillers.front());
    }
    if (filler >= 0)
        fillers.push_back(filler);

    {
        vesk_tcp_socket socket;
        ASSERT_EQ(1, socket.blocking_connect(loopback_address(), peer.port, 5000));
        // Every lower number is taken, so the socket's descriptor must be above the select limit.
        EXPECT_GE(socket.descriptor.descriptor, 1024);
        EXPECT_EQ(4, socket.blocking_write("ping", 4, 2000));
        EXPECT_EQ("pong", receive(socket, 4));
        char buffer[8];
        EXPECT_EQ(-1, socket.blocking_read(buffer, sizeof buffer, 2000));
        EXPECT_EQ(0, socket.read_error);
    }
    {
        // Created after the fillers, so the black hole's sockets and the client's time-out path
        // all use high descriptor numbers.
        black_hole hole;
        vesk_tcp_socket socket;
        EXPECT_EQ(-1, socket.blocking_connect(loopback_address(), hole.port, 100));
        EXPECT_EQ(-41, socket.write_error);
    }
    for (int descriptor : fillers)
        close(descriptor);
    // Restored only after the fillers are closed, so that no open descriptor lies above the old
    // limit.
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ("", log_text());
}

} // namespace
