/*
 * Gives command line tests a complete CommonCLI over fakes, so that a test can send a line and
 * look at the reply, the preferences and the calls made. The board and clock are simple fakes with
 * public state, while the application's callbacks are a mock with working defaults. A test sets up
 * that state or its expectations first, then calls run(), which passes a writable copy of the line
 * to the interpreter and checks the bytes behind the reply. Each test gets a new fixture, so
 * nothing carries over.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ClientACL.h"
#include "CommonCLI.h"
#include "FakeRng.h"
#include "Identity.h"
#include "NodePrefs.h"
#include "RegionMap.h"
#include "SensorManager.h"
#include "Tilvar.h"
#include "TransportKeyStore.h"

// A board whose optional abilities a test switches on one by one.
class CliBoard : public mesh::MainBoard {
  public:
    uint16_t getBattMilliVolts() override { return 4100; }
    const char *getManufacturerName() const override { return "Fake Board"; }
    // Counts the request and returns, so the test process goes on and can check the number.
    void reboot() override { reboots++; }
    void powerOff() override { power_offs++; }
    void idle(uint32_t) override {}
    uint8_t getStartupReason() const override { return 0; }

    // Keeps the id even when the update is refused, and leaves the reply untouched in that case.
    bool startOTAUpdate(const char *id, char reply[]) override {
        ota_id = id;
        if (ota_ok) std::strcpy(reply, "OTA ready");
        return ota_ok;
    }
    // A refused value leaves the old multiplier in place. Refusing is the default, as on a board
    // without this setting.
    bool setAdcMultiplier(float m) override {
        if (!adc_accepts) return false;
        adc_multiplier = m;
        return true;
    }
    float getAdcMultiplier() const override { return adc_multiplier; }

    // Looks at fem_accepts alone, not at fem_capable, so a test can also have a board that reports
    // the ability but fails to switch.
    bool setLoRaFemLnaEnabled(bool on) override {
        if (!fem_accepts) return false;
        lna_on = on;
        return true;
    }
    bool canControlLoRaFemLna() const override { return fem_capable; }
    bool isLoRaFemLnaEnabled() const override { return lna_on; }
    bool setLoRaFemPaGainEnabled(bool on) override {
        if (!fem_accepts) return false;
        pa_on = on;
        return true;
    }
    bool canControlLoRaFemPaGain() const override { return fem_capable; }
    bool isLoRaFemPaGainEnabled() const override { return pa_on; }

    int reboots = 0;
    int power_offs = 0;
    std::string ota_id;
    bool ota_ok = false;
    bool adc_accepts = false;
    float adc_multiplier = 0;
    bool fem_capable = false;
    bool fem_accepts = true;
    bool lna_on = false;
    bool pa_on = false;
};

class CliClock : public mesh::RTCClock {
  public:
    uint32_t getCurrentTime() override { return now; }
    void setCurrentTime(uint32_t t) override { now = t; }

    uint32_t now = 1715770351u;  // 2024-05-15 10:52:31 UTC
};

// Calls without a default set in CliTest return gmock's own: false for bool and null for pointers.
// A test of such a command, for example formatFileSystem, has to set the result it needs.
class MockCallbacks : public CommonCLICallbacks {
  public:
    MOCK_METHOD(bool, savePrefs, (), (override));
    MOCK_METHOD(const char *, getFirmwareVer, (), (override));
    MOCK_METHOD(const char *, getBuildDate, (), (override));
    MOCK_METHOD(const char *, getRole, (), (override));
    MOCK_METHOD(bool, formatFileSystem, (), (override));
    MOCK_METHOD(void, sendSelfAdvertisement, (int, bool), (override));
    MOCK_METHOD(void, updateAdvertTimer, (), (override));
    MOCK_METHOD(void, updateFloodAdvertTimer, (), (override));
    MOCK_METHOD(void, setLoggingOn, (bool), (override));
    MOCK_METHOD(void, eraseLogFile, (), (override));
    MOCK_METHOD(void, dumpLogFile, (), (override));
    MOCK_METHOD(void, setTxPower, (int8_t), (override));
    MOCK_METHOD(void, formatNeighborsReply, (char *), (override));
    MOCK_METHOD(void, removeNeighbor, (const uint8_t *, int), (override));
    MOCK_METHOD(void, formatStatsReply, (char *), (override));
    MOCK_METHOD(void, formatRadioStatsReply, (char *), (override));
    MOCK_METHOD(void, formatPacketStatsReply, (char *), (override));
    MOCK_METHOD(mesh::LocalIdentity &, getSelfId, (), (override));
    MOCK_METHOD(bool, saveIdentity, (const mesh::LocalIdentity &), (override));
    MOCK_METHOD(void, clearStats, (), (override));
    MOCK_METHOD(void, applyTempRadioParams, (float, float, uint8_t, uint8_t, int), (override));
    MOCK_METHOD(void, startRegionsLoad, (), (override));
    MOCK_METHOD(bool, saveRegions, (), (override));
    MOCK_METHOD(void, onDefaultRegionChanged, (const RegionEntry *), (override));
    MOCK_METHOD(bool, setRxBoostedGain, (bool), (override));
};

// One interpreter over a node with the shipped defaults. run() hands it a line the way the
// application does and returns the reply; bytes past the reply size must stay untouched.
class CliTest : public ::testing::Test {
  protected:
    static constexpr uint32_t MESH_TS = 1800000000u;  // a sender timestamp from the mesh
    static constexpr char GUARD = '\x5A';

    // Members are built in the order of their declaration, so rng exists before self_id and keys
    // before regions. cli receives the address of prefs before setDefaults() fills them in the
    // body.
    CliTest()
        : self_id(&rng), regions(keys), cli(board, clock, sensors, regions, acl, &prefs, &cb) {
        prefs.setDefaults();
        using ::testing::Return;
        using ::testing::ReturnRef;
        ON_CALL(cb, getFirmwareVer()).WillByDefault(Return("v9.9"));
        ON_CALL(cb, getBuildDate()).WillByDefault(Return("1 Jan 2030"));
        ON_CALL(cb, getRole()).WillByDefault(Return("repeater"));
        // Returns the fixture's own object by reference, so a change made through the callback is
        // visible in self_id.
        ON_CALL(cb, getSelfId()).WillByDefault(ReturnRef(self_id));
        // Saving succeeds unless a test says otherwise; gmock's default of false would send the
        // commands down their failure path.
        ON_CALL(cb, savePrefs()).WillByDefault(Return(true));
        ON_CALL(cb, saveIdentity(::testing::_)).WillByDefault(Return(true));
        ON_CALL(cb, saveRegions()).WillByDefault(Return(true));
    }

    // A timestamp of 0 is the default; tests of commands from the mesh pass MESH_TS. reply_size
    // must not exceed the 400 bytes of the local buffer, and a line is cut at 299 characters.
    std::string run(const char *line, uint32_t sender_timestamp = 0,
                    size_t reply_size = CommonCLI::REPLY_SIZE) {
        char command[300];
        copyLine(command, line, sizeof(command));
        char reply[400];
        std::memset(reply, GUARD, sizeof(reply));
        // A command that writes no reply then yields an empty string instead of guard bytes.
        reply[0] = 0;
        cli.handleCommand(sender_timestamp, command, reply, reply_size);
        for (size_t i = reply_size; i < sizeof(reply); i++) {
            if (reply[i] != GUARD) {
                ADD_FAILURE() << "\"" << line << "\" wrote past the reply at " << i;
                // One report is enough; an overrun would otherwise add a failure for each byte.
                break;
            }
        }
        // strnlen keeps the read inside the reply even if the terminator is missing.
        return std::string(reply, strnlen(reply, reply_size));
    }

    static void copyLine(char *dest, const char *src, size_t n) {
        std::strncpy(dest, src, n - 1);
        // strncpy adds no terminator when the source fills the space, so the last byte is set
        // here. n must be at least 1.
        dest[n - 1] = 0;
    }

    // Two upper-case digits per byte, high half first: 0x5A gives "5A".
    static std::string hex(const uint8_t *bytes, size_t n) {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < n; i++) {
            s += digits[bytes[i] >> 4];
            s += digits[bytes[i] & 15];
        }
        return s;
    }

    // Successive byte values, so the identity made from it is the same on every run.
    FakeRng rng = FakeRng::counting(1);
    mesh::LocalIdentity self_id;
    CliBoard board;
    CliClock clock;
    SensorManager sensors;
    TransportKeyStore keys;
    RegionMap regions;
    ClientACL acl;
    NodePrefs prefs;
    ::testing::NiceMock<MockCallbacks> cb;
    // Declared last because it is constructed from the members above; it is built after them and
    // destroyed before them.
    CommonCLI cli;
};
