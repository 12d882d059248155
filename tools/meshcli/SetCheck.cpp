/*
 * Takes set lines apart and judges whether a reply shows the value set, by text first, then by
 * number.
 */
#include "SetCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace meshcli {

namespace {

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

bool splitSetLine(const std::string &text, std::string &key, std::string &value) {
    if (text.rfind("set ", 0) != 0) return false;
    // The search starts just past "set ", so a space found at 4 means an empty key.
    size_t space = text.find(' ', 4);
    if (space == std::string::npos || space == 4) return false;
    key = text.substr(4, space - 4);
    value = text.substr(space + 1);
    return true;
}

bool valuesMatch(const std::string &set_value, const std::string &read_back) {
    if (read_back.rfind("> ", 0) != 0) return false;
    std::string want = trimmed(set_value);
    std::string got = trimmed(read_back.substr(2));
    if (want == got) return true;
    char *want_end = nullptr;
    char *got_end = nullptr;
    double w = std::strtod(want.c_str(), &want_end);
    double g = std::strtod(got.c_str(), &got_end);
    // On empty text strtod also ends at the terminator, so without the empty checks "" would match
    // "0".
    bool numbers = !want.empty() && !got.empty() && *want_end == 0 && *got_end == 0;
    // Relative above 1, absolute below: 869.618 may differ by about 0.00087, 0.5 by 0.000001.
    return numbers && std::fabs(w - g) <= 1e-6 * std::max(1.0, std::fabs(w));
}

}  // namespace meshcli
