// The radio stack end to end: two node processes joined to a real ether on loopback. Every
// frame one sends arrives once at the other with the same bytes, with the RSSI and SNR the
// ether gave it, one time on air after the transmission started.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A child process whose standard output is read line by line.
class Child {
  public:
    Child(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // The next line without its newline; false at the end of output or after timeout_ms.
    bool readLine(std::string &line, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return false;
            char chunk[512];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) return false;
            buffer_.append(chunk, size_t(n));
        }
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

TEST(RadioEndToEnd, FramesCrossTheEtherIntact) {
    Child ether({ETHER_BIN, "--listen", "127.0.0.1:0", "--rssi-dbm", "-85", "--snr-db", "7.5"}, {});
    std::string line;
    ASSERT_TRUE(ether.readLine(line, 5000));
    const std::string prefix = "ether: listening on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string address = line.substr(prefix.size());

    const std::vector<std::string> lengths = {"10", "50", "100", "200", "255"};
    Child rx({STATION_BIN, "rx", std::to_string(lengths.size())},
             {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "1"}});
    ASSERT_TRUE(rx.readLine(line, 10000));
    ASSERT_EQ(line, "ready");

    std::vector<std::string> tx_args = {STATION_BIN, "tx"};
    tx_args.insert(tx_args.end(), lengths.begin(), lengths.end());
    Child tx(tx_args, {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "2"}});

    std::vector<std::vector<std::string>> sent, received;
    while (tx.readLine(line, 20000)) sent.push_back(words(line));
    EXPECT_EQ(tx.wait(), 0);
    while (rx.readLine(line, 5000)) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0] == "frame") received.push_back(w);
        if (!w.empty() && w[0] == "done") {
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[1], "0") << "an event that brought no frame";
        }
    }
    EXPECT_EQ(rx.wait(), 0);

    ASSERT_EQ(sent.size(), lengths.size());
    ASSERT_EQ(received.size(), lengths.size());
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(sent[i].size(), 4u);
        ASSERT_EQ(received[i].size(), 6u);
        EXPECT_EQ(received[i][1], sent[i][1]) << "frame " << i << ": the same bytes";
        EXPECT_EQ(received[i][2], "-85.00") << "frame " << i;
        EXPECT_EQ(received[i][3], "7.50") << "frame " << i;
        double tx_start_ms = std::stod(sent[i][2]) / 1000.0;
        double airtime_ms = std::stod(sent[i][3]) / 1000.0;
        double rx_done_ms = std::stod(received[i][4]) / 1000.0;
        // The receiver notices the frame at its next pass; a generous bound for a loaded host.
        EXPECT_GE(rx_done_ms, tx_start_ms + airtime_ms - 2.0) << "frame " << i;
        EXPECT_LE(rx_done_ms, tx_start_ms + airtime_ms + 40.0) << "frame " << i;
    }
}

}  // namespace
