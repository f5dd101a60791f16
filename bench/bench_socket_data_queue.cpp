// Throughput of the socket data queue: 8 KiB blocks pushed and taken as the
// downloader drains its transmit queue, a backlog of blocks built up and then
// drained, and text lines put and taken one at a time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/net/socket_data_queue.h"

namespace {

constexpr int block_size = 8192;

std::vector<char> make_block(int size)
{
    std::vector<char> block(size);
    for (int i = 0; i < size; ++i)
        block[i] = static_cast<char>('a' + i % 26);
    return block;
}

// One block in, one block out: the queue never holds more than three buffers.
void push_and_take_blocks(benchmark::State &state)
{
    std::vector<char> block = make_block(block_size);
    std::vector<char> taken(block_size);
    vesk_socket_data_queue queue;
    for (auto _ : state) {
        queue.put_bytes(block.data(), block_size);
        benchmark::DoNotOptimize(queue.read_block(taken.data(), block_size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * block_size);
}
BENCHMARK(push_and_take_blocks);

// state.range(0) blocks queued before any is taken: the pool has to supply
// that many buffers, after the first round without allocating.
void queue_then_drain_blocks(benchmark::State &state)
{
    const int blocks = static_cast<int>(state.range(0));
    std::vector<char> block = make_block(block_size);
    std::vector<char> taken(block_size);
    vesk_socket_data_queue queue;
    for (auto _ : state) {
        for (int i = 0; i < blocks; ++i)
            queue.put_bytes(block.data(), block_size);
        while (queue.read_block(taken.data(), block_size) > 0)
            benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * blocks * block_size);
}
BENCHMARK(queue_then_drain_blocks)->Arg(1)->Arg(16)->Arg(256);

// A batch of lines of state.range(0) characters (plus "\r\n") put with
// put_string and taken with get_line, as a header block would be.
void put_and_get_lines(benchmark::State &state)
{
    const int line_length = static_cast<int>(state.range(0));
    const int lines = 64;
    std::string line(line_length, 'h');
    line += "\r\n";
    vesk_socket_data_queue queue;
    text_buffer text;
    for (auto _ : state) {
        for (int i = 0; i < lines; ++i)
            queue.put_string(line.c_str());
        for (int i = 0; i < lines; ++i)
            benchmark::DoNotOptimize(queue.get_line(text));
    }
    state.SetBytesProcessed(state.iterations() * lines * static_cast<int64_t>(line.size()));
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(put_and_get_lines)->Arg(40)->Arg(400)->Arg(4000);

} // namespace
