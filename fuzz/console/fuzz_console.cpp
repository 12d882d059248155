// Arbitrary console input, delivered in arbitrary pieces at arbitrary times, through the RPC
// console's decoder. Nothing may crash, and once a stalled frame has been abandoned the next
// well-formed frame must be answered exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SimConsole.h"

namespace {

unsigned long fake_now = 0;
unsigned long fakeClock() {
    return fake_now;
}

std::string last_command;

class FuzzConsole : public SimConsole {
  public:
    FuzzConsole() : SimConsole(-1, -1, fakeClock) {}

    void feed(const uint8_t *bytes, size_t n) { queueReceived(bytes, n); }
    void drain() {
        while (read() >= 0) {
        }
    }

    using PosixSerial::write;
    size_t write(const uint8_t *buf, size_t n) override {
        last_write.assign(reinterpret_cast<const char *>(buf), n);
        return n;
    }

    std::string last_write;
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

void velk_wake() {}
void velk_idle(uint32_t) {}

// Replies of every size, up to a full buffer without a terminating zero.
bool simConsoleCommand(const char *line, char *reply) {
    last_command = line;
    size_t n = std::strlen(line);
    if (n > 0 && line[0] == 'L') {
        std::memset(reply, 'x', SIM_CONSOLE_REPLY_BYTES);
    } else {
        std::memcpy(reply, line, n < SIM_CONSOLE_REPLY_BYTES ? n + 1 : SIM_CONSOLE_REPLY_BYTES);
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzConsole *console = nullptr;
    // One console for the whole run, as in the node. Each input starts after a stall, which
    // brings the decoder back to IDLE with nothing held, so an input acts alike on its own.
    if (console == nullptr) {
        console = new FuzzConsole();
        console->begin(115200);
    }
    fake_now += SimConsole::STALL_MS + 1;
    console->drain();

    // Each piece: a control byte, whose high 2 bits say how long the console was not polled
    // before it (0, 500, 1000 or 1500 ms) and whose low 6 bits are the length of the bytes that
    // follow; length 0 instead repeats the next byte (next-but-one + 1) * 32 times, so that
    // frames beyond the size limit are in reach of short inputs.
    size_t at = 0;
    while (at < size) {
        uint8_t control = data[at++];
        fake_now += (control >> 6) * 500;
        size_t n = control & 0x3F;
        if (n == 0) {
            if (size - at < 2) break;
            uint8_t filler[256];
            std::memset(filler, data[at], sizeof(filler));
            size_t left = (size_t(data[at + 1]) + 1) * 32;
            at += 2;
            while (left > 0) {
                size_t piece = left < sizeof(filler) ? left : sizeof(filler);
                console->feed(filler, piece);
                left -= piece;
                // The line console keeps reading, so the queues never fill up.
                console->drain();
            }
            continue;
        }
        if (n > size - at) n = size - at;
        console->feed(data + at, n);
        at += n;
        if (control & 1) console->peek();
        console->available();
        console->drain();
    }

    fake_now += SimConsole::STALL_MS + 1;
    console->drain();
    static const uint8_t probe[] = {0xF5, 0x53, 0x47, 0x01, 0x5A, 0x00, 0x07,
                                    'p',  'r',  'o',  'b',  'e',  '\r', '\n'};
    console->last_write.clear();
    console->feed(probe, sizeof(probe));
    console->drain();
    static const char answer[] = "\xF5\x53\x47\x01\x5A\x00\x05probe";
    check(last_command == "probe");
    check(console->last_write == std::string(answer, sizeof(answer) - 1));
    return 0;
}
