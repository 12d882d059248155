#pragma once

// A bench for driving our SX1262 driver against the chip model in-process, on virtual time:
// the HAL's delays and yields advance a clock shared by every chip on the bench, and a
// loopback medium hands each transmitted frame to the other chips.

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <RadioLib.h>

#include "kivra/MediumPort.h"
#include "kivra/Sx1262Model.h"

namespace bench {

constexpr uint32_t PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4;

class Bench;

// One station of the bench: its model, its HAL and what it sent.
struct Chip : kivra::MediumPort, kivra::PinSink {
    Chip(Bench &bench, kivra::Sx1262Model::Options options);

    void reportRadio(const kivra::RadioReport &) override {}
    void transmitStart(const kivra::TxFrame &frame) override;
    void transmitAbort(uint32_t, uint64_t) override {}
    void pinChanged(int pin, int level) override {
        if (pin == 1 && level != 0) dio1_rises++;
    }

    std::string violations() const {
        std::string s;
        for (const std::string &v : model->violations()) s += v + "\n";
        return s;
    }

    Bench &bench;
    std::unique_ptr<kivra::Sx1262Model> model;
    std::vector<kivra::TxFrame> sent;
    unsigned dio1_rises = 0;
    // Link seen by the other chips for frames of this one.
    double rssi_dbm = -80.0;
    double snr_db = 8.0;
    kivra::Spoil spoil = kivra::Spoil::kNone;
};

class Bench {
  public:
    uint64_t now_us = 1000;
    std::vector<std::unique_ptr<Chip>> chips;
    uint64_t next_signal_id = 1;

    Chip &add(kivra::Sx1262Model::Options options = {}) {
        chips.push_back(std::make_unique<Chip>(*this, options));
        return *chips.back();
    }
    void advanceTo(uint64_t t) {
        now_us = std::max(now_us, t);
        for (auto &c : chips) c->model->advance(now_us);
    }
    void elapse(uint64_t us) { advanceTo(now_us + us); }

    // Puts a frame on air at every chip but `from`, as a far transmitter would.
    void deliver(const Chip *from, const kivra::TxFrame &frame, double rssi_dbm, double snr_db,
                 kivra::Spoil spoil) {
        for (auto &c : chips) {
            if (c.get() == from) continue;
            kivra::Signal s;
            s.id = next_signal_id++;
            s.start_us = frame.start_us;
            s.end_us = frame.start_us + frame.airtime_us;
            s.rssi_dbm = rssi_dbm;
            s.snr_db = snr_db;
            s.decodable = true;
            s.spoil = spoil;
            s.cfg = frame.cfg;
            s.payload = frame.payload;
            c->model->signalStart(now_us, s);
        }
    }
};

inline Chip::Chip(Bench &b, kivra::Sx1262Model::Options options) : bench(b) {
    model = std::make_unique<kivra::Sx1262Model>(*this, this, options);
}

inline void Chip::transmitStart(const kivra::TxFrame &frame) {
    sent.push_back(frame);
    bench.deliver(this, frame, rssi_dbm, snr_db, spoil);
}

// The driver's board access to one chip of the bench. DIO1 edges are dispatched like the
// platform does: on every read of the pin, and by poll() (the main loop's pin polling); as on
// the platform, every rise the chip made since the last look counts, even one that has
// already fallen again.
class ModelHal : public RadioLibHal {
  public:
    explicit ModelHal(Chip &chip)
        : RadioLibHal(INPUT_MODE, OUTPUT_MODE, 0, 1, RISING_EDGE, FALLING_EDGE), chip(chip) {}

    static constexpr uint32_t INPUT_MODE = 0, OUTPUT_MODE = 1, RISING_EDGE = 4, FALLING_EDGE = 3;
    // Bus time of one byte at 2 MHz.
    static constexpr uint64_t SPI_BYTE_US = 4;

    void pinMode(uint32_t, uint32_t) override {}
    void digitalWrite(uint32_t pin, uint32_t value) override {
        if (pin == PIN_RESET) {
            if (value == 1 && reset_level == 0) {
                chip.model->reset(chip.bench.now_us);
                resets++;
            }
            reset_level = value;
        }
    }
    uint32_t digitalRead(uint32_t pin) override {
        chip.bench.advanceTo(chip.bench.now_us);
        if (pin == PIN_BUSY) return uint32_t(chip.model->pin(2));
        if (pin == PIN_DIO1) {
            if (handler != nullptr && chip.dio1_rises != seen_rises) {
                seen_rises = chip.dio1_rises;
                handler();
            }
            return uint32_t(chip.model->pin(1));
        }
        return 0;
    }
    void attachInterrupt(uint32_t, void (*cb)(), uint32_t) override {
        handler = cb;
        seen_rises = chip.dio1_rises;
    }
    void detachInterrupt(uint32_t) override { handler = nullptr; }

    void delay(unsigned long ms) override {
        poll();
        chip.bench.elapse(uint64_t(ms) * 1000);
    }
    void delayMicroseconds(unsigned long us) override { chip.bench.elapse(us); }
    unsigned long millis() override { return (unsigned long)(chip.bench.now_us / 1000); }
    unsigned long micros() override { return (unsigned long)chip.bench.now_us; }
    void yield() override { chip.bench.elapse(10); }

    void spiBegin() override {}
    void spiBeginTransaction() override {}
    void spiTransfer(uint8_t *out, size_t len, uint8_t *in) override {
        chip.bench.advanceTo(chip.bench.now_us);
        if (len > 0) sent[out[0]]++;
        chip.model->transfer(chip.bench.now_us, out, len, in);
        transfers++;
        chip.bench.elapse(len * SPI_BYTE_US);
    }
    void spiEndTransaction() override {}
    void spiEnd() override {}

    // The main loop's pin poll.
    void poll() {
        if (handler != nullptr) digitalRead(PIN_DIO1);
    }

    Chip &chip;
    void (*handler)() = nullptr;
    unsigned seen_rises = 0;
    uint32_t reset_level = 1;
    int resets = 0;
    int transfers = 0;
    std::array<int, 256> sent{};  // transfers by opcode
};

// A driver of type D on a chip of the bench, with the node's pin numbers.
template <typename D>
struct Radio {
    explicit Radio(Chip &chip)
        : hal(chip), module(&hal, PIN_NSS, PIN_DIO1, PIN_RESET, PIN_BUSY), driver(&module) {}
    ModelHal hal;
    Module module;
    D driver;
};

}  // namespace bench
