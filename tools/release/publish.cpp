// The publish subcommand: scan, copy with digests, then the manifest.
#include "tools/release/publish.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "tools/release/release_command.h"
#include "tools/release/release_output.h"
#include "tools/release/release_signing.h"
#include "tools/release/release_tree.h"
#include "updater/file_manifest.h"

namespace {

// Turns --expires-in days into seconds: 30 days become 2,592,000 seconds.
constexpr int64_t seconds_per_day = 86400;
// About 270 years: far enough for any release, near enough for time_t.
constexpr int64_t longest_expiry_days = 100000;

// Step 1: every input file listed and checked. Refusals are printed here.
int scan_input(const publish_options &options, release_tree &tree, std::string &error)
{
    // Refusals are collected in tree.refusals rather than stopping the scan, so all of them are
    // printed below before anything is written.
    if (!scan_release_tree(options.input_path, &tree, error))
        return 0;
    for (const release_refusal &refusal : tree.refusals)
        print_release_error("refusing '" + refusal.name + "': " + refusal.reason);
    if (!tree.refusals.empty()) {
        // One refusal reads "1 input entry refused", three read "3 input entries refused".
        error = "nothing published: " + std::to_string(tree.refusals.size()) + " input entr" +
                (tree.refusals.size() == 1 ? "y" : "ies") + " refused";
        return 0;
    }
    // An input with no files at all is refused too, so an empty manifest is never published.
    if (tree.files.empty()) {
        error = "cannot publish input directory '" + options.input_path + "': it holds no files";
        return 0;
    }
    return 1;
}

// Step 2: the served directory exists, lies outside the input, and takes
// new files.
int prepare_output(const publish_options &options, const release_tree &tree, const std::string &root,
                   std::string &error)
{
    std::string resolved_output;
    if (!resolve_path_leniently(options.output_path, resolved_output)) {
        error = "cannot use output directory '" + options.output_path + "': " + errno_text(errno);
        return 0;
    }
    // The resolved output path is tested against the input path as resolved by the scan. An output
    // inside the input is refused before anything is created.
    if (path_is_inside(resolved_output, tree.resolved_input_path)) {
        error = "cannot use output directory '" + options.output_path + "': it lies inside the input directory '" +
                options.input_path + "'";
        return 0;
    }
    // The trailing slash makes root itself the last directory to create, not just its parents.
    if (!make_parent_directories(root + "/", error))
        return 0;
    // The probe gets the same pid-based temporary name in root that the later writes use. Creating
    // and deleting it shows, before any copy, that root takes new files.
    std::string probe = temporary_path_for(root + "/probe");
    int descriptor = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, served_file_mode);
    if (descriptor < 0) {
        error = "cannot write to output directory '" + root + "': " + errno_text(errno);
        return 0;
    }
    close(descriptor);
    unlink(probe.c_str());
    return 1;
}

// Step 3: every file copied into place, its digest and size recorded.
int copy_files(const release_tree &tree, const std::string &root, qel_file_manifest &manifest,
               publish_summary *summary, std::string &error)
{
    // Ascending order; update_entry puts each new entry first, so the list
    // (and the saved manifest) ends up in descending byte order of name.
    for (const release_file &file : tree.files) {
        // file.name may hold subdirectories, so each file's own parent directories are made first.
        std::string destination = root + "/" + file.name;
        if (!make_parent_directories(destination, error))
            return 0;
        char hash[sha256_hex_buffer_size];
        int64_t size = 0;
        // The copy refuses a source larger than largest_listed_file_size. It fills hash with the
        // SHA-256 hex digest and size with the bytes copied.
        if (!copy_file_with_digest(file.source_path, destination, largest_listed_file_size, hash, &size, error))
            return 0;
        manifest.update_entry(file.name.c_str(), hash, static_cast<int32_t>(size));
        summary->file_count += 1;
        summary->total_bytes += size;
    }
    // update_entry reports nothing, so the entries are counted afterwards. A count short of the
    // number of files copied is taken as a failed allocation.
    int64_t listed = 0;
    for (const manifest_entry *entry = manifest.first_entry(); entry != nullptr; entry = entry->next)
        ++listed;
    if (listed != summary->file_count) {
        error = "cannot build the manifest: out of memory";
        return 0;
    }
    return 1;
}

// Step 4: the manifest text as the file manifest saves it, behind the
// freshness lines, compressed and signed. The signature goes into place
// before the manifest: launchers fetch the signature first, and a new
// manifest must never be served without its own. (While the two renames
// happen, a launcher may see a new signature with the old manifest; it then
// refuses that run and boots what it has, which is harmless.)
int write_manifest(const publish_options &options, const release_signing_key &key,
                   const qel_file_manifest &manifest, const std::string &root, publish_summary *summary,
                   std::string &error)
{
    // The ".txt" suffix keeps this scratch file apart from the temporary name that
    // write_file_atomically uses for the signature and manifest in the same directory.
    std::string plain_path = temporary_path_for(root + "/manifest") + ".txt";
    // The listing is made by saving to disk and reading back, so the signed text is byte for byte
    // what qel_file_manifest writes.
    if (!manifest.save_file(plain_path.c_str())) {
        error = "cannot write '" + plain_path + "': " + errno_text(errno);
        unlink(plain_path.c_str());
        return 0;
    }
    std::string listing;
    bool read = read_whole_file(plain_path, listing, SIZE_MAX);
    // errno is saved before unlink, which may change it.
    int saved_errno = errno;
    unlink(plain_path.c_str());
    if (!read) {
        error = "cannot read back '" + plain_path + "': " + errno_text(saved_errno);
        return 0;
    }
    std::string compressed;
    // The freshness lines go in front of the listing, and the whole text is compressed as one gzip
    // stream.
    if (!gzip_compress(freshness_lines(options) + listing, compressed, error))
        return 0;
    std::string signature;
    // The signature covers the compressed bytes, which is the exact file served, not the plain
    // listing.
    if (!key.sign(compressed, signature, error))
        return 0;
    summary->manifest_path = root + "/" + release_manifest_name;
    summary->signature_path = summary->manifest_path + release_signature_suffix;
    // The && leaves the manifest untouched when the signature cannot be written.
    return write_file_atomically(summary->signature_path, signature, error) &&
           write_file_atomically(summary->manifest_path, compressed, error);
}

} // namespace

// Returns the empty string when gmtime_r cannot break the time down or the text does not fit. 0
// gives "1970-01-01T00:00:00Z".
std::string utc_time_stamp(int64_t seconds)
{
    time_t when = static_cast<time_t>(seconds);
    struct tm broken_down;
    char text[64];
    if (gmtime_r(&when, &broken_down) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken_down) == 0)
        return "";
    return text;
}

// With serial 42 and no expiry, the result is just "# serial 42\n".
std::string freshness_lines(const publish_options &options)
{
    std::string lines = "# serial " + std::to_string(static_cast<long long>(options.serial)) + "\n";
    if (options.expires)
        lines += "# expires " + utc_time_stamp(options.expires_at) + "\n";
    return lines;
}

int parse_publish_arguments(int argument_count, char **arguments, publish_options *options, std::string &error)
{
    // The clock is read once, so the default serial and the expiry base are the same instant.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    options->serial = now;
    options->expires = 0;
    std::string directories[2];
    int directory_count = 0;
    bool options_ended = false;
    // index is advanced either here, for "--" and positional arguments, or by match_valued_option,
    // which steps over the option and its value.
    for (int index = 0; index < argument_count;) {
        const char *argument = arguments[index];
        const char *value = nullptr;
        // A lone "-" and anything after "--" count as directories.
        if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
            if (std::strcmp(argument, "--") == 0) {
                options_ended = true;
                ++index;
                continue;
            }
            // Help returns at once, whatever follows, as long as no earlier argument failed.
            if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0)
                return 2;
            // Each later option is tried only when the earlier one did not match. A match has
            // already moved index past the value, so a second try would read the wrong argument.
            int serial = match_valued_option("--serial", argument_count, arguments, &index, &value);
            int expiry = serial == 0 ? match_valued_option("--expires-in", argument_count, arguments, &index, &value)
                                     : 0;
            int key = serial == 0 && expiry == 0
                          ? match_valued_option("--key", argument_count, arguments, &index, &value)
                          : 0;
            if (serial == -1 || expiry == -1 || key == -1) {
                // argument still points at the option as typed, so the message reads, for example,
                // "option --key wants a value".
                error = std::string("option ") + argument + " wants a value";
                return 0;
            }
            if (key == 1) {
                // "--key=" gives an empty value, which is refused here rather than as a missing
                // key later.
                if (value[0] == '\0') {
                    error = "--key wants a file name";
                    return 0;
                }
                options->key_path = value;
                // No ++index here: match_valued_option has already moved past the value.
                continue;
            }
            if (serial == 1) {
                // Any decimal from 0 to INT64_MAX replaces the clock-based default.
                if (!parse_decimal_option(value, 0, INT64_MAX, &options->serial)) {
                    error = std::string("--serial wants a decimal number, not '") + value + "'";
                    return 0;
                }
                continue;
            }
            if (expiry == 1) {
                int64_t days = 0;
                // Days run from 1 to longest_expiry_days, which keeps days * seconds_per_day far
                // inside int64_t. For example, --expires-in 30 with now 1,000,000 gives expires_at
                // 3,592,000.
                if (!parse_decimal_option(value, 1, longest_expiry_days, &days)) {
                    error = std::string("--expires-in wants a whole number of days from 1 to ") +
                            std::to_string(static_cast<long long>(longest_expiry_days)) + ", not '" + value + "'";
                    return 0;
                }
                options->expires = 1;
                options->expires_at = now + days * seconds_per_day;
                continue;
            }
            error = std::string("unknown option '") + argument + "'";
            return 0;
        }
        if (directory_count == 2) {
            error = std::string("too many arguments at '") + argument + "'";
            return 0;
        }
        directories[directory_count++] = argument;
        ++index;
    }
    if (directory_count < 2) {
        error = directory_count == 0 ? "missing INPUT_DIR and OUTPUT_DIR" : "missing OUTPUT_DIR";
        return 0;
    }
    // Empty names are checked only after the loop, so any earlier usage error is reported first.
    if (directories[0].empty() || directories[1].empty()) {
        error = "empty directory name";
        return 0;
    }
    // The key check comes last, after the directory count and names.
    if (options->key_path.empty()) {
        error = "missing --key KEY.pem: launchers accept only signed manifests";
        return 0;
    }
    options->input_path = directories[0];
    options->output_path = directories[1];
    return 1;
}

int publish_release(const publish_options &options, publish_summary *summary, std::string &error)
{
    // A key that cannot sign would only be found out after every copy.
    release_signing_key key;
    if (!key.load(options.key_path, error))
        return 0;
    release_tree tree;
    if (!scan_input(options, tree, error))
        return 0;
    // Trailing slashes are dropped first, so "out/" and "out" both give
    // "out/downloads/korvane_v3".
    summary->root_path = without_trailing_slashes(options.output_path) + "/" + release_root_path;
    if (!prepare_output(options, tree, summary->root_path, error))
        return 0;
    qel_file_manifest manifest;
    // The manifest is built in memory while copying and is written only after every file is in
    // place.
    if (!copy_files(tree, summary->root_path, manifest, summary, error))
        return 0;
    if (!write_manifest(options, key, manifest, summary->root_path, summary, error))
        return 0;
    // expiry_text stays empty without --expires-in, and run_publish then leaves the expiry out of
    // its summary line.
    summary->expiry_text = options.expires ? utc_time_stamp(options.expires_at) : "";
    return 1;
}

void print_publish_usage(FILE *to)
{
    // The format slots take, in order: the program name, the root path, the manifest name twice
    // with the signature suffix after the second, and the program name again.
    std::fprintf(to,
                 "usage: %s publish INPUT_DIR OUTPUT_DIR --key KEY.pem [--serial N]\n"
                 "                        [--expires-in DAYS]\n"
                 "\n"
                 "Copies every file below INPUT_DIR, keeping subdirectory names, to\n"
                 "OUTPUT_DIR/%s/ and writes %s there:\n"
                 "the SHA-256 digest, size and name of each file, names in descending byte\n"
                 "order; then signs it into\n"
                 "%s%s beside it.\n"
                 "Serve OUTPUT_DIR as the update server's document root.\n"
                 "Nothing is written when the key cannot sign or any input file cannot be\n"
                 "listed (a name with a line break, a symbolic link leading outside\n"
                 "INPUT_DIR, a file of 2 GiB or more, ...); the signature and then the\n"
                 "manifest are replaced only once each is complete.\n"
                 "\n"
                 "Options:\n"
                 "  --key KEY.pem       the Ed25519 private key that signs the manifest\n"
                 "                      (required; make one with '%s keygen'); the\n"
                 "                      signature is over the SHA-256 digest of the .gz bytes\n"
                 "  --serial N          serial number of the manifest (decimal; default: the\n"
                 "                      current time in seconds); launchers refuse a manifest\n"
                 "                      whose serial is lower than one they have accepted\n"
                 "  --expires-in DAYS   the manifest expires DAYS days from now (default: never)\n"
                 "  -h, --help          show this text\n"
                 "\n"
                 "Exit status: 0 published, 1 failed (the reason on stderr), 2 bad usage.\n",
                 release_program_name, release_root_path, release_manifest_name, release_manifest_name,
                 release_signature_suffix, release_program_name);
}

int run_publish(int argument_count, char **arguments)
{
    publish_options options;
    std::string error;
    // parse_publish_arguments returns 2 for help, 0 for a usage error and 1 to go on.
    int parsed = parse_publish_arguments(argument_count, arguments, &options, error);
    if (parsed == 2) {
        print_publish_usage(stdout);
        return release_exit_success;
    }
    // A usage error gets the "publish:" prefix and the usage text, with status 2. A failure while
    // publishing below gets neither, with status 1.
    if (parsed == 0) {
        print_release_error("publish: " + error);
        print_publish_usage(stderr);
        return release_exit_usage;
    }
    publish_summary summary;
    if (!publish_release(options, &summary, error)) {
        print_release_error(error);
        return release_exit_failure;
    }
    // One file prints "1 file"; two print "2 files".
    std::printf("published %lld file%s, %lld bytes, to %s\n", static_cast<long long>(summary.file_count),
                summary.file_count == 1 ? "" : "s", static_cast<long long>(summary.total_bytes),
                summary.root_path.c_str());
    // The expiry part appears only when expiry_text is set, as in "(serial 42, expires ...)"
    // versus "(serial 42)".
    std::printf("manifest %s (serial %lld%s%s)\n", summary.manifest_path.c_str(),
                static_cast<long long>(options.serial), summary.expiry_text.empty() ? "" : ", expires ",
                summary.expiry_text.c_str());
    std::printf("signature %s\n", summary.signature_path.c_str());
    return release_exit_success;
}
