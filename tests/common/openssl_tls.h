// TLS peers for tests, made with the stock openssl command: a throwaway CA,
// server certificates it signs (valid for two days), and `openssl s_server`
// on an OS-picked loopback port, stopped on destruction.
#pragma once

#include "common/scratch.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

// Runs "openssl ARGUMENTS" quietly; true when it succeeded.
inline bool run_openssl(const std::string &arguments)
{
    return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed P-256 CA in directory: NAME.key and NAME.crt.
inline bool make_ca(const scratch_dir &directory, const std::string &name)
{
    return run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                       directory / (name + ".key") + " -out " + directory / (name + ".crt") +
                       " -days 2 -subj /CN=" + name +
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// A server certificate NAME.crt (key NAME.key) for CN=localhost signed by the
// CA named ca_name, with the given subjectAltName.
inline bool make_certificate(const scratch_dir &directory, const std::string &ca_name, const std::string &name,
                             const std::string &alternative_names)
{
    write_file(directory / (name + ".ext"), "subjectAltName=" + alternative_names +
                                                "\nbasicConstraints=CA:FALSE\n"
                                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                "extendedKeyUsage=serverAuth\n");
    return run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + directory / (name + ".key") +
                       " -out " + directory / (name + ".csr") + " -subj /CN=localhost") &&
           run_openssl("x509 -req -in " + directory / (name + ".csr") + " -CA " + directory / (ca_name + ".crt") +
                       " -CAkey " + directory / (ca_name + ".key") + " -CAcreateserial -days 2 -sha256 -extfile " +
                       directory / (name + ".ext") + " -out " + directory / (name + ".crt"));
}

// `openssl s_server MODE` with a certificate and key on an OS-picked loopback
// port (0 when it did not start): "-rev" answers each line reversed, "-WWW"
// serves the files below directory ("HTTP/1.0 200 ok", no length, the body
// ended by closing the connection).
class openssl_s_server {
public:
    openssl_s_server(const std::string &certificate, const std::string &key, const char *mode,
                     const std::string &directory = "")
    {
        int output[2];
        if (pipe(output) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (!directory.empty() && chdir(directory.c_str()) != 0)
                _exit(127);
            dup2(output[1], 1);
            int null_descriptor = open("/dev/null", O_RDWR);
            dup2(null_descriptor, 0);
            dup2(null_descriptor, 2);
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate.c_str(), "-key",
                   key.c_str(), mode, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(output[1]);
        output_descriptor = output[0];
        port = read_accept_port();
    }
    ~openssl_s_server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output_descriptor >= 0)
            close(output_descriptor);
    }
    openssl_s_server(const openssl_s_server &) = delete;
    openssl_s_server &operator=(const openssl_s_server &) = delete;

    int port = 0;

private:
    // Reads the server's first output line, "ACCEPT 127.0.0.1:PORT".
    int read_accept_port()
    {
        std::string text;
        while (text.find("ACCEPT") == std::string::npos || text.find('\n', text.find("ACCEPT")) == std::string::npos) {
            struct pollfd entry = {output_descriptor, POLLIN, 0};
            char buffer[256];
            if (poll(&entry, 1, 10000) != 1)
                return 0;
            ssize_t got = read(output_descriptor, buffer, sizeof buffer);
            if (got <= 0)
                return 0;
            text.append(buffer, static_cast<size_t>(got));
        }
        size_t colon = text.find(':', text.find("ACCEPT"));
        return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    }

    pid_t pid = -1;
    int output_descriptor = -1;
};

} // namespace test
