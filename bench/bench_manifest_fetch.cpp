// The remote manifest fetched from a real nginx on a loopback port: download,
// inflate and parse of a manifest of 10,000 and of 100,000 entries, alone and
// followed by the comparison of every entry with a local manifest of the same
// size (load, prune against the installed files, needs_update for each), plus
// the inflate and parse of the same body from memory; each fetch also with the
// signature check on (the .sig fetched first, the gzip bytes hashed as they
// stream, Ed25519 verified at the end) beside the same fetch without it; and
// for reference, `curl -s URL | gzip -dc > /dev/null` on the same file. Has
// its own main: it makes a key pair, builds and signs the served tree and
// starts nginx around the benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <vector>
#include <zlib.h>

#include "support/env/debug_log.h"
#include "updater/file_digest.h"
#include "updater/manifest_signature.h"
#include "updater/filesystem_updater.h"
#include "updater/remote_manifest.h"

namespace {

const int entry_counts[] = {10000, 100000};
const char *const served_directory = "downloads/korvane_v3";

std::string scratch;  // removed at the end of main
int server_port = -1;
pid_t server_pid = -1;
// The public half of the key that signed the served manifests.
manifest_key_set signature_keys;

std::string read_whole_file(const std::string &path)
{
    std::string content;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return content;
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        content.append(block, got);
    std::fclose(file);
    return content;
}

bool write_whole_file(const std::string &path, const std::string &content)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

std::string gzip_of(const std::string &text)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A hash word of 64 hex digits made from a number, so that the server's and
// the local manifest can be made to agree or differ entry by entry.
std::string hash_of(uint64_t seed)
{
    static const char digits[] = "0123456789abcdef";
    std::string hash(64, '0');
    uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (char &c : hash) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = digits[state & 15];
    }
    return hash;
}

std::string entry_name(int index)
{
    char name[64];
    std::snprintf(name, sizeof name, "client/build-%06d.bin", index);
    return name;
}

// The server's text: one record a line, as the release tool writes them.
// The local copy differs in every hundredth hash.
std::string manifest_text(int count, bool local)
{
    std::string text = "# serial 1\n";
    text.reserve(static_cast<size_t>(count) * 100);
    char line[256];
    for (int index = 0; index < count; ++index) {
        std::string hash = hash_of(static_cast<uint64_t>(index) + (local && index % 100 == 0 ? 7777777 : 0));
        std::snprintf(line, sizeof line, "%s %10d %s\n", hash.c_str(), 1000 + index, entry_name(index).c_str());
        text += line;
    }
    return text;
}

std::string dest_directory(int count)
{
    return scratch + "/executables-" + std::to_string(count);
}
std::string local_manifest_path(int count)
{
    return dest_directory(count) + "/update_manifest.lst";
}
std::string request_path(int count)
{
    return "/" + std::string(served_directory) + "/manifest-" + std::to_string(count) + ".txt.gz";
}
std::string compressed_body(int count)
{
    static std::string bodies[2];
    std::string &body = bodies[count == entry_counts[0] ? 0 : 1];
    if (body.empty())
        body = gzip_of(manifest_text(count, false));
    return body;
}

// Signs the SHA-256 digest of bytes with key (Ed25519). Empty on failure.
std::string sign_digest_of(EVP_PKEY *key, const std::string &bytes)
{
    file_digest digest;
    char hex[sha256_hex_buffer_size];
    unsigned char raw[manifest_digest_length];
    if (!digest.init() || !digest.update(bytes.data(), bytes.size()) || !digest.final_hex(hex) ||
        !digest_hex_to_bytes(hex, raw))
        return "";
    unsigned char signature[manifest_signature_length];
    size_t length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(context, signature, &length, raw, sizeof raw) == 1;
    EVP_MD_CTX_free(context);
    return ok ? std::string(reinterpret_cast<const char *>(signature), length) : "";
}

// A key pair made for this run: the manifests' signatures, and the public
// key in signature_keys.
bool sign_manifests()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO *memory = BIO_new(BIO_s_mem());
    bool ok = key != nullptr && memory != nullptr && PEM_write_bio_PUBKEY(memory, key) == 1;
    char *pem = nullptr;
    long pem_length = ok ? BIO_get_mem_data(memory, &pem) : 0;
    ok = ok && pem_length > 0 && signature_keys.add_public_key_pem(pem, static_cast<size_t>(pem_length));
    for (int count : entry_counts) {
        std::string signature = ok ? sign_digest_of(key, compressed_body(count)) : "";
        ok = ok && signature.size() == manifest_signature_length &&
             write_whole_file(scratch + "/www" + request_path(count) + ".sig", signature);
    }
    BIO_free(memory);
    EVP_PKEY_free(key);
    return ok;
}

bool prepare_tree()
{
    char pattern[] = "/tmp/orlendar-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    scratch = pattern;
    chmod(scratch.c_str(), 0755);
    std::string served = scratch + "/www/" + served_directory;
    if (std::system(("mkdir -p '" + served + "' '" + scratch + "/t'").c_str()) != 0)
        return false;
    for (int count : entry_counts) {
        if (!write_whole_file(scratch + "/www" + request_path(count), compressed_body(count)))
            return false;
        // The installed files (empty: pruning only asks whether they exist)
        // and the local manifest that lists them.
        std::string destination = dest_directory(count);
        if (std::system(("mkdir -p '" + destination + "/client'").c_str()) != 0)
            return false;
        for (int index = 0; index < count; ++index) {
            int descriptor = open((destination + "/" + entry_name(index)).c_str(), O_WRONLY | O_CREAT, 0600);
            if (descriptor < 0)
                return false;
            close(descriptor);
        }
        if (!write_whole_file(local_manifest_path(count), manifest_text(count, true)))
            return false;
    }
    if (!sign_manifests())
        return false;
    if (std::system(("chmod -R a+rX '" + scratch + "/www'").c_str()) != 0)
        return false;
    return true;
}

int free_port()
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(descriptor);
    return port;
}

bool port_accepts(int port)
{
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(descriptor);
    return accepted;
}

bool start_nginx()
{
    server_port = free_port();
    const std::string &d = scratch;
    std::string config = "daemon off; master_process off; worker_processes 1;\n"
                         "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n"
                         "events { worker_connections 64; }\n"
                         "http {\n"
                         "  access_log off;\n"
                         "  client_body_temp_path " + d + "/t/body; proxy_temp_path " + d + "/t/proxy;\n"
                         "  fastcgi_temp_path " + d + "/t/fcgi; uwsgi_temp_path " + d + "/t/uwsgi;\n"
                         "  scgi_temp_path " + d + "/t/scgi;\n"
                         "  default_type application/octet-stream; sendfile on;\n"
                         "  server { listen 127.0.0.1:" + std::to_string(server_port) + "; root " + d + "/www; }\n"
                         "}\n";
    if (!write_whole_file(d + "/nginx.conf", config))
        return false;
    server_pid = fork();
    if (server_pid == 0) {
        execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c",
              (d + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int wait = 0; wait < 500; ++wait) {
        if (port_accepts(server_port))
            return true;
        usleep(10000);
    }
    return false;
}

void stop_nginx()
{
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        waitpid(server_pid, nullptr, 0);
    }
}

double peak_resident_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// ---------------------------------------------------------------------------

// Without the signature check: one request, inflate and parse.
void fetch(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    std::string path = request_path(count);
    for (auto _ : state) {
        remote_manifest manifest;
        int fetched = manifest.http_fetch_remote_manifest_data("127.0.0.1", server_port, path.c_str());
        if (fetched != count) {
            state.SkipWithError("fetch failed");
            break;
        }
        benchmark::DoNotOptimize(manifest.get_entries());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(compressed_body(count).size()));
    state.counters["peak_rss_kib"] = peak_resident_kib();
}

// With it, as the launcher fetches: the signature file first, then the
// manifest hashed while it streams, verified at the end.
void fetch_signed(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    std::string path = request_path(count);
    for (auto _ : state) {
        remote_manifest manifest;
        manifest.set_signature_keys(&signature_keys);
        int fetched = manifest.http_fetch_remote_manifest_data("127.0.0.1", server_port, path.c_str());
        if (fetched != count) {
            state.SkipWithError("fetch failed");
            break;
        }
        benchmark::DoNotOptimize(manifest.get_entries());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(compressed_body(count).size()));
    state.counters["peak_rss_kib"] = peak_resident_kib();
}

void fetch_and_compare(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    std::string path = request_path(count);
    std::string destination = dest_directory(count);
    std::string local = local_manifest_path(count);
    int stale = 0;
    for (auto _ : state) {
        remote_manifest manifest;
        if (manifest.http_fetch_remote_manifest_data("127.0.0.1", server_port, path.c_str()) != count) {
            state.SkipWithError("fetch failed");
            break;
        }
        filesystem_updater updater;
        if (!updater.set_destination_directory(destination.c_str()) || !updater.load_manifest(local.c_str())) {
            state.SkipWithError("local manifest failed");
            break;
        }
        stale = 0;
        for (const manifest_entry *entry = manifest.get_entries(); entry != nullptr; entry = entry->next)
            stale += updater.needs_update(entry);
    }
    if (stale != count / 100)
        state.SkipWithError("wrong number of stale entries");
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["peak_rss_kib"] = peak_resident_kib();
}

// signed: hash the body and verify its signature as well.
void inflate_and_parse(benchmark::State &state, bool signed_body)
{
    int count = static_cast<int>(state.range(0));
    const std::string &body = compressed_body(count);
    std::string signature = signed_body ? read_whole_file(scratch + "/www" + request_path(count) + ".sig") : "";
    const size_t piece = 8192;  // as the downloader reads
    for (auto _ : state) {
        remote_manifest manifest;
        if (signed_body) {
            manifest.set_signature_keys(&signature_keys);
            manifest.set_signature(reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
        }
        manifest.begin_body();
        for (size_t offset = 0; offset < body.size(); offset += piece)
            remote_manifest::download_data_callback(
                &manifest, reinterpret_cast<const unsigned char *>(body.data() + offset),
                static_cast<int>(std::min(piece, body.size() - offset)));
        if (manifest.finish_body(1) != count) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void inflate_and_parse_from_memory(benchmark::State &state)
{
    inflate_and_parse(state, false);
}

void inflate_and_parse_signed_from_memory(benchmark::State &state)
{
    inflate_and_parse(state, true);
}

// The reference: the same manifest through curl and gzip, as a shell would
// run them (process start-up included, so compare the wall times).
void reference_curl_gzip(benchmark::State &state)
{
    int count = static_cast<int>(state.range(0));
    std::string command = "curl -s http://127.0.0.1:" + std::to_string(server_port) + request_path(count) +
                          " | gzip -dc > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl or gzip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(compressed_body(count).size()));
}

BENCHMARK(fetch)->Arg(entry_counts[0])->Arg(entry_counts[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fetch_signed)->Arg(entry_counts[0])->Arg(entry_counts[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fetch_and_compare)->Arg(entry_counts[0])->Arg(entry_counts[1])->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(inflate_and_parse_from_memory)->Arg(entry_counts[0])->Arg(entry_counts[1])->Unit(benchmark::kMillisecond);
BENCHMARK(inflate_and_parse_signed_from_memory)
    ->Arg(entry_counts[0])
    ->Arg(entry_counts[1])
    ->Unit(benchmark::kMillisecond);
BENCHMARK(reference_curl_gzip)
    ->Arg(entry_counts[0])
    ->Arg(entry_counts[1])
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    vesk_client_set_debug_logfile_name("/dev/stderr");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 0;
    if (!prepare_tree() || !start_nginx()) {
        std::fprintf(stderr, "bench_manifest_fetch: cannot prepare the served tree or start nginx\n");
        status = 1;
    } else {
        for (int count : entry_counts)
            std::fprintf(stderr, "manifest of %d entries: http://127.0.0.1:%d%s (%zu bytes compressed)\n", count,
                         server_port, request_path(count).c_str(), compressed_body(count).size());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    stop_nginx();
    if (!scratch.empty())
        if (std::system(("rm -rf '" + scratch + "'").c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
    return status;
}
