/*
 * Works out which receivers a transmission reaches, with the power and noise level at each. build
 * turns the topology into nodes addressed by index, a table of overrides and, where the world
 * allows it, a grid. reach answers from a result kept per sender and calls search when power,
 * frequency or bandwidth differ; search tries the nodes within a best-case range, then the
 * overridden links. moveNode, addNode and setLink change the world and must invalidate the kept
 * results they affect. linkCount and describe go through reach and so replace those results too.
 */
#include "quorrel/TopologyLinks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "quorrel/LoraPhy.h"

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
    // Radius of curvature in the prime vertical: a at the equator, larger towards the poles.
    // Latitude, longitude and altitude 0 give (6378137, 0, 0).
    const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + alt_m) * std::cos(lat) * std::cos(lon);
    out[1] = (n + alt_m) * std::cos(lat) * std::sin(lon);
    out[2] = (n * (1.0 - e2) + alt_m) * std::sin(lat);
}

double distance(const double a[3], const double b[3]) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The SX1262's carriers (datasheet: 150 to 960 MHz) and its narrowest LoRa band (7.8 kHz)
// bound the distances the grid is laid out for.
constexpr double kLowestFreqHz = 150e6;
// 7812.5 Hz; it also stands in for a bandwidth that is not positive, which has no logarithm.
constexpr double kNarrowestBwHz = 500e3 / 64;
// Cells are a quarter of the furthest range, so that a query covers little more than a circle.
constexpr double kCellsPerRange = 4;
// Coordinates are cut to 21 bits per axis in a cell key; beyond that the grid is not used.
constexpr int64_t kCellLimit = 1 << 20;
// A world wider than this (or a model with no range) has no grid: every node is a candidate.
constexpr double kGridMaxRangeM = 1e7;

// Rounds down rather than towards zero: with 100 m cells, -50 m is in cell -1 and 50 m in cell 0,
// where truncation would merge the two.
int64_t cellIndex(double v, double cell_m) {
    return int64_t(std::floor(v / cell_m));
}

// The shift by kCellLimit makes an index non-negative before it is masked, so cell -1 becomes
// 1048575. An index outside -2^20 to 2^20 - 1 would wrap onto another cell, hence the limit on
// coordinates in build and placeInGrid.
uint64_t packCell(int64_t x, int64_t y, int64_t z) {
    auto part = [](int64_t v) { return uint64_t(v + kCellLimit) & 0x1FFFFF; };
    return part(x) << 42 | part(y) << 21 | part(z);
}

}  // namespace

TopologyLinks::TopologyLinks(const Topology &topology, uint64_t seed)
    : _model(makePathLoss(topology.propagation)),
      _shadowing(seed, topology.propagation.sigma_db),
      _min_rx_dbm(topology.medium.min_rx_power_dbm),
      _cutoff_below_noise_db(topology.medium.cutoff_below_noise_db),
      _default_noise_figure_db(topology.medium.noise_figure_db) {
    // Runs after the initialisers because it needs the model, the shadowing and the cutoff to size
    // the grid.
    build(topology);
}

TopologyLinks::~TopologyLinks() = default;

uint64_t TopologyLinks::pairKey(int from, int to) {
    // The inner casts keep a negative number from spreading its sign over the other half. The
    // order counts: 1 to 2 and 2 to 1 are different keys.
    return uint64_t(uint32_t(from)) << 32 | uint32_t(to);
}

void TopologyLinks::build(const Topology &topology) {
    // The first node replaces these infinities, here or later in addNode if the world starts
    // empty.
    _max_gain_dbi = -std::numeric_limits<double>::infinity();
    _min_noise_figure_db = std::numeric_limits<double>::infinity();
    double max_dbm = -std::numeric_limits<double>::infinity();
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
        // The last node decides for the world, so the flag describes it only if all nodes give the
        // same kind of position. An empty world counts as one in metres.
        _geographic = s.geographic;
        n.gain_dbi = s.antenna_gain_dbi;
        // A node's cap can lower the chip's limit but not raise it: 14 stays 14, 30 becomes 22.
        n.max_dbm = std::min(kChipMaxDbm, s.max_tx_power_dbm.value_or(kChipMaxDbm));
        n.noise_figure_db = s.noise_figure_db.value_or(topology.medium.noise_figure_db);
        _max_gain_dbi = std::max(_max_gain_dbi, n.gain_dbi);
        _min_noise_figure_db = std::min(_min_noise_figure_db, n.noise_figure_db);
        max_dbm = std::max(max_dbm, n.max_dbm);
        _index[n.id] = uint32_t(_nodes.size());
        _nodes.push_back(n);
    }
    // Both vectors are indexed like _nodes and must grow with it, as addNode does.
    _overridden_from.assign(_nodes.size(), {});
    _reached.assign(_nodes.size(), {});
    for (const LinkOverride &o : topology.links) {
        _override[pairKey(o.from, o.to)] = o.path_loss_db;
        // The nodes must be indexed by now, since at throws on an unknown number. A directed link
        // listed twice would make search report its receiver twice.
        _overridden_from[_index.at(o.from)].push_back(_index.at(o.to));
    }
    // Kept unchanged so that setLink can go back to the world's own setting.
    _file_override = _override;
    // The furthest any frame can matter: the strongest sender, the best antennas, the most
    // favourable shadowing, the lowest carrier and the narrowest band.
    if (_nodes.empty()) return;
    const Node narrow{0, {0, 0, 0}, 0, 0, _min_noise_figure_db};
    // With the default settings, gains of 0 dBi and a 22 dBm sender this is 22 + 17.85 + 159.07 =
    // 198.92 dB, a log-distance range of about 110 km and so cells of about 27 km.
    const double best_loss = max_dbm + 2 * _max_gain_dbi +
                             LinkShadowing::kCutSigmas * _shadowing.sigmaDb() -
                             floorDbm(narrow, kNarrowestBwHz);
    const double range_m = _model->rangeM(best_loss, kLowestFreqHz);
    // A fixed loss ends here, its range being 0 or infinite; _cell_m stays 0, which means no grid.
    if (!std::isfinite(range_m) || range_m > kGridMaxRangeM || range_m <= 0) return;
    _cell_m = std::max(range_m / kCellsPerRange, 1.0);
    // A single coordinate too large for the keys gives up the grid for the whole world, nodes
    // already placed included.
    for (uint32_t i = 0; i < _nodes.size(); ++i) {
        for (const double v : _nodes[i].pos) {
            if (std::fabs(v / _cell_m) >= double(kCellLimit - 8)) {
                _cell_m = 0;  // too wide a world for the keys: no grid
                _grid.clear();
                return;
            }
        }
        _grid[cellOf(_nodes[i].pos)].push_back(i);
    }
}

TopologyLinks::CellKey TopologyLinks::cellOf(const double pos[3]) const {
    return packCell(cellIndex(pos[0], _cell_m), cellIndex(pos[1], _cell_m),
                    cellIndex(pos[2], _cell_m));
}

double TopologyLinks::floorDbm(const Node &rx, double bw_hz) const {
    // A fixed minimum replaces the whole calculation, noise figure and cutoff included.
    if (_min_rx_dbm) return *_min_rx_dbm;
    const double bw = bw_hz > 0 ? bw_hz : kNarrowestBwHz;
    // Thermal noise is -174 dBm per Hz: 125 kHz, a 6 dB noise figure and a 30 dB cutoff give -174
    // + 50.97 + 6 - 30 = -147.03 dBm.
    return -174.0 + 10.0 * std::log10(bw) + rx.noise_figure_db - _cutoff_below_noise_db;
}

// Knows nothing of overrides, which callers look up first. Shadowing is keyed by node number, not
// index, so the order of joining does not change it.
double TopologyLinks::lossDb(uint32_t from, uint32_t to, double distance_m,
                             uint32_t freq_hz) const {
    return _model->lossDb(distance_m, double(freq_hz)) +
           _shadowing.offsetDb(_nodes[from].id, _nodes[to].id);
}

double TopologyLinks::txPowerDbm(int node, double requested_dbm) const {
    const auto it = _index.find(node);
    const double cap = it == _index.end() ? kChipMaxDbm : _nodes[it->second].max_dbm;
    return std::min(requested_dbm, cap);
}

// Appends to out without clearing it, and adds nothing for an unknown sender.
void TopologyLinks::reach(int tx_node, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
                          std::vector<Reach> &out) const {
    const auto it = _index.find(tx_node);
    if (it == _index.end()) return;
    Reached &r = _reached[it->second];
    // One result is kept per sender, so a sender that alternates between two channels is searched
    // for each time.
    if (!r.valid || r.tx_power_dbm != tx_power_dbm || r.freq_hz != freq_hz || r.bw_hz != bw_hz) {
        r.reach.clear();
        search(it->second, tx_power_dbm, freq_hz, bw_hz, r.reach);
        r.valid = true;
        r.tx_power_dbm = tx_power_dbm;
        r.freq_hz = freq_hz;
        r.bw_hz = bw_hz;
    }
    out.insert(out.end(), r.reach.begin(), r.reach.end());
}

void TopologyLinks::search(uint32_t from, double tx_power_dbm, uint32_t freq_hz, double bw_hz,
                           std::vector<Reach> &out) const {
    const Node &a = _nodes[from];
    const double band_db = 10.0 * std::log10(bw_hz > 0 ? bw_hz : kNarrowestBwHz);
    auto consider = [&](uint32_t to, double d, std::optional<double> fixed_loss) {
        const Node &b = _nodes[to];
        const double loss = fixed_loss ? *fixed_loss : lossDb(from, to, d, freq_hz);
        const double rx = tx_power_dbm + a.gain_dbi + b.gain_dbi - loss;
        const double noise_dbm = -174.0 + band_db + b.noise_figure_db;
        // Has to stay the same limit as floorDbm: if it were looser, range_m would shut out
        // receivers that qualify here.
        if (rx >= _min_rx_dbm.value_or(noise_dbm - _cutoff_below_noise_db))
            out.push_back(Reach{b.id, rx, noise_dbm});
    };
    // How far this frame can matter: nodes further away are not even looked at.
    const Node best{0, {0, 0, 0}, 0, 0, _min_noise_figure_db};
    // Assumes the best gain, the lowest noise figure and the most favourable shadowing at once, so
    // that no modelled link is missed. This holds because offsetDb cuts its draws at kCutSigmas.
    const double best_loss = tx_power_dbm + a.gain_dbi + _max_gain_dbi +
                             LinkShadowing::kCutSigmas * _shadowing.sigmaDb() -
                             floorDbm(best, bw_hz);
    const double range_m = _model->rangeM(best_loss, double(freq_hz));
    const auto &overridden = _overridden_from[from];
    auto plain = [&](uint32_t to) {
        if (to == from) return;
        // Overridden receivers are left to the loop at the end; taking them here too would report
        // them twice, or let a blocked link through.
        if (!overridden.empty() && _override.count(pairKey(a.id, _nodes[to].id)) != 0) return;
        const double d = distance(a.pos, _nodes[to].pos);
        // The cells searched form a cube around the sender, so its corners still have to be cut
        // off by distance.
        if (d <= range_m) consider(to, d, std::nullopt);
    };
    if (range_m > 0) {
        // An infinite range has no count of cells, so it tries every node even when there is a
        // grid.
        if (_cell_m > 0 && std::isfinite(range_m)) {
            // Rounded up, so the range is covered wherever in its cell the sender sits: 250 m with
            // 100 m cells gives 3, hence 7 * 7 * 7 = 343 lookups.
            const int64_t span = int64_t(std::ceil(range_m / _cell_m));
            const int64_t cx = cellIndex(a.pos[0], _cell_m), cy = cellIndex(a.pos[1], _cell_m),
                          cz = cellIndex(a.pos[2], _cell_m);
            for (int64_t x = cx - span; x <= cx + span; ++x) {
                for (int64_t y = cy - span; y <= cy + span; ++y) {
                    for (int64_t z = cz - span; z <= cz + span; ++z) {
                        const auto cell = _grid.find(packCell(x, y, z));
                        if (cell == _grid.end()) continue;
                        for (const uint32_t to : cell->second) plain(to);
                    }
                }
            }
        } else {
            for (uint32_t to = 0; to < _nodes.size(); ++to) plain(to);
        }
    }
    // Overridden links exist at any distance (or not at all).
    for (const uint32_t to : overridden) {
        // at finds an entry because build and setLink keep the list and the table in step.
        const std::optional<double> loss = _override.at(pairKey(a.id, _nodes[to].id));
        // Tests for presence, not value: a loss of 0 dB is a link, an empty one is blocked. The
        // distance is unused with a fixed loss.
        if (loss) consider(to, 0, loss);
    }
}

// error must point to a string, as each refusal writes to it; the world is then unchanged.
bool TopologyLinks::moveNode(int node, double x_m, double y_m, std::string *error) {
    const auto it = _index.find(node);
    if (it == _index.end()) {
        *error = "node " + std::to_string(node) + " is not in the world";
        return false;
    }
    if (_geographic) {
        *error = "this world places its nodes by latitude and longitude, not in metres";
        return false;
    }
    if (!std::isfinite(x_m) || !std::isfinite(y_m)) {
        *error = "a position must be a finite number of metres";
        return false;
    }
    const uint32_t i = it->second;
    Node &n = _nodes[i];
    // The node has to leave its old cell before its position changes, since the cell is found from
    // the position.
    if (_cell_m > 0) {
        std::vector<uint32_t> &old_cell = _grid[cellOf(n.pos)];
        old_cell.erase(std::remove(old_cell.begin(), old_cell.end(), i), old_cell.end());
    }
    n.pos[0] = x_m;
    n.pos[1] = y_m;
    placeInGrid(i);
    // Anyone may now reach it, or no longer.
    for (Reached &r : _reached) r.valid = false;
    return true;
}

// Once the grid is given up it stays off, as only build sets a cell size; moving the node back
// does not restore it.
void TopologyLinks::placeInGrid(uint32_t i) {
    if (_cell_m <= 0) return;
    const Node &n = _nodes[i];
    for (const double v : n.pos) {
        if (std::fabs(v / _cell_m) >= double(kCellLimit - 8)) {
            _cell_m = 0;  // too wide a world now for the keys: every node is a candidate
            _grid.clear();
            return;
        }
    }
    _grid[cellOf(n.pos)].push_back(i);
}

bool TopologyLinks::addNode(int node, double x_m, double y_m, std::string *error) {
    if (_index.count(node) != 0) {
        *error = "node " + std::to_string(node) + " is in the world already";
        return false;
    }
    if (_geographic) {
        *error = "this world places its nodes by latitude and longitude, not in metres";
        return false;
    }
    if (!std::isfinite(x_m) || !std::isfinite(y_m)) {
        *error = "a position must be a finite number of metres";
        return false;
    }
    Node n;
    n.id = node;
    n.pos[0] = x_m;
    n.pos[1] = y_m;
    n.noise_figure_db = _default_noise_figure_db;
    // The search ranges assume the best gain and the lowest noise figure of any node.
    _max_gain_dbi = std::max(_max_gain_dbi, n.gain_dbi);
    // The cell size is left alone: a longer range just makes search visit more cells.
    _min_noise_figure_db = std::min(_min_noise_figure_db, n.noise_figure_db);
    // The index is the node's place in _nodes and the vectors beside it, so all of them grow
    // before the grid refers to it.
    const uint32_t i = uint32_t(_nodes.size());
    _index[node] = i;
    _nodes.push_back(n);
    _overridden_from.emplace_back();
    _reached.emplace_back();
    placeInGrid(i);
    for (Reached &r : _reached) r.valid = false;
    return true;
}

bool TopologyLinks::setLink(int from, int to, const LinkSetting &setting, std::string *error) {
    const auto a = _index.find(from), b = _index.find(to);
    if (a == _index.end() || b == _index.end()) {
        *error = "node " + std::to_string(a == _index.end() ? from : to) + " is not in the world";
        return false;
    }
    if (from == to) {
        *error = "a link joins two different nodes";
        return false;
    }
    if (setting.kind == LinkSetting::Kind::kLoss &&
        (!std::isfinite(setting.loss_db) || setting.loss_db < 0 || setting.loss_db > 400)) {
        *error = "a path loss must be 0..400 dB";
        return false;
    }
    const uint64_t key = pairKey(from, to);
    switch (setting.kind) {
        case LinkSetting::Kind::kBlocked:
            // The entry stays, without a value, to block the link; erasing it would hand the link
            // back to the model.
            _override[key] = std::nullopt;
            break;
        case LinkSetting::Kind::kLoss:
            _override[key] = setting.loss_db;
            break;
        case LinkSetting::Kind::kModel:
            // Returns to the override the world was built with, if there was one, blocked links
            // included, and otherwise to the model.
            if (const auto f = _file_override.find(key); f != _file_override.end())
                _override[key] = f->second;
            else
                _override.erase(key);
            break;
    }
    std::vector<uint32_t> &list = _overridden_from[a->second];
    // Removing before adding keeps a receiver from being listed twice when its link is set again.
    list.erase(std::remove(list.begin(), list.end(), b->second), list.end());
    if (_override.count(key) != 0) list.push_back(b->second);
    // Only this sender's result depends on the link; the opposite direction is a separate one.
    _reached[a->second].valid = false;
    return true;
}

std::vector<int> TopologyLinks::nodeIds() const {
    std::vector<int> ids;
    for (const Node &n : _nodes) ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<std::array<double, 3>> TopologyLinks::position(int node) const {
    const auto it = _index.find(node);
    if (it == _index.end()) return std::nullopt;
    const Node &n = _nodes[it->second];
    return std::array<double, 3>{n.pos[0], n.pos[1], n.pos[2]};
}

double TopologyLinks::noiseFloorDbm(int rx_node, double bw_hz) const {
    const auto it = _index.find(rx_node);
    const double nf = it == _index.end() ? 6.0 : _nodes[it->second].noise_figure_db;
    // Takes off no cutoff, unlike floorDbm, and needs a positive bandwidth: 125 kHz and 6 dB give
    // -117.03 dBm.
    return -174.0 + 10.0 * std::log10(bw_hz) + nf;
}

std::optional<double> TopologyLinks::pathLossDb(int from, int to, uint32_t freq_hz) const {
    const auto a = _index.find(from), b = _index.find(to);
    if (a == _index.end() || b == _index.end()) return std::nullopt;
    const auto o = _override.find(pairKey(from, to));
    // A blocked link passes on its empty value, so no result means either blocked or an unknown
    // node.
    if (o != _override.end()) return o->second;
    return lossDb(a->second, b->second, distance(_nodes[a->second].pos, _nodes[b->second].pos),
                  freq_hz);
}

size_t TopologyLinks::linkCount(uint32_t freq_hz, double bw_hz) const {
    size_t n = 0;
    std::vector<Reach> out;
    for (const Node &a : _nodes) {
        // reach appends, so the links of the previous sender would be counted again without this.
        out.clear();
        reach(a.id, a.max_dbm, freq_hz, bw_hz, out);
        n += out.size();
    }
    return n;
}

void TopologyLinks::describe(std::ostream &out, uint32_t freq_hz, double bw_hz, uint8_t sf,
                             bool usable_only) const {
    const double floor_db = kivra::snrFloorDb(sf);
    std::vector<uint32_t> order(_nodes.size());
    // Sorts indices rather than _nodes itself, whose order the index, the grid and the kept
    // results depend on.
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](uint32_t x, uint32_t y) { return _nodes[x].id < _nodes[y].id; });
    std::vector<Reach> links;
    char line[320];
    for (const uint32_t i : order) {
        const Node &a = _nodes[i];
        links.clear();
        reach(a.id, a.max_dbm, freq_hz, bw_hz, links);
        // search yields receivers by cell, with overridden ones last, so they are put in number
        // order for stable output.
        std::sort(links.begin(), links.end(),
                  [](const Reach &x, const Reach &y) { return x.rx_node < y.rx_node; });
        for (const Reach &l : links) {
            const Node &b = _nodes[_index.at(l.rx_node)];
            const bool overridden = _override.count(pairKey(a.id, b.id)) != 0;
            const double snr_db = l.rx_power_dbm - noiseFloorDbm(b.id, bw_hz);
            const double margin_db = snr_db - floor_db;
            // A margin of exactly 0 counts as decoding. Against a floor of -10 dB, an SNR of -8 dB
            // has 2 dB of margin and one of -13 dB is too weak by 3.
            if (usable_only && margin_db < 0) continue;
            // The path loss is recovered from the received power instead of being worked out
            // again, so it includes the shadowing or the override.
            std::snprintf(line, sizeof line,
                          "%d -> %d: %.1f m, path loss %.2f dB%s, RSSI %.2f dBm at %.1f dBm, "
                          "SNR %.2f dB, floor %.1f dB at SF%u: %s %.2f dB\n",
                          a.id, b.id, distance(a.pos, b.pos),
                          a.max_dbm + a.gain_dbi + b.gain_dbi - l.rx_power_dbm,
                          overridden ? " (override)" : "", l.rx_power_dbm, a.max_dbm, snr_db,
                          floor_db, unsigned(sf),
                          margin_db >= 0 ? "decodes, margin" : "too weak by", std::fabs(margin_db));
            out << line;
        }
    }
}

}  // namespace quorrel
