/*
 * Prints the banner from environment variables, finding the radio details in the board text by a
 * plain key search and showing a fallback where a value is missing or empty.
 */
#include "QuorrelBoard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string fieldOr(const char *text, const char *key, const char *fallback) {
    std::string value = QuorrelBoard::boardField(text, key);
    return value.empty() ? fallback : value;
}

}  // namespace

const char *QuorrelBoard::envOr(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

std::string QuorrelBoard::boardField(const char *text, const char *key) {
    if (text == nullptr) return "";
    // The quotes keep a key from matching inside a longer one: dbm doesn't hit "max_dbm".
    std::string quoted = std::string("\"") + key + "\"";
    const char *at = std::strstr(text, quoted.c_str());
    if (at == nullptr) return "";
    const char *colon = std::strchr(at + quoted.size(), ':');
    if (colon == nullptr) return "";
    const char *p = colon + 1;
    while (*p == ' ') p++;
    if (*p == '"') {
        const char *end = std::strchr(p + 1, '"');
        if (end == nullptr) return "";
        return std::string(p + 1, end);
    }
    // strcspn also stops at the terminator, so a value without a delimiter runs to the end of the
    // text. {"max_dbm": 22 } gives 22 once the trailing space is dropped.
    const char *end = p + std::strcspn(p, ",}");
    while (end > p && end[-1] == ' ') end--;
    return std::string(p, end);
}

void QuorrelBoard::printBanner() {
    PortduinoBoard::printBanner();
    // Null when the variable is unset or empty, which makes each field lookup below return its
    // fallback.
    const char *board_text = envOr("QUORREL_BOARD", nullptr);
    std::printf("firmware: %s\n", envOr("TILVAR_SIM_FIRMWARE", "(unpackaged)"));
    std::printf("node: %s at %s, ether %s\n", envOr("QUORREL_NODE_ID", "?"),
                envOr("QUORREL_BIND_ADDR", "?"), envOr("QUORREL_ETHER", "?"));
    std::printf("radio: %s, max %s dBm at the connector, front end %s\n",
                fieldOr(board_text, "chip", "sx1262").c_str(),
                fieldOr(board_text, "max_dbm", "?").c_str(),
                fieldOr(board_text, "fem_part", "none").c_str());
}
