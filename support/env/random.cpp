// The multiply-with-carry generator and the process-wide instance.
#include "support/env/random.h"

#include <cstdio>

#include "support/env/threads.h"

namespace {
// Implements a lag-8 multiply-with-carry generator and its process-wide instance. fill gives a
// fixed starting state, mix stirs one seed value into the words, and step advances one word per
// call, cycling through the eight in order. The process-wide generator is filled and seeded on
// first use, and range and the text helper draw from it.
const uint32_t step_multiplier = 809430660u;
const uint32_t fill_start = 123456789u;
const uint32_t fill_carry = 362436u;
const uint32_t congruential_multiplier = 1664525u;
const uint32_t congruential_increment = 1013904223u;
const int seed_bytes_from_device = 32;
const char random_characters[] = "0123456789abcdefghijklmnopqrstuv";

inline uint32_t next_congruential(uint32_t x)
{
    return x * congruential_multiplier + congruential_increment;
}
}

void vesk_random::fill()
{
    uint32_t x = fill_start;
    for (int i = 0; i < word_count; i++) {
        words[i] = x;
        saved_words[i] = x;
        x = next_congruential(x);
    }
    carry = fill_carry;
    saved_carry = fill_carry;
    index = 0;
    saved_index = 0;
}

void vesk_random::mix(int32_t value)
{
    uint32_t x = (uint32_t)value;
    for (int i = 0; i < word_count; i++) {
        x = next_congruential(x);
        words[i] ^= x;
    }
    // Eight steps advance each word once, so the mixed-in bits reach the carry before the next
    // mix.
    for (int i = 0; i < word_count; i++)
        step();
}

uint32_t vesk_random::step()
{
    uint32_t i = index;
    // Cannot overflow 64 bits: the largest value is (2^32 - 1) * 809430660 + (2^32 - 1).
    uint64_t t = (uint64_t)words[i] * step_multiplier + carry;
    words[i] = (uint32_t)t;
    carry = (uint32_t)(t >> 32);
    index = (i + 1) % word_count;
    return words[i];
}

int vesk_random::range(int n)
{
    uint32_t u = step() >> 16;
    // u lies in 0..65535, so u * n / 65536 lies in 0..n-1: with n = 6, u = 65535 gives 5 and so
    // the result 6.
    if (n <= 10000)
        return (int)(((int64_t)u * n) / 65536 + 1);  // 64 bits: no overflow for any n
    // Above 10000 the 16 bits of u are too coarse; a second step gives 32 bits, which n / 2^32
    // scales into 0..n-1.
    uint32_t w = step() ^ u;
    return (int)((double)n * (double)w / 4294967296.0) + 1;
}

void vesk_random_seed_from_environment(vesk_random &generator)
{
    generator.fill();

    uint64_t now = (uint64_t)vesk_gettimeofday_useconds();
    for (int byte = 0; byte < 8; byte++)
        generator.mix((int8_t)(uint8_t)(now >> (8 * byte)));

    FILE *device = std::fopen("/dev/urandom", "rb");
    if (device == nullptr)
        return;
    unsigned char bytes[seed_bytes_from_device];
    size_t got = std::fread(bytes, 1, sizeof bytes, device);
    for (size_t i = 0; i < got; i++)
        generator.mix((int8_t)bytes[i]);
    std::fclose(device);
}

vesk_random &vesk_process_random()
{
    static vesk_random generator;
    // A function-local static is initialised once, so the seeding runs exactly once.
    static bool seeded = (vesk_random_seed_from_environment(generator), true);
    (void)seeded;
    return generator;
}

namespace {
// Seeds the process-wide generator during static initialisation, before main.
struct seed_at_start_up {
    seed_at_start_up() { vesk_process_random(); }
} seed_at_start_up_instance;
}

int vesk_random_range(int n)
{
    return vesk_process_random().range(n);
}

void vesk_random_text(text_buffer &buffer, int n)
{
    for (int i = 0; i < n; i++) {
        int v = vesk_random_range(32);
        text_append_char(buffer, random_characters[v - 1]);
    }
}
