// Authenticity and freshness of the update manifest: Ed25519 keys and signature checks, the "# serial" and
// "# expires" lines, and the highest serial accepted (executables/manifest_serial.txt).
// Any thread; a key set belongs to one thread at a time and owns its OpenSSL keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/env/text_buffer.h"

struct evp_pkey_st;

// An Ed25519 signature, and the SHA-256 digest it signs.
constexpr int manifest_signature_length = 64;
constexpr int manifest_digest_length = 32;
// Keys one set holds: a current one, the next one rolled in, and room.
constexpr int manifest_key_limit = 8;
// Bytes of a PEM text (or file) that add_public_key_* looks at.
constexpr size_t manifest_key_pem_limit = 16384;

// The public keys a manifest signature may verify against. A signature is
// accepted when any one of them verifies it.
class manifest_key_set {
public:
    // An empty set: nothing verifies.
    manifest_key_set();
    // Frees the keys.
    ~manifest_key_set();
    manifest_key_set(const manifest_key_set &) = delete;
    manifest_key_set &operator=(const manifest_key_set &) = delete;

    // Adds the key of a PEM text ("-----BEGIN PUBLIC KEY-----" block) of
    // length bytes. Returns 1 when it was an Ed25519 public key and was
    // added; 0 (reported, the set unchanged) when the text is null, longer
    // than manifest_key_pem_limit, holds a private key anywhere, is no public
    // key PEM or a key of another type, or the set is full.
    int add_public_key_pem(const char *pem, size_t length);

    // The same for the PEM file at path. Returns 1 when added; 0 when the
    // file cannot be read or is refused as above (reported).
    int add_public_key_file(const char *path);

    // Adds the keys compiled into this build (ORLENDAR_UPDATE_PUBKEY).
    // Returns the number added; a build without keys adds none, and then no
    // manifest verifies.
    int add_built_in_keys();

    // Keys held.
    int count() const { return key_count; }

    // Returns 1 when signature (signature_length bytes) is a valid Ed25519
    // signature of the 32-byte digest under any key of the set; 0 otherwise:
    // no keys, a length other than 64, null arguments, or no key verifies.
    // Nothing is reported; the caller says what the check was for.
    int verify(const unsigned char digest[manifest_digest_length], const unsigned char *signature,
               size_t signature_length) const;

private:
    evp_pkey_st *keys[manifest_key_limit] = {};  // owned; the first key_count are set
    int key_count = 0;
};

// Decodes the 64 hexadecimal digits of a digest text (file_digest's output,
// either letter case) into its 32 bytes. Returns 1; 0 when hex is null or is
// not exactly 64 hexadecimal digits (out unchanged).
int digest_hex_to_bytes(const char *hex, unsigned char out[manifest_digest_length]);

// ---------------------------------------------------------------------------
// Freshness

// Largest serial: the publisher's default is the time in seconds, so 63 bits
// are plenty.
constexpr int64_t manifest_serial_limit = INT64_MAX;

// What a manifest's comment lines say about its freshness.
// Invariants: serial is 0 unless has_serial; expires_at is 0 unless
// has_expiry; problem is empty unless malformed.
struct manifest_freshness {
    int has_serial = 0;
    int64_t serial = 0;       // "# serial N"; 0 without the line
    int has_expiry = 0;
    int64_t expires_at = 0;   // "# expires YYYY-MM-DDTHH:MM:SSZ", seconds since the epoch (UTC)
    int malformed = 0;        // a freshness line could not be read, or came twice
    text_buffer problem;      // what was wrong with it, one line without a line end

    void reset();
};

// Looks at one manifest line (without its line feed). A freshness line is a
// comment whose first word after '#' (blanks and tabs allowed around it) is
// "serial" or "expires". Returns 0 when the line is not a freshness line
// (freshness unchanged); 1 when it was one and was taken; -1 when it was one
// but malformed or repeated (freshness.malformed set and problem says why;
// the first problem is kept). A serial is decimal digits only, at most
// manifest_serial_limit; an expiry is exactly YYYY-MM-DDTHH:MM:SSZ, a real
// date and time (seconds 00 to 59). Only blanks and tabs may follow.
int parse_freshness_line(const char *line, manifest_freshness &freshness);

// Reads "YYYY-MM-DDTHH:MM:SSZ" (years 1970 to 9999). Returns 1 with
// *seconds set to seconds since the epoch; 0 when the text is anything else
// (nothing stored).
int parse_utc_time_stamp(const char *text, size_t length, int64_t *seconds);

// Writes seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" and a NUL
// (21 bytes). Returns 1; 0 when seconds is negative or past year 9999 (out
// then holds an empty text).
int format_utc_time_stamp(int64_t seconds, char out[21]);

// Decides whether a verified manifest may be used: refused when its
// freshness lines are malformed, its serial is lower than accepted_serial,
// or it has an expiry and now (seconds since the epoch) has reached it.
// Returns 1 when fresh; 0 with reason set to one line saying why.
int check_manifest_freshness(const manifest_freshness &freshness, int64_t accepted_serial, int64_t now,
                             text_buffer &reason);

// ---------------------------------------------------------------------------
// The highest serial accepted: one decimal line in a file of its own.

// Name of that file in the executables directory.
inline constexpr char manifest_serial_file_name[] = "manifest_serial.txt";

// Reads the serial stored at path into *serial. Returns 1 when read; 0 when
// there is no file (*serial = 0, not reported: nothing was accepted yet);
// -1 when the file cannot be read or holds anything but digits and an
// optional line feed (*serial = 0, reported as a warning). Garbage counts as
// 0 rather than blocking updates: a damaged state file of our own must not
// lock the player out of every update to come.
int read_accepted_serial(const char *path, int64_t *serial);

// Replaces the file at path with serial and a line feed, atomically
// (vesk_atomic_file). Returns 1; 0 when it cannot be written (reported; the
// old file stays).
int write_accepted_serial(const char *path, int64_t serial);
