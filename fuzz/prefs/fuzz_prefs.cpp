// The preference reader on arbitrary text: it must never read or write out of bounds, every
// text field must stay terminated, and whatever it leaves in the record must save as text
// that reads back cleanly and saves the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Stream.h>

#include "NodePrefs.h"

namespace {

class MemStream : public Stream {
  public:
    MemStream(const uint8_t *data, size_t size) : _data(data), _size(size) {}

    using Print::write;
    size_t write(uint8_t b) override {
        out.push_back(char(b));
        return 1;
    }
    int available() override { return int(_size - _pos); }
    int read() override { return _pos < _size ? _data[_pos++] : -1; }
    int peek() override { return _pos < _size ? _data[_pos] : -1; }

    std::string out;

  private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
};

void checkTerminated(const char *field, size_t capacity) {
    if (strnlen(field, capacity) >= capacity) std::abort();
}

std::string save(NodePrefs &p) {
    MemStream s(nullptr, 0);
    if (!p.saveSerial(s)) std::abort();
    return s.out;
}

void load(NodePrefs &p, const std::string &text) {
    MemStream s(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    if (!p.loadSerial(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    NodePrefs prefs;
    prefs.setDefaults();
    MemStream in(data, size);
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
