#include "kivra_portduino.h"

#include <kivra.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "PinLevel.h"
#include "idle.h"

namespace {

kivra_t s_chip = nullptr;
std::mutex s_mu;
uint32_t s_rises = 0;     // guarded by s_mu
volatile int s_dio1 = 0;  // guarded by s_mu
PinLevel s_busy;          // written by the callback, read and waited for by the BUSY pin

// The largest command of the driver is 260 bytes; the buffers never grow beyond this.
constexpr size_t SIM_CHIP_RESERVE_BYTES = 512;

const char *envText(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

}  // namespace

int envInt(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return fallback;
    return std::atoi(v);
}

void onPin(void *, int pin, int level) {
    if (pin == KIVRA_PIN_BUSY) {
        s_busy.set(level);
        return;
    }
    if (pin != KIVRA_PIN_DIO1) return;
    bool rise;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        rise = level != 0 && s_dio1 == 0;
        if (rise) s_rises++;
        s_dio1 = level;
    }
    if (rise) velk_wake();
}

SimChip::SimChip() {
    out_.reserve(SIM_CHIP_RESERVE_BYTES);
    in_.reserve(SIM_CHIP_RESERVE_BYTES);
}

int SimChip::transfer(const uint8_t *out, uint8_t *in, size_t len, bool) {
    out_.assign(len, 0);
    if (out != nullptr) std::memcpy(out_.data(), out, len);
    in_.assign(len, 0);
    kivra_transfer(s_chip, out_.data(), len, in_.data());
    if (in != nullptr) std::memcpy(in, in_.data(), len);
    return 0;
}

NssPin::NssPin(pin_size_t number) : GPIOPin(number, "NSS") {
    setSilent(true);
}

ResetPin::ResetPin(pin_size_t number) : GPIOPin(number, "RESET") {
    setSilent(true);
}

void ResetPin::writePin(PinStatus status) {
    bool rising = status == HIGH && level_ == LOW;
    level_ = status;
    GPIOPin::writePin(status);
    if (rising) kivra_reset(s_chip);
}

LevelPin::LevelPin(pin_size_t number, const char *name, PinLevel *level)
    : GPIOPin(number, name), level_(level) {
    setSilent(true);
}

PinStatus LevelPin::readPinHardware() {
    return level_->get() != 0 ? HIGH : LOW;
}

bool LevelPin::waitForLevel(PinStatus level, uint32_t timeout_ms) {
    // Reading BUSY brings the chip up to now: a busy time that is already over ends here, on
    // this thread (its fall reaches the level through the callback, as every change does),
    // and one still running is then timed exactly for this wait.
    if (level_ == &s_busy) (void)kivra_pin(s_chip, KIVRA_PIN_BUSY);
    bool ok = level_->waitFor(level == HIGH, timeout_ms);
    readPin();  // the pin's recorded level follows the line, as after a sampled wait
    return ok;
}

Dio1Pin::Dio1Pin(pin_size_t number) : GPIOPin(number, "DIO1") {
    setSilent(true);
}

PinStatus Dio1Pin::readPinHardware() {
    uint32_t rises;
    int level;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        rises = s_rises;
        level = s_dio1;
    }
    if (rises == seen_) {
        last_ = level != 0 ? HIGH : LOW;
        return last_;
    }
    if (last_ == HIGH) {
        // Show a fall first; the wake brings the next sample at once, which shows the rise.
        last_ = LOW;
        velk_wake();
        return LOW;
    }
    seen_ = rises;
    last_ = HIGH;
    return HIGH;
}

void native_radio_backend_init() {
    int node = envInt("QUORREL_NODE_ID", 0);
    const char *bind_addr = envText("QUORREL_BIND_ADDR", "127.0.0.1");
    const char *ether_env = std::getenv("QUORREL_ETHER");
    const char *ether = ether_env != nullptr ? ether_env : "";

    if (kivra_station_open(node, bind_addr, ether) != 0) {
        std::fprintf(stderr, "[kivra] could not open the link to the ether at %s\n",
                     ether_env != nullptr ? ether_env : "(none)");
        if (ether_env == nullptr || ether_env[0] == 0) {
            std::fprintf(stderr,
                         "[kivra] set QUORREL_ETHER=HOST:PORT to the address of a running ether "
                         "(see --help)\n");
        }
        std::exit(1);
    }
    s_chip = kivra_open(0, onPin, nullptr);
    if (s_chip == nullptr) {
        std::fprintf(stderr, "[kivra] could not open chip slot 0\n");
        std::exit(1);
    }
    s_busy.set(kivra_pin(s_chip, KIVRA_PIN_BUSY));
    {
        std::lock_guard<std::mutex> lock(s_mu);
        s_dio1 = kivra_pin(s_chip, KIVRA_PIN_DIO1);
    }

    SpiAccess::install(SPI, new SimChip());

    // Pin numbers are cut to 8 bits; only the defaults match the driver's module.
    gpioBind(new NssPin(pin_size_t(envInt("KIVRA_PIN_NSS", 1))));
    gpioBind(new ResetPin(pin_size_t(envInt("KIVRA_PIN_RESET", 2))));
    gpioBind(new LevelPin(pin_size_t(envInt("KIVRA_PIN_BUSY", 3)), "BUSY", &s_busy));
    gpioBind(new Dio1Pin(pin_size_t(envInt("KIVRA_PIN_DIO1", 4))));
}
