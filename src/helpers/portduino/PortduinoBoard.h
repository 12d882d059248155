#pragma once

#include <cstdint>

#include "Tilvar.h"

// The board of a Linux process: no battery, no sensors, and idling means waiting for the
// next wake-up from the console or the radio.
class PortduinoBoard : public mesh::MainBoard {
  public:
    uint16_t getBattMilliVolts() override { return 4200; }
    const char *getManufacturerName() const override { return "Portduino"; }
    // Flushes all output and ends the process with status 0 at once, without exit handlers;
    // whoever started the process decides whether it comes back.
    [[noreturn]] void reboot() override;
    void idle(uint32_t max_ms) override;
    // A normal start: nothing waits in the radio from before.
    uint8_t getStartupReason() const override { return 0; }

    // Prints the banner and flushes it, so a log reader sees it even through a pipe.
    virtual void begin();
    virtual void printBanner();

    // The file-system root shown in the banner. The text is not copied and must outlive the
    // banner; until it is set, the platform's root directory is shown.
    void setFilesystemRoot(const char *root) { _fs_root = root; }

  private:
    const char *_fs_root = nullptr;
};
