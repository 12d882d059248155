#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where a child's standard error goes.
enum class SubprocessStderr {
    Inherit,  // the test's own standard error (shows up in the test log)
    Merge,    // on the same pipe as standard output
    Capture,  // on a pipe of its own, read into err()
};

struct SubprocessOptions {
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    SubprocessStderr stderr_mode = SubprocessStderr::Capture;
};

// One child process for a test: a program started from a path, or a function run in a forked
// copy of the test, with its standard output (and, if asked, its standard error) on pipes.
// Every wait has a time-out, so a child that hangs fails its test instead of stalling the
// run; the time-outs are safety nets, not measurements. The destructor kills and reaps a
// child that is still running.
class Subprocess {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{120000};

    using Stderr = SubprocessStderr;
    using Options = SubprocessOptions;

    // Starts argv[0] (a path, or a bare name looked up in PATH) with the arguments argv.
    explicit Subprocess(std::vector<std::string> argv, const Options &options = {});
    // Runs body in a forked child; the child ends with status 99 if body returns.
    explicit Subprocess(const std::function<void()> &body, const Options &options = {});
    ~Subprocess();
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    bool started() const { return _pid > 0 || _status_known; }
    pid_t pid() const { return _pid; }

    // The next line of standard output without its '\n'; false at the end of the output, or
    // when no whole line came within the time-out.
    bool readLine(std::string &line, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Everything still to come on the pipes, until the child closes them or the time-out.
    std::string readAll(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Standard error read so far (Stderr::Capture).
    const std::string &err() const { return _err; }

    void signal(int sig);
    // Waits for the child to end: its exit status, or 128 + the signal that ended it. After
    // the time-out the child is killed and -1 is returned (timedOut() then tells).
    int wait(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    bool timedOut() const { return _timed_out; }

    struct Result {
        int status;  // as wait() returns it
        std::string out;
        std::string err;
    };
    // Starts a program, reads all it writes, and waits for it.
    static Result run(std::vector<std::string> argv, const Options &options = {},
                      std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    static Result runInChild(const std::function<void()> &body, const Options &options = {},
                             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  private:
    bool openPipes(const Options &options, int out[2], int err[2]);
    // Reads what is there on the open pipes, waiting until the deadline for something to
    // come; false when nothing came (time-out) or every pipe is closed.
    bool pump(Clock::time_point deadline);
    bool reap(int options);
    void closeFds();

    pid_t _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    std::string _out;
    std::string _err;
    bool _status_known = false;
    int _status = -1;
    bool _timed_out = false;
};
