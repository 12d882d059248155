// The ether's control requests, answered as the server's thread answers them: the world
// commands change the medium, bad requests are refused with a reason, and the command table
// takes further commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "quorrel/EtherControl.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

namespace {

using namespace quorrel;
using Json = nlohmann::json;

// Each test gets a fresh world of two nodes: 1 at the origin, and 2 100 m away at height 5. No
// station ever joins, so what the tests see comes from the commands alone.
class EtherControlTest : public ::testing::Test {
  protected:
    EtherControlTest() {
        TopologyResult r = parseTopology(
            "[propagation]\nsigma_db = 0\n"
            "[[node]]\nid = 1\nx_m = 0\ny_m = 0\n"
            "[[node]]\nid = 2\nx_m = 100\ny_m = 0\nz_m = 5\n",
            "w.toml");
        // std::get throws if the topology did not parse, so a mistake in the text above fails each
        // test at once.
        auto links = std::make_unique<TopologyLinks>(std::get<Topology>(r), 1);
        // Ownership passes from links to medium to server, and each raw pointer is taken just
        // before its move. They let the tests check the world directly instead of trusting the
        // answers.
        world = links.get();
        auto m = std::make_unique<LoraMedium>(
            std::move(links), std::make_unique<LoraInterference>(LoraInterference::Options{}),
            LoraMedium::Options{});
        medium = m.get();
        server = std::make_unique<EtherServer>(EtherServer::Options{}, std::move(m));
        control = std::make_unique<EtherControl>(*server);
        // Adds the commands that need the world and the medium to the table the control already
        // has.
        addWorldCommands(*control, *server, *medium, world);
    }

    // Every request is handled at the same moment, 1000000 us, which the echo test expects back.
    // An answer that is not JSON throws here and fails the test.
    Json ask(const std::string &line) { return Json::parse(control->handle(line, 1000000)); }

    // Both point into what server owns. control is declared after server, so it is destroyed
    // before the server it refers to.
    TopologyLinks *world = nullptr;
    LoraMedium *medium = nullptr;
    std::unique_ptr<EtherServer> server;
    std::unique_ptr<EtherControl> control;
};

// The steps build on each other: later checks rely on the position, the links and the nodes that
// earlier commands left.
TEST_F(EtherControlTest, WorldCommandsChangeTheMedium) {
    // The request gives no z_m, and its id must come back in the answer.
    Json a = ask(R"({"cmd":"move","node":2,"x_m":250.5,"y_m":-3,"id":7})");
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["id"], 7);
    EXPECT_EQ(world->position(2)->at(0), 250.5);
    EXPECT_EQ(world->position(2)->at(2), 5);  // the height stays

    std::vector<Reach> out;
    // Refills out with everything that hears from, so the caller can look at the powers after the
    // call.
    auto reaches = [&](int from, int to) {
        out.clear();
        world->reach(from, 22, 869618000, 62500, out);
        for (const Reach &r : out) {
            if (r.rx_node == to) return true;
        }
        return false;
    };
    ASSERT_TRUE(reaches(1, 2));
    // Without one_way the block holds in both directions.
    EXPECT_EQ(ask(R"({"cmd":"link","a":1,"b":2,"state":"block"})")["ok"], true);
    EXPECT_FALSE(reaches(1, 2));
    EXPECT_FALSE(reaches(2, 1));
    EXPECT_EQ(ask(R"({"cmd":"link","a":1,"b":2,"state":"unblock"})")["ok"], true);
    EXPECT_TRUE(reaches(1, 2));
    // one_way blocks only from a to b. Here a is 2, so 1 still reaches 2 while 2 no longer reaches
    // 1.
    EXPECT_EQ(ask(R"({"cmd":"link","a":2,"b":1,"state":"block","one_way":true})")["ok"], true);
    EXPECT_TRUE(reaches(1, 2));
    EXPECT_FALSE(reaches(2, 1));
    Json loss = ask(R"({"cmd":"link","a":1,"b":2,"state":"loss","loss_db":120})");
    EXPECT_EQ(loss["loss_db"], 120.0);
    ASSERT_TRUE(reaches(1, 2));
    // Sent at 22 dBm with 120 dB of loss, the frame arrives at -98 dBm. back() is node 2 because
    // node 3 is added only later; the assertion above ensures that out is not empty.
    EXPECT_NEAR(out.back().rx_power_dbm, 22 - 120, 1e-9);

    EXPECT_EQ(ask(R"({"cmd":"radio","node":1,"state":"off"})")["ok"], true);
    EXPECT_FALSE(medium->radioOn(1));
    // A node whose radio is off stays in the list, and joined is false because no station has
    // spoken for it.
    Json nodes = ask(R"({"cmd":"nodes"})")["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["node"], 1);
    EXPECT_EQ(nodes[0]["radio"], "off");
    EXPECT_EQ(nodes[0]["joined"], false);
    EXPECT_EQ(nodes[1]["x_m"], 250.5);
    EXPECT_EQ(ask(R"({"cmd":"radio","node":1,"state":"on"})")["ok"], true);
    EXPECT_TRUE(medium->radioOn(1));

    EXPECT_EQ(ask(R"({"cmd":"add","node":3,"x_m":50,"y_m":0})")["ok"], true);
    // The new node can be reached at once, with no link command.
    EXPECT_TRUE(reaches(1, 3));
    EXPECT_EQ(ask(R"({"cmd":"nodes"})")["nodes"].size(), 3u);

    Json counters = ask(R"({"cmd":"counters"})");
    EXPECT_EQ(counters["ether"]["frames"], 0);
    EXPECT_TRUE(counters["nodes"].is_array());
    EXPECT_TRUE(ask(R"({"cmd":"stations"})")["stations"].empty());
}

TEST_F(EtherControlTest, BadRequestsAreRefusedWithAReason) {
    // The cases go from the shape of the line to missing fields, wrong types and bad values.
    // Numbers in quotes are not converted. 4294967296 is 2^32: a valid JSON integer that would
    // become 0 if cut to 32 bits, so it must be refused before narrowing.
    const struct {
        const char *line;
        const char *error;
    } cases[] = {
        {"move 1 2 3", "a request is one JSON object on one line"},
        {"[1,2]", "a request is one JSON object on one line"},
        {R"({"node":1})", "missing field 'cmd'"},
        {R"({"cmd":7})", "field 'cmd' must be a string"},
        {R"({"cmd":"fly"})", "unknown command 'fly' (try help)"},
        {R"({"cmd":"move","node":1,"x_m":0})", "missing field 'y_m'"},
        {R"({"cmd":"move","node":"1","x_m":0,"y_m":0})", "field 'node' must be an integer"},
        {R"({"cmd":"move","node":1,"x_m":"a","y_m":0})", "field 'x_m' must be a number"},
        {R"({"cmd":"move","node":9,"x_m":0,"y_m":0})", "node 9 is not in the world"},
        {R"({"cmd":"move","node":4294967296,"x_m":0,"y_m":0})",
         "field 'node' is not a node number"},
        {R"({"cmd":"link","a":1,"b":2,"state":"cut"})", "state must be block, unblock or loss"},
        {R"({"cmd":"link","a":1,"b":2,"state":"loss"})", "missing field 'loss_db'"},
        {R"({"cmd":"link","a":1,"b":2,"state":"block","one_way":1})",
         "field 'one_way' must be true or false"},
        {R"({"cmd":"link","a":1,"b":1,"state":"block"})", "a link joins two different nodes"},
        {R"({"cmd":"radio","node":1,"state":"dim"})", "state must be on or off"},
        {R"({"cmd":"radio","node":5,"state":"off"})", "node 5 is not in the world"},
        {R"({"cmd":"add","node":2,"x_m":0,"y_m":0})", "node 2 is in the world already"},
    };
    for (const auto &c : cases) {
        // Names the request in a failure, since all cases share the same two checks.
        SCOPED_TRACE(c.line);
        const Json a = ask(c.line);
        EXPECT_EQ(a["ok"], false);
        // Compares the whole text, so rewording a message means changing its case here.
        EXPECT_EQ(a["error"], c.error);
    }
    // A refused request changes nothing.
    EXPECT_TRUE(medium->radioOn(5));
    EXPECT_EQ(world->position(1)->at(0), 0);
}

TEST_F(EtherControlTest, TheTableTakesFurtherCommands) {
    // The handler returns only its own fields; the control adds ok and the request's id around
    // them.
    control->add("echo", "value", [](const Json &r, uint64_t now_us) {
        return Json{{"value", EtherControl::integer(r, "value")}, {"now_us", now_us}};
    });
    const Json a = ask(R"({"cmd":"echo","value":41,"id":"x"})");
    // Compares whole objects, so an extra field would fail too; key order does not matter. The id
    // comes back with its type kept, a string here and a number in the first test.
    EXPECT_EQ(a, (Json{{"ok", true}, {"value", 41}, {"now_us", 1000000}, {"id", "x"}}));
    const Json help = ask(R"({"cmd":"help"})");
    std::vector<std::string> names;
    for (const Json &c : help["commands"]) names.push_back(c["name"]);
    // The list is in alphabetical order, not in order of adding: echo, added last, comes third. A
    // new built-in command must be entered here as well.
    EXPECT_EQ(names, (std::vector<std::string>{"add", "counters", "echo", "help", "link", "move",
                                               "nodes", "radio", "stations"}));
}

}  // namespace
