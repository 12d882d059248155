// Who gets real-time priority: a station's thread only when KIVRA_REALTIME asks for it, the
// ether's by default unless KIVRA_REALTIME declines it.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <thread>

#include "kivra/MonoClock.h"

namespace {

// The policy a fresh thread ends up with after tuneTimingThread(), under that environment.
int policyAfterTuning(const char *env, bool realtime_by_default) {
    if (env != nullptr)
        setenv("KIVRA_REALTIME", env, 1);
    else
        unsetenv("KIVRA_REALTIME");
    int policy = -1;
    std::thread t([&] {
        kivra::tuneTimingThread(realtime_by_default);
        policy = sched_getscheduler(0);
    });
    t.join();
    unsetenv("KIVRA_REALTIME");
    return policy;
}

bool realtimePermitted() {
    return policyAfterTuning("1", false) == SCHED_FIFO;
}

TEST(TimingThread, RealTimePriorityOnlyWhereAskedFor) {
    const struct {
        const char *env;
        bool by_default;
        bool realtime;
    } cases[] = {
        {nullptr, false, false},  // a station, nothing said
        {"", false, false},      {"0", false, false}, {"1", false, true},  // a station that asks
        {nullptr, true, true},  // the ether, nothing said
        {"0", true, false},     // the ether, declined
        {"1", true, true},
    };
    const bool permitted = realtimePermitted();
    for (const auto &c : cases) {
        const char *shown = c.env != nullptr ? c.env : "(unset)";
        const int policy = policyAfterTuning(c.env, c.by_default);
        if (!c.realtime) {
            EXPECT_EQ(policy, SCHED_OTHER) << shown << " default " << c.by_default;
        } else if (permitted) {
            EXPECT_EQ(policy, SCHED_FIFO) << shown << " default " << c.by_default;
        }
    }
    if (!permitted) GTEST_SKIP() << "no permission for real-time priority here";
}

}  // namespace
