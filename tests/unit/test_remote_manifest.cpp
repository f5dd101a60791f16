// The remote manifest's inflate and line splitter fed from memory the way the
// downloader feeds them: gzip and zlib bodies, whole and split at every byte,
// with and without an announced length; bad data, bad lines, names that would
// leave the managed directory, and the bounds on inflated size and entries.
#include "common/log_capture.h"
#include "common/manifest_text.h"

#include "updater/remote_manifest.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Drives remote_manifest through begin_body, the static progress and data callbacks and
// finish_body in the order a download would, then walks get_entries to compare the count, names,
// hashes and sizes. feed compresses nothing itself but can cut a body into pieces of any size, and
// the table test tries every piece size from 1 byte up to the whole body, so results cannot depend
// on where data is split. Other tests cover corrupt and cut streams, bytes after the stream end,
// long lines, reuse of one manifest, the bounds on inflated size and entry count, progress
// pass-through and remote_name_is_acceptable. hash_a, hash_b and hash_c are 64-character hex
// strings that pass as hash fields.
const std::string hash_a(64, 'a');
const std::string hash_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string hash_c(64, 'c');

// An entry line without its line feed.
const auto record = test::manifest_record;

// Chooses the header and trailer that test::deflated wraps the data in.
enum class wrapper { gzip, zlib };

// text compressed with a gzip (window bits 31) or zlib (15) wrapper.
std::string compress(const std::string &text, wrapper kind, int level = Z_DEFAULT_COMPRESSION)
{
    // Window bits 31 is 15 plus 16, zlib's request for a gzip wrapper; 15 alone gives the zlib
    // wrapper.
    return test::deflated(text, kind == wrapper::gzip ? 31 : 15, level);
}

// What one fetch produced: the count from finish_body and each entry's fields in list order.
struct fetch_result {
    int count;
    std::vector<std::string> names;
    std::vector<std::string> hashes;
    std::vector<int32_t> sizes;
};

// Feeds body to a remote_manifest as the downloader would: (0, expected),
// then each piece followed by (received, expected); expected is -1 when the
// length is not announced. transfer_ok is what download() returned.
fetch_result feed(remote_manifest &manifest, const std::string &body, size_t piece_size, bool announce,
                  bool transfer_ok = true)
{
    // -1 marks an unannounced length in every progress report of this fetch.
    int32_t expected = announce ? static_cast<int32_t>(body.size()) : -1;
    EXPECT_EQ(manifest.begin_body(), 1);
    // The first progress report comes before any data, with 0 received.
    remote_manifest::download_progress_callback(&manifest, 0, expected);
    int32_t received = 0;
    bool going = true;
    // Feeding stops once the data callback returns 0, its signal to abort the transfer, so the
    // rest of the body is not delivered.
    for (size_t offset = 0; offset < body.size() && going; offset += piece_size) {
        size_t count = std::min(piece_size, body.size() - offset);
        going = remote_manifest::download_data_callback(
                    &manifest, reinterpret_cast<const unsigned char *>(body.data() + offset),
                    static_cast<int>(count)) != 0;
        received += static_cast<int32_t>(count);
        // Each report carries the running total, so with an announced length the last one has
        // received equal to expected.
        remote_manifest::download_progress_callback(&manifest, received, expected);
    }
    fetch_result result;
    // finish_body gets a false flag when the data callback aborted or the transfer itself failed.
    result.count = manifest.finish_body(going && transfer_ok);
    for (const manifest_entry *entry = manifest.get_entries(); entry != nullptr; entry = entry->next) {
        result.names.push_back(entry->name);
        result.hashes.push_back(entry->hash);
        result.sizes.push_back(entry->size);
    }
    // On failure (count -1) the list must be empty and get_count 0, so a failed fetch leaves no
    // partial entries.
    EXPECT_EQ(static_cast<int>(result.names.size()), result.count < 0 ? 0 : result.count);
    EXPECT_EQ(manifest.get_count(), result.count < 0 ? 0 : result.count);
    return result;
}

fetch_result feed(const std::string &body, size_t piece_size, bool announce, bool transfer_ok = true)
{
    // A fresh manifest per call, so rows and piece sizes cannot affect one another.
    remote_manifest manifest;
    return feed(manifest, body, piece_size, announce, transfer_ok);
}

// Without a final line feed, the last record only comes out as a line when the stream ends.
const std::string three_records = record(hash_a, 100, "orlendar-1.2") + "\n" + record(hash_b, 2000, "orlendar-1.1") +
                                   "\n" + record(hash_c, 30000, "beta/orlendar-1.3-beta");  // no final LF

struct body_case {
    const char *label;
    std::string text;    // inflated text
    wrapper kind;
    bool announce;       // the length is announced (received reaches expected)
    int expected_count;  // -1: the fetch fails
    std::vector<std::string> names;
};

const std::vector<body_case> &body_cases()
{
    // A single bad line fails the whole fetch, while comment, blank and whitespace-only lines are
    // skipped. A CR before LF and blanks inside a name stay in the name. Unacceptable names are
    // dropped without failing the fetch, so that row still counts its 3 kept entries.
    static const std::vector<body_case> cases = {
        {"gzip, last line without LF, length announced", three_records, wrapper::gzip, true, 3,
         {"orlendar-1.2", "orlendar-1.1", "beta/orlendar-1.3-beta"}},
        {"plain zlib data", three_records, wrapper::zlib, true, 3,
         {"orlendar-1.2", "orlendar-1.1", "beta/orlendar-1.3-beta"}},
        {"last line without LF, no announced length", three_records, wrapper::gzip, false, 3,
         {"orlendar-1.2", "orlendar-1.1", "beta/orlendar-1.3-beta"}},
        {"every line ends in LF", three_records + "\n", wrapper::gzip, false, 3,
         {"orlendar-1.2", "orlendar-1.1", "beta/orlendar-1.3-beta"}},
        {"CR before LF stays in the name", record(hash_a, 5, "crlf") + "\r\n" + record(hash_b, 6, "next") + "\n",
         wrapper::gzip, true, 2, {"crlf\r", "next"}},
        {"inner blanks of a name", record(hash_a, 5, "my client  x ") + "\n", wrapper::gzip, true, 1,
         {"my client  x "}},
        {"comments only", "# serial 4\n# expires 2030-01-01T00:00:00Z\n\n   \n\t# indented\n", wrapper::gzip, true,
         0, {}},
        {"an empty text", "", wrapper::gzip, true, 0, {}},
        {"comments between records", "# serial 9\n" + record(hash_a, 1, "a") + "\n\n# x\n" + record(hash_b, 2, "b"),
         wrapper::zlib, true, 2, {"a", "b"}},
        {"one bad hash among good lines",
         record(hash_a, 1, "a") + "\nxyz 12 bad\n" + record(hash_b, 2, "b") + "\n", wrapper::gzip, true, -1, {}},
        {"a bad size on the last line without LF", record(hash_a, 1, "a") + "\n" + hash_b + " x name",
         wrapper::gzip, true, -1, {}},
        {"a bad last line, length not announced", record(hash_a, 1, "a") + "\n" + hash_b + " 5", wrapper::gzip,
         false, -1, {}},
        {"names leaving the directory are left out",
         record(hash_a, 1, "../up") + "\n" + record(hash_a, 1, "/etc/passwd") + "\n" +
             record(hash_a, 1, "a/../../b") + "\n" + record(hash_a, 1, "..") + "\n" + record(hash_a, 1, "x/..") +
             "\n" + record(hash_b, 2, "kept") + "\n" + record(hash_b, 3, "..hidden/a..b/...") + "\n" +
             record(hash_b, 4, "dir/./file") + "\n",
         wrapper::gzip, true, 3, {"kept", "..hidden/a..b/...", "dir/./file"}},
    };
    return cases;
}

// ---------------------------------------------------------------------------

TEST(RemoteManifestBody, TableWholeAndSplitAtEveryByte)
{
    test::captured_log log;
    for (const body_case &c : body_cases()) {
        std::string body = compress(c.text, c.kind);
        // Every piece size from 1 to the body length, so splits land at every byte offset,
        // including inside the gzip header and trailer.
        for (size_t piece = 1; piece <= body.size(); ++piece) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            fetch_result result = feed(body, piece, c.announce);
            ASSERT_EQ(result.count, c.expected_count);
            ASSERT_EQ(result.names, c.names);
        }
    }
}

TEST(RemoteManifestBody, FieldsOfTheEntriesInFileOrder)
{
    // Pieces of 7 bytes split the stream at arbitrary points while the fields are checked.
    fetch_result result = feed(compress(three_records, wrapper::gzip), 7, true);
    ASSERT_EQ(result.count, 3);
    EXPECT_EQ(result.hashes, (std::vector<std::string>{hash_a, hash_b, hash_c}));
    EXPECT_EQ(result.sizes, (std::vector<int32_t>{100, 2000, 30000}));
}

TEST(RemoteManifestBody, BadLineIsReportedAndLeavesNoEntries)
{
    test::captured_log log;
    // The bad line sits in the middle, yet the good records before and after it are discarded too.
    std::string text = record(hash_a, 1, "a") + "\n" + "g123456789 12 name\n" + record(hash_b, 2, "b") + "\n";
    fetch_result result = feed(compress(text, wrapper::gzip), 1 << 20, true);
    EXPECT_EQ(result.count, -1);
    EXPECT_TRUE(result.names.empty());
    // The log names the fault on one line and repeats the offending line on a line of its own.
    EXPECT_TRUE(log.has_line("Syntax error in downloaded data - bad or missing hash field for line:")) << log.text();
    EXPECT_TRUE(log.has_line("g123456789 12 name")) << log.text();
}

TEST(RemoteManifestBody, CorruptDataIsAnInflateError)
{
    std::string good = compress(three_records, wrapper::gzip);
    std::string header_broken = good;
    header_broken[3] = static_cast<char>(0xff);  // reserved gzip flag bits
    std::string deflate_broken = good;
    deflate_broken[10] = static_cast<char>(0xff);  // first block header: an invalid block type
    const std::vector<std::pair<const char *, std::string>> bodies = {
        {"not compressed at all", three_records},
        {"bad gzip flags", header_broken},
        {"bad deflate block", deflate_broken},
    };
    for (const auto &[label, body] : bodies) {
        SCOPED_TRACE(label);
        test::captured_log log;
        fetch_result result = feed(body, 1 << 20, true);
        EXPECT_EQ(result.count, -1);
        // Each kind of damage, including a body that was never compressed, ends in the same
        // inflate failure message and count -1.
        EXPECT_TRUE(log.has_line(
            "Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?"))
            << log.text();
    }
}

TEST(RemoteManifestBody, StreamThatNeverEndsIsNotTaken)
{
    // Ends in LF, so in each cut the only thing missing is the end of the compressed stream.
    std::string good = compress(three_records + "\n", wrapper::gzip);
    // Dropping the last 8 bytes removes the gzip trailer (CRC-32 and length); the stream has then
    // not ended and is refused.
    const std::vector<std::pair<const char *, std::string>> bodies = {
        {"cut before the check sum", good.substr(0, good.size() - 8)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"no body at all", ""},
    };
    for (const auto &[label, body] : bodies) {
        SCOPED_TRACE(label);
        test::captured_log log;
        // An empty body reaches finish_body with nothing inflated and is reported the same way as
        // a cut stream.
        fetch_result result = feed(body, 5, true);
        EXPECT_EQ(result.count, -1);
        EXPECT_TRUE(log.has_line("Error in http_fetch_remote_manifest_data(), compressed data ended early?"))
            << log.text();
    }
}

TEST(RemoteManifestBody, FailedTransferGivesNoEntries)
{
    // The whole body arrives and inflates, yet a failed transfer makes finish_body return -1 and
    // keep no entries.
    fetch_result result = feed(compress(three_records, wrapper::gzip), 3, true, false);
    EXPECT_EQ(result.count, -1);
    EXPECT_TRUE(result.names.empty());
}

TEST(RemoteManifestBody, BytesAfterTheStreamEndAreIgnored)
{
    // After the stream's end, later bytes are neither inflated nor read as text, so the extra
    // record x is not counted.
    std::string body = compress(three_records, wrapper::gzip) + "trailing junk\n" + record(hash_a, 1, "x") + "\n";
    fetch_result result = feed(body, 4, true);
    EXPECT_EQ(result.count, 3);
}

TEST(RemoteManifestBody, MoreThan64KiBInflatedFromOnePiece)
{
    std::string text;
    std::vector<std::string> names;
    for (int index = 0; index < 3000; ++index) {
        names.push_back("client/build-" + std::to_string(index) + std::string(40, 'x'));
        text += record(index % 2 ? hash_a : hash_b, index, names.back()) + "\n";
    }
    // The text exceeds four times 64 KiB while the compressed body stays below 64 KiB and arrives
    // as one piece, so a single data call must turn out all of it.
    ASSERT_GT(text.size(), 4u * 65536);
    std::string body = compress(text, wrapper::gzip, 9);
    ASSERT_LT(body.size(), 65536u);
    fetch_result result = feed(body, body.size(), true);
    EXPECT_EQ(result.count, 3000);
    EXPECT_EQ(result.names, names);
}

TEST(RemoteManifestBody, LongLineIsCutAt5999Characters)
{
    std::string name(7000, 'n');
    std::string line = record(hash_a, 1, name);
    fetch_result result = feed(compress(line + "\n" + record(hash_b, 2, "after") + "\n", wrapper::gzip), 1000, true);
    ASSERT_EQ(result.count, 2);
    // The stored line is cut to 5999 characters in all, so the name loses what the hash and size
    // fields take; the rest of the line is dropped and the next record still parses.
    EXPECT_EQ(result.names[0], name.substr(0, 5999 - (line.size() - name.size())));
    EXPECT_EQ(result.names[1], "after");
}

TEST(RemoteManifestBody, SecondFetchStartsAfresh)
{
    remote_manifest manifest;
    ASSERT_EQ(feed(manifest, compress(three_records, wrapper::gzip), 9, true).count, 3);
    // The second fetch uses zlib after gzip on the same object, so begin_body must reset the
    // inflate state and drop the first fetch's three entries.
    fetch_result again = feed(manifest, compress(record(hash_a, 1, "only") + "\n", wrapper::zlib), 9, true);
    EXPECT_EQ(again.count, 1);
    EXPECT_EQ(again.names, std::vector<std::string>{"only"});
}

// ---------------------------------------------------------------------------
// Bounds

// A gzip body of `size` bytes of 'a' and no line feed, made in slices so the
// test never holds the inflated text.
std::string gzip_of_repeated_bytes(int64_t size)
{
    // Compresses 1 MiB slices of 'a' in turn, so the uncompressed text is never held whole.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string slice(1 << 20, 'a');
    std::string out;
    std::vector<unsigned char> area(1 << 16);
    for (int64_t left = size; left > 0 || stream.avail_in > 0;) {
        int64_t take = std::min<int64_t>(left, static_cast<int64_t>(slice.size()));
        stream.next_in = reinterpret_cast<Bytef *>(slice.data());
        stream.avail_in = static_cast<uInt>(take);
        left -= take;
        // Z_FINISH goes only with the last slice; earlier slices use Z_NO_FLUSH so deflate keeps
        // compressing across them.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            stream.next_out = area.data();
            stream.avail_out = static_cast<uInt>(area.size());
            result = deflate(&stream, flush);
            out.append(reinterpret_cast<char *>(area.data()), area.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        if (left == 0)
            break;
    }
    deflateEnd(&stream);
    return out;
}

TEST(RemoteManifestBounds, InflatedTextPastTheDefaultBoundStopsTheFetch)
{
    test::captured_log log;
    // One endless line: only 5999 characters of it are ever held, and the
    // whole fetch stops once 256 MiB have come out.
    std::string body = gzip_of_repeated_bytes(remote_manifest_inflated_limit + (int64_t(64) << 20));
    remote_manifest manifest;
    ASSERT_EQ(manifest.begin_body(), 1);
    int going = 1;
    size_t offset = 0;
    const size_t piece = 8192;
    // Fed directly rather than through feed, so the loop stops the moment the callback asks and
    // records how far it got.
    while (offset < body.size() && going) {
        size_t count = std::min(piece, body.size() - offset);
        going = remote_manifest::download_data_callback(
            &manifest, reinterpret_cast<const unsigned char *>(body.data() + offset), static_cast<int>(count));
        offset += count;
    }
    EXPECT_EQ(going, 0);
    EXPECT_LT(offset, body.size()) << "the transfer was stopped before the body's end";
    // finish_body given the aborted state returns -1.
    EXPECT_EQ(manifest.finish_body(going), -1);
    EXPECT_TRUE(log.has_line(
        "Error in http_fetch_remote_manifest_data::download_data_callback(), inflated data too large?"))
        << log.text();
}

TEST(RemoteManifestBounds, LoweredBoundsOnTextAndEntries)
{
    std::string text;
    for (int index = 0; index < 6; ++index)
        text += record(hash_a, index, "file-" + std::to_string(index)) + "\n";
    {
        test::captured_log log;
        remote_manifest manifest;
        // A bound of 5 entries refuses the sixth record, while the 0 for the text bound does not
        // stop a text of this size.
        manifest.set_limits(0, 5);
        EXPECT_EQ(feed(manifest, compress(text, wrapper::gzip), 11, true).count, -1);
        EXPECT_TRUE(log.has_line(
            "Error in http_fetch_remote_manifest_data::download_data_callback(), too many records?"))
            << log.text();
    }
    {
        remote_manifest manifest;
        manifest.set_limits(0, 6);
        EXPECT_EQ(feed(manifest, compress(text, wrapper::gzip), 11, true).count, 6);
    }
    {
        test::captured_log log;
        remote_manifest manifest;
        // A text bound one byte below the inflated length fails and the exact length passes, so
        // the bound is inclusive.
        manifest.set_limits(static_cast<int64_t>(text.size()) - 1, 0);
        EXPECT_EQ(feed(manifest, compress(text, wrapper::gzip), 11, true).count, -1);
        EXPECT_TRUE(log.has_line(
            "Error in http_fetch_remote_manifest_data::download_data_callback(), inflated data too large?"));
    }
    {
        remote_manifest manifest;
        manifest.set_limits(static_cast<int64_t>(text.size()), 0);
        EXPECT_EQ(feed(manifest, compress(text, wrapper::gzip), 11, true).count, 6);
    }
}

// ---------------------------------------------------------------------------
// Progress pass-through and the name rule

struct progress_record {
    void *user_data = nullptr;
    std::vector<std::pair<int32_t, int32_t>> reports;
};

void record_progress(void *user_data, int32_t received, int32_t expected)
{
    progress_record *recorded = static_cast<progress_record *>(user_data);
    // Stored from the callback's own argument, which shows the registered pointer arrives
    // unchanged.
    recorded->user_data = user_data;
    recorded->reports.push_back({received, expected});
}

TEST(RemoteManifestBody, ProgressReachesTheCallerUnchanged)
{
    progress_record recorded;
    remote_manifest manifest;
    // Registered before the fetch; feed's direct calls to download_progress_callback must be
    // passed on to it.
    manifest.set_progress_callback(record_progress, &recorded);
    std::string body = compress(three_records, wrapper::gzip);
    fetch_result result = feed(manifest, body, 40, true);
    EXPECT_EQ(result.count, 3);
    EXPECT_EQ(recorded.user_data, &recorded);
    ASSERT_GE(recorded.reports.size(), 2u);
    int32_t size = static_cast<int32_t>(body.size());
    // The first report is (0, body size) and the last (body size, body size), exactly what feed
    // sent in.
    EXPECT_EQ(recorded.reports.front(), std::make_pair(0, size));
    EXPECT_EQ(recorded.reports.back(), std::make_pair(size, size));
}

TEST(RemoteManifestNames, AcceptableNames)
{
    // Only whole ".." path parts and a leading "/" are refused. "." parts, dots inside a part and
    // backslashes pass, and an empty part before ".." ("a//../b") is still caught.
    const std::vector<std::pair<const char *, int>> cases = {
        {"client", 1},       {"dir/client", 1},   {"a b/c d", 1},    {"..x", 1},      {"x..", 1},
        {"...", 1},          {"./a", 1},          {"a/./b", 1},      {"a\\..\\b", 1}, {"/abs", 0},
        {"//abs", 0},        {"..", 0},           {"../a", 0},       {"a/..", 0},     {"a/../b", 0},
        {"a//../b", 0},
    };
    for (const auto &[name, acceptable] : cases)
        EXPECT_EQ(remote_name_is_acceptable(name), acceptable) << name;
    // A null name gives 0.
    EXPECT_EQ(remote_name_is_acceptable(nullptr), 0);
}

} // namespace
