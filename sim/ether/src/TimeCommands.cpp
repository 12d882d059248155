/*
 * Registers the control commands that show and steer the ether's clock. Each handler that changes
 * time first checks that the server runs in virtual time, then calls the server, then answers with
 * the same state object that "time" returns. Errors leave a handler as ControlError before the
 * server is touched.
 */
#include "quorrel/TimeCommands.h"

#include <cmath>
#include <string>

#include "quorrel/EtherControl.h"
#include "quorrel/EtherServer.h"

namespace quorrel {

namespace {

using Json = EtherControl::Json;

// Rounds to the nearest microsecond: 1.5 gives 1500000. The upper bound keeps the product at 1e18
// at most, which fits a signed 64-bit integer and leaves room for go to add now_us.
uint64_t toMicros(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12)
        throw ControlError("a time must be a number of seconds from 0 to 1e12");
    return uint64_t(std::llround(seconds * 1e6));
}

// Mirrors the speed command, which stores "max" as 0.
Json speedValue(double speed) {
    return speed > 0 ? Json(speed) : Json("max");
}

}  // namespace

// The handlers hold the server by reference, so it must outlive their use by control; the two
// helper lambdas are copied into them.
void addTimeCommands(EtherControl &control, EtherServer &server) {
    // The state after a command; a command asked of a running server takes effect before the
    // server moves time again.
    auto state = [&server](uint64_t now_us) {
        Json a;
        a["clock"] = server.virtualTime() ? "virtual" : "real";
        // This is the moment the command was given, so go and until answer with the time they
        // start from, not their target.
        a["now_us"] = now_us;
        a["now_s"] = double(now_us) / 1e6;
        if (server.virtualTime()) {
            a["paused"] = server.paused();
            a["speed"] = speedValue(server.speed());
        }
        return a;
    };
    auto needVirtual = [&server](const char *cmd) {
        if (!server.virtualTime())
            throw ControlError(std::string(cmd) + " needs the ether to run with --clock virtual");
    };
    control.add("time", "", [state](const Json &, uint64_t now_us) { return state(now_us); });
    control.add("pause", "", [&server, state, needVirtual](const Json &, uint64_t now_us) {
        needVirtual("pause");
        server.pause();
        return state(now_us);
    });
    control.add("resume", "", [&server, state, needVirtual](const Json &, uint64_t now_us) {
        needVirtual("resume");
        server.resume();
        return state(now_us);
    });
    control.add("step", "", [&server, state, needVirtual](const Json &, uint64_t now_us) {
        needVirtual("step");
        server.step();
        return state(now_us);
    });
    control.add("go", "seconds", [&server, state, needVirtual](const Json &r, uint64_t now_us) {
        needVirtual("go");
        // Relative to the command's moment: at 2 s, go 3 runs until 5 s, while until 3 runs until
        // 3 s.
        server.runUntil(now_us + toMicros(EtherControl::number(r, "seconds")));
        return state(now_us);
    });
    control.add("until", "t_s", [&server, state, needVirtual](const Json &r, uint64_t now_us) {
        needVirtual("until");
        const uint64_t t = toMicros(EtherControl::number(r, "t_s"));
        if (t < now_us) throw ControlError("that moment has passed");
        server.runUntil(t);
        return state(now_us);
    });
    control.add("speed", "speed (\"max\" or times real time)",
                [&server, state, needVirtual](const Json &r, uint64_t now_us) {
                    needVirtual("speed");
                    const auto it = r.find("speed");
                    // A missing speed or any string other than "max" goes on to number().
                    if (it != r.end() && it->is_string() && it->get<std::string>() == "max") {
                        server.setSpeed(0);
                    } else {
                        const double x = EtherControl::number(r, "speed");
                        // Written as !(x > 0) so that NaN is refused along with zero and negative
                        // values.
                        if (!(x > 0) || !std::isfinite(x))
                            throw ControlError("speed must be \"max\" or a positive number");
                        server.setSpeed(x);
                    }
                    return state(now_us);
                });
}

}  // namespace quorrel
