/*
 * Turns an IpAddress into text for people and into the form socket calls take.
 */
#include "ip_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

std::string AddressText(const IpAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop fails for a family it does not know, such as the 0 of a default IpAddress.
    if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr)
        return "?";
    return text;
}

SocketAddress SocketAddressOf(const IpAddress& address, std::uint16_t port)
{
    SocketAddress socket;
    if (address.family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&socket.storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        std::memcpy(&ipv4->sin_addr, address.bytes, 4);
        // The length is that of the family's own structure, not of the larger storage.
        socket.length = sizeof *ipv4;
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&socket.storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        std::memcpy(&ipv6->sin6_addr, address.bytes, 16);
        socket.length = sizeof *ipv6;
    }
    return socket;
}
