// EtherControl: the ether's control interface (docs/ether-control.md). A client connects over
// TCP and sends requests, one JSON object per line; every request gets one JSON line back, in
// order. Commands come from a table (add), so that each part of the ether registers its own.
// They run on the server's thread, between datagrams (EtherServer::requestControl), so they
// see and change the medium exactly as the server does, without locks. The sockets are served
// by a thread of this class, one request at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorrel {

class EtherServer;
class LoraMedium;
class TopologyLinks;

// A request that cannot be carried out: answered with "ok": false and this text.
class ControlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class EtherControl {
  public:
    using Json = nlohmann::json;
    // Carries out one request (on the server's thread); returns the answer's own fields, to
    // which "ok" (and the request's "id") are added. Throws ControlError to refuse it.
    using Handler = std::function<Json(const Json &request, uint64_t now_us)>;

    // A line longer than this is refused and the connection closed.
    static constexpr size_t kMaxLine = 65536;
    static constexpr size_t kMaxClients = 16;

    explicit EtherControl(EtherServer &server);
    ~EtherControl();
    EtherControl(const EtherControl &) = delete;
    EtherControl &operator=(const EtherControl &) = delete;

    // usage: the request's fields as "help" lists them, e.g. "node, x_m, y_m".
    void add(const std::string &name, const std::string &usage, Handler handler);

    // Opens the TCP socket (HOST:PORT); false with *error on failure.
    bool listen(const std::string &address, std::string *error);
    std::string address() const;
    // Serves connections on a thread of its own until stop(); call after listen().
    void start();
    void stop();

    // Answers one request line as the server's thread would (tests; the serving thread goes
    // through the server instead).
    std::string handle(const std::string &line, uint64_t now_us);

    // Field readers for handlers: a missing field or one of the wrong type is a ControlError.
    static int64_t integer(const Json &request, const char *field);
    static double number(const Json &request, const char *field);
    static std::string text(const Json &request, const char *field);
    static bool flag(const Json &request, const char *field, bool fallback);

  private:
    struct Command {
        std::string usage;
        Handler handler;
    };
    void serve();
    // The server's control handler: carries out the request waiting, if any.
    void runPending(uint64_t now_us);
    // Hands a line to the server's thread and waits for its answer (empty when stopping).
    std::optional<std::string> viaServer(const std::string &line);

    EtherServer &_server;
    std::map<std::string, Command> _commands;
    int _listen_fd = -1;
    int _wake_fd = -1;
    std::string _address;
    std::thread _thread;
    std::mutex _mu;
    std::condition_variable _cv;
    std::optional<std::string> _request;  // waiting for the server's thread
    std::optional<std::string> _answer;
    bool _stopping = false;
};

// The commands that change the simulated world and read its state: nodes, stations, move,
// link, radio, counters. world: the topology's link model, when there is one.
void addWorldCommands(EtherControl &control, EtherServer &server, LoraMedium &medium,
                      const TopologyLinks *world);

}  // namespace quorrel
