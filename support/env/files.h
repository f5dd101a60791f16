// File-system and process operations of the support library: directory paths,
// the writeable-directory probe, file type/size/time, the updater lock file,
// and running other programs. No shared state: any thread may call them;
// callers own every path, argument vector and error buffer they pass in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "support/env/text_buffer.h"

// Type, size and modification time of a path, filled by
// vesk_filename_get_file_info (symbolic links followed).
struct vesk_file_info {
    int32_t is_directory;     // 1 for a directory, else 0
    int32_t is_regular_file;  // 1 for a regular file, else 0
    int64_t size;             // bytes
    int64_t modified_time;    // seconds since the epoch
};

// Creates every directory named by path up to its last separator ('/' or
// '\\'); what follows the last separator is a file name and is not created,
// so a path ending in a separator creates all of its components. Runs of
// separators count as one; a leading separator makes the path absolute. An
// entry that already exists counts as made, whatever its type.
// Returns 1 on success. Returns 0 for a null path (reported) or at the first
// directory that cannot be made; that directory's path is then appended to
// error_text when given. Directories made before the failure stay.
int vesk_recursive_mkdir(const char *path, mode_t mode, text_buffer *error_text = nullptr);

// Creates the directory path (and its parents) with permission bits 0700 when
// missing, then proves that a file can be created in it by creating and
// deleting a probe file "xx<6 random characters>.qqq". An empty path means the
// current directory. mode plays no part.
// Returns 1 when the directory exists and the probe could be created. Returns
// 0 for a null path (reported), when a directory cannot be made (its path is
// appended to error_text), or when the probe cannot be created (the probe's
// path is appended to error_text).
int vesk_create_and_check_writeable_directory(const char *path, mode_t mode,
                                              text_buffer *error_text = nullptr);

// Fills info from stat(path). Returns 1 when the path exists; 0 when it does
// not or path is null (info unchanged), or when info is null (reported).
int vesk_filename_get_file_info(const char *path, vesk_file_info *info);

// 1 when stat(path) succeeds, else 0 (also for a null path).
int vesk_file_exists(const char *path);
// 1 when stat(path) succeeds and names a directory, else 0.
int vesk_is_directory(const char *path);
// 1 when stat(path) succeeds and names a regular file, else 0.
int vesk_is_regular_file(const char *path);

// Takes the updater lock: opens path read-write (created empty with 0600 when
// missing) and places a whole-file record lock without waiting. The lock
// belongs to this process: other processes (children included) are refused,
// a second call from this process succeeds. It ends when the descriptor is
// closed or the process ends, and survives an execv.
// Returns the descriptor (0 or more) holding the lock, or -1 when the file
// cannot be opened or another process holds the lock.
int vesk_try_lock_file(const char *path);

// Releases the lock held through descriptor and closes it in any case.
// Returns 1 when the unlock succeeded; 0 for a negative descriptor or a
// failed unlock. The caller's copy of the descriptor is left as it is.
int vesk_unlock_file(int descriptor);

// Rough check of an executable image before booting it: only its size is
// examined. Returns 1 (reported) when it cannot be opened or holds fewer than
// 100 bytes, else 0.
int vesk_is_boot_file_bad(const char *path);

// Makes path executable (0700) and replaces the running process by it with
// the null-terminated argument vector argv (argv[0] is the name the program
// sees). Stdio output is flushed first; descriptors stay open across the exec.
// Returns only on failure, after reporting it (chmod or exec failed).
void vesk_boot_exec(const char *path, char *const argv[]);

// Makes path executable (0700) and starts it with argv as a detached child in
// a session of its own; the child is not waited for. A failed exec ends only
// the child (reported, exit status 1).
// Returns 1 when the child was started, 0 when chmod or fork failed (reported).
int vesk_fork_exec(const char *path, char *const argv[]);

// Runs the web browser "firefox" from the search path with address as its one
// argument, without a shell, and waits for it to end.
// Returns 1 when it ended with any exit status (or could not be waited for
// because children are reaped automatically); 0 when it was killed by a
// signal, or when it could not be started or waited for (errno reported).
int vesk_http_fork(const char *address);

// The C library's getcwd, chdir and unlink, same arguments and results. A null
// path gives -1 with errno EFAULT instead of being passed on.
char *vesk_getcwd(char *buffer, size_t size);
int vesk_chdir(const char *path);
int vesk_unlink(const char *path);
