// Scanning and checking a release's input directory.
#include "tools/release/release_tree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/release/release_command.h"

// manifest_name_problem refuses this name and any name that begins with it followed by a dot, so
// an input file can take neither the manifest nor the signature file written beside it.
const char *const release_manifest_name = "manifest_linux64_executables.txt.gz";
// Checked against every component of a name, not just its start, so "dir/.orlendar-release-x" is
// refused as well.
const char *const release_temporary_prefix = ".orlendar-release-";

namespace {

// A directory the walk is inside, to notice symlinks that lead back up.
struct directory_identity {
    // Device and inode together identify a directory however it was reached; inode numbers alone
    // can repeat across file systems.
    dev_t device;
    ino_t inode;
};

// State shared by the recursion: the tree being filled, and the stack of directories currently
// entered, pushed and popped by walk_directory.
struct tree_walk {
    release_tree *tree;
    std::vector<directory_identity> open_directories;
};

std::string joined(const std::string &directory, const std::string &name)
{
    // An empty directory name means the input itself, so its entries get bare names such as "a"
    // rather than "/a".
    if (directory.empty())
        return name;
    return directory + "/" + name;
}

void refuse(tree_walk &walk, const std::string &name, const std::string &reason)
{
    // A refusal never stops the walk; the caller sees all of them at once.
    walk.tree->refusals.push_back(release_refusal{name, reason});
}

bool is_inside_walk(const tree_walk &walk, const struct stat &status)
{
    // Only ancestors on the current path are on the stack, so a directory reached twice through
    // sibling links is walked twice, under two names, not refused.
    for (const directory_identity &open : walk.open_directories)
        if (open.device == status.st_dev && open.inode == status.st_ino)
            return true;
    return false;
}

void walk_directory(tree_walk &walk, const std::string &disk_path, const std::string &name,
                    const struct stat &status);

// A regular file found under name, read from disk_path.
void add_file(tree_walk &walk, const std::string &disk_path, const std::string &name, const struct stat &status)
{
    // The name is checked before the size, so an entry with both problems gets only the name's
    // reason.
    if (const char *problem = manifest_name_problem(name)) {
        refuse(walk, name, problem);
        return;
    }
    // Example: a file of 2147483648 bytes is refused; one of 2147483647 is listed.
    if (status.st_size > largest_listed_file_size) {
        refuse(walk, name,
               std::to_string(static_cast<long long>(status.st_size)) +
                   " bytes is more than a manifest line can list (at most 2147483647)");
        return;
    }
    // For a file reached through a link, disk_path is already the resolved target while name stays
    // the link's own name.
    walk.tree->files.push_back(release_file{name, disk_path, static_cast<int64_t>(status.st_size)});
}

// A symbolic link at disk_path: followed only when it stays inside the input.
void follow_link(tree_walk &walk, const std::string &disk_path, const std::string &name)
{
    // realpath follows the whole chain of links, so the result is canonical and comparable with
    // resolved_input_path; a dangling link fails here with ENOENT.
    char *target = realpath(disk_path.c_str(), nullptr);
    if (target == nullptr) {
        refuse(walk, name, "symbolic link cannot be followed: " + errno_text(errno));
        return;
    }
    std::string resolved = target;
    std::free(target);
    // A prefix test on canonical paths: with input /srv/in, a target /srv/in2/x is refused because
    // the byte after the prefix is not '/'.
    if (!path_is_inside(resolved, walk.tree->resolved_input_path)) {
        refuse(walk, name, "symbolic link points outside the input directory, to '" + resolved + "'");
        return;
    }
    struct stat status;
    if (stat(resolved.c_str(), &status) != 0) {
        refuse(walk, name, "cannot examine link target '" + resolved + "': " + errno_text(errno));
        return;
    }
    // A linked directory is entered at its resolved path, so its files get resolved source paths
    // but names under the link's name.
    if (S_ISREG(status.st_mode))
        add_file(walk, resolved, name, status);
    else if (S_ISDIR(status.st_mode))
        walk_directory(walk, resolved, name, status);
    else
        refuse(walk, name, "symbolic link leads to something that is neither a file nor a directory");
}

void visit(tree_walk &walk, const std::string &disk_path, const std::string &name)
{
    struct stat status;
    // lstat, so a link is seen as a link and goes through the inside-the-input check instead of
    // being followed blindly.
    if (lstat(disk_path.c_str(), &status) != 0) {
        refuse(walk, name, "cannot examine: " + errno_text(errno));
        return;
    }
    if (S_ISLNK(status.st_mode))
        follow_link(walk, disk_path, name);
    else if (S_ISDIR(status.st_mode))
        walk_directory(walk, disk_path, name, status);
    else if (S_ISREG(status.st_mode))
        add_file(walk, disk_path, name, status);
    else
        refuse(walk, name, "not a regular file, directory or symbolic link");
}

// Enters the directory at disk_path, whose entries are named below name
// (empty for the input directory itself).
void walk_directory(tree_walk &walk, const std::string &disk_path, const std::string &name,
                    const struct stat &status)
{
    // A link back to an ancestor (in/a/up pointing to in) finds that ancestor on the stack and is
    // refused here instead of recursing without end.
    if (is_inside_walk(walk, status)) {
        refuse(walk, name, "symbolic link leads back to a directory that contains it");
        return;
    }
    DIR *directory = opendir(disk_path.c_str());
    if (directory == nullptr) {
        // An empty name only happens for the input directory itself, so its path is reported
        // instead.
        refuse(walk, name.empty() ? disk_path : name, "cannot read directory: " + errno_text(errno));
        return;
    }
    // All entries are read and the stream closed before recursing, so one directory stream is open
    // at a time whatever the depth.
    std::vector<std::string> entries;
    // readdir returns null both at the end and on error; errno, reset before each call, is what
    // tells them apart.
    errno = 0;
    while (const dirent *entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
        errno = 0;
    }
    int read_error = errno;
    closedir(directory);
    if (read_error != 0) {
        refuse(walk, name.empty() ? disk_path : name, "cannot read directory: " + errno_text(read_error));
        return;
    }
    // Pushed only once reading succeeded and popped after every entry, so the stack always matches
    // the current path.
    walk.open_directories.push_back(directory_identity{status.st_dev, status.st_ino});
    for (const std::string &entry : entries)
        visit(walk, disk_path + "/" + entry, joined(name, entry));
    walk.open_directories.pop_back();
}

} // namespace

const char *manifest_name_problem(const std::string &name)
{
    // Checks run in order and the first problem found is returned.
    if (name.empty())
        return "empty name";
    if (name.find('\n') != std::string::npos)
        return "name holds a line feed, which would end its manifest line";
    if (name.find('\r') != std::string::npos)
        return "name holds a carriage return, which ends a line for the launcher's manifest reader";
    if (name.find('\0') != std::string::npos)
        return "name holds a NUL byte, which would end its manifest line";
    // name[0] is safe here: the empty name was returned above.
    if (name[0] == '/')
        return "absolute name, which the launcher drops";
    if (name[0] == ' ' || name[0] == '\t')
        return "name begins with a blank or tab, which the manifest reader skips";
    if (name.find_first_of("%?#\\") != std::string::npos)
        return "name holds '%', '?', '#' or a backslash, which the launcher cannot request as it is";
    // 1023 - 76 = 947: a 948-byte name is refused.
    if (name.size() > longest_listed_name)
        return "name longer than 947 bytes does not fit one manifest line";
    // Splits on '/': "a//b" and "a/" yield an empty component, "./x" a '.' one, all refused below.
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..")
            return "name has a '..' component, which the launcher drops";
        if (component.empty() || component == ".")
            return "name has an empty or '.' component";
        if (component.compare(0, std::strlen(release_temporary_prefix), release_temporary_prefix) == 0)
            return "name begins with '.orlendar-release-', kept for the tool's temporary files";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string manifest = release_manifest_name;
    // Compared against the whole name: "manifest_linux64_executables.txt.gz.sig" is refused, while
    // "sub/manifest_linux64_executables.txt.gz" and "...txt.gzip" are allowed.
    if (name == manifest || name.compare(0, manifest.size() + 1, manifest + ".") == 0)
        return "name is taken by the manifest the tool writes";
    return nullptr;
}

int scan_release_tree(const std::string &input_path, release_tree *tree, std::string &error)
{
    // Outputs are reset first, so a reused tree holds nothing from an earlier scan, even when this
    // one fails.
    tree->input_path = input_path;
    tree->files.clear();
    tree->refusals.clear();
    // Canonical, so a relative or linked input becomes the absolute path that every link target is
    // checked against.
    char *resolved = realpath(input_path.c_str(), nullptr);
    if (resolved == nullptr) {
        error = "cannot read input directory '" + input_path + "': " + errno_text(errno);
        return 0;
    }
    tree->resolved_input_path = resolved;
    std::free(resolved);
    struct stat status;
    if (stat(tree->resolved_input_path.c_str(), &status) != 0) {
        error = "cannot read input directory '" + input_path + "': " + errno_text(errno);
        return 0;
    }
    if (!S_ISDIR(status.st_mode)) {
        error = "cannot read input directory '" + input_path + "': " + errno_text(ENOTDIR);
        return 0;
    }
    // Opened once here so that an unreadable input is one plain error rather
    // than a refusal.
    DIR *probe = opendir(tree->resolved_input_path.c_str());
    if (probe == nullptr) {
        error = "cannot read input directory '" + input_path + "': " + errno_text(errno);
        return 0;
    }
    closedir(probe);

    tree_walk walk{tree, {}};
    walk_directory(walk, tree->resolved_input_path, "", status);
    // std::string's operator< compares bytes as unsigned char, giving the byte order the header
    // promises; readdir's order is arbitrary.
    std::sort(tree->files.begin(), tree->files.end(),
              [](const release_file &a, const release_file &b) { return a.name < b.name; });
    return 1;
}

int resolve_path_leniently(const std::string &path, std::string &resolved)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        // A relative path is made absolute against the working directory before any component is
        // dropped.
        char *current = getcwd(nullptr, 0);
        if (current == nullptr)
            return 0;
        absolute = std::string(current) + "/" + absolute;
        std::free(current);
    }
    std::string missing_tail;
    for (;;) {
        while (absolute.size() > 1 && absolute.back() == '/')
            absolute.pop_back();
        // Example: with cwd /home/u, only /home/u/out existing and path "out/new/dir", two rounds
        // fail with ENOENT, the tail grows to "/new/dir", and the third gives /home/u/out/new/dir.
        char *found = realpath(absolute.c_str(), nullptr);
        if (found != nullptr) {
            resolved = found;
            std::free(found);
            if (!missing_tail.empty())
                resolved = (resolved == "/" ? "" : resolved) + missing_tail;
            return 1;
        }
        // Only a missing component is tolerated; any other error, such as EACCES, fails with errno
        // left as realpath set it.
        if (errno != ENOENT)
            return 0;
        size_t slash = absolute.rfind('/');
        if (slash == std::string::npos || absolute == "/")
            return 0;
        std::string component = absolute.substr(slash + 1);
        absolute = slash == 0 ? "/" : absolute.substr(0, slash);
        // Empty and '.' components are dropped without changing what the path names.
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            // Lexically going up past a missing directory: the kernel would
            // refuse such a path anyway.
            errno = ENOENT;
            return 0;
        }
        missing_tail = "/" + component + missing_tail;
    }
}

int path_is_inside(const std::string &path, const std::string &directory)
{
    // Pure string comparison, with no file system access: both arguments must already be
    // canonical.
    if (path == directory)
        return 1;
    // Every absolute path lies below "/".
    if (directory == "/")
        return 1;
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                   path[directory.size()] == '/'
               ? 1
               : 0;
}
