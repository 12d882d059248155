#include "quorrel/OutcomeLog.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace quorrel {

namespace {

// Two decimals, never "-0.00", never a non-number (JSON has none).
std::string fixed2(double v) {
    if (!std::isfinite(v)) return "null";
    char b[40];
    std::snprintf(b, sizeof b, "%.2f", v);
    if (std::strcmp(b, "-0.00") == 0) return "0.00";
    return b;
}

}  // namespace

std::unique_ptr<OutcomeLog> OutcomeLog::open(const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<OutcomeLog>(new OutcomeLog(f, true));
}

OutcomeLog::~OutcomeLog() {
    if (_owned) std::fclose(_file);
}

std::string OutcomeLog::txLine(const Decision &d) {
    const Transmission &t = d.tx;
    char b[512];
    std::snprintf(b, sizeof b,
                  "{\"event\":\"tx\",\"node\":%d,\"seq\":%u,\"start_us\":%llu,\"end_us\":%llu,"
                  "\"airtime_us\":%llu,\"freq_hz\":%u,\"bw_hz\":%.0f,\"sf\":%u,\"cr\":%u,"
                  "\"sync_word\":%u,\"power_dbm\":%s,\"len\":%zu,\"receivers\":%zu}",
                  t.node, t.seq, static_cast<unsigned long long>(t.start_us),
                  static_cast<unsigned long long>(t.end_us),
                  static_cast<unsigned long long>(t.end_us - t.start_us), t.cfg.freq_hz,
                  t.cfg.bw_hz, unsigned(t.cfg.sf), unsigned(t.cfg.cr), unsigned(t.cfg.sync_word),
                  fixed2(d.tx_power_dbm).c_str(), t.payload.size(), d.receptions.size());
    return b;
}

std::string OutcomeLog::rxLine(const Decision &d, const Reception &r) {
    const Transmission &t = d.tx;
    char b[512];
    std::snprintf(b, sizeof b,
                  "{\"event\":\"rx\",\"tx_node\":%d,\"seq\":%u,\"rx_node\":%d,\"start_us\":%llu,"
                  "\"end_us\":%llu,\"rssi_dbm\":%s,\"snr_db\":%s,\"sinr_db\":%s,"
                  "\"outcome\":\"%s\"}",
                  t.node, t.seq, r.rx_node, static_cast<unsigned long long>(t.start_us),
                  static_cast<unsigned long long>(t.end_us), fixed2(r.rssi_dbm).c_str(),
                  fixed2(r.snr_db).c_str(), fixed2(r.sinr_db).c_str(), outcomeName(r.outcome));
    return b;
}

void OutcomeLog::decided(const Decision &d) {
    std::string text = txLine(d) + "\n";
    for (const Reception &r : d.receptions) text += rxLine(d, r) + "\n";
    std::fwrite(text.data(), 1, text.size(), _file);
    std::fflush(_file);
}

}  // namespace quorrel
