/*
 * Turns the text of a topology file into a Topology, or into one TopologyError that names the
 * first problem met and its line. loadTopology reads the file and hands its text to parseTopology,
 * which passes it through asciiOnly, the TOML parser and read() in that order. read() sends each
 * part of the document to its own reader, which wraps the table in a Section to fetch keys with
 * type and range checks and then refuses leftovers. Problems found along the way are thrown as
 * Fail and caught in parseTopology, so a caller gets either a complete topology or an error, never
 * a partly filled one.
 */
#include "quorrel/TopologyLoader.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace quorrel {

// A line of 0 or less means the problem belongs to no particular line, so the number is left out:
// "a.toml: cannot be read" as against "a.toml:12: unknown key ...".
std::string TopologyError::text() const {
    if (line <= 0) return source + ": " + message;
    return source + ":" + std::to_string(line) + ": " + message;
}

namespace {

// Thrown inside the loader only, to stop at the first problem; turned into a TopologyError.
struct Fail {
    int line;
    std::string message;
};

int lineOf(const toml::node &n) {
    return static_cast<int>(n.source().begin.line);
}

// Being [[noreturn]] lets choice() end in a call to it without a return value, and lets callers
// dereference an optional straight after the check that fails on an empty one.
[[noreturn]] void fail(int line, std::string message) {
    throw Fail{line, std::move(message)};
}

// A table whose keys are checked off as they are read; whatever is left over is unknown.
class Section {
  public:
    // Keeps a reference to the table, so the parsed document must outlive the Section. Every key
    // starts out in _left with its line, ready for finish() to report.
    Section(const toml::table &table, std::string name) : _table(table), _name(std::move(name)) {
        for (auto &&[key, value] : table) _left.emplace(std::string(key.str()), lineOf(value));
    }

    int line() const { return lineOf(_table); }
    // Only looks: the key stays in _left, so it still has to be read before finish().
    bool has(const char *key) const { return _table.contains(key); }

    // An absent key gives an empty optional, leaving the default or the "missing" error to the
    // caller. The bounds are inclusive, and whole numbers are accepted as well as decimals.
    std::optional<double> number(const char *key, double lo, double hi) {
        const toml::node *n = take(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_number()) fail(lineOf(*n), where(key) + " must be a number");
        const double v = *n->value<double>();
        // TOML can spell nan and inf. A NaN compares false with both bounds, so without isfinite()
        // it would pass the range test.
        if (!std::isfinite(v) || v < lo || v > hi) {
            std::ostringstream m;
            m << where(key) << " must be between " << lo << " and " << hi;
            fail(lineOf(*n), m.str());
        }
        return v;
    }
    // Stricter than number(): 5.0 is refused here, since it is a float in TOML. Callers rely on
    // the range to make their narrowing casts lossless.
    std::optional<int64_t> integer(const char *key, int64_t lo, int64_t hi) {
        const toml::node *n = take(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_integer()) fail(lineOf(*n), where(key) + " must be an integer");
        const int64_t v = *n->value<int64_t>();
        if (v < lo || v > hi) {
            fail(lineOf(*n), where(key) + " must be between " + std::to_string(lo) + " and " +
                                 std::to_string(hi));
        }
        return v;
    }
    std::optional<bool> boolean(const char *key) {
        const toml::node *n = take(key);
        if (n == nullptr) return std::nullopt;
        if (!n->is_boolean()) fail(lineOf(*n), where(key) + " must be true or false");
        return *n->value<bool>();
    }
    // The match is exact and case-sensitive. The quoted list is built before the checks because
    // both error messages use it.
    std::optional<std::string> choice(const char *key,
                                      std::initializer_list<const char *> allowed) {
        const toml::node *n = take(key);
        if (n == nullptr) return std::nullopt;
        std::string list;
        for (const char *a : allowed)
            list += std::string(list.empty() ? "" : ", ") + "\"" + a + "\"";
        if (!n->is_string()) fail(lineOf(*n), where(key) + " must be one of " + list);
        const std::string v = *n->value<std::string>();
        for (const char *a : allowed) {
            if (v == a) return v;
        }
        fail(lineOf(*n), where(key) + " is \"" + v + "\"; it must be one of " + list);
    }
    // Keys that would be valid elsewhere but not here.
    void forbid(const char *key, const std::string &why) {
        if (const toml::node *n = _table.get(key)) fail(lineOf(*n), where(key) + " " + why);
    }
    // Call it last, after each valid key has been read; a key not asked for by then counts as
    // unknown, even if its name is right.
    void finish() {
        if (_left.empty()) return;
        // Report the unknown key that comes first in the file.
        auto first = _left.begin();
        // The map is ordered by key name, not position, so the lowest line has to be searched for.
        // Of two keys on the same line, the alphabetically first is reported.
        for (auto it = _left.begin(); it != _left.end(); ++it) {
            if (it->second < first->second) first = it;
        }
        fail(first->second, "unknown key '" + first->first + "' in " + _name);
    }
    std::string where(const char *key) const { return _name + ": " + key; }

  private:
    // Checks the key off before the caller looks at its type or range. Erasing a key that is
    // absent does nothing, and the result is then null.
    const toml::node *take(const char *key) {
        _left.erase(key);
        return _table.get(key);
    }
    const toml::table &_table;
    std::string _name;
    std::map<std::string, int> _left;
};

const toml::table &tableAt(const toml::node &n, const std::string &what) {
    if (!n.is_table()) fail(lineOf(n), what + " must be a table");
    return *n.as_table();
}

// Keys that are absent leave the values already in m untouched, so the defaults are those of
// MediumSettings.
void readMedium(const toml::node &n, MediumSettings &m) {
    Section s(tableAt(n, "[medium]"), "[medium]");
    if (auto v = s.number("noise_figure_db", 0, 50)) m.noise_figure_db = *v;
    if (auto v = s.number("capture_threshold_db", -30, 30)) m.capture_threshold_db = *v;
    // The lower bound of 0 keeps the conversion to unsigned from wrapping.
    if (auto v = s.integer("preamble_lock_symbols", 0, 1000)) m.lock_symbols = unsigned(*v);
    if (auto v = s.choice("isolation", {"goursaud", "croce"})) m.croce_isolation = *v == "croce";
    if (auto v = s.number("cutoff_below_noise_db", 0, 100)) m.cutoff_below_noise_db = *v;
    if (auto v = s.number("min_rx_power_dbm", -250, 0)) m.min_rx_power_dbm = *v;
    s.finish();
}

void readPropagation(const toml::node &n, Propagation &p) {
    Section s(tableAt(n, "[propagation]"), "[propagation]");
    // The model is read first because it decides which of the other keys are allowed.
    const std::string model =
        s.choice("model", {"log-distance", "free-space", "fixed"}).value_or("log-distance");
    p.kind = model == "free-space" ? PropagationKind::kFreeSpace
             : model == "fixed"    ? PropagationKind::kFixed
                                   : PropagationKind::kLogDistance;
    if (p.kind == PropagationKind::kLogDistance) {
        if (auto v = s.number("d0_m", 1e-3, 1e6)) p.d0_m = *v;
        if (auto v = s.number("pl_d0_db", 0, 300)) p.pl_d0_db = *v;
        if (auto v = s.number("exponent", 0.1, 10)) p.exponent = *v;
        s.forbid("path_loss_db", "applies to model = \"fixed\" only");
    } else {
        // Must come before sigma_db is read below, so that an explicit value wins. With
        // log-distance, an absent sigma_db keeps the value p came with.
        p.sigma_db = 0;  // no shadowing unless asked for
        for (const char *k : {"d0_m", "pl_d0_db", "exponent"})
            s.forbid(k, "applies to model = \"log-distance\" only");
        if (p.kind == PropagationKind::kFixed) {
            const auto loss = s.number("path_loss_db", 0, 400);
            if (!loss) fail(s.line(), "[propagation]: model = \"fixed\" needs path_loss_db");
            p.path_loss_db = *loss;
        } else {
            s.forbid("path_loss_db", "applies to model = \"fixed\" only");
        }
    }
    if (auto v = s.number("sigma_db", 0, 30)) p.sigma_db = *v;
    s.finish();
}

NodeSpec readNode(const toml::node &n) {
    NodeSpec node;
    node.line = lineOf(n);
    Section s(tableAt(n, "each [[node]]"), "[[node]]");
    // Limiting the id to the 32-bit range makes the cast to int below lossless.
    const auto id =
        s.integer("id", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!id) fail(node.line, "[[node]] without an id");
    node.id = int(*id);
    // A second name for the same Section, not a copy: keys read through either are checked off in
    // one set.
    Section &t = s;
    const std::string name = "node " + std::to_string(node.id);
    // One key of a kind is enough to select it, so a node with only z_m is told that it needs both
    // x_m and y_m, not that it has no position.
    const bool metric = t.has("x_m") || t.has("y_m") || t.has("z_m");
    const bool geo = t.has("lat_deg") || t.has("lon_deg") || t.has("alt_m");
    if (metric && geo)
        fail(node.line, name + " has both x_m/y_m/z_m and lat_deg/lon_deg/alt_m; give one");
    if (!metric && !geo)
        fail(node.line, name + " has no position (x_m and y_m, or lat_deg and lon_deg)");
    constexpr double kFar = 1e8;  // metres: further than any LoRa link by far
    if (metric) {
        const auto x = t.number("x_m", -kFar, kFar), y = t.number("y_m", -kFar, kFar);
        if (!x || !y) fail(node.line, name + " needs both x_m and y_m");
        node.x_m = *x;
        node.y_m = *y;
        node.z_m = t.number("z_m", -kFar, kFar).value_or(0);
    } else {
        node.geographic = true;
        const auto lat = t.number("lat_deg", -90, 90), lon = t.number("lon_deg", -180, 180);
        if (!lat || !lon) fail(node.line, name + " needs both lat_deg and lon_deg");
        node.lat_deg = *lat;
        node.lon_deg = *lon;
        node.alt_m = t.number("alt_m", -1e5, 1e6).value_or(0);
    }
    node.antenna_gain_dbi = t.number("antenna_gain_dbi", -50, 50).value_or(0);
    // Left empty when the key is absent, which stays distinct from a given 0; the antenna gain
    // above falls back to 0 instead.
    node.max_tx_power_dbm = t.number("max_tx_power_dbm", -50, 50);
    node.noise_figure_db = t.number("noise_figure_db", 0, 50);
    t.finish();
    return node;
}

// Returns one override for each direction. from = 1, to = 2 gives 1->2, and both_ways = true adds
// 2->1 with the same loss and line. ids must already hold every node of the file.
std::vector<LinkOverride> readLink(const toml::node &n, const std::set<int> &ids) {
    const int line = lineOf(n);
    Section s(tableAt(n, "each [[link]]"), "[[link]]");
    const auto from =
        s.integer("from", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    const auto to =
        s.integer("to", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!from || !to) fail(line, "[[link]] needs from and to");
    // The lookup narrows to int, which the range given to integer() above makes lossless.
    for (const int64_t id : {*from, *to}) {
        if (ids.count(int(id)) == 0)
            fail(line, "[[link]] names node " + std::to_string(id) + ", which is not defined");
    }
    if (*from == *to) fail(line, "[[link]] from a node to itself");
    const auto loss = s.number("path_loss_db", 0, 400);
    const auto blocked = s.boolean("blocked");
    if (loss && blocked.value_or(false))
        fail(line, "[[link]] has both path_loss_db and blocked = true; give one");
    // blocked = false counts as not given: alone it is refused here, and beside path_loss_db it is
    // accepted.
    if (!loss && !blocked.value_or(false))
        fail(line, "[[link]] overrides nothing: give path_loss_db or blocked = true");
    const bool both = s.boolean("both_ways").value_or(false);
    s.finish();
    // An empty loss marks a blocked link; the checks above leave no other way for it to be empty.
    std::vector<LinkOverride> out{LinkOverride{int(*from), int(*to), line, loss}};
    if (both) out.push_back(LinkOverride{int(*to), int(*from), line, loss});
    return out;
}

// Unknown top-level keys are refused before any section is read, so they are reported ahead of an
// earlier mistake inside a section.
Topology read(const toml::table &root, const std::string &source) {
    Topology t;
    t.source = source;
    std::map<std::string, int> seen;
    for (auto &&[key, value] : root) {
        const std::string k(key.str());
        if (k != "medium" && k != "propagation" && k != "node" && k != "link")
            fail(lineOf(value), "unknown key '" + k +
                                    "' (expected [medium], [propagation], "
                                    "[[node]] or [[link]])");
    }
    if (const toml::node *m = root.get("medium")) readMedium(*m, t.medium);
    if (const toml::node *p = root.get("propagation")) readPropagation(*p, t.propagation);
    const toml::node *nodes = root.get("node");
    if (nodes == nullptr) fail(0, "no [[node]] entries");
    if (!nodes->is_array()) fail(lineOf(*nodes), "node must be written as [[node]] tables");
    std::map<int, int> defined;  // id -> line
    // The array may hold things other than tables, as in node = [1, 2]; readNode refuses those
    // through tableAt.
    for (const toml::node &n : *nodes->as_array()) {
        NodeSpec node_spec = readNode(n);
        const auto [it, fresh] = defined.emplace(node_spec.id, node_spec.line);
        if (!fresh) {
            fail(node_spec.line, "node " + std::to_string(node_spec.id) +
                                     " is defined twice (first on line " +
                                     std::to_string(it->second) + ")");
        }
        // Comparing with the first node is enough, as each node kept so far has already matched
        // it.
        if (!t.nodes.empty() && t.nodes.front().geographic != node_spec.geographic) {
            fail(node_spec.line,
                 "node " + std::to_string(node_spec.id) +
                     (node_spec.geographic ? " uses lat_deg/lon_deg" : " uses x_m/y_m") +
                     " but node " + std::to_string(t.nodes.front().id) +
                     " does not; all nodes must use the same kind of position");
        }
        t.nodes.push_back(node_spec);
    }
    // Reached by node = [], which is an array but has no entries.
    if (t.nodes.empty()) fail(lineOf(*nodes), "no [[node]] entries");
    // Links are read after all the nodes, so a [[link]] may stand above the nodes it names.
    if (const toml::node *links = root.get("link")) {
        if (!links->is_array()) fail(lineOf(*links), "link must be written as [[link]] tables");
        std::set<int> ids;
        for (const auto &[id, line] : defined) ids.insert(id);
        // Keyed by direction: 1->2 and 2->1 may have separate entries, but a 1->2 with both_ways =
        // true clashes with a later 2->1.
        std::map<std::pair<int, int>, int> overridden;
        for (const toml::node &n : *links->as_array()) {
            for (const LinkOverride &o : readLink(n, ids)) {
                const auto [it, fresh] = overridden.emplace(std::pair{o.from, o.to}, o.line);
                if (!fresh) {
                    fail(o.line, "the link from " + std::to_string(o.from) + " to " +
                                     std::to_string(o.to) + " is already overridden on line " +
                                     std::to_string(it->second));
                }
                t.links.push_back(o);
            }
        }
    }
    return t;
}

// The TOML library's Unicode tables reach undefined behaviour for some non-ASCII characters
// (toml++ 3.3, is_non_ascii_horizontal_whitespace), so none reaches it: in comments they become
// '?', anywhere else they are an error. Every value of this format is ASCII anyway.
std::string asciiOnly(const std::string &text) {
    std::string out = text;
    enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral } in = In::kCode;
    int line = 1;
    // Near the end of the text compare() sees fewer than three characters and reports a mismatch,
    // so no bounds check is needed.
    auto starts = [&](size_t i, const char *what) { return text.compare(i, 3, what) == 0; };
    for (size_t i = 0; i < text.size(); ++i) {
        // Where plain char is signed, bytes from 0x80 up would be negative and the test below
        // would miss them.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            // These three end with their line; the multi-line strings carry on. A single-line
            // string left open is for the TOML parser to refuse.
            if (in == In::kComment || in == In::kBasic || in == In::kLiteral) in = In::kCode;
            continue;
        }
        if (c >= 0x80) {
            if (in != In::kComment) fail(line, "non-ASCII character (allowed in comments only)");
            out[i] = '?';
            continue;
        }
        switch (in) {
            case In::kCode:
                // The triple quotes are tested before the single ones, or """ would be taken for
                // an empty string followed by the start of another. Adding 2 to i, plus the loop's
                // own step, moves past all three.
                if (c == '#') {
                    in = In::kComment;
                } else if (starts(i, "\"\"\"")) {
                    in = In::kMultiBasic;
                    i += 2;
                } else if (starts(i, "'''")) {
                    in = In::kMultiLiteral;
                    i += 2;
                } else if (c == '"') {
                    in = In::kBasic;
                } else if (c == '\'') {
                    in = In::kLiteral;
                }
                break;
            case In::kComment:
                break;
            case In::kBasic:
            case In::kMultiBasic:
                // Skips the escaped character, so that \" does not end the string. A newline after
                // the backslash is left to the loop, which has to count it.
                if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                    // The skipped byte never reaches the check at the top of the loop, so it is
                    // checked here.
                    if (static_cast<unsigned char>(text[i]) >= 0x80)
                        fail(line, "non-ASCII character (allowed in comments only)");
                } else if (in == In::kBasic && c == '"') {
                    in = In::kCode;
                } else if (in == In::kMultiBasic && starts(i, "\"\"\"")) {
                    in = In::kCode;
                    i += 2;
                }
                break;
            case In::kLiteral:
                // Literal strings have no escapes, so a backslash before the quote does not keep
                // the string open.
                if (c == '\'') in = In::kCode;
                break;
            case In::kMultiLiteral:
                if (starts(i, "'''")) {
                    in = In::kCode;
                    i += 2;
                }
                break;
        }
    }
    return out;
}

}  // namespace

// asciiOnly and read() both throw Fail, so both must stay inside the try. source is used only to
// label errors and the result; nothing is opened here.
TopologyResult parseTopology(const std::string &text, const std::string &source) {
    try {
        const toml::table root = toml::parse(asciiOnly(text), source);
        return read(root, source);
    } catch (const toml::parse_error &e) {
        return TopologyError{source, static_cast<int>(e.source().begin.line),
                             std::string(e.description())};
    } catch (const Fail &f) {
        return TopologyError{source, f.line, f.message};
    }
}

TopologyResult loadTopology(const std::string &path) {
    // Binary mode passes the bytes on without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return TopologyError{path, 0, "cannot be read"};
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a read that breaks off midway, which would otherwise be parsed as a shorter file. An
    // empty file is not an error here; read() then reports that it has no nodes.
    if (in.bad()) return TopologyError{path, 0, "cannot be read"};
    return parseTopology(text.str(), path);
}

}  // namespace quorrel
