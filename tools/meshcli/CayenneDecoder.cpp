/*
 * Turns a Cayenne LPP buffer into records and prints a record as one line of text. decodeCayenne
 * walks the buffer with a single offset, looks up each type byte in a fixed table, and takes from
 * it both the record's length and the way to scale each field. A decoding error ends the walk but
 * leaves the records read before it in the result. formatLppRecord needs no table, since names,
 * units and decimals are copied into the record.
 */
#include "CayenneDecoder.h"

#include <cmath>
#include <cstdio>

namespace meshcli {

namespace {

struct FieldSpec {
    const char *name;
    // Width on the wire. The format sends no length, so the sum over a type's fields is what tells
    // where the next record starts: 3 + 3 + 3 = 9 for gps.
    uint8_t bytes;
    double steps_per_unit;  // raw integer / steps_per_unit = value
    int decimals;
    bool is_signed;
    const char *unit;
};

struct TypeSpec {
    uint8_t type;
    const char *name;
    std::vector<FieldSpec> fields;
};

// The published type table (myDevices originals and the common extensions). Voltage and
// current are read unsigned: both readings agree up to 327.67 V and 32.767 A.
const std::vector<TypeSpec> &typeTable() {
    // Built on the first call and constant from then on, so pointers into it stay valid. Fields
    // stand in wire order.
    static const std::vector<TypeSpec> table = {
        {0, "digital input", {{"", 1, 1, 0, false, ""}}},
        {1, "digital output", {{"", 1, 1, 0, false, ""}}},
        {2, "analog input", {{"", 2, 100, 2, true, ""}}},
        {3, "analog output", {{"", 2, 100, 2, true, ""}}},
        {100, "generic sensor", {{"", 4, 1, 0, false, ""}}},
        {101, "illuminance", {{"", 2, 1, 0, false, "lux"}}},
        {102, "presence", {{"", 1, 1, 0, false, ""}}},
        {103, "temperature", {{"", 2, 10, 1, true, "°C"}}},
        {104, "humidity", {{"", 1, 2, 1, false, "%"}}},
        {113,
         "accelerometer",
         {{"x", 2, 1000, 3, true, "G"},
          {"y", 2, 1000, 3, true, "G"},
          {"z", 2, 1000, 3, true, "G"}}},
        {115, "barometer", {{"", 2, 10, 1, false, "hPa"}}},
        {116, "voltage", {{"", 2, 100, 2, false, "V"}}},
        {117, "current", {{"", 2, 1000, 3, false, "A"}}},
        {118, "frequency", {{"", 4, 1, 0, false, "Hz"}}},
        {120, "percentage", {{"", 1, 1, 0, false, "%"}}},
        {121, "altitude", {{"", 2, 1, 0, true, "m"}}},
        {122, "load", {{"", 3, 1000, 3, true, "kg"}}},
        {125, "concentration", {{"", 2, 1, 0, false, "ppm"}}},
        {128, "power", {{"", 2, 1, 0, false, "W"}}},
        {130, "distance", {{"", 4, 1000, 3, false, "m"}}},
        {131, "energy", {{"", 4, 1000, 3, false, "kWh"}}},
        {132, "direction", {{"", 2, 1, 0, false, "°"}}},
        {133, "unix time", {{"", 4, 1, 0, false, "s"}}},
        {134,
         "gyrometer",
         {{"x", 2, 100, 2, true, "°/s"},
          {"y", 2, 100, 2, true, "°/s"},
          {"z", 2, 100, 2, true, "°/s"}}},
        {135,
         "colour",
         {{"r", 1, 1, 0, false, ""}, {"g", 1, 1, 0, false, ""}, {"b", 1, 1, 0, false, ""}}},
        {136,
         "gps",
         {{"lat", 3, 10000, 4, true, "°"},
          {"lon", 3, 10000, 4, true, "°"},
          {"alt", 3, 100, 2, true, "m"}}},
        {142, "switch", {{"", 1, 1, 0, false, ""}}},
    };
    return table;
}

// Returns nullptr for a type not in the table.
const TypeSpec *findType(uint8_t type) {
    for (const TypeSpec &t : typeTable()) {
        if (t.type == type) return &t;
    }
    return nullptr;
}

bool onlyZerosFrom(const uint8_t *data, size_t len, size_t pos) {
    for (size_t i = pos; i < len; i++) {
        if (data[i] != 0) return false;
    }
    return true;
}

// Needs at least one byte, and fewer than eight when signed, because the sign extension shifts by
// 8 * bytes.
int64_t readBigEndian(const uint8_t *p, uint8_t bytes, bool is_signed) {
    uint64_t v = 0;
    for (uint8_t i = 0; i < bytes; i++) v = v << 8 | p[i];
    // Fills the bits above the value with ones when its top bit is set: FF 9C reads as 65436,
    // becomes -100, and as a temperature gives -10.0.
    if (is_signed && (p[0] & 0x80)) v |= ~uint64_t(0) << (8 * bytes);
    return int64_t(v);
}

}  // namespace

LppPayload decodeCayenne(const uint8_t *data, size_t len) {
    LppPayload out;
    size_t pos = 0;
    // Tested only at record boundaries, so zeros inside a value are kept: 01 67 00 00 is a
    // temperature of 0.0 on channel 1.
    while (pos < len && !onlyZerosFrom(data, len, pos)) {
        if (len - pos < 2) {
            out.error = "record header cut short";
            out.error_offset = pos;
            return out;
        }
        const TypeSpec *type = findType(data[pos + 1]);
        if (type == nullptr) {
            // Without the type's width the next record cannot be found, so decoding ends here.
            out.error = "unknown type " + std::to_string(data[pos + 1]);
            out.error_offset = pos;
            return out;
        }
        size_t value_bytes = 0;
        for (const FieldSpec &f : type->fields) value_bytes += f.bytes;
        // At least two bytes remain at this point, so the unsigned subtraction cannot wrap.
        if (len - pos - 2 < value_bytes) {
            out.error = std::string(type->name) + " record cut short";
            out.error_offset = pos;
            return out;
        }
        // For example 01 74 01 A4 is channel 1, type 116, raw 420, which gives 4.2 V and moves the
        // offset on by four.
        LppRecord rec;
        rec.channel = data[pos];
        rec.type = data[pos + 1];
        rec.type_name = type->name;
        size_t at = pos + 2;
        for (const FieldSpec &f : type->fields) {
            LppField field;
            field.name = f.name;
            field.unit = f.unit;
            field.decimals = f.decimals;
            // Dividing (rather than multiplying by the resolution) keeps 420 → 4.2 exact.
            field.value = double(readBigEndian(&data[at], f.bytes, f.is_signed)) / f.steps_per_unit;
            rec.fields.push_back(field);
            at += f.bytes;
        }
        out.records.push_back(rec);
        pos = at;
    }
    return out;
}

std::string formatLppRecord(const LppRecord &record) {
    std::string text = record.type_name + " ch" + std::to_string(record.channel) + ":";
    bool first = true;
    for (const LppField &f : record.fields) {
        char value[64];
        std::snprintf(value, sizeof value, "%.*f", f.decimals, f.value);
        text += first ? " " : ", ";
        first = false;
        // An empty name or unit adds no space of its own, as in "digital input ch3: 1".
        if (!f.name.empty()) text += f.name + " ";
        text += value;
        if (!f.unit.empty()) text += " " + f.unit;
    }
    return text;
}

}  // namespace meshcli
