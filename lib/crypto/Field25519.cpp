/*
 * Does arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, lowest first. Since 2^255 equals 19
 * modulo p, whatever overflows the top limb returns to the lowest one multiplied by 19. Results
 * have limbs below 2^51 but may still be p or a little more; only feToBytes() brings the value
 * under p.
 */
#include "crypto/Field25519.h"

#include <cstring>

namespace crypto {

namespace {

constexpr uint64_t MASK51 = (uint64_t(1) << 51) - 1;
using u128 = unsigned __int128;

uint64_t load64(const uint8_t *s) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | s[i];
    return v;
}

// The first round can push h[0] past 51 bits again when the top carry returns, so a second round
// passes that small excess on.
void carry(Fe h) {
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 4; i++) {
            h[i + 1] += h[i] >> 51;
            h[i] &= MASK51;
        }
        h[0] += 19 * (h[4] >> 51);
        h[4] &= MASK51;
    }
}

}  // namespace

void feFromBytes(Fe h, const uint8_t s[32]) {
    uint8_t b[40] = {0};
    std::memcpy(b, s, 32);
    b[31] &= 0x7F;
    h[0] = load64(b) & MASK51;
    // Limb i starts at bit 51 * i. Limb 1 starts at 51 = 6 * 8 + 3, hence byte 6 and a shift of 3;
    // limb 4 at 204 = 24 * 8 + 12.
    h[1] = (load64(b + 6) >> 3) & MASK51;
    h[2] = (load64(b + 12) >> 6) & MASK51;
    h[3] = (load64(b + 19) >> 1) & MASK51;
    h[4] = (load64(b + 24) >> 12) & MASK51;
}

void feToBytes(uint8_t s[32], const Fe f) {
    Fe h;
    std::memcpy(h, f, sizeof(Fe));
    carry(h);
    // Subtract p once when h >= p: q is 1 exactly then.
    uint64_t q = (h[0] + 19) >> 51;
    q = (h[1] + q) >> 51;
    q = (h[2] + q) >> 51;
    q = (h[3] + q) >> 51;
    q = (h[4] + q) >> 51;
    // Adding 19 and dropping bit 255 subtracts p: for h = p the sum is 2^255, which masks to 0.
    h[0] += 19 * q;
    for (int i = 0; i < 4; i++) {
        h[i + 1] += h[i] >> 51;
        h[i] &= MASK51;
    }
    h[4] &= MASK51;
    u128 acc = 0;
    int bits = 0, out = 0;
    for (int i = 0; i < 5; i++) {
        acc |= u128(h[i]) << bits;
        bits += 51;
        while (bits >= 8 && out < 32) {
            s[out++] = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    // 255 bits fill 31 bytes and leave 7 bits for this last one, so its top bit is clear.
    while (out < 32) {
        s[out++] = uint8_t(acc);
        acc >>= 8;
    }
}

void feOne(Fe h) {
    h[0] = 1;
    h[1] = h[2] = h[3] = h[4] = 0;
}

void feAdd(Fe h, const Fe f, const Fe g) {
    for (int i = 0; i < 5; i++) h[i] = f[i] + g[i];
    carry(h);
}

void feSub(Fe h, const Fe f, const Fe g) {
    // Add 4p first so that no limb goes negative.
    static const uint64_t four_p[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                       0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
    Fe a, b;
    std::memcpy(a, f, sizeof(Fe));
    std::memcpy(b, g, sizeof(Fe));
    // Carrying first keeps each limb of b below 2^51, under the smallest limb of 4p (2^53 - 76),
    // so the subtraction cannot wrap.
    carry(a);
    carry(b);
    for (int i = 0; i < 5; i++) h[i] = a[i] + four_p[i] - b[i];
    carry(h);
}

void feMul(Fe h, const Fe f, const Fe g) {
    Fe a, b;
    std::memcpy(a, f, sizeof(Fe));
    std::memcpy(b, g, sizeof(Fe));
    carry(a);
    carry(b);
    u128 t[5];
    uint64_t b19[5];
    // Products whose limb indexes add up to 5 or more, such as a[1] * b[4], weigh 2^255 or more
    // and fold back with a factor of 19. With limbs under 2^51, each b19 fits 64 bits and each sum
    // fits 128.
    for (int i = 0; i < 5; i++) b19[i] = 19 * b[i];
    t[0] = u128(a[0]) * b[0] + u128(a[1]) * b19[4] + u128(a[2]) * b19[3] + u128(a[3]) * b19[2] +
           u128(a[4]) * b19[1];
    t[1] = u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * b19[4] + u128(a[3]) * b19[3] +
           u128(a[4]) * b19[2];
    t[2] = u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0] + u128(a[3]) * b19[4] +
           u128(a[4]) * b19[3];
    t[3] = u128(a[0]) * b[3] + u128(a[1]) * b[2] + u128(a[2]) * b[1] + u128(a[3]) * b[0] +
           u128(a[4]) * b19[4];
    t[4] = u128(a[0]) * b[4] + u128(a[1]) * b[3] + u128(a[2]) * b[2] + u128(a[3]) * b[1] +
           u128(a[4]) * b[0];
    for (int i = 0; i < 4; i++) {
        t[i + 1] += t[i] >> 51;
        t[i] &= MASK51;
    }
    uint64_t c = uint64_t(t[4] >> 51);
    t[4] &= MASK51;
    for (int i = 0; i < 5; i++) h[i] = uint64_t(t[i]);
    h[0] += 19 * c;
    carry(h);
}

// Raises f to p - 2, which is its inverse by Fermat's little theorem. At each step base holds
// f^(2^bit), multiplied into result where the exponent has that bit. The sequence of operations
// does not depend on f.
void feInvert(Fe h, const Fe f) {
    // p - 2 = 2^255 - 21: bits 0..254 set except bits 2 and 4.
    Fe result, base;
    feOne(result);
    std::memcpy(base, f, sizeof(Fe));
    for (int bit = 0; bit < 255; bit++) {
        if (bit != 2 && bit != 4) feMul(result, result, base);
        feMul(base, base, base);
    }
    std::memcpy(h, result, sizeof(Fe));
}

}  // namespace crypto
