// orlendar-release, the operator's release tool: picks the subcommand from
// the command line and runs it on the main thread; each subcommand owns its
// own arguments and says on stderr why it failed.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/env/debug_log.h"
#include "tools/release/keygen.h"
#include "tools/release/publish.h"
#include "tools/release/release_command.h"
#include "tools/release/verify.h"

namespace {

const release_command commands[] = {
    {"keygen", "KEY.pem PUB.pem", "make the Ed25519 key pair that signs update manifests", run_keygen},
    {"publish", "INPUT_DIR OUTPUT_DIR --key KEY.pem [--serial N] [--expires-in DAYS]",
     "copy client executables into the update server's tree and write their signed manifest", run_publish},
    {"verify", "OUTPUT_DIR PUB.pem [PUB2.pem ...]",
     "check a published tree as the launcher will: signature, freshness, every listed file", run_verify},
};

void print_usage(FILE *to)
{
    std::fprintf(to, "usage: %s COMMAND [ARGUMENTS]\n\nCommands:\n", release_program_name);
    for (const release_command &command : commands)
        std::fprintf(to, "  %s %s\n      %s\n", command.name, command.synopsis, command.summary);
    std::fprintf(to,
                 "\n'%s COMMAND --help' describes a command.\n"
                 "Exit status: 0 done, 1 failed (the reason on stderr), 2 bad usage.\n",
                 release_program_name);
}

} // namespace

int main(int argc, char **argv)
{
    // The support library's own messages belong with ours on stderr; stdout
    // carries only the summary of a run.
    vesk_client_set_debug_logfile_name("/dev/stderr");
    // The log opens stderr again by name, appending; when stderr is a file,
    // our own lines must append as well, or each would overwrite the other.
    int stderr_flags = fcntl(STDERR_FILENO, F_GETFL);
    if (stderr_flags >= 0)
        fcntl(STDERR_FILENO, F_SETFL, stderr_flags | O_APPEND);

    if (argc < 2) {
        print_release_error("missing COMMAND");
        print_usage(stderr);
        return release_exit_usage;
    }
    const char *name = argv[1];
    if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0) {
        print_usage(stdout);
        return release_exit_success;
    }
    for (const release_command &command : commands)
        if (std::strcmp(name, command.name) == 0) {
            int status = command.run(argc - 2, argv + 2);
            std::fflush(stdout);
            return status;
        }
    print_release_error(std::string("unknown command '") + name + "'");
    print_usage(stderr);
    return release_exit_usage;
}
