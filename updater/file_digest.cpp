// file_digest and the whole-file SHA-256 helpers, on OpenSSL's EVP interface.
#include "updater/file_digest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "support/env/debug_log.h"

namespace {

constexpr int log_area = 2;
// Large reads keep the system call cost small next to the hashing itself.
constexpr size_t read_block_size = 1 << 20;
// The length EVP_DigestFinal_ex must report for SHA-256. Any other length is treated as a failure,
// and nothing is written to out.
constexpr unsigned int sha256_length = 32;

void report_openssl_failure(const char *operation)
{
    text_buffer message;
    text_append(message, "Error in file_digest::");
    text_append(message, operation);
    text_append(message, ", OpenSSL digest failed?");
    debug_report(message.text, debug_category_error, log_area);
}

// Writes two lowercase digits per byte, high nibble first, then a NUL, so out needs 2 * count + 1
// characters; for SHA-256 that is 65, sha256_hex_buffer_size. Example: the byte 0x3c becomes '3'
// then 'c'.
void write_hex(const unsigned char *bytes, unsigned int count, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (unsigned int index = 0; index < count; ++index) {
        out[2 * index] = digits[bytes[index] >> 4];
        out[2 * index + 1] = digits[bytes[index] & 0x0f];
    }
    out[2 * count] = '\0';
}

// The digest method, fetched once: an implicit fetch at every init would
// search the provider tables each time.
const EVP_MD *sha256_method()
{
    // The function-local static is initialized once, and C++ makes that first initialization
    // thread-safe. When the fetch fails, every call falls back to the built-in EVP_sha256 method.
    static EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

} // namespace

file_digest::file_digest() : context(nullptr), started(0), bytes_added(0) {}

file_digest::~file_digest()
{
    EVP_MD_CTX_free(context);
}

int file_digest::init()
{
    // The counters are reset before anything can fail, so a failed init leaves the object idle
    // with a byte count of zero.
    started = 0;
    bytes_added = 0;
    // The context is made once and then reused by later inits. EVP_DigestInit_ex resets it, which
    // is how init drops an unfinished digest.
    if (context == nullptr)
        context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, sha256_method(), nullptr) != 1) {
        report_openssl_failure("init()");
        return 0;
    }
    started = 1;
    return 1;
}

int file_digest::update(const void *bytes, size_t count)
{
    if (!started)
        return 0;
    // A count of zero succeeds before the null check, so (nullptr, 0) is accepted and leaves the
    // state as it was.
    if (count == 0)
        return 1;
    // A null pointer with a positive count makes the digest idle without a report.
    if (bytes == nullptr) {
        started = 0;
        return 0;
    }
    if (EVP_DigestUpdate(context, bytes, count) != 1) {
        report_openssl_failure("update()");
        started = 0;
        return 0;
    }
    // Counted only after OpenSSL has taken the bytes, so byte_count never includes rejected data.
    bytes_added += static_cast<int64_t>(count);
    return 1;
}

int file_digest::final_hex(char out[sha256_hex_buffer_size])
{
    // Emptied before any check, so a caller that ignores the result still finds a valid empty
    // text.
    if (out != nullptr)
        out[0] = '\0';
    if (!started || out == nullptr) {
        started = 0;
        return 0;
    }
    // Marked idle before finishing, so the object is idle even when EVP_DigestFinal_ex fails.
    started = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != sha256_length) {
        report_openssl_failure("final_hex()");
        return 0;
    }
    write_hex(digest, length, out);
    return 1;
}

int file_digest::final_hex(text_buffer &out)
{
    char hex[sha256_hex_buffer_size];
    if (!final_hex(hex))
        return 0;
    // Checked after the digest is finished, so the digest is used up either way. A buffer that
    // cannot take all 64 digits keeps its old text unchanged and is never cut.
    if (out.length + sha256_hex_length >= text_buffer::full_mark)
        return 0;
    text_append(out, hex);
    return 1;
}

int descriptor_sha256_hex(int descriptor, char out[sha256_hex_buffer_size], int64_t *size)
{
    if (out == nullptr)
        return 0;
    out[0] = '\0';
    // The 1 MiB block goes on the heap rather than the stack. A failed allocation sets ENOMEM
    // itself, so the caller can still rely on errno.
    unsigned char *block = static_cast<unsigned char *>(std::malloc(read_block_size));
    if (block == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    file_digest digest;
    // When init fails, the loop never runs and ok stays false.
    bool ok = digest.init() != 0;
    while (ok) {
        ssize_t got = read(descriptor, block, read_block_size);
        // A read interrupted by a signal is simply retried.
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 means end of data, which is success. A negative return other than EINTR
        // fails and leaves read's errno.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = digest.update(block, static_cast<size_t>(got)) != 0;
    }
    // The errno is saved here and restored at the end, so free and final_hex cannot change the
    // cause the caller sees.
    int saved_errno = errno;
    std::free(block);
    if (ok)
        ok = digest.final_hex(out) != 0;
    // *size is written only on full success, so a failure leaves the caller's value untouched.
    if (ok && size != nullptr)
        *size = digest.byte_count();
    errno = saved_errno;
    return ok ? 1 : 0;
}

int file_sha256_hex(const char *path, char out[sha256_hex_buffer_size], int64_t *size)
{
    if (out != nullptr)
        out[0] = '\0';
    if (path == nullptr || out == nullptr) {
        errno = EFAULT;
        return 0;
    }
    // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    // This is only a hint. Its result is ignored, and hashing goes ahead whether or not it takes
    // effect.
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    int result = descriptor_sha256_hex(descriptor, out, size);
    // The errno from hashing is kept across close, so a close error cannot mask why the digest
    // failed.
    int saved_errno = errno;
    close(descriptor);
    errno = saved_errno;
    return result;
}
