// Small containers of untyped pointers: a list with inline room, a heap used
// as a priority queue and a chained hash table, plus the string hash that
// indexes it. None has a lock: each object is used by one thread at a time.
// The containers own their own storage, never the items they point to.
#pragma once

#include <cstdint>

// An array of pointers that needs no heap memory for its first 64 items.
// Items are read as storage[0] .. storage[count - 1].
// Invariants: count <= capacity; storage == inline_slots while capacity is 64.
class vesk_pointer_list {
public:
    static constexpr int inline_capacity = 64;

    vesk_pointer_list();
    // Frees the heap storage, if any; the items stay the caller's.
    ~vesk_pointer_list();
    vesk_pointer_list(const vesk_pointer_list &) = delete;
    vesk_pointer_list &operator=(const vesk_pointer_list &) = delete;

    // Stores item after the last one; doubles the capacity (moving to the
    // heap) when full. Never fails visibly.
    void append(void *item);

    void *inline_slots[inline_capacity];
    void **storage;
    int capacity;
    int count;
};

// Orders two items: negative when a comes before b, 0 when equal, positive
// when after.
typedef int (*vesk_pointer_compare)(const void *a, const void *b);

// A binary heap of pointers whose pop gives the item that compares lowest.
// Items live in slots[1] .. slots[count]; slot 0 is unused.
// Invariants: the slot array has capacity + 2 entries; count < capacity.
class vesk_pointer_heap {
public:
    explicit vesk_pointer_heap(vesk_pointer_compare compare);
    // Frees the slots, not the items.
    ~vesk_pointer_heap();
    vesk_pointer_heap(const vesk_pointer_heap &) = delete;
    vesk_pointer_heap &operator=(const vesk_pointer_heap &) = delete;

    // Adds item; a null item is ignored. Grows the slots as needed.
    void push(void *item);
    // Removes and returns the item that compares lowest (which of several
    // equal ones is not defined); nullptr when the heap is empty.
    void *pop();

    // Read-only views of the bookkeeping.
    int get_count() const { return count; }
    int get_capacity() const { return capacity; }

private:
    void grow();
    void move_up(int index);
    void sink(int index);

    void **slots;
    int capacity;
    int count;
    vesk_pointer_compare compare;
};

// Hash of a stored item, and hash of a lookup key; the two must agree for an
// item and its key.
typedef uint32_t (*vesk_thing_hash_function)(const void *thing);
typedef uint32_t (*vesk_key_hash_function)(const void *key);
// Nonzero when the stored item has the given key.
typedef int (*vesk_key_equal_function)(const void *thing, const void *key);

// One link of a bucket's chain; owned by the table.
struct vesk_hash_chain_node {
    void *item;
    vesk_hash_chain_node *next;
    uint32_t hash;
};

// A chained hash table of pointers, indexed through caller-given hash and
// equality functions. It owns its nodes and bucket array, never the items.
// Invariants: capacity is a power of two and mask == capacity - 1; the table
// doubles before an add whenever count > capacity / 2.
class vesk_void_pointer_hash_table {
public:
    static constexpr uint32_t initial_capacity = 256;

    // Starts with 256 empty buckets; a failed bucket allocation is reported
    // and leaves a table that finds nothing and refuses adds.
    vesk_void_pointer_hash_table(vesk_thing_hash_function thing_hash,
                                 vesk_key_hash_function key_hash,
                                 vesk_key_equal_function key_equal);
    // Frees all nodes and the bucket array, not the items.
    ~vesk_void_pointer_hash_table();
    vesk_void_pointer_hash_table(const vesk_void_pointer_hash_table &) = delete;
    vesk_void_pointer_hash_table &operator=(const vesk_void_pointer_hash_table &) = delete;

    // Adds item at the front of its chain. The same pointer twice is reported
    // and not added again; a chain of more than 50 nodes is reported and the
    // item added all the same.
    void add(void *item);
    // The first item in key's chain for which key_equal is nonzero, or
    // nullptr.
    void *find(const void *key) const;
    // Removes the node holding exactly this pointer. Returns 1 when it was
    // found and removed, else 0.
    int remove(void *item);

    // Read-only views of the bookkeeping.
    uint32_t get_capacity() const { return capacity; }
    uint32_t get_count() const { return count; }

private:
    void expand_hash_table();

    vesk_thing_hash_function thing_hash;
    vesk_key_hash_function key_hash;
    vesk_key_equal_function key_equal;
    vesk_hash_chain_node **buckets;
    uint32_t capacity;
    uint32_t mask;
    uint32_t count;
};

// One-at-a-time hash of a NUL-terminated text (not null) and then of its
// length's four bytes, lowest first, from a fixed start value. "" hashes to
// 447547777.
uint32_t vesk_string_hash(const char *text);
