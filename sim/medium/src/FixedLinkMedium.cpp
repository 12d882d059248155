/*
 * Simulates a channel where a radio whose band overlaps a frame's hears it at one configured RSSI
 * and SNR, and where frames overlapping in time at a receiver destroy each other. The radio map,
 * kept by radioChanged, decides who hears a new frame; the list of frames on air, with a spoil
 * state per receiver, decides what that frame damages. The sink is told of arrivals and damage at
 * once, while a frame that ends intact drops off the list without a report. Pruning goes by the
 * caller's clock, so a start reported late finds no overlap with frames already dropped.
 */
#include "quorrel/FixedLinkMedium.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorrel {

void FixedLinkMedium::stationJoined(int, uint64_t) {}

void FixedLinkMedium::stationLeft(int node, uint64_t) {
    _radios.erase(node);
}

void FixedLinkMedium::radioChanged(int node, const RadioState &state, uint64_t) {
    _radios[node] = state;
}

bool FixedLinkMedium::channelsOverlap(const RadioConfig &a, const RadioConfig &b) {
    const double df = std::fabs(double(a.freq_hz) - double(b.freq_hz));
    // Two 125 kHz channels overlap while their carriers are less than 125 kHz apart; bands that
    // merely touch do not.
    return df < (a.bw_hz + b.bw_hz) / 2;
}

// A LoRa receiver tolerates a carrier offset of about a quarter of its bandwidth.
bool FixedLinkMedium::sameChannel(const RadioConfig &a, const RadioConfig &b) {
    const double df = std::fabs(double(a.freq_hz) - double(b.freq_hz));
    return a.bw_code == b.bw_code && df <= a.bw_hz / 4;
}

// What an interferer starting at at_us does to tx: before the receiver locked it never syncs,
// before the header ends the header is damaged, later the payload.
Spoil FixedLinkMedium::damageAt(const Transmission &tx, uint64_t at_us) {
    if (at_us < tx.lock_us) return Spoil::kSilent;
    if (!tx.cfg.implicit_header && at_us < tx.header_end_us) return Spoil::kHeader;
    return Spoil::kPayload;
}

bool FixedLinkMedium::transmitting(int node, uint64_t now_us) const {
    for (const OnAir &a : _on_air) {
        if (a.tx.node == node && a.tx.start_us <= now_us && now_us < a.tx.end_us) return true;
    }
    // The reported mode counts too, so a radio already in kTx cannot decode even if its own frame
    // is not listed yet.
    const auto it = _radios.find(node);
    return it != _radios.end() && it->second.mode == RadioMode::kTx;
}

void FixedLinkMedium::spoil(OnAir &air, int rx_node, Spoil kind, MediumSink &sink) {
    // Callers first check that rx_node is among the receivers, because this lookup would otherwise
    // add it.
    Spoil &current = air.receivers[rx_node];
    if (current != Spoil::kNone) return;  // already lost there
    current = kind;
    sink.frameSpoiled(rx_node, air.tx.id, kind, std::nullopt);
}

void FixedLinkMedium::prune(uint64_t now_us) {
    std::erase_if(_on_air, [now_us](const OnAir &a) { return a.tx.end_us <= now_us; });
}

void FixedLinkMedium::transmissionStarted(const Transmission &tx, uint64_t now_us,
                                          MediumSink &sink) {
    prune(now_us);
    // Half duplex: whatever the transmitter was hearing is lost to it.
    for (OnAir &a : _on_air) {
        if (a.receivers.count(tx.node) != 0) spoil(a, tx.node, Spoil::kSilent, sink);
    }
    OnAir air;
    air.tx = tx;
    for (const auto &[node, state] : _radios) {
        if (node == tx.node || !channelsOverlap(tx.cfg, state.cfg)) continue;
        Arrival arrival;
        arrival.rx_node = node;
        arrival.rssi_dbm = _options.rssi_dbm;
        arrival.snr_db = _options.snr_db;
        const RadioConfig &rx = state.cfg;
        arrival.decodable =
            sameChannel(tx.cfg, rx) && tx.cfg.sf == rx.sf && tx.cfg.sync_word == rx.sync_word &&
            tx.cfg.iq_inverted == rx.iq_inverted && !transmitting(node, tx.start_us);
        // Overlap: both frames are lost at this receiver.
        for (OnAir &other : _on_air) {
            // The list may still hold a frame that ended between now_us and this start;
            // back-to-back frames do not collide.
            if (other.receivers.count(node) == 0 || other.tx.end_us <= tx.start_us) continue;
            spoil(other, node, damageAt(other.tx, tx.start_us), sink);
            arrival.spoil = Spoil::kSilent;
        }
        air.receivers[node] = arrival.spoil;
        sink.frameArrives(tx, arrival);
    }
    _on_air.push_back(std::move(air));
}

void FixedLinkMedium::transmissionAborted(uint64_t tx_id, uint64_t at_us, uint64_t now_us,
                                          MediumSink &sink) {
    for (OnAir &a : _on_air) {
        if (a.tx.id != tx_id) continue;
        const Spoil damage = damageAt(a.tx, at_us);
        for (auto &[node, current] : a.receivers) {
            if (current == Spoil::kNone) current = damage;
            sink.frameSpoiled(node, tx_id, current, at_us);
        }
        // Shortening the end keeps later starts from colliding with airtime that was never used;
        // the minimum stops a late abort from extending the frame.
        a.tx.end_us = std::min(a.tx.end_us, at_us);
        break;
    }
    prune(now_us);
}

void FixedLinkMedium::advance(uint64_t now_us, MediumSink &) {
    prune(now_us);
}

}  // namespace quorrel
