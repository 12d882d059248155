#include "quorrel/FixedLinks.h"

namespace quorrel {

void FixedLinks::reach(int tx_node, double, uint32_t, double, std::vector<Reach> &out) const {
    const double noise_dbm = _options.rssi_dbm - _options.snr_db;
    for (int n : _nodes) {
        if (n != tx_node) out.push_back(Reach{n, _options.rssi_dbm, noise_dbm});
    }
}

}  // namespace quorrel
