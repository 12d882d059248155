#pragma once

#include <cstddef>
#include <cstdint>

#include "PacketManager.h"
#include "Radio.h"
#include "Tilvar.h"

// The one-line JSON replies of "stats-core", "stats-radio" and "stats-packets". Stateless.
//
// The radio wrapper is taken as a template parameter: anything with getPacketsRecv(),
// getPacketsSent(), getPacketsRecvErrors(), getLastRSSI() and getLastSNR() will do, so this
// helper does not depend on the radio layer.
class StatsFormatHelper {
  public:
    // Every reply is written into the command reply buffer of this size, always terminated.
    static constexpr size_t REPLY_BYTES = 160;

    static void formatCoreStats(char *reply, mesh::MainBoard &board, mesh::MillisecondClock &ms,
                                uint16_t err_flags, const mesh::PacketManager &mgr) {
        writeCoreStats(reply, board.getBattMilliVolts(), uint32_t(ms.getMillis() / 1000), err_flags,
                       uint32_t(mgr.getOutboundTotal()));
    }

    template <typename Driver>
    static void formatRadioStats(char *reply, const mesh::Radio &radio, const Driver &driver,
                                 uint32_t total_air_time_ms, uint32_t total_rx_air_time_ms) {
        writeRadioStats(reply, int16_t(radio.getNoiseFloor()), toInt16(driver.getLastRSSI()),
                        driver.getLastSNR(), total_air_time_ms / 1000, total_rx_air_time_ms / 1000);
    }

    template <typename Driver>
    static void formatPacketStats(char *reply, const Driver &driver, uint32_t n_sent_flood,
                                  uint32_t n_sent_direct, uint32_t n_recv_flood,
                                  uint32_t n_recv_direct) {
        writePacketStats(reply, driver.getPacketsRecv(), driver.getPacketsSent(), n_sent_flood,
                         n_sent_direct, n_recv_flood, n_recv_direct, driver.getPacketsRecvErrors());
    }

    // The texts from plain values.
    static void writeCoreStats(char *reply, uint16_t battery_mv, uint32_t uptime_secs,
                               uint16_t errors, uint32_t queue_len);
    static void writeRadioStats(char *reply, int16_t noise_floor, int16_t last_rssi, float last_snr,
                                uint32_t tx_air_secs, uint32_t rx_air_secs);
    static void writePacketStats(char *reply, uint32_t recv, uint32_t sent, uint32_t flood_tx,
                                 uint32_t direct_tx, uint32_t flood_rx, uint32_t direct_rx,
                                 uint32_t recv_errors);

    // Truncated toward zero and held within int16_t (NaN gives 0): a plain conversion of
    // an out-of-range float is undefined.
    static int16_t toInt16(float value);
};
