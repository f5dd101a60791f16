// File-system and process operations: thin POSIX wrappers that add the path
// rules, permission bits, probe file and failure messages of the library.
#include "support/env/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/env/debug_log.h"
#include "support/env/random.h"

extern char **environ;

namespace {

// Area number of this module in debug_report calls.
constexpr int files_area = 1;

// The permission bits given to created directories and to images before they
// are executed.
constexpr mode_t owner_only_mode = 0700;

// Images smaller than this cannot be real executables.
constexpr off_t smallest_boot_image = 100;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Appends the characters from begin up to (not including) end; stops
// silently at the buffer's capacity.
void append_range(text_buffer &buffer, const char *begin, const char *end) {
    for (const char *position = begin; position < end; ++position)
        text_append_char(buffer, *position);
}

// Reports prefix, the path ("(null)" for none) and suffix as one line.
void report_with_path(const char *prefix, const char *path, const char *suffix, int category) {
    text_buffer message;
    text_append(message, prefix);
    text_append(message, path);
    text_append(message, suffix);
    debug_report(message.text, category, files_area);
}

// Reports a failed system call of the process operations: the heading (which
// names the operation and the call), the call's result and error number, and
// the image's path.
void report_call_failure(const char *heading, int result, int error, const char *path) {
    char first_part[1024];
    snprintf(first_part, sizeof first_part, "%s  Return code %d, error code %d.", heading, result,
             error);
    text_buffer message;
    text_append(message, first_part);
    text_append(message, " Filename: ");
    text_append(message, path);
    debug_report(message.text, debug_category_library, files_area);
}

// chmod(path, 0700); a missing path fails as the kernel would fail it.
int make_executable(const char *path) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    return chmod(path, owner_only_mode);
}

// execv(path, argv); returns only on failure. A missing path or argument
// vector is refused rather than passed to the kernel.
int exec_image(const char *path, char *const argv[]) {
    if (!path || !argv) {
        errno = path ? EINVAL : EFAULT;
        return -1;
    }
    return execv(path, argv);
}

// stat(path) with a missing path counting as a failure.
int stat_path(const char *path, struct stat *status) {
    if (!path)
        return -1;
    return stat(path, status);
}

// The child's side of vesk_fork_exec: leave the launcher's session and become
// the image. If that fails, report and end the child only. _exit keeps the
// parent's exit handlers and buffered stdio output from running a second time
// in the copy.
[[noreturn]] void run_detached_child(const char *path, char *const argv[]) {
    setsid();
    exec_image(path, argv);
    int error = errno;
    report_call_failure("Error in vesk_fork_exec(), exec failed.", 0, error, path);
    _exit(1);
}

void report_http_fork_failure(int error) {
    char message[96];
    snprintf(message, sizeof message, "vesk_http_fork() failed with errno %d.", error);
    debug_report(message, debug_category_library, files_area);
}

}  // namespace

int vesk_recursive_mkdir(const char *path, mode_t mode, text_buffer *error_text) {
    if (!path) {
        debug_report("Error in vesk_recursive_mkdir(), NULL path.", debug_category_error, files_area);
        return 0;
    }
    text_buffer built;
    const char *position = path;
    if (is_separator(*position))
        text_append_char(built, '/');
    for (;;) {
        while (is_separator(*position))
            ++position;
        const char *component_end = position;
        while (*component_end != '\0' && !is_separator(*component_end))
            ++component_end;
        // The part after the last separator names a file and is not created.
        if (*component_end == '\0')
            return 1;
        append_range(built, position, component_end);
        if (mkdir(built.text, mode) != 0 && errno != EEXIST) {
            if (error_text)
                text_append(*error_text, built.text);
            return 0;
        }
        text_append_char(built, '/');
        position = component_end;
    }
}

int vesk_create_and_check_writeable_directory(const char *path, mode_t mode,
                                              text_buffer *error_text) {
    (void)mode;  // directories are always made private to the owner
    if (!path) {
        debug_report("Error in vesk_create_and_check_writeable_directory(), NULL path.",
                     debug_category_error, files_area);
        return 0;
    }
    text_buffer probe;
    if (path[0] != '\0') {
        text_append(probe, path);
        text_append(probe, "/");
        if (!vesk_recursive_mkdir(probe.text, owner_only_mode, error_text))
            return 0;
    }
    text_append(probe, "xx");
    vesk_random_text(probe, 6);
    text_append(probe, ".qqq");
    FILE *probe_file = fopen(probe.text, "wb");
    if (probe_file) {
        fclose(probe_file);
        unlink(probe.text);
        return 1;
    }
    if (error_text)
        text_append(*error_text, probe.text);
    return 0;
}

int vesk_filename_get_file_info(const char *path, vesk_file_info *info) {
    if (!info) {
        debug_report("Error in vesk_filename_get_file_info(), NULL dest.", debug_category_error,
                     files_area);
        return 0;
    }
    struct stat status;
    if (stat_path(path, &status) != 0)
        return 0;
    info->size = status.st_size;
    info->modified_time = status.st_mtime;
    info->is_regular_file = S_ISREG(status.st_mode) ? 1 : 0;
    info->is_directory = S_ISDIR(status.st_mode) ? 1 : 0;
    return 1;
}

int vesk_file_exists(const char *path) {
    struct stat status;
    return stat_path(path, &status) == 0 ? 1 : 0;
}

int vesk_is_directory(const char *path) {
    struct stat status;
    return stat_path(path, &status) == 0 && S_ISDIR(status.st_mode) ? 1 : 0;
}

int vesk_is_regular_file(const char *path) {
    struct stat status;
    return stat_path(path, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
}

int vesk_try_lock_file(const char *path) {
    if (!path)
        return -1;
    int descriptor = open(path, O_RDWR | O_CREAT, 0600);
    if (descriptor < 0)
        return -1;
    // The fresh descriptor sits at offset 0, so the lock covers the whole
    // file and anything later appended to it.
    if (lockf(descriptor, F_TLOCK, 0) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

int vesk_unlock_file(int descriptor) {
    if (descriptor < 0)
        return 0;
    int result = lockf(descriptor, F_ULOCK, 0);
    close(descriptor);
    return result == 0 ? 1 : 0;
}

int vesk_is_boot_file_bad(const char *path) {
    FILE *image = path ? fopen(path, "rb") : nullptr;
    if (!image) {
        report_with_path("vesk_is_boot_file_bad() - cannot open image file '", path, "'.",
                         debug_category_trace);
        return 1;
    }
    fseeko(image, 0, SEEK_END);
    off_t size = ftello(image);
    fclose(image);
    if (size >= smallest_boot_image)
        return 0;
    report_with_path("vesk_is_boot_file_bad() - image '", path, "' is too small to be valid.",
                     debug_category_library);
    return 1;
}

void vesk_boot_exec(const char *path, char *const argv[]) {
    int result = make_executable(path);
    if (result < 0) {
        int error = errno;
        report_call_failure("Error in vesk_boot_exec(), chmod failed.", result, error, path);
        return;
    }
    report_with_path("vesk_boot_exec() - trying to boot image '", path, "'", debug_category_trace);
    // Buffered output would be lost when the process image is replaced.
    fflush(nullptr);
    result = exec_image(path, argv);
    int error = errno;
    report_call_failure("Error in vesk_boot_exec(), exec failed.", result, error, path);
    fflush(nullptr);
}

int vesk_fork_exec(const char *path, char *const argv[]) {
    int result = make_executable(path);
    if (result < 0) {
        int error = errno;
        report_call_failure("Error in vesk_fork_exec(), chmod failed.", result, error, path);
        return 0;
    }
    report_with_path("vesk_fork_exec() - trying to run image '", path, "'", debug_category_trace);
    // Flushed before the fork so the child's copy holds nothing to write.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        report_call_failure("Error in vesk_fork_exec(), fork failed.", static_cast<int>(child),
                            error, path);
        fflush(nullptr);
        return 0;
    }
    if (child == 0)
        run_detached_child(path, argv);
    return 1;
}

int vesk_http_fork(const char *address) {
    if (!address) {
        report_http_fork_failure(EINVAL);
        return 0;
    }
    // Started directly, so nothing in the address is ever read by a shell.
    char program[] = "firefox";
    char *argv[] = {program, const_cast<char *>(address), nullptr};
    pid_t child;
    int error = posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
    if (error != 0) {
        report_http_fork_failure(error);
        return 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        // Children are reaped automatically when SIGCHLD is ignored.
        if (errno == ECHILD)
            return 1;
        report_http_fork_failure(errno);
        return 0;
    }
    return WIFSIGNALED(status) ? 0 : 1;
}

char *vesk_getcwd(char *buffer, size_t size) {
    return getcwd(buffer, size);
}

int vesk_chdir(const char *path) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    return chdir(path);
}

int vesk_unlink(const char *path) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    return unlink(path);
}
