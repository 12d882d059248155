// Topology files, path-loss models, link shadowing and the link table built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "quorrel/LinkShadowing.h"
#include "quorrel/PathLoss.h"
#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

namespace {

using namespace quorrel;

// Parses text that a test expects to be valid. A parse error is recorded as a non-fatal failure
// and an empty Topology comes back, so the calling test runs on; assert the number of nodes before
// indexing, as ReadsEveryPart does.
Topology parsed(const std::string &text) {
    TopologyResult r = parseTopology(text, "t.toml");
    if (const auto *e = std::get_if<TopologyError>(&r)) ADD_FAILURE() << e->text();
    return std::holds_alternative<Topology>(r) ? std::get<Topology>(r) : Topology{};
}

TEST(TopologyLoader, ReadsEveryPart) {
    const Topology t = parsed(R"(
[medium]
noise_figure_db = 7
capture_threshold_db = 1
preamble_lock_symbols = 6
isolation = "croce"
min_rx_power_dbm = -150

[propagation]
model = "log-distance"
d0_m = 1000
pl_d0_db = 128.95
exponent = 2.32
sigma_db = 7.8

[[node]]
id = 1
x_m = 0
y_m = 10.5
z_m = 2
antenna_gain_dbi = 2.15
max_tx_power_dbm = 14

[[node]]
id = -7
x_m = 100
y_m = 0
noise_figure_db = 3

[[link]]
from = 1
to = -7
path_loss_db = 90
both_ways = true
)");
    EXPECT_DOUBLE_EQ(t.medium.noise_figure_db, 7);
    EXPECT_DOUBLE_EQ(t.medium.capture_threshold_db, 1);
    EXPECT_EQ(t.medium.lock_symbols, 6u);
    EXPECT_TRUE(t.medium.croce_isolation);
    EXPECT_EQ(t.medium.min_rx_power_dbm, std::optional<double>(-150));
    EXPECT_EQ(t.propagation.kind, PropagationKind::kLogDistance);
    EXPECT_DOUBLE_EQ(t.propagation.d0_m, 1000);
    EXPECT_DOUBLE_EQ(t.propagation.pl_d0_db, 128.95);
    EXPECT_DOUBLE_EQ(t.propagation.exponent, 2.32);
    EXPECT_DOUBLE_EQ(t.propagation.sigma_db, 7.8);
    ASSERT_EQ(t.nodes.size(), 2u);
    EXPECT_EQ(t.nodes[0].id, 1);
    EXPECT_EQ(t.nodes[0].line, 16);
    EXPECT_DOUBLE_EQ(t.nodes[0].y_m, 10.5);
    EXPECT_DOUBLE_EQ(t.nodes[0].z_m, 2);
    EXPECT_DOUBLE_EQ(t.nodes[0].antenna_gain_dbi, 2.15);
    EXPECT_EQ(t.nodes[0].max_tx_power_dbm, std::optional<double>(14));
    EXPECT_EQ(t.nodes[1].id, -7);
    EXPECT_DOUBLE_EQ(t.nodes[1].z_m, 0);
    EXPECT_FALSE(t.nodes[1].max_tx_power_dbm.has_value());
    EXPECT_EQ(t.nodes[1].noise_figure_db, std::optional<double>(3));
    // The file has one [[link]], but both_ways = true makes two directed entries of it. The second
    // is the reverse, -7 -> 1, with the same 90 dB.
    ASSERT_EQ(t.links.size(), 2u);
    EXPECT_EQ(t.links[1].from, -7);
    EXPECT_EQ(t.links[1].to, 1);
    EXPECT_EQ(t.links[1].path_loss_db, std::optional<double>(90));
}

TEST(TopologyLoader, CommentsMayHoldAnyText) {
    // The comments hold UTF-8 text, a lone double quote and three single quotes. A reader that
    // took the lone quote for the start of a string would lose the [[node]] header on the next
    // line.
    const Topology t = parsed(
        "# Z\xc3\xbc"
        "rich, \xce\xa1\xce\xb1 \"quoted\n[[node]]  # caf\xc3\xa9\n"
        "id = 1\nx_m = 0\ny_m = 0 # '''\n");
    EXPECT_EQ(t.nodes.size(), 1u);
}

TEST(TopologyLoader, DefaultsAreThePublishedLogDistanceSet) {
    const Topology t = parsed("[[node]]\nid = 1\nlat_deg = 51.5\nlon_deg = -0.1\n");
    EXPECT_EQ(t.propagation.kind, PropagationKind::kLogDistance);
    EXPECT_DOUBLE_EQ(t.propagation.d0_m, 40);
    EXPECT_DOUBLE_EQ(t.propagation.pl_d0_db, 127.41);
    EXPECT_DOUBLE_EQ(t.propagation.exponent, 2.08);
    EXPECT_DOUBLE_EQ(t.propagation.sigma_db, 3.57);
    EXPECT_DOUBLE_EQ(t.medium.noise_figure_db, 6);
    EXPECT_DOUBLE_EQ(t.medium.capture_threshold_db, 6);
    EXPECT_EQ(t.medium.lock_symbols, 5u);
    EXPECT_FALSE(t.medium.croce_isolation);
    EXPECT_DOUBLE_EQ(t.medium.cutoff_below_noise_db, 30);
    EXPECT_FALSE(t.medium.min_rx_power_dbm.has_value());
    EXPECT_TRUE(t.nodes[0].geographic);
    const Topology fs = parsed(
        "[propagation]\nmodel = \"free-space\"\n[[node]]\nid = 1\nx_m = 0\n"
        "y_m = 0\n");
    EXPECT_DOUBLE_EQ(fs.propagation.sigma_db, 0);  // shadowing only when asked for
}

TEST(TopologyLoader, BadFilesNameTheLineAndTheProblem) {
    const std::string node1 = "[[node]]\nid = 1\nx_m = 0\ny_m = 0\n";
    const std::string node2 = "[[node]]\nid = 2\nx_m = 5\ny_m = 0\n";
    const struct {
        const char *name;
        std::string text;
        int line;
        const char *says;
    } cases[] = {
        {"TOML syntax", node1 + "x_m = = 3\n", 5, ""},
        {"unknown top-level key", "seed = 3\n" + node1, 1, "unknown key 'seed'"},
        {"unknown node key", node1 + "gain_dbi = 3\n", 5, "unknown key 'gain_dbi' in [[node]]"},
        {"typo in [medium]", "[medium]\nnoise_figur_db = 5\n" + node1, 2, "noise_figur_db"},
        {"no nodes", "[medium]\n", 0, "no [[node]]"},
        {"node without id", "[[node]]\nx_m = 0\ny_m = 0\n", 1, "without an id"},
        {"id is not an integer", "[[node]]\nid = 1.5\nx_m = 0\ny_m = 0\n", 2, "integer"},
        {"id beyond 32 bits", "[[node]]\nid = 4294967296\nx_m = 0\ny_m = 0\n", 2, "between"},
        {"duplicate node", node1 + node1, 5, "defined twice (first on line 1)"},
        {"no position", "[[node]]\nid = 1\n", 1, "no position"},
        {"half a position", "[[node]]\nid = 1\nx_m = 0\n", 1, "both x_m and y_m"},
        {"two kinds of position", node1 + "lat_deg = 3\n", 1, "both x_m"},
        {"mixed kinds across nodes", node1 + "[[node]]\nid = 2\nlat_deg = 1\nlon_deg = 2\n", 5,
         "same kind of position"},
        {"latitude out of range", "[[node]]\nid = 1\nlat_deg = 91\nlon_deg = 0\n", 3, "between"},
        {"coordinate is text", "[[node]]\nid = 1\nx_m = \"0\"\ny_m = 0\n", 3, "must be a number"},
        {"coordinate is infinite", "[[node]]\nid = 1\nx_m = inf\ny_m = 0\n", 3, "between"},
        {"gain out of range", node1 + "antenna_gain_dbi = 80\n", 5, "antenna_gain_dbi"},
        {"unknown model", "[propagation]\nmodel = \"hata\"\n" + node1, 2, "\"log-distance\""},
        {"negative exponent", "[propagation]\nexponent = -2\n" + node1, 2, "exponent"},
        {"zero d0", "[propagation]\nd0_m = 0\n" + node1, 2, "d0_m"},
        {"fixed without a loss", "[propagation]\nmodel = \"fixed\"\n" + node1, 1, "path_loss_db"},
        {"log-distance parameter on free space",
         "[propagation]\nmodel = \"free-space\"\nexponent = 2\n" + node1, 3, "log-distance"},
        {"isolation name", "[medium]\nisolation = \"ideal\"\n" + node1, 2, "\"croce\""},
        {"lock symbols negative", "[medium]\npreamble_lock_symbols = -1\n" + node1, 2, "between"},
        {"medium is not a table", "medium = 3\n" + node1, 1, "must be a table"},
        {"node is not an array", "[node]\nid = 1\n", 1, "[[node]]"},
        {"link to an unknown node", node1 + node2 + "[[link]]\nfrom = 1\nto = 3\nblocked = true\n",
         9, "node 3, which is not defined"},
        {"link to itself", node1 + "[[link]]\nfrom = 1\nto = 1\nblocked = true\n", 5, "itself"},
        {"link without an override", node1 + node2 + "[[link]]\nfrom = 1\nto = 2\n", 9,
         "overrides nothing"},
        {"link with both overrides",
         node1 + node2 + "[[link]]\nfrom = 1\nto = 2\nblocked = true\npath_loss_db = 3\n", 9,
         "both"},
        {"negative loss", node1 + node2 + "[[link]]\nfrom = 1\nto = 2\npath_loss_db = -3\n", 12,
         "between"},
        {"non-ASCII outside a comment", node1 + "\xce\xa1 = 1\n", 5, "non-ASCII"},
        {"non-ASCII in a string",
         "[propagation]\nmodel = \"fr\xc3\xa9"
         "e\"\n" +
             node1,
         2, "non-ASCII"},
        {"same link twice",
         node1 + node2 + "[[link]]\nfrom = 1\nto = 2\nblocked = true\n" +
             "[[link]]\nfrom = 2\nto = 1\nblocked = true\nboth_ways = true\n",
         13, "already overridden on line 9"},
    };
    for (const auto &c : cases) {
        const TopologyResult r = parseTopology(c.text, "bad.toml");
        const auto *e = std::get_if<TopologyError>(&r);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->line, c.line) << c.name << ": " << e->text();
        EXPECT_NE(e->message.find(c.says), std::string::npos) << c.name << ": " << e->text();
        EXPECT_EQ(e->text().rfind("bad.toml:", 0), 0u) << c.name;
    }
    const TopologyResult missing = loadTopology("/nonexistent/world.toml");
    ASSERT_TRUE(std::holds_alternative<TopologyError>(missing));
    EXPECT_EQ(std::get<TopologyError>(missing).text(), "/nonexistent/world.toml: cannot be read");
}

TEST(PathLoss, PublishedFormulas) {
    const LogDistancePathLoss ld(40, 127.41, 2.08);
    const FreeSpacePathLoss fs;
    const FixedPathLoss fixed(111);
    const struct {
        const char *name;
        const PathLossModel &model;
        double distance_m, freq_hz, loss_db;
    } cases[] = {
        {"log-distance at d0", ld, 40, 868e6, 127.41},
        {"log-distance inside d0", ld, 3, 868e6, 127.41},
        {"log-distance at 400 m", ld, 400, 868e6, 127.41 + 20.8},
        {"log-distance at 1.5 km", ld, 1500, 868e6, 127.41 + 20.8 * std::log10(37.5)},
        {"free space at 1 km, 868 MHz", fs, 1000, 868e6, 60 + 20 * std::log10(868e6) - 147.55},
        {"free space at 10 km, 433 MHz", fs, 10000, 433e6, 80 + 20 * std::log10(433e6) - 147.55},
        {"free space closer than 1 m", fs, 0, 868e6, 20 * std::log10(868e6) - 147.55},
        {"fixed", fixed, 12345, 868e6, 111},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(c.model.lossDb(c.distance_m, c.freq_hz), c.loss_db, 1e-9) << c.name;
        // rangeM can undo lossDb only where the loss rises with distance. Inside d0 the
        // log-distance loss stays at 127.41 dB, and a fixed loss is the same everywhere, so
        // neither leads back to one distance. The fixed model is recognised by its address, as the
        // table holds references.
        if (c.distance_m > 40 && &c.model != &fixed) {
            EXPECT_NEAR(c.model.rangeM(c.loss_db, c.freq_hz), c.distance_m, 1e-6) << c.name;
        }
    }
    EXPECT_EQ(ld.rangeM(100, 868e6), 0);
    // A fixed loss sets no limit in distance: a budget of 111 dB reaches to infinity, one of 110
    // dB nowhere. Callers of rangeM must cope with an infinite result.
    EXPECT_TRUE(std::isinf(fixed.rangeM(111, 868e6)));
    EXPECT_EQ(fixed.rangeM(110, 868e6), 0);
}

// Seed, sender and receiver, in that order, fix the offset: the same seed repeats it exactly,
// while swapping the ends or changing the seed gives another value.
TEST(LinkShadowing, SeededStaticAndAsymmetric) {
    const LinkShadowing a(7, 3.57), again(7, 3.57), other(8, 3.57);
    EXPECT_EQ(a.offsetDb(1, 2), again.offsetDb(1, 2));
    EXPECT_NE(a.offsetDb(1, 2), a.offsetDb(2, 1));
    EXPECT_NE(a.offsetDb(1, 2), other.offsetDb(1, 2));
    EXPECT_EQ(LinkShadowing(7, 0).offsetDb(1, 2), 0);
    double sum = 0, sum2 = 0, worst = 0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        const double x = a.offsetDb(i, i + 1);
        sum += x;
        sum2 += x * x;
        worst = std::max(worst, std::fabs(x));
    }
    // The standard deviation is the root of the mean square less the squared mean. With 40000
    // draws the mean has a standard error of 3.57 / 200 = 0.018 dB and the deviation one near
    // 0.013 dB, so a tolerance of 0.06 leaves room for chance but catches a wrong scale.
    const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(mean, 0, 0.06);
    EXPECT_NEAR(sd, 3.57, 0.06);
    EXPECT_LE(worst, LinkShadowing::kCutSigmas * 3.57);
}

TEST(TopologyLinks, RssiIsPowerPlusGainsMinusLoss) {
    const Topology t = parsed(R"(
[propagation]
sigma_db = 0
[[node]]
id = 1
x_m = 0
y_m = 0
antenna_gain_dbi = 3
max_tx_power_dbm = 14
[[node]]
id = 2
x_m = 400
y_m = 0
antenna_gain_dbi = 2
[[node]]
id = 3
x_m = 0
y_m = 30
[[node]]
id = 4
x_m = 0
y_m = 40000
[[link]]
from = 1
to = 3
blocked = true
[[link]]
from = 3
to = 4
path_loss_db = 100
)");
    const TopologyLinks links(t, 1);
    EXPECT_DOUBLE_EQ(links.txPowerDbm(1, 22), 14);  // the node's cap
    EXPECT_DOUBLE_EQ(links.txPowerDbm(2, 30), 22);  // the chip's
    EXPECT_DOUBLE_EQ(links.txPowerDbm(2, 10), 10);
    std::vector<Reach> out;
    links.reach(1, 14, 869618000, 62500, out);
    ASSERT_EQ(out.size(), 1u);  // node 3 is blocked, node 4 too far
    EXPECT_EQ(out[0].rx_node, 2);
    // Both antenna gains count: 14 + 3 + 2 - 148.21 = -129.21 dBm. Node 4, 40 km away, would get
    // 14 + 3 - 189.81 = -172.81 dBm, far below the -150.04 dBm limit that applies at 62.5 kHz.
    EXPECT_NEAR(out[0].rx_power_dbm, 14 + 3 + 2 - (127.41 + 20.8), 1e-9);
    out.clear();
    links.reach(3, 22, 869618000, 62500, out);
    // The receivers come in the order of their ids, 1, 2 and 4, and the indices below rely on it.
    // By distance node 4 would lose about 189.8 dB and drop out, so a link with an override has to
    // be considered however far apart its ends are.
    ASSERT_EQ(out.size(), 3u);  // the override reaches 40 km away
    EXPECT_EQ(out[2].rx_node, 4);
    EXPECT_NEAR(out[2].rx_power_dbm, 22 - 100, 1e-9);
    EXPECT_NEAR(out[0].rx_power_dbm, 22 + 3 - 127.41, 1e-9);  // inside d0
    EXPECT_FALSE(links.pathLossDb(1, 3, 869618000).has_value());
    EXPECT_FALSE(links.pathLossDb(3, 1, 869618000) == std::nullopt);  // only one way blocked
    EXPECT_TRUE(links.knows(4));
    EXPECT_FALSE(links.knows(5));
    out.clear();
    links.reach(5, 22, 869618000, 62500, out);
    EXPECT_TRUE(out.empty());
    // Thermal noise is -174 dBm/Hz; 10 * log10(125000) adds 50.97 dB and the default noise figure
    // 6 dB, which gives -117.03 dBm.
    EXPECT_NEAR(links.noiseFloorDbm(2, 125000), -117.03, 0.01);
    std::ostringstream text;
    links.describe(text, 869618000, 62500);
    EXPECT_NE(text.str().find("3 -> 4: 39970.0 m, path loss 100.00 dB (override)"),
              std::string::npos)
        << text.str();
}

// Signals far under a receiver's noise are not delivered at all; how far depends on the band.
TEST(TopologyLinks, WeakSignalsStopAtTheirDistanceBelowTheNoise) {
    // A frame arrives with 22 - 171.5 = -149.5 dBm, which lies between the limits for 62.5 and 125
    // kHz, as doubling the bandwidth raises the noise by 3.01 dB. The receiver's noise figure
    // counts, so a frame from node 1 is judged with node 2's 4 dB.
    const Topology t = parsed(
        "[propagation]\nmodel = \"fixed\"\npath_loss_db = 171.5\n"
        "[[node]]\nid = 1\nx_m = 0\ny_m = 0\n"
        "[[node]]\nid = 2\nx_m = 0\ny_m = 9\nnoise_figure_db = 4\n");
    const TopologyLinks links(t, 1);
    const struct {
        int tx;
        double bw_hz;
        bool delivered;
    } cases[] = {
        {1, 62500, true},    // -149.5 dBm against a floor 30 dB under -122.04 dBm
        {1, 125000, false},  // floor -149.03 dBm
        {2, 62500, true},    // node 1's noise figure is 6 dB: floor -150.04 dBm
        {2, 125000, false},  // floor -147.03 dBm
    };
    for (const auto &c : cases) {
        std::vector<Reach> out;
        links.reach(c.tx, 22, 869618000, c.bw_hz, out);
        EXPECT_EQ(out.size(), c.delivered ? 1u : 0u) << c.tx << " at " << c.bw_hz;
    }
}

TEST(TopologyLinks, GeographicPositionsGiveStraightLineDistances) {
    // 0.01 degree of latitude at 45 degrees is 1111.4 m on the WGS 84 ellipsoid.
    const Topology t = parsed(R"(
[propagation]
sigma_db = 0
[[node]]
id = 1
lat_deg = 45.0
lon_deg = 7.0
[[node]]
id = 2
lat_deg = 45.01
lon_deg = 7.0
[[node]]
id = 3
lat_deg = 45.0
lon_deg = 7.0
alt_m = 300
)");
    const TopologyLinks links(t, 1);
    const LogDistancePathLoss ld(40, 127.41, 2.08);
    // The distance is read back out of the loss with rangeM, so ld must have the parameters the
    // topology uses by default. Frequency 0 will do, as log-distance loss does not depend on it.
    // This works only beyond d0 = 40 m, where the loss grows.
    const double d12 = ld.rangeM(*links.pathLossDb(1, 2, 869618000), 0);
    EXPECT_NEAR(d12, 1111.4, 1.0);
    EXPECT_NEAR(ld.rangeM(*links.pathLossDb(1, 3, 869618000), 0), 300, 0.01);
}

// The grid finds exactly the links that comparing every pair would find.
TEST(TopologyLinks, SpatialIndexMissesNoLink) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coord(0, 60000);
    // A set limit of -140 dBm replaces the one derived from each receiver's noise, so the pairwise
    // check below can compare with a single number.
    std::string text = "[medium]\nmin_rx_power_dbm = -140\n";
    for (int i = 0; i < 400; ++i) {
        text += "[[node]]\nid = " + std::to_string(i) + "\nx_m = " + std::to_string(coord(rng)) +
                "\ny_m = " + std::to_string(coord(rng)) + "\n";
    }
    const Topology t = parsed(text);
    const TopologyLinks links(t, 3);
    // Seed and parameters must equal what links uses: the 3 passed to it and the default 3.57 dB,
    // since the text sets no sigma. Otherwise the two sides would shadow the same link
    // differently.
    const LinkShadowing shadow(3, 3.57);
    const LogDistancePathLoss ld(40, 127.41, 2.08);
    size_t expected = 0;
    for (const NodeSpec &a : t.nodes) {
        std::vector<Reach> out;
        links.reach(a.id, 22, 869618000, 62500, out);
        size_t here = 0;
        for (const NodeSpec &b : t.nodes) {
            if (a.id == b.id) continue;
            const double d = std::hypot(a.x_m - b.x_m, a.y_m - b.y_m);
            const double rx = 22 - ld.lossDb(d, 0) - shadow.offsetDb(a.id, b.id);
            if (rx >= -140) ++here;
        }
        EXPECT_EQ(out.size(), here) << "node " << a.id;
        expected += here;
    }
    // Without shadowing, 22 + 140 = 162 dB reach about 1.84 km in a square of 60 km. The lower
    // bound shows that there are links to miss; the upper one, 39900 of 159600 ordered pairs,
    // shows that the search has many pairs to leave out.
    EXPECT_GT(expected, 400u);
    EXPECT_LT(expected, 400u * 399u / 4);  // the area is wider than the range
}

}  // namespace

// The link table judges each link against the demodulation floor of the spreading factor asked
// for, and --usable keeps only the links that decode.
TEST(TopologyLinks, DescribeGivesSnrFloorAndVerdict) {
    // The loss is 140 dB throughout, so only node 3's -20 dBi antenna makes a difference, both
    // when it sends and when it hears. The margin is SNR less floor: 2.04 + 10 = 12.04 dB at SF8
    // and -17.96 + 20 = 2.04 dB at SF12, so node 3's links pass the filter at SF12 but not at SF8.
    const Topology t = parsed(
        "[propagation]\nmodel = \"fixed\"\npath_loss_db = 140\n"
        "[[node]]\nid = 1\nx_m = 0\ny_m = 0\n"
        "[[node]]\nid = 2\nx_m = 10\ny_m = 0\n"
        "[[node]]\nid = 3\nx_m = 20\ny_m = 0\nantenna_gain_dbi = -20\n");
    TopologyLinks links(t, 1);
    // 22 - 140 = -118 dBm against a -120.04 dBm floor (62.5 kHz, NF 6): SNR 2.04 dB; with node
    // 3's antenna -138 dBm, SNR -17.96 dB.
    const struct {
        uint8_t sf;
        bool usable_only;
        std::vector<std::string> lines;
    } cases[] = {
        {8,
         false,
         {"1 -> 2: 10.0 m, path loss 140.00 dB, RSSI -118.00 dBm at 22.0 dBm, SNR 2.04 dB, floor "
          "-10.0 dB at SF8: decodes, margin 12.04 dB",
          "1 -> 3: 20.0 m, path loss 140.00 dB, RSSI -138.00 dBm at 22.0 dBm, SNR -17.96 dB, floor "
          "-10.0 dB at SF8: too weak by 7.96 dB",
          "2 -> 1:", "2 -> 3:", "3 -> 1:", "3 -> 2:"}},
        {8, true, {"1 -> 2:", "2 -> 1:"}},
        {12,
         true,
         {"1 -> 2:",
          "1 -> 3: 20.0 m, path loss 140.00 dB, RSSI -138.00 dBm at 22.0 dBm, SNR -17.96 dB, floor "
          "-20.0 dB at SF12: decodes, margin 2.04 dB",
          "2 -> 1:", "2 -> 3:", "3 -> 1:", "3 -> 2:"}},
    };
    for (const auto &c : cases) {
        std::ostringstream text;
        links.describe(text, 869618000, 62500, c.sf, c.usable_only);
        std::istringstream in(text.str());
        std::vector<std::string> got;
        for (std::string l; std::getline(in, l);) got.push_back(l);
        // Lines are compared by their start, so a short entry such as 2 -> 1: pins only the order,
        // by sender and then receiver. The count is asserted first because got and c.lines are
        // indexed together.
        ASSERT_EQ(got.size(), c.lines.size()) << "SF" << int(c.sf) << "\n" << text.str();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << got[i];
    }
}
