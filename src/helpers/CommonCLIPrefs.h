#pragma once

#include <cstdint>

#include "NodePrefs.h"

class PortduinoMeshFS;

// Loading, converting and saving the preference record, and building the node's advert
// data from it. The command interpreter (CommonCLI) derives from this and supplies the two
// hooks: the application's save callback and the sensor manager's position.
class CommonCLIPrefs {
  public:
    static constexpr const char *PREFS_FILE = "/prefs.json";
    static constexpr const char *OLD_PREFS_FILE = "/com_prefs";

    explicit CommonCLIPrefs(NodePrefs *prefs) : _prefs(prefs) {}

    // At start-up: "/prefs.json" when it exists (a syntax error keeps the values read before
    // it); otherwise the older fixed-layout "/com_prefs" is converted once and "/prefs.json"
    // written, leaving the old file in place; otherwise the defaults stay.
    void loadPrefs(PortduinoMeshFS &fs);
    // Reads a file of the older 295-byte layout into the record and brings every value into
    // its range. Fields past the end of a short file keep their values.
    void loadPrefsInt(PortduinoMeshFS &fs, const char *filename);
    // Replaces "/prefs.json" atomically; false when it could not be written completely, in
    // which case the previous file is still there.
    bool savePrefs(PortduinoMeshFS &fs);
    // The save of every command that changes a setting: a local advert interval below one
    // hour is switched off, then the application saves.
    void savePrefs();

    // The advert application data: node_type, node_name and the position chosen by
    // advert_loc_policy. app_data must hold MAX_ADVERT_DATA_SIZE bytes.
    uint8_t buildAdvertData(uint8_t node_type, uint8_t *app_data);

  protected:
    // The application's save callback (CommonCLICallbacks::savePrefs()).
    virtual void onSavePrefs() = 0;
    // The sensor manager's position in degrees, used by advert location policy 1.
    virtual void getSensorPosition(double &lat, double &lon) = 0;

    NodePrefs *_prefs;
};
