#pragma once

// Splits a line of the interactive mode into words the way a shell would for the simple
// cases: blanks separate words, '...' and "..." group, a backslash takes the next character
// as it is (outside single quotes).

#include <optional>
#include <string>
#include <vector>

namespace meshcli {

// The words, or nullopt when a quote is left open or the line ends in a backslash.
std::optional<std::vector<std::string>> splitShellLine(const std::string &line);

}  // namespace meshcli
