// Key pairs, the signing key and manifest signatures, on OpenSSL's EVP API.
#include "tools/release/release_signing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/release/release_command.h"
#include "tools/release/release_output.h"
#include "updater/manifest_signature.h"

namespace {

// A private key file is small; anything larger is not one.
constexpr size_t key_file_limit = 16384;

// OpenSSL's first queued reason, or fallback; the queue is emptied.
std::string openssl_reason(const char *fallback)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Writes text to a new file at path (O_EXCL: never over an existing one)
// with mode, synced. Returns true; false with errno set (a file it made is
// removed).
bool write_new_file(const std::string &path, const std::string &text, unsigned int mode)
{
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0)
        return false;
    bool ok = fchmod(descriptor, mode) == 0;
    const char *bytes = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        ssize_t written = write(descriptor, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            ok = false;
            break;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    ok = ok && fsync(descriptor) == 0;
    int saved_errno = errno;
    ok = close(descriptor) == 0 && ok;
    if (!ok) {
        unlink(path.c_str());
        errno = saved_errno;
    }
    return ok;
}

// The PEM text a writer put into a memory BIO.
bool pem_text(BIO *memory, std::string &text)
{
    char *data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    if (length <= 0 || data == nullptr)
        return false;
    text.assign(data, static_cast<size_t>(length));
    return true;
}

bool path_exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

} // namespace

release_signing_key::~release_signing_key()
{
    EVP_PKEY_free(key);
}

int release_signing_key::load(const std::string &path, std::string &error)
{
    EVP_PKEY_free(key);
    key = nullptr;
    std::string text;
    if (!read_whole_file(path, text, key_file_limit)) {
        error = "cannot read signing key '" + path + "': " + errno_text(errno);
        return 0;
    }
    BIO *memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // No pass phrase callback: an encrypted key is refused, not prompted for.
    EVP_PKEY *loaded = memory != nullptr ? PEM_read_bio_PrivateKey(memory, nullptr, nullptr, const_cast<char *>(""))
                                         : nullptr;
    BIO_free(memory);
    if (loaded == nullptr) {
        ERR_clear_error();
        error = "cannot use signing key '" + path + "': not an unencrypted PEM private key";
        return 0;
    }
    if (EVP_PKEY_get_base_id(loaded) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(loaded);
        error = "cannot use signing key '" + path + "': not an Ed25519 key";
        return 0;
    }
    key = loaded;
    return 1;
}

int release_signing_key::sign(const std::string &bytes, std::string &signature, std::string &error) const
{
    std::string digest;
    if (key == nullptr) {
        error = "cannot sign the manifest: no signing key";
        return 0;
    }
    if (!release_sha256(bytes, digest)) {
        error = "cannot sign the manifest: " + openssl_reason("SHA-256 failed");
        return 0;
    }
    const unsigned char *message = reinterpret_cast<const unsigned char *>(digest.data());
    unsigned char made[manifest_signature_length];
    size_t made_length = sizeof made;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 takes no digest method: it signs the 32 digest bytes as they are.
    bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(context, made, &made_length, message, digest.size()) == 1 &&
              made_length == sizeof made;
    // A signature the key's own public half refuses would only be found out
    // by every launcher: check it here.
    ok = ok && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(context, made, made_length, message, digest.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
        error = "cannot sign the manifest: " + openssl_reason("Ed25519 signing failed");
        return 0;
    }
    signature.assign(reinterpret_cast<const char *>(made), made_length);
    return 1;
}

int release_sha256(const std::string &bytes, std::string &digest)
{
    unsigned char made[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), made, &length, EVP_sha256(), nullptr) != 1 ||
        length != manifest_digest_length)
        return 0;
    digest.assign(reinterpret_cast<const char *>(made), length);
    return 1;
}

int make_key_pair(const std::string &private_path, const std::string &public_path, std::string &error)
{
    if (private_path == public_path) {
        error = "the private and the public key need two different files";
        return 0;
    }
    for (const std::string *path : {&private_path, &public_path})
        if (path_exists(*path)) {
            error = "'" + *path + "' exists already; keygen never overwrites a file";
            return 0;
        }

    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO *private_pem = BIO_new(BIO_s_mem());
    BIO *public_pem = BIO_new(BIO_s_mem());
    std::string private_text, public_text;
    bool made = key != nullptr && private_pem != nullptr && public_pem != nullptr &&
                PEM_write_bio_PrivateKey(private_pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                PEM_write_bio_PUBKEY(public_pem, key) == 1 && pem_text(private_pem, private_text) &&
                pem_text(public_pem, public_text);
    std::string reason = made ? "" : openssl_reason("OpenSSL failed");
    BIO_free(private_pem);
    BIO_free(public_pem);
    EVP_PKEY_free(key);
    if (!made) {
        error = "cannot make an Ed25519 key pair: " + reason;
        return 0;
    }

    bool written = write_new_file(private_path, private_text, private_key_file_mode);
    int saved_errno = errno;
    OPENSSL_cleanse(private_text.data(), private_text.size());
    if (!written) {
        error = "cannot write '" + private_path + "': " + errno_text(saved_errno);
        return 0;
    }
    if (!write_new_file(public_path, public_text, public_key_file_mode)) {
        error = "cannot write '" + public_path + "': " + errno_text(errno);
        // Half a pair is no use; the private key was ours to remove.
        unlink(private_path.c_str());
        return 0;
    }
    return 1;
}
