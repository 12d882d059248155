#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ClientNode.h"
#include "MeshNetwork.h"
#include "RepeaterKit.h"

namespace {

uint32_t le32(const std::vector<uint8_t> &d, size_t at) {
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

std::vector<uint8_t> text(const char *s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

// A repeater and a client on the in-memory network; the client logs in and asks.
class Requests : public ::testing::Test {
  protected:
    ManualClock clock{20000};
    RepeaterKit rep{clock, 6, 0x70};
    NodeKit client_kit{clock, 99};
    mesh::LocalIdentity client_id = makeIdentityWithHash(0x0C, 8);
    ClientNode client{client_kit, client_id, rep.node.self_id};
    MeshNetwork net{clock};
    uint32_t ts = 1000;

    void SetUp() override {
        int r = net.add(rep.kit.radio, rep.node);
        int c = net.add(client_kit.radio, client);
        net.connect(r, c);
        std::strcpy(rep.node.getNodePrefs()->guest_password, "guest");
    }

    // Runs until a new reply arrives or `ms` pass; returns it, or null.
    const ClientNode::Reply *await(uint64_t ms = 3000) {
        size_t before = client.replies.size();
        for (uint64_t t = 0; t < ms && client.replies.size() == before; t += 100) net.runFor(100);
        return client.replies.size() > before ? &client.replies.back() : nullptr;
    }

    const ClientNode::Reply *login(const char *password, bool flood = true) {
        client.sendAnon(++ts, 0, text(password), flood);
        return await();
    }

    const ClientNode::Reply *request(uint8_t type, std::vector<uint8_t> params = {},
                                     uint32_t timestamp = 0) {
        std::vector<uint8_t> plain(4);
        uint32_t t = timestamp ? timestamp : ++ts;
        std::memcpy(plain.data(), &t, 4);
        plain.push_back(type);
        plain.insert(plain.end(), params.begin(), params.end());
        client.sendPeer(mesh::PAYLOAD_REQUEST, plain, false);
        return await();
    }
};

}  // namespace

TEST_F(Requests, AdministratorAndGuestLogins) {
    auto *r = login("tamarisk");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->via_path_return);  // a flooded login is answered with a path return
    EXPECT_EQ(r->type, mesh::PAYLOAD_RESPONSE);
    ASSERT_GE(r->data.size(), 13u);
    EXPECT_EQ(r->data[4], 0);
    EXPECT_EQ(r->data[5], 0);
    EXPECT_EQ(r->data[6], 1);  // administrator
    EXPECT_EQ(r->data[7], 3);
    EXPECT_EQ(r->data[12], 2);

    // The file is written about 5 s after the change.
    std::string file = rep.root.host("/s_contacts");
    net.runFor(4000);
    EXPECT_FALSE(std::ifstream(file).good());
    net.runFor(2000);
    EXPECT_TRUE(std::ifstream(file).good());

    // Same timestamp again: a replay, no answer.
    client.sendAnon(ts, 0, text("tamarisk"), true);
    EXPECT_EQ(await(), nullptr);
    // An empty password from a known client keeps its role, whatever the timestamp.
    client.sendAnon(5, 0, {}, true);
    r = await();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[6], 1);
    // A wrong password gets nothing.
    EXPECT_EQ(login("wrong"), nullptr);
}

TEST_F(Requests, GuestIsNotSavedAndCannotCommand) {
    auto *r = login("guest");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data[6], 0);
    EXPECT_EQ(r->data[7] & 3, 0);
    net.runFor(7000);
    EXPECT_FALSE(std::ifstream(rep.root.host("/s_contacts")).good());

    // A text command from a guest: neither acknowledged nor answered.
    std::vector<uint8_t> plain(4);
    uint32_t t = ++ts;
    std::memcpy(plain.data(), &t, 4);
    plain.push_back(0);  // TEXT_PLAIN
    auto cmd = text("get name");
    plain.insert(plain.end(), cmd.begin(), cmd.end());
    client.sendPeer(mesh::PAYLOAD_TEXT, plain, false);
    EXPECT_EQ(await(), nullptr);
    EXPECT_TRUE(client.acks.empty());
}

TEST_F(Requests, StatusTelemetryAndReplay) {
    ASSERT_NE(login("tamarisk"), nullptr);
    auto *r = request(1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->via_path_return);
    ASSERT_GE(r->data.size(), 60u);  // padded to whole blocks
    EXPECT_EQ(le32(r->data, 0), ts);
    EXPECT_EQ(r->data[4], 0x04);  // 4100 mV from the fake board: 0x1004
    EXPECT_EQ(r->data[5], 0x10);

    // The same timestamp again is not answered.
    EXPECT_EQ(request(1, {}, ts), nullptr);
    // An unknown type is not answered and does not use up its timestamp.
    uint32_t t = ++ts;
    EXPECT_EQ(request(2, {}, t), nullptr);
    EXPECT_NE(request(1, {}, t), nullptr);

    r = request(3, {0x00});
    ASSERT_NE(r, nullptr);
    // Channel 1, type 116 (voltage), 4.10 V = 410 = 0x019A.
    EXPECT_EQ(r->data[4], 1);
    EXPECT_EQ(r->data[5], 116);
    EXPECT_EQ(r->data[6], 0x01);
    EXPECT_EQ(r->data[7], 0x9A);
}

TEST_F(Requests, NeighboursAccessListAndOwner) {
    ASSERT_NE(login("tamarisk"), nullptr);
    for (int i = 0; i < 20; i++) rep.node.putNeighbour(makeIdentity(300 + i), 0, float(i));

    struct Case {
        uint8_t count, prefix_len;
        uint16_t offset;
        int entries;
    } cases[] = {{50, 4, 0, 14}, {50, 32, 0, 3}, {50, 40, 0, 3}, {5, 4, 0, 5}, {50, 4, 30, 0}};
    for (auto c : cases) {
        auto *r =
            request(6, {0, c.count, uint8_t(c.offset), uint8_t(c.offset >> 8), 2, c.prefix_len});
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->data[4] | r->data[5] << 8, 20);
        EXPECT_EQ(r->data[6] | r->data[7] << 8, c.entries);
        if (c.entries > 0) {
            int per = std::min<int>(c.prefix_len, 32) + 5;
            EXPECT_EQ(int8_t(r->data[8 + per - 1]), 19 * 4);  // strongest first
        }
    }
    // A version byte other than 0 gets nothing.
    EXPECT_EQ(request(6, {1, 5, 0, 0, 0, 4}), nullptr);

    rep.node.getACL().putClient(makeIdentity(500), 0);  // a guest: listed with permissions 0
    rep.node.getACL().applyPermissions(rep.node.self_id, makeIdentity(501).pub_key, 32, 1);
    auto *r = request(5, {0, 0});
    ASSERT_NE(r, nullptr);
    // The administrator and the role-1 client; the guest is left out.
    uint32_t n = 0;
    for (size_t i = 4; i + 7 <= r->data.size() && r->data[i + 6] != 0; i += 7) n++;
    EXPECT_EQ(n, 2u);

    std::strcpy(rep.node.getNodePrefs()->owner_info, "call 123");
    r = request(7);
    ASSERT_NE(r, nullptr);
    std::string owner(r->data.begin() + 4, r->data.end());
    EXPECT_EQ(owner.substr(0, owner.find('\0')), "v1.17.1\nRepeater\ncall 123");
}

TEST_F(Requests, TextCommandsAreAcknowledgedAndAnsweredOnce) {
    ASSERT_NE(login("tamarisk"), nullptr);
    // Acknowledgements the repeater put on the air (the client's own seen table would hide an
    // identical second one).
    auto acks_sent = [&] {
        int n = 0, total = std::min(rep.kit.radio.sentCount(), FakeRadio::TX_LOG_CAPACITY);
        for (int back = 0; back < total; back++) {
            const Frame &f = rep.kit.radio.lastSent(back);
            if (((f.bytes[0] >> 2) & 15) == mesh::PAYLOAD_ACK) n++;
        }
        return n;
    };
    auto send_text = [&](uint8_t text_type, uint32_t t, const char *line, uint8_t attempt = 0) {
        std::vector<uint8_t> plain(4);
        std::memcpy(plain.data(), &t, 4);
        plain.push_back(uint8_t(text_type << 2 | attempt));
        auto cmd = text(line);
        plain.insert(plain.end(), cmd.begin(), cmd.end());
        client.sendPeer(mesh::PAYLOAD_TEXT, plain, false);
    };
    uint32_t t = ++ts;
    send_text(0, t, "get name");
    auto *r = await();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, mesh::PAYLOAD_TEXT);
    EXPECT_EQ(r->data[4], 1 << 2);  // TEXT_COMMAND
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r->data[5])), "> Repeater");
    EXPECT_EQ(client.acks.size(), 1u);
    EXPECT_EQ(acks_sent(), 1);

    // A retry (the attempt number in the low flag bits makes it a new packet on the air):
    // acknowledged again, not answered again.
    send_text(0, t, "get name", 1);
    EXPECT_EQ(await(1500), nullptr);
    EXPECT_EQ(acks_sent(), 2);

    // A command message is answered but not acknowledged.
    send_text(1, ++ts, "ver");
    r = await();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(acks_sent(), 2);
}

TEST_F(Requests, AnonymousQueriesAreDirectOnlyAndRateLimited) {
    const uint8_t no_route[1] = {0};
    // By flood: no answer.
    client.sendAnon(++ts, 3, {0}, true);
    EXPECT_EQ(await(1500), nullptr);
    // Direct (zero hops), with an empty supplied route: a 9-byte clock reply.
    for (int i = 0; i < 4; i++) {
        client.sendAnon(++ts, 3, {0}, false, no_route, 0);
        auto *r = await();
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(le32(r->data, 0), ts);
        EXPECT_EQ(r->data[8], 0);
    }
    // The fifth within 180 s is refused; after the window it is answered again.
    client.sendAnon(++ts, 2, {0}, false, no_route, 0);
    EXPECT_EQ(await(1500), nullptr);
    rep.kit.rtc.advance(181);
    client.sendAnon(++ts, 2, {0}, false, no_route, 0);
    auto *r = await();
    ASSERT_NE(r, nullptr);
    std::string owner(r->data.begin() + 8, r->data.end());
    EXPECT_EQ(owner.substr(0, owner.find('\0')), "Repeater\n");
}

TEST_F(Requests, PathReturnTeachesTheRouteForLaterReplies) {
    auto *r = login("tamarisk");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->via_path_return);
    ClientInfo *entry = rep.node.getACL().getClient(client_id.pub_key, 32);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->out_path_len, 0xFF);  // a flooded login forgets the route

    // The client answers with a path return of its own (empty route: a direct neighbour).
    const uint8_t path[1] = {0};
    mesh::Packet *pr =
        client.createPathReturn(rep.node.self_id, client.secret, path, 0, 0, nullptr, 0);
    ASSERT_NE(pr, nullptr);
    client.send(pr, true, nullptr, 0);
    net.runFor(2000);
    EXPECT_EQ(entry->out_path_len, 0);

    // Now a request that comes direct is answered direct along the learned route.
    r = request(1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->via_path_return);
}

TEST_F(Requests, AScopedRequestIsAnsweredInItsOwnScope) {
    RegionMap &map = rep.node.getRegionMap();
    RegionEntry *eu = map.putRegion("#eu", 0);
    eu->flags = 0;
    TransportKey key;
    ASSERT_EQ(map.getTransportKeysFor(*eu, &key, 1), 1);
    // A default region of another name must not be used for the reply.
    EXPECT_EQ(rep.command("region put other"), "OK - (flood allowed)");
    EXPECT_EQ(rep.command("region default other"), " default scope is now other");

    std::vector<uint8_t> plain(4);
    uint32_t t = ++ts;
    std::memcpy(plain.data(), &t, 4);
    auto pw = text("tamarisk");
    plain.insert(plain.end(), pw.begin(), pw.end());
    plain.push_back(0);
    mesh::Packet *p =
        client.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, client.self_id, rep.node.self_id,
                                  client.secret, plain.data(), plain.size());
    ASSERT_NE(p, nullptr);
    uint16_t codes[2] = {key.calcTransportCode(p), 0};
    client.sendFlood(p, codes);
    auto *r = await();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->via_path_return);
    // The repeater's reply went out scoped with the request's region code.
    const Frame &f = rep.kit.radio.lastSent();
    mesh::Packet out;
    ASSERT_TRUE(out.readFrom(f.bytes, uint8_t(f.len)));
    EXPECT_EQ(out.getRouteType(), mesh::ROUTE_SCOPED_FLOOD);
    EXPECT_EQ(out.transport_codes[0], key.calcTransportCode(&out));
}
