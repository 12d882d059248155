/*
 * Ends the process on reboot, hands idle time to velk_idle() and prints the start-up banner from
 * build-time labels and the file-system root.
 */
#include "PortduinoBoard.h"

#include <unistd.h>

#include <cstdio>

#include <Portduino.h>

#include "idle.h"

#ifndef TILVAR_VERSION_LABEL
#define TILVAR_VERSION_LABEL "unknown"
#endif
#ifndef TILVAR_COMMIT
#define TILVAR_COMMIT "unknown"
#endif
#ifndef TILVAR_BUILD_TIME
#define TILVAR_BUILD_TIME "unknown"
#endif

void PortduinoBoard::reboot() {
    // _exit() does not flush stdio buffers, so pending output would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) {
    velk_idle(max_ms);
}

void PortduinoBoard::begin() {
    printBanner();
    std::fflush(stdout);
}

void PortduinoBoard::printBanner() {
    const char *root = _fs_root != nullptr ? _fs_root : portduinoRoot();
    std::printf("Tilvar: %s\n", TILVAR_VERSION_LABEL);
    std::printf("commit: %s\n", TILVAR_COMMIT);
    std::printf("built: %s\n", TILVAR_BUILD_TIME);
    std::printf("board: %s\n", getManufacturerName());
    std::printf("filesystem: %s\n", root != nullptr ? root : "?");
}
