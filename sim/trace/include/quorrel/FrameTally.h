// FrameTally: the last frame number each node sent, so that the counter report can point into
// the outcome log and the capture. Sees every decision, on the medium's thread.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "quorrel/Medium.h"

namespace quorrel {

class FrameTally final : public DecisionObserver {
  public:
    void decided(const Decision &decision) override { _last[decision.tx.node] = decision.tx.id; }
    // 0: the node sent nothing (frame numbers start at 1).
    uint64_t lastFrame(int node) const {
        const auto it = _last.find(node);
        return it == _last.end() ? 0 : it->second;
    }

  private:
    std::unordered_map<int, uint64_t> _last;
};

}  // namespace quorrel
