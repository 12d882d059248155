/*
 * Packs a node's type, position, two feature words and name into a few bytes and reads them back.
 * The builder sets a flag as it writes each optional field, and the parser walks the fields in the
 * same order, because only the flags tell where a field starts. A change of order or width must
 * therefore be made on both sides. The name carries no length and must stay last: it takes the
 * bytes that are left.
 */
#include "AdvertDataHelpers.h"

#include <cmath>
#include <cstring>

namespace mesh {

size_t validUtf8PrefixLength(const char *text, size_t max_bytes) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    size_t n = 0;
    while (s[n] != 0) {
        uint8_t b = s[n];
        size_t len;
        if (b < 0x80) {
            // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms.
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
        } else {
            break;
        }
        // A character that would straddle the limit is left out whole: "abcé" is 5 bytes, so with
        // max_bytes 4 the result is 3.
        if (n + len > max_bytes) break;
        bool ok = true;
        // A NUL inside the character fails this test, so the walk never passes the end.
        for (size_t i = 1; i < len && ok; i++) ok = (s[n + i] & 0xC0) == 0x80;
        if (!ok) break;
        if (len > 1) {
            uint8_t b2 = s[n + 1];
            // Overlong forms, UTF-16 surrogates and code points above U+10FFFF (RFC 3629).
            if ((b == 0xE0 && b2 < 0xA0) || (b == 0xED && b2 >= 0xA0) || (b == 0xF0 && b2 < 0x90) ||
                (b == 0xF4 && b2 >= 0x90)) {
                break;
            }
        }
        n += len;
    }
    return n;
}

}  // namespace mesh

namespace {

// Degrees to micro-degrees, truncated toward zero. A position outside the 32-bit range
// (only possible through an unchecked setting) saturates instead of overflowing.
int32_t toMicroDegrees(double deg) {
    double v = std::trunc(deg * 1000000.0);
    // NaN fails both range tests below and would reach the cast, whose result is then undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

void putLE(uint8_t *dest, uint32_t v, int n) {
    for (int i = 0; i < n; i++) dest[i] = uint8_t(v >> (8 * i));
}

uint32_t getLE(const uint8_t *src, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(src[i]) << (8 * i);
    return v;
}

}  // namespace

AdvertDataBuilder::AdvertDataBuilder(uint8_t type, const char *name)
    : _type(type), _has_loc(false), _name(name), _lat(0), _lon(0), _extra1(0), _extra2(0) {}

AdvertDataBuilder::AdvertDataBuilder(uint8_t type, const char *name, double lat, double lon)
    : _type(type),
      _has_loc(true),
      _name(name),
      _lat(toMicroDegrees(lat)),
      _lon(toMicroDegrees(lon)),
      _extra1(0),
      _extra2(0) {}

uint8_t AdvertDataBuilder::encodeTo(uint8_t app_data[]) {
    app_data[0] = _type;
    int len = 1;
    if (_has_loc) {
        app_data[0] |= ADV_HAS_LOCATION;
        // The cast keeps the two's complement bits, so -1 is stored as four 0xFF bytes and the
        // parser's cast back to int32_t restores it.
        putLE(&app_data[len], uint32_t(_lat), 4);
        putLE(&app_data[len + 4], uint32_t(_lon), 4);
        len += 8;
    }
    // Zero stands for "absent": the parser's field starts at 0, so leaving it out loses nothing.
    if (_extra1 != 0) {
        app_data[0] |= ADV_HAS_FEAT1;
        putLE(&app_data[len], _extra1, 2);
        len += 2;
    }
    if (_extra2 != 0) {
        app_data[0] |= ADV_HAS_FEAT2;
        putLE(&app_data[len], _extra2, 2);
        len += 2;
    }
    if (_name != nullptr && _name[0] != 0) {
        // With a position and no feature words len is 9, which leaves 23 bytes for the name.
        size_t n = mesh::validUtf8PrefixLength(_name, size_t(MAX_ADVERT_DATA_SIZE - len));
        if (n > 0) {
            app_data[0] |= ADV_HAS_NAME;
            std::memcpy(&app_data[len], _name, n);
            len += int(n);
        }
    }
    return uint8_t(len);
}

AdvertDataParser::AdvertDataParser(const uint8_t app_data[], uint8_t app_data_len)
    : _flags(0), _valid(false), _name{}, _lat(0), _lon(0), _extra1(0), _extra2(0) {
    // An early return leaves _valid false although _flags may already be set, so isValid() has to
    // be checked before the getters are used.
    if (app_data_len < 1) return;
    _flags = app_data[0];
    int pos = 1;
    // Each optional field is read only when it lies wholly inside the data.
    if (_flags & ADV_HAS_LOCATION) {
        if (pos + 8 > app_data_len) return;
        _lat = int32_t(getLE(&app_data[pos], 4));
        _lon = int32_t(getLE(&app_data[pos + 4], 4));
        pos += 8;
    }
    if (_flags & ADV_HAS_FEAT1) {
        if (pos + 2 > app_data_len) return;
        _extra1 = uint16_t(getLE(&app_data[pos], 2));
        pos += 2;
    }
    if (_flags & ADV_HAS_FEAT2) {
        if (pos + 2 > app_data_len) return;
        _extra2 = uint16_t(getLE(&app_data[pos], 2));
        pos += 2;
    }
    if (_flags & ADV_HAS_NAME) {
        // Cannot go below zero, since pos moved only past fields that fitted.
        size_t n = size_t(app_data_len - pos);
        if (n > sizeof(_name) - 1) n = sizeof(_name) - 1;
        std::memcpy(_name, &app_data[pos], n);
        _name[n] = 0;
    }
    _valid = true;
}
