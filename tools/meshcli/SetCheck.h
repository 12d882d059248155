#pragma once

// What `cmd --verify` compares: the value a "set KEY VALUE" line gave and the reply of the
// "get KEY" that reads it back.

#include <string>

namespace meshcli {

// "set KEY VALUE" -> KEY and VALUE; false for any other line.
bool splitSetLine(const std::string &text, std::string &key, std::string &value);

// True when the "get" reply ("> VALUE") shows the value that was set: the same text, or the
// same number in another form ("1" is read back as "1.0").
bool valuesMatch(const std::string &set_value, const std::string &read_back);

}  // namespace meshcli
