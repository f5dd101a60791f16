// The filesystem updater without a server: the name rule, the codes of a
// pass that cannot start, the comparison with the local manifest and its
// texts, the load with pruning, and a download that fails.
#include "common/log_capture.h"
#include "common/nginx.h"
#include "common/scratch.h"

#include "updater/filesystem_updater.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using test::read_file;
using test::scratch_dir;
using test::write_file;

// Two 64-character hashes that differ, used wherever a row needs the local and remote hash to
// match or to disagree.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// Status callback: user_data is the vector that recorded_updater points it at, and each text is
// appended in arrival order so a test can compare the whole sequence at once.
void record_status(void *user_data, const char *text)
{
    static_cast<std::vector<std::string> *>(user_data)->push_back(text);
}

// An updater whose status texts go to statuses.
struct recorded_updater {
    // Default-built updater; a test sets the temporary file, the destination and the server port
    // on it before starting a pass.
    filesystem_updater updater;
    std::vector<std::string> statuses;

    // user_data holds the address of this object's own statuses, so the object is used only where
    // it was built. verbose defaults to 1; the selection rows show that 0 suppresses the
    // missing-file text.
    explicit recorded_updater(int verbose = 1)
    {
        updater.user_data = &statuses;
        updater.status_callback = record_status;
        updater.verbose = verbose;
    }
};

// Builds a manifest as the updater reads it: a comment line, a blank line, then one record per
// entry as hash, size right-aligned in ten columns, and name. For example {hash_a, 10, "f"} gives
// the 64 letters, a space, eight spaces and "10", a space and "f". snprintf cuts a record that
// exceeds the 256-byte buffer, so names stay short.
std::string manifest_text(const std::vector<std::tuple<std::string, int, std::string>> &entries)
{
    std::string text = "# a local manifest\n\n";
    for (const auto &[hash, size, name] : entries) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %10d %s\n", hash.c_str(), size, name.c_str());
        text += line;
    }
    return text;
}

// Accepted names are relative paths whose segments are all non-empty and none "." or "..", with
// '/' and '\\' both treated as separators. Dots inside a segment ("..x", "...", ".a/b.") and
// spaces are allowed. A leading or doubled separator or a trailing slash is refused. So is a dot
// segment reached through either separator.
TEST(FilesystemUpdaterNames, SafeNames)
{
    const std::vector<std::pair<const char *, int>> cases = {
        {"client", 1},       {"dir/client", 1}, {"a b", 1},         {"..x", 1},        {"x..", 1},
        {"...", 1},          {"./a", 0},        {"a/./b", 0},       {"", 0},           {"/abs", 0},
        {"a//b", 0},         {"dir/", 0},       {".", 0},           {"a/.", 0},        {".a/b.", 1},
        {"\\abs", 0},        {"..", 0},         {"../a", 0},        {"a/..", 0},       {"a/../b", 0},
        {"..\\a", 0},        {"a\\..", 0},      {"a\\..\\b", 0},    {"a/..\\b", 0},    {"a//..//b", 0},
    };
    // Streaming the name labels a failing row.
    for (const auto &[name, safe] : cases)
        EXPECT_EQ(local_name_is_safe(name), safe) << name;
    // A null name is refused rather than dereferenced.
    EXPECT_EQ(local_name_is_safe(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Passes that cannot start

struct start_case {
    // Shown by SCOPED_TRACE so a failure names its row.
    const char *label;
    // Sets up the updater inside that row's own scratch directory.
    std::function<void(filesystem_updater &, const scratch_dir &)> prepare;
    // The value update_files must return.
    int code;
    // The one status text the refusal must produce.
    std::string status;
};

TEST(FilesystemUpdaterPass, CodesWhenThePassCannotStart)
{
    // The rows give the order of the checks: the temporary file is checked before the destination,
    // because the first row sets only a destination and gets code 1. Both setters succeed at set
    // time and leave a real file or directory behind, and the pass checks them again when it
    // starts. A path that has since become the wrong kind of object gives code 5.
    const std::vector<start_case> cases = {
        {"no temporary file", [](filesystem_updater &u, const scratch_dir &s) {
             ASSERT_EQ(u.set_destination_directory((s / "dest").c_str()), 1);
         },
         1, "No temporary download filename set."},
        {"temporary file became a directory",
         [](filesystem_updater &u, const scratch_dir &s) {
             ASSERT_EQ(u.set_temporary_file((s / "tmp/download.tmp").c_str()), 1);
             // The unlink succeeds only because set_temporary_file left a file at that path, which
             // a directory then replaces.
             ASSERT_EQ(unlink((s / "tmp/download.tmp").c_str()), 0);
             ASSERT_EQ(mkdir((s / "tmp/download.tmp").c_str(), 0700), 0);
             ASSERT_EQ(u.set_destination_directory((s / "dest").c_str()), 1);
         },
         5, "Temporary file unwriteable."},
        {"no destination",
         [](filesystem_updater &u, const scratch_dir &s) {
             ASSERT_EQ(u.set_temporary_file((s / "download.tmp").c_str()), 1);
         },
         2, "No destination path set to store downloaded files."},
        {"destination became a file",
         [](filesystem_updater &u, const scratch_dir &s) {
             ASSERT_EQ(u.set_temporary_file((s / "download.tmp").c_str()), 1);
             ASSERT_EQ(u.set_destination_directory((s / "dest").c_str()), 1);
             // rmdir succeeds only because set_destination_directory created the directory; a
             // plain file then takes its place.
             ASSERT_EQ(rmdir((s / "dest").c_str()), 0);
             write_file(s / "dest", "in the way");
         },
         5, "Download base path appears to be unwriteable."},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh scratch directory and updater for each row, so no row sees another row's files
        // or texts.
        scratch_dir scratch;
        recorded_updater recorded;
        c.prepare(recorded.updater, scratch);
        // A one-entry list of size 1, so the pass has something to do; every row must be refused
        // before that entry is counted.
        manifest_entry entry;
        entry.name = strdup("file");
        entry.hash = strdup(hash_a.c_str());
        entry.size = 1;
        EXPECT_EQ(recorded.updater.update_files("127.0.0.1", "/root", &entry), c.code);
        EXPECT_EQ(recorded.statuses, std::vector<std::string>{c.status});
        // Zero shows that the pass stopped before it counted any file to update.
        EXPECT_EQ(recorded.updater.files_to_update, 0);
    }
}

// The full pass checks its inputs in this order, each failure with its own code: the manifest name
// (3), the temporary file (1), the destination (2), then the fetch of the manifest (4).
TEST(FilesystemUpdaterPass, CodesOfTheCompletePassBeforeAnyDownload)
{
    scratch_dir scratch;
    {
        recorded_updater recorded;
        EXPECT_EQ(recorded.updater.update("127.0.0.1", "/root", nullptr), 3);
        EXPECT_EQ(recorded.statuses, std::vector<std::string>{"No manifest filename set."});
    }
    {
        recorded_updater recorded;
        EXPECT_EQ(recorded.updater.update("127.0.0.1", "/root", "m.gz"), 1);
        EXPECT_EQ(recorded.statuses, std::vector<std::string>{"No temporary download filename set."});
    }
    {
        recorded_updater recorded;
        ASSERT_EQ(recorded.updater.set_temporary_file((scratch / "t").c_str()), 1);
        EXPECT_EQ(recorded.updater.update("127.0.0.1", "/root", "m.gz"), 2);
        EXPECT_EQ(recorded.statuses, std::vector<std::string>{"No destination path set to store downloaded files."});
    }
    {
        // Captures the log lines written by the failed fetch so they can be read back.
        test::captured_log log;
        recorded_updater recorded;
        recorded.updater.server_port = test::pick_free_port();  // nobody listens there
        ASSERT_EQ(recorded.updater.set_temporary_file((scratch / "t").c_str()), 1);
        ASSERT_EQ(recorded.updater.set_destination_directory((scratch / "d").c_str()), 1);
        EXPECT_EQ(recorded.updater.update("127.0.0.1", "/root", "m.gz"), 4);
        EXPECT_EQ(recorded.statuses,
                  std::vector<std::string>{"Error fetching update file 'm.gz' from remote server, aborting update."});
    }
}

// ---------------------------------------------------------------------------
// Comparison with the local manifest

struct needs_case {
    // Shown by SCOPED_TRACE.
    const char *label;
    // Remote hash, size and name; the local manifest always holds hash_a, 10, "f".
    std::string hash;
    int32_t size;
    std::string name;
    // 0 silences the per-file texts, as the "quiet" row shows.
    int verbose;
    int filter_answer;  // -1: no filter
    // What needs_update must return: 1 to update, 0 to keep.
    int expected;
    // Texts needs_update must produce; those from load_manifest are cleared first.
    std::vector<std::string> statuses;
};

// A global, because update_filter is a plain function pointer taking only the name and cannot
// capture the row's answer; each row sets it before installing the filter.
int filter_answer_value = 1;
int answer_filter(const char *)
{
    return filter_answer_value;
}

// The local manifest lists "f" with hash_a and size 10, and a 10-byte "f" exists so loading does
// not prune it. A differing size or hash both yield 1 with an "Expected" text for the remote
// values and a "Previous" text for the local ones. A name the manifest lacks yields 1 with a
// missing text only when verbose. The filter can veto an update. It is never consulted when the
// file is current. Names compare case-sensitively, so "F" counts as missing.
TEST(FilesystemUpdaterSelection, NeedsUpdateAgainstTheLocalManifest)
{
    scratch_dir scratch;
    write_file(scratch / "update_manifest.lst", manifest_text({{hash_a, 10, "f"}}));
    write_file(scratch / "f", "0123456789");
    const std::vector<needs_case> cases = {
        {"same size and hash", hash_a, 10, "f", 1, -1, 0, {}},
        {"other size", hash_a, 11, "f", 1, -1, 1,
         {"Expected       11, " + hash_a, "Previous       10, " + hash_a + " - file 'f'"}},
        {"other hash", hash_b, 10, "f", 1, -1, 1,
         {"Expected       10, " + hash_b, "Previous       10, " + hash_a + " - file 'f'"}},
        {"not listed", hash_a, 10, "g", 1, -1, 1, {"File 'g' missing, should update."}},
        {"not listed, quiet", hash_a, 10, "g", 0, -1, 1, {}},
        {"filter says no", hash_b, 10, "f", 0, 0, 0, {}},
        {"filter says yes", hash_b, 10, "f", 0, 1, 1, {}},
        {"filter not asked when current", hash_a, 10, "f", 0, 1, 0, {}},
        {"name differs in case only", hash_a, 10, "F", 0, -1, 1, {}},
    };
    for (const needs_case &c : cases) {
        SCOPED_TRACE(c.label);
        recorded_updater recorded(c.verbose);
        // The destination is set before loading because pruning checks each listed file under it.
        ASSERT_EQ(recorded.updater.set_destination_directory(scratch.path().c_str()), 1);
        ASSERT_EQ(recorded.updater.load_manifest((scratch / "update_manifest.lst").c_str()), 1);
        // load_manifest reports its own texts; clearing them leaves only what needs_update says.
        recorded.statuses.clear();
        if (c.filter_answer >= 0) {
            filter_answer_value = c.filter_answer;
            // Each row builds a fresh updater, so a row with answer -1 runs with no filter at all.
            recorded.updater.update_filter = answer_filter;
        }
        manifest_entry *remote = new_manifest_entry(c.name.c_str(), c.hash.c_str(), c.size);
        EXPECT_EQ(recorded.updater.needs_update(remote), c.expected);
        EXPECT_EQ(recorded.statuses, c.statuses);
        delete remote;
    }
}

// Three records are listed but only "one" and "sub/two" exist under the destination, so "gone" is
// pruned. The updater reports the count read and then the count left. entries_loaded keeps the
// count before pruning.
TEST(FilesystemUpdaterSelection, LoadPrunesEntriesWithoutFiles)
{
    scratch_dir scratch;
    std::string path = scratch / "update_manifest.lst";
    write_file(path, manifest_text({{hash_a, 1, "one"}, {hash_a, 2, "sub/two"}, {hash_b, 3, "gone"}}));
    write_file(scratch / "one", "1");
    ASSERT_EQ(mkdir((scratch / "sub").c_str(), 0700), 0);
    write_file(scratch / "sub/two", "22");

    recorded_updater recorded;
    ASSERT_EQ(recorded.updater.set_destination_directory(scratch.path().c_str()), 1);
    EXPECT_EQ(recorded.updater.load_manifest(path.c_str()), 1);
    EXPECT_EQ(recorded.statuses, (std::vector<std::string>{
                                     "Loaded 3 entries from current manifest file '" + path + "'.",
                                     "Some files were deleted.  Only 2 entries remain.",
                                 }));
    EXPECT_EQ(recorded.updater.entries_loaded, 3);
    EXPECT_EQ(recorded.updater.entries_after_pruning, 2);
    EXPECT_NE(recorded.updater.get_manifest().find("sub/two"), nullptr);
    EXPECT_EQ(recorded.updater.get_manifest().find("gone"), nullptr);

    recorded_updater missing;
    // A missing manifest returns 0 without any status text.
    EXPECT_EQ(missing.updater.load_manifest((scratch / "no-such-file").c_str()), 0);
    EXPECT_TRUE(missing.statuses.empty());

    // One valid record followed by a line that is not a record makes the whole load return 0; the
    // captured log takes its complaint.
    write_file(scratch / "broken.lst", manifest_text({{hash_a, 1, "one"}}) + "not a record\n");
    test::captured_log log;
    recorded_updater broken;
    EXPECT_EQ(broken.updater.load_manifest((scratch / "broken.lst").c_str()), 0);
}

// ---------------------------------------------------------------------------
// A download that fails

TEST(FilesystemUpdaterPass, FailedDownloadLeavesTheInstalledFileAndItsEntry)
{
    // The installed "client" is 3 bytes and is listed with hash_a. The remote entry has hash_b and
    // 5 bytes, so it needs an update, but nobody listens on the port, so its download fails.
    scratch_dir scratch;
    std::string destination = scratch / "executables";
    std::string manifest_path = destination + "/update_manifest.lst";
    ASSERT_EQ(mkdir(destination.c_str(), 0700), 0);
    write_file(destination + "/client", "old");
    std::string manifest_before = manifest_text({{hash_a, 3, "client"}});
    write_file(manifest_path, manifest_before);

    test::captured_log log;
    // Verbose is 0, yet the failure text still arrives, so that text does not depend on verbose.
    recorded_updater recorded(0);
    recorded.updater.server_port = test::pick_free_port();  // nobody listens there
    ASSERT_EQ(recorded.updater.set_destination_directory(destination.c_str()), 1);
    ASSERT_EQ(recorded.updater.set_temporary_file((destination + "/download.tmp").c_str()), 1);
    ASSERT_EQ(recorded.updater.load_manifest(manifest_path.c_str()), 1);
    manifest_entry *list = new_manifest_entry("client", hash_b.c_str(), 5);
    // The pass still returns 0 here; the nonzero codes belong to a pass that cannot start.
    EXPECT_EQ(recorded.updater.update_files("127.0.0.1", "/root", list), 0);
    // Frees the list made by new_manifest_entry.
    free_manifest_entries(list);

    EXPECT_EQ(recorded.statuses, std::vector<std::string>{"Unable to update file 'client' - download failed."});
    EXPECT_EQ(recorded.updater.downloads_failed, 1);
    EXPECT_EQ(recorded.updater.files_updated, 0);
    // The failed file's 5 bytes still count as done, so done_bytes reaches total_bytes.
    EXPECT_EQ(recorded.updater.done_bytes, 5.0);
    EXPECT_EQ(recorded.updater.total_bytes, 5.0);
    EXPECT_EQ(read_file(destination + "/client"), "old");
    // The manifest file is byte-for-byte what was written, because the failed entry keeps its old
    // record.
    EXPECT_EQ(read_file(manifest_path), manifest_before) << "not rewritten";
    struct stat status;
    // stat fails, so no temporary download file is left behind after the failure.
    EXPECT_NE(stat((destination + "/download.tmp").c_str(), &status), 0);
}

} // namespace
