// Random numbers: a lag-8 multiply-with-carry generator and the one
// process-wide instance, seeded from the clock and /dev/urandom before main
// runs. Not locked: the process-wide generator is used by one thread at a
// time (the main thread at start-up, then the updater worker).
#pragma once

#include <cstdint>

#include "support/env/text_buffer.h"

// The generator state. A fresh object is in the initial fill; the saved copy
// keeps that fill so that a sequence could be restarted from its seeding.
// Invariant: index and saved_index lie in 0 .. 7.
class vesk_random {
public:
    static constexpr int word_count = 8;

    // Makes the initial fill.
    vesk_random() { fill(); }

    // Initial fill: the words (and their saved copies) from a fixed linear
    // congruential sequence, carry 362436, index 0.
    void fill();
    // Stirs value into the words, then makes and drops 8 steps.
    void mix(int32_t value);
    // Advances the word at index: word * 809430660 + carry, low half kept,
    // high half the new carry. Returns the new word.
    uint32_t step();
    // An integer from 1 to n (for n >= 1): one step for n <= 10000, two above.
    int range(int n);

    uint32_t index;
    uint32_t saved_index;
    uint32_t saved_words[word_count];
    uint32_t words[word_count];
    uint32_t saved_carry;
    uint32_t carry;
};

// Seeds generator: initial fill, then the 8 bytes of the microsecond clock
// (lowest first, each as a signed byte), then up to 32 bytes of /dev/urandom
// when it can be opened. Never fails; without /dev/urandom the clock alone
// seeds it.
void vesk_random_seed_from_environment(vesk_random &generator);

// The process-wide generator, already seeded when main starts.
vesk_random &vesk_process_random();

// An integer from 1 to n from the process-wide generator.
int vesk_random_range(int n);

// Appends n characters drawn from 0-9 and a-v (32 equally likely) to buffer,
// one by one by the text_append_char rule, so nothing is added once 5999
// characters are held.
void vesk_random_text(text_buffer &buffer, int n);
