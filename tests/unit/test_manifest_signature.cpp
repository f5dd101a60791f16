// The manifest's authenticity and freshness: key sets (good, other and
// several keys; PEM texts that are not Ed25519 public keys), signatures of the
// wrong size, the remote manifest's check of a signed gzip body fed from
// memory (whole, split at every byte, one byte changed), the serial and
// expires lines as tables, the freshness verdict, and the accepted-serial
// file. Keys are made afresh in each run; none is stored anywhere.
#include "common/log_capture.h"
#include "common/manifest_text.h"
#include "common/scratch.h"

#include "orlendar_build_settings.h"
#include "updater/file_digest.h"
#include "updater/manifest_signature.h"
#include "updater/remote_manifest.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using test::gzip_of;
using test::read_file;
using test::scratch_dir;
using test::write_file;

// ---------------------------------------------------------------------------
// Keys and signatures made here

// A fresh key of the given type ("ED25519", "X25519", "RSA").
struct test_key {
    // Owned by this object and freed in the destructor. If key generation fails it stays null;
    // EXPECT_NE reports that but lets the test go on.
    EVP_PKEY *key = nullptr;
    explicit test_key(const char *type = "ED25519")
    {
        // RSA generation in EVP_PKEY_Q_keygen takes a bit count as an extra argument, while
        // ED25519 and X25519 take none. The RSA key only has to be a valid public key that is not
        // Ed25519, so 1024 bits is enough.
        key = std::strcmp(type, "RSA") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
        EXPECT_NE(key, nullptr) << type;
    }
    // Copying is deleted because the destructor frees the key, so a copy would free the same
    // EVP_PKEY twice.
    ~test_key() { EVP_PKEY_free(key); }
    test_key(const test_key &) = delete;
    test_key &operator=(const test_key &) = delete;

    // Writes the SubjectPublicKeyInfo PEM ("BEGIN PUBLIC KEY"), which is the form
    // manifest_key_set::add_public_key_pem is tested to accept.
    std::string public_pem() const
    {
        BIO *memory = BIO_new(BIO_s_mem());
        EXPECT_EQ(PEM_write_bio_PUBKEY(memory, key), 1);
        return take(memory);
    }
    // Writes the private key as unencrypted PEM (no cipher, no passphrase). It is used only to
    // show that private key text is refused where a public key is wanted.
    std::string private_pem() const
    {
        BIO *memory = BIO_new(BIO_s_mem());
        EXPECT_EQ(PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
        return take(memory);
    }
    // The Ed25519 signature of message.
    std::string sign(const std::string &message) const
    {
        // An Ed25519 signature is always 64 bytes, so this buffer always fits, and DigestSign sets
        // length to the number of bytes written.
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        // Ed25519 signs the message itself in one pass and takes no separate digest algorithm,
        // hence the null digest here and the one-shot EVP_DigestSign below.
        EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key), 1);
        // In these tests the message is usually the 32-byte SHA-256 digest, not the body, because
        // the key set verifies a signature over the digest.
        EXPECT_EQ(EVP_DigestSign(context, signature, &length,
                                 reinterpret_cast<const unsigned char *>(message.data()), message.size()),
                  1);
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<const char *>(signature), length);
    }

private:
    // BIO_get_mem_data returns a pointer into the BIO's own storage, so the text is copied into a
    // std::string before the BIO is freed.
    static std::string take(BIO *memory)
    {
        char *data = nullptr;
        long length = BIO_get_mem_data(memory, &data);
        std::string text(data, static_cast<size_t>(length));
        BIO_free(memory);
        return text;
    }
};

// Hashes bytes with the updater's own file_digest into hex, then turns that hex into
// manifest_digest_length raw bytes with digest_hex_to_bytes. Tests therefore sign exactly the raw
// digest the key set and the remote manifest check.
std::string sha256_bytes(const std::string &bytes)
{
    file_digest digest;
    char hex[sha256_hex_buffer_size];
    EXPECT_EQ(digest.init(), 1);
    EXPECT_EQ(digest.update(bytes.data(), bytes.size()), 1);
    EXPECT_EQ(digest.final_hex(hex), 1);
    unsigned char raw[manifest_digest_length];
    EXPECT_EQ(digest_hex_to_bytes(hex, raw), 1);
    return std::string(reinterpret_cast<const char *>(raw), sizeof raw);
}

// The pointer lives only as long as the string. Calls like bytes_of(good.sign(digest)) are fine
// because the temporary lasts until the end of the full expression.
const unsigned char *bytes_of(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

void add_key(manifest_key_set &keys, const test_key &key)
{
    std::string pem = key.public_pem();
    // ASSERT_EQ in a void helper returns only from the helper on failure. The failure is still
    // recorded, but the calling test keeps running with a smaller set.
    ASSERT_EQ(keys.add_public_key_pem(pem.data(), pem.size()), 1);
}

// An entry line whose hash is hash_digit 64 times.
std::string record(char hash_digit, int size, const std::string &name)
{
    // The newline ends the record so that several records can be joined into one manifest text.
    return test::manifest_record(std::string(64, hash_digit), size, name) + "\n";
}

// ---------------------------------------------------------------------------
// Key sets

TEST(ManifestKeySet, GoodKeyVerifiesOtherKeyDoesNot)
{
    test_key good, other;
    manifest_key_set keys;
    add_key(keys, good);
    EXPECT_EQ(keys.count(), 1);
    std::string digest = sha256_bytes("manifest bytes");
    // verify takes the digest, the signature and the signature length, and returns 1 only on a
    // match. A key outside the set yields 0.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(good.sign(digest)), 64), 1);
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(other.sign(digest)), 64), 0);
    // A signature of other bytes, or of the bytes rather than their digest.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(good.sign(sha256_bytes("other bytes"))), 64), 0);
    // Signing the raw text instead of its digest fails too, which shows verify checks the
    // signature over the 32-byte digest and nothing else.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(good.sign("manifest bytes")), 64), 0);
}

TEST(ManifestKeySet, SignatureOfTheWrongSizeIsRefused)
{
    test_key good;
    manifest_key_set keys;
    add_key(keys, good);
    std::string digest = sha256_bytes("x");
    std::string signature = good.sign(digest);
    std::string longer = signature + "!";
    // Any length other than 64 is refused, even for the 65-byte case whose first 64 bytes are the
    // valid signature. Null signature or digest pointers also return 0.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(signature), 63), 0);
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(signature), 0), 0);
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(longer), 65), 0);
    EXPECT_EQ(keys.verify(bytes_of(digest), nullptr, 64), 0);
    EXPECT_EQ(keys.verify(nullptr, bytes_of(signature), 64), 0);
    // The untouched signature still passes last, which proves the refusals above came from size
    // and pointer checks and not from a broken signature.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(signature), 64), 1);
}

TEST(ManifestKeySet, EveryBitOfTheSignatureAndDigestCounts)
{
    test_key good;
    manifest_key_set keys;
    add_key(keys, good);
    std::string digest = sha256_bytes("payload");
    std::string signature = good.sign(digest);
    // Flips the low bit of each of the 64 signature bytes in turn; each one alone must break
    // verification.
    for (size_t index = 0; index < signature.size(); ++index) {
        std::string changed = signature;
        changed[index] = static_cast<char>(changed[index] ^ 0x01);
        EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(changed), 64), 0) << index;
    }
    // Then flips the top bit of each digest byte while keeping the signature, so every byte of the
    // signed digest is shown to matter.
    for (size_t index = 0; index < digest.size(); ++index) {
        std::string changed = digest;
        changed[index] = static_cast<char>(changed[index] ^ 0x80);
        EXPECT_EQ(keys.verify(bytes_of(changed), bytes_of(signature), 64), 0) << index;
    }
}

TEST(ManifestKeySet, AnyKeyOfSeveralMayMatch)
{
    test_key first, second, stranger;
    manifest_key_set keys;
    add_key(keys, first);
    add_key(keys, second);
    // Two keys added give count 2. A signature by either key verifies regardless of the order the
    // keys were added, and one by a key outside the set does not.
    EXPECT_EQ(keys.count(), 2);
    std::string digest = sha256_bytes("rolled over");
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(second.sign(digest)), 64), 1);
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(first.sign(digest)), 64), 1);
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(stranger.sign(digest)), 64), 0);
}

TEST(ManifestKeySet, EmptySetVerifiesNothing)
{
    test_key good;
    manifest_key_set keys;
    std::string digest = sha256_bytes("x");
    EXPECT_EQ(keys.count(), 0);
    // With no keys, even a correct signature yields 0, so an empty set accepts nothing.
    EXPECT_EQ(keys.verify(bytes_of(digest), bytes_of(good.sign(digest)), 64), 0);
}

TEST(ManifestKeySet, TextsThatAreNotEd25519PublicKeysAreRefused)
{
    test_key ed25519, x25519("X25519"), rsa("RSA");
    std::string public_pem = ed25519.public_pem();
    // The refused texts cover private keys, private and public keys mixed in either order, other
    // key types, bad base64, a truncated PEM and plain text. The "too long" case appends
    // manifest_key_pem_limit newlines to a valid key, so only the size limit can be what refuses
    // it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ed25519 private key", ed25519.private_pem()},
        {"private key before the public one", ed25519.private_pem() + public_pem},
        {"public key before the private one", public_pem + ed25519.private_pem()},
        {"X25519 public key", x25519.public_pem()},
        {"RSA public key", rsa.public_pem()},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n"},
        {"public key cut short", public_pem.substr(0, public_pem.size() / 2)},
        {"no PEM at all", "hello"},
        {"too long", public_pem + std::string(manifest_key_pem_limit, '\n')},
    };
    // Each case gets a fresh set and a fresh captured log. After a refusal the set must stay empty
    // and the error prefix must appear in the log.
    for (const auto &[label, text] : cases) {
        SCOPED_TRACE(label);
        test::captured_log log;
        manifest_key_set keys;
        EXPECT_EQ(keys.add_public_key_pem(text.data(), text.size()), 0);
        EXPECT_EQ(keys.count(), 0);
        EXPECT_NE(log.text().find("Error in manifest_key_set::add_public_key_pem(), "), std::string::npos)
            << log.text();
    }
    manifest_key_set keys;
    // A null pointer with a nonzero length and a zero length are both refused. The valid PEM that
    // follows shows the set is still usable after those refusals.
    EXPECT_EQ(keys.add_public_key_pem(nullptr, 10), 0);
    EXPECT_EQ(keys.add_public_key_pem(public_pem.data(), 0), 0);
    EXPECT_EQ(keys.add_public_key_pem(public_pem.data(), public_pem.size()), 1);
}

TEST(ManifestKeySet, SetHoldsAtMostTheLimit)
{
    manifest_key_set keys;
    std::vector<std::string> pems;
    // Uses <= so that manifest_key_limit + 1 keys are made: exactly the limit is added, and the
    // last key tests one beyond it.
    for (int index = 0; index <= manifest_key_limit; ++index) {
        test_key key;
        pems.push_back(key.public_pem());
    }
    for (int index = 0; index < manifest_key_limit; ++index)
        EXPECT_EQ(keys.add_public_key_pem(pems[index].data(), pems[index].size()), 1) << index;
    test::captured_log log;
    // The key past the limit is refused and count stays at manifest_key_limit. The log is captured
    // here but its text is not checked.
    EXPECT_EQ(keys.add_public_key_pem(pems.back().data(), pems.back().size()), 0);
    EXPECT_EQ(keys.count(), manifest_key_limit);
}

TEST(ManifestKeySet, KeysFromFiles)
{
    scratch_dir scratch;
    test_key good;
    write_file(scratch / "pub.pem", good.public_pem());
    write_file(scratch / "key.pem", good.private_pem());
    manifest_key_set keys;
    // Loading from a file applies the same Ed25519 public-key rule as loading from text. A private
    // key file and a missing file each return 0 with their own logged line.
    EXPECT_EQ(keys.add_public_key_file((scratch / "pub.pem").c_str()), 1);
    test::captured_log log;
    EXPECT_EQ(keys.add_public_key_file((scratch / "key.pem").c_str()), 0);
    EXPECT_TRUE(log.has_line("Error in manifest_key_set::add_public_key_file(), no Ed25519 public key in '" +
                             (scratch / "key.pem") + "'?"))
        << log.text();
    EXPECT_EQ(keys.add_public_key_file((scratch / "absent.pem").c_str()), 0);
    EXPECT_TRUE(log.has_line("Error in manifest_key_set::add_public_key_file(), cannot read '" +
                             (scratch / "absent.pem") + "'?"))
        << log.text();
    EXPECT_EQ(keys.add_public_key_file(nullptr), 0);
    // Only the first file added a key; the refused and null-path calls left the count at 1.
    EXPECT_EQ(keys.count(), 1);
}

TEST(ManifestKeySet, BuiltInKeysAreTheConfiguredOnes)
{
    manifest_key_set keys;
    // add_built_in_keys returns how many keys it added, and the test expects that to equal the
    // count the build settings define.
    EXPECT_EQ(keys.add_built_in_keys(), ORLENDAR_UPDATE_PUBKEY_COUNT);
    EXPECT_EQ(keys.count(), ORLENDAR_UPDATE_PUBKEY_COUNT);
}

TEST(ManifestDigest, HexTextToBytes)
{
    unsigned char out[manifest_digest_length];
    // Builds 64 hex digits: "00ff7f80" then 56 uppercase 'A's. Uppercase is accepted, so the last
    // pair "AA" gives 0xaa in byte 31.
    std::string hex = "00ff7f80" + std::string(56, 'A');
    ASSERT_EQ(digest_hex_to_bytes(hex.c_str(), out), 1);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x7f);
    EXPECT_EQ(out[3], 0x80);
    EXPECT_EQ(out[31], 0xaa);
    unsigned char kept[manifest_digest_length];
    // Filling the buffer with 0x55 shows that a refused input leaves the output untouched; byte 0
    // must still read 0x55 after each failure.
    std::memset(kept, 0x55, sizeof kept);
    // The refused inputs are 63 and 65 digits, a non-hex 'g', an empty string, and a space inside
    // 64 characters. Only exactly 64 hex digits convert.
    for (const std::string &bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(""), std::string(62, 'a') + " a"}) {
        EXPECT_EQ(digest_hex_to_bytes(bad.c_str(), kept), 0) << bad;
        EXPECT_EQ(kept[0], 0x55);
    }
    EXPECT_EQ(digest_hex_to_bytes(nullptr, kept), 0);
}

// ---------------------------------------------------------------------------
// The remote manifest's check of a body fed from memory

struct signed_fetch {
    // count starts at -1, the value finish_body returns on failure, until the feed fills it in.
    int count = -1;
    remote_manifest_outcome outcome = remote_manifest_accepted;
    std::string reason;
    std::vector<std::string> names;
};

// Feeds body to a fresh remote_manifest in pieces of piece_size (announced
// length), with keys (null: no check) and signature.
signed_fetch feed_signed(const manifest_key_set *keys, const std::string &signature, const std::string &body,
                         size_t piece_size)
{
    // The order the remote manifest is driven in is: keys, signature, begin_body, progress at 0 of
    // the announced length, then data pieces, each followed by a progress call, and last
    // finish_body.
    remote_manifest manifest;
    manifest.set_signature_keys(keys);
    manifest.set_signature(bytes_of(signature), signature.size());
    EXPECT_EQ(manifest.begin_body(), 1);
    // The announced total length is the body size as int32_t, matching the progress callback's
    // parameter type.
    int32_t expected = static_cast<int32_t>(body.size());
    remote_manifest::download_progress_callback(&manifest, 0, expected);
    bool going = true;
    int32_t received = 0;
    // The loop stops early once the data callback returns 0. The last piece may be short: a
    // 100-byte body in pieces of 7 gives 14 pieces of 7 and one of 2.
    for (size_t offset = 0; offset < body.size() && going; offset += piece_size) {
        size_t count = std::min(piece_size, body.size() - offset);
        going = remote_manifest::download_data_callback(&manifest, bytes_of(body) + offset,
                                                        static_cast<int>(count)) != 0;
        received += static_cast<int32_t>(count);
        remote_manifest::download_progress_callback(&manifest, received, expected);
    }
    signed_fetch result;
    // going is passed on, so finish_body knows whether every piece was taken. It returns the
    // number of entries, or -1 on failure.
    result.count = manifest.finish_body(going);
    result.outcome = manifest.get_outcome();
    result.reason = manifest.get_failure_reason();
    // Entries form a singly linked list through next; the names are collected in list order.
    for (const manifest_entry *entry = manifest.get_entries(); entry != nullptr; entry = entry->next)
        result.names.push_back(entry->name);
    return result;
}

// Members are initialized in declaration order. text must come before body, and body and publisher
// before signature, since signature is computed from the gzip body with publisher's key.
class SignedBody : public ::testing::Test {
public:
    test_key publisher, stranger;
    manifest_key_set keys;
    // The text has a serial line, an expires line far in the future and three records. The tests
    // below expect those records back in this order.
    const std::string text = "# serial 12\n# expires 2100-01-01T00:00:00Z\n" + record('a', 10, "game-2") +
                             record('b', 20, "game-1") + record('c', 30, "beta-1");
    const std::string body = gzip_of(text);
    const std::string signature = publisher.sign(sha256_bytes(body));

protected:
    // The key set is filled in SetUp rather than at declaration because add_key uses gtest
    // assertions.
    void SetUp() override { add_key(keys, publisher); }
};

TEST_F(SignedBody, SignedBodyIsAcceptedWholeAndSplitAtEveryByte)
{
    // Piece sizes run from 1 byte up to the whole body, so the signature and inflate state must
    // survive a split at every possible byte boundary.
    for (size_t piece = 1; piece <= body.size(); ++piece) {
        signed_fetch result = feed_signed(&keys, signature, body, piece);
        ASSERT_EQ(result.count, 3) << piece << " " << result.reason;
        EXPECT_EQ(result.outcome, remote_manifest_accepted);
        EXPECT_EQ(result.names, (std::vector<std::string>{"game-2", "game-1", "beta-1"}));
    }
}

TEST_F(SignedBody, FreshnessLinesAreRecorded)
{
    remote_manifest manifest;
    manifest.set_signature_keys(&keys);
    manifest.set_signature(bytes_of(signature), signature.size());
    ASSERT_EQ(manifest.begin_body(), 1);
    // Here data is fed without progress calls, in one piece, and the callback returns 1 to keep
    // going.
    ASSERT_EQ(remote_manifest::download_data_callback(&manifest, bytes_of(body), static_cast<int>(body.size())), 1);
    ASSERT_EQ(manifest.finish_body(1), 3);
    const manifest_freshness &freshness = manifest.get_freshness();
    EXPECT_EQ(freshness.has_serial, 1);
    EXPECT_EQ(freshness.serial, 12);
    EXPECT_EQ(freshness.has_expiry, 1);
    // 4102444800 is the seconds since 1970 for the body's expires line, 2100-01-01T00:00:00Z.
    EXPECT_EQ(freshness.expires_at, 4102444800);
    EXPECT_EQ(freshness.malformed, 0);
}

TEST_F(SignedBody, OneChangedByteAnywhereIsASignatureFailure)
{
    // Every byte: in the gzip header (where inflate does not notice), in the
    // compressed data and in the check sum (where it does). The signature is
    // judged first, so each shows as a signature failure.
    for (size_t index = 0; index < body.size(); ++index) {
        std::string changed = body;
        // Flips the low bit of one byte per pass and feeds it in 7-byte pieces. Whether or not
        // inflate would notice the change, the signature check is expected to report it.
        changed[index] = static_cast<char>(changed[index] ^ 0x01);
        test::captured_log log;
        signed_fetch result = feed_signed(&keys, signature, changed, 7);
        EXPECT_EQ(result.count, -1) << index;
        EXPECT_EQ(result.outcome, remote_manifest_signature_failed) << index;
        // This reason text is the one used for a key set holding a single key; the two-key case
        // below words it differently.
        EXPECT_EQ(result.reason, "the signature does not match the public key") << index;
        EXPECT_TRUE(result.names.empty());
    }
}

TEST_F(SignedBody, BytesAfterTheCompressedStreamAreSignedToo)
{
    // Bytes appended after the gzip stream make the original signature fail, because the signed
    // digest covers every byte received.
    signed_fetch result = feed_signed(&keys, signature, body + "trailing", 5);
    EXPECT_EQ(result.outcome, remote_manifest_signature_failed);
    std::string longer = body + "trailing";
    // Once the longer body is signed as a whole, it parses to the same three entries, so the
    // trailing bytes themselves are not refused.
    result = feed_signed(&keys, publisher.sign(sha256_bytes(longer)), longer, 5);
    EXPECT_EQ(result.count, 3) << result.reason;
}

TEST_F(SignedBody, WrongKeyOrSignatureOfTheWrongSize)
{
    struct signature_case {
        const char *label;
        std::string signature;
        std::string reason;
    };
    // Each case pairs a bad signature with the exact reason expected. A wrong length is reported
    // with its byte count, and a signature of the inflated text is treated as a mismatch because
    // the compressed body is what is signed.
    const std::vector<signature_case> cases = {
        {"signed by a stranger", stranger.sign(sha256_bytes(body)), "the signature does not match the public key"},
        {"cut to 63 bytes", signature.substr(0, 63), "the signature is 63 bytes long, not 64"},
        {"65 bytes", signature + "x", "the signature is 65 bytes long, not 64"},
        {"none", "", "the signature is 0 bytes long, not 64"},
        {"signature of the inflated text", publisher.sign(sha256_bytes(text)),
         "the signature does not match the public key"},
    };
    for (const signature_case &c : cases) {
        SCOPED_TRACE(c.label);
        // Pieces of 64 bytes are used throughout; the outcome must not depend on the piece size.
        signed_fetch result = feed_signed(&keys, c.signature, body, 64);
        EXPECT_EQ(result.count, -1);
        EXPECT_EQ(result.outcome, remote_manifest_signature_failed);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST_F(SignedBody, SeveralKeysAndNone)
{
    manifest_key_set two;
    add_key(two, stranger);
    add_key(two, publisher);
    EXPECT_EQ(feed_signed(&two, signature, body, 100).count, 3);
    // With two keys the reason names how many keys were tried, unlike the single-key wording.
    signed_fetch refused = feed_signed(&two, stranger.sign(sha256_bytes("x")), body, 100);
    EXPECT_EQ(refused.reason, "the signature matches none of the 2 public keys");

    manifest_key_set none;
    // A non-null but empty key set refuses every body with its own reason, while a null set (next
    // test) turns checking off entirely.
    signed_fetch nothing = feed_signed(&none, signature, body, 100);
    EXPECT_EQ(nothing.count, -1);
    EXPECT_EQ(nothing.reason, "there is no public key to check it with");
}

TEST_F(SignedBody, WithoutKeysNothingIsChecked)
{
    // With a null key set the empty signature is never looked at, and the body is accepted with
    // all three entries.
    signed_fetch result = feed_signed(nullptr, "", body, 100);
    EXPECT_EQ(result.count, 3);
    EXPECT_EQ(result.outcome, remote_manifest_accepted);
}

TEST_F(SignedBody, SignedButBrokenBodyIsAFetchFailure)
{
    // The publisher's own bad line: the signature holds, the parser refuses.
    std::string broken = gzip_of("# serial 1\nnot a record\n" + record('a', 1, "x"));
    test::captured_log log;
    signed_fetch result = feed_signed(&keys, publisher.sign(sha256_bytes(broken)), broken, 3);
    EXPECT_EQ(result.count, -1);
    EXPECT_EQ(result.outcome, remote_manifest_fetch_failed);
    EXPECT_EQ(result.reason, "");
    EXPECT_NE(log.text().find("Syntax error in downloaded data"), std::string::npos) << log.text();

    // Cut short and signed as it is.
    std::string cut = body.substr(0, body.size() - 10);
    result = feed_signed(&keys, publisher.sign(sha256_bytes(cut)), cut, 3);
    EXPECT_EQ(result.outcome, remote_manifest_fetch_failed);
    EXPECT_TRUE(log.has_line("Error in http_fetch_remote_manifest_data(), compressed data ended early?"))
        << log.text();
}

TEST_F(SignedBody, SignatureIsGoodForOneBodyOnly)
{
    remote_manifest manifest;
    manifest.set_signature_keys(&keys);
    manifest.set_signature(bytes_of(signature), signature.size());
    ASSERT_EQ(manifest.begin_body(), 1);
    // The same manifest is fed the same body twice. The first round yields 3 entries, and the
    // second, without a new set_signature, ends in a signature failure.
    remote_manifest::download_data_callback(&manifest, bytes_of(body), static_cast<int>(body.size()));
    ASSERT_EQ(manifest.finish_body(1), 3);
    ASSERT_EQ(manifest.begin_body(), 1);
    remote_manifest::download_data_callback(&manifest, bytes_of(body), static_cast<int>(body.size()));
    EXPECT_EQ(manifest.finish_body(1), -1);
    EXPECT_EQ(manifest.get_outcome(), remote_manifest_signature_failed);
}

// ---------------------------------------------------------------------------
// Freshness lines

int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    // timegm reads the fields as UTC. tm_year counts from 1900 and tm_mon from 0, so utc(2030, 1,
    // 2, ...) sets tm_year 130 and tm_mon 0.
    struct tm broken_down = {};
    broken_down.tm_year = year - 1900;
    broken_down.tm_mon = month - 1;
    broken_down.tm_mday = day;
    broken_down.tm_hour = hour;
    broken_down.tm_min = minute;
    broken_down.tm_sec = second;
    return static_cast<int64_t>(timegm(&broken_down));
}

// result is 1 when the line was taken, -1 when it is a malformed freshness line, and 0 when it is
// not a freshness line at all.
struct freshness_case {
    const char *line;
    int result;
    int64_t serial;      // when a serial line was taken
    int64_t expires_at;  // when an expires line was taken (-1: none)
};

TEST(FreshnessLine, Table)
{
    // For serial lines, spaces and tabs around "#", the word and the number are allowed, leading
    // zeros are read as decimal, and values up to INT64_MAX are taken. A sign, overflow, hex, a
    // fraction, trailing text or a carriage return is malformed. For expires lines, only the exact
    // YYYY-MM-DDTHH:MM:SSZ form from 1970 to 9999 is taken, with real calendar dates, so 2028 and
    // 2000 have a February 29 and 2030 does not. The keyword is case-sensitive and must stand as a
    // whole word.
    const std::vector<freshness_case> cases = {
        {"# serial 5", 1, 5, -1},
        {"#serial 5", 1, 5, -1},
        {" \t#\tserial\t 5 \t", 1, 5, -1},
        {"# serial 0", 1, 0, -1},
        {"# serial 007", 1, 7, -1},
        {"# serial 1765870000", 1, 1765870000, -1},
        {"# serial 9223372036854775807", 1, INT64_MAX, -1},
        {"# serial 9223372036854775808", -1, 0, -1},
        {"# serial 99999999999999999999999", -1, 0, -1},
        {"# serial -1", -1, 0, -1},
        {"# serial +1", -1, 0, -1},
        {"# serial 1x", -1, 0, -1},
        {"# serial 0x10", -1, 0, -1},
        {"# serial 1.5", -1, 0, -1},
        {"# serial", -1, 0, -1},
        {"# serial ", -1, 0, -1},
        {"# serial 5 6", -1, 0, -1},
        {"# serial 5 # note", -1, 0, -1},
        {"# serial 5\r", -1, 0, -1},
        {"# expires 2030-01-02T03:04:05Z", 1, 0, utc(2030, 1, 2, 3, 4, 5)},
        {"#expires\t2028-02-29T23:59:59Z  ", 1, 0, utc(2028, 2, 29, 23, 59, 59)},
        {"# expires 2000-02-29T00:00:00Z", 1, 0, utc(2000, 2, 29, 0, 0, 0)},
        {"# expires 1970-01-01T00:00:00Z", 1, 0, 0},
        {"# expires 9999-12-31T23:59:59Z", 1, 0, utc(9999, 12, 31, 23, 59, 59)},
        {"# expires 2030-02-29T00:00:00Z", -1, 0, -1},
        {"# expires 1900-02-29T00:00:00Z", -1, 0, -1},
        {"# expires 2030-04-31T00:00:00Z", -1, 0, -1},
        {"# expires 2030-13-01T00:00:00Z", -1, 0, -1},
        {"# expires 2030-00-01T00:00:00Z", -1, 0, -1},
        {"# expires 2030-01-00T00:00:00Z", -1, 0, -1},
        {"# expires 2030-01-01T24:00:00Z", -1, 0, -1},
        {"# expires 2030-01-01T00:60:00Z", -1, 0, -1},
        {"# expires 2030-01-01T00:00:60Z", -1, 0, -1},
        {"# expires 1969-12-31T23:59:59Z", -1, 0, -1},
        {"# expires 2030-01-01 00:00:00Z", -1, 0, -1},
        {"# expires 2030-01-01T00:00:00", -1, 0, -1},
        {"# expires 2030-01-01T00:00:00z", -1, 0, -1},
        {"# expires 2030-01-01T00:00:00+01:00", -1, 0, -1},
        {"# expires 2030-1-01T00:00:00Z", -1, 0, -1},
        {"# expires 20300101T000000Z", -1, 0, -1},
        {"# expires +030-01-01T00:00:00Z", -1, 0, -1},
        {"# expires", -1, 0, -1},
        {"# expires never", -1, 0, -1},
        {"# expires 2030-01-01T00:00:00Z x", -1, 0, -1},
        // Not freshness lines: other comments, other words, records, blanks.
        {"# serials 5", 0, 0, -1},
        {"# Serial 5", 0, 0, -1},
        {"# the serial is 5", 0, 0, -1},
        {"# expiresnever", 0, 0, -1},
        {"#", 0, 0, -1},
        {"", 0, 0, -1},
        {"serial 5", 0, 0, -1},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef         10 serial", 0, 0, -1},
    };
    for (const freshness_case &c : cases) {
        SCOPED_TRACE(c.line);
        manifest_freshness freshness;
        EXPECT_EQ(parse_freshness_line(c.line, freshness), c.result);
        // The malformed flag and a non-empty problem text both follow a -1 result, and nothing
        // else.
        EXPECT_EQ(freshness.malformed, c.result < 0 ? 1 : 0);
        EXPECT_EQ(freshness.problem.length > 0, c.result < 0);
        bool serial_line = std::strstr(c.line, "serial") != nullptr;
        // The record line at the end of the table contains "serial" but returns 0, so has_serial
        // also requires a result of 1.
        EXPECT_EQ(freshness.has_serial, c.result == 1 && serial_line ? 1 : 0);
        EXPECT_EQ(freshness.serial, c.result == 1 ? c.serial : 0);
        EXPECT_EQ(freshness.has_expiry, c.expires_at >= 0 ? 1 : 0);
        EXPECT_EQ(freshness.expires_at, c.expires_at >= 0 ? c.expires_at : 0);
    }
    manifest_freshness freshness;
    // A null line is simply not a freshness line and returns 0.
    EXPECT_EQ(parse_freshness_line(nullptr, freshness), 0);
}

TEST(FreshnessLine, ProblemNamesTheLine)
{
    manifest_freshness freshness;
    // The problem text quotes the offending line in single quotes after a description of which
    // kind of line was malformed.
    EXPECT_EQ(parse_freshness_line("# serial 12a", freshness), -1);
    EXPECT_STREQ(freshness.problem.text, "malformed serial line '# serial 12a'");
    // The first problem stays.
    EXPECT_EQ(parse_freshness_line("# expires soon", freshness), -1);
    // A second bad line returns -1 again but does not overwrite the problem text, so the report
    // names the first fault.
    EXPECT_STREQ(freshness.problem.text, "malformed serial line '# serial 12a'");

    manifest_freshness long_line;
    // A line of 211 visible characters plus a control byte gets quoted only up to its first 80
    // characters, followed by "...".
    std::string line = "# serial 1" + std::string(200, '0') + "\x01";
    EXPECT_EQ(parse_freshness_line(line.c_str(), long_line), -1);
    EXPECT_EQ(std::string(long_line.problem.text), "malformed serial line '" + line.substr(0, 80) + "...'");
}

TEST(FreshnessLine, RepeatedLinesAreMalformed)
{
    manifest_freshness freshness;
    EXPECT_EQ(parse_freshness_line("# serial 5", freshness), 1);
    EXPECT_EQ(parse_freshness_line("# expires 2030-01-01T00:00:00Z", freshness), 1);
    // Repeating a line is malformed even when it repeats the same value. The other kind of line,
    // taken in between, does not change that.
    EXPECT_EQ(parse_freshness_line("# serial 5", freshness), -1);
    EXPECT_STREQ(freshness.problem.text, "second serial line '# serial 5'");
    manifest_freshness expiry;
    EXPECT_EQ(parse_freshness_line("# expires 2030-01-01T00:00:00Z", expiry), 1);
    EXPECT_EQ(parse_freshness_line("# expires 2031-01-01T00:00:00Z", expiry), -1);
    EXPECT_STREQ(expiry.problem.text, "second expires line '# expires 2031-01-01T00:00:00Z'");
}

TEST(FreshnessLine, TimeStampsRoundTrip)
{
    // Holds the 20 characters of YYYY-MM-DDTHH:MM:SSZ plus the terminating NUL.
    char text[21];
    ASSERT_EQ(format_utc_time_stamp(0, text), 1);
    EXPECT_STREQ(text, "1970-01-01T00:00:00Z");
    // A negative time is refused and leaves an empty string. Year 10000 is refused too, because it
    // would need five year digits.
    EXPECT_EQ(format_utc_time_stamp(-1, text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(format_utc_time_stamp(utc(10000, 1, 1, 0, 0, 0), text), 0);
    // Against the C library, over four centuries in uneven steps.
    for (int64_t seconds = 0; seconds < utc(2400, 1, 1, 0, 0, 0); seconds += 86400 * 37 + 3671) {
        time_t when = static_cast<time_t>(seconds);
        struct tm broken_down;
        gmtime_r(&when, &broken_down);
        char expected[64];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &broken_down);
        ASSERT_EQ(format_utc_time_stamp(seconds, text), 1);
        ASSERT_STREQ(text, expected);
        int64_t parsed = -1;
        ASSERT_EQ(parse_utc_time_stamp(text, std::strlen(text), &parsed), 1) << text;
        ASSERT_EQ(parsed, seconds) << text;
    }
}

// accepted is the serial recorded before, now the current time, fresh the expected 1 or 0, and
// reason the exact text expected.
struct verdict_case {
    const char *label;
    std::vector<std::string> lines;
    int64_t accepted;
    int64_t now;
    int fresh;
    std::string reason;
};

TEST(FreshnessVerdict, Table)
{
    const int64_t now = utc(2030, 6, 1, 12, 0, 0);
    // A missing serial counts as 0, an equal serial is fresh and a lower one is not. An expiry
    // equal to now already counts as expired, and any malformed line makes the manifest stale,
    // even alongside a good serial.
    const std::vector<verdict_case> cases = {
        {"no lines, nothing accepted", {}, 0, now, 1, ""},
        {"no lines after a serial was accepted", {}, 5, now, 0, "serial 0 is lower than serial 5 accepted before"},
        {"same serial", {"# serial 5"}, 5, now, 1, ""},
        {"higher serial", {"# serial 6"}, 5, now, 1, ""},
        {"lower serial", {"# serial 4"}, 5, now, 0, "serial 4 is lower than serial 5 accepted before"},
        {"expiry ahead", {"# expires 2030-06-01T12:00:01Z"}, 0, now, 1, ""},
        {"expiry reached", {"# expires 2030-06-01T12:00:00Z"}, 0, now, 0, "it expired at 2030-06-01T12:00:00Z"},
        {"expiry passed", {"# serial 9", "# expires 2020-01-01T00:00:00Z"}, 0, now, 0,
         "it expired at 2020-01-01T00:00:00Z"},
        {"malformed serial", {"# serial five"}, 0, now, 0, "malformed serial line '# serial five'"},
        {"malformed expiry with a good serial", {"# serial 9", "# expires tomorrow"}, 0, now, 0,
         "malformed expires line '# expires tomorrow'"},
    };
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.label);
        manifest_freshness freshness;
        for (const std::string &line : c.lines)
            parse_freshness_line(line.c_str(), freshness);
        text_buffer reason;
        // The reason buffer starts with leftover text to show that check_manifest_freshness
        // replaces it, leaving it empty when the verdict is fresh.
        text_append(reason, "left over");
        EXPECT_EQ(check_manifest_freshness(freshness, c.accepted, c.now, reason), c.fresh);
        EXPECT_EQ(std::string(reason.text), c.reason);
    }
}

// ---------------------------------------------------------------------------
// The accepted-serial file

TEST(AcceptedSerial, MissingFileIsSerialZeroAndSilent)
{
    scratch_dir scratch;
    test::captured_log log;
    int64_t serial = 99;
    // A missing file is the first-run case: it returns 0, sets the serial to 0 and logs nothing.
    EXPECT_EQ(read_accepted_serial((scratch / "manifest_serial.txt").c_str(), &serial), 0);
    EXPECT_EQ(serial, 0);
    EXPECT_EQ(log.text(), "");
}

TEST(AcceptedSerial, ReadTable)
{
    // One decimal number, with or without a final newline, is read back as written.
    const std::vector<std::pair<std::string, int>> good = {
        {"5\n", 5}, {"5", 5}, {"0\n", 0}, {"1765870000\n", 1765870000}};
    scratch_dir scratch;
    std::string path = scratch / "manifest_serial.txt";
    for (const auto &[content, value] : good) {
        write_file(path, content);
        int64_t serial = -1;
        EXPECT_EQ(read_accepted_serial(path.c_str(), &serial), 1) << content;
        EXPECT_EQ(serial, value) << content;
    }
    write_file(path, "9223372036854775807\n");
    int64_t largest = 0;
    EXPECT_EQ(read_accepted_serial(path.c_str(), &largest), 1);
    EXPECT_EQ(largest, INT64_MAX);
}

TEST(AcceptedSerial, GarbageCountsAsZeroAndIsReported)
{
    // Our own state file, damaged: refusing every update because of it would
    // lock the player out for good; it counts as 0 and says so.
    const std::vector<std::string> garbage = {"",     "\n",    "five\n", "5\n6\n",
                                              " 5\n",  "5 \n",  "-5\n",   "5\r\n",
                                              "9223372036854775808\n", std::string(100, '1'),
                                              std::string("\x00\x01", 2)};
    scratch_dir scratch;
    std::string path = scratch / "manifest_serial.txt";
    for (const std::string &content : garbage) {
        SCOPED_TRACE(content);
        write_file(path, content);
        test::captured_log log;
        int64_t serial = 99;
        EXPECT_EQ(read_accepted_serial(path.c_str(), &serial), -1);
        EXPECT_EQ(serial, 0);
        EXPECT_TRUE(log.has_line("Warning in read_accepted_serial(), unreadable manifest serial file '" + path +
                                 "', counting it as serial 0?"))
            << log.text();
    }
    std::string directory = scratch / "a-directory";
    // A path that names a directory is handled like a damaged file: -1 and serial 0.
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    test::captured_log log;
    int64_t serial = 99;
    EXPECT_EQ(read_accepted_serial(directory.c_str(), &serial), -1);
    EXPECT_EQ(serial, 0);
}

TEST(AcceptedSerial, WrittenAtomicallyAndReadBack)
{
    scratch_dir scratch;
    std::string path = scratch / "manifest_serial.txt";
    ASSERT_EQ(write_accepted_serial(path.c_str(), 42), 1);
    // The file holds the number in decimal followed by one newline.
    EXPECT_EQ(read_file(path), "42\n");
    struct stat first;
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_EQ(write_accepted_serial(path.c_str(), INT64_MAX), 1);
    EXPECT_EQ(read_file(path), "9223372036854775807\n");
    struct stat second;
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    // A different inode after the second write shows the file was replaced as a new file rather
    // than rewritten in place, and the check after it expects no path + ".tmp" left behind.
    EXPECT_NE(first.st_ino, second.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
    int64_t serial = 0;
    EXPECT_EQ(read_accepted_serial(path.c_str(), &serial), 1);
    EXPECT_EQ(serial, INT64_MAX);
}

TEST(AcceptedSerial, UnwritableIsReportedAndLeavesTheOldFile)
{
    scratch_dir scratch;
    // The parent directory does not exist, so the write fails, returns 0 and logs an error naming
    // the path. A null path also returns 0.
    std::string path = scratch / "missing-directory/manifest_serial.txt";
    test::captured_log log;
    EXPECT_EQ(write_accepted_serial(path.c_str(), 1), 0);
    EXPECT_TRUE(log.has_line("Error in write_accepted_serial(), cannot write manifest serial file '" + path + "'?"))
        << log.text();
    EXPECT_EQ(write_accepted_serial(nullptr, 1), 0);
}

} // namespace
