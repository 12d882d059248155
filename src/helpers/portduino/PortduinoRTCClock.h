#pragma once

#include <cstdint>

#include "Tilvar.h"

// The wall clock of a Linux process: the host's clock plus an offset, so setting the node's
// time never touches the host. The offset is not kept across restarts.
class PortduinoRTCClock : public mesh::RTCClock {
  public:
    uint32_t getCurrentTime() override;
    void setCurrentTime(uint32_t time) override;

  protected:
    // Host Unix time in seconds; tests replace it to hold the host clock still.
    virtual int64_t hostSeconds();

  private:
    int64_t _offset = 0;
};
