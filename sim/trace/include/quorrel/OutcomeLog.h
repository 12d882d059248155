// OutcomeLog: one JSON object per line for every transmission ("event": "tx") followed by one
// for each receiver in range ("event": "rx"), written as the medium decides them. Times are µs
// of CLOCK_MONOTONIC, the clock stations and the ether share, so tools can line the log up with
// other records of the run; figures have fixed precision and the lines come in the medium's
// decision order, so the same run gives the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "quorrel/Medium.h"

namespace quorrel {

class OutcomeLog final : public DecisionObserver {
  public:
    static std::unique_ptr<OutcomeLog> open(const std::string &path, std::string *error);
    // Writes to a stream the caller keeps open (tests).
    explicit OutcomeLog(FILE *stream) : _file(stream), _owned(false) {}
    ~OutcomeLog() override;

    void decided(const Decision &decision) override;
    static std::string txLine(const Decision &decision);
    static std::string rxLine(const Decision &decision, const Reception &reception);

  private:
    OutcomeLog(FILE *file, bool owned) : _file(file), _owned(owned) {}
    FILE *_file;
    bool _owned;
};

}  // namespace quorrel
