// Fakes for the probe: PROBE_STATION (result of the ether join) and PROBE_CHIP ("none": no
// chip slot) choose the library's answers.
#include <cstdlib>
#include <cstring>

#include <kivra.h>

namespace {
int chip_token;
}

extern "C" {

int kivra_station_open(int, const char *, const char *) {
    const char *v = std::getenv("PROBE_STATION");
    return v != nullptr ? std::atoi(v) : 0;
}

kivra_t kivra_open(int, kivra_pin_cb, void *) {
    const char *v = std::getenv("PROBE_CHIP");
    if (v != nullptr && std::strcmp(v, "none") == 0) return nullptr;
    return reinterpret_cast<kivra_t>(&chip_token);
}

int kivra_pin(kivra_t, int) {
    return 0;
}
void kivra_transfer(kivra_t, const uint8_t *, size_t, uint8_t *) {}
void kivra_reset(kivra_t) {}

}  // extern "C"
