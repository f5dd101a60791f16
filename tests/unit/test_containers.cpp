// Pointer list, pointer heap, chained hash table and the string hash.
#include "support/env/containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"

namespace {

// ---- pointer list ----

struct list_case {
    int appends;
    int capacity;
    // Whether list.storage still points at the list's own inline_slots after the appends.
    bool inline_storage;
};

class PointerListGrowth : public testing::TestWithParam<list_case> {};

TEST_P(PointerListGrowth, KeepsOrderAndDoublesCapacity)
{
    const list_case &expected = GetParam();
    // The items live in a vector sized before the loop, so their addresses stay fixed while the
    // list stores pointers to them.
    std::vector<int> items(expected.appends);
    vesk_pointer_list list;
    for (int i = 0; i < expected.appends; i++)
        list.append(&items[i]);

    EXPECT_EQ(list.count, expected.appends);
    EXPECT_EQ(list.capacity, expected.capacity);
    // Up to 64 pointers stay in the inline slots; the 65th append moves storage to the heap, and
    // capacity doubles from there: 65 gives 128, 129 gives 256, 5000 gives 8192.
    EXPECT_EQ(list.storage == list.inline_slots, expected.inline_storage);
    for (int i = 0; i < expected.appends; i++)
        ASSERT_EQ(list.storage[i], &items[i]) << "at " << i;
}

// The rows sit on both sides of each doubling point, 64/65 and 128/129, plus one large run through
// many doublings.
INSTANTIATE_TEST_SUITE_P(Appends, PointerListGrowth,
                         testing::Values(list_case{0, 64, true}, list_case{1, 64, true},
                                         list_case{64, 64, true}, list_case{65, 128, false},
                                         list_case{128, 128, false}, list_case{129, 256, false},
                                         list_case{5000, 8192, false}));

TEST(PointerList, NullItemsAreStoredLikeAnyOther)
{
    vesk_pointer_list list;
    int item = 0;
    // The list stores a null pointer as an ordinary entry, unlike the heap below, which drops it.
    list.append(nullptr);
    list.append(&item);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.storage[0], nullptr);
    EXPECT_EQ(list.storage[1], &item);
}

// ---- pointer heap ----

int greatest_name_first(const void *a, const void *b)
{
    // The arguments are swapped, so the greater name compares as smaller; since the heap pops the
    // item the comparator ranks lowest, names come out greatest first.
    return std::strcmp(static_cast<const char *>(b), static_cast<const char *>(a));
}

int by_value(const void *a, const void *b)
{
    int left = *static_cast<const int *>(a);
    int right = *static_cast<const int *>(b);
    // A three-way comparison avoids the overflow that left - right could give for values of
    // opposite sign near the int limits.
    return left < right ? -1 : (left > right ? 1 : 0);
}

TEST(PointerHeap, NamesComeOutGreatestFirstThenNone)
{
    vesk_pointer_heap heap(greatest_name_first);
    char a[] = "a", c[] = "c", b[] = "b";
    heap.push(a);
    heap.push(c);
    heap.push(b);
    EXPECT_EQ(heap.pop(), c);
    EXPECT_EQ(heap.pop(), b);
    EXPECT_EQ(heap.pop(), a);
    // Popping an empty heap keeps returning nullptr and leaves the count at 0.
    EXPECT_EQ(heap.pop(), nullptr);
    EXPECT_EQ(heap.pop(), nullptr);
    EXPECT_EQ(heap.get_count(), 0);
}

TEST(PointerHeap, NullPushIsIgnored)
{
    vesk_pointer_heap heap(by_value);
    int one = 1;
    // Null pushes are dropped, so a nullptr from pop can only mean the heap is empty.
    heap.push(nullptr);
    EXPECT_EQ(heap.get_count(), 0);
    EXPECT_EQ(heap.pop(), nullptr);
    heap.push(&one);
    heap.push(nullptr);
    EXPECT_EQ(heap.get_count(), 1);
    EXPECT_EQ(heap.pop(), &one);
    EXPECT_EQ(heap.pop(), nullptr);
}

struct heap_growth_case {
    int pushes;
    int capacity;
};

class PointerHeapGrowth : public testing::TestWithParam<heap_growth_case> {};

// Random values with many duplicates come out in ascending order, across the
// growth steps 254 -> 510 -> 1022 -> ...
TEST_P(PointerHeapGrowth, PopsInSortedOrder)
{
    const heap_growth_case &expected = GetParam();
    std::mt19937 generator(expected.pushes);
    // Seeding with the push count makes each row reproducible, and the narrow range forces
    // duplicates: 253 pushes draw from 0 to 85.
    std::uniform_int_distribution<int> values(0, expected.pushes / 3 + 1);
    std::vector<int> items(expected.pushes);
    for (int &item : items)
        item = values(generator);

    vesk_pointer_heap heap(by_value);
    for (int &item : items)
        heap.push(&item);
    EXPECT_EQ(heap.get_count(), expected.pushes);
    // Capacities run 254, 510, 1022 up to 32766; the 254th push grows 254 to 510, so 254 pushes
    // expect 510 while 253 still fit in 254.
    EXPECT_EQ(heap.get_capacity(), expected.capacity);

    std::vector<int> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> popped;
    // No null was pushed, so the loop ends exactly when the heap is empty.
    while (void *item = heap.pop())
        popped.push_back(*static_cast<int *>(item));
    EXPECT_EQ(popped, sorted);
    EXPECT_EQ(heap.get_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pushes, PointerHeapGrowth,
                         testing::Values(heap_growth_case{1, 254}, heap_growth_case{253, 254},
                                         heap_growth_case{254, 510}, heap_growth_case{509, 510},
                                         heap_growth_case{510, 1022},
                                         heap_growth_case{20000, 32766}));

TEST(PointerHeap, InterleavedPushAndPopMatchAnOrderedReference)
{
    std::mt19937 generator(7);
    std::vector<std::unique_ptr<int>> owned;
    // The multimap keeps duplicate values with the smallest first, matching what the heap must pop
    // next; only the popped value is compared, since equal values may come out as different
    // pointers.
    std::multimap<int, int *> reference;
    vesk_pointer_heap heap(by_value);
    for (int round = 0; round < 20000; round++) {
        // About two of every three rounds push; the rest pop, sometimes from an empty heap.
        if (generator() % 3 != 0) {
            owned.push_back(std::make_unique<int>(generator() % 1000));
            heap.push(owned.back().get());
            reference.emplace(*owned.back(), owned.back().get());
        } else {
            int *item = static_cast<int *>(heap.pop());
            if (reference.empty()) {
                ASSERT_EQ(item, nullptr);
                continue;
            }
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(*item, reference.begin()->first) << "round " << round;
            reference.erase(reference.begin());
        }
        // The count is compared in every round, so a push or pop that loses or duplicates an entry
        // is caught where it happens.
        ASSERT_EQ(heap.get_count(), (int)reference.size());
    }
}

// ---- hash table ----

struct named_item {
    std::string name;
};

// Counts item-hash calls so the growth test can show that resizing reuses stored hashes instead of
// hashing items again.
int thing_hash_calls = 0;

uint32_t hash_of_item(const void *thing)
{
    thing_hash_calls++;
    // An item's hash must equal hash_of_key of its name, or find would search the wrong bucket.
    return vesk_string_hash(static_cast<const named_item *>(thing)->name.c_str());
}

uint32_t hash_of_key(const void *key)
{
    return vesk_string_hash(static_cast<const char *>(key));
}

int item_has_key(const void *thing, const void *key)
{
    // Nonzero means the item's name equals the key string.
    return static_cast<const named_item *>(thing)->name == static_cast<const char *>(key);
}

uint32_t constant_hash(const void *)
{
    // Every item and key lands in bucket 7, building one long chain for the chain tests.
    return 7;
}

std::vector<named_item> numbered_items(int count)
{
    std::vector<named_item> items(count);
    for (int i = 0; i < count; i++)
        items[i].name = "item-" + std::to_string(i);
    return items;
}

TEST(HashTable, AddFindRemoveManyItems)
{
    const int count = 10000;
    std::vector<named_item> items = numbered_items(count);
    vesk_void_pointer_hash_table table(hash_of_item, hash_of_key, item_has_key);
    for (named_item &item : items)
        table.add(&item);
    ASSERT_EQ(table.get_count(), (uint32_t)count);
    // 10000 items double the table whenever an add finds more than half the buckets used; at 16384
    // buckets the 8194th add sees 8193 > 8192 and grows to 32768, where 9999 stays under half.
    EXPECT_EQ(table.get_capacity(), 32768u);

    for (named_item &item : items)
        ASSERT_EQ(table.find(item.name.c_str()), &item) << item.name;
    EXPECT_EQ(table.find("item-10000"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);

    for (int i = 0; i < count; i += 2)
        ASSERT_EQ(table.remove(&items[i]), 1) << i;
    EXPECT_EQ(table.get_count(), (uint32_t)count / 2);
    for (int i = 0; i < count; i++) {
        void *expected = i % 2 == 0 ? nullptr : &items[i];
        ASSERT_EQ(table.find(items[i].name.c_str()), expected) << i;
    }
    EXPECT_EQ(table.remove(&items[0]), 0);
    named_item stranger{"item-1"};
    // Removal matches by pointer, so an item that only shares a name with a stored one removes
    // nothing.
    EXPECT_EQ(table.remove(&stranger), 0) << "remove matches by pointer, not by key";
    EXPECT_EQ(table.get_count(), (uint32_t)count / 2);
}

TEST(HashTable, DuplicateAddIsReportedAndKeepsOneNode)
{
    test::captured_log log;
    named_item item{"twice"};
    vesk_void_pointer_hash_table table(hash_of_item, hash_of_key, item_has_key);
    table.add(&item);
    // The second add of the same pointer is logged and ignored, so a single remove empties the
    // table.
    table.add(&item);
    EXPECT_EQ(log.text(),
              "Error in vesk_void_pointer_hash_table::add(), attempt to add duplicate thing.\n");
    EXPECT_EQ(table.get_count(), 1u);
    EXPECT_EQ(table.remove(&item), 1);
    EXPECT_EQ(table.remove(&item), 0);
    EXPECT_EQ(table.find("twice"), nullptr);
}

TEST(HashTable, FindGivesTheLatestOfItemsWithEqualKeys)
{
    named_item first{"same"}, second{"same"};
    vesk_void_pointer_hash_table table(hash_of_item, hash_of_key, item_has_key);
    table.add(&first);
    table.add(&second);
    EXPECT_EQ(table.get_count(), 2u);
    // Different items with equal keys are both stored; find returns the one added last, and after
    // it is removed the earlier one is found again.
    EXPECT_EQ(table.find("same"), &second);
    EXPECT_EQ(table.remove(&second), 1);
    EXPECT_EQ(table.find("same"), &first);
}

struct capacity_case {
    int adds;
    uint32_t capacity;
};

class HashTableGrowth : public testing::TestWithParam<capacity_case> {};

// The table doubles before an add that finds more items than half its
// buckets, and rehashes from the stored hashes.
TEST_P(HashTableGrowth, DoublesWhenMoreThanHalfFull)
{
    const capacity_case &expected = GetParam();
    std::vector<named_item> items = numbered_items(expected.adds);
    vesk_void_pointer_hash_table table(hash_of_item, hash_of_key, item_has_key);
    EXPECT_EQ(table.get_capacity(), 256u);
    thing_hash_calls = 0;
    for (named_item &item : items)
        table.add(&item);
    EXPECT_EQ(table.get_capacity(), expected.capacity);
    // One hash call per add: growth moves nodes using the hash saved at add time.
    EXPECT_EQ(thing_hash_calls, expected.adds) << "growth must not hash again";
    for (named_item &item : items)
        ASSERT_EQ(table.find(item.name.c_str()), &item);
}

// 129 adds stay at 256; the 130th add sees 129 > 128 and doubles to 512, the 258th sees 257 > 256
// and doubles to 1024, and the 514th sees 513 > 512 and doubles to 2048.
INSTANTIATE_TEST_SUITE_P(Adds, HashTableGrowth,
                         testing::Values(capacity_case{0, 256}, capacity_case{129, 256},
                                         capacity_case{130, 512}, capacity_case{257, 512},
                                         capacity_case{258, 1024}, capacity_case{514, 2048}));

TEST(HashTable, LongChainIsReportedAndStillAdded)
{
    test::captured_log log;
    std::vector<named_item> items = numbered_items(53);
    vesk_void_pointer_hash_table table(constant_hash, constant_hash, item_has_key);
    for (int i = 0; i < 51; i++)
        table.add(&items[i]);
    // The 51st add finds 50 nodes in bucket 7, which is not yet reported.
    EXPECT_EQ(log.text(), "") << "a chain of 50 nodes is not reported";

    table.add(&items[51]);
    table.add(&items[52]);
    EXPECT_EQ(log.text(),
              "Error in vesk_void_pointer_hash_table::add(), found 51 things in bucket 7.\n"
              "Error in vesk_void_pointer_hash_table::add(), found 52 things in bucket 7.\n");
    // A long chain is reported on each further add, but every item is still stored and findable.
    EXPECT_EQ(table.get_count(), 53u);
    for (named_item &item : items)
        ASSERT_EQ(table.find(item.name.c_str()), &item);

    // A duplicate deep in the long chain is still caught.
    table.add(&items[0]);
    // The duplicate check walks the whole chain, so an item near its far end is still found.
    EXPECT_NE(log.text().find("attempt to add duplicate thing."), std::string::npos);
    EXPECT_EQ(table.get_count(), 53u);
}

TEST(HashTable, CollidingItemsSurviveGrowthAndRemoval)
{
    std::vector<named_item> items = numbered_items(300);
    vesk_void_pointer_hash_table table(constant_hash, constant_hash, item_has_key);
    {
        test::captured_log log;  // the long chain is reported; that is not under test here
        for (named_item &item : items)
            table.add(&item);
    }
    // 300 adds grow the table twice, at the 130th and 258th adds, ending at 1024 buckets.
    EXPECT_EQ(table.get_capacity(), 1024u);
    // The items removed are the first, middle and last added, so unlinking is exercised at
    // different places in the shared chain.
    EXPECT_EQ(table.remove(&items[150]), 1);
    EXPECT_EQ(table.remove(&items[0]), 1);
    EXPECT_EQ(table.remove(&items[299]), 1);
    EXPECT_EQ(table.get_count(), 297u);
    EXPECT_EQ(table.find("item-150"), nullptr);
    EXPECT_EQ(table.find("item-149"), &items[149]);
    EXPECT_EQ(table.find("item-1"), &items[1]);
}

// ---- string hash ----

// The one-at-a-time hash written out separately, over bytes and then the
// length's bytes.
uint32_t reference_hash(const std::string &text)
{
    std::vector<unsigned char> bytes(text.begin(), text.end());
    uint32_t length = (uint32_t)text.size();
    for (int i = 0; i < 4; i++)
        bytes.push_back((unsigned char)((length >> (8 * i)) & 0xff));
    uint64_t h = 1564184925;
    for (unsigned char b : bytes) {
        // Taking each step modulo 2^32 keeps 32-bit arithmetic; h * 1024 is a left shift by 10 and
        // h / 64 a right shift by 6.
        h = (h + b) % 4294967296ull;
        h = (h + h * 1024) % 4294967296ull;
        h = h ^ (h / 64);
    }
    // The final mix multiplies by 9, folds in h shifted right by 11 and multiplies by 32769, each
    // modulo 2^32.
    h = (h + h * 8) % 4294967296ull;
    h = h ^ (h / 2048);
    h = (h + h * 32768) % 4294967296ull;
    return (uint32_t)h;
}

TEST(StringHash, KnownValues)
{
    struct {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 447547777u},
        {"a", 1519329944u},
        {"orlendar_client_1.097", 1646142426u},
        {"\xff\x80" "abc", 2300889205u},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(vesk_string_hash(row.text), row.hash) << row.text;
        // Both implementations are checked against the same fixed constants, so a change in either
        // one is caught, not only a disagreement between them.
        EXPECT_EQ(reference_hash(row.text), row.hash) << row.text;
    }
}

TEST(StringHash, AgreesWithReferenceOnVariedTexts)
{
    std::mt19937 generator(11);
    for (int round = 0; round < 2000; round++) {
        std::string text(generator() % 300, ' ');
        for (char &c : text)
            c = (char)(1 + generator() % 255);
        ASSERT_EQ(vesk_string_hash(text.c_str()), reference_hash(text)) << round;
    }
    // 70000 is 0x11170, so the length bytes 0x70, 0x11 and 0x01 are all nonzero and each one feeds
    // into the hash.
    std::string long_text(70000, 'x');  // the length's upper bytes matter too
    EXPECT_EQ(vesk_string_hash(long_text.c_str()), reference_hash(long_text));
}

}  // namespace
