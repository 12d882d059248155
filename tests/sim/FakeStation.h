// FakeStation: one station as the ether sees it, for tests of virtual time: a UDP socket on
// loopback that speaks the protocol and nothing else.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <variant>
#include <vector>

#include "kivra/EtherProtocol.h"
#include "kivra/air/TimeOnAir.h"

namespace kivra::test {

namespace wire = kivra::wire;

// Every message it builds carries its node number and session, and goes to the ether as one
// datagram. Sending never waits for an answer; the receiving methods block, and give up after the
// socket's 20 s timeout.
class FakeStation {
  public:
    // The session is derived from the node, so node 3 gets 1003 and different nodes never share
    // one.
    FakeStation(int node, uint16_t ether_port) : _node(node), _session(1000 + uint64_t(node)) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the system picks a free one and several stations can run
        // side by side.
        bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        _ether = a;
        _ether.sin_port = htons(ether_port);
        // Only a guard against a hang when the ether never answers; nothing is timed.
        timeval tv{20, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeStation() { close(_fd); }

    // Messages that arrive before the acknowledgement are dropped. If none comes, the result is a
    // default-constructed JoinAck.
    wire::JoinAck join() {
        send(wire::Join{_node, _session, 0});
        for (;;) {
            std::optional<wire::Message> m = receive();
            if (!m) return {};
            if (const auto *ack = std::get_if<wire::JoinAck>(&*m)) return *ack;
        }
    }
    void radio(kivra::AirMode mode, uint64_t at_us) {
        wire::RadioState s;
        s.node_id = _node;
        s.session = _session;
        s.mono_us = at_us;
        s.report.mode = mode;
        s.report.cfg = config();
        s.report.tx_power_dbm = 14;
        send(s);
    }
    // The payload repeats the low byte of the node number, so a receiver can tell whose frame it
    // got. Sequence numbers start at 1.
    void transmit(uint64_t start_us, size_t len) {
        wire::TxStart t;
        t.node_id = _node;
        t.session = _session;
        t.seq = ++_seq;
        t.start_mono_us = start_us;
        t.tx_power_dbm = 14;
        t.cfg = config();
        t.payload.assign(len, uint8_t(_node));
        t.airtime_us = uint32_t(airtimeUs(len));
        send(t);
    }
    // Returns at once; the grant that answers it is read with nextGrant().
    void wait(uint64_t until_us) { send(wire::Wait{_node, _session, until_us}); }
    void wake() { send(wire::Wake{_node, _session}); }
    void leave() { send(wire::Leave{_node, _session}); }

    uint64_t session() const { return _session; }
    // For messages the helpers would not build, such as one with another station's session.
    void sendRaw(const wire::Message &m) { send(m); }
    // The next message of any kind.
    std::optional<wire::Message> receiveAny() {
        uint8_t buf[2048];
        const ssize_t n = recv(_fd, buf, sizeof buf, 0);
        // An empty result can mean a timeout or a datagram that did not decode.
        if (n <= 0) return std::nullopt;
        return wire::decode(buf, size_t(n));
    }
    // The next message other than heartbeat answers.
    std::optional<wire::Message> receive() {
        for (;;) {
            uint8_t buf[2048];
            const ssize_t n = recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            std::optional<wire::Message> m = wire::decode(buf, size_t(n));
            // Undecodable datagrams are skipped too, so here an empty result means that recv()
            // itself gave nothing. Each skipped one starts the 20 s anew.
            if (m && !std::holds_alternative<wire::HeartbeatAck>(*m)) return m;
        }
    }
    // The frame messages up to the next grant, and the grant's time (nullopt: none came).
    std::optional<uint64_t> nextGrant(std::vector<wire::Message> *before = nullptr) {
        for (;;) {
            std::optional<wire::Message> m = receive();
            if (!m) return std::nullopt;
            if (const auto *g = std::get_if<wire::Grant>(&*m)) return g->now_us;
            // Messages are appended without clearing the vector, and stay there even if no grant
            // follows.
            if (before != nullptr) before->push_back(*m);
        }
    }

    // Shared by radio(), transmit() and airtimeUs(), so the reported state, the frames and their
    // airtime agree. Fields not set here keep their AirConfig defaults.
    static kivra::AirConfig config() {
        kivra::AirConfig c;
        c.freq_hz = 869618000;
        c.bw_code = 0x05;
        c.sf = 7;
        c.preamble_symbols = 16;
        return c;
    }
    static uint64_t airtimeUs(size_t len) {
        const kivra::AirConfig c = config();
        return kivra::loraTimeOnAirUs(
            kivra::LoraFrameParams{c.sf, c.bw_code, c.cr, c.ldro, c.preamble_symbols,
                                   c.implicit_header, c.crc_on},
            unsigned(len));
    }

  private:
    void send(const wire::Message &m) {
        uint8_t buf[wire::kMaxDatagram];
        const size_t n = wire::encode(m, buf, sizeof buf);
        sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr *>(&_ether), sizeof _ether);
    }

    int _node;
    uint64_t _session;
    uint32_t _seq = 0;
    int _fd = -1;
    sockaddr_in _ether{};
};

}  // namespace kivra::test
