// Signing keys for tests that publish or serve releases: key pairs made at
// run time with the stock openssl command in a scratch directory (no key is
// ever stored in the repository), signatures made with the operator's
// openssl commands, and key sets for the update run.
#pragma once

#include "common/scratch.h"

#include "updater/manifest_signature.h"

#include <cstdlib>
#include <string>

namespace test {

inline std::string quoted_for_shell(const std::string &text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// An Ed25519 key pair in files: NAME.key.pem (private) and NAME.pub.pem.
struct key_pair {
    std::string private_path;
    std::string public_path;
};

// Makes the pair with "openssl genpkey" and "openssl pkey -pubout" in
// directory. Paths are empty when openssl failed.
inline key_pair make_key_pair(const std::string &directory, const std::string &name)
{
    key_pair pair{directory + "/" + name + ".key.pem", directory + "/" + name + ".pub.pem"};
    std::string command = "openssl genpkey -algorithm ed25519 -out " + quoted_for_shell(pair.private_path) +
                          " 2>/dev/null && openssl pkey -in " + quoted_for_shell(pair.private_path) +
                          " -pubout -out " + quoted_for_shell(pair.public_path) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return key_pair{};
    return pair;
}

// Two key pairs shared by every test of a program, made on first use:
// "publisher" signs the releases the launcher trusts, "stranger" does not.
class test_keys {
public:
    static const test_keys &get()
    {
        static test_keys keys;
        return keys;
    }
    key_pair publisher;
    key_pair stranger;

private:
    test_keys()
    {
        publisher = make_key_pair(directory_.path(), "publisher");
        stranger = make_key_pair(directory_.path(), "stranger");
    }
    scratch_dir directory_;
};

// Signs the file at manifest_path into signature_path exactly as the
// operator's documentation says:
//   openssl dgst -sha256 -binary MANIFEST.gz > MANIFEST.gz.sha256
//   openssl pkeyutl -sign -rawin -inkey KEY.pem -in MANIFEST.gz.sha256 -out MANIFEST.gz.sig
// Returns true when both commands succeeded.
inline bool sign_with_openssl(const std::string &manifest_path, const std::string &private_key_path,
                              const std::string &signature_path)
{
    std::string digest_path = signature_path + ".sha256";
    std::string command = "openssl dgst -sha256 -binary " + quoted_for_shell(manifest_path) + " > " +
                          quoted_for_shell(digest_path) + " && openssl pkeyutl -sign -rawin -inkey " +
                          quoted_for_shell(private_key_path) + " -in " + quoted_for_shell(digest_path) +
                          " -out " + quoted_for_shell(signature_path) + " && chmod 644 " +
                          quoted_for_shell(signature_path);
    bool signed_ok = std::system(command.c_str()) == 0;
    std::remove(digest_path.c_str());
    return signed_ok;
}

// The stock check of a signature, as the operator's documentation says.
inline bool verify_with_openssl(const std::string &manifest_path, const std::string &public_key_path,
                                const std::string &signature_path)
{
    std::string digest_path = signature_path + ".check.sha256";
    std::string command = "openssl dgst -sha256 -binary " + quoted_for_shell(manifest_path) + " > " +
                          quoted_for_shell(digest_path) + " && openssl pkeyutl -verify -pubin -inkey " +
                          quoted_for_shell(public_key_path) + " -rawin -in " + quoted_for_shell(digest_path) +
                          " -sigfile " + quoted_for_shell(signature_path) + " >/dev/null 2>&1";
    bool verified = std::system(command.c_str()) == 0;
    std::remove(digest_path.c_str());
    return verified;
}

} // namespace test
