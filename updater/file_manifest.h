// The file manifest: which files the updater has installed in a directory
// (name, the update server's hash text, size), its file update_manifest.lst,
// the line parser it shares with the server's manifest, and the exclude list.
// One thread at a time per object (the updater worker, or the main thread at
// boot selection); a manifest owns its entries and their texts, its name index
// only points at them.
#pragma once

#include <cstdint>

#include "support/env/containers.h"

// One managed file. Entries are linked into lists through next; whoever holds
// the list owns the entries, an entry owns its two texts.
struct manifest_entry {
    char *name;            // relative path below the managed directory; may hold '/' and blanks
    char *hash;            // the server's hash text, compared as text
    int32_t size;          // bytes
    manifest_entry *next;  // the following entry, or nullptr; not owned by this entry

    manifest_entry() : name(nullptr), hash(nullptr), size(0), next(nullptr) {}
    // Frees name and hash, never next.
    ~manifest_entry();
    manifest_entry(const manifest_entry &) = delete;
    manifest_entry &operator=(const manifest_entry &) = delete;
};

// A new unlinked entry holding copies of name and hash. Returns nullptr when
// name or hash is null or memory runs out. Free it with delete (or with
// free_manifest_entries once it is part of a list).
manifest_entry *new_manifest_entry(const char *name, const char *hash, int32_t size);

// Frees first and every entry that follows it through next.
void free_manifest_entries(manifest_entry *first);

// Receives the updater's status texts (no line end); user_data is the
// caller's own pointer, passed back unchanged.
typedef void (*updater_status_callback)(void *user_data, const char *text);

// The entries in a singly linked list (file order after a load, new entries in
// front) and an index of the same entries by exact, case-sensitive name.
// Invariant: every entry of the list is in the index and nothing else is.
class qel_file_manifest {
public:
    // An empty list and an empty index.
    qel_file_manifest();
    // Frees every entry and the index.
    ~qel_file_manifest();
    qel_file_manifest(const qel_file_manifest &) = delete;
    qel_file_manifest &operator=(const qel_file_manifest &) = delete;

    // Reads the manifest file at path line by line (at most 1023 characters
    // of a line count; CR, LF and NUL end lines) and appends each entry at the
    // end of the list, in file order. Returns the number of entries read;
    // -1 when the file cannot be opened (nothing changes) or at the first
    // line with a syntax error (reported; the entries before it stay).
    int load_file(const char *path);

    // Writes the four comment lines, an empty line and one "%s %10d %s\n"
    // line (hash, size, name) per entry in list order. The text goes to path
    // + ".tmp" first, which is flushed and synced and then renamed over path,
    // so the old file survives any failure whole. Returns 1 when written;
    // 0 (reported, temporary file removed, old file untouched) when the file
    // cannot be created, written, synced or renamed. Hashes shorter than 20
    // characters are reported and written all the same.
    int save_file(const char *path) const;

    // The entry whose name is exactly name, or nullptr.
    manifest_entry *find(const char *name) const;

    // Records an installed file: an existing entry of that name gets a copy
    // of hash and the size and keeps its place; otherwise a new entry with
    // copies of name and hash goes to the front of the list. Null texts
    // change nothing; running out of memory is reported and changes nothing.
    void update_entry(const char *name, const char *hash, int32_t size);

    // Drops (and frees) every entry whose file, directory + "/" + name (just
    // name when directory is empty), is not a regular file. Returns the
    // number of entries kept.
    int prune_missing(const char *directory);

    // The first entry in list order (follow next for the rest), or nullptr.
    manifest_entry *first_entry() const { return entries; }

    // Parses one manifest line: hash word, size word, then the name (the
    // rest of the line). label names the source in messages ("file manifest",
    // "downloaded data"). Returns 1 with *entry set to a new entry the caller
    // owns, or 1 with *entry nullptr for a comment or blank line; 0 with
    // *entry nullptr on a syntax error (reported with the line) or when
    // label, line or entry is null or memory runs out.
    static int parse_manifest_line(const char *label, const char *line, manifest_entry **entry);

private:
    void add_to_index(manifest_entry *entry);

    manifest_entry *entries;             // owned
    vesk_void_pointer_hash_table index;  // points into entries, by name
};

// Names an update pass must leave alone, in file order; exact, case-sensitive
// comparison. Owns copies of the names.
class file_exclude_list {
public:
    file_exclude_list() = default;
    // Frees the names.
    ~file_exclude_list();
    file_exclude_list(const file_exclude_list &) = delete;
    file_exclude_list &operator=(const file_exclude_list &) = delete;

    // Reads path line by line like the manifest: leading blanks and tabs are
    // skipped, empty and '#' lines ignored, every other line is one name (the
    // rest of the line), appended after those already loaded. When verbose is
    // non-zero and status_callback is given, a successful load sends "Loaded
    // %d entries from current exclude manifest file '<path>'." to it. Returns
    // the number of names read, or -1 when the file cannot be opened.
    int load_exclude_file(const char *path, updater_status_callback status_callback = nullptr,
                          void *user_data = nullptr, int verbose = 0);

    // 1 when name equals one of the loaded names exactly, else 0 (also for a
    // null name).
    int is_excluded(const char *name) const;

    // The number of names loaded.
    int get_count() const { return names.count; }

private:
    vesk_pointer_list names;  // char * copies, owned
};
