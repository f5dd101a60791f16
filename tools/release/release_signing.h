// The release tool's keys: Ed25519 key pairs, and signatures of the SHA-256 digest of a manifest's gzip bytes
// (the bytes of "openssl dgst -sha256 -binary | openssl pkeyutl -sign -rawin").
// Tool's main thread only; a release_signing_key owns its OpenSSL key.
#pragma once

#include <string>

struct evp_pkey_st;

// Suffix of the signature file beside the manifest.
constexpr const char *release_signature_suffix = ".sig";

// Modes of the key files keygen writes (before the umask for the public one).
constexpr unsigned int private_key_file_mode = 0600;
constexpr unsigned int public_key_file_mode = 0644;

// An Ed25519 private key loaded from a PEM file.
class release_signing_key {
public:
    release_signing_key() = default;
    ~release_signing_key();
    release_signing_key(const release_signing_key &) = delete;
    release_signing_key &operator=(const release_signing_key &) = delete;

    // Reads the unencrypted PEM private key at path. Returns 1 when it is an
    // Ed25519 private key; 0 with error naming the file and the reason (not
    // readable, not a private key, another key type). A key loaded before is
    // dropped either way.
    int load(const std::string &path, std::string &error);

    // Signs the SHA-256 digest of bytes. Returns 1 with signature set to the
    // 64 signature bytes, after checking it against the key's own public half;
    // 0 with error set when no key is loaded or OpenSSL fails.
    int sign(const std::string &bytes, std::string &signature, std::string &error) const;

private:
    evp_pkey_st *key = nullptr;  // owned
};

// The 32 raw bytes of the SHA-256 digest of bytes. Returns 1 with digest set;
// 0 when OpenSSL fails.
int release_sha256(const std::string &bytes, std::string &digest);

// Makes a new Ed25519 key pair: the private key (PKCS#8 PEM, unencrypted) at
// private_path with mode 0600, the public key (SubjectPublicKeyInfo PEM) at
// public_path. Neither file may exist beforehand: nothing is overwritten.
// Returns 1; 0 with error set (when the public key cannot be written, the
// private key just made is removed again).
int make_key_pair(const std::string &private_path, const std::string &public_path, std::string &error);
