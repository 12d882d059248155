/*
 * Turns the messages between station and ether into datagrams and back. Each datagram is a version
 * byte, a type byte and then the fields in a fixed order, little-endian and without padding or
 * field tags. Encoding visits the message variant and writes through a bounds-checked Writer;
 * decoding switches on the type byte and reads through a Reader that remembers failure. Since
 * nothing in the bytes names a field, the write order in Encoder and the read order in decode()
 * must change together.
 */
#include "kivra/EtherProtocol.h"

#include <cstring>
#include <type_traits>

namespace kivra::wire {

namespace {

// Appends to a fixed buffer. Bytes beyond the capacity are dropped and noted, so callers need no
// check per field and ask length() once at the end.
class Writer {
  public:
    Writer(uint8_t *buf, size_t cap) : _buf(buf), _cap(cap) {}
    template <typename T>
    void num(T v) {
        using U = std::make_unsigned_t<T>;
        // Going through the unsigned type gives negative values a defined bit pattern to shift: an
        // int16_t of -2 becomes 0xFFFE and is sent as FE FF, whatever the host's byte order.
        U u = static_cast<U>(v);
        for (size_t i = 0; i < sizeof(T); ++i) byte(static_cast<uint8_t>(u >> (8 * i)));
    }
    void byte(uint8_t b) {
        if (_len < _cap)
            _buf[_len] = b;
        else
            _overflow = true;
        ++_len;
    }
    void bytes(const FrameBytes &v) {
        for (uint8_t b : v) byte(b);
    }
    // An overflow makes the whole message count as empty, so a cut datagram is never mistaken for
    // a complete one.
    size_t length() const { return _overflow ? 0 : _len; }

  private:
    uint8_t *_buf;
    size_t _cap;
    size_t _len = 0;
    bool _overflow = false;
};

// Reads fields from a datagram of unknown quality. A failure sticks: later reads go on without
// leaving the buffer, and good() gives the verdict once at the end.
class Reader {
  public:
    Reader(const uint8_t *data, size_t len) : _data(data), _len(len) {}
    template <typename T>
    T num() {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        // Each byte is widened to U before the shift, because a plain int could not be shifted by
        // up to 56 bits for a 64-bit field. FE FF gives 0xFFFE, which the final cast turns back
        // into -2 for int16_t.
        for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | U(U(byte()) << (8 * i)));
        return static_cast<T>(u);
    }
    uint8_t byte() {
        if (_pos >= _len) {
            _bad = true;
            // A missing byte reads as zero, but _bad makes sure a value built from it is thrown
            // away.
            return 0;
        }
        return _data[_pos++];
    }
    void bytes(size_t n, FrameBytes &into) {
        // Compares with what is left instead of adding n to _pos. With 10 bytes, position 7 and n
        // = 5, only 3 remain, so the read fails and nothing is copied.
        if (_len - std::min(_pos, _len) < n) {
            _bad = true;
            into.clear();
            return;
        }
        into.assign(_data + _pos, n);
        _pos += n;
    }
    void fail() { _bad = true; }
    // Everything must also have been consumed: a datagram with extra bytes at its end is rejected
    // just like a short one.
    bool good() const { return !_bad && _pos == _len; }

  private:
    const uint8_t *_data;
    size_t _len;
    size_t _pos = 0;
    bool _bad = false;
};

// One bit each, packed into a single byte. A new flag also needs the mask in getConfig() widened,
// or receivers will refuse it.
enum ConfigFlags : uint8_t { kLdro = 1, kIqInverted = 2, kImplicit = 4, kCrcOn = 8 };

// Takes 13 bytes: 4 for the frequency, 4 single bytes, 2 each for sync word and preamble, 1 for
// the payload length. LDRO with CRC on gives the flag byte 1 | 8 = 9.
void putConfig(Writer &w, const AirConfig &c) {
    w.num(c.freq_hz);
    w.byte(c.bw_code);
    w.byte(c.sf);
    w.byte(c.cr);
    w.byte(static_cast<uint8_t>((c.ldro ? kLdro : 0) | (c.iq_inverted ? kIqInverted : 0) |
                                (c.implicit_header ? kImplicit : 0) | (c.crc_on ? kCrcOn : 0)));
    w.num(c.sync_word);
    w.num(c.preamble_symbols);
    w.byte(c.payload_len);
}

AirConfig getConfig(Reader &r) {
    AirConfig c;
    c.freq_hz = r.num<uint32_t>();
    c.bw_code = r.byte();
    c.sf = r.byte();
    c.cr = r.byte();
    const uint8_t flags = r.byte();
    // Unknown flag bits fail the message instead of being ignored: 0x19 leaves 0x10 after the mask
    // and is refused, 0x09 passes.
    if ((flags & ~0x0F) != 0) r.fail();
    c.ldro = (flags & kLdro) != 0;
    c.iq_inverted = (flags & kIqInverted) != 0;
    c.implicit_header = (flags & kImplicit) != 0;
    c.crc_on = (flags & kCrcOn) != 0;
    c.sync_word = r.num<uint16_t>();
    c.preamble_symbols = r.num<uint16_t>();
    c.payload_len = r.byte();
    return c;
}

Spoil getSpoil(Reader &r) {
    const uint8_t v = r.byte();
    // The bound relies on kPayload being the highest Spoil value; an enumerator added above it
    // would be refused until this check moves along.
    if (v > static_cast<uint8_t>(Spoil::kPayload)) r.fail();
    return static_cast<Spoil>(v);
}

// The count is a single byte, so count and content agree only for payloads of at most 255 bytes.
void putPayload(Writer &w, const FrameBytes &p) {
    w.byte(static_cast<uint8_t>(p.size()));
    w.bytes(p);
}

// A count larger than the rest of the datagram leaves the payload empty and the reader failed.
void getPayload(Reader &r, FrameBytes &into) {
    const uint8_t n = r.byte();
    r.bytes(n, into);
}

// std::visit picks the overload for the type held by the message, so a message type added to the
// variant without an overload here does not compile.
struct Encoder {
    // A reference, so that the bytes land in the Writer whose length encode() asks for afterwards.
    Writer &w;
    // num() takes its width from the member's type, while decode() spells the width out. Changing
    // a member's type therefore changes the wire format and must be matched there. A join is 2 + 4
    // + 8 + 8 = 22 bytes.
    void operator()(const Join &m) {
        head(Type::kJoin);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.mono_us);
    }
    void operator()(const JoinAck &m) {
        head(Type::kJoinAck);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.epoch);
        w.num(m.heartbeat_ms);
        w.num(m.timeout_ms);
        w.num(m.mono_us);
        w.byte(static_cast<uint8_t>(m.clock));
        w.num(m.sim_now_us);
        w.num(m.rng_seed);
        w.num(m.rtc_epoch_s);
    }
    void operator()(const Heartbeat &m) {
        head(Type::kHeartbeat);
        w.num(m.node_id);
        w.num(m.session);
    }
    void operator()(const HeartbeatAck &m) {
        head(Type::kHeartbeatAck);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.epoch);
    }
    void operator()(const NotJoined &m) {
        head(Type::kNotJoined);
        w.num(m.node_id);
        w.num(m.session);
    }
    void operator()(const Leave &m) {
        head(Type::kLeave);
        w.num(m.node_id);
        w.num(m.session);
    }
    void operator()(const Wait &m) {
        head(Type::kWait);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.until_us);
    }
    void operator()(const Wake &m) {
        head(Type::kWake);
        w.num(m.node_id);
        w.num(m.session);
    }
    void operator()(const Grant &m) {
        head(Type::kGrant);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.now_us);
    }
    // The age and the absolute time both travel, so a receiver that does not share the sender's
    // clock still has the age to go by.
    void operator()(const RadioState &m) {
        head(Type::kRadioState);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.age_us);
        w.num(m.mono_us);
        w.byte(static_cast<uint8_t>(m.report.mode));
        w.num(m.report.tx_power_dbm);
        putConfig(w, m.report.cfg);
    }
    void operator()(const TxStart &m) {
        head(Type::kTxStart);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.seq);
        w.num(m.age_us);
        w.num(m.start_mono_us);
        w.num(m.airtime_us);
        w.num(m.tx_power_dbm);
        putConfig(w, m.cfg);
        putPayload(w, m.payload);
    }
    void operator()(const TxAbort &m) {
        head(Type::kTxAbort);
        w.num(m.node_id);
        w.num(m.session);
        w.num(m.seq);
        w.num(m.age_us);
    }
    // Unlike a grant or an acknowledgement, a frame carries no session, so EtherLink passes it on
    // without comparing one. The same holds for its spoil and end messages, which refer to it by
    // frame_id.
    void operator()(const Frame &m) {
        head(Type::kFrame);
        w.num(m.frame_id);
        w.num(m.tx_node);
        w.num(m.age_us);
        w.num(m.start_mono_us);
        w.num(m.airtime_us);
        w.num(m.rssi_cdbm);
        w.num(m.snr_cdb);
        w.byte(m.decodable ? 1 : 0);
        w.byte(static_cast<uint8_t>(m.spoil));
        putConfig(w, m.cfg);
        putPayload(w, m.payload);
    }
    void operator()(const FrameSpoil &m) {
        head(Type::kFrameSpoil);
        w.num(m.frame_id);
        w.byte(static_cast<uint8_t>(m.spoil));
        w.byte(m.cut ? 1 : 0);
        w.num(m.cut_age_us);
    }
    void operator()(const FrameEnd &m) {
        head(Type::kFrameEnd);
        w.num(m.frame_id);
        w.byte(static_cast<uint8_t>(m.spoil));
        w.num(m.snr_cdb);
    }
    void operator()(const StatsRequest &m) {
        head(Type::kStatsRequest);
        w.num(m.cookie);
    }
    void operator()(const Stats &m) {
        head(Type::kStats);
        w.num(m.cookie);
        w.num(m.stations);
        w.num(m.datagrams);
        w.num(m.malformed);
        w.num(m.frames);
        w.num(m.deliveries);
    }
    // Must come first in every overload, since decode() looks at these two bytes before it reads
    // any field.
    void head(Type t) {
        w.byte(kVersion);
        w.byte(static_cast<uint8_t>(t));
    }
};

// Accepts only 0 and 1; a 2 returns false and fails the message.
bool getBool(Reader &r) {
    const uint8_t v = r.byte();
    if (v > 1) r.fail();
    return v == 1;
}

}  // namespace

// Returns the number of bytes to send, or 0 if the message does not fit, in which case buf may
// hold a partial message. EtherLink::send() drops the message on 0.
size_t encode(const Message &message, uint8_t *buf, size_t capacity) {
    Writer w(buf, capacity);
    std::visit(Encoder{w}, message);
    return w.length();
}

std::optional<Message> decode(const uint8_t *data, size_t len) {
    // The length test comes first, so the version and type bytes are read only if they exist.
    // Another version is refused before its fields could be misread.
    if (len < 2 || data[0] != kVersion) return std::nullopt;
    Reader r(data + 2, len - 2);
    Message m;
    // A type byte that matches no case ends in the default branch and is refused.
    switch (static_cast<Type>(data[1])) {
        case Type::kJoin: {
            Join j;
            j.node_id = r.num<int32_t>();
            j.session = r.num<uint64_t>();
            j.mono_us = r.num<uint64_t>();
            m = j;
            break;
        }
        case Type::kJoinAck: {
            JoinAck j;
            j.node_id = r.num<int32_t>();
            j.session = r.num<uint64_t>();
            j.epoch = r.num<uint64_t>();
            j.heartbeat_ms = r.num<uint16_t>();
            j.timeout_ms = r.num<uint32_t>();
            j.mono_us = r.num<uint64_t>();
            const uint8_t clock = r.byte();
            if (clock > static_cast<uint8_t>(ClockMode::kVirtual)) r.fail();
            // The cast happens even after a failed range check; that is harmless because the
            // message is then discarded at the end.
            j.clock = static_cast<ClockMode>(clock);
            j.sim_now_us = r.num<uint64_t>();
            j.rng_seed = r.num<uint64_t>();
            j.rtc_epoch_s = r.num<int64_t>();
            m = j;
            break;
        }
        case Type::kHeartbeat: {
            Heartbeat h;
            h.node_id = r.num<int32_t>();
            h.session = r.num<uint64_t>();
            m = h;
            break;
        }
        case Type::kHeartbeatAck: {
            HeartbeatAck h;
            h.node_id = r.num<int32_t>();
            h.session = r.num<uint64_t>();
            h.epoch = r.num<uint64_t>();
            m = h;
            break;
        }
        case Type::kNotJoined: {
            NotJoined n;
            n.node_id = r.num<int32_t>();
            n.session = r.num<uint64_t>();
            m = n;
            break;
        }
        case Type::kLeave: {
            Leave l;
            l.node_id = r.num<int32_t>();
            l.session = r.num<uint64_t>();
            m = l;
            break;
        }
        case Type::kWait: {
            Wait w;
            w.node_id = r.num<int32_t>();
            w.session = r.num<uint64_t>();
            w.until_us = r.num<uint64_t>();
            m = w;
            break;
        }
        case Type::kWake: {
            Wake w;
            w.node_id = r.num<int32_t>();
            w.session = r.num<uint64_t>();
            m = w;
            break;
        }
        case Type::kGrant: {
            Grant g;
            g.node_id = r.num<int32_t>();
            g.session = r.num<uint64_t>();
            g.now_us = r.num<uint64_t>();
            m = g;
            break;
        }
        case Type::kRadioState: {
            RadioState s;
            s.node_id = r.num<int32_t>();
            s.session = r.num<uint64_t>();
            s.age_us = r.num<uint32_t>();
            s.mono_us = r.num<uint64_t>();
            // Checked as a raw byte before it becomes an AirMode, with kTx as the highest value
            // accepted.
            const uint8_t mode = r.byte();
            if (mode > static_cast<uint8_t>(AirMode::kTx)) r.fail();
            s.report.mode = static_cast<AirMode>(mode);
            s.report.tx_power_dbm = r.num<int8_t>();
            s.report.cfg = getConfig(r);
            m = s;
            break;
        }
        case Type::kTxStart: {
            TxStart t;
            t.node_id = r.num<int32_t>();
            t.session = r.num<uint64_t>();
            t.seq = r.num<uint32_t>();
            t.age_us = r.num<uint32_t>();
            t.start_mono_us = r.num<uint64_t>();
            t.airtime_us = r.num<uint32_t>();
            t.tx_power_dbm = r.num<int8_t>();
            t.cfg = getConfig(r);
            // The payload comes last, so its count must match the rest exactly: a count of 10 with
            // 12 bytes left leaves 2 unread, and good() refuses the datagram.
            getPayload(r, t.payload);
            m = std::move(t);
            break;
        }
        case Type::kTxAbort: {
            TxAbort t;
            t.node_id = r.num<int32_t>();
            t.session = r.num<uint64_t>();
            t.seq = r.num<uint32_t>();
            t.age_us = r.num<uint32_t>();
            m = t;
            break;
        }
        case Type::kFrame: {
            Frame f;
            f.frame_id = r.num<uint64_t>();
            f.tx_node = r.num<int32_t>();
            f.age_us = r.num<uint32_t>();
            f.start_mono_us = r.num<uint64_t>();
            f.airtime_us = r.num<uint32_t>();
            f.rssi_cdbm = r.num<int16_t>();
            f.snr_cdb = r.num<int16_t>();
            f.decodable = getBool(r);
            f.spoil = getSpoil(r);
            f.cfg = getConfig(r);
            getPayload(r, f.payload);
            m = std::move(f);
            break;
        }
        case Type::kFrameSpoil: {
            FrameSpoil f;
            f.frame_id = r.num<uint64_t>();
            f.spoil = getSpoil(r);
            f.cut = getBool(r);
            f.cut_age_us = r.num<uint32_t>();
            m = f;
            break;
        }
        case Type::kFrameEnd: {
            FrameEnd f;
            f.frame_id = r.num<uint64_t>();
            f.spoil = getSpoil(r);
            f.snr_cdb = r.num<int16_t>();
            m = f;
            break;
        }
        case Type::kStatsRequest: {
            StatsRequest s;
            s.cookie = r.num<uint32_t>();
            m = s;
            break;
        }
        // Fixed size of 42 bytes: 2 for the head, two 4-byte fields and four 8-byte counters.
        case Type::kStats: {
            Stats s;
            s.cookie = r.num<uint32_t>();
            s.stations = r.num<uint32_t>();
            s.datagrams = r.num<uint64_t>();
            s.malformed = r.num<uint64_t>();
            s.frames = r.num<uint64_t>();
            s.deliveries = r.num<uint64_t>();
            m = s;
            break;
        }
        default:
            return std::nullopt;
    }
    // The one check for all cases above: until it passes, m may hold zeros from missing bytes or
    // values out of range.
    if (!r.good()) return std::nullopt;
    return m;
}

}  // namespace kivra::wire
