/*
 * Sends UDP datagrams in bulk with sendmmsg, either directly through sendDatagrams() or from a
 * thread of its own. submit() copies datagrams into a shared buffer under the mutex and wakes
 * run(), which swaps that buffer for its own and sends with the mutex released, so submitters
 * don't wait for the socket. The socket descriptor is used but not closed here.
 */
#include "quorrel/DatagramSender.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorrel {

size_t sendDatagrams(int fd, const DatagramSender::Datagram *datagrams, size_t count,
                     bool wait_for_room) {
    constexpr size_t kBatch = 256;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t taken = 0;
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kBatch, count - done);
        for (size_t i = 0; i < n; ++i) {
            const DatagramSender::Datagram &d = datagrams[done + i];
            iov[i] = iovec{const_cast<uint8_t *>(d.bytes), d.len};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&d.to);
            msgs[i].msg_hdr.msg_namelen = sizeof d.to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full send buffer is waited out for up to 100 ms at a time, then the same batch is
        // offered again.
        if (sent < 0 && wait_for_room && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (sent > 0) taken += size_t(sent);
        // A partial send resumes after the last datagram taken: if 100 of 256 go, the next batch
        // starts at 100. On failure the first datagram is skipped uncounted, so one bad address
        // can't block the rest.
        done += sent > 0 ? size_t(sent) : 1;
    }
    return taken;
}

DatagramSender::DatagramSender(int fd) : _fd(fd), _thread([this] { run(); }) {}

// run() returns only once nothing is queued, so datagrams submitted earlier are still offered to
// the socket before the join.
DatagramSender::~DatagramSender() {
    {
        std::lock_guard<std::mutex> lock(_mu);
        _stop = true;
    }
    _work.notify_one();
    _thread.join();
}

void DatagramSender::submit(const Datagram *datagrams, size_t count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> lock(_mu);
        // The vector's size is only a high-water mark; _count says how many entries are queued,
        // and older ones beyond it are stale.
        if (_pending.size() < _count + count) _pending.resize(_count + count);
        std::copy(datagrams, datagrams + count, _pending.begin() + long(_count));
        _count += count;
    }
    _work.notify_one();
}

void DatagramSender::drain() {
    std::unique_lock<std::mutex> lock(_mu);
    // _busy covers the batch being sent, since run() zeroes _count before sending it.
    _idle.wait(lock, [this] { return _count == 0 && !_busy; });
}

uint64_t DatagramSender::sent() const {
    std::lock_guard<std::mutex> lock(_mu);
    return _sent;
}

void DatagramSender::run() {
    std::vector<Datagram> batch;
    std::unique_lock<std::mutex> lock(_mu);
    for (;;) {
        _work.wait(lock, [this] { return _count > 0 || _stop; });
        if (_count == 0 && _stop) return;
        // Swapping keeps both buffers at their largest size: no allocation once warmed up.
        batch.swap(_pending);
        const size_t n = _count;
        _count = 0;
        _busy = true;
        lock.unlock();
        const size_t taken = sendDatagrams(_fd, batch.data(), n, false);
        lock.lock();
        _busy = false;
        _sent += taken;
        if (_count == 0) _idle.notify_all();
    }
}

}  // namespace quorrel
