// SHA-256 of files and of byte streams, as 64 lowercase hexadecimal digits:
// the hash field of a manifest line. Any thread may call these; a file_digest
// object belongs to one thread at a time and owns its OpenSSL context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/env/text_buffer.h"

struct evp_md_ctx_st;

// Length of the hexadecimal digest text, and the size of the buffer that
// holds it with its terminating NUL.
constexpr int sha256_hex_length = 64;
constexpr int sha256_hex_buffer_size = sha256_hex_length + 1;

// Incremental SHA-256 for data that arrives in pieces (a download streaming
// to disk): init, any number of updates, final_hex; init again to reuse.
// States: idle (new, or after final_hex or a failure) and started (after a
// successful init).
class file_digest {
public:
    // An idle digest; allocates nothing yet.
    file_digest();
    // Frees the context.
    ~file_digest();
    file_digest(const file_digest &) = delete;
    file_digest &operator=(const file_digest &) = delete;

    // Starts a new digest, dropping any unfinished one. Returns 1 when
    // started; 0 when OpenSSL cannot make or set up its context (reported;
    // the object is idle).
    int init();

    // Adds count bytes. count 0 is allowed (bytes may then be null).
    // Returns 1; 0 when the digest is idle, bytes is null with count > 0, or
    // OpenSSL fails (reported; the object becomes idle).
    int update(const void *bytes, size_t count);

    // Finishes the digest and writes its 64 lowercase hexadecimal digits and
    // a NUL to out. Returns 1; 0 when the digest is idle, out is null or
    // OpenSSL fails (out then holds an empty text when given). The object is
    // idle afterwards in every case.
    int final_hex(char out[sha256_hex_buffer_size]);
    // The same, appending the digits to out (which is not emptied first).
    // Returns 0 as above, and also when the digits do not fit whole (the
    // buffer is left as it was).
    int final_hex(text_buffer &out);

    // Bytes added since the last init.
    int64_t byte_count() const { return bytes_added; }

private:
    evp_md_ctx_st *context;  // owned; allocated by the first init
    int started;             // 1 between a successful init and final_hex
    int64_t bytes_added;
};

// Digest of everything readable from descriptor, from its current offset to
// its end, read in blocks of 1 MiB. The descriptor stays open and its offset
// ends at the end of the data. size, when given, receives the number of bytes
// read. Returns 1 with the 64 digits and a NUL in out; 0 when a read fails
// (errno tells why), out is null or OpenSSL fails (reported). On failure out
// holds an empty text when given and *size is not changed.
int descriptor_sha256_hex(int descriptor, char out[sha256_hex_buffer_size], int64_t *size = nullptr);

// Digest of the whole file at path, as descriptor_sha256_hex. Returns 1 with
// the digits in out; 0 when path is null, the file cannot be opened or read
// (errno tells why; not reported, the caller knows what the file was for),
// or OpenSSL fails (reported).
int file_sha256_hex(const char *path, char out[sha256_hex_buffer_size], int64_t *size = nullptr);
