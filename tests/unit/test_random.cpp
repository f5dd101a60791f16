// The multiply-with-carry generator, its seeding, ranges and random texts.
#include "support/env/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the multiply-with-carry generator: its fixed initial fill and saved copy, and exact
// output sequences after mixing seeds. It also covers agreement with an independent step over
// 100000 outputs, draws in 1..n, random texts appended to a text_buffer, and seeding.
// reference_step restates one step apart from the generator, and reference_of copies a generator's
// live words, carry and index into it, so tests can step both side by side. alphabet holds the 32
// characters a random text may contain.
const char *const alphabet = "0123456789abcdefghijklmnopqrstuv";

// One step written out separately from the generator: the lag-8 word times
// the multiplier plus carry, split into new word and new carry.
struct reference_state {
    // The eight-word ring of lagged values, each replaced in turn.
    uint32_t words[8];
    // The high 32 bits of the previous product, added into the next one.
    uint32_t carry;
    // The ring position the next step reads and replaces, kept within 0..7.
    int index;
};

uint32_t reference_step(reference_state &state)
{
    // The sum cannot overflow 64 bits: the multiplier is below 2^30, so the product stays below
    // 2^62 and a carry below 2^32 still fits.
    uint64_t product = (uint64_t)state.words[state.index] * 809430660ull + state.carry;
    // The low half is both the output and the new value of the word it came from.
    uint32_t word = (uint32_t)(product & 0xffffffffu);
    state.words[state.index] = word;
    state.carry = (uint32_t)(product >> 32);
    // & 7 wraps 7 back to 0, which works because the ring size is a power of two.
    state.index = (state.index + 1) & 7;
    return word;
}

reference_state reference_of(const vesk_random &generator)
{
    reference_state state;
    // Copying the current state lets the reference start wherever mixing left the generator.
    std::memcpy(state.words, generator.words, sizeof state.words);
    state.carry = generator.carry;
    state.index = (int)generator.index;
    return state;
}

TEST(RandomGenerator, InitialFill)
{
    const uint32_t expected[8] = {123456789u,  920370032u,  3761641487u, 2252023330u,
                                  1475571481u, 2340457892u, 1600748723u, 1240767094u};
    vesk_random generator;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(generator.words[i], expected[i]) << i;
        EXPECT_EQ(generator.saved_words[i], expected[i]) << i;
    }
    EXPECT_EQ(generator.carry, 362436u);
    EXPECT_EQ(generator.saved_carry, 362436u);
    EXPECT_EQ(generator.index, 0u);
    EXPECT_EQ(generator.saved_index, 0u);

    // Stepping and mixing change the live state; fill must bring back the exact starting words and
    // index 0.
    generator.step();
    generator.mix(99);
    generator.fill();
    EXPECT_EQ(std::memcmp(generator.words, expected, sizeof expected), 0) << "fill restarts";
    EXPECT_EQ(generator.index, 0u);
}

struct sequence_case {
    const char *name;
    std::vector<int32_t> mixed;
    std::vector<uint32_t> outputs;
};

// Each case mixes the listed values into a fresh generator in order, then expects these exact
// outputs. Negative and boundary values show the sign of a mixed value changes the result.
const sequence_case sequences[] = {
    {"fresh",
     {},
     {3206204568u, 4161915722u, 2486896948u, 4201678858u, 1546165613u, 2420294731u,
      569842678u, 608736427u, 2395396475u, 3021709071u}},
    {"mixed_12345", {12345}, {3675887255u, 1182308169u, 1501667231u, 2480880031u, 864431127u}},
    {"mixed_minus_1", {-1}, {3243849402u, 2997166993u, 4012613667u, 1088269719u, 2117263859u}},
    {"mixed_minus_128", {-128}, {3622734060u, 3126838987u, 3766119135u, 564554154u, 693415086u}},
    {"mixed_three_bytes",
     {-1, -128, 127},
     {1780603183u, 2849149439u, 3531759465u, 1329464001u, 578341637u}},
};

class RandomSequence : public testing::TestWithParam<sequence_case> {};

TEST_P(RandomSequence, MatchesIndependentComputation)
{
    const sequence_case &expected = GetParam();
    vesk_random generator;
    for (int32_t value : expected.mixed)
        generator.mix(value);
    EXPECT_EQ(generator.index, 0u) << "mixing makes a whole round of steps";
    // The reference is copied after mixing, so it checks only the stepping; the listed outputs are
    // what pin down the mixing.
    reference_state reference = reference_of(generator);
    for (size_t i = 0; i < expected.outputs.size(); i++) {
        uint32_t output = generator.step();
        // ASSERT stops at the first divergence, since every later output would differ as well.
        ASSERT_EQ(output, expected.outputs[i]) << "output " << i;
        ASSERT_EQ(output, reference_step(reference)) << "output " << i;
        ASSERT_EQ(generator.carry, reference.carry);
        ASSERT_EQ(generator.index, (uint32_t)reference.index);
    }
}

// The case name becomes the suffix of each test's name, e.g.
// Seeds/RandomSequence.MatchesIndependentComputation/fresh.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSequence, testing::ValuesIn(sequences),
                         [](const testing::TestParamInfo<sequence_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(RandomGenerator, LongRunAgreesWithReferenceStep)
{
    vesk_random generator;
    generator.mix(-20);
    reference_state reference = reference_of(generator);
    // 100000 steps go round the eight-word ring 12500 times, checking the carry far past the first
    // round.
    for (int i = 0; i < 100000; i++)
        ASSERT_EQ(generator.step(), reference_step(reference)) << i;
    // The saved copy stays as the fill left it.
    EXPECT_EQ(generator.saved_words[0], 123456789u);
    EXPECT_EQ(generator.saved_carry, 362436u);
}

// Draws from a fresh generator: one step up to 10000, two steps above.
TEST(RandomGenerator, RangeFromAFreshFill)
{
    struct {
        int n;
        int result;
        uint32_t index_after;
    } draws[] = {
        {1, 1, 1},         {32, 32, 2},        {32, 19, 3},
        {10000, 9783, 4},  {10001, 5636, 6},   {1000000, 141735, 0},
        {2147483647, 1510836452, 2},
    };
    // index_after traces the steps taken: n = 10001 moves the index from 4 to 6, and 1000000 from
    // 6 to 0 by wrapping after 7, each using two steps.
    vesk_random generator;
    for (const auto &draw : draws) {
        EXPECT_EQ(generator.range(draw.n), draw.result) << "n = " << draw.n;
        EXPECT_EQ(generator.index, draw.index_after) << "n = " << draw.n;
    }
}

TEST(RandomRange, OneIsAlwaysOne)
{
    // range(1) must give 1 whatever state the shared generator is in.
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(vesk_random_range(1), 1);
}

struct range_case {
    int n;
    int draws;
    bool every_value_expected;
};

class RandomRangeBounds : public testing::TestWithParam<range_case> {};

TEST_P(RandomRangeBounds, StaysWithinOneToN)
{
    const range_case &expected = GetParam();
    std::set<int> seen;
    for (int i = 0; i < expected.draws; i++) {
        int value = vesk_random_range(expected.n);
        ASSERT_GE(value, 1);
        ASSERT_LE(value, expected.n);
        seen.insert(value);
    }
    // For n up to 32 every value must appear. For larger n there must only be more distinct values
    // than half of min(n, draws), e.g. over 10000 for n = 100000 and 20000 draws.
    if (expected.every_value_expected)
        EXPECT_EQ((int)seen.size(), expected.n);
    else
        EXPECT_GT((int)seen.size(), std::min(expected.n, expected.draws) / 2)
            << "draws barely vary";
}

INSTANTIATE_TEST_SUITE_P(Ranges, RandomRangeBounds,
                         testing::Values(range_case{2, 1000, true}, range_case{32, 20000, true},
                                         range_case{10000, 20000, false},
                                         range_case{10001, 20000, false},
                                         range_case{100000, 20000, false},
                                         range_case{2147483647, 20000, false}));

// The process-wide generator: restarted from a plain fill, its texts are the
// independently computed ones.
TEST(RandomText, KnownTextFromAFreshFill)
{
    // The process-wide generator is swapped for a plain fill and put back afterwards, so this test
    // neither depends on nor changes the seeded state other tests see.
    vesk_random &process = vesk_process_random();
    vesk_random kept = process;
    process = vesk_random();
    text_buffer buffer;
    // The text is appended after existing content, so the two x's stay in front and length becomes
    // 2 + 20 = 22.
    text_append(buffer, "xx");
    vesk_random_text(buffer, 20);
    process = kept;
    EXPECT_STREQ(buffer.text, "xxnvivbi44hmfl04887v6d");
    EXPECT_EQ(buffer.length, 22);
}

TEST(RandomText, UsesOnlyTheThirtyTwoCharacters)
{
    text_buffer buffer;
    vesk_random_text(buffer, 5000);
    ASSERT_EQ(buffer.length, 5000);
    std::set<char> seen;
    for (int i = 0; i < buffer.length; i++) {
        ASSERT_NE(std::strchr(alphabet, buffer.text[i]), nullptr) << (int)buffer.text[i];
        seen.insert(buffer.text[i]);
    }
    // 5000 draws make missing any of the 32 characters very unlikely, so all 32 are expected.
    EXPECT_EQ(seen.size(), 32u);
    // The buffer stays NUL-terminated after the appended text.
    EXPECT_EQ(buffer.text[5000], '\0');
}

TEST(RandomText, SixCharactersForAProbeName)
{
    text_buffer buffer;
    text_append(buffer, "xx");
    vesk_random_text(buffer, 6);
    EXPECT_EQ(buffer.length, 8);
    EXPECT_EQ(std::strspn(buffer.text + 2, alphabet), 6u);
    text_buffer untouched;
    // Asking for 0 characters leaves an empty buffer at length 0.
    vesk_random_text(untouched, 0);
    EXPECT_EQ(untouched.length, 0);
}

TEST(RandomText, StopsAtAFullBuffer)
{
    text_buffer buffer;
    // The buffer holds at most 5999 characters plus its NUL, so 5995 filler characters leave room
    // for only 4 more.
    std::string filler(5995, '-');
    text_append(buffer, filler.c_str());
    vesk_random_text(buffer, 10);
    EXPECT_EQ(buffer.length, 5999);
    EXPECT_EQ(buffer.text[5999], '\0');
    EXPECT_EQ(std::strspn(buffer.text + 5995, alphabet), 4u);
    // A full buffer takes nothing more, and the call does not change its length.
    vesk_random_text(buffer, 10);
    EXPECT_EQ(buffer.length, 5999);
}

TEST(RandomSeeding, SeededGeneratorsDifferFromTheFillAndEachOther)
{
    vesk_random first, second, plain;
    // Two seedings in a row must differ from each other and from the plain fill.
    vesk_random_seed_from_environment(first);
    vesk_random_seed_from_environment(second);
    EXPECT_NE(std::memcmp(first.words, plain.words, sizeof plain.words), 0);
    EXPECT_NE(std::memcmp(first.words, second.words, sizeof first.words), 0);
    EXPECT_EQ(first.index, 0u) << "every mix ends a whole round of steps";
    EXPECT_NE(std::memcmp(vesk_process_random().words, plain.words, sizeof plain.words), 0)
        << "the process-wide generator is seeded";
}

}  // namespace
