// "orlendar-release publish": a directory of client executables becomes the
// update server's tree, OUTPUT_DIR/downloads/korvane_v3/ with the files, their
// gzip manifest and its signature. Tool's main thread only; the caller owns
// all arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Where the launcher looks for its files on the server, below the server's
// document root.
constexpr const char *release_root_path = "downloads/korvane_v3";

struct publish_options {
    std::string input_path;
    std::string output_path;
    std::string key_path;        // the Ed25519 private key that signs the manifest
    int64_t serial = 0;          // the manifest's "# serial" value
    int expires = 0;             // 1 when the manifest carries "# expires"
    int64_t expires_at = 0;      // seconds since the epoch, UTC, when expires is 1
};

struct publish_summary {
    int64_t file_count = 0;
    int64_t total_bytes = 0;
    std::string root_path;      // OUTPUT_DIR/downloads/korvane_v3
    std::string manifest_path;  // the .gz under root_path
    std::string signature_path; // its .sig beside it
    std::string expiry_text;    // "YYYY-MM-DDTHH:MM:SSZ", empty when none
};

// Parses the arguments after "publish". Returns 1 with options filled (serial
// defaulting to now, no expiry by default); 2 when help was asked for; 0 with
// error set on a usage error (unknown option, bad value, wrong number of
// directories, no --key: an unsigned manifest is one every launcher refuses).
int parse_publish_arguments(int argument_count, char **arguments, publish_options *options, std::string &error);

// Publishes options.input_path into options.output_path: loads the signing
// key, scans and checks every input file and writes nothing if the key or any
// file is refused (each refusal is printed on stderr), then copies the files,
// then signs the compressed manifest and writes, each under a temporary name
// renamed into place, first the signature and then the manifest, so that a
// new manifest is never served without its signature. Returns 1 with summary
// filled; 0 with error set to the last line to print (refusals already
// printed). Files copied before a failure stay; the manifest and signature in
// place are only ever complete files.
int publish_release(const publish_options &options, publish_summary *summary, std::string &error);

// The manifest's comment lines that carry its freshness: "# serial N\n" and,
// when options.expires, "# expires YYYY-MM-DDTHH:MM:SSZ\n".
std::string freshness_lines(const publish_options &options);

// The UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch.
std::string utc_time_stamp(int64_t seconds);

void print_publish_usage(FILE *to);

// The subcommand's run function (see release_command).
int run_publish(int argument_count, char **arguments);
