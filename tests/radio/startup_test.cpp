// Start-up failures of the backend end the process with status 1 and one line on stderr.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Subprocess.h"

namespace {

// Runs a probe with exactly the given environment changes (name, value; null value unsets).
Subprocess::Result run(const char *probe,
                       const std::vector<std::pair<const char *, const char *>> &env) {
    Subprocess::Options options;
    for (const auto &[name, value] : env) {
        options.env.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    return Subprocess::run({probe}, options);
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
        Subprocess::Result o = run(FAKE_PROBE, c.env);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.out, c.status == 0 ? "started\n" : "") << c.name;
    }
}

TEST(BackendStartup, NoEtherReachableWithTheRealLibrary) {
    // Nothing listens on the discard port of the loopback address.
    Subprocess::Result o =
        run(REAL_PROBE, {{"QUORREL_ETHER", "127.0.0.1:9"}, {"QUORREL_NODE_ID", "3"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[kivra] could not open the link to the ether at 127.0.0.1:9\n");

    o = run(REAL_PROBE, {{"QUORREL_ETHER", nullptr}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[kivra] could not open the link to the ether at (none)\n" HINT);
}

}  // namespace
