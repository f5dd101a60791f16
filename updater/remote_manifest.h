// The update server's manifest over HTTP: its signature file first (given a key set), then the gzip body, hashed,
// inflated and split into entries as it arrives (only the current line is held); entries only once it verifies.
// One thread per object (the update worker); it owns its entries until reset or destroyed, never the key set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

#include "support/env/text_buffer.h"
#include "updater/file_digest.h"
#include "updater/file_manifest.h"
#include "updater/manifest_signature.h"

// The caller's view of the manifest download: (user data, received,
// expected) exactly as the downloader reports them; expected is -1 when the
// server announced no length.
typedef void (*remote_manifest_progress_callback)(void *user_data, int32_t received, int32_t expected);

// Bounds that keep a hostile or broken server from using up the player's
// memory or bandwidth. A manifest of executables is a few hundred bytes; these
// are far above anything real and far below what hurts.
// Inflated text of one manifest, in bytes.
constexpr int64_t remote_manifest_inflated_limit = int64_t(256) << 20;
// Compressed body of one manifest, in bytes (deflate can consume input
// without producing output, so the inflated bound alone does not cap it).
constexpr int64_t remote_manifest_compressed_limit = int64_t(256) << 20;
// Entries of one manifest.
constexpr int32_t remote_manifest_entry_limit = 1000000;

// What ended the last fetch (or begin_body ... finish_body).
enum remote_manifest_outcome {
    remote_manifest_accepted = 0,          // entries are there (verified, when a key set is given)
    remote_manifest_fetch_failed = 1,      // no server, transfer, status, inflate, syntax, a bound
                                           // (each reported where it happened)
    remote_manifest_signature_failed = 2,  // the signature file is missing, of the wrong size, or the
                                           // signature matches no key; get_failure_reason says which
};

// Fetch states: idle (new, after finish_body or a reset) and receiving
// (between begin_body and finish_body), with a failed flag that, once set,
// makes the rest of the body and the end of the fetch fail.
class remote_manifest {
public:
    // Empty line buffer and list, count 0, no callback, default bounds.
    remote_manifest();
    // Frees the entries and ends an unfinished inflate stream.
    ~remote_manifest();
    remote_manifest(const remote_manifest &) = delete;
    remote_manifest &operator=(const remote_manifest &) = delete;

    // Downloads http://host:port/path (plain HTTP; the Host header carries
    // "host:port" when port is not 80), inflating and parsing as the body
    // arrives. Entries of an earlier fetch are freed first.
    // With a key set (set_signature_keys), path + ".sig" is fetched first and
    // must be exactly manifest_signature_length bytes; the body's gzip bytes
    // are hashed as they arrive, and the signature must verify against the
    // SHA-256 digest of all of them under one of the keys.
    // Returns the number of entries (0 for a manifest of comments only); -1
    // on any failure, get_outcome then telling which kind: a fetch failure
    // (unresolvable host, connect, status other than 200 for the manifest, or
    // no response at all for the signature file, transfer, inflate, a
    // compressed stream that never ended, a syntax error, a bound exceeded;
    // each reported where it happened) or a signature failure (the signature
    // file answered with another status, was cut or of the wrong size, or
    // the signature matched no key; not reported here, get_failure_reason
    // says why). When a key set is given and the whole body arrived, the
    // signature is judged before anything else: a body that fails to inflate
    // or parse is still hashed to its end, so that a manifest changed in
    // transit shows as a signature failure. After -1 the list is empty.
    int http_fetch_remote_manifest_data(const char *host, int port, const char *path);

    // The keys that signatures are checked against (not owned; they must
    // outlive every fetch). Null, the default, turns the check off.
    void set_signature_keys(const manifest_key_set *keys);

    // The signature the next body must carry, for a body that comes from
    // elsewhere (http_fetch_remote_manifest_data sets it from the signature
    // file). count bytes at bytes; any count other than
    // manifest_signature_length makes the check fail. Kept until the next
    // finish_body.
    void set_signature(const unsigned char *bytes, size_t count);

    // The same three steps without the network, for a body that comes from
    // elsewhere: begin_body, any number of download_data_callback calls with
    // this object as user data (plus download_progress_callback calls as a
    // downloader would make them), then finish_body.
    // begin_body frees earlier entries and starts the inflate stream
    // (automatic gzip or zlib header detection). Returns 1; 0 when zlib
    // cannot start (reported), in which case finish_body gives -1.
    int begin_body();
    // transfer_succeeded tells whether the whole body arrived. With a key
    // set, checks the signature first. Parses a last line left without its
    // line feed, ends the inflate stream and returns the count; -1 (entries
    // freed) when the transfer failed, the signature did not verify,
    // anything failed on the way, or the compressed stream did not reach its
    // end.
    int finish_body(int transfer_succeeded);

    // Outcome of the last fetch or finish_body (accepted before any).
    remote_manifest_outcome get_outcome() const { return outcome; }
    // One line saying why the signature check failed; empty otherwise.
    const char *get_failure_reason() const { return failure_reason.text; }
    // The freshness lines ("# serial", "# expires") of the last body, also
    // after a failure (then incomplete). Only meaningful after an accepted
    // fetch; the caller judges them (check_manifest_freshness).
    const manifest_freshness &get_freshness() const { return freshness; }

    // Downloader callbacks; user_data is the remote_manifest.
    // One body piece: hashed when a key set is given, inflated at once
    // through a 64 KiB output area and fed to the line splitter. Returns 1
    // to go on; 0 to stop the transfer (bad compressed data, a syntax error,
    // a bound exceeded; reported), except that with a key set only the
    // compressed bound stops it: the rest is hashed for the signature's
    // verdict.
    static int download_data_callback(void *user_data, const unsigned char *bytes, int count);
    // When received equals expected (the announced body is complete) and the
    // compressed stream has ended, the splitter gets a line feed, so that a
    // last line without one is parsed; then the caller's progress callback,
    // if any.
    static void download_progress_callback(void *user_data, int32_t received, int32_t expected);

    // The caller's progress callback (null for none) and its user data.
    void set_progress_callback(remote_manifest_progress_callback callback, void *callback_user_data);

    // Lower bounds for tests; values of 0 or less keep the current ones.
    void set_limits(int64_t inflated_bytes, int32_t entry_count);

    // The entries in file order after a successful fetch (owned by this
    // object), and their number.
    manifest_entry *get_entries() const { return entries; }
    int32_t get_count() const { return count; }

    // Frees the entries; count 0.
    void reset();

private:
    int take_piece(const unsigned char *bytes, int count);
    int inflate_piece(const unsigned char *bytes, int count);
    int fetch_signature(const char *host, int port, const char *path);
    static int signature_data_callback(void *user_data, const unsigned char *bytes, int count);
    int check_signature();
    void signature_failure(const char *reason);
    int split_lines(const unsigned char *bytes, size_t count);
    void append_to_line(const unsigned char *run, size_t run_length);
    int complete_line();
    void fail();
    void end_stream();

    text_buffer line;           // the current incomplete line, at most 5999 characters
    manifest_entry *entries;    // owned, file order
    manifest_entry **tail;      // the link where the next entry goes
    int32_t count;              // entries in the list
    z_stream stream;            // valid while stream_started
    void *user_data;            // passed back to progress_callback
    remote_manifest_progress_callback progress_callback;

    unsigned char *output_area;  // 64 KiB, allocated by begin_body
    int stream_started;          // inflateInit2 succeeded and inflateEnd not yet called
    int stream_ended;            // the compressed stream reached its end
    int failed;                  // something went wrong since begin_body
    int64_t inflated_bytes;      // inflated so far
    int64_t compressed_bytes;    // body bytes received so far
    int64_t inflated_limit;
    int32_t entry_limit;

    // The signature check; off while signature_keys is null.
    const manifest_key_set *signature_keys;  // not owned
    unsigned char signature[manifest_signature_length];
    int64_t signature_size;      // bytes given or received; only the first 64 are kept
    file_digest body_digest;     // SHA-256 of the body's bytes, all of them
    int body_digest_running;     // body_digest was started by begin_body and has not failed
    remote_manifest_outcome outcome;
    text_buffer failure_reason;  // the signature failure, one line
    manifest_freshness freshness;
};

// Appends the text of the Host header for a request to the update server:
// host, followed by ":" and the port unless the port is 80.
void append_update_server_host(text_buffer &header, const char *host, int port);

// 1 when a remote name may be written below the managed directory: not
// absolute and without a ".." component ('/' separates components); else 0
// (also for a null name).
int remote_name_is_acceptable(const char *name);
