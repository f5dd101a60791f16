// Parsing speed of the HTTP message processor: a response with a 1 MiB body
// fed in 8192-byte blocks, as the downloader reads it from the socket, once
// framed by Content-Length and once chunked in 8192-byte chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/http/http_processor.h"

namespace {

constexpr int body_size = 1 << 20;
constexpr int block_size = 8192;

// Adds each delivered length to the int64_t that user_data points at, so parse_response can check
// that every body byte arrived; DoNotOptimize keeps the data pointer from being treated as unused.
int count_bytes(vesk_http_data_processor_oline *, void *user_data, const char *data, int length)
{
    benchmark::DoNotOptimize(data);
    *static_cast<int64_t *>(user_data) += length;
    return 1;
}

int go_on(vesk_http_data_processor_oline *, void *)
{
    return 1;
}

std::string body_text()
{
    std::string body(body_size, '\0');
    // Letters cycle from a to z, so byte 27 is 'b'; the check after the feed counts only the
    // length.
    for (int i = 0; i < body_size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

std::string content_length_response()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body_size) + "\r\nConnection: close\r\n\r\n" + body_text();
}

std::string chunked_response()
{
    std::string body = body_text();
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // body_size is an exact multiple of block_size, so this makes 128 full chunks, each with the
    // size line "2000\r\n" (8192 in hex).
    for (int at = 0; at < body_size; at += block_size) {
        char size_line[16];
        std::snprintf(size_line, sizeof size_line, "%x\r\n", block_size);
        response += size_line;
        response.append(body, at, block_size);
        response += "\r\n";
    }
    // The zero-size chunk and the empty line after it end the chunked body.
    response += "0\r\n\r\n";
    return response;
}

// One download's parse: a fresh processor, the request drained, the response
// fed block by block.
void parse_response(benchmark::State &state, const std::string &response)
{
    char sent[block_size];
    for (auto _ : state) {
        int64_t received = 0;
        // A new processor for each iteration, so each parse starts from its initial state.
        vesk_http_data_processor_oline processor;
        processor.user_data = &received;
        processor.message_received = go_on;
        processor.message_complete = go_on;
        processor.content_data_received = count_bytes;
        processor.want_close = 1;
        processor.start_http_GET("bench.example", "/file");
        // The GET request's bytes are taken and discarded until get_tx_data returns zero or less,
        // before any response data is fed.
        while (processor.get_tx_data(sent, block_size) > 0) {
        }
        for (size_t at = 0; at < response.size(); at += block_size) {
            // Only the last block can be shorter than block_size; it takes whatever remains of the
            // response.
            int length = static_cast<int>(std::min<size_t>(block_size, response.size() - at));
            if (processor.process_received_data(response.data() + at, length) != 1) {
                state.SkipWithError("the response did not parse");
                return;
            }
        }
        if (received != body_size) {
            state.SkipWithError("body bytes missing");
            return;
        }
    }
    // Counts the whole response, headers and chunk framing included, so the chunked figure covers
    // more bytes than the body.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.size()));
}

void content_length_body_in_8k_blocks(benchmark::State &state)
{
    parse_response(state, content_length_response());
}
BENCHMARK(content_length_body_in_8k_blocks);

void chunked_body_in_8k_blocks(benchmark::State &state)
{
    parse_response(state, chunked_response());
}
BENCHMARK(chunked_body_in_8k_blocks);

} // namespace
