// Options and root directory of the process entry.
#include <sys/stat.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Portduino.h>

#include "TempDir.h"

namespace {

// Builds a C-style argument vector. The pointers lead into the strings of args, which is taken by
// value so that they are writable and live until the parser returns. The closing null is not
// counted in the argument count.
int parse(std::vector<std::string> args, PortduinoOptions &o) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return portduinoParseOptions(int(args.size()), argv.data(), o);
}

TEST(EntryOptions, Table) {
    // A status of -1 means go on and start, 0 means help was printed, and 2 is a usage error. All
    // rows are parsed in one process, so state kept from one command line would spoil the next.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string fsdir;
        bool erase;
    } cases[] = {
        {{"node"}, -1, "", false},
        {{"node", "--fsdir", "/tmp/x"}, -1, "/tmp/x", false},
        {{"node", "--fsdir=/tmp/y", "-e"}, -1, "/tmp/y", true},
        {{"node", "-d", "/tmp/z", "--erase"}, -1, "/tmp/z", true},
        {{"node", "-d/tmp/w"}, -1, "/tmp/w", false},
        {{"node", "--help"}, 0, "", false},
        {{"node", "-h"}, 0, "", false},
        {{"node", "--bogus"}, 2, "", false},
        {{"node", "-d"}, 2, "", false},
        {{"node", "--fsdir"}, 2, "", false},
        {{"node", "stray"}, 2, "", false},
    };
    for (const Case &c : cases) {
        PortduinoOptions o;
        // Help and error text is captured to keep it out of the test output; only the error text
        // is looked at afterwards.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = parse(c.args, o);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        std::string name = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(status, c.status) << name;
        if (status > 0) {
            // One line that names the culprit, not the whole usage text.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << ": " << err;
            // In each failing row the last argument is the one at fault, also where an option
            // lacks its value.
            EXPECT_NE(err.find(c.args.back()), std::string::npos) << name << ": " << err;
        }
        // The options only matter when the program is to start, so they are not compared after
        // help.
        if (status < 0) {
            EXPECT_EQ(o.fsdir, c.fsdir) << name;
            EXPECT_EQ(o.erase, c.erase) << name;
        }
    }
}

TEST(EntryOptions, HelpListsTheEnvironmentThatPlacesTheNode) {
    PortduinoOptions o;
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse({"node", "--help"}, o), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the names are looked for, which leaves the wording and order of the help free to
    // change.
    for (const char *name :
         {"--fsdir", "--erase", "QUORREL_ETHER", "QUORREL_NODE_ID", "QUORREL_BIND_ADDR",
          "TILVAR_SERIAL_LISTEN", "QUORREL_BOARD", "TILVAR_SIM_FIRMWARE", "KIVRA_TCXO",
          "KIVRA_REALTIME", "KIVRA_PIN_DIO1"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name;
    }
}

// Returns what was printed and passes the result out through ok, so that a test can check both
// from one call.
std::string prepare(const PortduinoOptions &o, bool &ok) {
    testing::internal::CaptureStdout();
    ok = portduinoPrepareRoot(o);
    return testing::internal::GetCapturedStdout();
}

TEST(EntryRoot, CreatesAMissingRootPrivateAndMountsIt) {
    TempDir tmp;
    PortduinoOptions o;
    // The trailing slash must be gone from the message, the mount point and portduinoRoot(), since
    // paths are formed by appending "/name" to the root.
    o.fsdir = tmp.path() + "/root/";
    bool ok;
    std::string out = prepare(o, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "Portduino is starting, VFS root at " + tmp.path() + "/root\n");
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + "/root").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::string(PortduinoFS.mountpoint()), tmp.path() + "/root");
    EXPECT_EQ(std::string(portduinoRoot()), tmp.path() + "/root");
}

TEST(EntryRoot, EraseEmptiesAnExistingRootOnly) {
    TempDir tmp;
    ::mkdir(tmp.host("/sub").c_str(), 0700);
    tmp.put("/sub/f", "x");
    tmp.put("/g", "y");
    PortduinoOptions o;
    o.fsdir = tmp.path();
    bool ok;
    // The first run leaves erase off, which shows that an existing root is mounted with its files
    // untouched before the second run empties it.
    EXPECT_EQ(prepare(o, ok).find("Erasing"), std::string::npos);
    EXPECT_EQ(tmp.slurp("/g"), "y") << "without erase the files stay";

    o.erase = true;
    std::string out = prepare(o, ok);
    ASSERT_TRUE(ok);
    // The newline in front makes sure the notice starts a line of its own.
    EXPECT_NE(out.find("\nErasing virtual Filesystem!\n"), std::string::npos) << out;
    struct stat st {};
    EXPECT_NE(::stat(tmp.host("/g").c_str(), &st), 0);
    EXPECT_NE(::stat(tmp.host("/sub").c_str(), &st), 0);
    // Erasing removes what is below the root, also files in subdirectories, but the root directory
    // itself stays.
    EXPECT_EQ(::stat(tmp.path().c_str(), &st), 0);

    // erase is still set here, but the directory does not exist yet, so it is created without the
    // notice.
    o.fsdir = tmp.path() + "/fresh";
    out = prepare(o, ok);
    EXPECT_EQ(out.find("Erasing"), std::string::npos) << "a new root has nothing to erase";
}

TEST(EntryRoot, DefaultRootIsUnderHome) {
    TempDir home;
    const char *saved = std::getenv("HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. Later the pointer
    // is only tested for null.
    std::string saved_home = saved ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    bool ok;
    prepare(PortduinoOptions{}, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(PortduinoFS.mountpoint()), home.path() + "/.portduino/default");
    struct stat st {};
    // The directory in between is created too, and it must be just as private as the root.
    ASSERT_EQ(::stat((home.path() + "/.portduino").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    unsetenv("HOME");
    testing::internal::CaptureStderr();
    prepare(PortduinoOptions{}, ok);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << "no HOME and no fsdir: no root";
    // The environment is shared by all tests of the process, so HOME is put back. If it was not
    // set at the start, it stays unset.
    if (saved) setenv("HOME", saved_home.c_str(), 1);
}

TEST(EntryRoot, ARootThatCannotBeMadeFails) {
    PortduinoOptions o;
    // The parent is missing, and a root given by the caller does not get its parents created,
    // unlike .portduino under HOME.
    o.fsdir = "/nonexistent-parent-dir/x";
    bool ok;
    testing::internal::CaptureStderr();
    prepare(o, ok);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
}

}  // namespace
