#include "quorrel/LoraMedium.h"

#include <algorithm>
#include <cmath>

#include "quorrel/FixedLinks.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraPhy.h"

namespace quorrel {

namespace {

constexpr uint64_t kPruneEveryUs = 100000;
// Reports of frames reach the medium in nearly, not exactly, the order of their starts; scans
// that go back in time allow for that much disorder.
constexpr uint64_t kDisorderUs = 1000000;
// lockedAt follows chains of frames that kept a receiver busy; a chain this long means the
// channel never rested, and what lies further back no longer matters.
constexpr int kMaxChain = 64;

bool sameReception(const RadioState &a, const RadioState &b) {
    return a.mode == b.mode && a.cfg.freq_hz == b.cfg.freq_hz && a.cfg.bw_code == b.cfg.bw_code &&
           a.cfg.sf == b.cfg.sf && a.cfg.sync_word == b.cfg.sync_word &&
           a.cfg.iq_inverted == b.cfg.iq_inverted;
}

// What a cut frame leaves its receivers, by how far it had got.
Spoil cutDamage(const Transmission &tx, uint64_t cut_us) {
    if (cut_us < tx.lock_us) return Spoil::kSilent;
    if (!tx.cfg.implicit_header && cut_us < tx.header_end_us) return Spoil::kHeader;
    return Spoil::kPayload;
}

}  // namespace

uint64_t NodeCounters::lost() const {
    uint64_t n = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (i != size_t(Outcome::kOk)) n += outcomes[i];
    }
    return n;
}

double NodeCounters::utilisation() const {
    if (until_us <= since_us) return 0;
    return std::min(1.0, double(busy_us) / double(until_us - since_us));
}

LoraMedium::LoraMedium(std::unique_ptr<LinkModel> links,
                       std::unique_ptr<InterferenceModel> interference, Options options)
    : _links(std::move(links)), _interference(std::move(interference)), _options(options) {}

LoraMedium::~LoraMedium() = default;

std::unique_ptr<LoraMedium> LoraMedium::allHearAll(double rssi_dbm, double snr_db) {
    return std::make_unique<LoraMedium>(
        std::make_unique<FixedLinks>(FixedLinks::Options{rssi_dbm, snr_db}),
        std::make_unique<LoraInterference>(LoraInterference::Options{}), Options{});
}

size_t LoraMedium::nodeIndex(int node, uint64_t now_us) {
    const auto it = _index.find(node);
    if (it != _index.end()) return it->second;
    NodeRec n;
    n.node = node;
    n.counters.node = node;
    n.counters.since_us = now_us;
    _nodes.push_back(std::move(n));
    _index[node] = _nodes.size() - 1;
    return _nodes.size() - 1;
}

LoraMedium::NodeRec *LoraMedium::find(int node) {
    const auto it = _index.find(node);
    return it == _index.end() ? nullptr : &_nodes[it->second];
}

void LoraMedium::stationJoined(int node, uint64_t now_us) {
    NodeRec &n = _nodes[nodeIndex(node, now_us)];
    n.joined = true;
    _links->nodeJoined(node);
}

void LoraMedium::stationLeft(int node, uint64_t) {
    NodeRec *n = find(node);
    if (n == nullptr || !n->joined) return;
    n->joined = false;
    n->history.clear();
    _links->nodeLeft(node);
}

void LoraMedium::radioChanged(int node, const RadioState &state, uint64_t now_us) {
    NodeRec &n = _nodes[nodeIndex(node, now_us)];
    if (!n.history.empty() && sameReception(n.history.back().state, state)) {
        n.history.back().state = state;  // other settings changed; reception is the same
        return;
    }
    n.history.push_back(StateChange{now_us, state});
}

const RadioState *LoraMedium::stateAt(const NodeRec &n, uint64_t t_us) const {
    const RadioState *s = nullptr;
    for (const StateChange &c : n.history) {
        if (c.at_us > t_us) break;
        s = &c.state;
    }
    return s;
}

// The conditions on the receiver alone, over [start, until_us): it did not transmit, listened
// with matching settings throughout, and the frame arrives above the demodulation floor.
Outcome LoraMedium::basics(const TxRec &t, const ArrivalRec &a, uint64_t until_us) const {
    const NodeRec &n = _nodes[a.rx];
    const uint64_t start = t.tx.start_us;
    for (const std::shared_ptr<TxRec> &own : n.sent) {
        if (own->tx.start_us < until_us && own->tx.end_us > start) return Outcome::kHalfDuplex;
    }
    const RadioState *s = stateAt(n, start);
    if (s == nullptr || s->mode != RadioMode::kRx) return Outcome::kNotListening;
    if (!demodulates(s->cfg, t.tx.cfg)) return Outcome::kWrongChannel;
    for (const StateChange &c : n.history) {
        if (c.at_us <= start || c.at_us >= until_us) continue;
        if (c.state.mode != RadioMode::kRx || !demodulates(c.state.cfg, t.tx.cfg))
            return Outcome::kNotListening;
    }
    const double snr = a.power_dbm - _links->noiseFloorDbm(n.node, t.tx.cfg.bw_hz);
    if (snr < snrFloorDb(t.tx.cfg.sf)) return Outcome::kBelowSensitivity;
    return Outcome::kOk;
}

// Whether the receiver locked on t at the end of its preamble: it could receive it so far, no
// stronger frame took the lock, and it was not busy with an earlier frame.
bool LoraMedium::lockedAt(TxRec &t, ArrivalRec &a, int depth) {
    if (a.locked >= 0) return a.locked == 1;
    if (depth > kMaxChain) return false;
    bool ok = !a.early_spoiled && basics(t, a, t.lock.end_us) == Outcome::kOk;
    if (ok) {
        const NodeRec &n = _nodes[a.rx];
        const FrameAtReceiver w{a.power_dbm, t.tx.cfg.sf, t.tx.start_us, t.tx.end_us};
        for (const Heard &h : n.heard) {
            const TxRec &o = *h.rec;
            if (&o == &t || !sameChannel(o.tx.cfg, t.tx.cfg)) continue;
            const FrameAtReceiver f{h.at().power_dbm, o.tx.cfg.sf, o.tx.start_us, o.tx.end_us};
            if (_interference->hitsLock(w, t.lock, f)) {
                ok = false;
                break;
            }
        }
    }
    if (ok && busyAt(_nodes[a.rx], t, depth)) ok = false;
    a.locked = ok ? 1 : 0;
    return ok;
}

bool LoraMedium::busyAt(const NodeRec &n, const TxRec &t, int depth) {
    const uint64_t at = t.lock.end_us;
    for (const Heard &h : n.heard) {
        TxRec &o = *h.rec;
        if (&o == &t) continue;
        if (o.lock.end_us < at && at < o.nominal_end_us && lockedAt(o, h.at(), depth + 1))
            return true;
    }
    return false;
}

void LoraMedium::markBusy(NodeRec &n, uint64_t from_us, uint64_t to_us) {
    if (to_us <= n.busy_until_us) return;
    n.counters.busy_us += to_us - std::max(from_us, n.busy_until_us);
    n.busy_until_us = to_us;
}

LoraMedium::DueKey LoraMedium::dueKey(const TxRec &t, uint64_t delay_us) {
    return DueKey{t.tx.end_us + delay_us, t.tx.end_us, t.tx.start_us, t.tx.node, t.tx.seq,
                  t.tx.id};
}

void LoraMedium::transmissionStarted(const Transmission &tx, uint64_t now_us, MediumSink &sink) {
    if (now_us > tx.start_us + _options.decision_delay_us) ++_late_reports;
    auto rec = std::make_shared<TxRec>();
    rec->tx = tx;
    rec->nominal_end_us = tx.end_us;
    rec->lock = _interference->lockWindow(tx);
    rec->power_dbm = _links->txPowerDbm(tx.node, tx.tx_power_dbm);
    const uint64_t airtime = tx.end_us - tx.start_us;
    _retention_us = std::max(_retention_us, 2 * airtime + kDisorderUs);

    NodeRec &sender = _nodes[nodeIndex(tx.node, now_us)];
    sender.sent.push_back(rec);
    ++sender.counters.sent;
    sender.counters.airtime_us += airtime;
    markBusy(sender, tx.start_us, tx.end_us);

    _reach.clear();
    _links->reach(tx.node, rec->power_dbm, tx.cfg.freq_hz, tx.cfg.bw_hz, _reach);
    for (const Reach &r : _reach) {
        const auto it = _index.find(r.rx_node);
        if (it == _index.end() || !_nodes[it->second].joined || r.rx_node == tx.node) continue;
        ArrivalRec a;
        a.rx = it->second;
        a.power_dbm = r.rx_power_dbm;
        rec->arrivals.push_back(a);
    }
    std::sort(rec->arrivals.begin(), rec->arrivals.end(),
              [this](const ArrivalRec &x, const ArrivalRec &y) {
                  return _nodes[x.rx].node < _nodes[y.rx].node;
              });

    for (size_t i = 0; i < rec->arrivals.size(); ++i) {
        ArrivalRec &a = rec->arrivals[i];
        NodeRec &n = _nodes[a.rx];
        const FrameAtReceiver w{a.power_dbm, tx.cfg.sf, tx.start_us, tx.end_us};
        // The frames on air here whose lock this one takes, and one that already took its own.
        for (auto h = n.heard.rbegin(); h != n.heard.rend(); ++h) {
            TxRec &o = *h->rec;
            if (o.tx.start_us + _retention_us < tx.start_us) break;
            if (o.decided || !sameChannel(o.tx.cfg, tx.cfg)) continue;
            ArrivalRec &oa = h->at();
            const FrameAtReceiver f{oa.power_dbm, o.tx.cfg.sf, o.tx.start_us, o.tx.end_us};
            if (_interference->hitsLock(w, rec->lock, f)) a.early_spoiled = true;
            if (oa.announced && !oa.early_spoiled && _interference->hitsLock(f, o.lock, w)) {
                oa.early_spoiled = true;
                sink.frameSpoiled(n.node, o.tx.id, Spoil::kSilent, std::nullopt);
            }
        }
        a.announced = !a.early_spoiled && basics(*rec, a, tx.start_us + 1) == Outcome::kOk;
        n.heard.push_back(Heard{rec, i});
        const RadioState *now_state = n.history.empty() ? nullptr : &n.history.back().state;
        if (now_state == nullptr || !channelsOverlap(now_state->cfg, tx.cfg)) continue;
        Arrival arrival;
        arrival.rx_node = n.node;
        arrival.rssi_dbm = a.power_dbm;
        arrival.snr_db = a.power_dbm - _links->noiseFloorDbm(n.node, tx.cfg.bw_hz);
        arrival.decodable = a.announced;
        arrival.spoil = a.early_spoiled ? Spoil::kSilent : Spoil::kNone;
        sink.frameArrives(tx, arrival);
        if (arrival.snr_db >= 0) markBusy(n, tx.start_us, tx.end_us);
    }
    _undecided[tx.id] = rec;
    _due.insert(dueKey(*rec, _options.decision_delay_us));
}

void LoraMedium::transmissionAborted(uint64_t tx_id, uint64_t at_us, uint64_t, MediumSink &sink) {
    const auto it = _undecided.find(tx_id);
    if (it == _undecided.end()) return;
    TxRec &rec = *it->second;
    const uint64_t cut = std::max(at_us, rec.tx.start_us);
    if (cut >= rec.tx.end_us) return;
    _due.erase(dueKey(rec, _options.decision_delay_us));
    if (NodeRec *sender = find(rec.tx.node)) {
        sender->counters.airtime_us -= rec.tx.end_us - cut;
    }
    const Spoil damage = cutDamage(rec.tx, cut);
    rec.tx.end_us = cut;
    for (const ArrivalRec &a : rec.arrivals) {
        const NodeRec &n = _nodes[a.rx];
        if (n.joined) sink.frameSpoiled(n.node, tx_id, damage, cut);
    }
    _due.insert(dueKey(rec, _options.decision_delay_us));
}

void LoraMedium::decide(TxRec &t, MediumSink &sink) {
    t.decided = true;
    Decision d;
    d.tx = t.tx;
    d.tx_power_dbm = t.power_dbm;
    const bool aborted = t.tx.end_us < t.nominal_end_us;
    std::vector<FrameAtReceiver> others;
    std::vector<std::tuple<uint64_t, int, uint32_t, FrameAtReceiver>> found;
    for (ArrivalRec &a : t.arrivals) {
        NodeRec &n = _nodes[a.rx];
        Reception r;
        r.rx_node = n.node;
        r.rssi_dbm = a.power_dbm;
        const double noise_dbm = _links->noiseFloorDbm(n.node, t.tx.cfg.bw_hz);
        r.snr_db = a.power_dbm - noise_dbm;
        r.verdict_due = a.announced;

        // Everything that overlapped the frame on its channel here, in an order that does not
        // depend on the order the reports came in, so that sums come out the same every run.
        found.clear();
        for (auto h = n.heard.rbegin(); h != n.heard.rend(); ++h) {
            const TxRec &o = *h->rec;
            if (o.tx.start_us + _retention_us < t.tx.start_us) break;
            if (&o == &t || !sameChannel(o.tx.cfg, t.tx.cfg)) continue;
            if (o.tx.start_us >= t.tx.end_us || o.tx.end_us <= t.tx.start_us) continue;
            found.emplace_back(o.tx.start_us, o.tx.node, o.tx.seq,
                               FrameAtReceiver{h->at().power_dbm, o.tx.cfg.sf, o.tx.start_us,
                                               o.tx.end_us});
        }
        std::sort(found.begin(), found.end(), [](const auto &x, const auto &y) {
            return std::tie(std::get<0>(x), std::get<1>(x), std::get<2>(x)) <
                   std::tie(std::get<0>(y), std::get<1>(y), std::get<2>(y));
        });
        others.clear();
        for (const auto &f : found) others.push_back(std::get<3>(f));
        const FrameAtReceiver w{a.power_dbm, t.tx.cfg.sf, t.tx.start_us, t.tx.end_us};
        const InterferenceResult ir = _interference->evaluate(w, t.lock, others);
        const double noise_mw = dbmToMw(noise_dbm);
        r.sinr_db = a.power_dbm - mwToDbm(noise_mw + ir.interference_mw);
        r.channel_dbm = mwToDbm(noise_mw + ir.interference_mw + dbmToMw(a.power_dbm));

        Outcome o = basics(t, a, t.tx.end_us);
        Spoil spoil = Spoil::kSilent;
        if (o == Outcome::kOk && aborted) {
            o = Outcome::kAborted;
            spoil = cutDamage(t.tx, t.tx.end_us);
        } else if (o == Outcome::kOk) {
            const bool locked = lockedAt(t, a, 0);
            if (!locked || !ir.sir_ok) {
                const bool busy = busyAt(n, t, 0);
                o = busy || ir.overpowered ? Outcome::kCaptureLost : Outcome::kCollision;
                spoil = locked ? Spoil::kPayload : Spoil::kSilent;
            }
        }
        r.outcome = o;
        r.spoil = o == Outcome::kOk ? Spoil::kNone : spoil;
        ++n.counters.outcomes[size_t(o)];
        d.receptions.push_back(r);
    }
    sink.frameDecided(d);
}

void LoraMedium::advance(uint64_t now_us, MediumSink &sink) {
    while (!_due.empty() && std::get<0>(*_due.begin()) <= now_us) {
        const uint64_t id = std::get<5>(*_due.begin());
        _due.erase(_due.begin());
        const auto it = _undecided.find(id);
        if (it == _undecided.end()) continue;
        const std::shared_ptr<TxRec> rec = it->second;
        _undecided.erase(it);
        decide(*rec, sink);
    }
    if (now_us >= _last_prune_us + kPruneEveryUs) prune(now_us);
}

std::optional<uint64_t> LoraMedium::nextDeadlineUs() const {
    if (_due.empty()) return std::nullopt;
    return std::get<0>(*_due.begin());
}

void LoraMedium::prune(uint64_t now_us) {
    _last_prune_us = now_us;
    const uint64_t horizon = now_us > _retention_us ? now_us - _retention_us : 0;
    if (horizon == 0) return;
    for (NodeRec &n : _nodes) {
        std::erase_if(n.heard, [horizon](const Heard &h) {
            return h.rec->decided && h.rec->nominal_end_us < horizon;
        });
        std::erase_if(n.sent, [horizon](const std::shared_ptr<TxRec> &r) {
            return r->decided && r->nominal_end_us < horizon;
        });
        // Keep the last change before the horizon: it is the state from then on.
        size_t keep_from = 0;
        while (keep_from + 1 < n.history.size() && n.history[keep_from + 1].at_us < horizon)
            ++keep_from;
        n.history.erase(n.history.begin(), n.history.begin() + long(keep_from));
    }
}

std::vector<NodeCounters> LoraMedium::counters(uint64_t now_us) const {
    std::vector<NodeCounters> out;
    out.reserve(_nodes.size());
    for (const NodeRec &n : _nodes) {
        NodeCounters c = n.counters;
        c.until_us = now_us;
        out.push_back(c);
    }
    std::sort(out.begin(), out.end(),
              [](const NodeCounters &a, const NodeCounters &b) { return a.node < b.node; });
    return out;
}

}  // namespace quorrel
