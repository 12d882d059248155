#pragma once

#include <cstddef>
#include <cstdint>

#include "CommonCLICallbacks.h"
#include "CommonCLIPrefs.h"
#include "Identity.h"
#include "Tilvar.h"

class ClientACL;
class PortduinoMeshFS;
class RegionMap;
struct RegionEntry;
class SensorManager;

// Turns one command line into one reply text, for lines from the console (sender timestamp
// 0) and from administrators over the mesh (the request's timestamp). A few commands are
// taken only from the console. Every setting it changes is saved at once; a change that
// cannot be saved is undone and answered with an error, so that no later save stores it.
//
// The top-level commands are in CommonCLI.cpp, "get" and "set" in CommonCLIParams.cpp, the
// region commands in CommonCLIRegions.cpp.
class CommonCLI {
  public:
    // Replies formatted here never exceed this, terminator included; callers provide at
    // least this much unless they pass their own size.
    static constexpr size_t REPLY_SIZE = 160;
    // The reply of a command whose change could not be saved (the region commands answer
    // in their own style).
    static constexpr const char *SAVE_FAILED = "Error, save failed";

    // Only stores the references; all of them must outlive the interpreter.
    CommonCLI(mesh::MainBoard &board, mesh::RTCClock &rtc, SensorManager &sensors,
              RegionMap &region_map, ClientACL &acl, NodePrefs *prefs,
              CommonCLICallbacks *callbacks);
    CommonCLI(const CommonCLI &) = delete;
    CommonCLI &operator=(const CommonCLI &) = delete;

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

    // The preference record's files (CommonCLIPrefs).
    void loadPrefs(PortduinoMeshFS &fs) { prefs_file.loadPrefs(fs); }
    void loadPrefsInt(PortduinoMeshFS &fs, const char *filename) {
        prefs_file.loadPrefsInt(fs, filename);
    }
    bool savePrefs(PortduinoMeshFS &fs) { return prefs_file.savePrefs(fs); }
    // The advert data; advert location policy 1 takes the sensor manager's position.
    uint8_t buildAdvertData(uint8_t node_type, uint8_t *app_data);
    // The save of every command that changes a setting: a local advert interval below one
    // hour is switched off, then the application saves. False when that save failed.
    bool savePrefs();

    mesh::RTCClock *getRTCClock() { return _rtc; }

    // The value of the leading decimal digits of text: no sign, no spaces skipped, 0 when
    // there are none; wraps at 32 bits.
    static uint32_t _atoi(const char *text);
    // False when name holds any of [ ] \ : , ? * (characters that break the advert's name
    // field or the region and path syntax on other nodes).
    static bool isValidName(const char *name);

  private:
    // The end of a command that changed the record: saved tells whether it was stored. When
    // it was not, the record gets back the values before the change and the reply becomes
    // failed_reply; false then.
    bool keepOrRestore(bool saved, const NodePrefsValues &before, char *reply, size_t size,
                       const char *failed_reply = SAVE_FAILED);

    void formatTimeReply(char *reply, size_t size, const char *prefix);
    void handleClockSync(uint32_t sender_timestamp, char *reply, size_t size);
    void handleSetTime(const char *arg, char *reply, size_t size);
    void handleNeighborRemove(const char *arg, char *reply, size_t size);
    void handleTempRadio(const char *arg, char *reply, size_t size);
    void handlePassword(const char *arg, char *reply, size_t size);
    void handleSensorSet(const char *arg, char *reply, size_t size);
    void handleSensorList(const char *command, char *reply, size_t size);
    void handleRegionSave(char *reply, size_t size);
    void handleRegionDef(char *payload, char *reply, size_t size);
    void handleRegionDefault(const char *name, char *reply, size_t size);

    mesh::RTCClock *_rtc;
    NodePrefs *_prefs;
    CommonCLICallbacks *_callbacks;
    mesh::MainBoard *_board;
    SensorManager *_sensors;
    RegionMap *_region_map;
    ClientACL *_acl;  // held for the application; no command here uses it
    char tmp[132];    // scratch for splitting arguments and formatting keys
    CommonCLIPrefs prefs_file;
};
