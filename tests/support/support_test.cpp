// The test support itself: a directory that always goes away, and a child helper that
// reports what the child did and never hangs its test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Subprocess.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

TEST(TempDir, HelpersNameFilesInsideWithOrWithoutASlash) {
    TempDir dir("tilvar-support");
    const std::string name = std::filesystem::path(dir.path()).filename();
    // rfind() with position 0 can match only at the start, which makes this a prefix test; the
    // rest of the name differs from run to run.
    EXPECT_EQ(name.rfind("tilvar-support-", 0), 0u) << name;
    struct Case {
        const char *rel;
        std::string host;
    } cases[] = {
        {"", dir.path()},
        {"a", dir.path() + "/a"},
        {"/a", dir.path() + "/a"},
        {"/d/b", dir.path() + "/d/b"},
    };
    for (const Case &c : cases) EXPECT_EQ(dir.host(c.rel), c.host) << c.rel;

    // Files are written with a slash and read without one, or the other way round, to show that
    // both spellings reach the same file.
    EXPECT_EQ(dir.put("/b", "two"), dir.path() + "/b");
    dir.put("a", "one");
    EXPECT_EQ(dir.slurp("/a"), "one");
    EXPECT_EQ(dir.slurp("missing"), "");
    EXPECT_EQ(dir.listing(), "a b");
    EXPECT_TRUE(dir.hostExists("/b"));
    EXPECT_FALSE(dir.hostExists("/c"));
    ::chmod(dir.host("b").c_str(), 0640);
    // 0640 was set by chmod, which ignores the umask, so the expected value does not depend on the
    // environment.
    EXPECT_EQ(dir.hostMode("b"), 0640);
    EXPECT_EQ(dir.hostMode("c"), -1);
}

TEST(TempDir, RemovesItsTreeEvenWithoutPermissionsLeftInIt) {
    std::string path, other;
    {
        TempDir dir;
        TempDir second;
        path = dir.path();
        other = second.path();
        ASSERT_EQ(::mkdir(dir.host("locked").c_str(), 0700), 0);
        // The files must exist before the rights are taken away, since put() could not create them
        // in a directory with mode 0500. The modes are then changed from the inside out. With
        // inner at 0 and its parents read-only, an ordinary user's first remove_all() fails and
        // the destructor has to take its second path.
        dir.put("locked/f", "x");
        ASSERT_EQ(::mkdir(dir.host("locked/inner").c_str(), 0700), 0);
        dir.put("locked/inner/g", "y");
        ::chmod(dir.host("locked/inner").c_str(), 0);
        ::chmod(dir.host("locked").c_str(), 0500);
        ::chmod(dir.path().c_str(), 0500);
        // The second directory keeps its rights, so it covers removal at the first attempt.
        second.put("keep", "k");
        EXPECT_NE(path, other);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(TempDir, ALinkInsideIsRemovedWithoutFollowingIt) {
    TempDir outside;
    outside.put("keep", "k");
    {
        TempDir dir;
        // The link leads to a directory with a file in it; following it during removal would
        // delete that file.
        ASSERT_EQ(::symlink(outside.path().c_str(), dir.host("link").c_str()), 0);
    }
    EXPECT_EQ(outside.slurp("keep"), "k");
}

TEST(Subprocess, StatusOfAnExitOrASignal) {
    struct Case {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, which lets the cases
        // sit in one table.
        void (*body)();
        int status;
    } cases[] = {
        {"exit 0", [] { std::exit(0); }, 0},
        {"exit 3", [] { ::_exit(3); }, 3},
        {"returns", [] {}, 99},
        {"SIGTERM", [] { ::raise(SIGTERM); }, 128 + SIGTERM},
        {"abort", [] { std::abort(); }, 128 + SIGABRT},
    };
    for (const Case &c : cases) {
        // The signal cases expect 128 plus the signal number, for instance 143 for SIGTERM (15). A
        // body that returns gives 99, the status the forking constructor passes to _exit().
        Subprocess::Result r = Subprocess::runInChild(c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

TEST(Subprocess, StandardErrorCapturedMergedOrLeft) {
    auto body = [] {
        std::fputs("out\n", stdout);
        // On a pipe stdout is buffered while stderr is not, so without this flush "err" would
        // arrive before "out" in the merged case.
        std::fflush(stdout);
        std::fputs("err\n", stderr);
    };
    Subprocess::Result captured = Subprocess::runInChild(body);
    EXPECT_EQ(captured.out, "out\n");
    EXPECT_EQ(captured.err, "err\n");
    Subprocess::Result merged =
        Subprocess::runInChild(body, {.env = {}, .stderr_mode = Subprocess::Stderr::Merge});
    EXPECT_EQ(merged.out, "out\nerr\n");
    // Merge opens no second pipe, so nothing is ever read into err.
    EXPECT_EQ(merged.err, "");
}

TEST(Subprocess, EnvironmentChangesReachAProgram) {
    ::setenv("TILVAR_SUPPORT_GONE", "still here", 1);
    // TILVAR_SUPPORT_GONE is set in the test's environment beforehand, so its absence below shows
    // that nullopt removed an inherited variable.
    Subprocess::Result r = Subprocess::run(
        {"/usr/bin/env"},
        {.env = {{"TILVAR_SUPPORT_SET", "a value"}, {"TILVAR_SUPPORT_GONE", std::nullopt}}});
    ::unsetenv("TILVAR_SUPPORT_GONE");
    EXPECT_EQ(r.status, 0);
    // The newlines on both sides make this match a whole line. childEnvironment() passes the
    // variables sorted by name, so an inherited PATH comes before this one and supplies the
    // leading newline.
    EXPECT_NE(r.out.find("\nTILVAR_SUPPORT_SET=a value\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TILVAR_SUPPORT_GONE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPATH="), std::string::npos) << "the rest is inherited";
}

TEST(Subprocess, LinesArriveOneByOneAndEndAtTheEndOfOutput) {
    Subprocess child([] { std::fputs("first\nsecond\nno newline", stdout); });
    std::string line;
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "first");
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line, "second");
    // This call reads on to the end of the output, finds no newline and returns false, but leaves
    // the text in the buffer, where readAll() picks it up.
    EXPECT_FALSE(child.readLine(line)) << "a partial last line is not a line";
    EXPECT_EQ(child.readAll(), "no newline");
    EXPECT_EQ(child.wait(), 99);
}

TEST(Subprocess, AChildThatHangsIsKilledAtTheTimeOut) {
    // The child never writes and never ends on its own, so each wait can only time out.
    Subprocess child([] {
        for (;;) ::pause();
    });
    std::string line;
    EXPECT_FALSE(child.readLine(line, 20ms));
    // A time-out in readLine() neither kills the child nor sets the flag; only wait() does that.
    EXPECT_FALSE(child.timedOut());
    EXPECT_EQ(child.wait(20ms), -1);
    EXPECT_TRUE(child.timedOut());
    // waitpid() fails here because the child is already reaped; one that was killed but not reaped
    // would still return its pid. pid() keeps the old number after the end.
    EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1) << "killed and reaped";
}

TEST(Subprocess, AProgramThatCannotStart) {
    Subprocess child(std::vector<std::string>{"/nonexistent/program"});
    // The failed start comes back as an error from posix_spawn(), which resets _pid and closes the
    // pipes.
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.wait(), -1);
    // With the pipes closed, readAll() returns at once and wait() gives -1 without using up the
    // default time-out.
    EXPECT_EQ(Subprocess::run({"/nonexistent/program"}).status, -1);
}

}  // namespace
