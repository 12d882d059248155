// One station of the end-to-end radio test: the node's whole radio stack (backend, SPI, driver,
// mesh radio) on the real simulation library, joined to a real ether.
//
//   station [--sim-time] rx N      arm reception, print "ready", then one line per frame
//                                  received:
//                                  "frame <hex> <rssi> <snr> <rx_done_us> <spurious_events>"
//   station [--sim-time] tx L...   after a 200 ms lead, send one frame per length L, one line
//                                  per frame: "sent <hex> <tx_start_us> <airtime_us>"
// Times are CLOCK_MONOTONIC microseconds, comparable between processes on one host; with
// --sim-time (an ether in virtual time) they are the shared simulated microseconds.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <Arduino.h>
#include <GPIOPin.h>
#include <SPI.h>

#include "CustomSX1262Wrapper.h"
#include "clock/Clock.h"
#include "WholeFrameHal.h"
#include "idle.h"
#include "kivra_portduino.h"

namespace {

bool sim_time = false;

// The process clock starts at its own first reading, so on the host clock the stations
// compare CLOCK_MONOTONIC instead; simulated time is the same in every station.
uint64_t monotonicUs() {
    if (sim_time) return tilvar::clock().nowUs();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

class StationBoard : public mesh::MainBoard {
  public:
    uint16_t getBattMilliVolts() override { return 4200; }
    const char *getManufacturerName() const override { return "e2e station"; }
    void reboot() override { std::exit(0); }
    void idle(uint32_t ms) override { velk_idle(ms); }
    uint8_t getStartupReason() const override { return 0; }
};

std::string hex(const uint8_t *p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02X", p[i]);
        s += b;
    }
    return s;
}

// The start of a pass of the node's main loop, after the idle that ended the last one: the
// pins are polled, so an interrupt that ended the idle is seen by the work that follows.
void pass(uint32_t idle_ms) {
    velk_idle(idle_ms);
    gpioPoll();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sim-time") == 0) {
        sim_time = true;
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [--sim-time] rx N | tx LEN...\n", argv[0]);
        return 2;
    }
    gpioInit();
    native_radio_backend_init();
    static WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
    static Module module(&hal, 1, 4, 2, 3);
    static CustomSX1262 radio(&module);
    static StationBoard board;
    static CustomSX1262Wrapper radio_driver(radio, board);
    if (!radio.std_init()) return 3;
    radio_driver.begin();
    radio_driver.setParams(869.618f, 62.5f, 8, 5);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    uint8_t buf[255];
    if (std::strcmp(argv[1], "rx") == 0) {
        int want = std::atoi(argv[2]);
        radio_driver.recvRaw(buf, sizeof(buf));
        std::printf("ready\n");
        int spurious = 0;
        uint64_t give_up = monotonicUs() + 30000000u;
        for (int got = 0; got < want && monotonicUs() < give_up;) {
            pass(100);
            bool event = RadioLibWrapper::radioState() & RADIO_EVENT;
            uint64_t seen_us = monotonicUs();
            int len = radio_driver.recvRaw(buf, sizeof(buf));
            if (event && len <= 0) spurious++;
            if (len > 0) {
                got++;
                std::printf("frame %s %.2f %.2f %llu %d\n", hex(buf, len).c_str(),
                            radio_driver.getLastRSSI(), radio_driver.getLastSNR(),
                            (unsigned long long)seen_us, spurious);
            }
        }
        // A quiet spell: any further event would be a second rise for a frame.
        uint64_t quiet_until = monotonicUs() + 300000u;
        while (monotonicUs() < quiet_until) {
            pass(50);
            if (RadioLibWrapper::radioState() & RADIO_EVENT) spurious++;
            radio_driver.recvRaw(buf, sizeof(buf));
        }
        std::printf("done %d\n", spurious);
        return 0;
    }
    if (std::strcmp(argv[1], "tx") == 0) {
        // In virtual time both stations start together; the receiver arms well within this.
        uint64_t lead_until = monotonicUs() + 200000u;
        while (monotonicUs() < lead_until) pass(50);
        for (int a = 2; a < argc; a++) {
            int len = std::atoi(argv[a]);
            for (int i = 0; i < len; i++) buf[i] = uint8_t(a * 37 + i * 11);
            uint64_t start_us = monotonicUs();
            if (!radio_driver.startSendRaw(buf, len)) return 4;
            uint64_t give_up = start_us + 5000000u;
            while (!radio_driver.isSendComplete() && monotonicUs() < give_up) pass(100);
            radio_driver.onSendFinished();
            std::printf("sent %s %llu %u\n", hex(buf, len).c_str(), (unsigned long long)start_us,
                        radio.getTimeOnAir(size_t(len)));
            // Let the receiver read and re-arm before the next frame.
            uint64_t pause_until = monotonicUs() + 150000u;
            while (monotonicUs() < pause_until) pass(50);
        }
        return 0;
    }
    return 2;
}
