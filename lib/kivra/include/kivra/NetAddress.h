// IPv4 "HOST:PORT" addresses of stations and the ether. Only numeric addresses and "localhost"
// are accepted, so that a bad address fails at once instead of waiting on a resolver.
#pragma once

#include <netinet/in.h>

#include <string>

namespace kivra {

// Parses "A.B.C.D:PORT" (or "localhost:PORT"). With port_optional, "A.B.C.D" alone means port 0.
// Port 0 is accepted only with port_optional (a local address to bind).
bool parseHostPort(const std::string &text, bool port_optional, sockaddr_in *out);

std::string formatAddress(const sockaddr_in &address);

}  // namespace kivra
