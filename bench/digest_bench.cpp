// Digest figure for scripts/bench: the SHA-256 of one file as the updater
// computes it when it checks a download, printed like sha256sum.
//
// usage: digest_bench FILE
#include "updater/file_digest.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    char hex[65];
    if (!file_sha256_hex(argv[1], hex, nullptr)) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%s  %s\n", hex, argv[1]);
    return 0;
}
