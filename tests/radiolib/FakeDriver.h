/*
 * Lets a test decide what the radio answers and then check what the wrapper asked of it, with no
 * hardware, timing or threads. Values the test sets beforehand are handed back unchanged, while
 * commands such as startTransmit and readData append their names to one log in call order, which
 * count() searches. Queries and settings leave no entry there. A received packet is played by
 * filling in the frame and its length, then calling interrupt(), which runs the registered handler
 * at once on the caller's stack.
 */
#pragma once

// A scripted PhysicalLayer and board for unit tests of the radio wrapper.

#include <cstring>
#include <string>
#include <vector>

#include <RadioLib.h>

#include "Tilvar.h"

struct FakeDriver : PhysicalLayer {
    // Scripted answers.
    int16_t transmit_result = 0;
    // Result codes are independent of the data: readData still copies the frame when read_result
    // is an error.
    int16_t receive_result = 0;
    int16_t read_result = 0;
    int16_t scan_result = RADIOLIB_CHANNEL_FREE;
    // Not tied to frame.size(), so a test can announce a length that differs from the bytes held.
    size_t packet_len = 0;
    std::vector<uint8_t> frame;
    float rssi = -90.0f, snr = 5.0f;
    // Returned for whatever length is asked; 177152 us is the airtime of a 10-byte frame at SF8
    // and 62.5 kHz.
    uint32_t time_on_air_us = 177152;
    int32_t random_value = 12345;

    // What the wrapper did.
    std::vector<std::string> calls;
    void (*action)() = nullptr;
    size_t last_read_len = 0;
    size_t last_preamble = 0;
    int32_t last_random_max = 0;
    int8_t last_power = 0;

    int16_t startTransmit(const uint8_t *, size_t, uint8_t) override {
        calls.push_back("startTransmit");
        return transmit_result;
    }
    int16_t finishTransmit() override {
        calls.push_back("finishTransmit");
        return 0;
    }
    int16_t startReceive() override {
        calls.push_back("startReceive");
        return receive_result;
    }
    size_t getPacketLength(bool) override { return packet_len; }
    int16_t readData(uint8_t *data, size_t len) override {
        calls.push_back("readData");
        // Records the length requested, not the bytes copied: a request for 10 with a 4-byte frame
        // logs 10, copies 4 and leaves the other 6 bytes of data untouched.
        last_read_len = len;
        std::memcpy(data, frame.data(), len < frame.size() ? len : frame.size());
        return read_result;
    }
    int16_t standby() override {
        calls.push_back("standby");
        return 0;
    }
    int16_t sleep() override {
        calls.push_back("sleep");
        return 0;
    }
    float getRSSI() override { return rssi; }
    float getSNR() override { return snr; }
    uint32_t getTimeOnAir(size_t) override { return time_on_air_us; }
    int16_t scanChannel() override {
        calls.push_back("scanChannel");
        return scan_result;
    }
    int32_t random(int32_t max) override {
        last_random_max = max;
        return random_value;
    }
    void setPacketReceivedAction(void (*func)()) override { action = func; }
    void clearPacketReceivedAction() override { action = nullptr; }
    int16_t setFrequency(float) override { return 0; }
    int16_t setOutputPower(int8_t power) override {
        last_power = power;
        return 0;
    }
    int16_t setPreambleLength(size_t symbols) override {
        last_preamble = symbols;
        return 0;
    }

    // A handler must be registered at this point, since the pointer is called without a check.
    void interrupt() { action(); }
    int count(const std::string &call) const {
        int n = 0;
        for (const std::string &c : calls) n += c == call;
        return n;
    }
};

struct FakeBoard : mesh::MainBoard {
    uint8_t startup_reason = 0;
    int before_tx = 0, after_tx = 0;
    uint16_t getBattMilliVolts() override { return 4200; }
    const char *getManufacturerName() const override { return "test"; }
    void reboot() override {}
    void idle(uint32_t) override {}
    uint8_t getStartupReason() const override { return startup_reason; }
    void onBeforeTransmit() override { before_tx++; }
    void onAfterTransmit() override { after_tx++; }
};
