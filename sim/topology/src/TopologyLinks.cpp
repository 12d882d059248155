#include "quorrel/TopologyLinks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

namespace quorrel {

namespace {

// WGS 84 geodetic to earth-centred, earth-fixed metres (NIMA TR8350.2), so that distances
// between geographic nodes are straight lines, altitude included.
void toEcef(double lat_deg, double lon_deg, double alt_m, double out[3]) {
    constexpr double a = 6378137.0;
    constexpr double f = 1.0 / 298.257223563;
    constexpr double e2 = f * (2.0 - f);
    const double lat = lat_deg * std::numbers::pi / 180.0;
    const double lon = lon_deg * std::numbers::pi / 180.0;
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + alt_m) * std::cos(lat) * std::cos(lon);
    out[1] = (n + alt_m) * std::cos(lat) * std::sin(lon);
    out[2] = (n * (1.0 - e2) + alt_m) * std::sin(lat);
}

double distance(const double a[3], const double b[3]) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

using Cell = std::tuple<int64_t, int64_t, int64_t>;

}  // namespace

TopologyLinks::TopologyLinks(const Topology &topology, uint64_t seed)
    : _model(makePathLoss(topology.propagation)),
      _freq_dependent(topology.propagation.kind == PropagationKind::kFreeSpace),
      _shadowing(seed, topology.propagation.sigma_db),
      _min_rx_dbm(topology.medium.min_rx_power_dbm),
      _cutoff_below_noise_db(topology.medium.cutoff_below_noise_db) {
    build(topology);
}

TopologyLinks::~TopologyLinks() = default;

void TopologyLinks::build(const Topology &topology) {
    for (const NodeSpec &s : topology.nodes) {
        Node n;
        n.id = s.id;
        if (s.geographic) {
            toEcef(s.lat_deg, s.lon_deg, s.alt_m, n.pos);
        } else {
            n.pos[0] = s.x_m;
            n.pos[1] = s.y_m;
            n.pos[2] = s.z_m;
        }
        n.gain_dbi = s.antenna_gain_dbi;
        n.max_dbm = std::min(kChipMaxDbm, s.max_tx_power_dbm.value_or(kChipMaxDbm));
        n.noise_figure_db = s.noise_figure_db.value_or(topology.medium.noise_figure_db);
        _index[n.id] = uint32_t(_nodes.size());
        _nodes.push_back(n);
    }
    _from.assign(_nodes.size(), {});

    // The most any link can carry: the strongest sender and the two best antennas, with the
    // most favourable shadowing. Beyond the distance where even that falls under the floor, no
    // link matters.
    double max_dbm = -std::numeric_limits<double>::infinity(), max_gain = max_dbm;
    for (const Node &n : _nodes) {
        max_dbm = std::max(max_dbm, n.max_dbm);
        max_gain = std::max(max_gain, n.gain_dbi);
    }
    double min_nf = std::numeric_limits<double>::infinity();
    for (const Node &n : _nodes) min_nf = std::min(min_nf, n.noise_figure_db);
    // The weakest signal any receiver counts: in the narrowest band, at the lowest noise figure.
    _table_floor_dbm =
        _min_rx_dbm.value_or(-174.0 + 10.0 * std::log10(kNarrowestBwHz) + min_nf -
                             _cutoff_below_noise_db);
    const double best_loss_db = max_dbm + 2 * max_gain +
                                LinkShadowing::kCutSigmas * _shadowing.sigmaDb() -
                                _table_floor_dbm;
    const double range_m = _model->rangeM(best_loss_db, kLowestFreqHz);

    std::map<std::pair<int, int>, std::optional<double>> overrides;
    for (const LinkOverride &o : topology.links) overrides[{o.from, o.to}] = o.path_loss_db;

    auto consider = [&](uint32_t from, uint32_t to) {
        const Node &a = _nodes[from], &b = _nodes[to];
        Link l;
        l.rx = to;
        l.distance_m = distance(a.pos, b.pos);
        const auto o = overrides.find({a.id, b.id});
        if (o != overrides.end()) {
            if (!o->second) return;  // blocked
            l.overridden = true;
            l.loss_db = *o->second;
        } else {
            l.shadow_db = _shadowing.offsetDb(a.id, b.id);
            if (!_freq_dependent) l.loss_db = _model->lossDb(l.distance_m, 0) + l.shadow_db;
        }
        const double best = l.overridden || !_freq_dependent
                                ? l.loss_db
                                : _model->lossDb(l.distance_m, kLowestFreqHz) + l.shadow_db;
        if (a.max_dbm + a.gain_dbi + b.gain_dbi - best < _table_floor_dbm) return;
        _from[from].push_back(l);
    };

    const size_t n = _nodes.size();
    if (range_m <= 0) {
        // Nothing reaches anywhere; only overrides make links.
    } else if (!std::isfinite(range_m) || range_m > 1e7 || n < 64) {
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = 0; j < n; ++j) {
                if (i != j) consider(i, j);
            }
        }
    } else {
        std::map<Cell, std::vector<uint32_t>> grid;
        auto cellOf = [range_m](const double p[3]) {
            return Cell{int64_t(std::floor(p[0] / range_m)), int64_t(std::floor(p[1] / range_m)),
                        int64_t(std::floor(p[2] / range_m))};
        };
        for (uint32_t i = 0; i < n; ++i) grid[cellOf(_nodes[i].pos)].push_back(i);
        for (uint32_t i = 0; i < n; ++i) {
            const auto [cx, cy, cz] = cellOf(_nodes[i].pos);
            for (int64_t dx = -1; dx <= 1; ++dx) {
                for (int64_t dy = -1; dy <= 1; ++dy) {
                    for (int64_t dz = -1; dz <= 1; ++dz) {
                        const auto it = grid.find(Cell{cx + dx, cy + dy, cz + dz});
                        if (it == grid.end()) continue;
                        for (uint32_t j : it->second) {
                            if (j != i && distance(_nodes[i].pos, _nodes[j].pos) <= range_m)
                                consider(i, j);
                        }
                    }
                }
            }
        }
    }
    // Overridden links exist at any distance.
    for (const auto &[link, loss] : overrides) {
        if (!loss) continue;
        const uint32_t from = _index.at(link.first), to = _index.at(link.second);
        auto &links = _from[from];
        if (std::none_of(links.begin(), links.end(), [to](const Link &l) { return l.rx == to; }))
            consider(from, to);
    }
    for (auto &links : _from) {
        std::sort(links.begin(), links.end(), [this](const Link &x, const Link &y) {
            return _nodes[x.rx].id < _nodes[y.rx].id;
        });
    }
}

double TopologyLinks::linkLossDb(const Link &l, uint32_t freq_hz) const {
    if (l.overridden || !_freq_dependent) return l.loss_db;
    return _model->lossDb(l.distance_m, double(freq_hz)) + l.shadow_db;
}

double TopologyLinks::txPowerDbm(int node, double requested_dbm) const {
    const auto it = _index.find(node);
    const double cap = it == _index.end() ? kChipMaxDbm : _nodes[it->second].max_dbm;
    return std::min(requested_dbm, cap);
}

void TopologyLinks::reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
                          std::vector<Reach> &out) const {
    const auto it = _index.find(tx_node);
    if (it == _index.end()) return;
    const Node &a = _nodes[it->second];
    const double band_db = 10.0 * std::log10(bw_hz > 0 ? bw_hz : kNarrowestBwHz);
    for (const Link &l : _from[it->second]) {
        const Node &b = _nodes[l.rx];
        const double rx = tx_power_dbm + a.gain_dbi + b.gain_dbi - linkLossDb(l, freq_hz);
        const double noise_dbm = -174.0 + band_db + b.noise_figure_db;
        if (rx >= _min_rx_dbm.value_or(noise_dbm - _cutoff_below_noise_db))
            out.push_back(Reach{b.id, rx, noise_dbm});
    }
}

double TopologyLinks::noiseFloorDbm(int rx_node, double bw_hz) const {
    const auto it = _index.find(rx_node);
    const double nf = it == _index.end() ? 6.0 : _nodes[it->second].noise_figure_db;
    return -174.0 + 10.0 * std::log10(bw_hz) + nf;
}

std::optional<double> TopologyLinks::pathLossDb(int from, int to, uint32_t freq_hz) const {
    const auto a = _index.find(from), b = _index.find(to);
    if (a == _index.end() || b == _index.end()) return std::nullopt;
    for (const Link &l : _from[a->second]) {
        if (l.rx == b->second) return linkLossDb(l, freq_hz);
    }
    return std::nullopt;
}

size_t TopologyLinks::linkCount() const {
    size_t n = 0;
    for (const auto &links : _from) n += links.size();
    return n;
}

void TopologyLinks::describe(std::ostream &out, uint32_t freq_hz) const {
    std::vector<uint32_t> order(_nodes.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](uint32_t x, uint32_t y) { return _nodes[x].id < _nodes[y].id; });
    char line[200];
    for (uint32_t i : order) {
        const Node &a = _nodes[i];
        for (const Link &l : _from[i]) {
            const Node &b = _nodes[l.rx];
            const double loss = linkLossDb(l, freq_hz);
            std::snprintf(line, sizeof line,
                          "%d -> %d: %.1f m, path loss %.2f dB%s, RSSI %.2f dBm at %.1f dBm\n",
                          a.id, b.id, l.distance_m, loss, l.overridden ? " (override)" : "",
                          a.max_dbm + a.gain_dbi + b.gain_dbi - loss, a.max_dbm);
            out << line;
        }
    }
}

}  // namespace quorrel
