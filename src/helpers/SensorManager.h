#pragma once

#include <cstdint>

class CayenneLPP;
class LocationProvider;

// Sensors and custom settings of a node. The base class is a node without either: every
// query answers "nothing", so the repeater uses it as it is and boards with sensors derive.
class SensorManager {
  public:
    // The position advert location policy 1 takes, in degrees and metres.
    double node_lat = 0;
    double node_lon = 0;
    double node_altitude = 0;

    virtual bool begin() { return false; }
    // Appends readings the requester may see to telemetry; false when nothing was added.
    virtual bool querySensors(uint8_t requester_permissions, CayenneLPP &telemetry);
    // Called once per main-loop pass.
    virtual void loop() {}
    virtual int getNumSettings() { return 0; }
    // Null for an index without a setting.
    virtual const char *getSettingName(int index);
    virtual const char *getSettingValue(int index);
    // False when no setting has that name, or the value is refused.
    virtual bool setSettingValue(const char *name, const char *value);
    virtual LocationProvider *getLocationProvider() { return nullptr; }

    // The value of the first setting, in index order, named exactly key; null when none.
    const char *getSettingByKey(const char *key);
};
