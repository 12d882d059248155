/*
 * Exercises fs::FS and fs::File on a real temporary directory. Cases check one side against the
 * other: TempDir writes and reads host files directly, while the mounted FS opens the same files
 * by paths that start at its root. Later cases cover replacing a file through a temporary that
 * close() commits, clearing leftover temporaries, and fs::removeBelow, which takes host paths and
 * needs no mount.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <FS.h>

#include "TempDir.h"

namespace {

// GoogleTest builds a new fixture for each case, so each starts with an empty directory and a
// freshly mounted FS.
class FsTest : public ::testing::Test {
  protected:
    void SetUp() override { vfs.mountpoint(dir.path().c_str()); }

    std::string readAll(fs::File &f) {
        std::string s;
        // c stays an int until the end test is done, so the negative end marker is told apart from
        // the byte values before the cast to char.
        for (int c; (c = f.read()) >= 0;) s.push_back(char(c));
        return s;
    }

    // Declared before vfs, so it is built first and destroyed last, and outlives the FS mounted on
    // it.
    TempDir dir;
    fs::FS vfs;
};

TEST_F(FsTest, PathsResolveBelowTheRoot) {
    fs::File f = vfs.open("/hello.txt", "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.write(reinterpret_cast<const uint8_t *>("abc"), 3), 3u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(dir.slurp("/hello.txt"), "abc");
    EXPECT_TRUE(vfs.exists("/hello.txt"));
}

TEST_F(FsTest, WriteReplacesAppendExtendsReadReads) {
    dir.put("/f", "old content");
    {
        // There is no close() here: the File is destroyed at the end of the block, and the slurp
        // that follows relies on this having written the text out.
        fs::File f = vfs.open("/f", "w");
        f.print("new");
    }
    EXPECT_EQ(dir.slurp("/f"), "new");
    {
        fs::File f = vfs.open("/f", "a");
        f.print("+more");
    }
    EXPECT_EQ(dir.slurp("/f"), "new+more");

    fs::File f = vfs.open("/f", "r");
    ASSERT_TRUE(f);
    // "new" is 3 bytes and "+more" 5, hence 8. The peek must not consume its byte, or readAll
    // would miss the leading n.
    EXPECT_EQ(f.available(), 8);
    EXPECT_EQ(f.peek(), 'n');
    EXPECT_EQ(readAll(f), "new+more");
    EXPECT_EQ(f.available(), 0);
    EXPECT_EQ(f.read(), -1);
    EXPECT_EQ(f.write('x'), 0u) << "a file opened for reading refuses writes";
}

TEST_F(FsTest, MissingOrRefusedOpensTestFalse) {
    ASSERT_EQ(::mkdir(dir.host("/sub").c_str(), 0700), 0);
    // The relative path and the two that climb above the root use "w", so a missing file cannot be
    // what makes them fail. "/sub/../../x" starts inside the root and leaves it only at the second
    // "..".
    struct Case {
        const char *path;
        const char *mode;
    } cases[] = {
        {"/missing", "r"},   {"/sub", "r"},         {"relative", "w"},
        {"/../escape", "w"}, {"/sub/../../x", "w"}, {"/f", "r+"},
        {"/f", "x"},         {"/nodir/f", "w"},     {nullptr, "r"},
    };
    for (const Case &c : cases) {
        fs::File f = vfs.open(c.path, c.mode);
        EXPECT_FALSE(f) << (c.path ? c.path : "(null)") << " " << c.mode;
    }
    EXPECT_FALSE(vfs.exists("/..")) << "nothing above the root is reachable";
}

TEST_F(FsTest, NothingMountedNothingOpens) {
    fs::FS unmounted;
    EXPECT_FALSE(unmounted.open("/x", "w"));
    EXPECT_FALSE(unmounted.exists("/"));
}

TEST_F(FsTest, ReadBytesAndBulkReadAcrossTheBuffer) {
    std::string content(1000, '\0');
    // Multiplying by 7 makes 256 neighbouring bytes all different, zero included (index 37 gives
    // 259, stored as 3), so a shifted, repeated or cut block shows in the comparison.
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7);
    dir.put("/big", content);
    fs::File f = vfs.open("/big", "r");
    uint8_t first[3];
    ASSERT_EQ(f.readBytes(first, 3), 3u);
    std::string rest(2000, '\0');
    // Asks for 2000 bytes with 1000 - 3 = 997 left. The count must come back short, and rest is
    // trimmed to it before comparing.
    size_t n = f.read(reinterpret_cast<uint8_t *>(rest.data()), rest.size());
    ASSERT_EQ(n, 997u) << "a short file gives what it has";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(first), 3) + rest.substr(0, n), content);
    EXPECT_EQ(f.size(), 1000u);
}

TEST_F(FsTest, RemoveMkdirRenameRmdir) {
    EXPECT_TRUE(vfs.mkdir("/d"));
    EXPECT_FALSE(vfs.mkdir("/a/b")) << "one level only";
    EXPECT_FALSE(vfs.remove("/d")) << "remove is for files";
    // The order matters from here: the rename takes the only file out of /d, which leaves it empty
    // for the rmdir at the end.
    dir.put("/d/f", "x");
    EXPECT_TRUE(vfs.rename("/d/f", "/g"));
    EXPECT_FALSE(vfs.exists("/d/f"));
    EXPECT_TRUE(vfs.remove("/g"));
    EXPECT_FALSE(vfs.exists("/g"));
    EXPECT_TRUE(vfs.rmdir("/d"));
}

TEST_F(FsTest, CreatedFilesAndDirectoriesArePrivate) {
    vfs.open("/secret", "w").print("k");
    ASSERT_TRUE(vfs.mkdir("/dir"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.host("/secret").c_str(), &st), 0);
    // 0077 selects the group and other bits: mode 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_EQ(::stat(dir.host("/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(FsTest, AtomicReplaceCommitsOnlyOnClose) {
    dir.put("/prefs", "old");
    fs::File f = vfs.openAtomic("/prefs");
    ASSERT_TRUE(f);
    f.print("new content");
    EXPECT_EQ(dir.slurp("/prefs"), "old") << "readers see the old file until the commit";
    EXPECT_TRUE(f.close());
    EXPECT_EQ(dir.slurp("/prefs"), "new content");

    {
        // Unlike a file opened with "w", an atomic one is not committed by its destructor; leaving
        // the block must drop both the text and the temporary.
        fs::File dropped = vfs.openAtomic("/prefs");
        dropped.print("half");
    }
    EXPECT_EQ(dir.slurp("/prefs"), "new content") << "a file dropped without close is discarded";

    // No temporary file is left behind either way.
    EXPECT_EQ(dir.listing(), "prefs");
}

TEST_F(FsTest, AtomicFileHasTheRequestedPermissions) {
    fs::File f = vfs.openAtomic("/id", 0600);
    f.print("x");
    ASSERT_TRUE(f.close());
    struct stat st {};
    ASSERT_EQ(::stat(dir.host("/id").c_str(), &st), 0);
    // All nine permission bits are compared, so a mode narrower than the requested one fails as
    // well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, AtomicOpenInAMissingDirectoryFails) {
    // The parent directory must already exist, and "/" names no file that could be replaced.
    EXPECT_FALSE(vfs.openAtomic("/nodir/x"));
    EXPECT_FALSE(vfs.openAtomic("/"));
}

// A replacement interrupted before close() leaves its temporary behind; start-up removes those
// and nothing else, however alike the names.
TEST_F(FsTest, StaleReplacementsOfOneFileAreRemovedAndNothingElse) {
    // A name is removed only if it is a dot, the file's name, ".tmp-", digits, a dash and digits
    // up to the end. "12-5-6" fails because a dash follows the second number.
    struct Case {
        const char *name;
        bool removed;
    };
    const Case cases[] = {
        {"/.prefs.json.tmp-1234-0", true},
        {"/.prefs.json.tmp-99-17", true},
        {"/prefs.json", false},             // the file itself
        {"/.prefs.json.tmp-1234-", false},  // no counter
        {"/.prefs.json.tmp--5", false},     // no pid
        {"/.prefs.json.tmp-12a-5", false},
        {"/.prefs.json.tmp-12-5x", false},
        {"/.prefs.json.tmp-12-5-6", false},
        {"/prefs.json.tmp-12-5", false},  // no leading dot
        {"/.prefs.jsonx.tmp-12-5", false},
        {"/.s_contacts.tmp-12-5", false},  // another file's
        {"/.prefs.json.bak", false},
    };
    for (const Case &c : cases) dir.put(c.name, "secret");
    // A directory of that name is not a leftover of a replacement.
    ASSERT_EQ(::mkdir(dir.host("/.prefs.json.tmp-7-7").c_str(), 0700), 0);
    {
        // A temporary open right now (before its close) is one too: start-up runs before any save.
        fs::File pending = vfs.openAtomic("/prefs.json");
        ASSERT_TRUE(pending);
        // Two names from the table plus the pending temporary make 3; the directory is not
        // counted.
        EXPECT_EQ(vfs.removeStaleReplacements("/prefs.json"), 3);
    }
    for (const Case &c : cases) {
        struct stat st {};
        EXPECT_EQ(::stat(dir.host(c.name).c_str(), &st) != 0, c.removed) << c.name;
    }
    EXPECT_EQ(dir.slurp("/prefs.json"), "secret");
    struct stat st {};
    EXPECT_EQ(::stat(dir.host("/.prefs.json.tmp-7-7").c_str(), &st), 0);
    // A second run has nothing to do, although the directory with a matching name is still there.
    EXPECT_EQ(vfs.removeStaleReplacements("/prefs.json"), 0);
}

TEST_F(FsTest, StaleReplacementsInASubdirectoryOrNone) {
    ASSERT_EQ(::mkdir(dir.host("/identity").c_str(), 0700), 0);
    // The dot goes before the last path component, not before the whole path.
    dir.put("/identity/._main.id.tmp-5-0", "k");
    dir.put("/identity/_main.id", "k");
    EXPECT_EQ(vfs.removeStaleReplacements("/identity/_main.id"), 1);
    EXPECT_EQ(dir.slurp("/identity/_main.id"), "k");
    // A missing directory, like an FS without a mount, counts as nothing to remove rather than as
    // an error.
    EXPECT_EQ(vfs.removeStaleReplacements("/missing/_main.id"), 0);
    fs::FS unmounted;
    EXPECT_EQ(unmounted.removeStaleReplacements("/prefs.json"), 0);
}

TEST(RemoveBelow, EmptiesTheTreeKeepsTheRootAndDoesNotFollowLinks) {
    TempDir root;
    TempDir outside;
    outside.put("/keep", "precious");
    ASSERT_EQ(::mkdir(root.host("/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(root.host("/a/b").c_str(), 0700), 0);
    root.put("/a/b/c", "1");
    root.put("/top", "2");
    // The link points to a directory, so a removal that followed it would delete /keep outside the
    // tree.
    ASSERT_EQ(::symlink(outside.path().c_str(), root.host("/link").c_str()), 0);

    EXPECT_TRUE(fs::removeBelow(root.path().c_str()));
    struct stat st {};
    EXPECT_EQ(::stat(root.path().c_str(), &st), 0) << "the root stays";
    // rmdir succeeds only on an empty directory, which proves that nothing is left. The root is
    // then made again so that its path exists when TempDir is destroyed.
    EXPECT_EQ(::rmdir(root.path().c_str()), 0) << "and is empty";
    ::mkdir(root.path().c_str(), 0700);
    EXPECT_EQ(outside.slurp("/keep"), "precious");
}

TEST(RemoveBelow, StopsAtTheFirstFailureAndNamesIt) {
    if (geteuid() == 0) GTEST_SKIP() << "root may remove anything";
    TempDir root;
    ASSERT_EQ(::mkdir(root.host("/locked").c_str(), 0700), 0);
    root.put("/locked/f", "x");
    // Deleting a file needs write permission on its directory, so 0500 on /locked is what blocks
    // /locked/f. The mode is restored before the checks so that the tree can be cleaned up.
    ASSERT_EQ(::chmod(root.host("/locked").c_str(), 0500), 0);
    std::string failed;
    // The string keeps only the last path reported, so a removal that went on to report /locked
    // too would fail the comparison.
    bool ok = fs::removeBelow(
        root.path().c_str(), [](const char *p, void *ctx) { *static_cast<std::string *>(ctx) = p; },
        &failed);
    ::chmod(root.host("/locked").c_str(), 0700);
    EXPECT_FALSE(ok);
    EXPECT_EQ(failed, root.host("/locked/f"));
}

}  // namespace
