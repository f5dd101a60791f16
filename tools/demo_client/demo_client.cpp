// A stand-in game client for the demo and the end-to-end tests: it records
// how the launcher started it (its arguments, the program it runs as, the
// working directory and the time it started) and exits. The record goes to the file named by
// ORLENDAR_DEMO_RECORD, else to $HOME/orlendar-demo-client.txt, and to
// standard output.
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string record_path()
{
    if (const char *path = getenv("ORLENDAR_DEMO_RECORD"))
        return path;
    const char *home = getenv("HOME");
    return std::string(home ? home : "/tmp") + "/orlendar-demo-client.txt";
}

void write_record(FILE *out, int argc, char **argv, const timespec &started)
{
    char executable[PATH_MAX] = "";
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    executable[length > 0 ? length : 0] = '\0';
    char directory[PATH_MAX] = "";
    if (getcwd(directory, sizeof directory) == nullptr)
        directory[0] = '\0';
    std::fprintf(out, "argc %d\n", argc);
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "argv[%d] %s\n", i, argv[i]);
    std::fprintf(out, "executable %s\n", executable);
    std::fprintf(out, "cwd %s\n", directory);
    std::fprintf(out, "started %lld.%09ld\n", static_cast<long long>(started.tv_sec), started.tv_nsec);
}

} // namespace

int main(int argc, char **argv)
{
    // When the launcher's execv handed over (wall clock, for start-up figures).
    timespec started{};
    clock_gettime(CLOCK_REALTIME, &started);
    std::string path = record_path();
    FILE *record = std::fopen(path.c_str(), "w");
    if (record == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    write_record(record, argc, argv, started);
    std::fclose(record);
    std::printf("Orlendar demo client started; record written to %s\n", path.c_str());
    write_record(stdout, argc, argv, started);
    return 0;
}
