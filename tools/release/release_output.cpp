// Atomic writes of the served tree, the digesting copy and gzip compression.
#include "tools/release/release_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "support/env/files.h"
#include "tools/release/release_command.h"
#include "tools/release/release_tree.h"

namespace {

// Each copy goes through one heap block of 1 MiB.
constexpr size_t copy_block_size = 1 << 20;

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of count bytes, resuming after interruptions and short writes.
bool write_all(int descriptor, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of zero bytes is given errno EIO, so the caller's errno_text has a reason to
            // show.
            if (written == 0)
                errno = EIO;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Opens a fresh temporary file for destination_path, readable by everyone
// whatever the umask. Returns the descriptor or -1 (errno set).
int create_temporary(const std::string &temporary_path)
{
    unlink(temporary_path.c_str()); // a leftover of a crashed run with our pid
    int descriptor = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, served_file_mode);
    if (descriptor < 0)
        return -1;
    // The mode passed to open is reduced by the umask; fchmod sets it exactly.
    if (fchmod(descriptor, served_file_mode) != 0) {
        int saved_errno = errno;
        close(descriptor);
        unlink(temporary_path.c_str());
        errno = saved_errno;
        return -1;
    }
    return descriptor;
}

// Syncs and closes descriptor, then renames the temporary into place.
// Closes the descriptor in every case; returns false with errno set.
bool finish_and_rename(int descriptor, const std::string &temporary_path, const std::string &path)
{
    // Syncing before the rename makes the file's contents reach the disk before the name points at
    // it. When both fail, fsync's errno wins over close's.
    bool synced = fsync(descriptor) == 0;
    int saved_errno = errno;
    bool closed = close(descriptor) == 0;
    if (!synced) {
        errno = saved_errno;
        return false;
    }
    if (!closed)
        return false;
    // rename replaces an existing file at path in one step, so readers see either the old file or
    // the new one.
    return rename(temporary_path.c_str(), path.c_str()) == 0;
}

// Makes a completed rename itself durable. A directory that cannot be opened or synced is ignored.
void sync_directory(const std::string &directory)
{
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    fsync(descriptor); // best effort: some file systems refuse
    close(descriptor);
}

void discard_temporary(int descriptor, const std::string &temporary_path)
{
    // errno is kept across close and unlink, so it still holds the failure that led here.
    int saved_errno = errno;
    // Callers pass -1 when finish_and_rename has already closed the descriptor.
    if (descriptor >= 0)
        close(descriptor);
    unlink(temporary_path.c_str());
    errno = saved_errno;
}

} // namespace

bool read_whole_file(const std::string &path, std::string &content, size_t limit)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // content is cleared only once the file is open.
    content.clear();
    char block[65536];
    for (;;) {
        ssize_t got = read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved_errno = errno;
            close(descriptor);
            errno = saved_errno;
            return false;
        }
        if (got == 0)
            break;
        content.append(block, static_cast<size_t>(got));
        // The limit is checked after each append, so up to one block past it is read before EFBIG
        // is returned.
        if (content.size() > limit) {
            close(descriptor);
            errno = EFBIG;
            return false;
        }
    }
    close(descriptor);
    return true;
}

std::string temporary_path_for(const std::string &destination_path)
{
    // The temporary sits in the destination's own directory, so the final rename stays on one file
    // system, and the pid keeps concurrent runs apart. "root/a/b.exe" gives "root/a/" + prefix +
    // pid + ".tmp".
    return directory_of(destination_path) + "/" + release_temporary_prefix + std::to_string(getpid()) + ".tmp";
}

int make_parent_directories(const std::string &destination_path, std::string &error)
{
    text_buffer failed;
    if (vesk_recursive_mkdir(destination_path.c_str(), served_directory_mode, &failed))
        return 1;
    // The message names the path that vesk_recursive_mkdir put in failed.
    error = "cannot make directory '" + std::string(failed.text) + "': " + errno_text(errno);
    return 0;
}

int copy_file_with_digest(const std::string &source_path, const std::string &destination_path, int64_t largest_size,
                          char hash[sha256_hex_buffer_size], int64_t *size, std::string &error)
{
    int source = open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        error = "cannot read '" + source_path + "': " + errno_text(errno);
        return 0;
    }
    struct stat status;
    // The file is checked again on the open descriptor, so what is read is what was checked, even
    // if the path was swapped since the scan.
    if (fstat(source, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > largest_size) {
        error = "'" + source_path + "' changed since the scan: no longer a regular file of at most " +
                std::to_string(static_cast<long long>(largest_size)) + " bytes";
        close(source);
        return 0;
    }
    // This is only a read-ahead hint; its result is not needed.
    posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::string temporary_path = temporary_path_for(destination_path);
    int destination = create_temporary(temporary_path);
    if (destination < 0) {
        error = "cannot write '" + temporary_path + "': " + errno_text(errno);
        close(source);
        return 0;
    }
    char *block = static_cast<char *>(std::malloc(copy_block_size));
    file_digest digest;
    // A failed start, either a missing block or a digest that will not initialise, ends the copy
    // before the loop.
    bool ok = block != nullptr && digest.init();
    if (!ok)
        error = "cannot start a copy of '" + source_path + "': out of memory or digest failure";
    while (ok) {
        ssize_t got = read(source, block, copy_block_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = "cannot read '" + source_path + "': " + errno_text(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (digest.byte_count() + got > largest_size) {
            error = "'" + source_path + "' grew past " + std::to_string(static_cast<long long>(largest_size)) +
                    " bytes while being copied";
            ok = false;
        } else if (!write_all(destination, block, static_cast<size_t>(got))) {
            error = "cannot write '" + temporary_path + "': " + errno_text(errno);
            ok = false;
        } else if (!digest.update(block, static_cast<size_t>(got))) {
            error = "cannot compute the digest of '" + source_path + "'";
            ok = false;
        }
    }
    // The block and the source are released on every path out of the loop; the destination is
    // handled below.
    std::free(block);
    close(source);
    if (ok && !digest.final_hex(hash)) {
        error = "cannot compute the digest of '" + source_path + "'";
        ok = false;
    }
    if (!ok) {
        discard_temporary(destination, temporary_path);
        return 0;
    }
    // The size reported is the number of bytes digested and written, not the size from fstat.
    int64_t copied = digest.byte_count();
    if (!finish_and_rename(destination, temporary_path, destination_path)) {
        error = "cannot write '" + destination_path + "': " + errno_text(errno);
        // finish_and_rename has closed the descriptor in every case, hence -1.
        discard_temporary(-1, temporary_path);
        return 0;
    }
    *size = copied;
    return 1;
}

int write_file_atomically(const std::string &path, const std::string &bytes, std::string &error)
{
    std::string temporary_path = temporary_path_for(path);
    int descriptor = create_temporary(temporary_path);
    if (descriptor < 0) {
        error = "cannot write '" + temporary_path + "': " + errno_text(errno);
        return 0;
    }
    if (!write_all(descriptor, bytes.data(), bytes.size())) {
        error = "cannot write '" + temporary_path + "': " + errno_text(errno);
        discard_temporary(descriptor, temporary_path);
        return 0;
    }
    if (!finish_and_rename(descriptor, temporary_path, path)) {
        error = "cannot write '" + path + "': " + errno_text(errno);
        discard_temporary(-1, temporary_path);
        return 0;
    }
    // The directory is synced so the new name itself survives a crash.
    sync_directory(directory_of(path));
    return 1;
}

int gzip_compress(const std::string &text, std::string &compressed, std::string &error)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // Window bits 15 + 16: a gzip header and trailer instead of zlib's. The
    // default header has no name and time 0.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "cannot compress the manifest: zlib deflateInit2 failed";
        return 0;
    }
    // deflateBound sizes the output for the whole input, so a single deflate call with Z_FINISH
    // can finish the stream.
    compressed.assign(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    int result = deflate(&stream, Z_FINISH);
    // total_out trims the buffer to the bytes actually produced.
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    // Any result but Z_STREAM_END, including Z_OK from a full buffer, is a failure.
    if (result != Z_STREAM_END) {
        error = "cannot compress the manifest: zlib deflate gave " + std::to_string(result);
        return 0;
    }
    return 1;
}
