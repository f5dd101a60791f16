// Test helper: records how it was started. Writes its argument count, every
// argument, its working directory, process id and session id, one per line,
// to the file named by RECORD_ARGS_OUTPUT (through a temporary file and a
// rename, so a reader sees the record whole or not at all).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *output_path = getenv("RECORD_ARGS_OUTPUT");
    if (!output_path)
        return 2;
    std::string temporary_path = std::string(output_path) + ".part";
    FILE *output = fopen(temporary_path.c_str(), "w");
    if (!output)
        return 3;
    fprintf(output, "argc=%d\n", argc);
    for (int index = 0; index < argc; ++index)
        fprintf(output, "argv[%d]=%s\n", index, argv[index]);
    char directory[4096];
    fprintf(output, "cwd=%s\n", getcwd(directory, sizeof directory) ? directory : "");
    fprintf(output, "pid=%ld\n", static_cast<long>(getpid()));
    fprintf(output, "sid=%ld\n", static_cast<long>(getsid(0)));
    if (fclose(output) != 0 || rename(temporary_path.c_str(), output_path) != 0)
        return 4;
    return 0;
}
