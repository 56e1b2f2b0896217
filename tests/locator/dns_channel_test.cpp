// The DNS channel against servers of the test's own, on loopback ports of this process: how
// each query ends is told by what came for that query alone.

#include "locator/dns_channel.h"
#include "locator/resolver_config.h"
#include "support/wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using wire::Bytes;

// A UDP socket on 127.0.0.1, at a port of the system's choosing.
struct LoopbackSocket {
    int socket = -1;
    std::uint16_t port = 0;

    LoopbackSocket()
    {
        socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    void Close()
    {
        if (socket >= 0)
            close(socket);
        socket = -1;
    }
};

NameServer OnLoopback(std::uint16_t port)
{
    NameServer server;
    server.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", server.bytes);
    server.port = port;
    return server;
}

// Waits for a query on the socket; its bytes and sender.
Bytes ReceiveQuery(int socket, sockaddr_in& from)
{
    pollfd waiting = {socket, POLLIN, 0};
    Bytes query(512);
    socklen_t length = sizeof from;
    if (poll(&waiting, 1, 2000) != 1)
        return {};
    const ssize_t got = recvfrom(socket, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    query.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return query;
}

void SendTo(int socket, const Bytes& message, const sockaddr_in& to)
{
    sendto(socket, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Serves the channel until both lookups are done, or 3 s.
void ServeUntilDone(DnsChannel& channel, const Lookup& first, const Lookup& second)
{
    const auto end = Clock::now() + std::chrono::seconds(3);
    while ((!first.done || !second.done) && Clock::now() < end)
        WaitOnce(std::min(end, Clock::now() + std::chrono::milliseconds(100)), {&channel});
}

// Two servers taking turns: the first answers query A and then goes away; query B, refused at
// the second and then at the first, got no answer from anybody, whatever came for A while it
// was under way (c-ares ends both ways with the same status).
TEST(DnsChannel, WhatCameForOneQueryIsNoAnswerToAnother)
{
    LoopbackSocket answering;
    LoopbackSocket refusing;
    refusing.Close();  // nothing listens there: every query to it is refused at once
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 1;
    config.rotate = true;
    config.servers = {OnLoopback(answering.port), OnLoopback(refusing.port)};
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));

    const Lookup& a = channel.Query(NameFromDotted("a.test"), dnsType::a);  // the first server's turn
    const Lookup& b = channel.Query(NameFromDotted("b.test"), dnsType::a);  // the second's
    sockaddr_in client{};
    const Bytes query = ReceiveQuery(answering.socket, client);
    ASSERT_GE(query.size(), 12u);
    wire::dns::Message response;
    response.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    response.flags = 0x8583;  // NXDOMAIN
    response.questionType = wire::dns::a;
    // A's ID with B's question first: c-ares takes it for neither, and it is no word on B.
    response.questionName = "b.test";
    SendTo(answering.socket, response.Encode(), client);
    response.questionName = "a.test";
    SendTo(answering.socket, response.Encode(), client);
    answering.Close();

    ServeUntilDone(channel, a, b);
    ASSERT_TRUE(a.done && b.done);
    EXPECT_EQ(a.outcome, DnsOutcome::nameError);
    EXPECT_EQ(b.outcome, DnsOutcome::noServer);
}

}  // namespace
