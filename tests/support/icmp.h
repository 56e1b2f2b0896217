// The ICMP error a firewall's "reject with icmp type admin-prohibited" sends back, for the
// tests' stand-ins to refuse a datagram as such a firewall would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace firewall {

// Sends, through the raw ICMP socket raw, from the address from, destination unreachable
// with code for a UDP datagram of size bytes from sender to server, quoting its IP and UDP
// headers, which the kernel matches to the sender's socket.
inline void SendUnreachable(int raw, const sockaddr_in& sender, const sockaddr_in& server, std::size_t size,
                            std::uint8_t code, const in_addr& from);

// Destination unreachable, communication administratively prohibited, from the server's
// own address, as its own firewall refuses (a connected socket then reads EHOSTUNREACH).
inline void SendAdminProhibited(int raw, const sockaddr_in& sender, const sockaddr_in& server, std::size_t size)
{
    SendUnreachable(raw, sender, server, size, ICMP_PKT_FILTERED, server.sin_addr);
}

inline void SendUnreachable(int raw, const sockaddr_in& sender, const sockaddr_in& server, std::size_t size,
                            std::uint8_t code, const in_addr& from)
{
    struct {
        icmphdr icmp;
        iphdr ip;
        udphdr udp;
    } __attribute__((packed)) error{};
    error.icmp.type = ICMP_DEST_UNREACH;
    error.icmp.code = code;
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
    // From the address given (the kernel would take this computer's first address otherwise,
    // and the client would read a refusal of its own).
    iovec part{&error, sizeof error};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo source{};
    source.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(header), &source, sizeof source);
    sendmsg(raw, &message, 0);
}

}  // namespace firewall
