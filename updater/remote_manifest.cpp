// remote_manifest: the streaming inflate, the line splitter and the fetch.
#include "updater/remote_manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/env/debug_log.h"
#include "support/http/http_downloader.h"

namespace {

constexpr int log_area = 2;
// Each body piece is inflated through an output area of this size.
constexpr unsigned int output_area_size = 65536;
// 15 window bits (32 KiB) plus 32: detect a zlib or a gzip header.
constexpr int window_bits_with_header_detection = 47;
constexpr int default_http_port = 80;

const char *const parse_label = "downloaded data";
const char *const signature_suffix = ".sig";
// Characters a line buffer holds (one byte stays for the NUL).
constexpr int32_t line_capacity = text_buffer::capacity - 1;

void report_error(const char *text)
{
    debug_report(text, debug_category_error, log_area);
}

// The last component of path.
const char *file_name_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

void append_update_server_host(text_buffer &header, const char *host, int port)
{
    text_append(header, host);
    if (port != default_http_port) {
        char port_text[16];
        std::snprintf(port_text, sizeof port_text, ":%d", port);
        text_append(header, port_text);
    }
}

int remote_name_is_acceptable(const char *name)
{
    if (name == nullptr || name[0] == '/')
        return 0;
    const char *component = name;
    for (;;) {
        const char *end = std::strchr(component, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - component) : std::strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.')
            return 0;
        if (end == nullptr)
            return 1;
        component = end + 1;
    }
}

remote_manifest::remote_manifest()
    : entries(nullptr), tail(&entries), count(0), stream(), user_data(nullptr), progress_callback(nullptr),
      output_area(nullptr), stream_started(0), stream_ended(0), failed(0), inflated_bytes(0),
      compressed_bytes(0), inflated_limit(remote_manifest_inflated_limit), entry_limit(remote_manifest_entry_limit),
      signature_keys(nullptr), signature(), signature_size(0), body_digest_running(0),
      outcome(remote_manifest_accepted)
{
}

remote_manifest::~remote_manifest()
{
    end_stream();
    reset();
}

void remote_manifest::reset()
{
    free_manifest_entries(entries);
    entries = nullptr;
    tail = &entries;
    count = 0;
}

void remote_manifest::set_progress_callback(remote_manifest_progress_callback callback, void *callback_user_data)
{
    progress_callback = callback;
    user_data = callback_user_data;
}

void remote_manifest::set_signature_keys(const manifest_key_set *keys)
{
    signature_keys = keys;
}

void remote_manifest::set_signature(const unsigned char *bytes, size_t byte_count)
{
    signature_size = static_cast<int64_t>(byte_count);
    if (bytes == nullptr)
        signature_size = 0;
    size_t kept = byte_count < sizeof signature ? byte_count : sizeof signature;
    if (bytes != nullptr && kept > 0)
        std::memcpy(signature, bytes, kept);
}

void remote_manifest::set_limits(int64_t inflated, int32_t entry_count)
{
    if (inflated > 0)
        inflated_limit = inflated;
    if (entry_count > 0)
        entry_limit = entry_count;
}

void remote_manifest::end_stream()
{
    if (stream_started)
        inflateEnd(&stream);
    stream_started = 0;
    std::free(output_area);
    output_area = nullptr;
}

// Everything collected so far is dropped; the rest of the body is ignored.
void remote_manifest::fail()
{
    failed = 1;
    reset();
}

int remote_manifest::begin_body()
{
    end_stream();
    reset();
    line.reset();
    stream_ended = 0;
    failed = 0;
    inflated_bytes = 0;
    compressed_bytes = 0;
    freshness.reset();
    failure_reason.reset();
    outcome = remote_manifest_accepted;
    // A digest that cannot start makes the signature check fail at the end.
    body_digest_running = signature_keys != nullptr && body_digest.init();

    output_area = static_cast<unsigned char *>(std::malloc(output_area_size));
    stream = z_stream();  // zalloc, zfree and opaque null: zlib's own allocation
    // The macro passes zlib's own version text and stream size, so the library
    // checks that it matches the header it was built against.
    if (output_area == nullptr || inflateInit2(&stream, window_bits_with_header_detection) != Z_OK) {
        report_error("Error in http_fetch_remote_manifest_data(), ZLip inflateInit failed?");
        std::free(output_area);
        output_area = nullptr;
        failed = 1;
        return 0;
    }
    stream_started = 1;
    return 1;
}

int remote_manifest::finish_body(int transfer_succeeded)
{
    // The signature speaks first: what is wrong with a body that is not the
    // publisher's does not matter.
    int verified = 1;
    if (transfer_succeeded && signature_keys != nullptr)
        verified = check_signature();
    if (verified && transfer_succeeded && !failed && !stream_ended) {
        // Cut short, or no body at all: the list may be incomplete and the
        // gzip check sum was never seen.
        report_error("Error in http_fetch_remote_manifest_data(), compressed data ended early?");
        failed = 1;
    }
    // A last line that no progress report completed (the server announced no
    // length) is parsed as well.
    if (verified && transfer_succeeded && !failed && line.length > 0)
        complete_line();
    end_stream();
    line.reset();
    // A signature is good for one body only.
    signature_size = 0;
    body_digest_running = 0;
    if (!transfer_succeeded || failed || !verified) {
        reset();
        if (verified)
            outcome = remote_manifest_fetch_failed;
        return -1;
    }
    outcome = remote_manifest_accepted;
    return count;
}

void remote_manifest::signature_failure(const char *reason)
{
    outcome = remote_manifest_signature_failed;
    failure_reason.reset();
    text_append(failure_reason, reason);
}

// Returns 1 when the signature given for this body verifies against the
// digest of all its bytes under one of the keys; else 0 with the outcome and
// the reason set.
int remote_manifest::check_signature()
{
    char hex[sha256_hex_buffer_size];
    unsigned char digest[manifest_digest_length];
    int digested = body_digest_running && body_digest.final_hex(hex) && digest_hex_to_bytes(hex, digest);
    body_digest_running = 0;
    char reason[160];
    if (!digested) {
        signature_failure("the manifest could not be hashed");
        return 0;
    }
    if (signature_size != manifest_signature_length) {
        std::snprintf(reason, sizeof reason, "the signature is %lld bytes long, not %d",
                      static_cast<long long>(signature_size), manifest_signature_length);
        signature_failure(reason);
        return 0;
    }
    int key_count = signature_keys->count();
    if (key_count == 0) {
        signature_failure("there is no public key to check it with");
        return 0;
    }
    if (!signature_keys->verify(digest, signature, manifest_signature_length)) {
        if (key_count == 1)
            std::snprintf(reason, sizeof reason, "the signature does not match the public key");
        else
            std::snprintf(reason, sizeof reason, "the signature matches none of the %d public keys", key_count);
        signature_failure(reason);
        return 0;
    }
    return 1;
}

int remote_manifest::signature_data_callback(void *user_data, const unsigned char *bytes, int byte_count)
{
    remote_manifest *fetch = static_cast<remote_manifest *>(user_data);
    if (fetch == nullptr || bytes == nullptr || byte_count < 0)
        return 0;
    // The downloader's body limit keeps this within the signature's size;
    // count whatever comes regardless.
    int64_t room = manifest_signature_length - fetch->signature_size;
    int64_t kept = room < 0 ? 0 : (byte_count < room ? byte_count : room);
    if (kept > 0)
        std::memcpy(fetch->signature + fetch->signature_size, bytes, static_cast<size_t>(kept));
    fetch->signature_size += byte_count;
    return 1;
}

// Fetches path + ".sig" into the signature. Returns 1 when exactly a
// signature's worth of bytes arrived; 0 otherwise, with the outcome set: a
// fetch failure when no response came at all (the server is not there),
// else a signature failure with its reason.
int remote_manifest::fetch_signature(const char *host, int port, const char *path)
{
    signature_size = 0;
    outcome = remote_manifest_fetch_failed;
    text_buffer signature_path;
    text_append(signature_path, path);
    text_append(signature_path, signature_suffix);
    if (signature_path.is_full()) {
        report_error("Error in http_fetch_remote_manifest_data(), signature path too long?");
        return 0;
    }

    vesk_http_downloader downloader;
    downloader.set_data_callback(signature_data_callback);
    downloader.set_user_data(this);
    // An endless or oversized answer stops at once, before it costs memory.
    downloader.set_maximum_body_size(manifest_signature_length);
    if (!downloader.set_connection(host, port, 0))
        return 0;
    text_buffer host_header;
    append_update_server_host(host_header, host, port);
    int fetched = downloader.download(host_header.text, signature_path.text);

    char reason[256];
    const char *name = file_name_of(signature_path.text);
    if (!fetched) {
        int status = downloader.last_status_code();
        if (status == 0)
            return 0;
        if (status == 200)
            std::snprintf(reason, sizeof reason,
                          "its signature file '%.100s' could not be fetched whole or is longer than %d bytes", name,
                          manifest_signature_length);
        else
            std::snprintf(reason, sizeof reason, "its signature file '%.100s' could not be fetched (HTTP status %d)",
                          name, status);
        signature_failure(reason);
        signature_size = 0;
        return 0;
    }
    if (signature_size != manifest_signature_length) {
        std::snprintf(reason, sizeof reason, "its signature file '%.100s' holds %lld bytes, not %d", name,
                      static_cast<long long>(signature_size), manifest_signature_length);
        signature_failure(reason);
        signature_size = 0;
        return 0;
    }
    outcome = remote_manifest_accepted;
    return 1;
}

int remote_manifest::http_fetch_remote_manifest_data(const char *host, int port, const char *path)
{
    // The signature comes first: without it the manifest is of no use.
    signature_size = 0;
    failure_reason.reset();
    if (signature_keys != nullptr) {
        if (host == nullptr || path == nullptr) {
            outcome = remote_manifest_fetch_failed;
            reset();
            return -1;
        }
        if (!fetch_signature(host, port, path)) {
            reset();
            return -1;
        }
    }

    // Steps 1 and 2: an empty list and a fresh inflate stream.
    if (!begin_body()) {
        finish_body(0);
        return -1;
    }

    // Step 3: the downloader, plain HTTP.
    vesk_http_downloader downloader;
    downloader.set_data_callback(download_data_callback);
    downloader.set_progress_callback(download_progress_callback);
    downloader.set_user_data(this);
    downloader.set_maximum_body_size(remote_manifest_compressed_limit);
    if (host == nullptr || path == nullptr || !downloader.set_connection(host, port, 0)) {
        finish_body(0);
        return -1;
    }

    // Step 4: the transfer, in callback mode.
    text_buffer host_header;
    append_update_server_host(host_header, host, port);
    int succeeded = downloader.download(host_header.text, path);

    // Steps 5 and 6.
    return finish_body(succeeded);
}

int remote_manifest::download_data_callback(void *user_data, const unsigned char *bytes, int count)
{
    remote_manifest *fetch = static_cast<remote_manifest *>(user_data);
    if (fetch == nullptr)
        return 0;
    return fetch->take_piece(bytes, count);
}

void remote_manifest::download_progress_callback(void *user_data, int32_t received, int32_t expected)
{
    remote_manifest *fetch = static_cast<remote_manifest *>(user_data);
    if (fetch == nullptr)
        return;
    // A stream that has not ended yet was cut short; finish_body says so
    // rather than the parser complaining about half a line.
    if (received == expected && fetch->stream_ended && !fetch->failed) {
        static const unsigned char line_feed = '\n';
        fetch->split_lines(&line_feed, 1);
    }
    if (fetch->progress_callback != nullptr)
        fetch->progress_callback(fetch->user_data, received, expected);
}

int remote_manifest::take_piece(const unsigned char *bytes, int piece_count)
{
    if (!stream_started && !failed)
        return 0;
    if (piece_count <= 0 || bytes == nullptr)
        return failed ? 0 : 1;
    compressed_bytes += piece_count;
    if (compressed_bytes > remote_manifest_compressed_limit) {
        report_error("Error in http_fetch_remote_manifest_data::download_data_callback(), compressed data too large?");
        fail();
        return 0;
    }
    // Every byte counts for the signature, the ones after the compressed
    // stream too: they are part of what was signed.
    if (body_digest_running && !body_digest.update(bytes, static_cast<size_t>(piece_count)))
        body_digest_running = 0;
    int going = failed ? 0 : inflate_piece(bytes, piece_count);
    // With a signature to judge, a broken body is still read to its end.
    if (!going && signature_keys != nullptr && body_digest_running)
        return 1;
    return going;
}

int remote_manifest::inflate_piece(const unsigned char *bytes, int piece_count)
{
    if (failed || !stream_started)
        return 0;
    // Whatever follows the end of the compressed stream is not looked at.
    if (stream_ended)
        return 1;

    stream.next_in = const_cast<Bytef *>(bytes);
    stream.avail_in = static_cast<uInt>(piece_count);
    for (;;) {
        stream.next_out = output_area;
        stream.avail_out = output_area_size;
        int result = inflate(&stream, Z_NO_FLUSH);
        // No progress possible: this piece is used up.
        if (result == Z_BUF_ERROR)
            return 1;
        if (result != Z_OK && result != Z_STREAM_END) {
            report_error("Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?");
            fail();
            return 0;
        }
        size_t produced = output_area_size - stream.avail_out;
        inflated_bytes += static_cast<int64_t>(produced);
        if (inflated_bytes > inflated_limit) {
            report_error("Error in http_fetch_remote_manifest_data::download_data_callback(), inflated data too large?");
            fail();
            return 0;
        }
        if (produced > 0 && !split_lines(output_area, produced))
            return 0;
        if (result == Z_STREAM_END) {
            stream_ended = 1;
            return 1;
        }
        // Input used up and the output area not filled: nothing is pending.
        if (stream.avail_in == 0 && stream.avail_out != 0)
            return 1;
    }
}

int remote_manifest::split_lines(const unsigned char *bytes, size_t byte_count)
{
    if (failed)
        return 0;
    const unsigned char *position = bytes;
    const unsigned char *end = bytes + byte_count;
    while (position < end) {
        const unsigned char *line_feed =
            static_cast<const unsigned char *>(std::memchr(position, '\n', static_cast<size_t>(end - position)));
        const unsigned char *run_end = line_feed != nullptr ? line_feed : end;
        append_to_line(position, static_cast<size_t>(run_end - position));
        if (line_feed == nullptr)
            break;
        if (!complete_line())
            return 0;
        position = line_feed + 1;
    }
    return 1;
}

// Everything but the line feed is an ordinary character here, a carriage
// return included; a line longer than 5999 characters is cut there.
void remote_manifest::append_to_line(const unsigned char *run, size_t run_length)
{
    size_t room = static_cast<size_t>(line_capacity - line.length);
    size_t taken = run_length < room ? run_length : room;
    std::memcpy(line.text + line.length, run, taken);
    line.length += static_cast<int32_t>(taken);
    line.text[line.length] = '\0';
}

int remote_manifest::complete_line()
{
    // "# serial" and "# expires" are comments to the parser; the caller
    // judges them once the manifest is known to be genuine.
    parse_freshness_line(line.text, freshness);
    manifest_entry *entry = nullptr;
    int parsed = qel_file_manifest::parse_manifest_line(parse_label, line.text, &entry);
    line.reset();
    if (!parsed) {
        fail();
        return 0;
    }
    if (entry == nullptr)
        return 1;
    // Names that would land outside the managed directory are left out.
    if (!remote_name_is_acceptable(entry->name)) {
        delete entry;
        return 1;
    }
    if (count >= entry_limit) {
        delete entry;
        report_error("Error in http_fetch_remote_manifest_data::download_data_callback(), too many records?");
        fail();
        return 0;
    }
    *tail = entry;
    tail = &entry->next;
    ++count;
    return 1;
}
