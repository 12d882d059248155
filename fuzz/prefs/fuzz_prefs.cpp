// The preference reader on arbitrary text: it must never read or write out of bounds, every
// text field must stay terminated, and whatever it leaves in the record must save as text
// that reads back cleanly and saves the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Stream.h>

#include "MemStream.h"
#include "NodePrefs.h"

namespace {

void checkTerminated(const char *field, size_t capacity) {
    if (strnlen(field, capacity) >= capacity) std::abort();
}

std::string save(NodePrefs &p) {
    MemStream s;
    if (!p.saveSerial(s)) std::abort();
    return s.output;
}

void load(NodePrefs &p, const std::string &text) {
    MemStream s(text);
    if (!p.loadSerial(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    NodePrefs prefs;
    prefs.setDefaults();
    MemStream in(std::string(reinterpret_cast<const char *>(data), size));
    prefs.loadSerial(in);

    checkTerminated(prefs.node_name, sizeof(prefs.node_name));
    checkTerminated(prefs.password, sizeof(prefs.password));
    checkTerminated(prefs.guest_password, sizeof(prefs.guest_password));
    checkTerminated(prefs.bridge_secret, sizeof(prefs.bridge_secret));
    checkTerminated(prefs.owner_info, sizeof(prefs.owner_info));

    // The first save rounds floats to their written precision; from then on it is stable.
    std::string first = save(prefs);
    NodePrefs second;
    load(second, first);
    std::string again = save(second);
    NodePrefs third;
    load(third, again);
    if (save(third) != again) std::abort();
    return 0;
}
