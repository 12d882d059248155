#include "SimConsole.h"

#include <cstring>

#include <Arduino.h>

namespace {

constexpr char FRAMED_MARKER[] = "serial: framed rpc v1\r\n";
constexpr char OVER_LIMIT_REPLY[] = "rpc: command over 4096 bytes";
constexpr size_t FRAME_HEADER_BYTES = sizeof(SimConsole::MAGIC_BYTES) + 3;

// One frame is executed at a time on the main thread, so one set of buffers serves all.
char command_line[SimConsole::COMMAND_MAX + 1];
char reply_text[SimConsole::REPLY_MAX];
uint8_t reply_frame[FRAME_HEADER_BYTES + SimConsole::REPLY_MAX - 1];

// The most one byte taken in IDLE or MAGIC can add to the pass-through: three held marker
// bytes plus the byte that broke the marker.
constexpr size_t PASS_PER_BYTE_MAX = sizeof(SimConsole::MAGIC_BYTES);

}  // namespace

unsigned long SimConsole::millisClock() {
    return millis();
}

void SimConsole::begin(unsigned long baud) {
    begin(baud, SERIAL_8N1);
}

void SimConsole::begin(unsigned long baud, uint16_t config) {
    PosixSerial::begin(baud, config);
    _framed = true;
    write(reinterpret_cast<const uint8_t *>(FRAMED_MARKER), sizeof(FRAMED_MARKER) - 1);
}

int SimConsole::available() {
    if (!_framed) return PosixSerial::available();
    pump();
    return int(_pass.size());
}

int SimConsole::read() {
    if (!_framed) return PosixSerial::read();
    pump();
    return _pass.pop();
}

int SimConsole::peek() {
    if (!_framed) return PosixSerial::peek();
    pump();
    return _pass.front();
}

void SimConsole::pump() {
    if (_state != IDLE && _now_ms() - _last_byte > STALL_MS) {
        if (_state == MAGIC) passHeld();
        _state = IDLE;
    }
    bool took = false;
    for (;;) {
        // Outside a frame each byte may go to the pass-through; when it is nearly full the
        // rest waits in the port until the line console has read some.
        if ((_state == IDLE || _state == MAGIC) && _pass.space() < PASS_PER_BYTE_MAX) break;
        int b = PosixSerial::read();
        if (b < 0) break;
        take(uint8_t(b));
        took = true;
    }
    if (took) _last_byte = _now_ms();
}

void SimConsole::passHeld() {
    _pass.push(_held, _matched);
    _matched = 0;
}

void SimConsole::take(uint8_t b) {
    switch (_state) {
        case IDLE:
            if (b == MAGIC_BYTES[0]) {
                _held[0] = b;
                _matched = 1;
                _state = MAGIC;
            } else {
                _pass.push(b);
            }
            break;
        case MAGIC:
            if (b == MAGIC_BYTES[_matched]) {
                _held[_matched++] = b;
                if (_matched == sizeof(MAGIC_BYTES)) {
                    _matched = 0;
                    _state = ID;
                }
            } else {
                // A false start: the held bytes were ordinary text, and this byte may begin
                // a new marker.
                passHeld();
                _state = IDLE;
                take(b);
            }
            break;
        case ID:
            _id = b;
            _state = LEN_HI;
            break;
        case LEN_HI:
            _len = uint16_t(b << 8);
            _state = LEN_LO;
            break;
        case LEN_LO:
            _len = uint16_t(_len | b);
            _got = 0;
            if (_len == 0) {
                run();
            } else {
                _state = PAYLOAD;
            }
            break;
        case PAYLOAD:
            if (_got < COMMAND_MAX) _payload[_got] = b;
            _got++;
            if (_got == _len) run();
            break;
    }
}

void SimConsole::run() {
    _state = IDLE;
    reply_text[0] = 0;
    if (_len <= COMMAND_MAX) {
        size_t n = _len;
        while (n > 0 && (_payload[n - 1] == '\r' || _payload[n - 1] == '\n')) n--;
        std::memcpy(command_line, _payload, n);
        command_line[n] = 0;
        simConsoleCommand(command_line, reply_text);
    } else {
        std::memcpy(reply_text, OVER_LIMIT_REPLY, sizeof(OVER_LIMIT_REPLY));
    }
    reply_text[REPLY_MAX - 1] = 0;
    size_t n = std::strlen(reply_text);
    std::memcpy(reply_frame, MAGIC_BYTES, sizeof(MAGIC_BYTES));
    reply_frame[4] = _id;
    reply_frame[5] = uint8_t(n >> 8);
    reply_frame[6] = uint8_t(n & 0xFF);
    std::memcpy(reply_frame + FRAME_HEADER_BYTES, reply_text, n);
    // One write, so the reply never interleaves with other console output.
    write(reply_frame, FRAME_HEADER_BYTES + n);
}
