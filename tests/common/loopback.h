// Loopback sockets for tests of the network code: listeners on OS-picked
// ports of 127.0.0.1, a port nothing listens on, a peer thread that accepts
// one connection and runs a script on it, and a count of open descriptors.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace test {

// Descriptors this process holds open (from /proc/self/fd).
inline int count_open_descriptors()
{
    int count = 0;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    while (dirent *entry = readdir(directory))
        if (entry->d_name[0] != '.')
            count++;
    closedir(directory);
    return count - 1;  // the directory's own descriptor
}

inline bool is_open(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

// 127.0.0.1 at port (0: any).
inline sockaddr_in loopback_address(int port = 0)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port a socket is bound to, or -1.
inline int local_port(int descriptor)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 at an OS-picked port, or -1.
inline int open_listener(int &port, int backlog = 3)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address();
    if (bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(descriptor, backlog) != 0 || (port = local_port(descriptor)) < 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// A port on loopback with nothing listening (listened on once, then closed).
inline int unused_port()
{
    int port = 0;
    int descriptor = open_listener(port, 1);
    close(descriptor);
    return port;
}

// A peer of our own on an OS-picked port: accepts one connection (waiting at
// most 10 s) and runs a behaviour on the descriptor in a thread. The
// behaviour owns the descriptor and closes it; the destructor waits for it.
class scripted_peer {
public:
    explicit scripted_peer(std::function<void(int)> behaviour)
    {
        listener = open_listener(port);
        thread = std::thread([this, behaviour] {
            struct pollfd entry = {listener, POLLIN, 0};
            if (poll(&entry, 1, 10000) != 1)
                return;
            int accepted = accept(listener, nullptr, nullptr);
            if (accepted >= 0)
                behaviour(accepted);
        });
    }
    ~scripted_peer()
    {
        thread.join();
        close(listener);
    }
    scripted_peer(const scripted_peer &) = delete;
    scripted_peer &operator=(const scripted_peer &) = delete;

    int port = 0;

private:
    int listener = -1;
    std::thread thread;
};

} // namespace test
