/*
 * Drives one repeater on a hand-stepped clock and an in-memory radio. A test issues text commands
 * or pushes raw frames, steps the node's loop, then checks the reply, the tables, the frames sent
 * or the files written. Nothing happens between steps: deferred work such as sends, saves and
 * radio changes shows up only once the loop has run at a late enough time. Where ages in seconds
 * matter, the tests advance the RTC themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AdvertDataHelpers.h"
#include "RepeaterKit.h"
#include "Utils.h"

namespace {

// The clock must stay declared before the repeater: members are constructed in declaration order,
// and the repeater is built from the clock.
class Node : public ::testing::Test {
  protected:
    ManualClock clock{5000};
    RepeaterKit rep{clock, 4, 0x61};

    // Loops first and advances afterwards, so the final moment is not yet seen by the node:
    // run(500) loops at offsets 0 to 450 and leaves the clock at 500. A span that is not a
    // multiple of the step is rounded up to one.
    void run(uint64_t ms, uint64_t step = 50) {
        for (uint64_t t = 0; t < ms; t += step) {
            rep.node.loop();
            clock.advance(step);
        }
    }

    // An advert from `from` as it would be heard: signed, with the given route and hops.
    std::vector<uint8_t> advertFrom(ProbeKit &from, uint8_t route, int hops,
                                    uint8_t node_type = NODE_TYPE_REPEATER) {
        uint8_t app[MAX_ADVERT_DATA_SIZE];
        AdvertDataBuilder b(node_type, "peer");
        uint8_t n = b.encodeTo(app);
        mesh::Packet *p = from.node.createAdvert(from.node.self_id, app, n);
        // Only the two low bits, which hold the route, are replaced; the payload type in the bits
        // above them stays as createAdvert set it.
        p->header = uint8_t((p->header & ~3) | route);
        p->setPathHashSizeAndCount(1, uint8_t(hops));
        // One-byte path hashes, counting up from 0x20, stand for the relays passed; with zero hops
        // the path stays empty.
        for (int i = 0; i < hops; i++) p->path[i] = uint8_t(0x20 + i);
        p->transport_codes[0] = p->transport_codes[1] = 0;
        uint8_t raw[256];
        int len = p->writeTo(raw);
        // The packet is never sent, so it is handed back to the node that created it, and only
        // after its bytes have been copied into raw.
        from.node.releasePacket(p);
        return std::vector<uint8_t>(raw, raw + len);
    }
};

}  // namespace

TEST_F(Node, AdvertsFillTheNeighbourTableOnlyWhenHeardDirectly) {
    ProbeKit a(clock, 21, 0x21), b(clock, 22, 0x22), c(clock, 23, 0x23), d(clock, 24, 0x24);
    EXPECT_EQ(rep.command("neighbors"), "-none-");

    // Each of these three breaks a single condition: one has a relay hop, one uses the scoped
    // route, and one has node type 1 instead of a repeater's. None may enter the table.
    auto relayed = advertFrom(a, mesh::ROUTE_FLOOD, 1);
    auto shared = advertFrom(b, mesh::ROUTE_SCOPED_FLOOD, 0);
    auto chat = advertFrom(c, mesh::ROUTE_FLOOD, 0, 1);
    for (auto *f : {&relayed, &shared, &chat}) rep.kit.radio.pushFrame(f->data(), int(f->size()));
    run(500);
    EXPECT_EQ(rep.command("neighbors"), "-none-");

    auto direct = advertFrom(d, mesh::ROUTE_FLOOD, 0);
    rep.kit.radio.pushFrame(direct.data(), int(direct.size()), 7.75f);
    run(500);
    // Makes the entry 12 seconds old, which is the middle field of the expected line.
    rep.kit.rtc.advance(12);
    char hex[9];
    mesh::Utils::toHex(hex, d.node.self_id.pub_key, 4);
    // The last field is the SNR in quarter dB: 7.75 * 4 = 31. The key is cut to 4 bytes, hence 8
    // hex digits.
    EXPECT_EQ(rep.command("neighbors"), std::string(hex) + ":12:31");

    // Two bytes of the key are enough to select the entry to remove.
    rep.node.removeNeighbor(d.node.self_id.pub_key, 2);
    EXPECT_EQ(rep.command("neighbors"), "-none-");
}

// Fills the table with 50 entries and adds one more. The RTC moves a second before each put, so no
// two entries tie for oldest.
TEST_F(Node, NeighbourTableReplacesTheOldestAndFitsTheReply) {
    std::vector<mesh::LocalIdentity> ids;
    for (int i = 0; i < 51; i++) ids.push_back(makeIdentity(100 + i));
    for (int i = 0; i < 50; i++) {
        rep.kit.rtc.advance(1);
        rep.node.putNeighbour(ids[i], 0, 1.0f);
    }
    rep.kit.rtc.advance(1);
    rep.node.putNeighbour(ids[3], 0, 2.0f);  // updated in place
    rep.kit.rtc.advance(1);
    rep.node.putNeighbour(ids[50], 0, 3.0f);  // replaces ids[0], heard longest ago
    bool has0 = false, has50 = false;
    int used = 0;
    for (int i = 0; i < MAX_NEIGHBOURS; i++) {
        const NeighbourInfo &n = rep.node.getNeighbours()[i];
        // A zero timestamp marks a slot that is not in use.
        if (n.heard_timestamp) used++;
        has0 |= n.id.matches(ids[0]);
        has50 |= n.id.matches(ids[50]);
    }
    EXPECT_EQ(used, 50);
    EXPECT_FALSE(has0);
    EXPECT_TRUE(has50);

    std::string reply = rep.command("neighbors");
    // Fifty entries of at least 8 digits would need over 400 characters, so the listing has to
    // stop early; sorting by recency decides which entries survive.
    EXPECT_LT(reply.size(), 160u);
    // Most recent first: ids[50], then ids[3].
    char hex[9];
    mesh::Utils::toHex(hex, ids[50].pub_key, 4);
    EXPECT_EQ(reply.substr(0, 8), hex);
    mesh::Utils::toHex(hex, ids[3].pub_key, 4);
    EXPECT_EQ(reply.substr(reply.find('\n') + 1, 8), hex);
}

// Walks setperm through its refusals, then through adding and removing a client, with the deferred
// save in between.
TEST_F(Node, SetpermAndAccessListCommands) {
    mesh::LocalIdentity client = makeIdentity(77);
    char hex[65];
    mesh::Utils::toHex(hex, client.pub_key, 32);
    std::string full(hex);

    EXPECT_EQ(rep.command(("setperm " + full).c_str()), "Err - bad params");
    // 63 digits do not make whole bytes, so the key itself is refused. The 32 digits tried next
    // are valid hex but only a prefix, and no stored client matches it yet.
    EXPECT_EQ(rep.command(("setperm " + full.substr(0, 63) + " 3").c_str()), "Err - bad pubkey");
    EXPECT_EQ(rep.command(("setperm " + full.substr(0, 32) + " 3").c_str()),
              "Err - invalid params");
    EXPECT_EQ(rep.command(("setperm " + full + " 3").c_str()), "OK");
    EXPECT_EQ(rep.node.getACL().getNumClients(), 1);

    // Saved about 5 s later.
    EXPECT_FALSE(std::ifstream(rep.root.host("/s_contacts")).good());
    // The two runs bracket the delay: no file after 4 s, a file after 5.2 s.
    run(4000);
    EXPECT_FALSE(std::ifstream(rep.root.host("/s_contacts")).good());
    run(1200);
    EXPECT_TRUE(std::ifstream(rep.root.host("/s_contacts")).good());

    // The 16-byte prefix refused earlier works now because the client exists; permission 0 removes
    // it.
    EXPECT_EQ(rep.command(("setperm " + full.substr(0, 32) + " 0").c_str()), "OK");
    EXPECT_EQ(rep.node.getACL().getNumClients(), 0);

    // A tag is copied in front of the reply; the listing itself goes to the console.
    EXPECT_EQ(rep.command("ab|get acl"), "ab|");
}

TEST_F(Node, AFailedDeferredSaveOfTheAccessListIsLoggedOncePerFailure) {
    mesh::LocalIdentity client = makeIdentity(78);
    char hex[65];
    mesh::Utils::toHex(hex, client.pub_key, 32);
    const std::string setperm = "setperm " + std::string(hex) + " 3";
    // Counts mentions of the path, so a log line that names the file once counts as one failure.
    auto failures = [](const std::string &out) {
        size_t n = 0;
        for (size_t at = out.find("/s_contacts"); at != std::string::npos;
             at = out.find("/s_contacts", at + 1))
            n++;
        return n;
    };

    // A directory where the file goes: the replacement cannot be renamed into place (a
    // read-only root would not stop a test run as root).
    ASSERT_TRUE(std::filesystem::create_directories(rep.root.host("/s_contacts") + "/in-the-way"));
    EXPECT_EQ(rep.command(setperm.c_str()), "OK");  // the reply does not wait for the save
    // Each capture must be collected before the next one starts, since gtest allows one stdout
    // capture at a time. 5200 ms is just past the save delay.
    testing::internal::CaptureStdout();
    run(5200);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures(out), 1u) << out;
    EXPECT_NE(out.find("ClientACL: cannot save /s_contacts"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    run(20000);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "one line per failure, not per loop";

    // The next change fails again and says so again; once the way is clear, it is silent.
    EXPECT_EQ(rep.command(("setperm " + std::string(hex) + " 1").c_str()), "OK");
    testing::internal::CaptureStdout();
    run(5200);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures(out), 1u) << out;
    // Removes the blocking directory along with its contents, so the next save can put its file
    // there.
    std::filesystem::remove_all(rep.root.host("/s_contacts"));
    EXPECT_EQ(rep.command(setperm.c_str()), "OK");
    testing::internal::CaptureStdout();
    run(5200);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    // Silence alone could also mean that no save was tried; the regular file proves that it was
    // written.
    EXPECT_TRUE(std::filesystem::is_regular_file(rep.root.host("/s_contacts")));
}

// Plays both sides of discovery by carrying frames by hand between two repeaters, then checks the
// request limit.
TEST_F(Node, DiscoveryCommandAndAnswers) {
    EXPECT_EQ(rep.command("discover.neighbors now"), "Err - discover.neighbors has no options");
    EXPECT_EQ(rep.kit.radio.sentCount(), 0);
    EXPECT_EQ(rep.command("discover.neighbors"), "OK - Discover sent");
    run(200);
    ASSERT_EQ(rep.kit.radio.sentCount(), 1);
    const Frame &req = rep.kit.radio.lastSent();
    mesh::Packet p;
    ASSERT_TRUE(p.readFrom(req.bytes, uint8_t(req.len)));
    EXPECT_EQ(p.getPayloadType(), mesh::PAYLOAD_CONTROL);
    ASSERT_EQ(p.payload_len, 10);
    EXPECT_EQ(p.payload[0], 0x80);
    // This byte says who should answer: 0x04 asks repeaters, while the 0x02 used further down does
    // not.
    EXPECT_EQ(p.payload[1], 0x04);

    // Another repeater answers the request; its answer is recorded as a neighbour.
    RepeaterKit other(clock, 31, 0x31);
    other.kit.radio.pushFrame(req.bytes, req.len, 6.0f);
    // run() steps only the fixture's repeater, so the other one is looped here, for 4 s to leave
    // time for its answer.
    for (int i = 0; i < 40; i++) {
        other.node.loop();
        clock.advance(100);
    }
    ASSERT_EQ(other.kit.radio.sentCount(), 1);
    const Frame &resp = other.kit.radio.lastSent();
    mesh::Packet r;
    ASSERT_TRUE(r.readFrom(resp.bytes, uint8_t(resp.len)));
    ASSERT_EQ(r.payload_len, 38);
    EXPECT_EQ(r.payload[0], 0x92);
    EXPECT_EQ(int8_t(r.payload[1]), 24);  // 6 dB in quarter dB
    // The answer repeats the request's 4-byte tag, which ties it to that request.
    EXPECT_EQ(0, std::memcmp(&r.payload[2], &p.payload[2], 4));
    rep.kit.radio.pushFrame(resp.bytes, resp.len, 5.0f);
    run(300);
    EXPECT_TRUE(rep.node.getNeighbours()[0].id.matches(other.node.self_id));

    // A request that does not ask repeaters still counts against the limit of 4 per 120 s.
    mesh::Packet q = p;
    for (int i = 0; i < 5; i++) {
        // The request answered above and these four 0x02 ones use up the limit, all within a few
        // seconds. The last one does ask repeaters, so only the limit keeps it unanswered.
        q.payload[1] = i < 4 ? 0x02 : 0x04;
        q.payload[2] = uint8_t(i + 1);  // a new tag each time, so no duplicate
        uint8_t raw[64];
        int n = q.writeTo(raw);
        other.kit.radio.pushFrame(raw, n);
        for (int k = 0; k < 10; k++) {
            other.node.loop();
            clock.advance(100);
        }
    }
    EXPECT_EQ(other.kit.radio.sentCount(), 1);
}

TEST_F(Node, RegionLoadBuildsATree) {
    // From here each command line is read as a region line, with an empty reply, until an empty
    // line ends the load and returns the count.
    rep.node.startRegionsLoad();
    // Leading spaces give the depth: EU has one, DE and FR have two and become its children. A
    // trailing F allows flooding; without it, as for DE, the deny flag is set.
    EXPECT_EQ(rep.command(" EU F"), "");
    EXPECT_EQ(rep.command("  DE"), "");
    EXPECT_EQ(rep.command("DE"), "");  // no leading space: skipped
    EXPECT_EQ(rep.command("  FR F"), "");
    EXPECT_EQ(rep.command(""), "OK - loaded 3 regions");
    RegionMap &map = rep.node.getRegionMap();
    RegionEntry *eu = map.findByName("EU"), *de = map.findByName("DE"), *fr = map.findByName("FR");
    ASSERT_TRUE(eu && de && fr);
    EXPECT_EQ(eu->flags & REGION_DENY_FLOOD, 0);
    EXPECT_EQ(fr->flags & REGION_DENY_FLOOD, 0);
    EXPECT_EQ(de->flags & REGION_DENY_FLOOD, REGION_DENY_FLOOD);
    EXPECT_EQ(de->parent, eu->id);
    EXPECT_EQ(fr->parent, eu->id);
    // Commands run normally again.
    EXPECT_EQ(rep.command("get name").substr(0, 2), "> ");
}

TEST_F(Node, TemporaryRadioParametersApplyAndRevert) {
    rep.node.applyTempRadioParams(915.0f, 125.0f, 9, 6, 10);
    // Taken after the call, because the new parameters are applied later from the loop and not at
    // once.
    int before = rep.ctl.set_params_calls;
    run(1900, 100);
    EXPECT_EQ(rep.ctl.set_params_calls, before);
    run(300, 100);
    EXPECT_EQ(rep.ctl.set_params_calls, before + 1);
    EXPECT_FLOAT_EQ(rep.ctl.freq_mhz, 915.0f);
    // The last of these loops runs at 601.2 s after the start, still before the revert. The next
    // run loops from 602.2 s on, past the 2 s delay plus the 10 minutes asked for.
    run(10 * 60000 - 500, 1000);
    EXPECT_EQ(rep.ctl.set_params_calls, before + 1);
    run(1500, 100);
    EXPECT_EQ(rep.ctl.set_params_calls, before + 2);
    EXPECT_FLOAT_EQ(rep.ctl.freq_mhz, rep.node.getNodePrefs()->freq);
}

TEST_F(Node, UptimeCountsAcrossTheMillisecondWrap) {
    // Starts 1000 ms short of the largest 32-bit value and moves on 3000 ms, so a 32-bit counter
    // would end at 1999. The expected uptime keeps the full 64-bit sum.
    ManualClock wrap_clock(0xFFFFFFFFull - 1000);
    RepeaterKit r(wrap_clock, 5, 0x44);
    for (int i = 0; i < 30; i++) {
        r.node.loop();
        wrap_clock.advance(100);
    }
    // The loop above ends with an advance, so one more pass is needed for the node to see the
    // final time.
    r.node.loop();
    EXPECT_EQ(r.node.getUptimeMillis(), 0xFFFFFFFFull - 1000 + 3000);
}

// The status record and the statistics reply agree: both count from the clock's zero, so the
// seconds before the node started count too (the fixture's clock starts at 5 s).
TEST_F(Node, UptimeCountsFromTheClocksZero) {
    rep.node.loop();
    EXPECT_EQ(rep.node.getUptimeMillis(), clock.getMillis());
    run(2000);
    rep.node.loop();
    EXPECT_EQ(rep.node.getUptimeMillis(), clock.getMillis());
    EXPECT_EQ(rep.node.getUptimeMillis() / 1000, 7u);
    EXPECT_EQ(rep.command("stats-core"),
              "{\"battery_mv\":4100,\"uptime_secs\":7,\"errors\":0,\"queue_len\":0}");
}

TEST_F(Node, StatisticsReplies) {
    EXPECT_EQ(rep.command("stats-core"),
              "{\"battery_mv\":4100,\"uptime_secs\":5,\"errors\":0,\"queue_len\":0}");
    // The last RSSI and SNR are the radio's, of the frame it heard last (too short to parse).
    const uint8_t noise[2] = {0xFF, 0xFF};
    // The RSSI of -80.5 is reported as -80, without its fraction, while the SNR keeps its quarter
    // dB.
    rep.kit.radio.pushFrame(noise, sizeof(noise), 7.75f, -80.5f);
    rep.node.loop();
    std::string radio = rep.command("stats-radio");
    EXPECT_EQ(radio,
              "{\"noise_floor\":0,\"last_rssi\":-80,\"last_snr\":7.75,\"tx_air_secs\":0,"
              "\"rx_air_secs\":0}");
    // The test pushes one frame and sends none, so 11, 7 and 2 are not counts of its own traffic;
    // the flood and direct counts stay zero.
    EXPECT_EQ(rep.command("stats-packets"),
              "{\"recv\":11,\"sent\":7,\"flood_tx\":0,\"direct_tx\":0,\"flood_rx\":0,"
              "\"direct_rx\":0,\"recv_errors\":2}");
}

TEST_F(Node, PowerSavingCheckBoundsTheIdleWait) {
    // The main loop asks whether 120 s have passed; until then that question registers
    // 120 001 ms as a due moment, so the idle wait never runs past it.
    clock.set(118000);
    rep.node.millisUntilDue(5000);  // forget earlier registrations
    // Asking is what registers the moment, so it must come before millisUntilDue. The wait is then
    // 120001 - 118000 = 2001 ms instead of the full 5000.
    EXPECT_FALSE(rep.node.millisHasNowPassed(120000));
    EXPECT_EQ(rep.node.millisUntilDue(5000), 2001u);
    clock.set(120001);
    EXPECT_TRUE(rep.node.millisHasNowPassed(120000));
}

TEST_F(Node, FloodAdvertCarriesTheDefaultRegionsCode) {
    EXPECT_EQ(rep.command("region put eu"), "OK - (flood allowed)");
    EXPECT_EQ(rep.command("region default eu"), " default scope is now eu");
    rep.node.sendSelfAdvertisement(0, true);
    run(500);
    ASSERT_GE(rep.kit.radio.sentCount(), 1);
    const Frame &f = rep.kit.radio.lastSent();
    mesh::Packet p;
    ASSERT_TRUE(p.readFrom(f.bytes, uint8_t(f.len)));
    EXPECT_EQ(p.getRouteType(), mesh::ROUTE_SCOPED_FLOOD);
    TransportKey key;
    RegionEntry *eu = rep.node.getRegionMap().findByName("eu");
    ASSERT_EQ(rep.node.getRegionMap().getTransportKeysFor(*eu, &key, 1), 1);
    // The code depends on the packet as well as on the key, so it is computed again from the
    // received packet and not compared with a constant.
    EXPECT_EQ(p.transport_codes[0], key.calcTransportCode(&p));
    EXPECT_EQ(p.transport_codes[1], 0);

    // No default region: a plain flood.
    EXPECT_EQ(rep.command("region default *"), " default scope is now *");
    rep.node.sendSelfAdvertisement(0, true);
    run(500);
    // Had the second advert not gone out, this would read the scoped one again and the route check
    // below would fail.
    ASSERT_TRUE(p.readFrom(rep.kit.radio.lastSent().bytes, uint8_t(rep.kit.radio.lastSent().len)));
    EXPECT_EQ(p.getRouteType(), mesh::ROUTE_FLOOD);
}
