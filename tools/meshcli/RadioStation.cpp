#include "RadioStation.h"

#include <SPI.h>

#include "CliError.h"
#include "kivra.h"
#include "kivra_portduino.h"

namespace meshcli {

namespace {

// The module's pins as the simulated radio back end binds them: chip select 1, DIO1 4,
// reset 2, busy 3.
constexpr uint32_t PIN_NSS = 1;
constexpr uint32_t PIN_DIO1 = 4;
constexpr uint32_t PIN_RESET = 2;
constexpr uint32_t PIN_BUSY = 3;
constexpr uint32_t SPI_CLOCK_HZ = 2000000;

}  // namespace

RadioStation::RadioStation() = default;
RadioStation::~RadioStation() = default;

void RadioStation::start(const RadioSettings &settings) {
    if (settings.ether.empty()) {
        throw CliError(EXIT_USAGE, "no ether address: give --ether HOST:PORT or set QUORREL_ETHER");
    }
    gpioInit();
    // The back end takes the station from the environment; joining here first turns a
    // missing ether into our own message instead of the back end's exit.
    setenv("QUORREL_NODE_ID", std::to_string(settings.node_id).c_str(), 1);
    setenv("QUORREL_BIND_ADDR", settings.bind.c_str(), 1);
    setenv("QUORREL_ETHER", settings.ether.c_str(), 1);
    if (kivra_station_open(settings.node_id, settings.bind.c_str(), settings.ether.c_str()) != 0) {
        throw CliError(EXIT_ERROR, "cannot join the ether at " + settings.ether +
                                       ": no answer (is the ether daemon running there?)");
    }
    native_radio_backend_init();

    _hal = std::make_unique<WholeFrameHal>(SPI, SPISettings(SPI_CLOCK_HZ, MSBFIRST, SPI_MODE0));
    _module = std::make_unique<Module>(_hal.get(), PIN_NSS, PIN_DIO1, PIN_RESET, PIN_BUSY);
    _chip = std::make_unique<CustomSX1262>(_module.get());
    _wrapper = std::make_unique<CustomSX1262Wrapper>(*_chip, _board);
    if (!_chip->std_init(nullptr)) throw CliError(EXIT_ERROR, "the radio did not start");
}

void RadioStation::applyChannel(const RadioSettings &settings) {
    _wrapper->setParams(settings.freq_mhz, settings.bw_khz, uint8_t(settings.sf),
                        uint8_t(settings.cr));
    _wrapper->setTxPower(int8_t(settings.tx_power_dbm));
}

}  // namespace meshcli
