// The station's side of liveness: it heartbeats only when its link has been quiet, in either
// direction, for the interval the ether announced, and gives the link up after three quiet
// intervals. A plain socket plays the ether; the link's clock is the one the test passes to
// tick() (ahead of the host's), and loopback delivers a datagram before send() returns, so
// "nothing was sent" is read from an empty socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivra/EtherLink.h"
#include "kivra/EtherProtocol.h"
#include "kivra/MonoClock.h"

namespace {

namespace wire = kivra::wire;

constexpr uint16_t kHeartbeatMs = 1000;  // long enough that the link-lost time follows it
constexpr uint64_t kHeartbeatUs = kHeartbeatMs * 1000;

class FakeEther {
  public:
    FakeEther() {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len);
        _port = ntohs(a.sin_port);
        timeval tv{20, 0};  // only a guard against a hang
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeEther() { stop(); }
    // Nothing listens at the address any more: the host refuses what the station sends.
    void stop() {
        if (_fd >= 0) close(_fd);
        _fd = -1;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

    // Answers the first JOIN.
    void answerJoin() {
        for (;;) {
            std::optional<wire::Message> m = receive(0);
            if (!m) return;
            if (const auto *j = std::get_if<wire::Join>(&*m)) {
                reply(wire::JoinAck{j->node_id, j->session, 77, kHeartbeatMs, 5000, 0});
                return;
            }
        }
    }
    void reply(const wire::Message &m) {
        uint8_t buf[wire::kMaxDatagram];
        const size_t n = wire::encode(m, buf, sizeof buf);
        sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr *>(&_station), sizeof _station);
    }
    // The next datagram (flags MSG_DONTWAIT: none if nothing is queued).
    std::optional<wire::Message> receive(int flags) {
        uint8_t buf[wire::kMaxDatagram];
        socklen_t len = sizeof _station;
        const ssize_t n =
            recvfrom(_fd, buf, sizeof buf, flags, reinterpret_cast<sockaddr *>(&_station), &len);
        if (n <= 0) return std::nullopt;
        return wire::decode(buf, size_t(n));
    }

  private:
    int _fd = -1;
    uint16_t _port = 0;
    sockaddr_in _station{};
};

class Listener : public kivra::LinkListener {
  public:
    void onFrame(const wire::Frame &f, uint64_t) override { ids.push_back(f.frame_id); }
    void onFrameSpoil(const wire::FrameSpoil &, uint64_t) override {}
    void onFrameEnd(const wire::FrameEnd &e, uint64_t) override { ids.push_back(e.frame_id); }
    std::vector<uint64_t> ids;  // of the frames and verdicts heard, in order
};

class EtherLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::thread answer([this] { ether.answerJoin(); });
        std::string error;
        link = kivra::EtherLink::open(5, "127.0.0.1:0", ether.address(), &error);
        answer.join();
        ASSERT_NE(link, nullptr) << error;
        // A link just joined has heard from the ether now; the test's clock starts here.
        t0 = kivra::monoNowUs();
        while (ether.receive(MSG_DONTWAIT)) {
        }
    }
    // Whether the link sent a heartbeat at now_us (and nothing else was queued).
    bool heartbeatAt(uint64_t now_us) {
        link->tick(now_us);
        bool heartbeat = false;
        while (std::optional<wire::Message> m = ether.receive(MSG_DONTWAIT))
            heartbeat = heartbeat || std::holds_alternative<wire::Heartbeat>(*m);
        return heartbeat;
    }
    void hearFromEther(uint64_t now_us) {
        ether.reply(wire::HeartbeatAck{5, 0, 77});  // another session's: ignored, not proof
        ether.reply(wire::FrameEnd{1, kivra::Spoil::kNone, 0});
        link->handleReadable(now_us, listener);
    }

    FakeEther ether;
    Listener listener;
    std::unique_ptr<kivra::EtherLink> link;
    uint64_t t0 = 0;
};

TEST_F(EtherLinkTest, AQuietLinkHeartbeatsAtTheAnnouncedInterval) {
    EXPECT_FALSE(heartbeatAt(t0 + kHeartbeatUs / 2));
    EXPECT_TRUE(heartbeatAt(t0 + kHeartbeatUs + 1000));
    // The next one a whole interval later, not at once.
    EXPECT_FALSE(heartbeatAt(t0 + kHeartbeatUs + 2000));
}

TEST_F(EtherLinkTest, HearingButNotSendingStillHeartbeats) {
    // The ether must hear from the station too: frames it receives do not keep it joined.
    hearFromEther(t0 + 3 * kHeartbeatUs / 4);
    EXPECT_TRUE(heartbeatAt(t0 + kHeartbeatUs + 1000));
}

TEST_F(EtherLinkTest, TheLinkIsLostAfterThreeQuietIntervals) {
    const uint64_t lost_after = 3 * kHeartbeatUs + 100000;
    const uint64_t lost = std::max<uint64_t>(lost_after, kivra::EtherLink::kLinkLostUs);
    link->tick(t0 + lost - 1000);
    EXPECT_TRUE(link->joined());
    link->tick(t0 + lost + 1000);
    EXPECT_FALSE(link->joined());
    // It joins again at once.
    link->tick(t0 + lost + 2000);
    bool join = false;
    while (std::optional<wire::Message> m = ether.receive(MSG_DONTWAIT))
        join = join || std::holds_alternative<wire::Join>(*m);
    EXPECT_TRUE(join);
}

// The link reads in batches: a queue longer than a batch, with datagrams it drops among them,
// comes out whole and in order from one call.
TEST_F(EtherLinkTest, EveryQueuedDatagramIsHandledInOrder) {
    for (const size_t queued : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(40)}) {
        SCOPED_TRACE(queued);
        listener.ids.clear();
        std::vector<uint64_t> sent;
        for (uint64_t i = 0; i < queued; ++i) {
            if (i % 3 == 1) {
                ether.reply(wire::FrameEnd{100 + i, kivra::Spoil::kNone, 0});
            } else {
                wire::Frame f;
                f.frame_id = 100 + i;
                ether.reply(f);
            }
            sent.push_back(100 + i);
            if (i % 4 == 2) ether.reply(wire::HeartbeatAck{5, 0, 77});  // another session's
        }
        link->handleReadable(t0, listener);
        EXPECT_EQ(listener.ids, sent);
    }
}

// With no ether at the address the host refuses the station's datagrams: the link does not
// wait three heartbeats to find out, it starts joining at once.
TEST_F(EtherLinkTest, ARefusedLinkJoinsAgainAtOnce) {
    ether.stop();
    const uint64_t now = t0 + kHeartbeatUs + 1000;
    link->tick(now);  // the heartbeat that is refused
    EXPECT_TRUE(link->joined());
    link->handleReadable(now, listener);
    EXPECT_FALSE(link->joined());
    EXPECT_LE(link->nextTickUs(), now);
}

}  // namespace
