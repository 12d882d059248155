#pragma once

#include <cstddef>
#include <cstdint>

#include "CommonCLIPrefs.h"
#include "Identity.h"
#include "Tilvar.h"

class ClientACL;
class RegionMap;
struct RegionEntry;
class SensorManager;

// What the command interpreter needs from the application. The operations with a body are
// optional: a node without that feature keeps the default.
class CommonCLICallbacks {
  public:
    // Writes the preference record to storage.
    virtual void savePrefs() = 0;
    virtual const char *getFirmwareVer() = 0;
    virtual const char *getBuildDate() = 0;
    virtual const char *getRole() = 0;
    // Erases the file system; true on success.
    virtual bool formatFileSystem() = 0;
    // Flooded when flood is true, zero-hop otherwise.
    virtual void sendSelfAdvertisement(int delay_millis, bool flood) = 0;
    // Re-arm the advert timers from the record after an interval change.
    virtual void updateAdvertTimer() = 0;
    virtual void updateFloodAdvertTimer() = 0;
    virtual void setLoggingOn(bool enable) = 0;
    virtual void eraseLogFile() = 0;
    // Writes the packet log to the console.
    virtual void dumpLogFile() = 0;
    virtual void setTxPower(int8_t power_dbm) = 0;
    // The format operations write a NUL-terminated text of fewer than 160 characters.
    virtual void formatNeighborsReply(char *reply) = 0;
    // Removes every neighbour whose public key starts with the key_len bytes of prefix (all
    // of them for key_len 0).
    virtual void removeNeighbor(const uint8_t *prefix, int key_len) {
        (void)prefix;
        (void)key_len;
    }
    virtual void formatStatsReply(char *reply) = 0;
    virtual void formatRadioStatsReply(char *reply) = 0;
    virtual void formatPacketStatsReply(char *reply) = 0;
    virtual mesh::LocalIdentity &getSelfId() = 0;
    // Stores a new identity; it takes effect after a restart.
    virtual void saveIdentity(const mesh::LocalIdentity &new_id) = 0;
    virtual void clearStats() = 0;
    // Uses these radio parameters for timeout_mins minutes, then returns to the stored ones.
    virtual void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr,
                                      int timeout_mins) = 0;
    // The command lines that follow are region definition lines, up to a blank line.
    virtual void startRegionsLoad() {}
    // Writes the region table to storage; true on success.
    virtual bool saveRegions() { return false; }
    // The default region (null: none) has changed.
    virtual void onDefaultRegionChanged(const RegionEntry *region) { (void)region; }
    virtual void setBridgeState(bool enable) { (void)enable; }
    virtual void restartBridge() {}
    // True when the receiver's boosted-gain mode was switched.
    virtual bool setRxBoostedGain(bool enable) {
        (void)enable;
        return false;
    }
};

// Turns one command line into one reply text, for lines from the console (sender timestamp
// 0) and from administrators over the mesh (the request's timestamp). A few commands are
// taken only from the console. Every setting it changes is saved at once.
//
// The loading and saving of the preference record come from CommonCLIPrefs.
class CommonCLI : public CommonCLIPrefs {
  public:
    // Replies formatted here never exceed this, terminator included; callers provide at
    // least this much unless they pass their own size.
    static constexpr size_t REPLY_SIZE = 160;

    // Only stores the references; all of them must outlive the interpreter.
    CommonCLI(mesh::MainBoard &board, mesh::RTCClock &rtc, SensorManager &sensors,
              RegionMap &region_map, ClientACL &acl, NodePrefs *prefs,
              CommonCLICallbacks *callbacks);

    // command is cut into pieces by some commands. A command without a reply leaves reply
    // as the caller prepared it. reply_size is the room at reply (a caller that writes a
    // prefix of its own first passes what is left).
    void handleCommand(uint32_t sender_timestamp, char *command, char *reply,
                       size_t reply_size = REPLY_SIZE);
    // "get ..." and "set ...", given the whole line.
    void handleGetCmd(uint32_t sender_timestamp, char *command, char *reply,
                      size_t reply_size = REPLY_SIZE);
    void handleSetCmd(uint32_t sender_timestamp, char *command, char *reply,
                      size_t reply_size = REPLY_SIZE);
    // "region ...", given the whole line.
    void handleRegionCmd(char *command, char *reply, size_t reply_size = REPLY_SIZE);

    mesh::RTCClock *getRTCClock() { return _rtc; }

    // The value of the leading decimal digits of text: no sign, no spaces skipped, 0 when
    // there are none; wraps at 32 bits.
    static uint32_t _atoi(const char *text);
    // False when name holds any of [ ] \ : , ? * (characters that break the advert's name
    // field or the region and path syntax on other nodes).
    static bool isValidName(const char *name);

  protected:
    void onSavePrefs() override;
    void getSensorPosition(double &lat, double &lon) override;

    mesh::RTCClock *_rtc;
    CommonCLICallbacks *_callbacks;
    mesh::MainBoard *_board;
    SensorManager *_sensors;
    RegionMap *_region_map;
    ClientACL *_acl;  // held for the application; no command here uses it
    char tmp[132];    // scratch for splitting arguments and formatting keys

  private:
    void formatTimeReply(char *reply, size_t size, const char *prefix);
    void handleClockSync(uint32_t sender_timestamp, char *reply, size_t size);
    void handleSetTime(const char *arg, char *reply, size_t size);
    void handleNeighborRemove(const char *arg, char *reply, size_t size);
    void handleTempRadio(const char *arg, char *reply, size_t size);
    void handleSensorSet(const char *arg, char *reply, size_t size);
    void handleSensorList(const char *command, char *reply, size_t size);
    void handleRegionDef(char *payload, char *reply, size_t size);
    void handleRegionDefault(const char *name, char *reply, size_t size);
    void handleSetPrivateKey(const char *value, char *reply, size_t size);
    void handleSetRadio(const char *value, char *reply, size_t size);
    void handleSetFemGain(bool lna, const char *value, char *reply, size_t size);
};
