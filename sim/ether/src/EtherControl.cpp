/*
 * Serves a line-based control protocol over TCP: one JSON object per line in, one per line out. A
 * thread of its own accepts clients and splits their input into lines, but the commands run on the
 * server's thread. A line goes into a one-place slot, the server is woken and calls back to run
 * it, and the answer returns through a second slot. One mutex guards both slots and the stop flag;
 * the command table has no lock, so commands are added before the thread starts. The order is
 * construct, add commands, listen, start.
 */
#include "quorrel/EtherControl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "kivra/NetAddress.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/TopologyLinks.h"

namespace quorrel {

using Json = EtherControl::Json;

EtherControl::EtherControl(EtherServer &server) : _server(server) {
    // The table is read when help is asked for, so commands added after construction are listed
    // too.
    add("help", "", [this](const Json &, uint64_t) {
        Json list = Json::array();
        for (const auto &[name, c] : _commands)
            list.push_back({{"name", name}, {"usage", c.usage}});
        return Json{{"commands", list}};
    });
}

// The thread polls both descriptors, so it must have ended before they are closed.
EtherControl::~EtherControl() {
    stop();
    for (int fd : {_listen_fd, _wake_fd}) {
        if (fd >= 0) close(fd);
    }
}

// A name that is already there is replaced. The handler runs on the server's thread and reports a
// refusal by throwing ControlError, which handle() turns into an error answer.
void EtherControl::add(const std::string &name, const std::string &usage, Handler handler) {
    _commands[name] = Command{usage, std::move(handler)};
}

// On failure this fills error and returns false; descriptors opened by then stay in their members
// for the destructor to close.
bool EtherControl::listen(const std::string &address, std::string *error) {
    sockaddr_in local{};
    if (!kivra::parseHostPort(address, false, &local)) {
        *error = "malformed control address '" + address + "' (expected HOST:PORT)";
        return false;
    }
    _listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    _wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_listen_fd < 0 || _wake_fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    // Lets a restarted ether bind again while connections of the previous run linger in TIME_WAIT.
    setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The leading :: is needed for listen: inside the class the plain name means this method.
    if (::bind(_listen_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(_listen_fd, 8) != 0) {
        *error = "cannot listen for control on " + address + ": " + std::strerror(errno);
        return false;
    }
    // Read back from the socket, because with port 0 the kernel picks the port and address() must
    // give the real one.
    socklen_t len = sizeof local;
    getsockname(_listen_fd, reinterpret_cast<sockaddr *>(&local), &len);
    _address = kivra::formatAddress(local);
    return true;
}

std::string EtherControl::address() const {
    return _address;
}

void EtherControl::start() {
    // Set before the thread starts, so the first request finds it. The server passes its own
    // clock: monotonic time in real time, simulated time in virtual time. The handler holds this
    // pointer and stop() does not take it out, so the object must outlive the server's last
    // control call.
    _server.setControlHandler([this](uint64_t now_us) { runPending(now_us); });
    _thread = std::thread([this] { serve(); });
}

// Can be called again, as the destructor does after an explicit stop. The flag is set under the
// mutex so that viaServer() cannot miss it between testing its condition and going to sleep. The
// condition variable ends a wait for an answer, the eventfd ends a wait in poll; the thread may be
// in either.
void EtherControl::stop() {
    {
        std::lock_guard<std::mutex> lock(_mu);
        _stopping = true;
    }
    _cv.notify_all();
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
    if (_thread.joinable()) _thread.join();
}

// Takes whole JSON numbers only: 3 passes, while 3.0 is parsed as floating point and refused.
int64_t EtherControl::integer(const Json &request, const char *field) {
    const auto it = request.find(field);
    if (it == request.end()) throw ControlError(std::string("missing field '") + field + "'");
    if (!it->is_number_integer())
        throw ControlError(std::string("field '") + field + "' must be an integer");
    return it->get<int64_t>();
}

// Integers are welcome here as well: 5 is read as 5.0.
double EtherControl::number(const Json &request, const char *field) {
    const auto it = request.find(field);
    if (it == request.end()) throw ControlError(std::string("missing field '") + field + "'");
    if (!it->is_number()) throw ControlError(std::string("field '") + field + "' must be a number");
    return it->get<double>();
}

std::string EtherControl::text(const Json &request, const char *field) {
    const auto it = request.find(field);
    if (it == request.end()) throw ControlError(std::string("missing field '") + field + "'");
    if (!it->is_string()) throw ControlError(std::string("field '") + field + "' must be a string");
    return it->get<std::string>();
}

// The fallback stands in for a missing field only; one that is present with another type, null
// included, is an error.
bool EtherControl::flag(const Json &request, const char *field, bool fallback) {
    const auto it = request.find(field);
    if (it == request.end()) return fallback;
    if (!it->is_boolean())
        throw ControlError(std::string("field '") + field + "' must be true or false");
    return it->get<bool>();
}

std::string EtherControl::handle(const std::string &line, uint64_t now_us) {
    Json answer;
    // With exceptions turned off, a syntax error gives a discarded value, which the first check
    // below refuses.
    Json request = Json::parse(line, nullptr, false);
    Json id;
    try {
        if (request.is_discarded() || !request.is_object())
            throw ControlError("a request is one JSON object on one line");
        // Taken before anything else can fail, so that an error answer, say for an unknown
        // command, still carries the id the client matches it by.
        if (const auto it = request.find("id"); it != request.end()) id = *it;
        const std::string name = text(request, "cmd");
        const auto c = _commands.find(name);
        if (c == _commands.end()) throw ControlError("unknown command '" + name + "' (try help)");
        answer = c->second.handler(request, now_us);
        // Setting a key on an array or a string would throw, so a handler's result that is not an
        // object becomes an empty one.
        if (!answer.is_object()) answer = Json::object();
        answer["ok"] = true;
    } catch (const ControlError &e) {
        answer = Json{{"ok", false}, {"error", e.what()}};
    } catch (const Json::exception &e) {
        answer = Json{{"ok", false}, {"error", e.what()}};
    }
    // A missing id and a null one look alike here, and neither is echoed.
    if (!id.is_null()) answer["id"] = id;
    return answer.dump();
}

// Runs on the server's thread. The line is moved out and the lock released before the command
// runs, so stop() does not wait for a slow handler. An empty slot is normal: a wake-up may come
// after its request was already taken.
void EtherControl::runPending(uint64_t now_us) {
    std::unique_lock<std::mutex> lock(_mu);
    if (!_request) return;
    const std::string line = std::move(*_request);
    _request.reset();
    lock.unlock();
    std::string answer = handle(line, now_us);
    lock.lock();
    _answer = std::move(answer);
    lock.unlock();
    _cv.notify_all();
}

// Runs on the control thread and blocks until the server has answered, so one request at a time is
// under way, across all clients. Returns nothing once stopping.
std::optional<std::string> EtherControl::viaServer(const std::string &line) {
    std::unique_lock<std::mutex> lock(_mu);
    if (_stopping) return std::nullopt;
    _request = line;
    // Cleared together with posting the request, or the wait below could end at once with an
    // answer to an earlier one.
    _answer.reset();
    lock.unlock();
    _server.requestControl();
    lock.lock();
    _cv.wait(lock, [this] { return _answer.has_value() || _stopping; });
    // An answer that came in before the stop is still handed back.
    if (!_answer) return std::nullopt;
    std::optional<std::string> a = std::move(_answer);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    _answer.reset();
    return a;
}

void EtherControl::serve() {
    struct Client {
        int fd;
        std::string in;
    };
    std::vector<Client> clients;
    auto drop = [&](size_t i) {
        close(clients[i].fd);
        clients.erase(clients.begin() + long(i));
    };
    for (;;) {
        // Rebuilt on each pass: entry 0 is the wake-up, entry 1 the listener, and client i sits at
        // i + 2.
        std::vector<pollfd> fds{{_wake_fd, POLLIN, 0}, {_listen_fd, POLLIN, 0}};
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        // An interrupted poll leaves every revents at zero, so the pass only checks the stop flag
        // and polls again.
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR) break;
        {
            // The eventfd is not drained: stop() is its only writer, and the loop ends here once
            // it has written.
            std::lock_guard<std::mutex> lock(_mu);
            if (_stopping) break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client over the limit is accepted and closed at once; left in the backlog, it
                // would make every poll return immediately.
                if (clients.size() >= kMaxClients) {
                    close(fd);
                } else {
                    const int one = 1;
                    // Answers are small, and without this Nagle's algorithm could hold them back.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Goes at the end, so the indices behind fds still fit; the new client is
                    // polled from the next pass on.
                    clients.push_back({fd, {}});
                }
            }
        }
        // Back to front, so that dropping a client leaves the others' indices alone.
        for (size_t k = fds.size(); k-- > 2;) {
            const size_t i = k - 2;
            // Hang-ups and errors are reported without being asked for; the recv below then shows
            // them as zero or a negative result.
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[4096];
            const ssize_t n = recv(clients[i].fd, buf, sizeof buf, 0);
            // The peer closed or the read failed. Text after its last newline is thrown away.
            if (n <= 0) {
                drop(i);
                continue;
            }
            clients[i].in.append(buf, size_t(n));
            bool ok = true;
            size_t nl;
            // TCP keeps no message borders: one read may bring several lines or part of one. From
            // "a\nb", "a" is handled and "b" stays until its newline comes. As each line is
            // answered before the next is taken, a client gets its answers in the order it asked.
            while (ok && (nl = clients[i].in.find('\n')) != std::string::npos) {
                std::string line = clients[i].in.substr(0, nl);
                clients[i].in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.find_first_not_of(" \t") == std::string::npos) continue;
                const std::optional<std::string> answer = viaServer(line);
                if (!answer) return;
                const std::string out = *answer + "\n";
                // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a
                // SIGPIPE that would end the process. A short write counts as failure too, since
                // the rest of the line would be missing.
                ok = send(clients[i].fd, out.data(), out.size(), MSG_NOSIGNAL) ==
                     ssize_t(out.size());
            }
            // Complete lines are gone by now, so this measures an unfinished one. It bounds what a
            // client that sends no newline can make the ether hold: kMaxLine plus one read of 4096
            // bytes.
            if (ok && clients[i].in.size() > kMaxLine) {
                const std::string out =
                    Json{{"ok", false}, {"error", "request line too long"}}.dump() + "\n";
                (void)!send(clients[i].fd, out.data(), out.size(), MSG_NOSIGNAL);
                ok = false;
            }
            if (!ok) drop(i);
        }
    }
    for (const Client &c : clients) close(c.fd);
}

namespace {

int nodeField(const Json &request, const char *field) {
    const int64_t v = EtherControl::integer(request, field);
    // Checked before narrowing: 2147483648 is refused here rather than wrapping to a negative
    // node.
    if (v < INT32_MIN || v > INT32_MAX)
        throw ControlError(std::string("field '") + field + "' is not a node number");
    return int(v);
}

// To centimetres for values in metres: 12.346 becomes 1234.6, then 1235, then 12.35.
double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

}  // namespace

// The handlers keep references to the server and the medium and the bare world pointer, which may
// be null, so all three must outlive the control's use. They read stations and medium without a
// lock because they run on the server's thread. In virtual time the server runs them when no
// station is ahead of simulated time, and then works out the stations' reach again if the medium's
// world version changed.
void addWorldCommands(EtherControl &control, EtherServer &server, LoraMedium &medium,
                      const TopologyLinks *world) {
    // Every node the world places and every station that joined.
    auto known = [&server, world](int node) {
        return (world != nullptr && world->knows(node)) || server.stations().count(node) != 0;
    };
    control.add("nodes", "", [&server, &medium, world](const Json &, uint64_t now_us) {
        // A set, so a node that is both placed and joined is listed once, and the list is in node
        // order.
        std::set<int> ids;
        if (world != nullptr) {
            for (int id : world->nodeIds()) ids.insert(id);
        }
        for (const auto &[id, st] : server.stations()) ids.insert(id);
        Json list = Json::array();
        for (int id : ids) {
            Json n{{"node", id}, {"radio", medium.radioOn(id) ? "on" : "off"}};
            const auto st = server.stations().find(id);
            n["joined"] = st != server.stations().end();
            if (st != server.stations().end()) {
                n["address"] = kivra::formatAddress(st->second.address);
                // The clamp keeps the unsigned difference from wrapping. Heard at 5000000 and
                // asked at 5250000 gives 250 ms; a time later than now gives 0.
                n["last_heard_ms"] = (now_us - std::min(now_us, st->second.last_heard_us)) / 1000;
            }
            if (world != nullptr && world->knows(id)) {
                // The dereferences below rely on the knows() test just above.
                const auto p = world->position(id);
                if (world->geographic()) {
                    n["ecef_m"] = {round2((*p)[0]), round2((*p)[1]), round2((*p)[2])};
                } else {
                    n["x_m"] = (*p)[0];
                    n["y_m"] = (*p)[1];
                    n["z_m"] = (*p)[2];
                }
            } else {
                // Without a world this holds for every node listed.
                n["in_world"] = false;
            }
            list.push_back(n);
        }
        return Json{{"nodes", list}};
    });
    control.add("stations", "", [&server](const Json &, uint64_t now_us) {
        Json list = Json::array();
        // Joined stations only; a node that is placed but has no station shows up under nodes.
        for (const auto &[id, st] : server.stations()) {
            list.push_back(
                {{"node", id},
                 {"address", kivra::formatAddress(st.address)},
                 {"last_heard_ms", (now_us - std::min(now_us, st.last_heard_us)) / 1000}});
        }
        return Json{{"stations", list}};
    });
    control.add("move", "node, x_m, y_m", [&medium](const Json &r, uint64_t) {
        // Every field is read before the medium is touched, so a malformed request changes
        // nothing. What the medium refuses comes back to the client as its error text.
        const int node = nodeField(r, "node");
        const double x = EtherControl::number(r, "x_m"), y = EtherControl::number(r, "y_m");
        std::string error;
        if (!medium.moveNode(node, x, y, &error)) throw ControlError(error);
        std::printf("ether: control: node %d moved to (%.2f, %.2f)\n", node, x, y);
        return Json{{"node", node}, {"x_m", x}, {"y_m", y}};
    });
    control.add("add", "node, x_m, y_m", [&medium](const Json &r, uint64_t) {
        const int node = nodeField(r, "node");
        const double x = EtherControl::number(r, "x_m"), y = EtherControl::number(r, "y_m");
        std::string error;
        if (!medium.addNode(node, x, y, &error)) throw ControlError(error);
        std::printf("ether: control: node %d added at (%.2f, %.2f)\n", node, x, y);
        return Json{{"node", node}, {"x_m", x}, {"y_m", y}};
    });
    control.add("link", "a, b, state (block|unblock|loss), loss_db with loss, one_way (false)",
                [&medium](const Json &r, uint64_t) {
                    const int a = nodeField(r, "a"), b = nodeField(r, "b");
                    const std::string state = EtherControl::text(r, "state");
                    const bool one_way = EtherControl::flag(r, "one_way", false);
                    LinkSetting s;
                    if (state == "block") {
                        s.kind = LinkSetting::Kind::kBlocked;
                    } else if (state == "unblock") {
                        // Hands the link back to the model, which ends a fixed loss as well as a
                        // block.
                        s.kind = LinkSetting::Kind::kModel;
                    } else if (state == "loss") {
                        s.kind = LinkSetting::Kind::kLoss;
                        // Required for this state only; the others ignore the field.
                        s.loss_db = EtherControl::number(r, "loss_db");
                    } else {
                        throw ControlError("state must be block, unblock or loss");
                    }
                    std::string error;
                    if (!medium.setLink(a, b, s, &error)) throw ControlError(error);
                    // A setting covers one direction, so a two-way change takes a second call with
                    // the ends swapped.
                    if (!one_way && !medium.setLink(b, a, s, &error)) throw ControlError(error);
                    std::printf("ether: control: link %d %s %d %s\n", a, one_way ? "->" : "<->", b,
                                state.c_str());
                    Json out{{"a", a}, {"b", b}, {"state", state}, {"one_way", one_way}};
                    if (s.kind == LinkSetting::Kind::kLoss) out["loss_db"] = s.loss_db;
                    return out;
                });
    control.add("radio", "node, state (on|off)", [&medium, known](const Json &r, uint64_t) {
        const int node = nodeField(r, "node");
        const std::string state = EtherControl::text(r, "state");
        // Checked first because the comparison below would take any other word, "ON" for example,
        // as off.
        if (state != "on" && state != "off") throw ControlError("state must be on or off");
        if (!known(node))
            throw ControlError("node " + std::to_string(node) + " is not in the world");
        medium.setRadioOn(node, state == "on");
        std::printf("ether: control: radio of node %d %s\n", node, state.c_str());
        return Json{{"node", node}, {"state", state}};
    });
    control.add("counters", "", [&server, &medium](const Json &, uint64_t now_us) {
        // A copy made under the server's counter lock, so these figures belong to one moment.
        const EtherServer::Counters c = server.counters();
        Json ether{{"stations", c.stations},
                   {"datagrams", c.datagrams},
                   {"malformed", c.malformed},
                   {"frames", c.frames},
                   {"deliveries", c.deliveries},
                   {"verdicts", c.verdicts},
                   {"joins", c.joins},
                   {"expired", c.expired},
                   {"tx_overlaps", c.tx_overlaps},
                   {"tx_rate_dropped", c.tx_rate_dropped},
                   {"queue_dropped", c.queue_dropped},
                   {"socket_dropped", c.socket_dropped},
                   {"ahead_grants", c.ahead_grants},
                   {"ahead_late", c.ahead_late},
                   {"late_reports", medium.lateReports()}};
        Json nodes = Json::array();
        for (const NodeCounters &n : medium.counters(now_us)) {
            Json outcomes = Json::object();
            // Outcomes that never happened are listed with zero, so each node has the same keys.
            for (int k = 0; k < kOutcomeCount; ++k)
                outcomes[outcomeName(Outcome(k))] = n.outcomes[size_t(k)];
            // Utilisation is rounded to four decimals: 0.123456 becomes 1234.56, then 1235, then
            // 0.1235.
            nodes.push_back({{"node", n.node},
                             {"sent", n.sent},
                             {"received", n.received()},
                             {"lost", n.lost()},
                             {"outcomes", outcomes},
                             {"airtime_us", n.airtime_us},
                             {"busy_us", n.busy_us},
                             {"utilisation", std::round(n.utilisation() * 1e4) / 1e4}});
        }
        return Json{{"ether", ether}, {"nodes", nodes}};
    });
}

}  // namespace quorrel
