/*
 * Turns numeric IPv4 "host:port" text into a socket address and back, without any name lookup.
 */
#include "kivra/NetAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace kivra {

// Writes *out only on success, so a caller's address survives a refused text.
bool parseHostPort(const std::string &text, bool port_optional, sockaddr_in *out) {
    if (text.empty()) return false;
    std::string host = text;
    std::string port_text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (port_text.empty()) return false;
    } else if (!port_optional) {
        return false;
    }
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    unsigned long port = 0;
    if (!port_text.empty()) {
        // Five digits at most keep the value under 100000, so strtoul cannot overflow before the
        // range check.
        if (port_text.size() > 5) return false;
        for (char c : port_text) {
            if (c < '0' || c > '9') return false;
        }
        port = std::strtoul(port_text.c_str(), nullptr, 10);
        if (port > 65535) return false;
    }
    // Port 0 also means no port was given, so it passes only where the port is optional.
    if (port == 0 && !port_optional) return false;
    a.sin_port = htons(static_cast<uint16_t>(port));
    *out = a;
    return true;
}

std::string formatAddress(const sockaddr_in &address) {
    // The "?" remains if inet_ntop fails.
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    char text[INET_ADDRSTRLEN + 8];
    std::snprintf(text, sizeof text, "%s:%u", host, unsigned(ntohs(address.sin_port)));
    return text;
}

}  // namespace kivra
