#pragma once

#include <cstdint>

#include "NodePrefs.h"

class PortduinoMeshFS;

// Loading, converting and saving the preference record, and building the node's advert
// data from it. The command interpreter holds one and offers these operations under the
// same names.
class CommonCLIPrefs {
  public:
    static constexpr const char *PREFS_FILE = "/prefs.json";
    static constexpr const char *OLD_PREFS_FILE = "/com_prefs";

    // The record must outlive this.
    explicit CommonCLIPrefs(NodePrefs &prefs) : prefs(&prefs) {}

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

    // The advert application data: node_type, node_name and the position chosen by
    // advert_loc_policy, which for policy 1 is the sensor position given here, in degrees.
    // app_data must hold MAX_ADVERT_DATA_SIZE bytes.
    uint8_t buildAdvertData(uint8_t node_type, uint8_t *app_data, double sensor_lat,
                            double sensor_lon);

  private:
    NodePrefs *prefs;
};
