// The verify subcommand: the launcher's own manifest reader, fed from disk.
#include "tools/release/verify.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/release/publish.h"
#include "tools/release/release_command.h"
#include "tools/release/release_signing.h"
#include "tools/release/release_tree.h"
#include "updater/file_digest.h"
#include "updater/manifest_signature.h"
#include "updater/remote_manifest.h"

namespace {

// The manifest goes to the reader in pieces of this size, as from a socket.
constexpr size_t piece_size = 65536;

// Reads the signature file: at most one byte more than a signature, so that
// a longer file shows as one.
bool read_signature(const std::string &path, std::string &signature, verify_report &report)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        report.problems.push_back("cannot read signature '" + path + "': " + errno_text(errno));
        return false;
    }
    // One byte more than a signature: reading stops once the buffer is full, so a 1000-byte file
    // reads 65 bytes and reports "more than 64".
    char bytes[manifest_signature_length + 1];
    size_t total = 0;
    bool ok = true;
    while (total < sizeof bytes) {
        ssize_t got = read(descriptor, bytes + total, sizeof bytes - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            report.problems.push_back("cannot read signature '" + path + "': " + errno_text(errno));
            ok = false;
            break;
        }
        // End of file; a short file is reported with its exact count, for example "holds 10
        // bytes".
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    close(descriptor);
    if (!ok)
        return false;
    if (total != manifest_signature_length) {
        report.problems.push_back("signature '" + path + "' holds " +
                                  (total > manifest_signature_length ? std::string("more than 64")
                                                                     : std::to_string(total)) +
                                  " bytes, not " + std::to_string(manifest_signature_length));
        return false;
    }
    signature.assign(bytes, total);
    return true;
}

// Streams the manifest file through the launcher's reader with the signature
// check on. Returns 1 with the entries in manifest; 0 with problems added.
int read_manifest(const std::string &path, const manifest_key_set &keys, const std::string &signature,
                  remote_manifest &manifest, verify_report &report)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        report.problems.push_back("cannot read manifest '" + path + "': " + errno_text(errno));
        return 0;
    }
    // Keys and signature are given to the reader before any bytes, so the check covers the whole
    // body.
    manifest.set_signature_keys(&keys);
    manifest.set_signature(reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
    std::string piece(piece_size, '\0');
    // When begin_body fails, no read happens and finish_body is told the body did not complete.
    bool going = manifest.begin_body() != 0;
    bool read_failed = false;
    while (going) {
        ssize_t got = read(descriptor, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            report.problems.push_back("cannot read manifest '" + path + "': " + errno_text(errno));
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        // The reader returns 0 to refuse more data; the loop then ends with going false.
        going = remote_manifest::download_data_callback(
                    &manifest, reinterpret_cast<const unsigned char *>(piece.data()), static_cast<int>(got)) != 0;
    }
    close(descriptor);
    // finish_body is told the body is complete only when the file reached its end and the reader
    // accepted every piece; a count of zero or more means it accepted the manifest.
    int count = manifest.finish_body(going && !read_failed);
    if (count >= 0)
        return 1;
    // The read error was already reported above, so nothing more is added.
    if (read_failed)
        return 0;
    if (manifest.get_outcome() == remote_manifest_signature_failed)
        report.problems.push_back("signature check failed for '" + path + "': " + manifest.get_failure_reason());
    else
        report.problems.push_back("manifest '" + path + "' cannot be read as the launcher reads it (see above)");
    return 0;
}

void check_freshness(const remote_manifest &manifest, const std::string &path, verify_report &report)
{
    const manifest_freshness &freshness = manifest.get_freshness();
    // The serial is recorded even when freshness is refused, so the report shows it either way.
    report.serial = freshness.serial;
    if (freshness.has_expiry) {
        // 21 bytes for the stamp and its NUL; expiry_text stays empty without an expires line,
        // which run_verify prints as "no expiry".
        char stamp[21];
        format_utc_time_stamp(freshness.expires_at, stamp);
        report.expiry_text = stamp;
    }
    text_buffer reason;
    if (!check_manifest_freshness(freshness, 0, static_cast<int64_t>(std::time(nullptr)), reason))
        report.problems.push_back("manifest '" + path + "' is refused: " + reason.text);
}

void check_listed_files(const remote_manifest &manifest, const std::string &root, verify_report &report)
{
    for (const manifest_entry *entry = manifest.get_entries(); entry != nullptr; entry = entry->next) {
        std::string name = entry->name;
        std::string path = root + "/" + name;
        // Count and bytes come from the manifest and are summed for every entry, including ones
        // whose checks fail below.
        report.file_count += 1;
        report.total_bytes += entry->size;
        struct stat status;
        // stat follows links, so a listed name that is a link to a regular file passes.
        if (stat(path.c_str(), &status) != 0) {
            report.problems.push_back("listed file '" + name + "': " + errno_text(errno));
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            report.problems.push_back("listed file '" + name + "' is not a regular file");
            continue;
        }
        // Size is compared before hashing, so a file of the wrong size is never read.
        if (status.st_size != entry->size) {
            report.problems.push_back("listed file '" + name + "' has " + std::to_string(status.st_size) +
                                      " bytes, the manifest says " + std::to_string(entry->size));
            continue;
        }
        char hash[sha256_hex_buffer_size];
        if (!file_sha256_hex(path.c_str(), hash)) {
            report.problems.push_back("cannot read listed file '" + name + "': " + errno_text(errno));
            continue;
        }
        // Exact byte comparison of the hex strings, so the digit case must match the manifest's.
        if (std::strcmp(hash, entry->hash) != 0)
            report.problems.push_back("listed file '" + name + "' has digest " + hash + ", the manifest says " +
                                      entry->hash);
    }
}

} // namespace

int verify_release(const std::string &output_path, const std::vector<std::string> &public_key_paths,
                   verify_report &report)
{
    // Reset first, so nothing of an earlier run's problems or counts survives.
    report = verify_report();
    // Trailing slashes are stripped from output_path, so "out/" and "out" give the same root path.
    report.root_path = without_trailing_slashes(output_path) + "/" + release_root_path;
    manifest_key_set keys;
    for (const std::string &path : public_key_paths)
        if (!keys.add_public_key_file(path.c_str()))
            report.problems.push_back("cannot use public key '" + path + "': not an Ed25519 public key PEM file");
    // Every unusable key is reported before stopping, not just the first.
    if (!report.problems.empty())
        return 0;

    std::string manifest_path = report.root_path + "/" + release_manifest_name;
    std::string signature;
    // A missing or wrongly sized signature stops the check before the manifest is read.
    if (!read_signature(manifest_path + release_signature_suffix, signature, report))
        return 0;
    remote_manifest manifest;
    if (!read_manifest(manifest_path, keys, signature, manifest, report))
        return 0;
    // Freshness and the listed files are both checked, and their problems collected; 1 only when
    // none was added.
    check_freshness(manifest, manifest_path, report);
    check_listed_files(manifest, report.root_path, report);
    return report.problems.empty() ? 1 : 0;
}

void print_verify_usage(FILE *to)
{
    std::fprintf(to,
                 "usage: %s verify OUTPUT_DIR PUB.pem [PUB2.pem ...]\n"
                 "\n"
                 "Checks the tree that publish wrote below OUTPUT_DIR/%s/ the way the\n"
                 "launcher takes it: %s%s must be the Ed25519\n"
                 "signature of the SHA-256 digest of %s under one of the\n"
                 "public keys; its serial and expires lines must be well formed and the\n"
                 "manifest not expired; it must read as the launcher reads it; and every\n"
                 "listed file must be there with its listed size and digest.\n"
                 "\n"
                 "Options:\n"
                 "  -h, --help   show this text\n"
                 "\n"
                 "Exit status: 0 good, 1 not good (every reason on stderr), 2 bad usage.\n",
                 release_program_name, release_root_path, release_manifest_name, release_signature_suffix,
                 release_manifest_name);
}

int run_verify(int argument_count, char **arguments)
{
    std::vector<std::string> paths;
    bool options_ended = false;
    std::string error;
    for (int index = 0; index < argument_count && error.empty(); ++index) {
        const char *argument = arguments[index];
        // A lone "-" counts as a path; after "--", arguments beginning with '-' are paths too.
        if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                options_ended = true;
                continue;
            }
            if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
                print_verify_usage(stdout);
                return release_exit_success;
            }
            error = std::string("unknown option '") + argument + "'";
        } else if (argument[0] == '\0') {
            error = "empty argument";
        } else {
            paths.push_back(argument);
        }
    }
    // The first path is OUTPUT_DIR and the rest are public keys, so at least two are needed.
    if (error.empty() && paths.size() < 2)
        error = paths.empty() ? "missing OUTPUT_DIR and PUB.pem" : "missing PUB.pem";
    if (!error.empty()) {
        print_release_error("verify: " + error);
        print_verify_usage(stderr);
        return release_exit_usage;
    }
    verify_report report;
    // Every path after the first is a public key.
    std::vector<std::string> key_paths(paths.begin() + 1, paths.end());
    if (!verify_release(paths[0], key_paths, report)) {
        // Every problem is printed, then the one summary line.
        for (const std::string &problem : report.problems)
            print_release_error(problem);
        print_release_error("'" + report.root_path + "' does not verify");
        return release_exit_failure;
    }
    // Example: "expires " followed by the stamp, or "no expiry" followed by an empty string;
    // "file" takes an "s" unless the count is exactly 1.
    std::printf("verified %s: signature good, serial %lld, %s%s, %lld file%s, %lld bytes\n",
                report.root_path.c_str(), static_cast<long long>(report.serial),
                report.expiry_text.empty() ? "no expiry" : "expires ", report.expiry_text.c_str(),
                static_cast<long long>(report.file_count), report.file_count == 1 ? "" : "s",
                static_cast<long long>(report.total_bytes));
    return release_exit_success;
}
