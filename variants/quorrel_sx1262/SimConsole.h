#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteRing.h"
#include "PosixSerial.h"
#include "console/console_command.h"

// The console of the simulated node: a PosixSerial that picks framed RPC requests out of the
// byte stream, runs them at once and answers with a reply frame, while every other byte passes
// through unchanged to the line console of the main loop.
//
// Request: MAGIC_BYTES, id, length (big-endian u16), command text.
// Reply:   MAGIC_BYTES, id, length (big-endian u16, 0..1023), reply text.
//
// Commands run on the main thread, inside the available(), read() or peek() call that took the
// frame's last byte.
class SimConsole : public PosixSerial {
  public:
    static constexpr uint8_t MAGIC_BYTES[4] = {0xF5, 0x53, 0x47, 0x01};
    static constexpr size_t COMMAND_MAX = 4096;
    static constexpr unsigned long STALL_MS = 1000;
    static constexpr size_t REPLY_MAX = SIM_CONSOLE_REPLY_BYTES;
    static constexpr size_t PASS_CAPACITY = 4096;

    enum State : uint8_t { IDLE = 0, MAGIC = 1, ID = 2, LEN_HI = 3, LEN_LO = 4, PAYLOAD = 5 };

    // `now_ms` is the clock the stall is measured on; the platform's millis() unless a test
    // drives time itself.
    SimConsole(int in, int out, unsigned long (*now_ms)() = millisClock)
        : PosixSerial(in, out), _now_ms(now_ms) {}

    int available() override;
    int read() override;
    int peek() override;
    void begin(unsigned long baud) override;
    // Starts the port, turns framing on and announces it with "serial: framed rpc v1\r\n".
    void begin(unsigned long baud, uint16_t config) override;

  private:
    static unsigned long millisClock();

    void pump();
    void take(uint8_t b);
    void passHeld();
    void run();

    unsigned long (*_now_ms)();
    bool _framed = false;
    State _state = IDLE;
    uint8_t _matched = 0;
    uint8_t _id = 0;
    uint16_t _len = 0;
    uint16_t _got = 0;
    unsigned long _last_byte = 0;
    uint8_t _held[sizeof(MAGIC_BYTES)] = {};
    uint8_t _payload[COMMAND_MAX];
    ByteRing<PASS_CAPACITY> _pass;
};
