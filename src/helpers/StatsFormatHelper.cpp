/*
 * Formats the statistics replies as single-line JSON objects. The inline functions in the header
 * gather the values, narrow or scale them, and hand them to the writers here, which only print.
 */
#include "StatsFormatHelper.h"

#include <cmath>
#include <cstdio>

void StatsFormatHelper::writeCoreStats(char *reply, uint16_t battery_mv, uint32_t uptime_secs,
                                       uint16_t errors, uint32_t queue_len) {
    std::snprintf(
        reply, REPLY_BYTES, "{\"battery_mv\":%u,\"uptime_secs\":%u,\"errors\":%u,\"queue_len\":%u}",
        unsigned(battery_mv), unsigned(uptime_secs), unsigned(errors), unsigned(queue_len));
}

void StatsFormatHelper::writeRadioStats(char *reply, int16_t noise_floor, int16_t last_rssi,
                                        float last_snr, uint32_t tx_air_secs,
                                        uint32_t rx_air_secs) {
    std::snprintf(reply, REPLY_BYTES,
                  "{\"noise_floor\":%d,\"last_rssi\":%d,\"last_snr\":%.2f,\"tx_air_secs\":%u,"
                  "\"rx_air_secs\":%u}",
                  int(noise_floor), int(last_rssi), double(last_snr), unsigned(tx_air_secs),
                  unsigned(rx_air_secs));
}

void StatsFormatHelper::writePacketStats(char *reply, uint32_t recv, uint32_t sent,
                                         uint32_t flood_tx, uint32_t direct_tx, uint32_t flood_rx,
                                         uint32_t direct_rx, uint32_t recv_errors) {
    // The seven fields fit at their widest: 82 characters of fixed text plus seven ten-digit
    // numbers make 152, or 153 with the terminator. Another field could be cut off at REPLY_BYTES,
    // leaving broken JSON.
    std::snprintf(reply, REPLY_BYTES,
                  "{\"recv\":%u,\"sent\":%u,\"flood_tx\":%u,\"direct_tx\":%u,\"flood_rx\":%u,"
                  "\"direct_rx\":%u,\"recv_errors\":%u}",
                  unsigned(recv), unsigned(sent), unsigned(flood_tx), unsigned(direct_tx),
                  unsigned(flood_rx), unsigned(direct_rx), unsigned(recv_errors));
}

int16_t StatsFormatHelper::toInt16(float value) {
    // NaN fails both range comparisons below and would otherwise reach the cast.
    if (std::isnan(value)) return 0;
    float t = std::trunc(value);
    // Both limits are exact as floats; -97.8 passes them and becomes -97, while 40000 is held at
    // 32767.
    if (t <= -32768.0f) return INT16_MIN;
    if (t >= 32767.0f) return INT16_MAX;
    return int16_t(t);
}
