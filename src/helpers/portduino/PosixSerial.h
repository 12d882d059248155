#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <HardwareSerial.h>

#include "ByteRing.h"

// The node's console port over host descriptors: by default it reads one descriptor (standard
// input) and writes another (standard output); with TILVAR_SERIAL_LISTEN=addr:port it serves one
// TCP client at a time instead. A background thread queues incoming bytes and wakes the main
// loop's idle wait, so the main loop only ever polls.
//
// The object must live for the rest of the process once begin() has run: its thread is never
// joined. A full queue holds the thread back instead of dropping input, so a fast sender is
// slowed by flow control rather than losing bytes.
class PosixSerial : public HardwareSerial {
  public:
    static constexpr size_t RX_CAPACITY = 8192;
    static constexpr size_t CHUNK_BYTES = 256;

    PosixSerial(int in, int out) : _in(in), _out(out) {}

    using Print::write;
    size_t write(uint8_t b) override;
    // Always reports the full length: output nobody can take (no client, a write error) is
    // dropped, as on a serial line with nobody listening.
    size_t write(const uint8_t *buf, size_t n) override;
    void flush() override {}
    int available() override;
    int read() override;
    int peek() override;
    void begin(unsigned long baud) override;
    // Baud and config mean nothing on a descriptor. Ends the process with status 1 when
    // TILVAR_SERIAL_LISTEN is set but unusable.
    void begin(unsigned long baud, uint16_t config) override;
    void end() override {}
    explicit operator bool() override { return true; }

  protected:
    // Appends received bytes for the main thread and wakes it; waits for room when the queue
    // is full. Called by the port's own thread.
    void queueReceived(const uint8_t *bytes, size_t n);

  private:
    static void *readerMain(void *self);
    static void *listenerMain(void *self);
    void readDescriptor();
    void serveClients();
    void startListening();
    void startThread(void *(*body)(void *));
    void takeInput(int fd, bool socket);
    void byteTaken();

    int _in;
    int _out;
    std::string _listen;
    int _listener = -1;
    // Set by the listener thread and read by writers on the main thread.
    std::atomic<int> _client{-1};
    bool _started = false;
    std::mutex _rx_mu;
    std::mutex _tx_mu;
    std::condition_variable _rx_space;
    bool _rx_waiting = false;
    ByteRing<RX_CAPACITY> _rx;
};
