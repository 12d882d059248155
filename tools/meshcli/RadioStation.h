#pragma once

// The client's radio: the same driver chain as the repeater's (SX1262 driver over the
// whole-frame SPI layer, the simulated chip of libkivra-sx1262 behind it) joined to the ether
// as a station of its own.

#include <memory>
#include <string>

#include "CustomSX1262.h"
#include "CustomSX1262Wrapper.h"
#include "PortduinoBoard.h"
#include "WholeFrameHal.h"

namespace meshcli {

struct RadioSettings {
    std::string ether;               // HOST:PORT of the ether daemon
    std::string bind = "127.0.0.1";  // local address of the station's link
    int node_id = 0;
    float freq_mhz = 869.618f;
    float bw_khz = 62.5f;
    int sf = 8;
    int cr = 5;
    int tx_power_dbm = 22;
};

class RadioStation {
  public:
    RadioStation();
    ~RadioStation();
    RadioStation(const RadioStation &) = delete;
    RadioStation &operator=(const RadioStation &) = delete;

    // Joins the ether and starts the chip with the node's standard settings. Throws CliError
    // when the ether does not answer or the radio does not start. Once per process.
    void start(const RadioSettings &settings);
    // After the mesh has begun: the channel and power of the settings.
    void applyChannel(const RadioSettings &settings);

    mesh::MainBoard &board() { return _board; }
    CustomSX1262Wrapper &radio() { return *_wrapper; }

  private:
    PortduinoBoard _board;
    std::unique_ptr<WholeFrameHal> _hal;
    std::unique_ptr<Module> _module;
    std::unique_ptr<CustomSX1262> _chip;
    std::unique_ptr<CustomSX1262Wrapper> _wrapper;
};

}  // namespace meshcli
