// Replacing a file through a synced temporary: the old content survives every
// failure, and nothing is ever written through a leftover link.
#include "common/scratch.h"

#include "support/env/atomic_file.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using test::read_file;
using test::scratch_dir;
using test::write_file;

// True when the path names an existing entry. The tests use it to check that no temporary, named
// as the target plus ".tmp", is left behind.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(AtomicFile, CommitReplacesTheOldFileAndLeavesNoTemporary)
{
    scratch_dir scratch;
    std::string path = scratch / "data.txt";
    write_file(path, "old");
    // The hard link shares the old file's inode. If commit replaces the file by rename, the link
    // keeps "old". A rewrite in place would change what the link shows as well.
    ASSERT_EQ(0, link(path.c_str(), (scratch / "old-link").c_str()));
    vesk_atomic_file replacement;
    // The stream returned by begin writes to the temporary, not to path. That is why path still
    // reads "old" until the commit.
    FILE *file = replacement.begin(path.c_str());
    ASSERT_NE(nullptr, file);
    std::fputs("new content\n", file);
    EXPECT_EQ("old", read_file(path)) << "the old file must stay until the commit";
    // A successful commit returns 1. It leaves nothing pending, so a second commit on the same
    // object is expected to return 0.
    EXPECT_EQ(1, replacement.commit());
    EXPECT_EQ("new content\n", read_file(path));
    EXPECT_EQ("old", read_file(scratch / "old-link")) << "replaced by rename, not rewritten in place";
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(0, replacement.commit()) << "nothing left to commit";
}

TEST(AtomicFile, AbandonAndDestructionKeepTheOldFile)
{
    scratch_dir scratch;
    std::string path = scratch / "data.txt";
    write_file(path, "old");
    {
        vesk_atomic_file replacement;
        std::fputs("half", replacement.begin(path.c_str()));
        // The object can be used again after abandon. When the scope ends without a commit, the
        // second temporary must also be gone.
        replacement.abandon();
        EXPECT_FALSE(exists(path + ".tmp"));
        std::fputs("half again", replacement.begin(path.c_str()));
    }
    EXPECT_EQ("old", read_file(path));
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST(AtomicFile, LeftoverTemporaryLinkIsNotWrittenThrough)
{
    scratch_dir scratch;
    std::string path = scratch / "data.txt";
    std::string victim = scratch / "victim";
    write_file(victim, "precious");
    // A symlink sits at the temporary's name and points at the victim. begin must not open through
    // it: the victim keeps "precious" while the new content still reaches path.
    ASSERT_EQ(0, symlink(victim.c_str(), (path + ".tmp").c_str()));
    vesk_atomic_file replacement;
    std::fputs("new", replacement.begin(path.c_str()));
    EXPECT_EQ(1, replacement.commit());
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_EQ("new", read_file(path));
}

TEST(AtomicFile, FailuresKeepTheOldFile)
{
    scratch_dir scratch;
    std::string path = scratch / "data.txt";
    write_file(path, "old");

    // A directory where the temporary goes: it cannot be created.
    ASSERT_EQ(0, mkdir((path + ".tmp").c_str(), 0700));
    vesk_atomic_file blocked;
    // When the temporary cannot be created, begin returns nullptr. commit on such an object has
    // nothing to move and returns 0.
    EXPECT_EQ(nullptr, blocked.begin(path.c_str()));
    EXPECT_EQ(0, blocked.commit());
    ASSERT_EQ(0, rmdir((path + ".tmp").c_str()));

    // The target is a non-empty directory: the rename fails.
    std::string directory_target = scratch / "dir";
    ASSERT_EQ(0, mkdir(directory_target.c_str(), 0700));
    write_file(directory_target + "/inside", "x");
    vesk_atomic_file over_directory;
    // A rename onto a non-empty directory fails. commit reports 0, and the temporary is still
    // expected to be removed.
    std::fputs("new", over_directory.begin(directory_target.c_str()));
    EXPECT_EQ(0, over_directory.commit());
    EXPECT_FALSE(exists(directory_target + ".tmp"));

    // A missing directory and a null path.
    vesk_atomic_file nowhere;
    EXPECT_EQ(nullptr, nowhere.begin((scratch / "missing/data.txt").c_str()));
    EXPECT_EQ(nullptr, nowhere.begin(nullptr));
    EXPECT_EQ("old", read_file(path));
}

TEST(AtomicFile, FullDiskKeepsTheOldFile)
{
    // mount and unshare need root, so the test is skipped instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    scratch_dir scratch;
    std::string mount_point = scratch / "small";
    ASSERT_EQ(0, mkdir(mount_point.c_str(), 0700));
    // The lambda runs in a child, and its exit status comes back here. Exit code 77 means the
    // mount setup failed, and the parent then skips instead of failing.
    int status = test::run_in_child([&] {
        // The child gets a new mount namespace, and the root is made private recursively. This
        // keeps the 64 KiB tmpfs from propagating outside the child.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        std::string path = mount_point + "/data.txt";
        write_file(path, "old");
        vesk_atomic_file replacement;
        FILE *file = replacement.begin(path.c_str());
        ASSERT_NE(nullptr, file);
        // 64 blocks of 4096 bytes make 256 KiB, four times the tmpfs size, so the writes run out
        // of space. commit must then return 0 and leave the old file as it was.
        std::string block(4096, 'x');
        for (int i = 0; i < 64; ++i)
            std::fwrite(block.data(), 1, block.size(), file);
        EXPECT_EQ(0, replacement.commit());
        EXPECT_EQ("old", read_file(path));
        EXPECT_FALSE(exists(path + ".tmp"));
    });
    if (status == 77)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(0, status);
}

TEST(AtomicFile, SyncDirectoryOf)
{
    scratch_dir scratch;
    // A bare name with no directory part is expected to succeed. A missing directory or a null
    // path returns 0.
    EXPECT_EQ(1, vesk_sync_directory_of((scratch / "anything").c_str()));
    EXPECT_EQ(1, vesk_sync_directory_of("relative-name"));
    EXPECT_EQ(0, vesk_sync_directory_of((scratch / "missing/x").c_str()));
    EXPECT_EQ(0, vesk_sync_directory_of(nullptr));
}

} // namespace
