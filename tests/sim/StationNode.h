// StationNode: a test station (Station + ChipCommands) that records DIO1 rises, and helpers
// for the ether tests.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../kivra/ChipCommands.h"
#include "kivra/MonoClock.h"
#include "kivra/Station.h"
#include "kivra/air/TimeOnAir.h"

namespace kivra::test {

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls every 200 us and asks once more after the deadline, so a condition met during the last
// sleep still counts. With a timeout of 0 the predicate runs exactly once.
template <typename Pred>
bool waitFor(Pred pred, int timeout_ms) {
    // Widened before multiplying: as an int, a timeout above 2147483 ms would overflow.
    const uint64_t until = monoNowUs() + uint64_t(timeout_ms) * 1000;
    while (monoNowUs() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

class StationNode {
  public:
    // Returns null if the station can't be opened; the error text is dropped, so callers must
    // check the pointer.
    static std::unique_ptr<StationNode> join(int node_id, uint16_t ether_port) {
        std::string error;
        std::unique_ptr<Station> st =
            Station::open(node_id, "127.0.0.1", "127.0.0.1:" + std::to_string(ether_port), &error);
        if (!st) return nullptr;
        return std::unique_ptr<StationNode>(new StationNode(std::move(st)));
    }

    Station &station() { return *_station; }
    ChipCommands &chip() { return _chip; }
    int rises() const { return _rises; }
    uint64_t lastRiseUs() const { return _last_rise_us; }
    // Counts rises since the node was made, not since this call: to wait for the next one, pass
    // rises() + 1.
    bool waitRises(int n, int timeout_ms) {
        return waitFor([&] { return _rises >= n; }, timeout_ms);
    }
    uint64_t lastTxStartUs() {
        return _station->withModel([](Sx1262Model &m) { return m.lastTxStartUs(); });
    }
    uint32_t violations() {
        return _station->withModel([](Sx1262Model &m) { return m.violationCount(); });
    }
    // The text is built inside the callback and returned by value, so no reference to the model's
    // list outlives the access.
    std::string violationText() {
        return _station->withModel([](Sx1262Model &m) {
            std::string t;
            for (const std::string &v : m.violations()) t += v + "\n";
            return t;
        });
    }
    bool atRest() {
        return _station->withModel([](Sx1262Model &m) { return m.atRest(); });
    }

  private:
    // The chip's callbacks go through _station, which is declared first and so is built before
    // _chip. The second one waits up to 100 ms for pin 2 to go low and ignores a timeout, so the
    // command then goes ahead anyway.
    explicit StationNode(std::unique_ptr<Station> st)
        : _station(std::move(st)),
          _chip([this](const uint8_t *o, size_t l, uint8_t *i) { _station->transfer(o, l, i); },
                [this] { waitFor([&] { return _station->pin(2) == 0; }, 100); }) {
        // Registered last, when the counters that onPin writes exist. The station keeps the raw
        // pointer to this node, which therefore must stay at one address; join() hands it out on
        // the heap.
        _station->setPinCallback(&StationNode::onPin, this);
    }
    static void onPin(void *ctx, int pin, int level) {
        auto *self = static_cast<StationNode *>(ctx);
        if (pin == 1 && level == 1) {
            // The time is stored before the count goes up, so whoever sees the new count in
            // waitRises() reads a time at least as recent.
            self->_last_rise_us = monoNowUs();
            ++self->_rises;
        }
    }

    std::unique_ptr<Station> _station;
    ChipCommands _chip;
    // Atomic because a test reads them while the pin callback may be writing.
    std::atomic<int> _rises{0};
    std::atomic<uint64_t> _last_rise_us{0};
};

// The initializer is positional: its order must follow the fields of LoraFrameParams.
inline uint64_t airtimeUs(const LoraSetup &s, size_t payload) {
    return loraTimeOnAirUs(
        LoraFrameParams{s.sf, s.bw_code, s.cr, s.ldro, s.preamble, s.implicit_header, s.crc_on},
        unsigned(payload));
}

// A plain UDP socket on loopback, for datagrams no station would send.
class RawSocket {
  public:
    RawSocket() {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the host picks a free one and several sockets can coexist.
        bind(_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        // Half a second, so that receive() returns when no answer comes.
        timeval tv{0, 500000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawSocket() { close(_fd); }
    void sendTo(uint16_t port, const std::vector<uint8_t> &bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // An empty result means a timeout, an error or an empty datagram alike. A datagram over 2048
    // bytes is cut to that length.
    std::vector<uint8_t> receive() {
        uint8_t buf[2048];
        const ssize_t n = recv(_fd, buf, sizeof buf, 0);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
    }

  private:
    int _fd;
};

}  // namespace kivra::test
