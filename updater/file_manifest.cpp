// qel_file_manifest, its line parser and the exclude list.
#include "updater/file_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "support/env/atomic_file.h"
#include "support/env/debug_log.h"
#include "support/env/files.h"
#include "support/env/line_reader.h"
#include "support/env/text_buffer.h"

namespace {

constexpr int log_area = 2;
// fget_line buffer for manifest and exclude files: 1023 characters a line.
constexpr int line_buffer_size = 1024;
// The server's hashes are this long or longer; shorter ones are reported.
constexpr size_t minimum_hash_length = 20;
// Only the start of a hash word is checked for lowercase hex digits.
constexpr int checked_hash_characters = 10;

// Every line of this header is empty or starts with '#', so parse_manifest_line skips it all when
// the file is loaded again.
const char *const manifest_header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

bool is_blank_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

bool is_lowercase_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The end of a word: NUL, blank, tab or line feed.
bool ends_word(char c)
{
    // '\n' is included so that a hash word ending the text stops before a line feed left in the
    // buffer.
    return c == '\0' || c == ' ' || c == '\t' || c == '\n';
}

const char *skip_blanks_and_tabs(const char *text)
{
    while (is_blank_or_tab(*text))
        ++text;
    return text;
}

bool hash_start_is_valid(const char *hash)
{
    // A NUL among the first characters fails the test, so nothing is read
    // past the end of a short line.
    for (int index = 0; index < checked_hash_characters; ++index) {
        if (!is_lowercase_hex_digit(hash[index]))
            return false;
    }
    return true;
}

size_t word_length(const char *word)
{
    size_t length = 0;
    // Counts characters up to the first terminator. For "abc 12 x" the result is 3.
    while (!ends_word(word[length]))
        ++length;
    return length;
}

// Two messages: what is wrong, then the line as it was given.
void report_syntax_error(const char *label, const char *trouble, const char *line)
{
    text_buffer message;
    text_append(message, "Syntax error in ");
    text_append(message, label);
    text_append(message, trouble);
    debug_report(message.text, debug_category_error, log_area);
    debug_report(line, debug_category_error, log_area);
}

void report_out_of_memory(const char *operation)
{
    text_buffer message;
    text_append(message, "Error in qel_file_manifest::");
    text_append(message, operation);
    text_append(message, ", out of memory?");
    debug_report(message.text, debug_category_resource, log_area);
}

manifest_entry *make_entry(const char *name, size_t name_length, const char *hash, size_t hash_length,
                           int32_t size)
{
    // nothrow new returns nullptr instead of throwing, so running out of memory takes the same
    // reporting path as a failed strndup.
    manifest_entry *entry = new (std::nothrow) manifest_entry;
    if (entry == nullptr)
        return nullptr;
    entry->name = strndup(name, name_length);
    entry->hash = strndup(hash, hash_length);
    entry->size = size;
    // Deleting a half-built entry is fine here: the destructor frees whichever copy succeeded, and
    // free ignores the null one.
    if (entry->name == nullptr || entry->hash == nullptr) {
        delete entry;
        return nullptr;
    }
    return entry;
}

// ---------------------------------------------------------------------------
// Saving through a temporary file

void report_short_hash(const manifest_entry *entry, size_t hash_length)
{
    char length_text[32];
    std::snprintf(length_text, sizeof length_text, "%zu", hash_length);
    text_buffer message;
    text_append(message, "Error in qel_file_manifest::save_file(), file '");
    text_append(message, entry->name);
    text_append(message, "' had short hash len of ");
    text_append(message, length_text);
    text_append(message, ".\n");
    debug_report(message.text, debug_category_error, log_area);
}

// Writes the whole manifest text; true when every write went through so far
// (stdio keeps the error flag, the final flush is checked by the caller).
bool write_manifest_text(FILE *file, const manifest_entry *entries)
{
    // stdio keeps the first write error in the stream's flag, so the writes here are not checked
    // one by one. ferror at the end catches any of them.
    std::fputs(manifest_header, file);
    for (const manifest_entry *entry = entries; entry != nullptr; entry = entry->next) {
        size_t hash_length = std::strlen(entry->hash);
        if (hash_length < minimum_hash_length)
            report_short_hash(entry, hash_length);
        // %10d pads the size to ten characters, right-aligned. For example, 4096 is written as six
        // blanks followed by 4096.
        std::fprintf(file, "%s %10d %s\n", entry->hash, (int)entry->size, entry->name);
    }
    return std::ferror(file) == 0;
}


void report_save_failure(const char *path)
{
    text_buffer message;
    text_append(message, "Error in qel_file_manifest::save_file() - unable to save file '");
    text_append(message, path);
    text_append(message, "'.");
    debug_report(message.text, debug_category_error, log_area);
}

// ---------------------------------------------------------------------------
// Index functions: items are entries, keys are names.

uint32_t entry_name_hash(const void *thing)
{
    return vesk_string_hash(static_cast<const manifest_entry *>(thing)->name);
}

uint32_t name_key_hash(const void *key)
{
    return vesk_string_hash(static_cast<const char *>(key));
}

int entry_has_name(const void *thing, const void *key)
{
    // This must agree with the two hash functions. Both hash the same name text, so an entry and
    // the key that finds it always land in the same bucket.
    return std::strcmp(static_cast<const manifest_entry *>(thing)->name, static_cast<const char *>(key)) == 0;
}

// Whether directory + "/" + name (or name alone) is a regular file. A path
// too long for the buffer cannot name a file and counts as missing rather
// than being checked cut short.
bool entry_file_is_present(const char *directory, const char *name)
{
    text_buffer path;
    if (directory != nullptr && directory[0] != '\0') {
        text_append(path, directory);
        text_append(path, "/");
    }
    text_append(path, name);
    // is_full is tested first, so a path cut short by the buffer counts as missing rather than
    // checking some other file.
    return !path.is_full() && vesk_is_regular_file(path.text) != 0;
}

} // namespace

// ---------------------------------------------------------------------------
// manifest_entry

manifest_entry::~manifest_entry()
{
    std::free(name);
    std::free(hash);
}

manifest_entry *new_manifest_entry(const char *name, const char *hash, int32_t size)
{
    if (name == nullptr || hash == nullptr)
        return nullptr;
    // strlen gives the full lengths, so make_entry copies both texts whole.
    return make_entry(name, std::strlen(name), hash, std::strlen(hash), size);
}

void free_manifest_entries(manifest_entry *first)
{
    while (first != nullptr) {
        // next must be read before delete, because the entry is gone afterwards.
        manifest_entry *next = first->next;
        delete first;
        first = next;
    }
}

// ---------------------------------------------------------------------------
// qel_file_manifest

qel_file_manifest::qel_file_manifest() : entries(nullptr), index(entry_name_hash, name_key_hash, entry_has_name)
{
}

qel_file_manifest::~qel_file_manifest()
{
    free_manifest_entries(entries);
}

void qel_file_manifest::add_to_index(manifest_entry *entry)
{
    index.add(entry);
}

int qel_file_manifest::parse_manifest_line(const char *label, const char *line, manifest_entry **entry)
{
    // With no place to store a result the function returns 0 at once. Every later return leaves
    // *entry null or set.
    if (entry == nullptr)
        return 0;
    *entry = nullptr;
    if (label == nullptr || line == nullptr)
        return 0;

    // 1. Blank lines and comments.
    const char *hash = skip_blanks_and_tabs(line);
    // Returns 1 with *entry null, so callers tell a skipped line from an entry by checking the
    // pointer.
    if (*hash == '\0' || *hash == '#')
        return 1;

    // 2. The hash word starts with ten lowercase hex digits.
    if (!hash_start_is_valid(hash)) {
        report_syntax_error(label, " - bad or missing hash field for line:", line);
        return 0;
    }

    // 3. The size word.
    size_t hash_length = word_length(hash);
    const char *size_word = next_arg(hash);
    int32_t size = 0;
    if (size_word == nullptr || !parse_int_word(size_word, &size)) {
        report_syntax_error(label, " - bad or missing file size for line:", line);
        return 0;
    }

    // 4. The name: the rest of the line, inner and trailing blanks included.
    const char *name = next_arg(size_word);
    if (name == nullptr) {
        report_syntax_error(label, " - missing file name for line:", line);
        return 0;
    }

    // 5. The entry.
    *entry = make_entry(name, std::strlen(name), hash, hash_length, size);
    if (*entry == nullptr) {
        report_out_of_memory("parse_manifest_line()");
        return 0;
    }
    return 1;
}

int qel_file_manifest::load_file(const char *path)
{
    if (path == nullptr)
        return -1;
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;

    // Entries go after any already held, in file order.
    manifest_entry **tail = &entries;
    while (*tail != nullptr)
        tail = &(*tail)->next;

    int count = 0;
    char line[line_buffer_size];
    while (fget_line(file, line, sizeof line) > 0) {
        manifest_entry *entry = nullptr;
        // On a syntax error, the entries already linked and indexed before this line are kept, and
        // -1 is returned.
        if (!parse_manifest_line("file manifest", line, &entry)) {
            count = -1;
            break;
        }
        // Blank and comment lines are not counted.
        if (entry == nullptr)
            continue;
        *tail = entry;
        tail = &entry->next;
        add_to_index(entry);
        ++count;
    }
    std::fclose(file);
    return count;
}

int qel_file_manifest::save_file(const char *path) const
{
    if (path == nullptr) {
        report_save_failure(path);
        return 0;
    }
    // begin supplies the stream to write. If the stream is missing or a write fails, the condition
    // short-circuits and commit is never called.
    vesk_atomic_file replacement;
    FILE *file = replacement.begin(path);
    if (file == nullptr || !write_manifest_text(file, entries) || !replacement.commit()) {
        report_save_failure(path);
        return 0;
    }
    return 1;
}

manifest_entry *qel_file_manifest::find(const char *name) const
{
    if (name == nullptr)
        return nullptr;
    // Looks up the index, not the list, so finding an entry does not depend on where it sits in
    // the list.
    return static_cast<manifest_entry *>(index.find(name));
}

void qel_file_manifest::update_entry(const char *name, const char *hash, int32_t size)
{
    if (name == nullptr || hash == nullptr)
        return;
    manifest_entry *entry = find(name);
    if (entry != nullptr) {
        // Copy before freeing: hash may be the entry's own text.
        char *new_hash = strdup(hash);
        if (new_hash == nullptr) {
            report_out_of_memory("update_entry()");
            return;
        }
        // The name is unchanged, so the entry's place in the index stays valid and needs no
        // update.
        std::free(entry->hash);
        entry->hash = new_hash;
        entry->size = size;
        return;
    }
    entry = new_manifest_entry(name, hash, size);
    if (entry == nullptr) {
        report_out_of_memory("update_entry()");
        return;
    }
    // New entries go to the front, so the next save writes them before the entries that were
    // loaded.
    entry->next = entries;
    entries = entry;
    add_to_index(entry);
}

int qel_file_manifest::prune_missing(const char *directory)
{
    int kept = 0;
    // link points at the pointer that holds the current entry, so an entry can be removed without
    // tracking the one before it.
    manifest_entry **link = &entries;
    while (*link != nullptr) {
        manifest_entry *entry = *link;
        if (entry_file_is_present(directory, entry->name)) {
            ++kept;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        index.remove(entry);
        delete entry;
    }
    return kept;
}

// ---------------------------------------------------------------------------
// file_exclude_list

file_exclude_list::~file_exclude_list()
{
    // The list owns the strdup copies, so each one is freed here.
    for (int index = 0; index < names.count; ++index)
        std::free(names.storage[index]);
}

int file_exclude_list::load_exclude_file(const char *path, updater_status_callback status_callback,
                                         void *user_data, int verbose)
{
    if (path == nullptr)
        return -1;
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;

    int count = 0;
    char line[line_buffer_size];
    while (fget_line(file, line, sizeof line) > 0) {
        const char *name = skip_blanks_and_tabs(line);
        if (*name == '\0' || *name == '#')
            continue;
        // The copy keeps everything after the leading blanks and tabs, trailing blanks included,
        // so is_excluded must match them exactly.
        char *copy = strdup(name);
        if (copy == nullptr) {
            debug_report("Error in file_exclude_list::load_exclude_file(), out of memory?",
                         debug_category_resource, log_area);
            // When memory runs out, reading stops. The names copied so far stay, count reflects
            // them, and the verbose message is still sent.
            break;
        }
        names.append(copy);
        ++count;
    }
    std::fclose(file);

    if (verbose && status_callback != nullptr) {
        text_buffer message;
        char count_text[80];
        // The fixed text is short enough that the count fits within the 80 bytes. The path is
        // appended separately through text_append.
        std::snprintf(count_text, sizeof count_text, "Loaded %d entries from current exclude manifest file '",
                      count);
        text_append(message, count_text);
        text_append(message, path);
        text_append(message, "'.");
        status_callback(user_data, message.text);
    }
    return count;
}

int file_exclude_list::is_excluded(const char *name) const
{
    if (name == nullptr)
        return 0;
    // This is a linear scan that returns at the first match, so duplicate names do no harm.
    for (int index = 0; index < names.count; ++index) {
        if (std::strcmp(static_cast<const char *>(names.storage[index]), name) == 0)
            return 1;
    }
    return 0;
}
