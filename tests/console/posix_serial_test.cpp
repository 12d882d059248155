// The console port's transports: descriptors, the TCP listener and its start-up checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeIdle.h"
#include "PosixSerial.h"
#include "Subprocess.h"

namespace {

using namespace std::chrono_literals;

// A started port owns a thread that is never joined, so test ports are never destroyed.
PosixSerial &newPort(int in, int out) {
    // Never destroyed either, so the ports stay reachable up to the leak check at exit.
    static auto *ports = new std::vector<PosixSerial *>();
    ports->push_back(new PosixSerial(in, out));
    return *ports->back();
}

// Checks done() before the deadline, so it runs at least once, then again about every millisecond
// for up to five seconds. The predicate may have side effects, which readBytes() uses.
bool waitFor(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reads exactly n bytes as the main loop would, polling.
std::string readBytes(PosixSerial &port, size_t n) {
    std::string out;
    // The predicate drains the port itself: a negative read() ends that round, not the whole wait.
    // On a timeout the shorter string is returned, so the caller's comparison shows what is
    // missing.
    waitFor([&] {
        for (int b; out.size() < n && (b = port.read()) >= 0;) out += char(b);
        return out.size() == n;
    });
    return out;
}

// Binding with sin_port left at zero by addr{} makes the kernel pick an unused port, and
// getsockname() reads the choice back in network byte order. The socket is closed so that the port
// under test can bind that number.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The caller owns the descriptor. connect() succeeds once the kernel has completed the handshake
// into the listen backlog, so returning from here does not mean that the port has accepted the
// client.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return fd;
}

void sendText(int fd, const std::string &text) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// What arrives on fd within the wait; empty after a quiet wait.
std::string receive(int fd, size_t n, int wait_ms = 5000) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The wait applies to each poll, not to the whole call, so a slow trickle of bytes can
        // take longer than wait_ms.
        if (::poll(&p, 1, wait_ms) <= 0) break;
        char buf[256];
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // call.
        ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string listenValue(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

PosixSerial &listeningPort(uint16_t port, std::string *log = nullptr) {
    PosixSerial &p = newPort(-1, -1);
    ::setenv("TILVAR_SERIAL_LISTEN", listenValue(port).c_str(), 1);
    // The address is in the environment just for the span of begin(), and stdout is captured over
    // the same call so that a test can check the start-up line through log.
    testing::internal::CaptureStdout();
    p.begin(115200);
    std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("TILVAR_SERIAL_LISTEN");
    if (log != nullptr) *log = out;
    return p;
}

class PosixSerialTest : public testing::Test {
  protected:
    void SetUp() override { ::unsetenv("TILVAR_SERIAL_LISTEN"); }
    // Covers a test that leaves its body early through a failed ASSERT, whose hook would otherwise
    // stay installed for the next test.
    void TearDown() override { fake_idle::onWake(nullptr); }
};

}  // namespace

TEST_F(PosixSerialTest, DescriptorInputIsQueuedInOrderBeforeTheWake) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    PosixSerial &port = newPort(in[0], -1);
    std::vector<int> queued_at_wake;
    // Runs on the waking thread. A wake sent before its bytes were queued would record 0 here and
    // fail the loop at the end.
    fake_idle::onWake([&] { queued_at_wake.push_back(port.available()); });
    port.begin(115200);
    ASSERT_EQ(::write(in[1], "abc", 3), 3);
    ASSERT_TRUE(waitFor([&] { return port.available() == 3; }));
    EXPECT_EQ(port.peek(), 'a');
    EXPECT_EQ(readBytes(port, 3), "abc");
    EXPECT_EQ(port.read(), -1);
    EXPECT_EQ(port.peek(), -1);
    // Taking the hook out waits for a running one to finish, so the vector can be read below
    // without racing the port's thread.
    fake_idle::onWake(nullptr);
    ASSERT_FALSE(queued_at_wake.empty());
    for (int n : queued_at_wake) EXPECT_GT(n, 0);
    ::close(in[1]);
}

TEST_F(PosixSerialTest, InputAtEndOfFileLeavesTheNodeRunning) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    ::close(in[1]);
    PosixSerial &port = newPort(in[0], -1);
    port.begin(115200);
    // There is no event to wait for, since nothing should happen; the pause gives the port time to
    // meet the end of file.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.available(), 0);
    EXPECT_EQ(port.read(), -1);
}

TEST_F(PosixSerialTest, WritesGoToTheOutputDescriptorWhole) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    PosixSerial &port = newPort(-1, out[1]);
    port.begin(115200);
    // Small enough for a pipe's buffer, so the write can finish although nobody reads until later.
    std::string text(3000, 'w');
    EXPECT_EQ(port.write(reinterpret_cast<const uint8_t *>(text.data()), text.size()), text.size());
    EXPECT_EQ(port.write(uint8_t('!')), 1u);
    ::close(out[1]);
    std::string got;
    char buf[512];
    // Stops at end of file, which read() reports because the write end was closed above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) got.append(buf, size_t(n));
    EXPECT_EQ(got, text + "!");

    PosixSerial &nowhere = newPort(-1, -1);
    EXPECT_EQ(nowhere.write(reinterpret_cast<const uint8_t *>("xy"), 2), 2u);
}

TEST_F(PosixSerialTest, TerminalInputIsSwitchedToRawBytes) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo-terminals here";
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    // Taken ahead of begin(), so the output and control modes can be compared with what was there
    // before.
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    PosixSerial &port = newPort(slave, -1);
    port.begin(115200);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    // Each of these would change, swallow or act on input: ICRNL turns a carriage return into a
    // newline, and IXON consumes Ctrl-S and Ctrl-Q.
    EXPECT_EQ(after.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON),
              0u);
    EXPECT_EQ(after.c_lflag & (ISIG | ICANON | ECHO | ECHONL | IEXTEN), 0u);
    // VMIN 1 with VTIME 0 makes read() block until one byte is there, with no timer.
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    // Without line editing a byte arrives without waiting for a line end.
    ASSERT_EQ(::write(master, "k", 1), 1);
    EXPECT_EQ(readBytes(port, 1), "k");
}

TEST_F(PosixSerialTest, ListenerServesOneClientAtATime) {
    uint16_t tcp_port = freePort();
    std::string log;
    PosixSerial &port = listeningPort(tcp_port, &log);
    EXPECT_EQ(log, "serial: listening on " + listenValue(tcp_port) + "\n");

    // Nobody is connected: the output is dropped, but reported as written.
    EXPECT_EQ(port.write(reinterpret_cast<const uint8_t *>("lost"), 4), 4u);

    int a = connectTo(tcp_port);
    sendText(a, "hello");
    EXPECT_EQ(readBytes(port, 5), "hello");
    port.write("to-a");
    EXPECT_EQ(receive(a, 4), "to-a");

    // A second client waits until the first one has gone.
    sendText(a, "left");
    // These four bytes must be queued before b connects, so that they are certain to be unread at
    // the change of clients.
    ASSERT_TRUE(waitFor([&] { return port.available() == 4; }));
    int b = connectTo(tcp_port);
    sendText(b, "fresh");
    // Gives a premature accept time to show: any byte of "fresh" would raise the count above 4.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(port.available(), 4);
    port.write("still-a");
    EXPECT_EQ(receive(a, 7), "still-a");
    // Silence is the expected result here, so the wait is short.
    EXPECT_EQ(receive(b, 1, 50), "");

    // Its arrival drops what the first client left unread.
    ::close(a);
    // A count of five alone would not prove the drop: "left" plus one byte of "fresh" is also
    // five, but then peek() would show 'l'.
    ASSERT_TRUE(waitFor([&] { return port.available() == 5 && port.peek() == 'f'; }));
    EXPECT_EQ(readBytes(port, 5), "fresh");
    port.write("to-b");
    EXPECT_EQ(receive(b, 4), "to-b");
    ::close(b);
}

TEST_F(PosixSerialTest, UnreadInputStaysUntilTheNextClient) {
    uint16_t tcp_port = freePort();
    PosixSerial &port = listeningPort(tcp_port);
    int a = connectTo(tcp_port);
    sendText(a, "abc");
    ASSERT_TRUE(waitFor([&] { return port.available() == 3; }));
    ::close(a);
    // Leaves time for the port to notice the close, which by itself must not clear the queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port.available(), 3);
    int b = connectTo(tcp_port);
    sendText(b, "xy");
    ASSERT_TRUE(waitFor([&] { return port.available() == 2 && port.peek() == 'x'; }));
    EXPECT_EQ(readBytes(port, 2), "xy");
    ::close(b);
}

TEST_F(PosixSerialTest, LongStreamArrivesInOrderThroughTheBoundedQueue) {
    uint16_t tcp_port = freePort();
    PosixSerial &port = listeningPort(tcp_port);
    int a = connectTo(tcp_port);
    // Several times the queue's capacity: the sender is held back, nothing is dropped.
    std::string text;
    // 7 and 251 share no factor, so the bytes run through 251 different values before repeating,
    // which makes lost or reordered stretches visible.
    for (size_t i = 0; i < 10 * PosixSerial::RX_CAPACITY; i++) text += char(i * 7 % 251);
    // send() blocks while the buffers are full, so it needs a thread of its own; on this one it
    // could wait forever for the reads below.
    std::thread sender([&] { sendText(a, text); });
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(size_t(port.available()), PosixSerial::RX_CAPACITY);
    std::string got = readBytes(port, text.size());
    sender.join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(got == text) << "got " << got.size() << " of " << text.size() << " bytes";
    ::close(a);
}

namespace {

// Runs begin() in a fresh process with the given value, capturing what it prints.
Subprocess::Result beginInChild(const std::string &value) {
    // A rejected value ends the process, so begin() cannot be tried in the test's own. Merging
    // stderr lets the checks see the message on either stream.
    return Subprocess::run({SERIAL_LISTEN_PROBE}, {.env = {{"TILVAR_SERIAL_LISTEN", value}},
                                                   .stderr_mode = Subprocess::Stderr::Merge});
}

}  // namespace

TEST_F(PosixSerialTest, BadListenValueEndsTheProcess) {
    // The values break the form in different ways: a host name, a missing part, an IPv6 address,
    // an extra colon, three octets, an empty port, trailing letters, a port above 65535, and
    // blanks or a sign that a lenient number parser would accept.
    const char *values[] = {
        "localhost:4000",   "4000",
        "127.0.0.1",        "::1:4000",
        "127.0.0.1:x:4000", "1.2.3:4000",
        "127.0.0.1:",       "127.0.0.1:40a",
        "127.0.0.1:70000",  "127.0.0.1: 4000",
        "127.0.0.1:+4000",  " 127.0.0.1:4000",
    };
    for (const char *value : values) {
        Subprocess::Result r = beginInChild(value);
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_EQ(r.out,
                  "serial: TILVAR_SERIAL_LISTEN=" + std::string(value) + " is not addr:port\n")
            << value;
    }
}

TEST_F(PosixSerialTest, UnusableListenAddressEndsTheProcess) {
    // A port that another socket is already listening on.
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string busy = listenValue(ntohs(addr.sin_port));

    // The reasons are the C library's texts for EADDRINUSE and EADDRNOTAVAIL. The socket in taken
    // stays open until both children have run, which keeps the first address busy.
    struct Case {
        std::string value;
        std::string reason;
    } cases[] = {
        {busy, "Address already in use"},
        // TEST-NET-1, never an address of this host.
        {"192.0.2.1:4000", "Cannot assign requested address"},
    };
    for (const Case &c : cases) {
        Subprocess::Result r = beginInChild(c.value);
        EXPECT_EQ(r.status, 1) << c.value;
        EXPECT_EQ(r.out, "serial: cannot listen on " + c.value + ": " + c.reason + "\n") << c.value;
    }
    ::close(taken);
}
