// The benches' --ports FIRST-LAST: every socket of a run comes from that range.
#pragma once

#include <cstdint>
#include <cstdio>

namespace bench {

// Parses "FIRST-LAST" (1 <= FIRST <= LAST <= 65535); on a bad value says so in one line.
inline bool parsePortRange(const char *program, const char *text, uint16_t *first, uint16_t *last) {
    unsigned a = 0, b = 0;
    char rest = 0;
    if (std::sscanf(text, "%u-%u%c", &a, &b, &rest) != 2 || a == 0 || a > b || b > 65535) {
        std::fprintf(stderr, "%s: --ports wants FIRST-LAST, got %s\n", program, text);
        return false;
    }
    *first = uint16_t(a);
    *last = uint16_t(b);
    return true;
}

}  // namespace bench
