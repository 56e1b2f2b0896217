// An IPv4 or IPv6 address: a DNS server's, one a DNS answer or a name query gave, one the
// pings send to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
};

// The address's 4 or 16 bytes, which also tell its family.
inline std::string_view AddressBytes(const IpAddress& address)
{
    return {reinterpret_cast<const char*>(address.bytes), address.family == AF_INET ? 4u : 16u};
}

// The address as text: dotted IPv4, or IPv6 as inet_ntop writes it; "?" for no address.
std::string AddressText(const IpAddress& address);

// The socket address of address and port, and its length.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SocketAddress SocketAddressOf(const IpAddress& address, std::uint16_t port);
