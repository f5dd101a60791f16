// A real nginx on a loopback port of its own, serving a scratch document root,
// for tests that need a real HTTP/1.1 peer. Started in the foreground as a
// child process (no master, one worker) and stopped on destruction.
#pragma once

#include "common/scratch.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// A port that was free a moment ago (the kernel's pick for port 0).
inline int pick_free_port()
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(descriptor);
    return port;
}

inline bool port_accepts(int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(descriptor);
    return accepted;
}

class nginx_server {
public:
    // extra_server_config goes inside the server block (locations and such).
    // A fixed_port of 0 lets the kernel pick one; otherwise that port is used
    // (for a program built for one update server address).
    explicit nginx_server(const std::string &extra_server_config = "", int fixed_port = 0)
        : fixed_port_(fixed_port)
    {
        shell("mkdir -p '" + dir_.path() + "/www' '" + dir_.path() + "/t'");
        // Workers may run as another user when started by root.
        chmod(dir_.path().c_str(), 0755);
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt)
            try_start(extra_server_config);
    }
    ~nginx_server() { stop(); }
    nginx_server(const nginx_server &) = delete;
    nginx_server &operator=(const nginx_server &) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string root() const { return dir_.path() + "/www"; }
    std::string access_log() const { return read_file(dir_.path() + "/access.log"); }
    std::string error_log() const { return read_file(dir_.path() + "/error.log"); }

    // Writes a file under the document root, creating its directories.
    void put(const std::string &relative_path, const std::string &content) const
    {
        std::string path = root() + "/" + relative_path;
        shell("mkdir -p \"$(dirname '" + path + "')\"");
        write_file(path, content);
        chmod(path.c_str(), 0644);
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    void try_start(const std::string &extra_server_config)
    {
        port_ = fixed_port_ > 0 ? fixed_port_ : pick_free_port();
        const std::string &d = dir_.path();
        write_file(d + "/nginx.conf",
                   "daemon off; master_process off; worker_processes 1;\n"
                   "pid " + d + "/nginx.pid; error_log " + d + "/error.log info;\n"
                   "events { worker_connections 64; }\n"
                   "http {\n"
                   "  access_log " + d + "/access.log;\n"
                   "  client_body_temp_path " + d + "/t/body; proxy_temp_path " + d + "/t/proxy;\n"
                   "  fastcgi_temp_path " + d + "/t/fcgi; uwsgi_temp_path " + d + "/t/uwsgi;\n"
                   "  scgi_temp_path " + d + "/t/scgi;\n"
                   "  types { text/html html; text/plain txt; application/octet-stream bin; }\n"
                   "  default_type application/octet-stream;\n"
                   "  sendfile on;\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                   "    root " + d + "/www;\n" +
                   extra_server_config +
                   "\n  }\n}\n");
        pid_t child = fork();
        if (child == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c",
                  (d + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int wait = 0; wait < 200; ++wait) {
            if (port_accepts(port_)) {
                pid_ = child;
                return;
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child)
                return; // exited: port taken or bad config; try another port
            usleep(10000);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    scratch_dir dir_;
    int fixed_port_ = 0;
    int port_ = -1;
    pid_t pid_ = -1;
};

} // namespace test
