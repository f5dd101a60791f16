// The debug log: where messages go, when they are dropped, and that every
// message reaches the file whole, in one write.
#include "common/scratch.h"

#include "support/env/debug_log.h"

#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::read_file;
using test::run_in_child;
using test::scratch_dir;

// Counts line feeds only, so a last line without one is not counted; every message in the
// concurrency test ends in a line feed, so the count equals the number of messages.
int count_lines(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Redirects this (child) process's standard output into a file.
void redirect_stdout(const std::string &path)
{
    // O_TRUNC empties a file left from an earlier run, so the test reads only what this child
    // wrote.
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    // After dup2 the file is reachable as standard output; closing the original descriptor leaves
    // that as its only handle. This must run before the first message, because that message is
    // what opens standard output for the log.
    dup2(descriptor, STDOUT_FILENO);
    close(descriptor);
}

TEST(DebugLog, FirstMessageWithoutNameGoesToStandardOutput)
{
    scratch_dir scratch;
    // The log keeps process-wide state (open file, names, failure flag), so each case runs in a
    // child process and expects it to report 0, which keeps that state from leaking between tests.
    EXPECT_EQ(0, run_in_child([&] {
        redirect_stdout(scratch / "stdout");
        debug_printf("hello %d\n", 42);
        // No name was ever set, yet the log counts as open: the first message opened standard
        // output.
        EXPECT_EQ(1, vesk_client_debug_logfile_is_open());
    }));
    EXPECT_EQ("hello 42\n", read_file(scratch / "stdout"));
}

TEST(DebugLog, AppendsAcrossRunsAndKeepsEarlierText)
{
    scratch_dir scratch;
    std::string log = scratch / "log.txt";
    // Text already in the file before either run; two separate children then each add one line, so
    // neither open truncates.
    test::write_file(log, "earlier run\n");
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(0, run_in_child([&] {
            vesk_client_set_debug_logfile_name(log.c_str());
            debug_printf("run %d\n", run);
        }));
    }
    EXPECT_EQ("earlier run\nrun 0\nrun 1\n", read_file(log));
}

TEST(DebugLog, UnopenableFileDropsEverythingUntilRenamed)
{
    scratch_dir scratch;
    std::string good = scratch / "good.txt";
    EXPECT_EQ(0, run_in_child([&] {
        redirect_stdout(scratch / "stdout");
        debug_level = 3; // the failure report itself is a trace line
        // The directory part does not exist, so opening this name fails.
        vesk_client_set_debug_logfile_name((scratch / "missing/dir/log.txt").c_str());
        debug_printf("lost\n");
        debug_report("lost too", debug_category_error, 1);
        // The failed open is remembered, and the log stays closed: later messages are neither sent
        // to standard output nor held back.
        EXPECT_EQ(1, vesk_client_get_log_open_failed());
        EXPECT_EQ(0, vesk_client_debug_logfile_is_open());
        // A new name is accepted after a failed open; the next message opens it, and at level 3
        // the open's own trace line lands in the new file.
        vesk_client_set_debug_logfile_name(good.c_str());
        debug_printf("kept\n");
    }));
    // Empty: a failed open does not fall back to standard output.
    EXPECT_EQ("", read_file(scratch / "stdout"));
    std::string text = read_file(good);
    EXPECT_NE(std::string::npos, text.find("vesk_client_try_open_debug_logfile() opened logfile '" + good + "'\n"));
    EXPECT_NE(std::string::npos, text.find("kept\n"));
    // Neither message written while the open had failed turns up later: they were dropped, not
    // buffered.
    EXPECT_EQ(std::string::npos, text.find("lost"));
}

TEST(DebugLog, RenameWhileOpenIsRefusedAndTheOpenLogKept)
{
    scratch_dir scratch;
    std::string first = scratch / "first.txt";
    std::string second = scratch / "second.txt";
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_debug_logfile_name(first.c_str());
        debug_printf("one\n");
        // All three of these calls are refused while a log is open, and each refusal is written
        // into that open log, in call order, between "one" and "two".
        vesk_client_set_debug_logfile_name(second.c_str());
        vesk_client_set_autoopen_debug_logfile_name("other");
        vesk_client_try_open_debug_logfile();
        debug_printf("two\n");
        EXPECT_STREQ(first.c_str(), vesk_client_get_debug_logfile_name());
    }));
    EXPECT_EQ("one\n"
              "Error in vesk_client_set_debug_logfile_name(), logfile already open.\n"
              "Error in vesk_client_set_autoopen_debug_logfile_name(), logfile already open.\n"
              "Error in vesk_client_try_open_debug_logfile(), logfile already open.\n"
              "two\n",
              read_file(first));
    // The refused name was never created.
    EXPECT_EQ(-1, access(second.c_str(), F_OK));
}

TEST(DebugLog, CloseForgetsNamesAndNextMessageUsesStandardOutput)
{
    scratch_dir scratch;
    std::string log = scratch / "log.txt";
    EXPECT_EQ(0, run_in_child([&] {
        redirect_stdout(scratch / "stdout");
        vesk_client_set_debug_logfile_name(log.c_str());
        debug_printf("to file\n");
        // Closing also forgets the auto-open name, as the next line checks.
        vesk_client_debug_logfile_close();
        EXPECT_EQ(nullptr, vesk_client_get_autoopen_debug_logfile_name());
        // With no names left, this message opens standard output, just as the very first message
        // of a process does.
        debug_printf("to stdout\n");
        vesk_client_debug_logfile_close();
        // Closing a closed log reports, and the report itself reopens stdout.
        vesk_client_debug_logfile_close();
    }));
    EXPECT_EQ("to file\n", read_file(log));
    EXPECT_EQ("to stdout\nError in vesk_client_debug_logfile_close(), no logfile open.\n",
              read_file(scratch / "stdout"));
}

TEST(DebugLog, AutoOpenNameIsUnderTmp)
{
    // The process id keeps concurrent test runs from sharing one file in /tmp.
    std::string name = "orlendar-autoopen-" + std::to_string(getpid()) + ".txt";
    std::string path = "/tmp/" + name;
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_autoopen_debug_logfile_name(name.c_str());
        debug_printf("auto\n");
        // The bare name given above comes back prefixed with /tmp/.
        EXPECT_STREQ(path.c_str(), vesk_client_get_debug_logfile_name());
    }));
    EXPECT_EQ("auto\n", read_file(path));
    // The file lies outside any scratch directory, so it is removed by hand.
    unlink(path.c_str());
}

TEST(DebugLog, LongMessageIsCutTo10239Characters)
{
    scratch_dir scratch;
    std::string log = scratch / "log.txt";
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_debug_logfile_name(log.c_str());
        std::string long_text(20000, 'x');
        // 20000 characters go in; the file gets the first 10239 of them and nothing else, so the
        // rest is dropped rather than written in further pieces.
        debug_printf("%s", long_text.c_str());
    }));
    EXPECT_EQ(std::string(10239, 'x'), read_file(log));
}

TEST(DebugLog, ReportGating)
{
    struct row {
        int level;
        int category;
        int mask;
        int enabled;
        bool printed;
    };
    // Columns: debug level, category bits, suppression mask, enabled flag, whether both reports
    // print. From the rows: category 4 needs level 1, category 256 needs level 3, and 4|256 also
    // needs level 3 unless 256 is masked; with mask 256, {1, 4|256} prints at level 1. Masking 4
    // silences category 4 but not 2; enabled 0 or category 0 prints nothing.
    const row rows[] = {
        {1, 4, 0, 1, true},      {0, 4, 0, 1, false},     {1, 256, 0, 1, false}, {2, 256, 0, 1, false},
        {3, 256, 0, 1, true},    {1, 4 | 256, 0, 1, false}, {3, 4 | 256, 0, 1, true}, {1, 4 | 256, 256, 1, true},
        {1, 4, 4, 1, false},     {1, 2, 4, 1, true},      {1, 4, 0, 0, false},   {1, 0, 0, 1, false},
    };
    for (const row &r : rows) {
        scratch_dir scratch;
        std::string log = scratch / "log.txt";
        EXPECT_EQ(0, run_in_child([&] {
            vesk_client_set_debug_logfile_name(log.c_str());
            // Opening before any report makes the file exist even in rows where nothing is
            // printed, so those rows read back as "".
            vesk_client_try_open_debug_logfile();
            debug_level = r.level;
            debug_report_set_suppression_mask(r.mask);
            debug_report_set_enabled(r.enabled);
            debug_report("line", r.category, 7);
            // A null text is written as "(null)", as the expected "line\n(null)\n" shows.
            debug_report(nullptr, r.category, 7);
        }));
        EXPECT_EQ(r.printed ? "line\n(null)\n" : "", read_file(log))
            << "level " << r.level << " category " << r.category << " mask " << r.mask;
    }
}

TEST(DebugLog, ConcurrentMessagesNeverInterleave)
{
    scratch_dir scratch;
    std::string log = scratch / "log.txt";
    constexpr int per_thread = 2000;
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_debug_logfile_name(log.c_str());
        // This first message opens the file before the threads start, so both write through an
        // already open log.
        debug_printf("start\n");
        auto writer = [](char letter) {
            std::string body(300, letter);
            for (int i = 0; i < per_thread; ++i)
                debug_printf("%c%05d %s\n", letter, i, body.c_str());
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
    }));
    std::string text = read_file(log);
    // One "start" line plus 2000 messages from each of the two threads: 4001 lines.
    ASSERT_EQ(1 + 2 * per_thread, count_lines(text));
    std::istringstream lines(text);
    std::string line;
    // Skips the "start" line.
    std::getline(lines, line);
    int seen[2] = {0, 0};
    while (std::getline(lines, line)) {
        ASSERT_EQ(307u, line.size());
        char letter = line[0];
        ASSERT_TRUE(letter == 'a' || letter == 'b');
        // A thread's own messages must appear with counters 0, 1, 2 and so on; the two threads may
        // mix only at whole lines.
        EXPECT_EQ(seen[letter - 'a'], std::stoi(line.substr(1, 5))) << "messages of one thread out of order";
        ++seen[letter - 'a'];
        EXPECT_EQ(std::string(300, letter), line.substr(7));
    }
    EXPECT_EQ(per_thread, seen[0]);
    EXPECT_EQ(per_thread, seen[1]);
}

TEST(SignalSafeLogfile, WriteFailureIsReportedOncePerRun)
{
    scratch_dir scratch;
    EXPECT_EQ(0, run_in_child([&] {
        // Opening /dev/full succeeds, but every write to it fails.
        vesk_client_set_debug_logfile_name("/dev/full");
        vesk_signal_safe_logfile &log = vesk_client_get_debug_logfile();
        ASSERT_EQ(1, vesk_client_debug_logfile_is_open());
        // A failed write returns 0 and sets write_failure_reported; the second failed write also
        // returns 0, and nesting is back to 0 afterwards.
        EXPECT_EQ(0, log.write("x"));
        EXPECT_EQ(1, log.write_failure_reported.load());
        EXPECT_EQ(0, log.write("y"));
        EXPECT_EQ(0, log.nesting.load());
        // A working descriptor clears the flag again.
        int good = open((scratch / "good").c_str(), O_WRONLY | O_CREAT, 0644);
        // exchange swaps in the working descriptor atomically and returns the failing one, which
        // is closed here.
        int full = log.descriptor.exchange(good);
        close(full);
        // A null text is written as "(null)" and the write returns 1; that success clears
        // write_failure_reported.
        EXPECT_EQ(1, log.write(nullptr));
        EXPECT_EQ(0, log.write_failure_reported.load());
    }));
    EXPECT_EQ("(null)", read_file(scratch / "good"));
}

TEST(SignalSafeLogfile, RecursionLimiterRefusesTheTwentySixthNestedWrite)
{
    scratch_dir scratch;
    std::string log_path = scratch / "log.txt";
    EXPECT_EQ(0, run_in_child([&] {
        vesk_client_set_debug_logfile_name(log_path.c_str());
        vesk_signal_safe_logfile &log = vesk_client_get_debug_logfile();
        // nesting is set by hand to stand for writes already in progress further up the call
        // stack.
        log.nesting = 23;
        EXPECT_EQ(1, log.write("24th\n"));
        log.nesting = 24;
        // The 25th goes out; its own report would be the 26th and is refused.
        EXPECT_EQ(1, log.write("25th\n"));
        log.nesting = 25;
        // At 25 the write is refused with 0, and nesting is left at 25: the refused call does not
        // change the count.
        EXPECT_EQ(0, log.write("26th\n"));
        EXPECT_EQ(25, log.nesting.load());
    }));
    // Only the two accepted writes reached the file.
    EXPECT_EQ("24th\n25th\n", read_file(log_path));
}

} // namespace
