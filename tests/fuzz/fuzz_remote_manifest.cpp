// Arbitrary bytes as the server's manifest body. The first byte picks the
// piece size the body arrives in and whether the rest is taken as the body
// itself (mostly broken compressed data) or as the inflated text, which is
// then gzipped here so that the splitter and the parser see it. Checked:
// the result agrees with the list, a failure leaves no entries, no kept name
// could leave the managed directory or exceeds the line buffer, and the same
// body fed whole gives the same entries as fed in pieces.
#include "updater/remote_manifest.h"

#include "support/env/debug_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Small bounds keep each run quick; the bound checks are exercised as well.
constexpr int64_t fuzz_inflated_limit = 1 << 20;
constexpr int32_t fuzz_entry_limit = 2000;

std::string gzip_of(const uint8_t *data, size_t size)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&stream, size) + 64, '\0');
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct outcome {
    int result;
    std::vector<std::string> names;
};

outcome feed(const std::string &body, size_t piece, bool announce)
{
    remote_manifest manifest;
    manifest.set_limits(fuzz_inflated_limit, fuzz_entry_limit);
    if (!manifest.begin_body())
        std::abort();
    int32_t expected = announce ? static_cast<int32_t>(body.size()) : -1;
    remote_manifest::download_progress_callback(&manifest, 0, expected);
    int going = 1;
    int32_t received = 0;
    for (size_t offset = 0; offset < body.size() && going; offset += piece) {
        size_t count = std::min(piece, body.size() - offset);
        going = remote_manifest::download_data_callback(
            &manifest, reinterpret_cast<const unsigned char *>(body.data() + offset), static_cast<int>(count));
        received += static_cast<int32_t>(count);
        remote_manifest::download_progress_callback(&manifest, received, expected);
    }
    outcome result{manifest.finish_body(going), {}};
    int listed = 0;
    for (const manifest_entry *entry = manifest.get_entries(); entry != nullptr; entry = entry->next) {
        if (!remote_name_is_acceptable(entry->name) || std::strlen(entry->name) >= 5999)
            std::abort();
        result.names.push_back(entry->name);
        ++listed;
    }
    if (result.result < 0 ? listed != 0 : listed != result.result)
        std::abort();
    if (listed != manifest.get_count())
        std::abort();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        debug_report_set_enabled(0);
        debug_level = 0;
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    uint8_t control = data[0];
    size_t piece = 1 + (control & 0x3f) * 97;
    bool announce = (control & 0x40) != 0;
    std::string body = (control & 0x80) != 0 ? gzip_of(data + 1, size - 1)
                                             : std::string(reinterpret_cast<const char *>(data + 1), size - 1);

    outcome in_pieces = feed(body, piece, announce);
    outcome whole = feed(body, body.size() + 1, announce);
    if (in_pieces.result != whole.result || in_pieces.names != whole.names)
        std::abort();
    return 0;
}
