// The C interface of libkivra-sx1262 as a node uses it: joining the ether (and failing to),
// opening the chip, pins and callbacks, reset, and the test hooks of a detached chip.
// ctest runs every case in a process of its own, so each starts without a station.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ChipCommands.h"
#include "kivra.h"
#include "kivra/MonoClock.h"
#include "kivra_test.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

namespace {

using namespace kivra;
using namespace kivra::test;

// Collects pin changes from the chip's callback. The mutex is needed because changes arrive while
// the test thread is only polling count(), so the callback runs on another thread. The record is
// handed over as a bare pointer and must outlive the chip's use of it.
struct PinRecord {
    std::mutex mu;
    std::vector<std::pair<int, int>> changes;
    static void cb(void *ctx, int pin, int level) {
        auto *self = static_cast<PinRecord *>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->changes.emplace_back(pin, level);
    }
    size_t count(int pin, int level) {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const auto &[p, l] : changes) n += (p == pin && l == level) ? 1 : 0;
        return n;
    }
};

// Polls every 200 us until pred holds or the time is up, then asks pred once more and returns that
// answer. A condition met right at the deadline still counts, but one that can turn false again
// may be missed, so the callers wait for counts and levels that stay.
template <typename Pred>
bool waitFor(Pred pred, int timeout_ms) {
    const uint64_t until = monoNowUs() + uint64_t(timeout_ms) * 1000;
    while (monoNowUs() < until && !pred())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return pred();
}

// Drives the chip through the C interface: one function clocks bytes, the other waits up to 100 ms
// for BUSY to fall. If BUSY stays high the wait just ends, without an error.
ChipCommands commandsFor(kivra_t chip) {
    return ChipCommands(
        [chip](const uint8_t *o, size_t l, uint8_t *i) { kivra_transfer(chip, o, l, i); },
        [chip] { waitFor([&] { return kivra_pin(chip, KIVRA_PIN_BUSY) == 0; }, 100); });
}

// Binds to port 0 on loopback so that the kernel picks a free port, reads the number back and
// closes the socket, which leaves a port where nobody answers.
uint16_t unusedUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(KivraCApi, StationOpenFailsAtOnceForBadAddresses) {
    const struct {
        const char *bind;
        const char *ether;
    } cases[] = {
        {"127.0.0.1", ""},
        {"127.0.0.1", nullptr},
        {nullptr, "127.0.0.1:7000"},
        {"127.0.0.1", "nonsense"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1:"},
        {"127.0.0.1", "1.2.3:7000"},
        {"127.0.0.1", "127.0.0.1:99999"},
        {"127.0.0.1", "127.0.0.1:0"},
        {"127.0.0.1", ":7000"},
        {"not-an-ip", "127.0.0.1:7000"},
        {"127.0.0.1", "127.0.0.1:70x0"},
    };
    for (const auto &c : cases) {
        const uint64_t t0 = monoNowUs();
        EXPECT_NE(kivra_station_open(1, c.bind, c.ether), 0)
            << (c.bind ? c.bind : "(null)") << " / " << (c.ether ? c.ether : "(null)");
        // 50 ms is far below the two-second limit for joining, so a bad address must be refused by
        // looking at it, not by waiting for an answer.
        EXPECT_LT(monoNowUs() - t0, 50000u) << (c.ether ? c.ether : "(null)");
    }
    EXPECT_EQ(kivra_open(0, nullptr, nullptr), nullptr);
}

TEST(KivraCApi, StationOpenGivesUpWithinTwoSecondsWithoutAnEther) {
    const std::string ether = "127.0.0.1:" + std::to_string(unusedUdpPort());
    const uint64_t t0 = monoNowUs();
    EXPECT_NE(kivra_station_open(3, "127.0.0.1", ether.c_str()), 0);
    const uint64_t took = monoNowUs() - t0;
    EXPECT_LT(took, 2200000u);
    EXPECT_EQ(kivra_open(0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kivra_pin(nullptr, KIVRA_PIN_DIO1), -1);
}

TEST(KivraCApi, JoinsOpensTheChipAndReportsPins) {
    quorrel::EtherServer server({}, quorrel::LoraMedium::allHearAll(-80.0, 8.0));
    std::string error;
    // Binding before the thread starts makes the port number available for the address below.
    ASSERT_TRUE(server.bind(&error)) << error;
    std::thread ether([&] { server.run(); });
    const std::string address = "127.0.0.1:" + std::to_string(server.port());

    ASSERT_EQ(kivra_station_open(5, "127.0.0.1", address.c_str()), 0);
    // Opening the same station again succeeds without joining twice: the server still counts one
    // station.
    EXPECT_EQ(kivra_station_open(5, "127.0.0.1", address.c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return server.counters().stations == 1; }, 500));
    PinRecord pins;
    EXPECT_EQ(kivra_open(1, PinRecord::cb, &pins), nullptr);
    kivra_t chip = kivra_open(0, PinRecord::cb, &pins);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(kivra_pin(chip, KIVRA_PIN_BUSY), 0);
    EXPECT_EQ(kivra_pin(chip, KIVRA_PIN_DIO1), 0);
    EXPECT_EQ(kivra_pin(chip, 3), -1);

    ChipCommands cmd = commandsFor(chip);
    EXPECT_EQ(ChipCommands::modeOf(cmd.status()), 2);
    kivra_reset(chip);
    EXPECT_EQ(kivra_pin(chip, KIVRA_PIN_BUSY), 1);
    EXPECT_TRUE(waitFor([&] { return pins.count(KIVRA_PIN_BUSY, 0) >= 1; }, 100));
    // BUSY rises inside kivra_reset but falls later on its own. Exactly one rise is recorded, so
    // the status read before the reset caused none.
    EXPECT_EQ(pins.count(KIVRA_PIN_BUSY, 1), 1u);

    LoraSetup s;
    s.dio1_mask = sx::kIrqTxDone;
    cmd.configure(s);
    cmd.transmit({1, 2, 3});
    EXPECT_TRUE(waitFor([&] { return pins.count(KIVRA_PIN_DIO1, 1) == 1; }, 500));
    EXPECT_TRUE(waitFor([&] { return server.counters().frames == 1; }, 100));
    // DIO1 is a level that holds until its flags are cleared; the clear takes effect before the
    // call returns, so no wait is needed.
    cmd.clearIrq(0xFFFF);
    EXPECT_EQ(kivra_pin(chip, KIVRA_PIN_DIO1), 0);
    EXPECT_EQ(kivra_violations(chip), 0u);
    EXPECT_EQ(kivra_at_rest(chip), 1);

    // run() keeps going until stop() is called, so joining first would hang.
    server.stop();
    ether.join();
}

TEST(KivraCApi, DetachedChipPolicesADriver) {
    PinRecord pins;
    kivra_t chip = kivra_test_open_detached(PinRecord::cb, &pins);
    ASSERT_NE(chip, nullptr);
    ChipCommands cmd = commandsFor(chip);
    LoraSetup s;
    s.sf = 7;
    s.bw_code = 0x06;
    s.dio1_mask = sx::kIrqTxDone;
    cmd.configure(s);
    cmd.transmit(std::vector<uint8_t>(16, 0x77));
    // Checked right after SetTx, while the frame is still on air; the chip is at rest again only
    // after TxDone.
    EXPECT_EQ(kivra_at_rest(chip), 0);
    EXPECT_TRUE(waitFor([&] { return pins.count(KIVRA_PIN_DIO1, 1) == 1; }, 500));
    EXPECT_EQ(kivra_irq_status(chip), sx::kIrqTxDone);
    EXPECT_EQ(kivra_at_rest(chip), 1);
    EXPECT_EQ(kivra_violations(chip), 0u);

    // An opcode the chip does not know is counted and leaves a readable note, and clearing sets
    // the count back to zero.
    const uint8_t bad[3] = {0x42, 0, 0};
    uint8_t in[3];
    kivra_transfer(chip, bad, sizeof bad, in);
    EXPECT_EQ(kivra_violations(chip), 1u);
    char text[256];
    const size_t n = kivra_violation_text(chip, text, sizeof text);
    EXPECT_GT(n, 0u);
    EXPECT_NE(std::string(text).find("unknown opcode 0x42"), std::string::npos) << text;
    kivra_clear_violations(chip);
    EXPECT_EQ(kivra_violations(chip), 0u);
    kivra_test_close(chip);
}

}  // namespace
