// Replacing a file through a synced temporary file and a rename.
#include "support/env/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The directory part of path: "." for a bare name, "/" for a file in the root.
bool containing_directory(const char *path, text_buffer &directory)
{
    // Copies path and returns false when the copy fills the buffer, since, as in begin, a full
    // buffer may hold a cut path. Otherwise it cuts the copy at its last '/', so
    // "/home/u/launcher.cfg" gives "/home/u".
    directory.reset();
    text_append(directory, path);
    if (directory.is_full())
        return false;
    char *last_separator = std::strrchr(directory.text, '/');
    if (last_separator == nullptr) {
        directory.reset();
        text_append(directory, ".");
    } else if (last_separator == directory.text) {
        // Ending the text just after the leading separator gives "/" for a path such as "/x", not
        // an empty path.
        directory.text[1] = '\0';
    } else {
        *last_separator = '\0';
    }
    return true;
}

} // namespace

vesk_atomic_file::~vesk_atomic_file()
{
    abandon();
}

FILE *vesk_atomic_file::begin(const char *path)
{
    // Any stream left from an earlier begin is closed and its temporary file removed before the
    // paths are rebuilt.
    abandon();
    if (path == nullptr)
        return nullptr;
    target_path.reset();
    text_append(target_path, path);
    temporary_path.reset();
    text_append(temporary_path, path);
    // Only the longer temporary path is checked: when it fits, the target path, its prefix, fits
    // too.
    text_append(temporary_path, ".tmp");
    // A cut path would name some other file.
    if (temporary_path.is_full())
        return nullptr;
    // A missing leftover is expected; any other unlink failure returns at once.
    if (unlink(temporary_path.text) != 0 && errno != ENOENT)
        return nullptr;
    int descriptor = open(temporary_path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return nullptr;
    file = fdopen(descriptor, "wb");
    // When fdopen fails, the descriptor is closed and the new empty file is unlinked, so nothing
    // is left behind and nullptr is returned.
    if (file == nullptr) {
        close(descriptor);
        unlink(temporary_path.text);
    }
    return file;
}

int vesk_atomic_file::commit()
{
    if (file == nullptr)
        return 0;
    // The chain stops at the first failure: ferror catches an earlier write error, and fflush must
    // come before fsync so the buffered bytes reach the disk before the rename makes them the
    // file.
    bool written = std::ferror(file) == 0 && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    // The stream is closed even after a failed write. Clearing file afterwards keeps abandon and
    // the destructor from closing it twice.
    bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!written || !closed || std::rename(temporary_path.text, target_path.text) != 0) {
        unlink(temporary_path.text);
        return 0;
    }
    // The result is ignored because the rename has already put the new file in place.
    vesk_sync_directory_of(target_path.text);
    return 1;
}

void vesk_atomic_file::abandon()
{
    if (file == nullptr)
        return;
    std::fclose(file);
    file = nullptr;
    unlink(temporary_path.text);
}

int vesk_sync_directory_of(const char *path)
{
    text_buffer directory;
    if (path == nullptr || !containing_directory(path, directory))
        return 0;
    // O_DIRECTORY makes the open fail when the computed path is not a directory.
    int descriptor = open(directory.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    int synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
}
