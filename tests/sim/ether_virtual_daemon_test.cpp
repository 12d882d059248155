// The ether program in virtual time: it names a station that holds time back, ends by itself
// at its stop time with its end report, and refuses time options without virtual time.
#include <gtest/gtest.h>

#include "EtherProcess.h"
#include "FakeStation.h"

namespace {

using kivra::test::EtherProcess;
using kivra::test::FakeStation;
namespace wire = kivra::wire;

TEST(EtherVirtualDaemon, NamesTheStationThatHoldsTimeBack) {
    // Port 0 lets the system pick a free port, and port() then returns the one the stations must
    // reach.
    EtherProcess ether({"--listen", "127.0.0.1:0", "--clock", "virtual", "--grace-ms", "1"});
    const uint16_t port = ether.port();
    ASSERT_NE(port, 0);
    FakeStation waiting(3, port), stuck(7, port);
    waiting.join();
    stuck.join();  // and never says it waits
    // With station 3 waiting until 1000, only station 7 still counts as running, so time cannot
    // leave 0. That is why the expected line reads 0.000000 s.
    waiting.wait(1000);
    const std::string out = ether.readUntil("holds time");
    ASSERT_NE(out, "");
    EXPECT_NE(out.find("station 7 holds time at 0.000000 s"), std::string::npos) << out;
    EXPECT_EQ(out.find("station 3 holds"), std::string::npos) << out;
}

TEST(EtherVirtualDaemon, EndsAtItsStopTimeWithTheEndReport) {
    EtherProcess ether(
        {"--listen", "127.0.0.1:0", "--clock", "virtual", "--stop-at", "2.5", "--wait-for", "1"});
    const uint16_t port = ether.port();
    ASSERT_NE(port, 0);
    FakeStation a(1, port);
    EXPECT_EQ(a.join().clock, wire::ClockMode::kVirtual);
    a.wait(1000000);
    ASSERT_EQ(a.nextGrant(), std::optional<uint64_t>(1000000));
    // After its grant at 1 s the station asks for no further moment. Nothing falls due before 2.5
    // s, so time moves straight to the stop, and nothing in the test tells the process to end.
    a.wait(wire::kNever);
    const std::string out = ether.readAll();
    EXPECT_NE(out.find("virtual time stopped at 2.500000 s"), std::string::npos) << out;
    EXPECT_NE(out.find("ether: stopped;"), std::string::npos) << out;
    EXPECT_EQ(ether.wait(), 0);
}

TEST(EtherVirtualDaemon, TimeOptionsNeedVirtualTime) {
    // The first three cases lack "--clock virtual"; the last has it but gives a speed that is
    // neither a number nor "max". Each case needs at least two arguments, because the failure
    // message prints args[0] and args[1].
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"--wait-for", "2"}},
                 {{"--stop-at", "10"}},
                 {{"--speed", "2"}},
                 {{"--clock", "virtual", "--speed", "fast"}}};
    for (const Case &c : cases) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EtherProcess ether(args);
        EXPECT_EQ(ether.wait(), 2) << c.args[0] << " " << c.args[1];
    }
}

}  // namespace
