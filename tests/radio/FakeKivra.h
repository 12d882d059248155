#pragma once

#include <cstdint>
#include <vector>

#include <kivra.h>

// Link-level stand-ins for libkivra-sx1262: the backend under test calls these instead of the
// library, and the test drives the chip's lines through the captured pin callback.
struct FakeKivra {
    int station_result = 0;
    bool chip_opens = true;
    int dio1_level = 0;
    int busy_level = 0;
    kivra_pin_cb callback = nullptr;
    void *callback_ctx = nullptr;
    int resets = 0;
    std::vector<std::vector<uint8_t>> transfers;
    std::vector<uint8_t> reply;  // bytes clocked back, repeated as needed

    void pin(int code, int level) { callback(callback_ctx, code, level); }
};

extern FakeKivra fake_kivra;
