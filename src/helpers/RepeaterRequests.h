#pragma once

#include <cstdint>

// What a logged-in client may ask a repeater (byte 4 of a request plaintext) and the text
// message types (bits 2-7 of byte 4 of a text plaintext). Shared by the repeater and clients.

constexpr uint8_t REQ_STATUS = 1;
constexpr uint8_t REQ_TELEMETRY = 3;
constexpr uint8_t REQ_ACCESS_LIST = 5;
constexpr uint8_t REQ_NEIGHBOURS = 6;
constexpr uint8_t REQ_OWNER_INFO = 7;

constexpr uint8_t TEXT_PLAIN = 0;
constexpr uint8_t TEXT_COMMAND = 1;
