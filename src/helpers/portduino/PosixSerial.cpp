#include "PosixSerial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <Arduino.h>

#include "idle.h"

namespace {

// A client that has stopped reading for this long is dropped, so a stuck peer cannot hold
// the main loop inside a console write.
constexpr int CLIENT_SEND_TIMEOUT_S = 5;

// Accepts "a.b.c.d:port", split at the last colon; the port must be a plain decimal number
// that fits in 16 bits, so that a typo is refused rather than bound to some other port.
bool parseListenValue(const std::string &value, sockaddr_in &addr) {
    size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = value.substr(0, colon);
    std::string port = value.substr(colon + 1);
    addr = {};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    if (port.empty() || port.size() > 5) return false;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + unsigned(c - '0');
    }
    if (number > 65535) return false;
    addr.sin_port = htons(uint16_t(number));
    return true;
}

// Errors that belong to the one pending connection, not to the listening socket (see
// accept(2)); the next client can still be served.
bool acceptMayRetry(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

size_t PosixSerial::write(uint8_t b) {
    return write(&b, 1);
}

size_t PosixSerial::write(const uint8_t *buf, size_t n) {
    std::lock_guard<std::mutex> lock(_tx_mu);
    bool socket = !_listen.empty();
    int fd = socket ? _client.load() : _out;
    if (fd < 0) return n;
    size_t done = 0;
    while (done < n) {
        ssize_t w = socket ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL)
                           : ::write(fd, buf + done, n - done);
        if (w > 0) {
            done += size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            if (socket && w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The listener thread sees the end of the connection and closes it.
                ::shutdown(fd, SHUT_RDWR);
            }
            break;
        }
    }
    return n;
}

int PosixSerial::available() {
    std::lock_guard<std::mutex> lock(_rx_mu);
    return int(_rx.size());
}

int PosixSerial::read() {
    std::lock_guard<std::mutex> lock(_rx_mu);
    int b = _rx.pop();
    if (b >= 0) byteTaken();
    return b;
}

int PosixSerial::peek() {
    std::lock_guard<std::mutex> lock(_rx_mu);
    return _rx.front();
}

void PosixSerial::byteTaken() {
    if (_rx_waiting) {
        _rx_waiting = false;
        _rx_space.notify_one();
    }
}

void PosixSerial::begin(unsigned long baud) {
    begin(baud, SERIAL_8N1);
}

void PosixSerial::begin(unsigned long, uint16_t) {
    if (_started) return;
    _started = true;
    const char *listen = std::getenv("TILVAR_SERIAL_LISTEN");
    if (listen != nullptr && listen[0] != '\0') {
        _listen = listen;
        startListening();
        startThread(listenerMain);
        return;
    }
    // Nothing to read from: no thread is needed at all.
    if (_in < 0) return;
    termios tio{};
    if (::isatty(_in) && ::tcgetattr(_in, &tio) == 0) {
        // Byte at a time, no echo and no line editing by the terminal: the main loop echoes
        // and edits the line itself.
        tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        tio.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(_in, TCSANOW, &tio);
    }
    startThread(readerMain);
}

void PosixSerial::startListening() {
    sockaddr_in addr{};
    if (!parseListenValue(_listen, addr)) {
        log_e("serial: TILVAR_SERIAL_LISTEN=%s is not addr:port", _listen.c_str());
        std::exit(1);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
             ::listen(fd, 1) == 0;
    }
    if (!ok) {
        int err = errno;
        log_e("serial: cannot listen on %s: %s", _listen.c_str(), std::strerror(err));
        std::exit(1);
    }
    _listener = fd;
    log_i("serial: listening on %s", _listen.c_str());
}

void PosixSerial::startThread(void *(*body)(void *)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, body, this);
    pthread_attr_destroy(&attr);
    if (err != 0) log_e("serial: cannot start the console thread: %s", std::strerror(err));
}

void *PosixSerial::readerMain(void *self) {
    static_cast<PosixSerial *>(self)->readDescriptor();
    return nullptr;
}

void *PosixSerial::listenerMain(void *self) {
    static_cast<PosixSerial *>(self)->serveClients();
    return nullptr;
}

void PosixSerial::readDescriptor() {
    // End of input or a read error leaves the node running without console input.
    takeInput(_in, false);
}

void PosixSerial::serveClients() {
    for (;;) {
        int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            int err = errno;
            if (acceptMayRetry(err)) continue;
            log_e("serial: accept on %s: %s", _listen.c_str(), std::strerror(err));
            return;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval send_timeout{CLIENT_SEND_TIMEOUT_S, 0};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
        {
            // Input the previous client left unread is not meant for this one.
            std::lock_guard<std::mutex> lock(_rx_mu);
            _rx.clear();
        }
        _client.store(client);
        takeInput(client, true);
        std::lock_guard<std::mutex> lock(_tx_mu);
        _client.store(-1);
        ::close(client);
    }
}

void PosixSerial::takeInput(int fd, bool socket) {
    uint8_t buf[CHUNK_BYTES];
    for (;;) {
        ssize_t n = socket ? ::recv(fd, buf, sizeof(buf), 0) : ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            queueReceived(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void PosixSerial::queueReceived(const uint8_t *bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        {
            std::unique_lock<std::mutex> lock(_rx_mu);
            while (_rx.space() == 0) {
                _rx_waiting = true;
                _rx_space.wait(lock);
            }
            done += _rx.push(bytes + done, n - done);
        }
        // Outside the lock, so the woken main thread does not stall on it.
        velk_wake();
    }
}
