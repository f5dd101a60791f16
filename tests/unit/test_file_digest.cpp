// The file digest: whole files against sha256sum (empty, one byte, around the
// 1 MiB read block), the incremental form split at odd offsets, descriptors,
// and the failures (missing file, directory, idle digest).
#include "common/scratch.h"

#include "updater/file_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using test::scratch_dir;
using test::write_file;

// The size of the read block that the boundary cases are built around.
constexpr size_t mebibyte = 1 << 20;

// sha256sum's digest of path: the first 64 characters of its output.
std::string sha256sum_of(const std::string &path)
{
    // Single quotes keep names with blanks, such as "one byte", as one argument to the shell.
    std::string command = "sha256sum '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[256] = {};
    bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!got || std::strlen(line) < 64)
        return "";
    // sha256sum prints the 64 hex digits and then the file name; only the digits are kept.
    return std::string(line, 64);
}

// Bytes that differ from block to block, so a misplaced block changes the digest.
std::string patterned_bytes(size_t count)
{
    std::string bytes(count, '\0');
    // A xorshift generator: each step shifts and xors the state three times, and the low eight
    // bits of each state become one byte.
    uint32_t state = 2463534242u;
    for (size_t index = 0; index < count; ++index) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[index] = static_cast<char>(state);
    }
    return bytes;
}

std::string digest_of_file(const std::string &path, int64_t *size = nullptr)
{
    char hex[sha256_hex_buffer_size];
    // Prefilled so that a result is only taken from what file_sha256_hex wrote.
    std::memset(hex, 'x', sizeof hex);
    if (!file_sha256_hex(path.c_str(), hex, size))
        return "failed";
    return hex;
}

TEST(FileDigest, KnownValues)
{
    scratch_dir scratch;
    write_file(scratch / "empty", "");
    write_file(scratch / "abc", "abc");
    // The SHA-256 digests of the empty input and of "abc".
    EXPECT_EQ(digest_of_file(scratch / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of_file(scratch / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, MatchesSha256sumAroundTheReadBlock)
{
    scratch_dir scratch;
    const std::vector<std::pair<std::string, size_t>> files = {
        {"empty", 0},
        {"one byte", 1},
        {"one block less one", mebibyte - 1},
        {"one block", mebibyte},
        {"one block and three", mebibyte + 3},
        {"three blocks", 3 * mebibyte},
    };
    for (const auto &[name, length] : files) {
        SCOPED_TRACE(name);
        std::string path = scratch / name;
        write_file(path, patterned_bytes(length));
        std::string expected = sha256sum_of(path);
        ASSERT_EQ(expected.size(), 64u);
        // Preset to -1 so that a size left unset cannot match the expected length.
        int64_t size = -1;
        EXPECT_EQ(digest_of_file(path, &size), expected);
        EXPECT_EQ(size, static_cast<int64_t>(length));
    }
}

TEST(FileDigest, IncrementalFormSplitAtOddOffsets)
{
    scratch_dir scratch;
    std::string bytes = patterned_bytes(mebibyte + 3);
    write_file(scratch / "data", bytes);
    std::string expected = sha256sum_of(scratch / "data");

    // Each list holds cut offsets in rising order; the pieces between cuts go to update, then the
    // rest. {7, 13, 4093} gives pieces of 7, 6 and 4080 bytes, then the remaining 1048579 - 4093;
    // {0, 0, 5, 5} gives pieces of 0, 0, 5 and 0 bytes.
    const std::vector<std::vector<size_t>> splits = {
        {},
        {1},
        {7, 13, 4093},
        {mebibyte - 1, mebibyte, mebibyte + 1},
        {bytes.size() - 1},
        {0, 0, 5, 5},  // empty pieces too
    };
    // One digest object is reused for every split; init resets it each time.
    file_digest digest;
    for (const std::vector<size_t> &cuts : splits) {
        ASSERT_EQ(digest.init(), 1);
        size_t start = 0;
        for (size_t cut : cuts) {
            ASSERT_EQ(digest.update(bytes.data() + start, cut - start), 1);
            start = cut;
        }
        ASSERT_EQ(digest.update(bytes.data() + start, bytes.size() - start), 1);
        EXPECT_EQ(digest.byte_count(), static_cast<int64_t>(bytes.size()));
        char hex[sha256_hex_buffer_size];
        ASSERT_EQ(digest.final_hex(hex), 1);
        EXPECT_EQ(std::string(hex), expected);
    }

    // One byte at a time over the first 1000 bytes, then the rest at once.
    ASSERT_EQ(digest.init(), 1);
    for (size_t index = 0; index < 1000; ++index)
        ASSERT_EQ(digest.update(bytes.data() + index, 1), 1);
    ASSERT_EQ(digest.update(bytes.data() + 1000, bytes.size() - 1000), 1);
    // final_hex into a text_buffer appends the 64 digits after the text already there.
    text_buffer appended;
    text_append(appended, "sha256:");
    ASSERT_EQ(digest.final_hex(appended), 1);
    EXPECT_EQ(std::string(appended.text), "sha256:" + expected);
}

TEST(FileDigest, DescriptorFromItsCurrentOffset)
{
    scratch_dir scratch;
    write_file(scratch / "whole", "headerabc");
    int descriptor = open((scratch / "whole").c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Offset 6 skips "header", so only "abc" is digested: the digest starts at the descriptor's
    // current offset, not at the file's start, and the size counts only those 3 bytes.
    ASSERT_EQ(lseek(descriptor, 6, SEEK_SET), 6);
    char hex[sha256_hex_buffer_size];
    int64_t size = 0;
    EXPECT_EQ(descriptor_sha256_hex(descriptor, hex, &size), 1);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(size, 3);
    close(descriptor);
}

TEST(FileDigest, FailuresGiveZero)
{
    scratch_dir scratch;
    char hex[sha256_hex_buffer_size];
    int64_t size = 77;

    // "old" is overwritten with an empty string on failure, while size keeps its earlier 77.
    std::strcpy(hex, "old");
    errno = 0;
    EXPECT_EQ(file_sha256_hex((scratch / "missing").c_str(), hex, &size), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(size, 77);

    // A directory opens, but reading it fails with EISDIR.
    EXPECT_EQ(file_sha256_hex(scratch.path().c_str(), hex, &size), 0);  // a directory cannot be read
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(size, 77);

    // A null path, and below a null output buffer, each give 0.
    EXPECT_EQ(file_sha256_hex(nullptr, hex), 0);
    write_file(scratch / "file", "abc");
    EXPECT_EQ(file_sha256_hex((scratch / "file").c_str(), nullptr), 0);
    EXPECT_EQ(descriptor_sha256_hex(-1, hex), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileDigest, IdleDigestRefusesWork)
{
    file_digest digest;
    char hex[sha256_hex_buffer_size];
    // update before any init returns 0, and final_hex then writes an empty string.
    EXPECT_EQ(digest.update("abc", 3), 0);
    EXPECT_EQ(digest.final_hex(hex), 0);
    EXPECT_STREQ(hex, "");

    ASSERT_EQ(digest.init(), 1);
    // A null pointer with no bytes to add is accepted.
    EXPECT_EQ(digest.update(nullptr, 0), 1);
    EXPECT_EQ(digest.update(nullptr, 3), 0);  // a null with bytes to add ends the digest
    // After a failed update, final_hex refuses too, until init is called again.
    EXPECT_EQ(digest.final_hex(hex), 0);

    ASSERT_EQ(digest.init(), 1);
    ASSERT_EQ(digest.final_hex(hex), 1);
    EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest.final_hex(hex), 0);  // finished: init again first

    // init drops an unfinished digest.
    ASSERT_EQ(digest.init(), 1);
    ASSERT_EQ(digest.update("zzz", 3), 1);
    ASSERT_EQ(digest.init(), 1);
    ASSERT_EQ(digest.update("abc", 3), 1);
    ASSERT_EQ(digest.final_hex(hex), 1);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileDigest, TextBufferThatCannotTakeTheDigitsIsLeftAlone)
{
    file_digest digest;
    text_buffer nearly_full;
    // 5990 characters leave too little room for 64 more digits, so final_hex returns 0 and appends
    // none of them; length stays at 5990.
    for (int index = 0; index < 5990; ++index)
        text_append_char(nearly_full, 'x');
    ASSERT_EQ(digest.init(), 1);
    EXPECT_EQ(digest.final_hex(nearly_full), 0);
    EXPECT_EQ(nearly_full.length, 5990);
}

} // namespace
