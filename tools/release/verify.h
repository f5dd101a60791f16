// "orlendar-release verify": checks a published tree as the launcher takes it (signature, freshness lines)
// and beyond (every listed file present with its size and digest).
// Tool's main thread only; the caller owns the arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct verify_report {
    std::vector<std::string> problems;  // one line each; empty when the tree is good
    std::string root_path;              // OUTPUT_DIR/downloads/korvane_v3
    int64_t serial = 0;
    std::string expiry_text;            // "YYYY-MM-DDTHH:MM:SSZ", empty when none
    int64_t file_count = 0;             // entries listed
    int64_t total_bytes = 0;            // sum of their listed sizes
};

// Verifies the tree below output_path against the public key files. Fills
// report; returns 1 when the signature verifies against one of the keys, the
// freshness lines are well formed and not expired, the manifest parses, and
// every listed file is there with its listed size and digest; 0 otherwise
// (report.problems says why, one line each).
int verify_release(const std::string &output_path, const std::vector<std::string> &public_key_paths,
                   verify_report &report);

void print_verify_usage(FILE *to);

// The subcommand's run function (see release_command).
int run_verify(int argument_count, char **arguments);
