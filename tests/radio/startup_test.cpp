// Start-up failures of the backend end the process with status 1 and one line on stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
        std::fclose(f);
    }
    return s;
}

// Runs a probe with exactly the given environment changes (name, value; null value unsets).
Outcome run(const char *probe, std::vector<std::pair<const char *, const char *>> env) {
    char out_path[] = "/tmp/tilvar-probe-out-XXXXXX";
    char err_path[] = "/tmp/tilvar-probe-err-XXXXXX";
    int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) {
        for (auto &[name, value] : env) {
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execl(probe, probe, static_cast<char *>(nullptr));
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out_fd);
    close(err_fd);
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return o;
}

// Without an ether address the first line alone would leave a new user guessing.
#define HINT "[kivra] set QUORREL_ETHER=HOST:PORT to the address of a running ether (see --help)\n"

TEST(BackendStartup, FailuresAndTheirMessages) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
        int status;
        std::string err;
    } cases[] = {
        {"joined",
         {{"PROBE_STATION", "0"}, {"PROBE_CHIP", nullptr}, {"QUORREL_ETHER", "127.0.0.1:9"}},
         0,
         ""},
        {"refused, ether unset",
         {{"PROBE_STATION", "-1"}, {"QUORREL_ETHER", nullptr}},
         1,
         "[kivra] could not open the link to the ether at (none)\n" HINT},
        {"refused, ether empty",
         {{"PROBE_STATION", "-1"}, {"QUORREL_ETHER", ""}},
         1,
         "[kivra] could not open the link to the ether at \n" HINT},
        {"refused, ether set",
         {{"PROBE_STATION", "-1"}, {"QUORREL_ETHER", "127.0.0.1:5555"}},
         1,
         "[kivra] could not open the link to the ether at 127.0.0.1:5555\n"},
        {"no chip slot",
         {{"PROBE_STATION", "0"}, {"PROBE_CHIP", "none"}},
         1,
         "[kivra] could not open chip slot 0\n"},
    };
    for (const Case &c : cases) {
        Outcome o = run(FAKE_PROBE, c.env);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.out, c.status == 0 ? "started\n" : "") << c.name;
    }
}

TEST(BackendStartup, NoEtherReachableWithTheRealLibrary) {
    // Nothing listens on the discard port of the loopback address.
    Outcome o = run(REAL_PROBE, {{"QUORREL_ETHER", "127.0.0.1:9"}, {"QUORREL_NODE_ID", "3"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[kivra] could not open the link to the ether at 127.0.0.1:9\n");

    o = run(REAL_PROBE, {{"QUORREL_ETHER", nullptr}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[kivra] could not open the link to the ether at (none)\n" HINT);
}

}  // namespace
