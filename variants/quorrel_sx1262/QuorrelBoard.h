#pragma once

#include <string>

#include "PortduinoBoard.h"

// The simulated SX1262 board: a Portduino board whose banner also tells which firmware
// package, node number, ether and radio model the process ran with, as placed by the
// simulation's environment.
class QuorrelBoard : public PortduinoBoard {
  public:
    const char *getManufacturerName() const override { return "quorrel SX1262"; }
    void printBanner() override;

    // The variable's value when it is set and not empty, else `fallback`.
    static const char *envOr(const char *name, const char *fallback);

    // The value of "key" in a flat JSON-like text such as QUORREL_BOARD; empty when the text
    // is null or has no such key. A plain first-match lookup, not a JSON parser: a quoted
    // value ends at the next quote (no escapes), a bare one at "," or "}" with trailing
    // spaces removed.
    static std::string boardField(const char *text, const char *key);
};
