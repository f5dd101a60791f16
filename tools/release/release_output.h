// Writing the served tree: each file gets its final name only once it is whole
// and on disk (temporary name, sync, rename), so a server never hands out half
// a file. Tool's main thread only; the caller owns every path and buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/file_digest.h"

// Served files are readable by everyone: the HTTP server's workers often run
// as another user.
constexpr unsigned int served_file_mode = 0644;
constexpr unsigned int served_directory_mode = 0755;

// Reads the whole file at path into content. A file longer than limit
// bytes is refused with EFBIG. Returns true; false with errno set.
bool read_whole_file(const std::string &path, std::string &content, size_t limit);

// The temporary name used for destination_path: its directory, then
// release_temporary_prefix, the process id and ".tmp".
std::string temporary_path_for(const std::string &destination_path);

// Makes every directory above destination_path (mode 0755 before the umask).
// Returns 1; 0 with error naming the directory that could not be made and why.
int make_parent_directories(const std::string &destination_path, std::string &error);

// Copies source_path byte for byte to destination_path, computing the SHA-256
// of exactly the bytes written on the way, and replaces destination_path with
// a rename. The source must be a regular file of at most largest_size bytes
// (checked before and while copying, in case it grows). Returns 1 with hash
// (64 digits and NUL) and *size set; 0 with error naming the file and the
// reason (the temporary file is removed, destination_path untouched).
int copy_file_with_digest(const std::string &source_path, const std::string &destination_path, int64_t largest_size,
                          char hash[sha256_hex_buffer_size], int64_t *size, std::string &error);

// Writes bytes to path the same way (temporary name, sync, rename) and then
// syncs the directory so that the rename itself is durable. Returns 1; 0 with
// error naming the path and the reason (temporary file removed, an existing
// path untouched).
int write_file_atomically(const std::string &path, const std::string &bytes, std::string &error);

// gzip-compresses text with a gzip header that carries no name and time 0,
// so the same text always gives the same bytes. Returns 1 with compressed
// set; 0 with error set when zlib fails.
int gzip_compress(const std::string &text, std::string &compressed, std::string &error);
