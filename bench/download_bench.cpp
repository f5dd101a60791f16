// Whole-download figure for scripts/bench: fetches one file over HTTP with
// vesk_http_downloader in file mode and prints the byte count and the elapsed
// wall time. A standalone program with its own main (no benchmark library).
//
// usage: download_bench HOST PORT PATH OUTFILE
//   HOST is resolved for the connection and sent as the Host header (with
//   ":PORT" when the port is not 80). Exit status 0 when the download
//   succeeded, 1 otherwise.
#include "support/env/debug_log.h"
#include "support/http/http_downloader.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH OUTFILE\n", argv[0]);
        return 1;
    }
    const char *host = argv[1];
    int port = std::atoi(argv[2]);
    const char *path = argv[3];
    const char *output = argv[4];
    std::signal(SIGPIPE, SIG_IGN);
    // Failures are reported on standard error, not in a log file in /tmp.
    vesk_client_set_debug_logfile_name("/dev/stderr");
    vesk_client_try_open_debug_logfile();

    std::string host_header = host;
    if (port != 80)
        host_header.append(":").append(std::to_string(port));

    auto started = std::chrono::steady_clock::now();
    vesk_http_downloader downloader;
    if (!downloader.set_connection(host, port, 0)) {
        std::fprintf(stderr, "%s: cannot resolve %s\n", argv[0], host);
        return 1;
    }
    int result = downloader.download(host_header.c_str(), path, output);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    struct stat status;
    long long bytes = stat(output, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
    std::printf("bytes %lld seconds %.3f MB/s %.1f\n", bytes, seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
    return result == 1 ? 0 : 1;
}
