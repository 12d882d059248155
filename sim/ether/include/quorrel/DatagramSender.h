// DatagramSender: sends the ether's datagrams from a thread of its own, in the order they were
// handed over. On loopback most of a datagram's cost is the kernel delivering it (waking the
// receiving station), paid by the sending thread; taken off the server's thread, that cost no
// longer delays the next join, heartbeat or decision. Buffers grow to the largest burst and are
// kept, so a running ether does not allocate here.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kivra/EtherProtocol.h"

namespace quorrel {

class DatagramSender {
  public:
    struct Datagram {
        sockaddr_in to{};
        size_t len = 0;
        uint8_t bytes[kivra::wire::kMaxDatagram];
    };

    explicit DatagramSender(int fd);
    ~DatagramSender();
    DatagramSender(const DatagramSender &) = delete;
    DatagramSender &operator=(const DatagramSender &) = delete;

    // Copies the datagrams; they leave after everything handed over before them.
    void submit(const Datagram *datagrams, size_t count);
    // Blocks until everything handed over so far has been sent (or refused by the kernel).
    void drain();
    uint64_t sent() const;

  private:
    void run();

    int _fd;
    mutable std::mutex _mu;
    std::condition_variable _work, _idle;
    std::vector<Datagram> _pending;  // the first _count are queued
    size_t _count = 0;
    bool _busy = false;
    bool _stop = false;
    uint64_t _sent = 0;
    std::thread _thread;
};

// Sends count datagrams with as few system calls as the kernel allows; a datagram the kernel
// refuses (a full buffer, a vanished station) is skipped, like a frame lost on air. With
// wait_for_room, a full socket buffer is waited out instead (virtual time must lose nothing).
// Returns how many the kernel took.
size_t sendDatagrams(int fd, const DatagramSender::Datagram *datagrams, size_t count,
                     bool wait_for_room);

}  // namespace quorrel
