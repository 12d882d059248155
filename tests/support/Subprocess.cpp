/*
 * Starts a child by spawning a program or by forking, and collects what it writes until it ends or
 * a deadline passes. Both constructors open the pipes, give the write ends to the child and keep
 * the read ends. pump() moves bytes from those ends into _out and _err, and readLine() and
 * readAll() take their text from _out. wait() and the destructor finish in reap(), which records
 * the decoded status; once it is known, the pid is no longer signalled or waited for.
 */
#include "Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

extern char **environ;

namespace {

// Clamps at 0 because poll() takes a negative time-out as "wait for ever". The upper cap, 1 << 30
// ms or about 12 days, keeps a very long time-out within int. Fractions are cut off, so 0.6 ms
// left gives 0.
int remainingMs(Subprocess::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Subprocess::Clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 1 << 30));
}

// A child ended by SIGKILL (9) gives 137, the same number as a child that exits with 137, so the
// two cannot be told apart.
int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// The child's environment: ours with the options' changes, built before the child exists.
std::vector<std::string> childEnvironment(const Subprocess::Options &options) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". An entry
        // without '=' is dropped.
        if (eq != nullptr) vars[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    // Applied in order, so the last change wins when a name is listed twice.
    for (const auto &[name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto &[name, value] : vars) {
        std::string entry = name;
        entry += '=';
        entry += value;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

bool Subprocess::openPipes(const Options &options, int out[2], int err[2]) {
    // Close-on-exec keeps the original pipe ends out of a spawned program; only the copies made by
    // dup2 stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    // If the second pipe fails, the first is closed here, because the constructors return without
    // storing either descriptor.
    if (options.stderr_mode == Stderr::Capture && ::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    return true;
}

Subprocess::Subprocess(std::vector<std::string> argv, const Options &options) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // Returning early leaves _pid at -1, so started() is false and wait() gives -1.
    if (argv.empty() || !openPipes(options, out, err)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.stderr_mode == Stderr::Merge) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (options.stderr_mode == Stderr::Capture)
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> args;
    // args and envp hold pointers into the strings of argv and env, so neither may change or go
    // out of scope before the spawn call returns.
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(options);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A bare name is looked up in PATH, as a shell would.
    const bool bare = argv[0].find('/') == std::string::npos;
    const int rc = bare ? posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), envp.data())
                        : posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), envp.data());
    // After a failed spawn the pid's content is unspecified, so it is set back to the "not
    // started" value.
    if (rc != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    _out_fd = out[0];
    // The parent must not keep a write end: while one is open, read() would never report the end
    // of the output.
    if (err[1] >= 0) ::close(err[1]);
    _err_fd = err[0];
    if (_pid <= 0) closeFds();
}

Subprocess::Subprocess(const std::function<void()> &body, const Options &options) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!openPipes(options, out, err)) return;
    // Whatever the test has buffered must not be written twice, once by each process.
    std::fflush(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
        ::dup2(out[1], 1);
        if (options.stderr_mode == Stderr::Merge) ::dup2(out[1], 2);
        if (options.stderr_mode == Stderr::Capture) ::dup2(err[1], 2);
        // A fork without exec does not trigger close-on-exec, so the originals are closed by hand.
        // The test for fd > 2 skips the unused -1 entries and spares the standard descriptors.
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd > 2) ::close(fd);
        }
        // Done after the fork, so the test's own environment stays as it was.
        for (const auto &[name, value] : options.env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        body();
        // _exit() runs no exit handlers or static destructors copied from the test, but it does
        // not flush stdio either, so what body printed is flushed first.
        std::fflush(nullptr);
        ::_exit(99);
    }
    ::close(out[1]);
    _out_fd = out[0];
    if (err[1] >= 0) ::close(err[1]);
    _err_fd = err[0];
    if (_pid < 0) closeFds();
}

Subprocess::~Subprocess() {
    // Once the child is reaped the system may give its pid to another process, so the kill depends
    // on the status still being unknown.
    if (_pid > 0 && !_status_known) {
        ::kill(_pid, SIGKILL);
        reap(0);
    }
    closeFds();
}

void Subprocess::closeFds() {
    if (_out_fd >= 0) ::close(_out_fd);
    if (_err_fd >= 0) ::close(_err_fd);
    _out_fd = _err_fd = -1;
}

bool Subprocess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    if (_out_fd >= 0) fds[n++] = {_out_fd, POLLIN, 0};
    if (_err_fd >= 0) fds[n++] = {_err_fd, POLLIN, 0};
    if (n == 0) return false;
    int ready;
    do {
        // The time left is worked out again after an interrupting signal, so signals do not
        // lengthen the wait.
        ready = ::poll(fds, nfds_t(n), remainingMs(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    for (int i = 0; i < n; i++) {
        // A closed write end may show up as POLLHUP without POLLIN, so any event leads to a read,
        // which then returns the remaining bytes or 0 for the end.
        if (fds[i].revents == 0) continue;
        // A reference to the member, so that storing -1 below takes this pipe out of later polls.
        int &fd = fds[i].fd == _out_fd ? _out_fd : _err_fd;
        std::string &into = fds[i].fd == _out_fd ? _out : _err;
        char chunk[4096];
        ssize_t got;
        do {
            got = ::read(fd, chunk, sizeof chunk);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            // One read of at most 4096 bytes per pipe and call; anything beyond stays in the pipe
            // for the next pump().
            into.append(chunk, size_t(got));
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

bool Subprocess::readLine(std::string &line, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered text is searched before polling, so lines that came together are handed out
        // without waiting, even after the pipe has closed. With "a\nb" buffered, this returns "a"
        // and keeps "b", which stays for readAll() if no newline follows.
        const size_t nl = _out.find('\n');
        if (nl != std::string::npos) {
            line = _out.substr(0, nl);
            _out.erase(0, nl + 1);
            return true;
        }
        if (_out_fd < 0 || !pump(deadline)) return false;
    }
}

std::string Subprocess::readAll(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (pump(deadline)) {
    }
    // The swap leaves _out empty, so a later call returns only newer output.
    std::string all;
    all.swap(_out);
    return all;
}

void Subprocess::signal(int sig) {
    if (_pid > 0 && !_status_known) ::kill(_pid, sig);
}

bool Subprocess::reap(int options) {
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &wstatus, options);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG and a child still running, waitpid() returns 0, which counts as not reaped.
    if (r != _pid) return false;
    _status_known = true;
    _status = decodeStatus(wstatus);
    return true;
}

int Subprocess::wait(std::chrono::milliseconds timeout) {
    if (_status_known) return _status;
    if (_pid <= 0) return -1;
    // A pidfd becomes readable when the child ends, so the wait needs no polling loop.
    const int pidfd = int(::syscall(SYS_pidfd_open, _pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const Clock::time_point deadline = Clock::now() + timeout;
        int ready;
        do {
            ready = ::poll(&p, 1, remainingMs(deadline));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0) {
            _timed_out = true;
            ::kill(_pid, SIGKILL);
            reap(0);
            // Replaces the 137 that reap() has just stored for SIGKILL, so that later calls to
            // wait() return -1 too.
            _status = -1;
            return -1;
        }
    }
    reap(0);
    return _status;
}

Subprocess::Result Subprocess::run(std::vector<std::string> argv, const Options &options,
                                   std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    Subprocess child(std::move(argv), options);
    // Reading comes before waiting: a child that fills its pipe would block in write() and never
    // end. Both steps share one deadline, so if reading took 50 of 120 seconds, wait() gets the
    // remaining 70.
    std::string out = child.readAll(timeout);
    const int status = child.wait(std::chrono::milliseconds(remainingMs(deadline)));
    return {status, std::move(out), child.err()};
}

Subprocess::Result Subprocess::runInChild(const std::function<void()> &body, const Options &options,
                                          std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    Subprocess child(body, options);
    // The body works on the fork's copy of memory, so what it changes there is not seen by the
    // test; only the output and the status come back.
    std::string out = child.readAll(timeout);
    const int status = child.wait(std::chrono::milliseconds(remainingMs(deadline)));
    return {status, std::move(out), child.err()};
}
