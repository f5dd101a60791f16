// Pointer list, pointer heap, chained hash table and the string hash.
#include "support/env/containers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/env/debug_log.h"

namespace {
const int log_area = 1;
// A chain longer than this means the hash function spreads badly.
const int long_chain_nodes = 50;
// 256 entries hold a capacity of 254 plus the two extra entries the capacity + 2 invariant needs;
// slot 0 is one of them and stays unused.
const int heap_initial_slots = 256;
}

// ---- vesk_pointer_list ----

vesk_pointer_list::vesk_pointer_list()
    : storage(inline_slots), capacity(inline_capacity), count(0)
{
}

vesk_pointer_list::~vesk_pointer_list()
{
    if (storage != inline_slots)
        delete[] storage;
}

void vesk_pointer_list::append(void *item)
{
    // The first overflow, at item 65, copies the 64 inline pointers into a heap array of 128.
    // Later overflows double again and free the previous heap array.
    if (count >= capacity) {
        capacity *= 2;
        void **larger = new void *[capacity];
        std::memcpy(larger, storage, count * sizeof(void *));
        // The inline array is part of the object, so it must never be deleted.
        if (storage != inline_slots)
            delete[] storage;
        storage = larger;
    }
    storage[count] = item;
    count++;
}

// ---- vesk_pointer_heap ----

vesk_pointer_heap::vesk_pointer_heap(vesk_pointer_compare compare)
    : slots(new void *[heap_initial_slots]), capacity(heap_initial_slots - 2),
      count(0), compare(compare)
{
}

vesk_pointer_heap::~vesk_pointer_heap()
{
    delete[] slots;
}

void vesk_pointer_heap::push(void *item)
{
    // Refusing nullptr keeps a nullptr from pop an unambiguous sign of an empty heap.
    if (item == nullptr)
        return;
    // count is raised before the check. Pushing into a fresh heap holding 253 items makes count
    // 254, which grows the heap to capacity 510 with 512 entries before the item goes into slot
    // 254.
    count++;
    if (count >= capacity)
        grow();
    slots[count] = item;
    move_up(count);
}

void *vesk_pointer_heap::pop()
{
    if (count < 1)
        return nullptr;
    void *lowest = slots[1];
    // The last item fills the root and sinks. With one item, slot 1 is copied onto itself and
    // count becomes 0, so sink returns at once.
    slots[1] = slots[count];
    count--;
    sink(1);
    return lowest;
}

// Called with count already raised: keeps items 1 .. count - 1.
void vesk_pointer_heap::grow()
{
    // The new array keeps the capacity + 2 rule: capacity 254 becomes 510 and the array gets 512
    // entries.
    capacity = capacity * 2 + 2;
    void **larger = new void *[capacity + 2];
    // Only slots 1 .. count - 1 are occupied; push fills slot count after grow returns.
    std::memcpy(larger + 1, slots + 1, (count - 1) * sizeof(void *));
    delete[] slots;
    slots = larger;
}

// Moves the item at index towards the root while it compares strictly lower
// than its parent; equal items stay put.
void vesk_pointer_heap::move_up(int index)
{
    while (index > 1) {
        // With the root in slot 1, the children of slot i are 2i and 2i + 1, so slot 5's parent is
        // slot 2.
        int parent = index / 2;
        if (compare(slots[index], slots[parent]) >= 0)
            break;
        void *swap = slots[parent];
        slots[parent] = slots[index];
        slots[index] = swap;
        index = parent;
    }
}

// Moves the item at index down, swapping with its lower child (the left one
// on a tie or when alone) while that child compares strictly lower.
void vesk_pointer_heap::sink(int index)
{
    for (;;) {
        int child = index * 2;
        if (child > count)
            return;
        // The right child is taken only when it compares strictly lower, so ties go left.
        if (child + 1 <= count && compare(slots[child + 1], slots[child]) < 0)
            child++;
        if (compare(slots[child], slots[index]) >= 0)
            return;
        void *swap = slots[child];
        slots[child] = slots[index];
        slots[index] = swap;
        index = child;
    }
}

// ---- vesk_void_pointer_hash_table ----

vesk_void_pointer_hash_table::vesk_void_pointer_hash_table(
    vesk_thing_hash_function thing_hash, vesk_key_hash_function key_hash,
    vesk_key_equal_function key_equal)
    : thing_hash(thing_hash), key_hash(key_hash), key_equal(key_equal),
      buckets(nullptr), capacity(initial_capacity), mask(initial_capacity - 1),
      count(0)
{
    // calloc zeroes every bucket, so all chains start empty.
    buckets = static_cast<vesk_hash_chain_node **>(
        std::calloc(capacity, sizeof(vesk_hash_chain_node *)));
    if (buckets == nullptr)
        debug_report("Error in vesk_void_pointer_hash_table(), initial table alloc failed.",
                     debug_category_resource, log_area);
}

vesk_void_pointer_hash_table::~vesk_void_pointer_hash_table()
{
    // After a failed initial allocation, buckets is null while capacity still reads 256, so the
    // loop must not run.
    if (buckets == nullptr)
        return;
    for (uint32_t bucket = 0; bucket < capacity; bucket++) {
        vesk_hash_chain_node *node = buckets[bucket];
        while (node != nullptr) {
            vesk_hash_chain_node *next = node->next;
            delete node;
            node = next;
        }
    }
    std::free(buckets);
}

void vesk_void_pointer_hash_table::add(void *item)
{
    if (buckets == nullptr)
        return;  // the failed initial allocation has been reported
    // Growth comes before the insert: with 256 buckets, the 130th add (count 129 > 128) doubles
    // the table to 512. A failed doubling is reported, and the add goes on in the old table.
    if (count > capacity / 2)
        expand_hash_table();

    // The hash is computed once and stored in the node, so expansion never calls thing_hash again.
    uint32_t hash = thing_hash(item);
    uint32_t bucket = hash & mask;
    int chain_length = 0;
    for (vesk_hash_chain_node *node = buckets[bucket]; node != nullptr; node = node->next) {
        // Duplicates are found by pointer identity only. Two distinct items that key_equal treats
        // as the same key are both stored.
        if (node->item == item) {
            debug_report("Error in vesk_void_pointer_hash_table::add(), attempt to add duplicate thing.",
                         debug_category_error, log_area);
            return;
        }
        chain_length++;
    }
    // chain_length counts only the nodes already present, so the report needs at least 51 of them
    // before this insert.
    if (chain_length > long_chain_nodes) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "Error in vesk_void_pointer_hash_table::add(), found %d things in bucket %d.",
                      chain_length, (int)bucket);
        debug_report(message, debug_category_table, log_area);
    }

    buckets[bucket] = new vesk_hash_chain_node{item, buckets[bucket], hash};
    count++;
}

void *vesk_void_pointer_hash_table::find(const void *key) const
{
    if (buckets == nullptr)
        return nullptr;
    // key_hash must give a key the same value thing_hash gives the item holding it, or the search
    // looks in the wrong bucket. Adds go to the front of a chain, but expansion reverses chains,
    // so which of several equal-keyed items is found first can change.
    for (vesk_hash_chain_node *node = buckets[key_hash(key) & mask]; node != nullptr;
         node = node->next) {
        if (key_equal(node->item, key))
            return node->item;
    }
    return nullptr;
}

int vesk_void_pointer_hash_table::remove(void *item)
{
    if (buckets == nullptr)
        return 0;
    // The stored hash is not used here, so thing_hash must return the value it gave at add.
    // Walking a pointer to the link lets removing the head and removing an inner node share one
    // path.
    vesk_hash_chain_node **link = &buckets[thing_hash(item) & mask];
    while (*link != nullptr) {
        vesk_hash_chain_node *node = *link;
        if (node->item == item) {
            *link = node->next;
            delete node;
            count--;
            return 1;
        }
        link = &node->next;
    }
    return 0;
}

// Doubles the bucket array and rehashes every node from its stored hash.
void vesk_void_pointer_hash_table::expand_hash_table()
{
    uint32_t new_capacity = capacity * 2;
    vesk_hash_chain_node **new_buckets = static_cast<vesk_hash_chain_node **>(
        std::calloc(new_capacity, sizeof(vesk_hash_chain_node *)));
    if (new_buckets == nullptr) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "Error in vesk_void_pointer_hash_table::expand_hash_table(), unable to allocate table of size %d.  Using old table.",
                      (int)new_capacity);
        debug_report(message, debug_category_library, log_area);
        return;
    }

    uint32_t new_mask = new_capacity - 1;
    for (uint32_t bucket = 0; bucket < capacity; bucket++) {
        vesk_hash_chain_node *node = buckets[bucket];
        while (node != nullptr) {
            vesk_hash_chain_node *next = node->next;
            // A node in bucket b moves to b or to b + old capacity: hash 308 sits in bucket 52 of
            // 256 and in bucket 308 of 512. Pushing each node onto the front reverses the order of
            // nodes that land together.
            uint32_t target = node->hash & new_mask;
            node->next = new_buckets[target];
            new_buckets[target] = node;
            node = next;
        }
    }
    std::free(buckets);
    buckets = new_buckets;
    capacity = new_capacity;
    mask = new_mask;
}

// ---- vesk_string_hash ----

namespace {
inline void mix_byte(uint32_t &hash, unsigned char byte)
{
    hash += byte;
    hash += hash << 10;
    hash ^= hash >> 6;
}
}

uint32_t vesk_string_hash(const char *text)
{
    uint32_t hash = 1564184925u;
    uint32_t length = 0;
    // Bytes are read as unsigned char, so bytes above 127 add 128..255 rather than negative
    // values.
    for (const unsigned char *position = (const unsigned char *)text; *position != 0; position++) {
        mix_byte(hash, *position);
        length++;
    }
    // The length's four bytes are mixed in lowest first, even when the text is empty.
    for (int shift = 0; shift < 32; shift += 8)
        mix_byte(hash, (unsigned char)(length >> shift));
    // These final shifts spread the bits of the last bytes mixed in across the whole word.
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}
