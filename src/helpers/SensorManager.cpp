/*
 * Gives the answers of a node without sensors or settings, and a lookup by name that derived
 * classes share.
 */
#include "SensorManager.h"

#include <cstring>

bool SensorManager::querySensors(uint8_t, CayenneLPP &) {
    return false;
}

const char *SensorManager::getSettingName(int) {
    return nullptr;
}

const char *SensorManager::getSettingValue(int) {
    return nullptr;
}

bool SensorManager::setSettingValue(const char *, const char *) {
    return false;
}

// Works through the virtual accessors, so a derived class gets it by overriding those. A null
// result can also mean that the setting was found but its value is null.
const char *SensorManager::getSettingByKey(const char *key) {
    int n = getNumSettings();
    for (int i = 0; i < n; i++) {
        const char *name = getSettingName(i);
        if (name != nullptr && std::strcmp(name, key) == 0) return getSettingValue(i);
    }
    return nullptr;
}
