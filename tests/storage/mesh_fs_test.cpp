/*
 * Checks the node file system against a real host directory: opening with missing parents,
 * choosing the root, formatting, and replacing a file as a whole. Paths given to it start with "/"
 * and are resolved below the mount point, while MeshRoot looks at the same files from the host
 * side. A replacement is written to a temporary and takes the target's name on a successful close.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "StorageFixture.h"

namespace {

std::string readAll(PortduinoMeshFS &fs, const char *path) {
    fs::File f = fs.open(path, "r");
    std::string s;
    // The result stays an int until it is tested, so a 0xFF byte is not mistaken for the negative
    // end mark.
    for (int c; (c = f.read()) >= 0;) s.push_back(char(c));
    return s;
}

}  // namespace

TEST(PortduinoMeshFSTest, WritingOpensCreateMissingParents) {
    struct Case {
        const char *path;
        const char *mode;
        bool create;
        const char *made;  // directory expected afterwards, or ""
        bool opened;
    } cases[] = {
        {"/identity/_main.id", "w", true, "/identity", true},
        {"/a/b/c.txt", "a", true, "/a/b", true},
        {"/top.txt", "w", true, "", true},
        {"/x/y.txt", "w", false, "", false},
        {"/r/y.txt", "r", true, "", false},
        {"/r2/y.txt", "rb", true, "", false},
    };
    // Parents appear only when `create` is set and the mode writes; a refused open must leave the
    // root empty.
    for (const Case &c : cases) {
        MeshRoot root;
        fs::File f = root.fs.open(c.path, c.mode, c.create);
        EXPECT_EQ(bool(f), c.opened) << c.path;
        if (c.made[0] != 0) {
            EXPECT_TRUE(root.hostExists(c.made)) << c.path;
        }
        if (c.made[0] == 0 && c.opened) {
            EXPECT_EQ(root.listing(), std::string(c.path + 1));
        }
        if (!c.opened) {
            EXPECT_EQ(root.listing(), "") << c.path;
        }
    }
}

TEST(PortduinoMeshFSTest, BeginTakesThePlatformMountPoint) {
    // The platform mount point is shared by the whole program, so it is put back at the end of the
    // test.
    const char *saved = PortduinoFS.mountpoint();
    MeshRoot root;
    PortduinoMeshFS fs;
    // Without a mount point there is no root, and begin, format and open all have to fail.
    PortduinoFS.mountpoint(nullptr);
    EXPECT_FALSE(fs.begin());
    EXPECT_EQ(fs.root(), nullptr);
    EXPECT_FALSE(fs.format());
    EXPECT_FALSE(bool(fs.open("/a", "w", true)));

    PortduinoFS.mountpoint(root.path().c_str());
    // Before begin the root is the platform's, and format uses it.
    EXPECT_EQ(fs.root(), root.path().c_str());
    root.put("/before.txt", "x");
    EXPECT_TRUE(fs.format());
    EXPECT_EQ(root.listing(), "");

    EXPECT_TRUE(fs.begin());
    EXPECT_EQ(fs.mountpoint(), root.path().c_str());  // the pointer, not a copy
    EXPECT_TRUE(bool(fs.open("/after.txt", "w", true)));
    PortduinoFS.mountpoint(saved);
}

TEST(PortduinoMeshFSTest, FormatEmptiesTheRootAndKeepsIt) {
    MeshRoot root;
    MeshRoot outside;
    outside.put("/keep.txt", "k");
    {
        // The inner scope closes the file, so its content is on disk before the format.
        fs::File f = root.fs.open("/identity/_main.id", "w", true);
        f.write("k", 1);
    }
    root.fs.open("/a/b/c/d.txt", "w", true);
    root.fs.open("/prefs.json", "w", true);
    // A link is removed as such; what it points to is not touched.
    ASSERT_EQ(::symlink(outside.path().c_str(), root.host("/link").c_str()), 0);
    ASSERT_TRUE(root.fs.format());
    EXPECT_EQ(root.listing(), "");
    // The empty path names the root itself, which must outlive its contents.
    EXPECT_TRUE(root.hostExists(""));
    EXPECT_EQ(outside.slurp("/keep.txt"), "k");
}

TEST(PortduinoMeshFSTest, ReplaceTakesEffectOnlyOnASuccessfulClose) {
    MeshRoot root;
    root.put("/data", "old");

    {
        fs::File f = root.fs.openForReplace("/data");
        ASSERT_TRUE(bool(f));
        f.write("new content", 11);
        // Not yet closed: readers still see the old file.
        EXPECT_EQ(readAll(root.fs, "/data"), "old");
        EXPECT_TRUE(f.close());
    }
    EXPECT_EQ(root.slurp("/data"), "new content");
    EXPECT_EQ(root.hostMode("/data"), 0600);
    EXPECT_EQ(root.listing(), "data");

    {
        fs::File f = root.fs.openForReplace("/data");
        f.write("abandoned", 9);
        // Dropped without close(): the temporary goes, the old content stays.
    }
    EXPECT_EQ(root.slurp("/data"), "new content");
    EXPECT_EQ(root.listing(), "data");
}

TEST(PortduinoMeshFSTest, ReplaceCreatesParentsAndRefusesBadPaths) {
    MeshRoot root;
    fs::File f = root.fs.openForReplace("/deep/er/file");
    ASSERT_TRUE(bool(f));
    f.write("x", 1);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(root.slurp("/deep/er/file"), "x");

    // A path must start with "/", must not climb out with "..", and must name a file rather than
    // the root.
    EXPECT_FALSE(bool(root.fs.openForReplace("relative")));
    EXPECT_FALSE(bool(root.fs.openForReplace("/../escape")));
    EXPECT_FALSE(bool(root.fs.openForReplace("/")));
}
