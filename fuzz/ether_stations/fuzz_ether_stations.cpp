// fuzz_ether_stations: long conversations of several stations with one ether. The input picks
// the clock and then a sequence of records, each a station (one of four, with its own or a
// stale session), a message kind built from the following bytes (join, heartbeat, leave, radio
// state, transmission start or abort, wait, wake, or raw bytes) and how much time passes before
// it. The server is not bound: what it sends is caught. Whatever the sequence:
// - every join is answered with its JOIN_ACK, and every heartbeat with HEARTBEAT_ACK when the
//   membership is known and NOT_JOINED when it is not, within the same call;
// - the medium's undecided frames and the heap stay bounded (a station can only have one
//   frame on air, and everything it queues is capped).
#include <netinet/in.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "kivra/EtherProtocol.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

namespace {

namespace wire = kivra::wire;

constexpr int kStations = 4;
constexpr size_t kMaxUndecided = 64;
constexpr size_t kHeapGrowthBytes = size_t{64} << 20;

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        const uint16_t lo = byte();
        return uint16_t(lo | uint16_t(byte()) << 8);
    }
};

kivra::AirConfig airConfig(uint8_t sf_byte) {
    kivra::AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = uint8_t(5 + sf_byte % 8);
    c.cr = 1;
    c.preamble_symbols = 16;
    c.sync_word = 0x1424;
    c.crc_on = true;
    return c;
}

struct Answer {
    int port;
    wire::Message m;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const uint8_t flags = in.byte();
    quorrel::EtherServer::Options o;
    o.virtual_time = (flags & 1) != 0;
    o.tx_rate_per_s = (flags & 2) != 0 ? 5 : 100;
    o.tx_burst = (flags & 4) != 0 ? 1 : 32;
    auto medium = quorrel::LoraMedium::allHearAll(-80.0, 8.0);
    const quorrel::LoraMedium *lora = medium.get();
    quorrel::EtherServer server(o, std::move(medium));
    std::vector<Answer> sent;
    server.setSentHook([&sent](const sockaddr_in &to, const uint8_t *bytes, size_t len) {
        const std::optional<wire::Message> m = wire::decode(bytes, len);
        if (!m) std::abort();  // the ether sends only what a station can read
        sent.push_back(Answer{ntohs(to.sin_port), *m});
    });
    const size_t heap0 = __sanitizer_get_current_allocated_bytes();

    std::array<sockaddr_in, kStations> addr{};
    std::array<uint64_t, kStations> session{};
    std::array<uint64_t, kStations> joined{};  // the session the ether knows, 0: none
    std::array<uint32_t, kStations> seq{};
    for (int i = 0; i < kStations; ++i) {
        addr[i].sin_family = AF_INET;
        addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr[i].sin_port = htons(uint16_t(40000 + i));
        session[i] = 0x5e55000 + uint64_t(i);
    }
    uint64_t now_us = 1000000000;
    uint8_t buf[wire::kMaxDatagram];
    while (in.more()) {
        const uint8_t head = in.byte();
        const int i = head % kStations;
        const int node = 100 + i;
        // A stale session: what a restarted station's old self would still send.
        const uint64_t sess = (head & 4) != 0 ? session[i] + 1000 : session[i];
        now_us += uint64_t(in.u16()) * 64;
        std::optional<wire::Message> m;
        switch ((head >> 3) % 9) {
            case 0:
                if ((head & 4) != 0) session[i] += 1;  // the station restarts
                m = wire::Join{node, session[i], now_us};
                break;
            case 1:
                m = wire::Heartbeat{node, sess};
                break;
            case 2:
                m = wire::Leave{node, sess};
                break;
            case 3: {
                wire::RadioState s{node, sess, in.byte(), now_us, {}};
                s.report.mode = kivra::AirMode(in.byte() % 4);
                s.report.cfg = airConfig(in.byte());
                s.report.tx_power_dbm = 14;
                m = s;
                break;
            }
            case 4: {
                wire::TxStart t;
                t.node_id = node;
                t.session = sess;
                t.seq = ++seq[i];
                t.age_us = uint32_t(in.byte()) * 256;
                t.start_mono_us = now_us - t.age_us;
                t.cfg = airConfig(in.byte());
                t.tx_power_dbm = 14;
                t.payload.assign(in.byte(), 0xA5);
                t.cfg.payload_len = uint8_t(t.payload.size());
                m = t;
                break;
            }
            case 5:
                m = wire::TxAbort{node, sess, seq[i] - in.byte() % 4, uint32_t(in.byte()) * 64};
                break;
            case 6:
                m = wire::Wait{node, sess, now_us + uint64_t(in.u16()) * 64};
                break;
            case 7:
                m = wire::Wake{node, sess};
                break;
            default: {
                const size_t len = std::min<size_t>(in.byte(), sizeof buf);
                size_t n = 0;
                while (n < len && in.more()) buf[n++] = in.byte();
                sent.clear();
                server.process(buf, n, addr[i], now_us);
                continue;
            }
        }
        const size_t len = wire::encode(*m, buf, sizeof buf);
        if (len == 0) continue;
        sent.clear();
        server.process(buf, len, addr[i], now_us);

        const int port = 40000 + i;
        auto answered = [&](auto pred) {
            return std::any_of(sent.begin(), sent.end(),
                               [&](const Answer &a) { return a.port == port && pred(a.m); });
        };
        if (const auto *j = std::get_if<wire::Join>(&*m)) {
            joined[i] = j->session;
            if (!answered([&](const wire::Message &a) {
                    const auto *ack = std::get_if<wire::JoinAck>(&a);
                    return ack != nullptr && ack->node_id == node && ack->session == j->session;
                }))
                std::abort();
        } else if (std::holds_alternative<wire::Heartbeat>(*m)) {
            const bool known = joined[i] == sess;
            if (!answered([&](const wire::Message &a) {
                    if (known) {
                        const auto *ack = std::get_if<wire::HeartbeatAck>(&a);
                        return ack != nullptr && ack->session == sess;
                    }
                    const auto *nj = std::get_if<wire::NotJoined>(&a);
                    return nj != nullptr && nj->session == sess;
                }))
                std::abort();
        } else if (std::holds_alternative<wire::Leave>(*m)) {
            if (joined[i] == sess) joined[i] = 0;
        }
        if (lora->undecided() > kMaxUndecided) std::abort();
        if (__sanitizer_get_current_allocated_bytes() > heap0 + kHeapGrowthBytes) std::abort();
    }
    server.finish(now_us + 600000000);
    return 0;
}
