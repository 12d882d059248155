// Changes of the world while it runs: moving a node, blocking a link, setting a link's loss and
// switching a radio off count for frames sent afterwards, and undoing them restores the world
// as its file made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "MediumBench.h"
#include "quorrel/FixedLinks.h"
#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

namespace {

using namespace quorrel;
using namespace quorrel::test;

constexpr uint32_t kFreq = 869618000;
constexpr double kBw = 62500;

// extra is appended right behind the last [[link]], so it must open with a table header of its
// own; a bare key would be added to the blocked link. If the text does not parse, the error is
// recorded and std::get then throws, which ends the test.
Topology world(const std::string &extra = "") {
    // Three nodes 1 km apart on a line, no shadowing; 1 and 3 are blocked by the file.
    TopologyResult r = parseTopology(R"(
[propagation]
model = "log-distance"
sigma_db = 0

[[node]]
id = 1
x_m = 0
y_m = 0

[[node]]
id = 2
x_m = 1000
y_m = 0

[[node]]
id = 3
x_m = 2000
y_m = 0

[[link]]
from = 1
to = 3
blocked = true
)" + extra,
                                     "w.toml");
    if (const auto *e = std::get_if<TopologyError>(&r)) ADD_FAILURE() << e->text();
    return std::get<Topology>(r);
}

// Gives the power at which a 22 dBm frame arrives, or nullopt when reach does not list the
// receiver. A blocked link, a link that is too weak and an unknown node look the same here.
std::optional<double> rxPower(const LinkModel &m, int from, int to) {
    std::vector<Reach> out;
    m.reach(from, 22, kFreq, kBw, out);
    for (const Reach &r : out) {
        if (r.rx_node == to) return r.rx_power_dbm;
    }
    return std::nullopt;
}

TEST(TopologyLinksChanges, LinkSettingsAndTheirUndo) {
    TopologyLinks links(world(), 1);
    const std::optional<double> before = rxPower(links, 1, 2);
    ASSERT_TRUE(before);
    ASSERT_FALSE(rxPower(links, 1, 3));  // blocked by the file
    std::string error;
    // The steps build on each other: each runs on the links as the one before left them. kModel
    // drops only the run-time setting, so 1 -> 2 returns to the model's -134.49 dBm, while 1 -> 3
    // returns to the block in the file.
    const struct {
        int from, to;
        LinkSetting setting;
        std::optional<double> expect_1_2;  // RSSI 1 -> 2 afterwards
        bool expect_1_3;                   // 1 -> 3 exists afterwards
    } steps[] = {
        {1, 2, {LinkSetting::Kind::kBlocked, 0}, std::nullopt, false},
        {1, 2, {LinkSetting::Kind::kModel, 0}, before, false},
        {1, 2, {LinkSetting::Kind::kLoss, 100}, 22.0 - 100, false},
        {1, 2, {LinkSetting::Kind::kModel, 0}, before, false},
        // The file's own block comes back when the run-time setting is undone.
        {1, 3, {LinkSetting::Kind::kLoss, 110}, before, true},
        {1, 3, {LinkSetting::Kind::kModel, 0}, before, false},
    };
    for (const auto &s : steps) {
        ASSERT_TRUE(links.setLink(s.from, s.to, s.setting, &error)) << error;
        const std::optional<double> p = rxPower(links, 1, 2);
        // Both sides must agree on whether there is a value, since both are dereferenced next.
        ASSERT_EQ(p.has_value(), s.expect_1_2.has_value());
        if (p) {
            EXPECT_NEAR(*p, *s.expect_1_2, 1e-9);
        }
        EXPECT_EQ(rxPower(links, 1, 3).has_value(), s.expect_1_3);
    }
    // Directed: the other way was never touched.
    EXPECT_TRUE(rxPower(links, 2, 1));
}

TEST(TopologyLinksChanges, RefusesWhatItCannotDo) {
    TopologyLinks links(world(), 1);
    std::string error;
    // A refused change returns false and puts the reason in error. The losses -1 and 401 lie just
    // outside the allowed 0 to 400 dB.
    const struct {
        int from, to;
        LinkSetting setting;
        const char *message;
    } bad[] = {
        {1, 9, {LinkSetting::Kind::kBlocked, 0}, "node 9 is not in the world"},
        {2, 2, {LinkSetting::Kind::kBlocked, 0}, "a link joins two different nodes"},
        {1, 2, {LinkSetting::Kind::kLoss, -1}, "a path loss must be 0..400 dB"},
        {1, 2, {LinkSetting::Kind::kLoss, 401}, "a path loss must be 0..400 dB"},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(links.setLink(b.from, b.to, b.setting, &error));
        EXPECT_EQ(error, b.message);
    }
    EXPECT_FALSE(links.moveNode(9, 0, 0, &error));
    EXPECT_EQ(error, "node 9 is not in the world");
}

TEST(TopologyLinksChanges, AMovedNodeIsReachedFromItsNewPlace) {
    TopologyLinks links(world(), 1);
    std::string error;
    // 1 km costs 127.41 + 20.8 * log10(25) = 156.49 dB, so node 2 hears node 1 at 22 - 156.49 =
    // -134.49 dBm.
    const double near = *rxPower(links, 1, 2);
    // Far beyond any range: nobody hears it, it hears nobody.
    ASSERT_TRUE(links.moveNode(2, 0, 500000, &error)) << error;
    EXPECT_FALSE(rxPower(links, 1, 2));
    EXPECT_FALSE(rxPower(links, 2, 3));
    EXPECT_EQ(links.position(2)->at(1), 500000);
    // Halfway between 1 and 3: nearer to both than before to 3.
    const double far_2_3 = [&] {
        TopologyLinks fresh(world(), 1);
        return *rxPower(fresh, 2, 3);
    }();
    ASSERT_TRUE(links.moveNode(2, 1000, 0, &error));
    EXPECT_NEAR(*rxPower(links, 1, 2), near, 1e-9);
    // At x = 1500 node 2 is 500 m from node 3, which gives about -128.23 dBm, and 1500 m from node
    // 1, which gives about -138.15 dBm.
    ASSERT_TRUE(links.moveNode(2, 1500, 0, &error));
    EXPECT_GT(*rxPower(links, 2, 3), far_2_3);
    EXPECT_LT(*rxPower(links, 1, 2), near);
}

TEST(TopologyLinksChanges, AnAddedNodeReachesAndIsReached) {
    TopologyLinks links(world(), 1);
    std::string error;
    ASSERT_FALSE(rxPower(links, 3, 4));
    ASSERT_TRUE(links.addNode(4, 3000, 0, &error)) << error;
    EXPECT_TRUE(links.knows(4));
    // 1 km from 3, like 2 from 1: the same link, both ways.
    EXPECT_NEAR(*rxPower(links, 3, 4), *rxPower(links, 1, 2), 1e-9);
    EXPECT_NEAR(*rxPower(links, 4, 3), *rxPower(links, 1, 2), 1e-9);
    // Node 4 is 3 km from node 1. value_or makes a link too weak to be listed count as weaker too,
    // so the check does not depend on where the delivery limit lies.
    EXPECT_LT(rxPower(links, 1, 4).value_or(-1000), *rxPower(links, 1, 2));
    EXPECT_EQ(links.nodeIds(), (std::vector<int>{1, 2, 3, 4}));
    // And it takes the other changes like any node.
    ASSERT_TRUE(links.setLink(3, 4, {LinkSetting::Kind::kBlocked, 0}, &error));
    EXPECT_FALSE(rxPower(links, 3, 4));
    ASSERT_TRUE(links.moveNode(4, 1000, 300, &error));
    EXPECT_TRUE(rxPower(links, 2, 4));
    EXPECT_FALSE(links.addNode(2, 0, 0, &error));
    EXPECT_EQ(error, "node 2 is in the world already");
}

TEST(TopologyLinksChanges, AGeographicWorldIsNotMovedInMetres) {
    TopologyResult r = parseTopology("[[node]]\nid = 1\nlat_deg = 50\nlon_deg = 4\n", "g.toml");
    TopologyLinks links(std::get<Topology>(r), 1);
    std::string error;
    EXPECT_FALSE(links.moveNode(1, 10, 10, &error));
    EXPECT_EQ(error, "this world places its nodes by latitude and longitude, not in metres");
    EXPECT_FALSE(links.addNode(2, 10, 10, &error));
    EXPECT_EQ(error, "this world places its nodes by latitude and longitude, not in metres");
}

// This model takes neither positions nor a loss for a single link, so moveNode, addNode and kLoss
// are refused, the last even for 90 dB, which is inside the range that TopologyLinks accepts.
TEST(FixedLinksChanges, BlocksAndUnblocksButHasNoLosses) {
    FixedLinks links({-80, 8});
    for (int n : {1, 2}) links.nodeJoined(n);
    std::string error;
    ASSERT_TRUE(links.setLink(1, 2, {LinkSetting::Kind::kBlocked, 0}, &error));
    EXPECT_FALSE(rxPower(links, 1, 2));
    EXPECT_TRUE(rxPower(links, 2, 1));
    ASSERT_TRUE(links.setLink(1, 2, {LinkSetting::Kind::kModel, 0}, &error));
    EXPECT_TRUE(rxPower(links, 1, 2));
    EXPECT_FALSE(links.setLink(1, 2, {LinkSetting::Kind::kLoss, 90}, &error));
    EXPECT_FALSE(links.moveNode(1, 0, 0, &error));
    EXPECT_FALSE(links.addNode(3, 0, 0, &error));
}

TEST(LoraMediumChanges, ARadioSwitchedOffNeitherSendsNorHears) {
    const kivra::AirConfig cfg = profile();
    constexpr uint64_t kT0 = 10000000;
    const struct {
        const char *name;
        int off;            // 0: none
        size_t receptions;  // of the frame from 1, at 2 and 3
    } cases[] = {
        {"all on", 0, 2},
        {"sender off", 1, 0},
        {"one receiver off", 3, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MediumBench b;
        for (int n : {1, 2, 3}) b.listen(n);
        b.links->set(1, 2, -90);
        b.links->set(1, 3, -90);
        if (c.off != 0) b.medium->setRadioOn(c.off, false);
        // The first row asks for id 0, which was not switched at all: an id that nobody has turned
        // off counts as on.
        EXPECT_EQ(b.medium->radioOn(c.off), c.off == 0);
        b.send(frame(1, 1, kT0, cfg));
        b.finish();
        // A frame from a sender that is off still brings one decision, with no receptions, so the
        // number of decisions follows the frames sent and not the frames heard.
        ASSERT_EQ(b.sink.decisions.size(), 1u);
        EXPECT_EQ(b.sink.decisions[0].receptions.size(), c.receptions);
    }
    // Back on: frames that start afterwards reach it again.
    MediumBench b;
    for (int n : {1, 2}) b.listen(n);
    b.links->set(1, 2, -90);
    b.medium->setRadioOn(2, false);
    b.send(frame(1, 1, kT0, cfg));
    // The radio is on again before finish runs, yet the first frame stays unheard, because the
    // state at the time of sending counts. Keep this call between the two sends.
    b.medium->setRadioOn(2, true);
    const Transmission later = frame(2, 1, kT0 + 1000000, cfg);
    b.send(later);
    b.finish();
    ASSERT_EQ(b.sink.decisions.size(), 2u);
    EXPECT_TRUE(b.sink.decisions[0].receptions.empty());
    ASSERT_EQ(b.sink.decisions[1].receptions.size(), 1u);
    EXPECT_EQ(b.sink.decisions[1].receptions[0].outcome, Outcome::kOk);
}

}  // namespace
