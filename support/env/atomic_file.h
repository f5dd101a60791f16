// Replacing a file so that a crash or a full disk never leaves it truncated:
// the new content goes to "<path>.tmp" beside it, is synced, then renamed over
// the old file. Any thread; one object per save, owned by its caller.
#pragma once

#include "support/env/text_buffer.h"

#include <cstdio>

class vesk_atomic_file {
public:
    vesk_atomic_file() = default;
    // Abandons a file that was begun and not committed.
    ~vesk_atomic_file();
    vesk_atomic_file(const vesk_atomic_file &) = delete;
    vesk_atomic_file &operator=(const vesk_atomic_file &) = delete;

    // Creates "<path>.tmp" afresh for writing: a leftover file or symbolic
    // link of that name is removed first and the new one is made with O_EXCL,
    // so nothing is ever written through a link. Returns the stream, or
    // nullptr when it cannot be created (or the path would be cut).
    FILE *begin(const char *path);

    // Flushes, syncs and closes the stream, renames it over the path and
    // syncs the directory (best effort: the new file is in place either way).
    // Returns 1 when the new content replaced the old; 0 when anything failed,
    // in which case the temporary file is removed and the old file untouched.
    int commit();

    // Closes and removes the temporary file; the old file stays as it was.
    void abandon();

private:
    FILE *file = nullptr;
    text_buffer target_path;
    text_buffer temporary_path;
};

// Syncs the directory that holds path, so that a rename or unlink in it
// survives a power loss. Returns 1 on success, 0 when it cannot be synced.
int vesk_sync_directory_of(const char *path);
