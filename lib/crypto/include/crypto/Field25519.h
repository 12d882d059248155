#pragma once

#include <cstdint>

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs; just enough for the
// Edwards-to-Montgomery conversion, which must also handle keys that are not points.
namespace crypto {

using Fe = uint64_t[5];

void feFromBytes(Fe h, const uint8_t s[32]);  // ignores bit 255
void feToBytes(uint8_t s[32], const Fe h);    // fully reduced
void feOne(Fe h);
void feAdd(Fe h, const Fe f, const Fe g);
void feSub(Fe h, const Fe f, const Fe g);
void feMul(Fe h, const Fe f, const Fe g);
// h = f^(p-2); maps 0 to 0.
void feInvert(Fe h, const Fe f);

}  // namespace crypto
