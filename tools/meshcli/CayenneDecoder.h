#pragma once

// Decoder of Cayenne LPP telemetry: records of channel, type and a big-endian value in the
// type's resolution, one after the other with no count. A reply arrives padded with zeros to
// whole cipher blocks, so decoding stops where only zero bytes remain.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace meshcli {

struct LppField {
    std::string name;  // empty for a single-valued type
    double value = 0;
    std::string unit;
    int decimals = 0;  // digits the type's resolution carries
};

struct LppRecord {
    uint8_t channel = 0;
    uint8_t type = 0;
    std::string type_name;
    std::vector<LppField> fields;
};

struct LppPayload {
    std::vector<LppRecord> records;
    // Empty when every byte up to the padding was decoded; otherwise why decoding stopped,
    // at byte offset error_offset.
    std::string error;
    size_t error_offset = 0;
};

LppPayload decodeCayenne(const uint8_t *data, size_t len);

// "voltage ch1: 4.20 V"; several fields as "gps ch1: lat 42.3519 °, lon ...".
std::string formatLppRecord(const LppRecord &record);

}  // namespace meshcli
