// The ICMP error a firewall's "reject with icmp type admin-prohibited" sends back, for the
// tests' stand-ins to refuse a datagram as such a firewall would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace firewall {

// Sends, through the raw ICMP socket raw, destination unreachable, communication
// administratively prohibited, for a UDP datagram of size bytes from sender to server,
// quoting its IP and UDP headers, which the kernel matches to the sender's socket (a
// connected one then reads EHOSTUNREACH).
inline void SendAdminProhibited(int raw, const sockaddr_in& sender, const sockaddr_in& server, std::size_t size)
{
    struct {
        icmphdr icmp;
        iphdr ip;
        udphdr udp;
    } __attribute__((packed)) error{};
    error.icmp.type = ICMP_DEST_UNREACH;
    error.icmp.code = ICMP_PKT_FILTERED;  // 13
    error.ip.version = 4;
    error.ip.ihl = 5;
    error.ip.tot_len = htons(static_cast<std::uint16_t>(sizeof error.ip + sizeof error.udp + size));
    error.ip.ttl = 64;
    error.ip.protocol = IPPROTO_UDP;
    error.ip.saddr = sender.sin_addr.s_addr;
    error.ip.daddr = server.sin_addr.s_addr;
    error.udp.source = sender.sin_port;
    error.udp.dest = server.sin_port;
    error.udp.len = htons(static_cast<std::uint16_t>(sizeof error.udp + size));
    const auto sum = [](const void* data, std::size_t length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::uint32_t total = 0;
        for (std::size_t i = 0; i + 1 < length; i += 2)
            total += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        if (length % 2 != 0)
            total += static_cast<std::uint32_t>(bytes[length - 1] << 8);
        while (total >> 16)
            total = (total & 0xFFFF) + (total >> 16);
        return htons(static_cast<std::uint16_t>(~total));
    };
    error.ip.check = sum(&error.ip, sizeof error.ip);
    error.icmp.checksum = sum(&error, sizeof error);
    sockaddr_in to = sender;
    to.sin_port = 0;
    sendto(raw, &error, sizeof error, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace firewall
