// The real orlendar-launcher under faults: killed with SIGKILL at random
// moments of an update and started again, five of them started at once on
// one HOME, and started over damaged files of its own (the local manifest,
// the settings file, the boot marker). Each time the files it keeps must
// stay sound: every line of the local manifest names a file that is there
// with exactly the listed size and the digest of the published file, no
// half-written file sits under a client's name, and a run that is let finish
// boots the newest client. Releases are published with the release tool and
// served by a real nginx on the port the launcher was built for.
#include "gui_environment.h"
#include "test_launcher_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using test::launcher_home;
using test::nginx_server;

constexpr char local_manifest_name[] = "update_manifest.lst";

// The files the launcher keeps among the executables besides the clients.
const std::set<std::string> launcher_own_files = {
    "download.tmp",        "lock.tmp", "update_manifest.lst", "update_manifest.lst.tmp",
    "manifest_serial.txt", "manifest_serial.txt.tmp",
};

const std::string lock_given_up_line =
    "Sorry, it looks like there's another version of the launcher downloading\n";

// What the launcher writes as its settings with beta test mode off.
const std::string default_settings = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                     "<launcher_config>\n"
                                     "  <launcher_version>1.097-g64-rc2</launcher_version>\n"
                                     "  <beta_test_enable>0</beta_test_enable>\n"
                                     "</launcher_config>\n\n";

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

int64_t file_size(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// The SHA-256 digest of a file as lowercase hex, by sha256sum rather than
// the launcher's own code.
std::string sha256_of(const std::string &path)
{
    const std::string out = test::command_output("sha256sum " + test::shell_quoted(path));
    return out.substr(0, out.find(' '));
}

std::string random_bytes(std::mt19937_64 &random, size_t count)
{
    std::string bytes(count, '\0');
    for (size_t at = 0; at < count; at += 8) {
        const uint64_t value = random();
        std::memcpy(&bytes[at], &value, std::min<size_t>(8, count - at));
    }
    return bytes;
}

// The seed of a test's random choices: ORLENDAR_TEST_SEED when set, else
// the clock. Printed so that a failing run can be repeated.
uint64_t test_seed()
{
    const char *given = std::getenv("ORLENDAR_TEST_SEED");
    const uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10)
                                           : static_cast<uint64_t>(std::chrono::system_clock::now()
                                                                       .time_since_epoch()
                                                                       .count());
    std::printf("random seed %" PRIu64 " (repeat with ORLENDAR_TEST_SEED=%" PRIu64 ")\n", seed, seed);
    return seed;
}

// One line of the local manifest: "<sha256 hex> <size, %10d> <name>".
struct manifest_line {
    std::string hash;
    int64_t size = -1;
    std::string name;
};

// The entries of a local manifest text; a line that is neither blank, a
// comment nor an entry fails the test.
std::vector<manifest_line> parse_local_manifest(const std::string &text)
{
    std::vector<manifest_line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        manifest_line entry;
        const size_t hash_end = line.find(' ');
        size_t size_start = hash_end == std::string::npos ? line.size() : hash_end;
        while (size_start < line.size() && line[size_start] == ' ')
            ++size_start;
        const size_t size_end = line.find(' ', size_start);
        if (hash_end == std::string::npos || size_end == std::string::npos ||
            line.find_first_not_of("0123456789", size_start) != size_end || size_end == size_start) {
            ADD_FAILURE() << "bad local manifest line '" << line << "'";
            continue;
        }
        entry.hash = line.substr(0, hash_end);
        entry.size = std::stoll(line.substr(size_start, size_end - size_start));
        entry.name = line.substr(size_end + 1);
        lines.push_back(entry);
    }
    return lines;
}

// Every client ever published in a test, by name (each name is published
// with one content only), and the release tool run on a directory of them.
class release_history {
public:
    explicit release_history(const nginx_server &server) : server_(server) {}

    struct client {
        std::string content;
        std::string digest;
    };

    // Adds a client with `padding` appended to the demo client to the input;
    // nothing is served until publish().
    void add(const std::string &name, const std::string &padding)
    {
        test::make_client(input_ / name, padding);
        pending_.push_back(name);
    }
    // Takes name out of the next releases (the published file stays known).
    void withdraw(const std::string &name) { std::remove((input_ / name).c_str()); }

    // Publishes the input with the next serial and records what is served.
    bool publish()
    {
        const std::string command = std::string(ORLENDAR_RELEASE_BINARY) + " publish " +
                                    test::shell_quoted(input_.path()) + " " + test::shell_quoted(server_.root()) +
                                    " --key " + test::shell_quoted(test::signing_key) + " --serial " +
                                    std::to_string(++serial_) + " >/dev/null 2>&1";
        if (test::signing_key.empty() || std::system(command.c_str()) != 0)
            return false;
        test::shell("chmod -R a+rX " + test::shell_quoted(server_.root()));
        for (const std::string &name : pending_) {
            const std::string path = server_.root() + "/" + test::served_path + "/" + name;
            clients_[name] = {test::read_file(path), sha256_of(path)};
        }
        pending_.clear();
        return true;
    }

    const client *find(const std::string &name) const
    {
        auto found = clients_.find(name);
        return found == clients_.end() ? nullptr : &found->second;
    }

private:
    const nginx_server &server_;
    test::scratch_dir input_;
    std::vector<std::string> pending_;
    std::map<std::string, client> clients_;
    int64_t serial_ = 1000;
};

// The launcher's files are sound: every local manifest entry names a
// published client, once, with its size and digest, and the file under that
// name is exactly the published one; any other file among the executables
// is either the launcher's own or a whole published client (renamed into
// place before the manifest was saved). Returns the listed names.
std::set<std::string> check_files_are_sound(const launcher_home &home, const release_history &history)
{
    std::set<std::string> listed;
    const std::string manifest_path = home.executables() + "/" + local_manifest_name;
    if (test::file_exists(manifest_path)) {
        for (const manifest_line &entry : parse_local_manifest(home.local_manifest())) {
            EXPECT_TRUE(listed.insert(entry.name).second) << "listed twice: " << entry.name;
            EXPECT_EQ(0u, launcher_own_files.count(entry.name)) << "a file of the launcher is listed: " << entry.name;
            const release_history::client *published = history.find(entry.name);
            if (published == nullptr) {
                ADD_FAILURE() << "listed but never published: '" << entry.name << "'";
                continue;
            }
            EXPECT_EQ(published->digest, entry.hash) << entry.name;
            EXPECT_EQ(static_cast<int64_t>(published->content.size()), entry.size) << entry.name;
            const std::string path = home.executables() + "/" + entry.name;
            EXPECT_EQ(entry.size, file_size(path)) << entry.name;
            EXPECT_TRUE(test::read_file(path) == published->content) << "listed file differs: " << entry.name;
        }
    }
    if (DIR *directory = opendir(home.executables().c_str())) {
        while (dirent *item = readdir(directory)) {
            const std::string name = item->d_name;
            if (name == "." || name == ".." || launcher_own_files.count(name) != 0)
                continue;
            const release_history::client *published = history.find(name);
            if (published == nullptr) {
                ADD_FAILURE() << "stray file among the executables: '" << name << "'";
                continue;
            }
            EXPECT_TRUE(test::read_file(home.executables() + "/" + name) == published->content)
                << "a client's name holds other bytes than the published client: " << name;
        }
        closedir(directory);
    }
    return listed;
}

// The client a finished run boots: the greatest listed name, unless the
// marker left before the run names it and there is another to try.
std::string expected_boot(const std::set<std::string> &listed, const std::string &marker_before)
{
    if (listed.empty())
        return "";
    auto newest = listed.rbegin();
    if (marker_before == *newest + "\n" && listed.size() > 1)
        return *std::next(newest);
    return *newest;
}

std::unique_ptr<nginx_server> serve(const std::string &extra_config)
{
    auto server = std::make_unique<nginx_server>(extra_config, test::update_port);
    EXPECT_TRUE(server->running()) << "nginx could not listen on port " << test::update_port;
    return server;
}

std::string client_name(int version)
{
    char name[32];
    std::snprintf(name, sizeof name, "client_v%03d", version);
    return name;
}

// ---------------------------------------------------------------------------
// SIGKILL at random moments, then a new start, twenty times

enum kill_moment { at_random_time, mid_download, near_download_end, after_install };

const char *moment_name(kill_moment moment)
{
    switch (moment) {
    case at_random_time:
        return "at a random time from the start";
    case mid_download:
        return "during a download";
    case near_download_end:
        return "near the end of a download";
    case after_install:
        return "right after the rename";
    }
    return "?";
}

TEST(launcher_fault_restart, KilledAtRandomMomentsAndRestartedKeepsItsFilesSound)
{
    // Clients are a few MiB and come at a limited rate, so that a download
    // takes a fraction of a second and a kill can land inside it.
    auto server = serve("    location ^~ /downloads/korvane_v3/client_ { limit_rate 12m; }\n");
    ASSERT_TRUE(server->running());
    std::mt19937_64 random(test_seed());
    launcher_home home;
    release_history history(*server);

    int version = 100;
    std::string newest = client_name(++version);
    history.add(newest, random_bytes(random, 1 << 20));
    ASSERT_TRUE(history.publish());
    const std::string download_path = home.executables() + "/download.tmp";
    const int64_t started = test::milliseconds_now();
    int kills = 0;
    int completed = 0;
    int downloads_cut = 0;

    for (int round = 1; round <= 20; ++round) {
        // Something new to fetch when the newest is in already, and now and
        // then while a download of the previous newest is still to finish.
        const bool installed = home.local_manifest().find(" " + newest + "\n") != std::string::npos;
        if (installed || random() % 4 == 0) {
            if (version > 102)
                history.withdraw(client_name(version - 2));
            newest = client_name(++version);
            history.add(newest, random_bytes(random, (2 << 20) + random() % (2 << 20)));
            ASSERT_TRUE(history.publish());
        }
        const int64_t newest_size = static_cast<int64_t>(history.find(newest)->content.size());
        const kill_moment moment = static_cast<kill_moment>(random() % 4);
        const int delay = moment == at_random_time ? static_cast<int>(random() % 4000)
                          : moment == mid_download ? static_cast<int>(random() % 300)
                                                   : static_cast<int>(random() % 20);
        SCOPED_TRACE("round " + std::to_string(round) + ": kill " + moment_name(moment) + " plus " +
                     std::to_string(delay) + " ms, newest " + newest);
        const std::string marker_before = home.bootname();
        std::remove(home.record_path().c_str());
        // A download cut by the previous kill is left as it was until the
        // new run truncates it: only another size is a download of this run.
        const int64_t left_over = file_size(download_path);
        auto downloading = [&](int64_t at_least) {
            const int64_t size = file_size(download_path);
            return size >= at_least && size != left_over;
        };

        test::launcher_process launcher;
        ASSERT_TRUE(launcher.start(home.path(), {}));
        // Waits for the moment (or for the end of the run), then the delay.
        switch (moment) {
        case at_random_time:
            break;
        case mid_download:
            test::wait_until([&] { return downloading(1) || launcher.ended(); }, 20000, 1);
            break;
        case near_download_end:
            test::wait_until(
                [&] { return downloading(newest_size * 9 / 10) || launcher.ended(); }, 20000, 1);
            break;
        case after_install:
            test::wait_until(
                [&] { return file_size(home.executables() + "/" + newest) == newest_size || launcher.ended(); },
                20000, 1);
            break;
        }
        test::wait_until([&] { return launcher.ended(); }, delay, 1);
        const int64_t download_before_kill = file_size(download_path);
        const bool ran_to_end = launcher.ended();
        const int status = launcher.kill_now();

        std::printf("round %2d: %-32s +%4d ms, download.tmp %8lld of %8lld bytes: %s\n", round,
                    moment_name(moment), delay, static_cast<long long>(download_before_kill),
                    static_cast<long long>(newest_size), ran_to_end ? "ran to the end" : "killed");
        std::set<std::string> listed = check_files_are_sound(home, history);
        EXPECT_EQ(std::string::npos, launcher.err().find("ERROR: AddressSanitizer")) << launcher.err();
        if (ran_to_end) {
            // Not killed: it booted, and the newest as the marker allows.
            ++completed;
            EXPECT_EQ(0, status) << home.log();
            EXPECT_EQ(1u, listed.count(newest)) << home.local_manifest();
            EXPECT_EQ(test::demo_record_for(home, expected_boot(listed, marker_before)), home.record())
                << home.log();
        } else {
            ++kills;
            EXPECT_EQ(128 + SIGKILL, status);
            if (download_before_kill > 0 && download_before_kill < newest_size && download_before_kill != left_over)
                ++downloads_cut;
        }
        if (HasFailure())
            break;
    }
    std::printf("%d kills (%d in the middle of a download), %d runs to the end, in %" PRId64 " ms\n", kills,
                downloads_cut, completed, test::milliseconds_now() - started);
    // The seeded choices make kills the rule and cut downloads common.
    EXPECT_GE(kills, 10);
    EXPECT_GE(downloads_cut, 1);

    // A run let finish, with the previous boot taken as good: the newest
    // client is fetched if need be, listed and booted.
    std::remove((home.config() + "/bootname.txt").c_str());
    std::remove(home.record_path().c_str());
    test::launcher_process last;
    ASSERT_TRUE(last.start(home.path(), {}));
    ASSERT_EQ(0, last.wait(60000)) << home.log();
    EXPECT_EQ(std::string::npos, last.err().find("ERROR: AddressSanitizer")) << last.err();
    const std::set<std::string> listed = check_files_are_sound(home, history);
    EXPECT_EQ(1u, listed.count(newest)) << home.local_manifest();
    EXPECT_EQ(test::demo_record_for(home, newest), home.record()) << home.log();
    EXPECT_EQ(newest + "\n", home.bootname());
}

// ---------------------------------------------------------------------------
// Five launchers started at once on one HOME

// A demo client's record without its start time.
std::string without_start_time(std::string record)
{
    const size_t started = record.find("\nstarted ");
    if (started != std::string::npos)
        record.erase(started + 1, record.find('\n', started + 1) - started);
    return record;
}

TEST(launcher_fault_restart, FiveLaunchersAtOnceRunOneUpdateAtATime)
{
    // client_v102 takes about four seconds to come, so that launchers that
    // are up meanwhile find the lock taken for longer than they wait.
    auto server = serve("    location ^~ /downloads/korvane_v3/client_ { limit_rate 1m; }\n");
    ASSERT_TRUE(server->running());
    std::mt19937_64 random(test_seed());
    launcher_home home;
    release_history history(*server);
    history.add("client_v101", "1");
    history.add("client_v102", random_bytes(random, 4 << 20));
    ASSERT_TRUE(history.publish());

    constexpr int launcher_count = 5;
    test::scratch_dir records;
    test::launcher_process launchers[launcher_count];
    for (int index = 0; index < launcher_count; ++index)
        ASSERT_TRUE(launchers[index].start(
            home.path(), {}, {"ORLENDAR_DEMO_RECORD=" + records / ("record" + std::to_string(index))}));

    // Every one ends, with status 0: it booted the client or gave up.
    const int64_t deadline = test::milliseconds_now() + 100000;
    int booted = 0;
    for (int index = 0; index < launcher_count; ++index) {
        SCOPED_TRACE("launcher " + std::to_string(index));
        const int status = launchers[index].wait(static_cast<int>(std::max<int64_t>(
            0, deadline - test::milliseconds_now())));
        EXPECT_EQ(0, status) << home.log();
        EXPECT_EQ(std::string::npos, launchers[index].err().find("ERROR: AddressSanitizer")) << launchers[index].err();
        const std::string record = test::read_file(records / ("record" + std::to_string(index)));
        if (record.empty())
            continue;
        ++booted;
        // Each booted the one client there is, as itself.
        EXPECT_EQ(test::demo_record_for(home, "client_v102"), without_start_time(record));
    }
    const std::string log = home.log();
    const int gave_up = launcher_count - booted;
    std::printf("%d launchers booted the client, %d gave up waiting for the lock\n", booted, gave_up);
    EXPECT_GE(booted, 1) << log;
    // The ones that did not boot gave up on the lock, with its message.
    EXPECT_EQ(static_cast<size_t>(gave_up), count_of(log, lock_given_up_line)) << log;
    EXPECT_EQ(std::string::npos, log.find("Sorry, no executables found")) << log;
    EXPECT_EQ(std::string::npos, log.find("Unable to update file")) << log;

    // One update at a time: the client was fetched once; each launcher that
    // booted checked for updates (under the lock), and every check after
    // the first found everything in place.
    const std::vector<std::string> every_check = test::expected_requests({test::update_check});
    test::wait_until(
        [&] {
            return test::requests(server->access_log()).size() == static_cast<size_t>(booted) * 2 + 1;
        },
        5000);
    const std::vector<std::string> requested = test::requests(server->access_log());
    EXPECT_EQ(1, std::count(requested.begin(), requested.end(), test::request_for("client_v102")))
        << server->access_log();
    EXPECT_EQ(0, std::count(requested.begin(), requested.end(), test::request_for("client_v101")));
    EXPECT_EQ(booted, std::count(requested.begin(), requested.end(), every_check[1])) << server->access_log();
    EXPECT_EQ(1u, count_of(log, "\nOne file to update.\n")) << log;
    EXPECT_EQ(static_cast<size_t>(booted - 1), count_of(log, "\nEverything appears to be up to date already.\n"))
        << log;

    EXPECT_EQ(std::set<std::string>{"client_v102"}, check_files_are_sound(home, history));
    EXPECT_EQ("client_v102\n", home.bootname());
}

// ---------------------------------------------------------------------------
// Damaged files of the launcher's own at start-up

enum damaged_file { local_manifest, settings_file, boot_marker };

const char *damaged_file_name(damaged_file file)
{
    switch (file) {
    case local_manifest:
        return "executables/update_manifest.lst";
    case settings_file:
        return "launcher.cfg";
    case boot_marker:
        return "bootname.txt";
    }
    return "?";
}

constexpr size_t huge_size = 64 << 20;

enum damage { random_junk, empty, huge_junk, one_long_line, deeply_nested };

struct damage_case {
    const char *name;
    damaged_file file;
    damage kind;
};

// Writes the damaged content to path a mebibyte at a time. published_line: client_v102's line of the
// published manifest, without its line end.
void write_damaged(const std::string &path, const damage_case &item, const std::string &published_line)
{
    std::mt19937_64 random(static_cast<uint64_t>(item.kind) * 3 + item.file);
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file) << path;
    auto put = [file](const std::string &text) { std::fwrite(text.data(), 1, text.size(), file); };
    // count bytes of filler (random, or repeated when given).
    auto fill = [&](size_t count, char repeated) {
        for (size_t done = 0; done < count; done += 1 << 20) {
            const size_t block = std::min<size_t>(1 << 20, count - done);
            put(repeated != '\0' ? std::string(block, repeated) : random_bytes(random, block));
        }
    };
    switch (item.kind) {
    case random_junk:
        fill(4096, '\0');
        break;
    case empty:
        break;
    case huge_junk:
        fill(huge_size, '\0');
        break;
    case one_long_line:
        // What the file should hold, run on without a line end for 64 MiB.
        put(item.file == local_manifest  ? published_line
            : item.file == settings_file ? declaration
                                         : std::string("client_v102"));
        fill(huge_size, 'x');
        break;
    case deeply_nested: {
        put(declaration + "\n<launcher_config>");
        std::string level_block;
        for (int level = 0; level < 1000; ++level)
            level_block += "<a>";
        for (int block = 0; block < 1000; ++block)
            put(level_block);
        break;
    }
    }
    EXPECT_EQ(0, std::fclose(file));
}

// Names the case in the test's listing.
void PrintTo(const damage_case &item, std::ostream *out)
{
    *out << item.name;
}

class launcher_damaged_files : public ::testing::TestWithParam<damage_case> {};

TEST_P(launcher_damaged_files, StartsCopesAndBootsTheNewest)
{
    const damage_case &item = GetParam();
    auto server = serve("");
    ASSERT_TRUE(server->running());
    launcher_home home;
    release_history history(*server);
    history.add("client_v101", "1");
    history.add("client_v102", "22");
    ASSERT_TRUE(history.publish());
    // Both installed, and a settings file and a marker from a good start of
    // client_v102 before.
    test::preinstall(home, *server, "client_v101");
    test::preinstall(home, *server, "client_v102");
    test::write_file(home.config() + "/launcher.cfg", default_settings);
    test::write_file(home.config() + "/bootname.txt", "client_v101\n");

    const std::string manifest_text = home.local_manifest();
    const size_t name_at = manifest_text.find(" client_v102\n");
    ASSERT_NE(std::string::npos, name_at) << manifest_text;
    const size_t line_start = manifest_text.rfind('\n', name_at) + 1;
    const std::string published_line = manifest_text.substr(line_start, name_at + 12 - line_start);
    ASSERT_EQ(" client_v102", published_line.substr(published_line.size() - 12));
    const std::string damaged_path = home.config() + "/" + damaged_file_name(item.file);
    write_damaged(damaged_path, item, published_line);

    test::launcher_process launcher;
    ASSERT_TRUE(launcher.start(home.path(), {}));
    test::launcher_memory_sampler memory(launcher.pid());
    const int status = launcher.wait(60000);
    memory.stop();
    std::printf("%s: status %d, launcher's peak resident size %ld KiB\n", item.name, status, memory.peak_kib());
    ASSERT_EQ(0, status) << home.log();
    const std::string err = launcher.err();
    EXPECT_EQ(std::string::npos, err.find("ERROR: AddressSanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;

    // The newest is booted whatever was damaged, and marked.
    EXPECT_EQ(test::demo_record_for(home, "client_v102"), home.record()) << home.log();
    EXPECT_EQ("client_v102\n", home.bootname());
    const std::set<std::string> listed = check_files_are_sound(home, history);
    test::wait_until([&] { return !server->access_log().empty(); }, 5000);
    switch (item.file) {
    case local_manifest:
        // Nothing usable listed: the newest is fetched again and the
        // manifest written anew with it alone.
        EXPECT_EQ(test::expected_requests({test::update_check, "client_v102"}),
                  test::requests(server->access_log()));
        EXPECT_EQ(std::set<std::string>{"client_v102"}, listed);
        EXPECT_LT(file_size(damaged_path), 4096);
        break;
    case settings_file:
        // The defaults, written back.
        EXPECT_EQ(test::expected_requests({test::update_check}), test::requests(server->access_log()));
        EXPECT_EQ(default_settings, home.settings());
        break;
    case boot_marker:
        // The marker names no client: nothing is taken to have failed.
        EXPECT_EQ(test::expected_requests({test::update_check}), test::requests(server->access_log()));
        EXPECT_EQ((std::set<std::string>{"client_v101", "client_v102"}), listed);
        EXPECT_EQ(std::string::npos, home.log().find("Previous boot of image")) << home.log();
        break;
    }
    // Reading a damaged file costs no more memory than a sound start
    // (about 100 MiB with AddressSanitizer), whatever the file holds.
    EXPECT_GT(memory.peak_kib(), 0);
    EXPECT_LT(memory.peak_kib(), 256 * 1024);
}

const damage_case damage_cases[] = {
    {"manifest_random_junk", local_manifest, random_junk},
    {"manifest_empty", local_manifest, empty},
    {"manifest_huge_junk", local_manifest, huge_junk},
    {"manifest_one_long_line", local_manifest, one_long_line},
    {"settings_random_junk", settings_file, random_junk},
    {"settings_empty", settings_file, empty},
    {"settings_huge_junk", settings_file, huge_junk},
    {"settings_one_long_line", settings_file, one_long_line},
    {"settings_deeply_nested", settings_file, deeply_nested},
    {"marker_random_junk", boot_marker, random_junk},
    {"marker_empty", boot_marker, empty},
    {"marker_huge_junk", boot_marker, huge_junk},
    {"marker_one_long_line", boot_marker, one_long_line},
};

INSTANTIATE_TEST_SUITE_P(cases, launcher_damaged_files, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<damage_case> &info) { return info.param.name; });

} // namespace
