#pragma once

#include <cstdint>

#include "Identity.h"

struct RegionEntry;

// What the command interpreter needs from the application. The operations with a body are
// optional: a node without that feature keeps the default.
class CommonCLICallbacks {
  public:
    // Writes the preference record to storage; false when it could not be written, in which
    // case the copy in storage is the one from before.
    virtual bool savePrefs() = 0;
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
    // Stores a new identity; it takes effect after a restart. False when it was not stored.
    virtual bool saveIdentity(const mesh::LocalIdentity &new_id) = 0;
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
