// fuzz_topology: arbitrary text as a topology file. The loader must answer with a topology or
// an error that names a line within the text, never crash; a topology it accepts must build a
// link table whose every link is a finite power above the floor.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>

#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const quorrel::TopologyResult r = quorrel::parseTopology(text, "fuzz.toml");
    if (const auto *e = std::get_if<quorrel::TopologyError>(&r)) {
        const int lines = 1 + int(std::count(text.begin(), text.end(), '\n'));
        if (e->message.empty() || e->line < 0 || e->line > lines + 1) std::abort();
        return 0;
    }
    const quorrel::Topology &t = std::get<quorrel::Topology>(r);
    if (t.nodes.empty()) std::abort();
    if (t.nodes.size() > 300) return 0;  // the link table is quadratic in a small world
    const quorrel::TopologyLinks links(t, size);
    std::vector<quorrel::Reach> out;
    for (const quorrel::NodeSpec &n : t.nodes) {
        out.clear();
        const double p = links.txPowerDbm(n.id, 22);
        if (!(p <= 22)) std::abort();
        for (const uint32_t f : {150000000u, 869618000u}) {
            links.reach(n.id, p, f, 7812.5, out);
            links.reach(n.id, p, f, 500000, out);
        }
        for (const quorrel::Reach &r : out) {
            if (!std::isfinite(r.rx_power_dbm) ||
                r.rx_power_dbm < t.medium.min_rx_power_dbm.value_or(-1000) || r.rx_node == n.id ||
                !links.knows(r.rx_node))
                std::abort();
        }
        if (!std::isfinite(links.noiseFloorDbm(n.id, 125000))) std::abort();
    }
    std::ostringstream sink;
    links.describe(sink, 869618000, 62500);
    return 0;
}
