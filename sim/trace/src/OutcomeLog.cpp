/*
 * Turns each decided transmission into JSON lines, one for the transmission and one for each
 * reception the level admits, and writes them from a thread of its own. decided() filters and
 * copies on the caller's thread, queues the entry under _mu and wakes writer(). writer() takes the
 * whole queue at once, formats and writes it without the lock, then reports progress. _handed and
 * _written both count decisions, and flush() waits for the second to catch up with the first.
 */
#include "quorrel/OutcomeLog.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "quorrel/LoraPhy.h"
#include "quorrel/MeshFrame.h"

namespace quorrel {

namespace {

// Two decimals, never "-0.00", never a non-number (JSON has none).
std::string fixed2(double v) {
    if (!std::isfinite(v)) return "null";
    char b[40];
    std::snprintf(b, sizeof b, "%.2f", v);
    // A value such as -0.004 rounds to this text.
    if (std::strcmp(b, "-0.00") == 0) return "0.00";
    return b;
}

}  // namespace

// On failure *error is written without a null check, so the caller has to supply it. The log
// returned owns its file and closes it on destruction.
std::unique_ptr<OutcomeLog> OutcomeLog::open(const std::string &path, Level level,
                                             std::string *error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<OutcomeLog>(new OutcomeLog(f, true, level));
}

// A stream passed in from outside is borrowed: the destructor leaves it open.
OutcomeLog::OutcomeLog(FILE *stream, Level level) : OutcomeLog(stream, false, level) {}

// The thread may enter writer() before this constructor returns, so every member that writer()
// uses has to be declared, and so initialised, ahead of _thread.
OutcomeLog::OutcomeLog(FILE *file, bool owned, Level level)
    : _file(file), _owned(owned), _level(level), _thread([this] { writer(); }) {}

OutcomeLog::~OutcomeLog() {
    {
        // Setting _stop under the mutex keeps writer() from testing its condition and then missing
        // the wake-up just before it sleeps.
        std::lock_guard<std::mutex> lock(_mu);
        _stop = true;
    }
    _wake.notify_one();
    // Joining first matters twice: entries still queued get written, and the file is not closed
    // under the thread that writes to it.
    _thread.join();
    if (_owned) std::fclose(_file);
}

// Matches the exact, case-sensitive names from levelName(). *level keeps its value when nothing
// matches.
bool OutcomeLog::parseLevel(const std::string &text, Level *level) {
    for (Level l : {Level::kAll, Level::kHeard, Level::kTx}) {
        if (text == levelName(l)) {
            *level = l;
            return true;
        }
    }
    return false;
}

const char *OutcomeLog::levelName(Level level) {
    switch (level) {
        case Level::kAll:
            return "all";
        case Level::kHeard:
            return "heard";
        default:
            return "tx";
    }
}

bool OutcomeLog::writes(Level level, const Transmission &tx, const Reception &r) {
    switch (level) {
        case Level::kAll:
            return true;
        case Level::kHeard:
            // A receiver that was also sending, say, is reported so, but it would not have
            // heard the frame anyway when the frame was under its floor.
            return r.outcome != Outcome::kBelowSensitivity &&
                   !(std::isfinite(r.snr_db) && r.snr_db < kivra::snrFloorDb(tx.cfg.sf));
        // At the tx level no reception gets a line, though decided() still counts it.
        default:
            return false;
    }
}

std::string OutcomeLog::txLine(const Transmission &t, double tx_power_dbm, size_t receivers,
                               const MeshFrame &frame) {
    // Only numbers go through the fixed buffer; the decoded frame members, whose length varies,
    // are appended as a string.
    char b[512];
    std::snprintf(
        b, sizeof b,
        "{\"event\":\"tx\",\"frame\":%llu,\"node\":%d,\"seq\":%u,\"start_us\":%llu,"
        "\"end_us\":%llu,\"airtime_us\":%llu,\"freq_hz\":%u,\"bw_hz\":%.0f,\"sf\":%u,"
        "\"cr\":%u,\"sync_word\":%u,\"power_dbm\":%s,\"len\":%zu,\"receivers\":%zu",
        static_cast<unsigned long long>(t.id), t.node, t.seq,
        static_cast<unsigned long long>(t.start_us), static_cast<unsigned long long>(t.end_us),
        static_cast<unsigned long long>(t.end_us - t.start_us), t.cfg.freq_hz, t.cfg.bandwidthHz(),
        unsigned(t.cfg.sf), unsigned(t.cfg.cr), unsigned(t.cfg.sync_word),
        fixed2(tx_power_dbm).c_str(), t.payload.size(), receivers);
    // The members arrive without enclosing braces, so the comma and the closing brace are added
    // here. With no members the comma is dropped too, as a trailing one would break the JSON.
    const std::string members = frame.jsonMembers();
    return std::string(b) + (members.empty() ? "" : ",") + members + "}";
}

// The frame number is what ties this line to its transmission's line.
std::string OutcomeLog::rxLine(const Transmission &t, const Reception &r) {
    char b[512];
    std::snprintf(b, sizeof b,
                  "{\"event\":\"rx\",\"frame\":%llu,\"tx_node\":%d,\"seq\":%u,\"rx_node\":%d,"
                  "\"start_us\":%llu,\"end_us\":%llu,\"rssi_dbm\":%s,\"snr_db\":%s,"
                  "\"sinr_db\":%s,\"outcome\":\"%s\"}",
                  static_cast<unsigned long long>(t.id), t.node, t.seq, r.rx_node,
                  static_cast<unsigned long long>(t.start_us),
                  static_cast<unsigned long long>(t.end_us), fixed2(r.rssi_dbm).c_str(),
                  fixed2(r.snr_db).c_str(), fixed2(r.sinr_db).c_str(), outcomeName(r.outcome));
    return b;
}

void OutcomeLog::decided(const Decision &d) {
    // Only what will be written is copied; the counts take every reception.
    Entry e;
    e.decision.tx = d.tx;
    e.decision.tx_power_dbm = d.tx_power_dbm;
    e.receivers = d.receptions.size();
    size_t written = 0;
    // Counting before copying gives the exact size to reserve, and both passes run before the lock
    // is taken.
    for (const Reception &r : d.receptions) written += writes(_level, d.tx, r) ? 1 : 0;
    e.decision.receptions.reserve(written);
    for (const Reception &r : d.receptions) {
        if (writes(_level, d.tx, r)) e.decision.receptions.push_back(r);
    }
    {
        // Counters and queue change under one lock, so counts() sees whole decisions, including
        // those not yet written.
        std::lock_guard<std::mutex> lock(_mu);
        ++_counts.tx;
        _counts.rx += d.receptions.size();
        _counts.rx_written += written;
        for (const Reception &r : d.receptions) ++_counts.rx_by_outcome[size_t(r.outcome)];
        _pending.push_back(std::move(e));
        ++_handed;
    }
    _wake.notify_one();
}

void OutcomeLog::flush() {
    std::unique_lock<std::mutex> lock(_mu);
    // The target is fixed on entry, so decisions handed over later do not prolong the wait. With
    // 10 handed and 7 written, it waits for those 3.
    const uint64_t target = _handed;
    _idle.wait(lock, [&] { return _written >= target; });
}

OutcomeLog::Counts OutcomeLog::counts() const {
    std::lock_guard<std::mutex> lock(_mu);
    return _counts;
}

void OutcomeLog::writer() {
    std::vector<Entry> batch;
    std::string text;
    std::unique_lock<std::mutex> lock(_mu);
    for (;;) {
        _wake.wait(lock, [&] { return _stop || !_pending.empty(); });
        // Stopping alone does not end the loop; the queue must be empty as well, so late entries
        // are still written.
        if (_pending.empty()) break;  // and stopping
        // The swap leaves an empty queue behind, and releasing the lock lets decided() carry on
        // during formatting and file output.
        batch.swap(_pending);
        lock.unlock();
        text.clear();
        for (const Entry &e : batch) {
            const Transmission &tx = e.decision.tx;
            text += txLine(tx, e.decision.tx_power_dbm, e.receivers, MeshFrame::decode(tx.payload));
            text += '\n';
            for (const Reception &r : e.decision.receptions) {
                text += rxLine(tx, r);
                text += '\n';
            }
        }
        std::fwrite(text.data(), 1, text.size(), _file);
        std::fflush(_file);
        // Read before the batch is cleared. _written moves only after the fflush above, so flush()
        // cannot return ahead of the output it waits for.
        const uint64_t done = batch.size();
        batch.clear();
        lock.lock();
        _written += done;
        _idle.notify_all();
    }
}

}  // namespace quorrel
