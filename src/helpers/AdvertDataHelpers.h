#pragma once

#include <cstddef>
#include <cstdint>

// Application data of an advertisement: a flags byte (node type in the low nibble),
// then optional position, feature words and name. At most 32 bytes.
constexpr uint8_t ADV_HAS_LOCATION = 0x10;
constexpr uint8_t ADV_HAS_FEAT1 = 0x20;
constexpr uint8_t ADV_HAS_FEAT2 = 0x40;
constexpr uint8_t ADV_HAS_NAME = 0x80;

constexpr uint8_t NODE_TYPE_REPEATER = 2;

constexpr int MAX_ADVERT_DATA_SIZE = 32;

namespace mesh {

// Bytes of the longest prefix of text within max_bytes made only of whole, well-formed
// UTF-8 characters, so a cut name never ends in half a character.
size_t validUtf8PrefixLength(const char *text, size_t max_bytes);

}  // namespace mesh

class AdvertDataBuilder {
  public:
    AdvertDataBuilder(uint8_t type, const char *name);
    // Degrees; the position is always included, also 0, 0.
    AdvertDataBuilder(uint8_t type, const char *name, double lat, double lon);

    // Writes at most MAX_ADVERT_DATA_SIZE bytes; returns the length.
    uint8_t encodeTo(uint8_t app_data[]);

  private:
    uint8_t _type;
    bool _has_loc;
    const char *_name;
    int32_t _lat;
    int32_t _lon;
    uint16_t _extra1;
    uint16_t _extra2;
};

class AdvertDataParser {
  public:
    AdvertDataParser(const uint8_t app_data[], uint8_t app_data_len);

    bool isValid() const { return _valid; }
    uint8_t getType() const { return _flags & 0x0F; }
    bool hasName() const { return _name[0] != 0; }
    const char *getName() const { return _name; }
    bool hasLatLon() const { return (_flags & ADV_HAS_LOCATION) != 0; }
    int32_t getIntLat() const { return _lat; }
    int32_t getIntLon() const { return _lon; }

  private:
    uint8_t _flags;
    bool _valid;
    char _name[32];
    int32_t _lat;
    int32_t _lon;
    uint16_t _extra1;
    uint16_t _extra2;
};
