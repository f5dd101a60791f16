// Arbitrary bytes as manifest text. Each line-feed-separated piece goes
// through the shared line parser as a server line would; the bytes as a file
// go through load_file, which must agree with the parser line by line, then
// through save_file and a second load, which must give the same entries; and
// through the exclude list reader.
#include "updater/file_manifest.h"

#include "support/env/debug_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The scratch directory of this process, removed at exit.
std::string scratch_directory;

void remove_scratch_directory()
{
    for (const char *name : {"/input", "/saved", "/saved.tmp"})
        unlink((scratch_directory + name).c_str());
    rmdir(scratch_directory.c_str());
}

void set_up_once()
{
    if (!scratch_directory.empty())
        return;
    // A memory file system where there is one: every save syncs, and a sync
    // to a disk would set the pace of the whole run.
    char shared_memory_pattern[] = "/dev/shm/orlendar-fuzz-manifest-XXXXXX";
    char temporary_pattern[] = "/tmp/orlendar-fuzz-manifest-XXXXXX";
    const char *made = mkdtemp(shared_memory_pattern);
    if (made == nullptr)
        made = mkdtemp(temporary_pattern);
    if (made == nullptr)
        std::abort();
    scratch_directory = made;
    std::atexit(remove_scratch_directory);
    // Syntax errors are expected all the time; keep the log quiet.
    debug_level = 0;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// What a parsed entry must look like, given the line it came from.
void check_entry(const std::string &line, const manifest_entry *entry)
{
    std::string hash = entry->hash;
    std::string name = entry->name;
    check(hash.size() >= 10);
    for (size_t index = 0; index < 10; ++index)
        check((hash[index] >= '0' && hash[index] <= '9') || (hash[index] >= 'a' && hash[index] <= 'f'));
    for (char c : hash)
        check(!is_separator(c));
    check(!name.empty() && !is_separator(name[0]));
    check(line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0);
    check(line.find(hash) != std::string::npos);
    check(entry->next == nullptr);
}

// The remote manifest's view: pieces between line feeds, each parsed alone.
void parse_each_piece(const std::string &text)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        // Stop at an embedded NUL as a C string does.
        std::string line = piece.c_str();
        manifest_entry *entry = nullptr;
        int result = qel_file_manifest::parse_manifest_line("downloaded data", line.c_str(), &entry);
        check(result == 0 || result == 1);
        if (result == 0)
            check(entry == nullptr);
        if (entry != nullptr) {
            check_entry(line, entry);
            delete entry;
        }
        start = end + 1;
    }
}

// The lines a file reader sees: CR, LF and NUL end a line, at most 1023
// characters of a line are kept, and nothing follows a final line end.
std::vector<std::string> file_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '\0')
            ++end;
        lines.push_back(text.substr(start, std::min<size_t>(end - start, 1023)));
        start = end + 1;
    }
    return lines;
}

struct fields {
    std::string hash;
    int32_t size;
    std::string name;
    bool operator==(const fields &other) const
    {
        return hash == other.hash && size == other.size && name == other.name;
    }
};

std::vector<fields> entries_of(const qel_file_manifest &manifest)
{
    std::vector<fields> list;
    for (const manifest_entry *entry = manifest.first_entry(); entry != nullptr; entry = entry->next)
        list.push_back({entry->hash, entry->size, entry->name});
    return list;
}

// The entries and result load_file must give: the parser's, line by line,
// up to the first syntax error.
int expected_load(const std::vector<std::string> &lines, std::vector<fields> *entries)
{
    for (const std::string &line : lines) {
        manifest_entry *entry = nullptr;
        if (!qel_file_manifest::parse_manifest_line("file manifest", line.c_str(), &entry))
            return -1;
        if (entry != nullptr) {
            entries->push_back({entry->hash, entry->size, entry->name});
            delete entry;
        }
    }
    return (int)entries->size();
}

// Whether every saved line fits the 1023 characters a reader keeps.
bool saved_lines_fit(const std::vector<fields> &entries)
{
    for (const fields &entry : entries) {
        size_t size_width = std::to_string(entry.size).size();
        if (entry.hash.size() + 1 + std::max<size_t>(size_width, 10) + 1 + entry.name.size() > 1023)
            return false;
    }
    return true;
}

void load_save_and_reload(const std::string &input_path, const std::vector<std::string> &lines)
{
    std::vector<fields> expected;
    int expected_result = expected_load(lines, &expected);

    qel_file_manifest manifest;
    check(manifest.load_file(input_path.c_str()) == expected_result);
    std::vector<fields> loaded = entries_of(manifest);
    check(loaded == expected);
    for (const fields &entry : loaded)
        check(manifest.find(entry.name.c_str()) != nullptr);

    std::string saved_path = scratch_directory + "/saved";
    check(manifest.save_file(saved_path.c_str()) == 1);
    qel_file_manifest reloaded;
    int reloaded_count = reloaded.load_file(saved_path.c_str());
    if (saved_lines_fit(loaded)) {
        check(reloaded_count == (int)loaded.size());
        check(entries_of(reloaded) == loaded);
    }

    // Pruning against the scratch directory keeps only names of regular
    // files there ("input", "saved", or paths leading out of it); the index
    // must follow the list.
    int kept = manifest.prune_missing(scratch_directory.c_str());
    std::vector<fields> left = entries_of(manifest);
    check(kept == (int)left.size());
    for (const fields &entry : left) {
        struct stat status;
        std::string entry_path = scratch_directory + "/" + entry.name;
        check(stat(entry_path.c_str(), &status) == 0 && S_ISREG(status.st_mode));
    }
    for (const fields &entry : loaded) {
        bool listed = false;
        for (const fields &item : left)
            listed = listed || item.name == entry.name;
        check(listed == (manifest.find(entry.name.c_str()) != nullptr));
    }
}

void load_exclude_list(const std::string &input_path, const std::vector<std::string> &lines)
{
    std::vector<std::string> names;
    for (const std::string &line : lines) {
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line[start] != '#')
            names.push_back(line.substr(start));
    }
    file_exclude_list excludes;
    check(excludes.load_exclude_file(input_path.c_str()) == (int)names.size());
    for (const std::string &name : names)
        check(excludes.is_excluded(name.c_str()) == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_once();
    std::string text(reinterpret_cast<const char *>(data), size);
    parse_each_piece(text);

    std::string input_path = scratch_directory + "/input";
    FILE *input = std::fopen(input_path.c_str(), "wb");
    check(input != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), input) == text.size());
    check(std::fclose(input) == 0);

    std::vector<std::string> lines = file_lines(text);
    load_save_and_reload(input_path, lines);
    load_exclude_list(input_path, lines);
    return 0;
}
