// The release tool's view of an input directory: every file below it under its
// manifest name, checked against what a manifest line and the launcher accept.
// Tool's main thread only; the caller owns the release_tree and its contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest size a manifest line can carry (its size field is signed 32-bit).
constexpr int64_t largest_listed_file_size = 2147483647;

// Longest name for which a whole manifest line ("%s %10d %s" with a 64-digit
// hash) still fits the 1023 characters the launcher reads of a local
// manifest line.
constexpr size_t longest_listed_name = 1023 - (64 + 1 + 10 + 1);

// One file to publish.
struct release_file {
    std::string name;         // relative to the input directory, '/'-separated
    std::string source_path;  // where to read it (a symlink already resolved)
    int64_t size;             // bytes at scan time
};

// One file the tool will not publish, or one that could not be examined.
struct release_refusal {
    std::string name;    // relative name, or the path when there is none
    std::string reason;  // one line, no line end
};

struct release_tree {
    std::string input_path;           // the directory as given
    std::string resolved_input_path;  // its canonical absolute path
    std::vector<release_file> files;  // ascending byte order of name after a scan
    std::vector<release_refusal> refusals;
};

// Names the tool writes itself beside the published files; an input file may
// not take them.
extern const char *const release_manifest_name;       // "manifest_linux64_executables.txt.gz"
extern const char *const release_temporary_prefix;    // ".orlendar-release-", its temporaries

// Why name cannot be listed in a manifest line that the launcher accepts
// whole, or nullptr when it can: empty, absolute, a "." or ".." or empty
// component, a line feed, carriage return or NUL inside (they end a line), a
// leading blank or tab (the reader skips it), too long for one line, or a
// name reserved for the tool's own files.
const char *manifest_name_problem(const std::string &name);

// Walks input_path: regular files are listed; directories are entered;
// symbolic links are followed when their target lies inside the input
// directory (a file is listed under the link's name, a directory is entered
// unless it is one the walk is already inside), and refused otherwise;
// anything else is refused. Every file name is checked with
// manifest_name_problem and every size against largest_listed_file_size.
// Returns 1 when the directory could be opened and walked (tree->refusals
// then lists every file not published and every entry that could not be
// examined; tree->files is sorted); 0 when input_path itself cannot be
// resolved or opened as a directory, with error set to one line naming it and
// the reason.
int scan_release_tree(const std::string &input_path, release_tree *tree, std::string &error);

// The canonical absolute form of path, also when its last components do not
// exist yet (they are appended as given to the canonical form of the deepest
// existing ancestor). Returns 1 with resolved set; 0 (errno set) when even
// that ancestor cannot be resolved.
int resolve_path_leniently(const std::string &path, std::string &resolved);

// 1 when path equals directory or lies below it (both canonical), else 0.
int path_is_inside(const std::string &path, const std::string &directory);
