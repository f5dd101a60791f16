// The keygen subcommand: two file names in, a key pair out.
#include "tools/release/keygen.h"

#include <cstring>
#include <string>

#include "tools/release/release_command.h"
#include "tools/release/release_signing.h"

// Writes the keygen help to the given stream: stdout when asked for with -h or --help, stderr
// after a usage error. Both format slots take the program name.
void print_keygen_usage(FILE *to)
{
    std::fprintf(to,
                 "usage: %s keygen KEY.pem PUB.pem\n"
                 "\n"
                 "Makes a new Ed25519 key pair for signing update manifests: the private\n"
                 "key goes to KEY.pem (unencrypted PEM, mode 0600), the public key to\n"
                 "PUB.pem. Neither file may exist: nothing is overwritten.\n"
                 "Build the launcher with -DORLENDAR_UPDATE_PUBKEY=PUB.pem and publish with\n"
                 "'%s publish INPUT_DIR OUTPUT_DIR --key KEY.pem'. Keep KEY.pem\n"
                 "off the build machines and out of every repository.\n"
                 "\n"
                 "Options:\n"
                 "  -h, --help   show this text\n"
                 "\n"
                 "Exit status: 0 made, 1 failed (the reason on stderr), 2 bad usage.\n",
                 release_program_name, release_program_name);
}

int run_keygen(int argument_count, char **arguments)
{
    std::string paths[2];
    int path_count = 0;
    bool options_ended = false;
    std::string error;
    // The loop stops at the first error, so the message names the first bad argument, and later
    // arguments, even a -h, are never looked at.
    for (int index = 0; index < argument_count && error.empty(); ++index) {
        const char *argument = arguments[index];
        // A lone "-" and every argument after "--" are taken as file names, not options.
        if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                options_ended = true;
                continue;
            }
            if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
                print_keygen_usage(stdout);
                return release_exit_success;
            }
            error = std::string("unknown option '") + argument + "'";
        } else if (path_count == 2) {
            error = std::string("too many arguments at '") + argument + "'";
        } else if (argument[0] == '\0') {
            error = "empty file name";
        } else {
            // The first name is the private key's, the second the public key's.
            paths[path_count++] = argument;
        }
    }
    // With one name given, only PUB.pem is reported missing.
    if (error.empty() && path_count < 2)
        error = path_count == 0 ? "missing KEY.pem and PUB.pem" : "missing PUB.pem";
    if (!error.empty()) {
        print_release_error("keygen: " + error);
        print_keygen_usage(stderr);
        return release_exit_usage;
    }
    // A failure here is not a usage error: make_key_pair's own message is printed without the
    // usage text, and the exit status is 1.
    if (!make_key_pair(paths[0], paths[1], error)) {
        print_release_error(error);
        return release_exit_failure;
    }
    std::printf("private key %s (keep it secret)\npublic key %s\n", paths[0].c_str(), paths[1].c_str());
    return release_exit_success;
}
