// The file manifest: the line parser, the file's exact bytes and read-back,
// the name index, update order, pruning, the save that never harms the old
// file, and the exclude list.
#include "common/scratch.h"

#include "updater/file_manifest.h"

#include "support/env/debug_log.h"

#include <cstdint>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;
using test::write_file;

// save_file writes these exact five lines before the entries; the save tests compare the whole
// file byte for byte.
const std::string header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// Forty lowercase hex digits, as the server's hashes look.
const std::string hash_a = "0123456789abcdef0123456789abcdef01234567";
const std::string hash_b = "fedcba9876543210fedcba9876543210fedcba98";
const std::string hash_c = "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd";

// A plain copy of an entry's hash, size and name, so that whole lists compare with EXPECT_EQ; the
// operator<< below prints it in failure messages.
struct entry_fields {
    std::string hash;
    int32_t size;
    std::string name;

    bool operator==(const entry_fields &other) const
    {
        return hash == other.hash && size == other.size && name == other.name;
    }
};

std::ostream &operator<<(std::ostream &out, const entry_fields &fields)
{
    return out << "{'" << fields.hash << "', " << fields.size << ", '" << fields.name << "'}";
}

// The entries of a manifest in list order.
std::vector<entry_fields> entries_of(const qel_file_manifest &manifest)
{
    // Walks the next pointers from first_entry; this is also the order in which save_file writes
    // the entries.
    std::vector<entry_fields> fields;
    for (const manifest_entry *entry = manifest.first_entry(); entry != nullptr; entry = entry->next)
        fields.push_back({entry->hash, entry->size, entry->name});
    return fields;
}

std::vector<std::string> names_of(const qel_file_manifest &manifest)
{
    std::vector<std::string> names;
    for (const entry_fields &fields : entries_of(manifest))
        names.push_back(fields.name);
    return names;
}

// The two messages of a syntax error, as they appear in the log.
std::string syntax_error_log(const std::string &label, const std::string &trouble, const std::string &line)
{
    // The label, the trouble and the offending line, laid out as they reach the log.
    return "Syntax error in " + label + " - " + trouble + " for line:\n" + line + "\n";
}

std::string save_failure_log(const std::string &path)
{
    return "Error in qel_file_manifest::save_file() - unable to save file '" + path + "'.\n";
}

bool exists_on_disk(const std::string &path)
{
    // lstat does not follow symbolic links, so a link, dangling or not, counts as existing.
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

ino_t inode_of(const std::string &path)
{
    struct stat status;
    // stat follows links; 0 stands for a missing file. Comparing inodes shows whether a save
    // replaced the file or rewrote it.
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Every test gets a scratch directory and a log file of its own outside it;
// the log level and working directory are restored afterwards.
class FileManifest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        ASSERT_FALSE(log_dir.path().empty());
        log_path = log_dir / "log.txt";
        saved_debug_level = debug_level;
        // Level 1 keeps the open's own trace line out of the log, so a test can expect "" when
        // nothing was reported.
        debug_level = 1;
        char directory[4096];
        ASSERT_NE(nullptr, getcwd(directory, sizeof directory));
        // Saved because some tests chdir into the scratch directory.
        saved_cwd = directory;
        restart_log();
    }

    void TearDown() override
    {
        // The log is closed before the level is put back.
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        debug_level = saved_debug_level;
        // Later tests resolve relative paths from the original directory again.
        EXPECT_EQ(0, chdir(saved_cwd.c_str()));
    }

    // Empties the log and opens it again (at level 1, so that the open's own
    // trace line does not appear).
    void restart_log()
    {
        // The log must be closed first, because a new name is refused while a log is open.
        if (vesk_client_debug_logfile_is_open())
            vesk_client_debug_logfile_close();
        write_file(log_path, "");
        vesk_client_set_debug_logfile_name(log_path.c_str());
        // Opening at once means the log file exists before the code under test runs, so log_text
        // reads "" when nothing was reported.
        vesk_client_try_open_debug_logfile();
    }

    std::string log_text() { return read_file(log_path); }
    std::string path(const std::string &name) { return scratch / name; }

    // The log lives in log_dir, apart from scratch, so tests that make scratch read-only or chdir
    // into it leave the log writable.
    scratch_dir scratch;
    scratch_dir log_dir;
    std::string log_path;
    std::string saved_cwd;
    int saved_debug_level = 1;
};

// ---------------------------------------------------------------------------
// parse_manifest_line

struct parse_case {
    const char *title;
    std::string line;
    int result;
    bool has_entry;
    // Zero-initialised and ignored when has_entry is false.
    entry_fields expected;  // when has_entry
    const char *trouble;    // the syntax error's text, or nullptr
};

TEST_F(FileManifest, ParseManifestLineTable)
{
    // 3000 characters: the parser itself keeps whole names of this length; only load_file cuts
    // lines at 1023 characters.
    const std::string long_name(3000, 'n');
    // The rules these rows trace: blanks and tabs before a record or a "#" are skipped, but a
    // leading line feed is not. The hash field needs ten lowercase hex digits first, then takes
    // any non-blank characters. The size is read with an optional sign, stops at the first
    // non-digit, and is clamped at INT32_MAX. The name is the rest of the line, inner and trailing
    // blanks and a carriage return included. Blanks, tabs and line feeds all separate fields.
    const std::vector<parse_case> cases = {
        {"empty line", "", 1, false, {}, nullptr},
        {"blanks and tabs only", " \t  \t", 1, false, {}, nullptr},
        {"comment", "# comment " + hash_a + " 5 name", 1, false, {}, nullptr},
        {"indented comment", " \t #", 1, false, {}, nullptr},
        {"one-word name", hash_a + " 123456 client", 1, true, {hash_a, 123456, "client"}, nullptr},
        {"as written by save", hash_a + "     123456 client", 1, true, {hash_a, 123456, "client"}, nullptr},
        {"indented record", " \t " + hash_a + " 7 x", 1, true, {hash_a, 7, "x"}, nullptr},
        {"tabs between fields", hash_a + "\t8\t\tname", 1, true, {hash_a, 8, "name"}, nullptr},
        {"line feeds between fields", hash_a + "\n9\nname", 1, true, {hash_a, 9, "name"}, nullptr},
        {"name with inner blanks", hash_a + " 1 my file", 1, true, {hash_a, 1, "my file"}, nullptr},
        {"trailing blanks stay in the name", hash_a + " 1 name \t ", 1, true, {hash_a, 1, "name \t "}, nullptr},
        {"name with directory part", hash_a + " 2 dir/sub file", 1, true, {hash_a, 2, "dir/sub file"}, nullptr},
        {"carriage return stays in the name", hash_a + " 3 name\r", 1, true, {hash_a, 3, "name\r"}, nullptr},
        {"long name", hash_a + " 4 " + long_name, 1, true, {hash_a, 4, long_name}, nullptr},
        {"hash of exactly ten digits", "0123456789 5 n", 1, true, {"0123456789", 5, "n"}, nullptr},
        {"ten digits then capitals", "0123456789ABC 5 n", 1, true, {"0123456789ABC", 5, "n"}, nullptr},
        {"ten digits then anything", "abcdef0123#!/ 5 n", 1, true, {"abcdef0123#!/", 5, "n"}, nullptr},
        {"size -5", hash_a + " -5 n", 1, true, {hash_a, -5, "n"}, nullptr},
        {"size +7", hash_a + " +7 n", 1, true, {hash_a, 7, "n"}, nullptr},
        {"size with trailing letters", hash_a + " 12abc n", 1, true, {hash_a, 12, "n"}, nullptr},
        {"size 0", hash_a + " 0 n", 1, true, {hash_a, 0, "n"}, nullptr},
        {"largest size", hash_a + " 2147483647 n", 1, true, {hash_a, INT32_MAX, "n"}, nullptr},
        {"size beyond 32 bits", hash_a + " 99999999999 n", 1, true, {hash_a, INT32_MAX, "n"}, nullptr},
        {"nine digits then g", "012345678g" + hash_a + " 5 n", 0, false, {}, "bad or missing hash field"},
        {"capital among the first ten", "0123A56789" + hash_a + " 5 n", 0, false, {}, "bad or missing hash field"},
        {"hash shorter than ten", "abcdef 5 n", 0, false, {}, "bad or missing hash field"},
        {"hash word of nine digits", "012345678", 0, false, {}, "bad or missing hash field"},
        {"size first", "5 " + hash_a + " n", 0, false, {}, "bad or missing hash field"},
        {"leading line feed", "\n" + hash_a + " 5 n", 0, false, {}, "bad or missing hash field"},
        {"hash only", hash_a, 0, false, {}, "bad or missing file size"},
        {"hash and blanks", hash_a + "  \t ", 0, false, {}, "bad or missing file size"},
        {"size x", hash_a + " x n", 0, false, {}, "bad or missing file size"},
        {"size -x", hash_a + " -x n", 0, false, {}, "bad or missing file size"},
        {"size - alone", hash_a + " - n", 0, false, {}, "bad or missing file size"},
        {"line ends after the size", hash_a + " 5", 0, false, {}, "missing file name"},
        {"only blanks after the size", hash_a + " 5 \t ", 0, false, {}, "missing file name"},
    };
    for (const parse_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        // A fresh, empty log per row, so each row's messages are checked alone.
        restart_log();
        manifest_entry sentinel;
        // The pointer starts non-null, so rows without a record show that the parser sets it to
        // null instead of leaving it.
        manifest_entry *entry = &sentinel;  // must be overwritten
        int result = qel_file_manifest::parse_manifest_line("downloaded data", test_case.line.c_str(), &entry);
        EXPECT_EQ(test_case.result, result);
        ASSERT_EQ(test_case.has_entry, entry != nullptr);
        if (entry != nullptr) {
            EXPECT_EQ(test_case.expected, (entry_fields{entry->hash, entry->size, entry->name}));
            // The returned entry is not linked to anything.
            EXPECT_EQ(nullptr, entry->next);
            // The caller owns an entry the parser returns.
            delete entry;
        }
        std::string expected_log =
            test_case.trouble ? syntax_error_log("downloaded data", test_case.trouble, test_case.line) : "";
        EXPECT_EQ(expected_log, log_text());
    }
}

TEST_F(FileManifest, ParseManifestLineNamesTheGivenLabel)
{
    manifest_entry *entry = nullptr;
    std::string line = hash_a + " x n";
    // The message names the label passed in, not a fixed one.
    EXPECT_EQ(0, qel_file_manifest::parse_manifest_line("file manifest", line.c_str(), &entry));
    EXPECT_EQ(syntax_error_log("file manifest", "bad or missing file size", line), log_text());
}

TEST_F(FileManifest, ParseManifestLineRefusesMissingArguments)
{
    manifest_entry *entry = nullptr;
    std::string line = hash_a + " 5 n";
    // A null output pointer, null line or null label each give 0; entry stays null in the latter
    // two.
    EXPECT_EQ(0, qel_file_manifest::parse_manifest_line("file manifest", line.c_str(), nullptr));
    EXPECT_EQ(0, qel_file_manifest::parse_manifest_line("file manifest", nullptr, &entry));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(0, qel_file_manifest::parse_manifest_line(nullptr, line.c_str(), &entry));
    EXPECT_EQ(nullptr, entry);
}

// ---------------------------------------------------------------------------
// save_file: the exact bytes

struct save_case {
    const char *title;
    // update_entry puts a new name first, so giving the entries in reverse builds a list in the
    // order written here.
    std::vector<entry_fields> entries;  // given to update_entry in reverse, so the list has this order
    std::string body;                   // what follows the header
};

TEST_F(FileManifest, SaveWritesTheExactBytes)
{
    // Each line is the hash, a blank, the size right-aligned in ten columns, a blank, the name and
    // a line feed; size 0 becomes "         0". INT32_MIN needs eleven characters, so the field
    // grows and nothing is cut. The name is written unchanged, trailing blank included.
    const std::vector<save_case> cases = {
        {"no entries", {}, ""},
        {"one entry", {{hash_a, 123456, "client"}}, hash_a + "     123456 client\n"},
        {"size zero", {{hash_a, 0, "z"}}, hash_a + "          0 z\n"},
        {"negative size", {{hash_a, -5, "n"}}, hash_a + "         -5 n\n"},
        {"ten-digit size", {{hash_a, 1234567890, "t"}}, hash_a + " 1234567890 t\n"},
        {"wider than the field", {{hash_a, INT32_MIN, "w"}}, hash_a + " -2147483648 w\n"},
        {"name with blanks", {{hash_a, 1, "my file "}}, hash_a + "          1 my file \n"},
        {"list order",
         {{hash_a, 1, "first"}, {hash_b, 22, "dir/second"}, {hash_c, 333, "third"}},
         hash_a + "          1 first\n" + hash_b + "         22 dir/second\n" + hash_c + "        333 third\n"},
    };
    for (const save_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        restart_log();
        qel_file_manifest manifest;
        for (auto fields = test_case.entries.rbegin(); fields != test_case.entries.rend(); ++fields)
            manifest.update_entry(fields->name.c_str(), fields->hash.c_str(), fields->size);
        // The list must have the table's order before the save, or a wrong body would be blamed on
        // save_file.
        ASSERT_EQ(test_case.entries, entries_of(manifest));
        std::string file = path("update_manifest.lst");
        EXPECT_EQ(1, manifest.save_file(file.c_str()));
        EXPECT_EQ(header + test_case.body, read_file(file));
        // A successful save leaves no temporary file behind.
        EXPECT_FALSE(exists_on_disk(file + ".tmp"));
        // A successful save writes nothing to the log.
        EXPECT_EQ("", log_text());
    }
}

TEST_F(FileManifest, SaveThenLoadGivesTheSameEntries)
{
    // Names with double and trailing blanks, a hash longer than 40 characters, and both size
    // extremes all survive a save and a load unchanged.
    const std::vector<std::vector<entry_fields>> manifests = {
        {{hash_a, 123456, "client"}},
        {{hash_a, 1, "my file"}, {hash_b, -5, "name with  two  blanks"}, {hash_c, INT32_MAX, "dir/sub/x"}},
        {{hash_a + "ABC", 0, "trailing blanks  "}, {"0123456789" + hash_b, INT32_MIN, "a"}},
    };
    for (const std::vector<entry_fields> &entries : manifests) {
        SCOPED_TRACE(testing::PrintToString(entries));
        qel_file_manifest saved;
        for (auto fields = entries.rbegin(); fields != entries.rend(); ++fields)
            saved.update_entry(fields->name.c_str(), fields->hash.c_str(), fields->size);
        std::string file = path("update_manifest.lst");
        ASSERT_EQ(1, saved.save_file(file.c_str()));

        qel_file_manifest loaded;
        // load_file returns the number of entries it read.
        EXPECT_EQ((int)entries.size(), loaded.load_file(file.c_str()));
        EXPECT_EQ(entries, entries_of(loaded));
        for (const entry_fields &fields : entries) {
            // find also reaches entries that came in through load_file, not only through
            // update_entry.
            const manifest_entry *found = loaded.find(fields.name.c_str());
            ASSERT_NE(nullptr, found) << fields.name;
            EXPECT_EQ(fields, (entry_fields{found->hash, found->size, found->name}));
        }
    }
}

struct short_hash_case {
    std::string hash;
    bool reported;
};

TEST_F(FileManifest, SaveReportsShortHashesAndWritesThemAnyway)
{
    // Hashes shorter than 20 characters are reported, 20 and longer are not; every hash, even an
    // empty one, is written all the same.
    const std::vector<short_hash_case> cases = {
        {"", true},
        {"0123456789", true},
        {"0123456789abcdefabc", true},    // 19
        {"0123456789abcdefabcd", false},  // 20
        {hash_a, false},
    };
    for (const short_hash_case &test_case : cases) {
        SCOPED_TRACE(test_case.hash);
        restart_log();
        qel_file_manifest manifest;
        manifest.update_entry("short one", test_case.hash.c_str(), 42);
        std::string file = path("update_manifest.lst");
        EXPECT_EQ(1, manifest.save_file(file.c_str()));
        EXPECT_EQ(header + test_case.hash + "         42 short one\n", read_file(file));
        // The message carries its own line end, and the log adds one more.
        std::string expected = test_case.reported ? "Error in qel_file_manifest::save_file(), file 'short one' had "
                                                    "short hash len of " +
                                                        std::to_string(test_case.hash.size()) + ".\n\n"
                                                  : "";
        EXPECT_EQ(expected, log_text());
    }
}

// ---------------------------------------------------------------------------
// load_file

struct load_case {
    const char *title;
    std::string content;
    int result;
    std::vector<entry_fields> entries;
    std::string log;
};

TEST_F(FileManifest, LoadFileTable)
{
    // The hash, a blank, the size and a blank: 44 characters before the name.
    const std::string prefix = hash_a + " 1 ";
    // A line of 1100 characters: the first 1023 make the entry, the rest of
    // that line is dropped and the next line is read as usual.
    const std::string long_name(1100 - prefix.size(), 'q');
    // 1023 - 44 = 979 name characters survive; the other 1100 - 1023 = 77 characters of that line
    // are dropped.
    const std::string kept_name = long_name.substr(0, 1023 - prefix.size());
    // The tenth character, "g", is not a hex digit.
    const std::string bad_line = "012345678g 5 broken";
    // Line feeds, carriage returns, CR LF pairs and NUL all end a line, and none of them stays in
    // the name. A syntax error returns -1 and stops the load: entries before the bad line are
    // kept, lines after it are not read.
    const std::vector<load_case> cases = {
        {"empty file", "", 0, {}, ""},
        {"only comments and blank lines", header + "  # indented\n\t\n\n#" + hash_a + " 5 n\n", 0, {}, ""},
        {"as saved", header + hash_a + "     123456 client\n", 1, {{hash_a, 123456, "client"}}, ""},
        {"file order",
         hash_b + " 2 b\n" + hash_a + " 1 a\n" + hash_c + " 3 c\n",
         3,
         {{hash_b, 2, "b"}, {hash_a, 1, "a"}, {hash_c, 3, "c"}},
         ""},
        {"indented records and comments between",
         "\t" + hash_a + " 1 a\n   # note\n  " + hash_b + " 2 b\n",
         2,
         {{hash_a, 1, "a"}, {hash_b, 2, "b"}},
         ""},
        {"CR LF line ends", hash_a + " 1 a\r\n" + hash_b + " 2 b c\r\n", 2, {{hash_a, 1, "a"}, {hash_b, 2, "b c"}}, ""},
        {"CR line ends", hash_a + " 1 a\r" + hash_b + " 2 b\r", 2, {{hash_a, 1, "a"}, {hash_b, 2, "b"}}, ""},
        {"last line without line feed", hash_a + " 1 a\n" + hash_b + " 2 b", 2, {{hash_a, 1, "a"}, {hash_b, 2, "b"}}, ""},
        {"NUL ends a line", hash_a + " 1 a" + std::string(1, '\0') + "# rest\n", 1, {{hash_a, 1, "a"}}, ""},
        {"line over 1023 characters",
         prefix + long_name + "\n" + hash_b + " 2 b\n",
         2,
         {{hash_a, 1, kept_name}, {hash_b, 2, "b"}},
         "Warning in fget_line(), string overflow.  String was:\n" + prefix + kept_name + "\n"},
        {"syntax error keeps the entries before it",
         hash_a + " 1 a\n" + bad_line + "\n" + hash_b + " 2 b\n",
         -1,
         {{hash_a, 1, "a"}},
         syntax_error_log("file manifest", "bad or missing hash field", bad_line)},
        {"syntax error in the first record", hash_a + " x a\n" + hash_b + " 2 b\n", -1, {},
         syntax_error_log("file manifest", "bad or missing file size", hash_a + " x a")},
        {"record without a name", hash_a + " 5\n", -1, {}, syntax_error_log("file manifest", "missing file name", hash_a + " 5")},
    };
    for (const load_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        restart_log();
        std::string file = path("update_manifest.lst");
        write_file(file, test_case.content);
        qel_file_manifest manifest;
        EXPECT_EQ(test_case.result, manifest.load_file(file.c_str()));
        EXPECT_EQ(test_case.entries, entries_of(manifest));
        for (const entry_fields &fields : test_case.entries)
            EXPECT_NE(nullptr, manifest.find(fields.name.c_str())) << fields.name;
        EXPECT_EQ(test_case.log, log_text());
    }
}

TEST_F(FileManifest, LoadOfAMissingFileChangesNothing)
{
    qel_file_manifest manifest;
    manifest.update_entry("kept", hash_a.c_str(), 3);
    // A missing file or a null path gives -1, logs nothing and keeps the entries already held.
    EXPECT_EQ(-1, manifest.load_file(path("no such file").c_str()));
    EXPECT_EQ(-1, manifest.load_file(nullptr));
    EXPECT_EQ((std::vector<entry_fields>{{hash_a, 3, "kept"}}), entries_of(manifest));
    EXPECT_EQ("", log_text());
}

TEST_F(FileManifest, LoadAppendsAfterEntriesAlreadyHeld)
{
    std::string file = path("update_manifest.lst");
    write_file(file, hash_b + " 2 b\n" + hash_c + " 3 c\n");
    qel_file_manifest manifest;
    manifest.update_entry("a", hash_a.c_str(), 1);
    // Loaded entries go after those already in the list, whereas update_entry puts a new name
    // first.
    EXPECT_EQ(2, manifest.load_file(file.c_str()));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names_of(manifest));
    EXPECT_NE(nullptr, manifest.find("c"));
}

// ---------------------------------------------------------------------------
// find and update_entry

TEST_F(FileManifest, FindMatchesWholeNamesExactly)
{
    qel_file_manifest manifest;
    manifest.update_entry("client", hash_a.c_str(), 1);
    manifest.update_entry("my file", hash_b.c_str(), 2);
    manifest.update_entry("dir/client", hash_c.c_str(), 3);
    const std::vector<std::pair<std::string, int32_t>> found = {{"client", 1}, {"my file", 2}, {"dir/client", 3}};
    for (const auto &[name, size] : found) {
        const manifest_entry *entry = manifest.find(name.c_str());
        ASSERT_NE(nullptr, entry) << name;
        EXPECT_EQ(size, entry->size) << name;
    }
    // Matching is exact and case-sensitive, with no trimming and no prefix match; an empty or null
    // name finds nothing.
    for (const char *name : {"Client", "CLIENT", "clien", "client ", " client", "my", "my file ", "", "dir/"})
        EXPECT_EQ(nullptr, manifest.find(name)) << name;
    EXPECT_EQ(nullptr, manifest.find(nullptr));
}

TEST_F(FileManifest, FindUsesTheIndexBeyondItsFirstSize)
{
    // Enough entries to make the index grow several times.
    const int count = 2000;
    qel_file_manifest manifest;
    for (int number = 0; number < count; ++number)
        manifest.update_entry(("file " + std::to_string(number)).c_str(), hash_a.c_str(), number);
    for (int number = 0; number < count; ++number) {
        const manifest_entry *entry = manifest.find(("file " + std::to_string(number)).c_str());
        ASSERT_NE(nullptr, entry) << number;
        EXPECT_EQ(number, entry->size);
    }
    // One past the last name added finds nothing.
    EXPECT_EQ(nullptr, manifest.find(("file " + std::to_string(count)).c_str()));
    // 2000 calls with 2000 different names give exactly 2000 entries.
    EXPECT_EQ((size_t)count, entries_of(manifest).size());
}

TEST_F(FileManifest, UpdateEntryKeepsThePlaceOfKnownNamesAndPutsNewOnesFirst)
{
    std::string file = path("update_manifest.lst");
    write_file(file, header + hash_a + " 1 a\n" + hash_b + " 2 b\n" + hash_c + " 3 c\n");
    qel_file_manifest manifest;
    ASSERT_EQ(3, manifest.load_file(file.c_str()));

    // Trace: after the load the list is a, b, c. "b" is known and changes in place; "new one" and
    // then "newest" go to the front; "a" changes in place; the second "new one" changes that entry
    // in place to size 40. The result is newest, new one, a, b, c, as expected below.
    manifest.update_entry("b", hash_c.c_str(), 20);
    manifest.update_entry("new one", hash_a.c_str(), 4);
    manifest.update_entry("newest", hash_b.c_str(), 5);
    manifest.update_entry("a", hash_b.c_str(), 10);
    manifest.update_entry("new one", hash_c.c_str(), 40);

    const std::vector<entry_fields> expected = {
        {hash_b, 5, "newest"}, {hash_c, 40, "new one"}, {hash_b, 10, "a"}, {hash_c, 20, "b"}, {hash_c, 3, "c"},
    };
    EXPECT_EQ(expected, entries_of(manifest));
    for (const entry_fields &fields : expected) {
        const manifest_entry *entry = manifest.find(fields.name.c_str());
        ASSERT_NE(nullptr, entry) << fields.name;
        EXPECT_EQ(fields, (entry_fields{entry->hash, entry->size, entry->name}));
    }
    // The saved lines follow the same list order.
    ASSERT_EQ(1, manifest.save_file(file.c_str()));
    EXPECT_EQ(header + hash_b + "          5 newest\n" + hash_c + "         40 new one\n" + hash_b +
                  "         10 a\n" + hash_c + "         20 b\n" + hash_c + "          3 c\n",
              read_file(file));
}

TEST_F(FileManifest, UpdateEntryWithItsOwnHashText)
{
    qel_file_manifest manifest;
    manifest.update_entry("a", hash_a.c_str(), 1);
    manifest_entry *entry = manifest.find("a");
    ASSERT_NE(nullptr, entry);
    // The name and hash passed are the entry's own texts; the result must still hold the same name
    // and hash with the new size.
    manifest.update_entry(entry->name, entry->hash, 9);
    EXPECT_EQ((std::vector<entry_fields>{{hash_a, 9, "a"}}), entries_of(manifest));
}

TEST_F(FileManifest, UpdateEntryIgnoresMissingTexts)
{
    qel_file_manifest manifest;
    // A null name or a null hash is ignored: no entry is made and find still fails.
    manifest.update_entry(nullptr, hash_a.c_str(), 1);
    manifest.update_entry("a", nullptr, 1);
    EXPECT_EQ(nullptr, manifest.first_entry());
    EXPECT_EQ(nullptr, manifest.find("a"));
}

// ---------------------------------------------------------------------------
// prune_missing

TEST_F(FileManifest, PruneMissingKeepsOnlyRegularFiles)
{
    std::string managed = path("executables");
    ASSERT_EQ(0, mkdir(managed.c_str(), 0700));
    // A directory, a subdirectory holding a file, a regular file, a file outside the managed
    // directory, a link to the file and a link to nothing.
    ASSERT_EQ(0, mkdir((managed + "/a directory").c_str(), 0700));
    ASSERT_EQ(0, mkdir((managed + "/sub").c_str(), 0700));
    write_file(managed + "/present", "x");
    write_file(managed + "/sub/inner file", "x");
    write_file(path("outside"), "x");
    ASSERT_EQ(0, symlink("present", (managed + "/link to file").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (managed + "/dangling link").c_str()));

    // List order: the reverse of the update calls.
    const std::vector<std::pair<std::string, bool>> entries = {
        {"missing", false},   {"present", true},        {"a directory", false}, {"sub/inner file", true},
        {"sub", false},       {"link to file", true},   {"dangling link", false}, {"sub/missing", false},
        {"../outside", true}, {"Present", false},
    };
    qel_file_manifest manifest;
    for (auto fields = entries.rbegin(); fields != entries.rend(); ++fields)
        manifest.update_entry(fields->first.c_str(), hash_a.c_str(), 1);

    std::vector<std::string> kept;
    for (const auto &[name, present] : entries) {
        if (present)
            kept.push_back(name);
    }
    // prune_missing returns the number of entries left.
    EXPECT_EQ((int)kept.size(), manifest.prune_missing(managed.c_str()));
    // Survivors keep their order.
    EXPECT_EQ(kept, names_of(manifest));
    for (const auto &[name, present] : entries)
        EXPECT_EQ(present, manifest.find(name.c_str()) != nullptr) << name;

    // Nothing more goes on a second pass, and the list still saves whole.
    EXPECT_EQ((int)kept.size(), manifest.prune_missing(managed.c_str()));
    // The pruned list still saves and loads back as the same names.
    ASSERT_EQ(1, manifest.save_file(path("saved.lst").c_str()));
    qel_file_manifest reloaded;
    EXPECT_EQ((int)kept.size(), reloaded.load_file(path("saved.lst").c_str()));
    EXPECT_EQ(kept, names_of(reloaded));
}

TEST_F(FileManifest, PruneMissingWithAnEmptyDirectoryUsesTheNamesAlone)
{
    // With an empty directory the names are checked as they stand, so relative ones resolve from
    // the working directory.
    ASSERT_EQ(0, chdir(scratch.path().c_str()));
    write_file(path("here"), "x");
    qel_file_manifest manifest;
    manifest.update_entry("gone", hash_a.c_str(), 1);
    manifest.update_entry("here", hash_a.c_str(), 1);
    manifest.update_entry(path("here").c_str(), hash_a.c_str(), 1);
    EXPECT_EQ(2, manifest.prune_missing(""));
    // "gone" is dropped; the absolute name was added last, so it comes first.
    EXPECT_EQ((std::vector<std::string>{path("here"), "here"}), names_of(manifest));
}

TEST_F(FileManifest, PruneMissingOfEverythingLeavesAnEmptyManifest)
{
    qel_file_manifest manifest;
    for (const char *name : {"x", "y", "z"})
        manifest.update_entry(name, hash_a.c_str(), 1);
    // Nothing exists in scratch, so all three go and 0 is returned.
    EXPECT_EQ(0, manifest.prune_missing(scratch.path().c_str()));
    EXPECT_EQ(nullptr, manifest.first_entry());
    EXPECT_EQ(nullptr, manifest.find("y"));
    // After pruning everything the manifest works as a new one: the name is added again as a
    // single entry.
    manifest.update_entry("y", hash_b.c_str(), 2);
    EXPECT_EQ((std::vector<entry_fields>{{hash_b, 2, "y"}}), entries_of(manifest));
}

// ---------------------------------------------------------------------------
// save_file never harms the old file

class FileManifestSave : public FileManifest {
protected:
    void SetUp() override
    {
        FileManifest::SetUp();
        file = path("update_manifest.lst");
        // Every save test starts from this old file on disk and a manifest holding one different
        // entry.
        old_content = header + hash_c + "          1 old entry\n";
        write_file(file, old_content);
        manifest.update_entry("new entry", hash_a.c_str(), 2);
        new_content = header + hash_a + "          2 new entry\n";
        // Empties the log again, so only what save_file reports is checked.
        restart_log();
    }

    std::string file;
    std::string old_content;
    std::string new_content;
    qel_file_manifest manifest;
};

TEST_F(FileManifestSave, ReplacesTheOldFileWithANewOne)
{
    // A second name for the old file still shows the old bytes: the save
    // wrote a new file and renamed it, rather than rewriting in place.
    ASSERT_EQ(0, link(file.c_str(), path("old name").c_str()));
    ino_t old_inode = inode_of(file);

    EXPECT_EQ(1, manifest.save_file(file.c_str()));
    EXPECT_EQ(new_content, read_file(file));
    EXPECT_EQ(old_content, read_file(path("old name")));
    // A new inode at the old path: the file was replaced, not rewritten.
    EXPECT_NE(old_inode, inode_of(file));
    EXPECT_FALSE(exists_on_disk(file + ".tmp"));
    EXPECT_EQ("", log_text());
}

TEST_F(FileManifestSave, ReplacesALeftoverTemporaryFile)
{
    // A leftover temporary file of 10000 bytes, longer than the new content: the result holds only
    // the new bytes, so the leftover was not just partly overwritten.
    write_file(file + ".tmp", std::string(10000, 'z'));
    EXPECT_EQ(1, manifest.save_file(file.c_str()));
    EXPECT_EQ(new_content, read_file(file));
    EXPECT_FALSE(exists_on_disk(file + ".tmp"));
}

TEST_F(FileManifestSave, DoesNotWriteThroughALeftoverLink)
{
    std::string victim = path("victim");
    write_file(victim, "keep me");
    // The temporary name is a link to another file; that file keeps its text, so the save does not
    // write through the link.
    ASSERT_EQ(0, symlink(victim.c_str(), (file + ".tmp").c_str()));
    EXPECT_EQ(1, manifest.save_file(file.c_str()));
    EXPECT_EQ(new_content, read_file(file));
    EXPECT_EQ("keep me", read_file(victim));
    EXPECT_FALSE(exists_on_disk(file + ".tmp"));
}

TEST_F(FileManifestSave, CreatesAFileThatDidNotExist)
{
    std::string fresh = path("fresh.lst");
    EXPECT_EQ(1, manifest.save_file(fresh.c_str()));
    EXPECT_EQ(new_content, read_file(fresh));
    EXPECT_FALSE(exists_on_disk(fresh + ".tmp"));
}

TEST_F(FileManifestSave, RelativePathInTheWorkingDirectory)
{
    ASSERT_EQ(0, chdir(scratch.path().c_str()));
    // A relative path: the temporary file and the rename work in the working directory.
    EXPECT_EQ(1, manifest.save_file("update_manifest.lst"));
    EXPECT_EQ(new_content, read_file(file));
}

TEST_F(FileManifestSave, TemporaryFileThatCannotBeCreatedKeepsTheOldFile)
{
    // Something that is not a file stands where the temporary file goes.
    ASSERT_EQ(0, mkdir((file + ".tmp").c_str(), 0700));
    write_file(file + ".tmp/inside", "x");
    EXPECT_EQ(0, manifest.save_file(file.c_str()));
    EXPECT_EQ(old_content, read_file(file));
    EXPECT_EQ("x", read_file(file + ".tmp/inside"));
    EXPECT_EQ(save_failure_log(file), log_text());
}

TEST_F(FileManifestSave, MissingDirectoryFails)
{
    // The missing directory is not created.
    std::string nowhere = path("no such directory/update_manifest.lst");
    EXPECT_EQ(0, manifest.save_file(nowhere.c_str()));
    EXPECT_FALSE(exists_on_disk(path("no such directory")));
    EXPECT_EQ(save_failure_log(nowhere), log_text());
}

TEST_F(FileManifestSave, RenameFailureRemovesTheTemporaryFile)
{
    // The target is a directory that is not empty: the rename fails after
    // the temporary file was written.
    std::string target = path("occupied");
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    write_file(target + "/inside", "x");
    // Renaming a file onto a non-empty directory fails; the temporary file, already written, is
    // removed.
    EXPECT_EQ(0, manifest.save_file(target.c_str()));
    EXPECT_FALSE(exists_on_disk(target + ".tmp"));
    EXPECT_EQ("x", read_file(target + "/inside"));
    EXPECT_EQ(save_failure_log(target), log_text());
}

TEST_F(FileManifestSave, ReadOnlyDirectoryKeepsTheOldFile)
{
    // Mode 0555 forbids creating or renaming files in scratch.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0555));
    // Root may write anywhere: drop to an ordinary user in a child.
    EXPECT_EQ(0, run_in_child([&] {
        if (geteuid() == 0) {
            // The group must be changed first: once the user id is dropped, setgid is no longer
            // allowed.
            ASSERT_EQ(0, setgid(65534));
            ASSERT_EQ(0, setuid(65534));
        }
        EXPECT_EQ(0, manifest.save_file(file.c_str()));
    }));
    // Write access comes back before the checks, so the scratch directory can be cleaned up.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0700));
    EXPECT_EQ(old_content, read_file(file));
    EXPECT_FALSE(exists_on_disk(file + ".tmp"));
    EXPECT_EQ(save_failure_log(file), log_text());
}

TEST_F(FileManifestSave, FullDiskKeepsTheOldFile)
{
    // A tiny file system of its own, mounted in a private mount namespace of
    // a child; it is filled to the last byte before the save.
    std::string mount_point = path("small disk");
    ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700));
    int status = run_in_child([&] {
        // The child gets its own mount table, made private so that the small tmpfs does not show
        // up outside it; if any step fails it exits with 77, which the parent turns into a skipped
        // test.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        std::string small_file = mount_point + "/update_manifest.lst";
        // The old file goes in first; the filler then takes all the space that is left.
        write_file(small_file, old_content);
        FILE *filler = fopen((mount_point + "/filler").c_str(), "wb");
        ASSERT_NE(nullptr, filler);
        std::string block(4096, 'f');
        // Writes and flushes 4 KiB blocks until a write or flush fails, which leaves the file
        // system full.
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);

        // The new file cannot be written whole, so the save returns 0, keeps the old file and
        // removes the partial temporary file.
        EXPECT_EQ(0, manifest.save_file(small_file.c_str()));
        EXPECT_EQ(old_content, read_file(small_file));
        EXPECT_FALSE(exists_on_disk(small_file + ".tmp"));
        EXPECT_EQ(save_failure_log(small_file), log_text());
    });
    if (status == 77)
        GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(0, status);
}

TEST_F(FileManifestSave, NullPathFails)
{
    EXPECT_EQ(0, manifest.save_file(nullptr));
    // A null path is reported as "(null)".
    EXPECT_EQ(save_failure_log("(null)"), log_text());
}

// ---------------------------------------------------------------------------
// The exclude list

struct status_record {
    std::vector<std::string> texts;
    // The status callback: user_data is the record, and each message is added to texts.
    static void receive(void *user_data, const char *text)
    {
        static_cast<status_record *>(user_data)->texts.push_back(text);
    }
};

struct exclude_case {
    const char *title;
    std::string content;
    std::vector<std::string> excluded;
    std::vector<std::string> not_excluded;
};

TEST_F(FileManifest, ExcludeListTable)
{
    // 1100 characters on one line: the first 1023 become a name, the rest of that line is dropped,
    // and "short" on the next line is read as usual.
    const std::string long_line(1100, 'e');
    // Rules the rows trace: blanks and tabs before a name are skipped, a "#" after them starts a
    // comment but a "#" inside a name does not, inner and trailing blanks stay, line ends are
    // removed, and matching is exact.
    const std::vector<exclude_case> cases = {
        {"empty file", "", {}, {"", "x"}},
        {"comments and blank lines", "# a\n  # b\n\t\n\n", {}, {"# a", "a", "b", ""}},
        {"one name per line", "alpha\nbeta\n", {"alpha", "beta"}, {"Alpha", "alph", "alpha ", "gamma"}},
        {"indentation is skipped", "  \tspaced\n", {"spaced"}, {"  \tspaced", " spaced"}},
        {"inner and trailing blanks kept", "my file \n", {"my file "}, {"my file", "my"}},
        {"CR LF line ends", "one\r\ntwo\r\n", {"one", "two"}, {"one\r", ""}},
        {"last line without line feed", "one\ntwo", {"one", "two"}, {}},
        {"a hash inside a name", "not#comment\n", {"not#comment"}, {"not"}},
        {"long line cut at 1023", long_line + "\nshort\n", {long_line.substr(0, 1023), "short"}, {long_line}},
    };
    for (const exclude_case &test_case : cases) {
        SCOPED_TRACE(test_case.title);
        std::string file = path("exclude.lst");
        write_file(file, test_case.content);
        file_exclude_list excludes;
        // load_exclude_file returns the number of names read from this file; get_count is the
        // total held.
        EXPECT_EQ((int)test_case.excluded.size(), excludes.load_exclude_file(file.c_str()));
        EXPECT_EQ((int)test_case.excluded.size(), excludes.get_count());
        for (const std::string &name : test_case.excluded)
            EXPECT_EQ(1, excludes.is_excluded(name.c_str())) << name;
        for (const std::string &name : test_case.not_excluded)
            EXPECT_EQ(0, excludes.is_excluded(name.c_str())) << name;
    }
}

TEST_F(FileManifest, ExcludeListLoadsAppendAndReportWhenVerbose)
{
    std::string first = path("first.lst");
    std::string second = path("second.lst");
    write_file(first, "# header\na\nb\n");
    write_file(second, "c\n");
    file_exclude_list excludes;
    status_record status;
    // With verbose set to 1 each load sends one message through the callback; names from the
    // second file are added to those of the first.
    EXPECT_EQ(2, excludes.load_exclude_file(first.c_str(), status_record::receive, &status, 1));
    EXPECT_EQ(1, excludes.load_exclude_file(second.c_str(), status_record::receive, &status, 1));
    EXPECT_EQ(3, excludes.get_count());
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(1, excludes.is_excluded(name)) << name;
    EXPECT_EQ((std::vector<std::string>{"Loaded 2 entries from current exclude manifest file '" + first + "'.",
                                         "Loaded 1 entries from current exclude manifest file '" + second + "'."}),
              status.texts);
    // The messages go only to the callback, not to the log.
    EXPECT_EQ("", log_text());
}

TEST_F(FileManifest, ExcludeListIsQuietUnlessVerboseOrLoaded)
{
    std::string file = path("exclude.lst");
    write_file(file, "a\n");
    file_exclude_list excludes;
    status_record status;
    // Verbose 0 sends no message, and a null callback gets none either, though the names still
    // load.
    EXPECT_EQ(1, excludes.load_exclude_file(file.c_str(), status_record::receive, &status, 0));
    EXPECT_EQ(1, excludes.load_exclude_file(file.c_str(), nullptr, &status, 1));
    // A missing file or a null path gives -1 and no message.
    EXPECT_EQ(-1, excludes.load_exclude_file(path("missing").c_str(), status_record::receive, &status, 1));
    EXPECT_EQ(-1, excludes.load_exclude_file(nullptr, status_record::receive, &status, 1));
    EXPECT_TRUE(status.texts.empty());
    // The same file loaded twice counts 2: a repeated name is not merged.
    EXPECT_EQ(2, excludes.get_count());
    EXPECT_EQ(0, excludes.is_excluded(nullptr));
}

TEST_F(FileManifest, ExcludeListMessageKeepsPercentSignsInThePath)
{
    // "%d" and "%s" in the path come back as written in the message.
    std::string file = path("100%d %s.lst");
    write_file(file, "");
    file_exclude_list excludes;
    status_record status;
    EXPECT_EQ(0, excludes.load_exclude_file(file.c_str(), status_record::receive, &status, 1));
    EXPECT_EQ((std::vector<std::string>{"Loaded 0 entries from current exclude manifest file '" + file + "'."}),
              status.texts);
}

// ---------------------------------------------------------------------------
// Entry helpers

TEST_F(FileManifest, EntryHelpersCopyTheirTexts)
{
    std::string name = "name";
    std::string hash = hash_a;
    manifest_entry *first = new_manifest_entry(name.c_str(), hash.c_str(), 5);
    ASSERT_NE(nullptr, first);
    // Changing the source strings afterwards does not change the entry: new_manifest_entry keeps
    // copies of both texts.
    name[0] = 'N';
    hash[0] = 'X';
    EXPECT_STREQ("name", first->name);
    EXPECT_EQ(hash_a, first->hash);
    EXPECT_EQ(5, first->size);
    EXPECT_EQ(nullptr, first->next);
    first->next = new_manifest_entry("second", hash_b.c_str(), 6);
    ASSERT_NE(nullptr, first->next);
    // A null name or a null hash gives no entry.
    EXPECT_EQ(nullptr, new_manifest_entry(nullptr, hash_a.c_str(), 1));
    EXPECT_EQ(nullptr, new_manifest_entry("x", nullptr, 1));
    // Frees the whole chain along next; a null list is accepted.
    free_manifest_entries(first);  // the sanitizer checks that both go
    free_manifest_entries(nullptr);
}

} // namespace
