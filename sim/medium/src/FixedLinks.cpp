/*
 * Supplies the links when there is no topology: every listed node hears every other at the same
 * fixed RSSI, except over blocked links, which are directed.
 */
#include "quorrel/FixedLinks.h"

namespace quorrel {

void FixedLinks::reach(int tx_node, double, uint32_t, double, std::vector<Reach> &out) const {
    // Derived so that power minus noise returns the configured SNR: -80 dBm at 10 dB gives -90
    // dBm.
    const double noise_dbm = _options.rssi_dbm - _options.snr_db;
    for (int n : _nodes) {
        if (n != tx_node && (_blocked.empty() || _blocked.count({tx_node, n}) == 0))
            out.push_back(Reach{n, _options.rssi_dbm, noise_dbm});
    }
}

bool FixedLinks::setLink(int from, int to, const LinkSetting &setting, std::string *error) {
    switch (setting.kind) {
        case LinkSetting::Kind::kBlocked:
            _blocked.insert({from, to});
            return true;
        case LinkSetting::Kind::kModel:
            _blocked.erase({from, to});
            return true;
        case LinkSetting::Kind::kLoss:
            break;
    }
    *error = "without a topology every link has the fixed RSSI; a path loss needs a topology";
    return false;
}

}  // namespace quorrel
