#include "quorrel/LoraMedium.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorrel/FixedLinks.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraPhy.h"

namespace quorrel {

namespace {

constexpr uint64_t kPruneEveryUs = 100000;
// Reports of frames reach the medium in nearly, not exactly, the order of their starts (a late
// report is late by the network and the station's scheduling); scans that go back in time
// allow for that much disorder.
constexpr uint64_t kDisorderUs = 100000;
// lockedAt follows chains of frames that kept a receiver busy; a chain this long means the
// channel never rested, and what lies further back no longer matters.
constexpr int kMaxChain = 64;

bool sameReception(const RadioState &a, const RadioState &b) {
    return a.mode == b.mode && a.cfg.freq_hz == b.cfg.freq_hz && a.cfg.bw_code == b.cfg.bw_code &&
           a.cfg.sf == b.cfg.sf && a.cfg.sync_word == b.cfg.sync_word &&
           a.cfg.iq_inverted == b.cfg.iq_inverted;
}

// What a cut frame leaves its receivers, by how far it had got.
kivra::Spoil cutDamage(const Transmission &tx, uint64_t cut_us) {
    if (cut_us < tx.lock_us) return kivra::Spoil::kSilent;
    if (!tx.cfg.implicit_header && cut_us < tx.header_end_us) return kivra::Spoil::kHeader;
    return kivra::Spoil::kPayload;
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

bool LoraMedium::reachable(int node, uint32_t freq_hz, double bw_hz, uint8_t sf,
                           std::vector<int> &out) {
    if (!_links->reachCoversAbsent()) return false;
    // Above any chip's power: the node's own cap (or the chip's) applies.
    constexpr double kAnyPowerDbm = 30.0;
    // The weakest frame transmissionStarted() announces: decodable, or energy worth telling.
    const double told_snr_db =
        std::min({-_options.announce_below_noise_db, kivra::snrFloorDb(sf) - 3.0 - 5.0,
                  kivra::snrFloorDb(std::max<uint8_t>(sf, 7))});
    _reachable.clear();
    _links->reach(node, _links->txPowerDbm(node, kAnyPowerDbm), freq_hz, bw_hz, _reachable);
    for (const Reach &r : _reachable)
        if (r.rx_power_dbm - r.noise_floor_dbm >= told_snr_db) out.push_back(r.rx_node);
    return true;
}

void LoraMedium::setRadioOn(int node, bool on) {
    ++_world_version;
    if (on)
        _radio_off.erase(node);
    else
        _radio_off.insert(node);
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

void LoraMedium::radioChanged(int node, const RadioState &state, uint64_t at_us) {
    NodeRec &n = _nodes[nodeIndex(node, at_us)];
    auto pos = std::upper_bound(n.history.begin(), n.history.end(), at_us,
                                [](uint64_t t, const StateChange &c) { return t < c.at_us; });
    if (pos == n.history.end() && !n.history.empty() &&
        sameReception(n.history.back().state, state)) {
        n.history.back().state = state;  // other settings changed; reception is the same
        return;
    }
    n.history.insert(pos, StateChange{at_us, state});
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
// with matching settings from the start of the preamble lock on (a receiver that enters receive
// mode during the early preamble still locks, as its chip does), and the frame arrives above
// the demodulation floor.
Outcome LoraMedium::basics(const TxRec &t, const ArrivalRec &a, uint64_t until_us) const {
    const NodeRec &n = _nodes[a.rx];
    const uint64_t start = t.tx.start_us;
    for (const std::shared_ptr<TxRec> &own : n.sent) {
        if (own->tx.start_us < until_us && own->tx.end_us > start) return Outcome::kHalfDuplex;
    }
    const uint64_t listen_from = std::max(start, t.lock.start_us);
    const RadioState *s = stateAt(n, listen_from);
    if (s == nullptr || s->mode != kivra::AirMode::kRx) return Outcome::kNotListening;
    if (!demodulates(s->cfg, t.tx.cfg)) return Outcome::kWrongChannel;
    for (const StateChange &c : n.history) {
        if (c.at_us <= listen_from || c.at_us >= until_us) continue;
        if (c.state.mode != kivra::AirMode::kRx || !demodulates(c.state.cfg, t.tx.cfg))
            return Outcome::kNotListening;
    }
    if (a.power_dbm - a.noise_dbm < kivra::snrFloorDb(t.tx.cfg.sf))
        return Outcome::kBelowSensitivity;
    return Outcome::kOk;
}

// Whether a receiver may demodulate t, as far as can be said when it starts: not transmitting,
// set to t's settings, t above the floor. Whether the receiver is listening is left to its chip
// (which knows to the microsecond) and to the verdict: reports of a radio entering receive mode
// can arrive just after the report of a frame that starts a moment later.
bool LoraMedium::announceable(const TxRec &t, const ArrivalRec &a) const {
    const NodeRec &n = _nodes[a.rx];
    const uint64_t start = t.tx.start_us;
    for (const std::shared_ptr<TxRec> &own : n.sent) {
        if (own->tx.start_us <= start && own->tx.end_us > start) return false;
    }
    const RadioState *s = stateAt(n, start);
    if (s == nullptr) s = n.history.empty() ? nullptr : &n.history.back().state;
    if (s == nullptr || s->mode == kivra::AirMode::kTx || !demodulates(s->cfg, t.tx.cfg))
        return false;
    return a.power_dbm - a.noise_dbm >= kivra::snrFloorDb(t.tx.cfg.sf);
}

// Whether the receiver locked on t at the end of its preamble: it could receive it so far, no
// stronger frame took the lock, and it was not busy with an earlier frame.
uint64_t LoraMedium::overlapHorizon(uint64_t from_us) const {
    const uint64_t back = _max_airtime_us + kDisorderUs;
    return from_us > back ? from_us - back : 0;
}

bool LoraMedium::lockedAt(TxRec &t, ArrivalRec &a, int depth) {
    if (a.locked >= 0) return a.locked == 1;
    if (depth > kMaxChain) return false;
    bool ok = !a.early_spoiled && basics(t, a, t.lock.end_us) == Outcome::kOk;
    if (ok) {
        const NodeRec &n = _nodes[a.rx];
        const FrameAtReceiver w{a.power_dbm, t.tx.cfg.sf, t.tx.start_us, t.tx.end_us};
        const uint64_t horizon = overlapHorizon(t.lock.start_us);
        for (auto h = n.heard.rbegin(); h != n.heard.rend(); ++h) {
            const TxRec &o = *h->rec;
            if (o.tx.start_us < horizon) break;
            if (&o == &t || !sameChannel(o.tx.cfg, t.tx.cfg)) continue;
            const FrameAtReceiver f{h->at().power_dbm, o.tx.cfg.sf, o.tx.start_us, o.tx.end_us};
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
    const uint64_t horizon = overlapHorizon(at);
    for (auto h = n.heard.rbegin(); h != n.heard.rend(); ++h) {
        TxRec &o = *h->rec;
        if (o.tx.start_us < horizon) break;
        if (&o == &t) continue;
        // A frame cut inside its explicit header ends in HeaderErr: its receiver listens on
        // from the header's end, not until the frame's announced end.
        const bool header_cut = o.tx.end_us < o.nominal_end_us && !o.tx.cfg.implicit_header &&
                                o.tx.end_us < o.tx.header_end_us;
        const uint64_t busy_until = header_cut ? o.tx.header_end_us : o.nominal_end_us;
        if (o.lock.end_us < at && at < busy_until && lockedAt(o, h->at(), depth + 1)) return true;
    }
    return false;
}

void LoraMedium::markBusy(NodeRec &n, uint64_t from_us, uint64_t to_us) {
    if (to_us <= n.busy_until_us) return;
    n.counters.busy_us += to_us - std::max(from_us, n.busy_until_us);
    n.busy_until_us = to_us;
}

LoraMedium::DueKey LoraMedium::dueKey(const TxRec &t, uint64_t delay_us) {
    return DueKey{t.tx.end_us + delay_us, t.tx.end_us, t.tx.start_us, t.tx.node, t.tx.seq, t.tx.id};
}

void LoraMedium::transmissionStarted(const Transmission &tx, uint64_t now_us, MediumSink &sink) {
    if (now_us > tx.start_us + _options.decision_delay_us) ++_late_reports;
    auto rec = std::make_shared<TxRec>();
    rec->tx = tx;
    rec->nominal_end_us = tx.end_us;
    rec->lock = _interference->lockWindow(tx);
    rec->power_dbm = _links->txPowerDbm(tx.node, tx.tx_power_dbm);
    const uint64_t airtime = tx.end_us - tx.start_us;
    _max_airtime_us = std::max(_max_airtime_us, airtime);
    _retention_us = std::max(_retention_us, 2 * airtime + 10 * kDisorderUs);

    NodeRec &sender = _nodes[nodeIndex(tx.node, now_us)];
    sender.sent.push_back(rec);
    ++sender.counters.sent;
    sender.counters.airtime_us += airtime;
    markBusy(sender, tx.start_us, tx.end_us);

    _reach.clear();
    if (radioOn(tx.node))
        _links->reach(tx.node, rec->power_dbm, tx.cfg.freq_hz, tx.cfg.bandwidthHz(), _reach);
    for (const Reach &r : _reach) {
        const auto it = _index.find(r.rx_node);
        if (it == _index.end() || !_nodes[it->second].joined || r.rx_node == tx.node) continue;
        if (!_radio_off.empty() && !radioOn(r.rx_node)) continue;
        ArrivalRec a;
        a.rx = it->second;
        a.power_dbm = r.rx_power_dbm;
        a.noise_dbm = r.noise_floor_dbm;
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
        const double snr_db = a.power_dbm - a.noise_dbm;
        // The frames on air here whose lock this one takes, and one that already took its own.
        // A frame under the floor of every SF it shares a lock with is weaker than any frame
        // this receiver could lock on, and could not be received itself: nothing to look at.
        const bool matters = snr_db >= kivra::snrFloorDb(std::max<uint8_t>(tx.cfg.sf, 7));
        const uint64_t horizon = overlapHorizon(tx.start_us);
        for (auto h = n.heard.rbegin(); matters && h != n.heard.rend(); ++h) {
            TxRec &o = *h->rec;
            if (o.tx.start_us < horizon) break;
            if (o.decided || !sameChannel(o.tx.cfg, tx.cfg)) continue;
            ArrivalRec &oa = h->at();
            const FrameAtReceiver f{oa.power_dbm, o.tx.cfg.sf, o.tx.start_us, o.tx.end_us};
            if (_interference->hitsLock(w, rec->lock, f)) a.early_spoiled = true;
            if (oa.announced && !oa.early_spoiled && _interference->hitsLock(f, o.lock, w)) {
                oa.early_spoiled = true;
                sink.frameSpoiled(n.node, o.tx.id, kivra::Spoil::kSilent, std::nullopt);
            }
        }
        a.announced = matters && !a.early_spoiled && announceable(*rec, a);
        n.heard.push_back(Heard{rec, i});
        const RadioState *now_state = n.history.empty() ? nullptr : &n.history.back().state;
        if (now_state == nullptr || !channelsOverlap(now_state->cfg, tx.cfg)) continue;
        Arrival arrival;
        arrival.rx_node = n.node;
        arrival.rssi_dbm = a.power_dbm;
        arrival.snr_db = snr_db;
        const double announce_snr_db =
            std::min(-_options.announce_below_noise_db, kivra::snrFloorDb(tx.cfg.sf) - 3.0 - 5.0);
        if (!a.announced && arrival.snr_db < announce_snr_db) continue;
        arrival.decodable = a.announced;
        arrival.spoil = a.early_spoiled ? kivra::Spoil::kSilent : kivra::Spoil::kNone;
        a.told = true;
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
    const kivra::Spoil damage = cutDamage(rec.tx, cut);
    rec.tx.end_us = cut;
    for (const ArrivalRec &a : rec.arrivals) {
        const NodeRec &n = _nodes[a.rx];
        if (n.joined && a.told) sink.frameSpoiled(n.node, tx_id, damage, cut);
    }
    _due.insert(dueKey(rec, _options.decision_delay_us));
}

void LoraMedium::decide(const std::shared_ptr<TxRec> &rec, uint64_t now_us, MediumSink &sink) {
    TxRec &t = *rec;
    t.decided = true;
    Pending p{rec, Decision{}, now_us};
    p.decision.tx = t.tx;
    p.decision.tx_power_dbm = t.power_dbm;
    p.decision.receptions.resize(t.arrivals.size());
    // The receivers whose chips wait hear at once; the rest is bookkeeping (catchUp).
    std::vector<Reception> due;
    for (size_t i = 0; i < t.arrivals.size(); ++i) {
        if (!t.arrivals[i].announced) continue;
        p.decision.receptions[i] = receive(t, t.arrivals[i]);
        due.push_back(p.decision.receptions[i]);
    }
    if (!due.empty()) sink.frameVerdicts(t.tx, due);
    _pending.push_back(std::move(p));
}

void LoraMedium::catchUp(MediumSink &sink) {
    for (Pending &p : _pending) {
        // The record: the frame as it ended, and its fate everywhere in range.
        TxRec &t = *p.rec;
        for (size_t i = 0; i < t.arrivals.size(); ++i) {
            if (!t.arrivals[i].announced) p.decision.receptions[i] = receive(t, t.arrivals[i]);
        }
        sink.frameDecided(p.decision);
    }
    _pending.clear();
    if (_now_us >= _last_prune_us + kPruneEveryUs) prune(_now_us);
}

std::optional<uint64_t> LoraMedium::pendingSinceUs() const {
    if (_pending.empty()) return std::nullopt;
    return _pending.front().since_us;
}

// The fate of t at one receiver.
Reception LoraMedium::receive(TxRec &t, ArrivalRec &a) {
    NodeRec &n = _nodes[a.rx];
    Reception r;
    r.rx_node = n.node;
    r.rssi_dbm = a.power_dbm;
    r.snr_db = a.power_dbm - a.noise_dbm;
    r.verdict_due = a.announced;
    r.sinr_db = std::numeric_limits<double>::quiet_NaN();  // not evaluated
    r.channel_dbm = r.sinr_db;
    Outcome o = basics(t, a, t.tx.end_us);
    // A receiver whose chip was not told it could demodulate the frame never had the chance
    // (its settings as known when the frame began did not match; a report came too late).
    if (o == Outcome::kOk && !a.announced && !a.early_spoiled) o = Outcome::kNotListening;
    InterferenceResult ir;
    if (o == Outcome::kOk) {
        // Everything that overlapped the frame on its channel here, in an order that does not
        // depend on the order the reports came in, so that sums come out the same every run.
        _found.clear();
        const uint64_t horizon = overlapHorizon(t.tx.start_us);
        for (auto h = n.heard.rbegin(); h != n.heard.rend(); ++h) {
            const Transmission &x = h->rec->tx;
            if (x.start_us < horizon) break;
            if (h->rec.get() == &t || !sameChannel(x.cfg, t.tx.cfg)) continue;
            if (x.start_us >= t.tx.end_us || x.end_us <= t.tx.start_us) continue;
            _found.push_back(
                Overlapping{x.start_us, x.node, x.seq,
                            FrameAtReceiver{h->at().power_dbm, x.cfg.sf, x.start_us, x.end_us}});
        }
        std::sort(_found.begin(), _found.end(), [](const Overlapping &x, const Overlapping &y) {
            return std::tie(x.start_us, x.node, x.seq) < std::tie(y.start_us, y.node, y.seq);
        });
        _others.clear();
        for (const Overlapping &f : _found) _others.push_back(f.frame);
        const FrameAtReceiver w{a.power_dbm, t.tx.cfg.sf, t.tx.start_us, t.tx.end_us};
        ir = _interference->evaluate(w, t.lock, _others);
        const double noise_mw = dbmToMw(a.noise_dbm);
        r.sinr_db = a.power_dbm - mwToDbm(noise_mw + ir.interference_mw);
        r.channel_dbm = mwToDbm(noise_mw + ir.interference_mw + dbmToMw(a.power_dbm));
    }
    kivra::Spoil spoil = kivra::Spoil::kSilent;
    if (o == Outcome::kOk && t.tx.end_us < t.nominal_end_us) {
        o = Outcome::kAborted;
        spoil = cutDamage(t.tx, t.tx.end_us);
    } else if (o == Outcome::kOk) {
        const bool locked = lockedAt(t, a, 0);
        if (!locked || !ir.sir_ok) {
            const bool busy = busyAt(n, t, 0);
            o = busy || ir.overpowered ? Outcome::kCaptureLost : Outcome::kCollision;
            spoil = locked ? kivra::Spoil::kPayload : kivra::Spoil::kSilent;
        }
    }
    r.outcome = o;
    r.spoil = o == Outcome::kOk ? kivra::Spoil::kNone : spoil;
    ++n.counters.outcomes[size_t(o)];
    if (o == Outcome::kOk) {
        n.counters.rx_airtime_us += t.tx.end_us - t.tx.start_us;
        n.counters.last_rssi_dbm = r.rssi_dbm;
        n.counters.last_snr_db = r.sinr_db;
    }
    return r;
}

void LoraMedium::advance(uint64_t now_us, MediumSink &sink) {
    while (!_due.empty() && std::get<0>(*_due.begin()) <= now_us) {
        const uint64_t id = std::get<5>(*_due.begin());
        _due.erase(_due.begin());
        const auto it = _undecided.find(id);
        if (it == _undecided.end()) continue;
        const std::shared_ptr<TxRec> rec = it->second;
        _undecided.erase(it);
        decide(rec, now_us, sink);
    }
    _now_us = std::max(_now_us, now_us);
    // Records that decisions still being completed need stay until they are.
    if (_pending.empty() && now_us >= _last_prune_us + kPruneEveryUs) prune(now_us);
}

std::optional<uint64_t> LoraMedium::nextDeadlineUs() const {
    if (_due.empty()) return std::nullopt;
    return std::get<0>(*_due.begin());
}

void LoraMedium::prune(uint64_t now_us) {
    _last_prune_us = now_us;
    const uint64_t horizon = now_us > _retention_us ? now_us - _retention_us : 0;
    if (horizon == 0) return;
    // Both lists are in (nearly) the order of the frames' starts, so what is old enough to go
    // is a prefix; a frame still undecided holds back the ones behind it for a round.
    for (NodeRec &n : _nodes) {
        size_t old = 0;
        while (old < n.heard.size() && n.heard[old].rec->decided &&
               n.heard[old].rec->nominal_end_us < horizon)
            ++old;
        n.heard.erase(n.heard.begin(), n.heard.begin() + long(old));
        old = 0;
        while (old < n.sent.size() && n.sent[old]->decided && n.sent[old]->nominal_end_us < horizon)
            ++old;
        n.sent.erase(n.sent.begin(), n.sent.begin() + long(old));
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
