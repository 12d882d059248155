// fuzz_ether_datagram: the ether's side of the wire. The input is a sequence of datagrams, each
// as [u16 length][u16 microseconds later][bytes] (little-endian), handed to an ether server
// (not bound: it sends nothing) whose medium is the full LoRa model with every station hearing
// every other. Each datagram the decoder accepts must encode back to the same bytes; whatever
// the sequence, the server and the medium must neither crash nor misbehave under the sanitizers.
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "kivra/EtherProtocol.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorrel::EtherServer server(quorrel::EtherServer::Options{},
                                quorrel::LoraMedium::allHearAll(-80.0, 8.0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(40000);
    uint64_t now_us = 1000000000;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
        now_us += uint64_t(data[pos + 2]) | uint64_t(data[pos + 3]) << 8;
        pos += 4;
        const size_t n = std::min(len, size - pos);
        const uint8_t *d = data + pos;
        pos += n;
        if (const std::optional<kivra::wire::Message> m = kivra::wire::decode(d, n)) {
            uint8_t buf[kivra::wire::kMaxDatagram];
            const size_t back = kivra::wire::encode(*m, buf, sizeof buf);
            if (back != n || std::memcmp(buf, d, n) != 0) std::abort();
        }
        server.process(d, n, from, now_us);
    }
    server.finish(now_us + 600000000);  // every frame decided
    const quorrel::EtherServer::Counters c = server.counters();
    if (c.malformed > c.datagrams) std::abort();
    return 0;
}
