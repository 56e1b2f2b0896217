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
#include <thread>
#include <unistd.h>

namespace {

using wire::Bytes;

// A TCP listener on 127.0.0.1, at a port of the system's choosing.
struct Listener {
    int socket = -1;
    std::uint16_t port = 0;

    Listener()
    {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(socket, 4) == 0 &&
            getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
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

// The messages a client sends on a connection, each after its two-byte length, until count
// have come (or 2 s have passed).
std::vector<Bytes> ReadMessages(int connection, std::size_t count)
{
    Bytes bytes;
    std::vector<Bytes> messages;
    pollfd waiting = {connection, POLLIN, 0};
    std::uint8_t chunk[4096];
    while (messages.size() < count && poll(&waiting, 1, 2000) == 1) {
        const ssize_t got = read(connection, chunk, sizeof chunk);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        while (bytes.size() >= 2 && bytes.size() >= 2u + (bytes[0] << 8 | bytes[1])) {
            const auto end = bytes.begin() + 2 + (bytes[0] << 8 | bytes[1]);
            messages.emplace_back(bytes.begin() + 2, end);
            bytes.erase(bytes.begin(), end);
        }
    }
    return messages;
}

Bytes Framed(const Bytes& message)
{
    Bytes framed = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

// Serves the channel until both lookups are done, or 3 s.
void ServeUntilDone(DnsChannel& channel, const Lookup& first, const Lookup& second)
{
    const auto end = Clock::now() + std::chrono::seconds(3);
    while ((!first.done || !second.done) && Clock::now() < end)
        WaitOnce(std::min(end, Clock::now() + std::chrono::milliseconds(100)), {&channel});
}

// How many datagrams wait on a socket, read within 100 ms of the first.
int DatagramsOn(int socket)
{
    int count = 0;
    pollfd waiting = {socket, POLLIN, 0};
    std::uint8_t datagram[512];
    while (poll(&waiting, 1, 100) == 1 && recv(socket, datagram, sizeof datagram, 0) > 0)
        ++count;
    return count;
}

// With rotate the servers take turns at the queries' first tries; without, the first server
// has them all.
TEST(DnsChannel, RotateTakesTurns)
{
    for (const bool rotate : {false, true}) {
        std::vector<int> servers;
        ResolverConfig config;
        config.rotate = rotate;
        for (int i = 0; i < 2; ++i) {
            servers.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            bind(servers.back(), reinterpret_cast<sockaddr*>(&address), length);
            getsockname(servers.back(), reinterpret_cast<sockaddr*>(&address), &length);
            config.servers.push_back(OnLoopback(ntohs(address.sin_port)));
        }
        DnsChannel channel;
        ASSERT_TRUE(channel.Open(config));
        for (const char* name : {"a.test", "b.test"})
            channel.Query(NameFromDotted(name), dnsType::a);
        EXPECT_EQ(DatagramsOn(servers[0]), rotate ? 1 : 2) << "rotate " << rotate;
        EXPECT_EQ(DatagramsOn(servers[1]), rotate ? 1 : 0) << "rotate " << rotate;
        for (const int server : servers)
            close(server);
    }
}

// A UDP server on 127.0.0.1, at a port of the system's choosing.
int UdpServer(ResolverConfig& config)
{
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(server, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    config.servers.push_back(OnLoopback(ntohs(address.sin_port)));
    return server;
}

// Up to count datagrams that come to server within 3 s of each other, and their senders.
std::vector<Bytes> Datagrams(int server, std::size_t count, std::vector<sockaddr_in>& from)
{
    std::vector<Bytes> datagrams;
    pollfd waiting = {server, POLLIN, 0};
    while (datagrams.size() < count && poll(&waiting, 1, 3000) == 1) {
        Bytes datagram(512);
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t got =
            recvfrom(server, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        datagrams.push_back(datagram);
        from.push_back(sender);
    }
    return datagrams;
}

// Answers query, from server to its sender, for an A record of name: 127.0.0.9, or SERVFAIL.
void ReplyA(int server, const Bytes& query, const sockaddr_in& to, const std::string& name, bool answered)
{
    wire::dns::Message reply;
    reply.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    reply.questionName = name;
    reply.questionType = wire::dns::a;
    if (answered)
        reply.answers.push_back(wire::dns::A(name, {127, 0, 0, 9}));
    else
        reply.flags = 0x8582;  // SERVFAIL
    const Bytes message = reply.Encode();
    sendto(server, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The answer to the first try comes while the second waits: it answers the query, for each
// try stays open until its query ends.
TEST(DnsChannel, ALateAnswerToAnEarlierTryAnswers)
{
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 3;
    const int server = UdpServer(config);
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const Lookup& lookup = channel.Query(NameFromDotted("late.test"), dnsType::a);
    std::thread answerer([&] {
        std::vector<sockaddr_in> from;
        const std::vector<Bytes> tries = Datagrams(server, 2, from);
        if (tries.size() < 2)
            return;
        ReplyA(server, tries[0], from[0], "late.test", true);
    });
    const auto start = Clock::now();
    ServeUntilDone(channel, lookup, lookup);
    answerer.join();
    close(server);
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::answered);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << "answered by the second try's wait only";
}

// Two queries of one question (a target named twice, on two ports): the first answered, the
// second refused with SERVFAIL after it. The refusal is still the second's: the first's end
// leaves the record of the question the second was sent with.
TEST(DnsChannel, TwoQueriesOfOneQuestionEachKeepTheirOwnEnd)
{
    ResolverConfig config;
    config.timeoutSeconds = 2;
    config.attempts = 1;
    const int server = UdpServer(config);
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const Lookup& first = channel.Query(NameFromDotted("twice.test"), dnsType::a);
    const Lookup& second = channel.Query(NameFromDotted("twice.test"), dnsType::a);
    std::thread answerer([&] {
        std::vector<sockaddr_in> from;
        const std::vector<Bytes> queries = Datagrams(server, 2, from);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            ReplyA(server, queries[i], from[i], "twice.test", i == 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ServeUntilDone(channel, first, second);
    answerer.join();
    close(server);
    ASSERT_TRUE(first.done && second.done);
    EXPECT_EQ(first.outcome, DnsOutcome::answered);
    EXPECT_EQ(second.outcome, DnsOutcome::serverFailure);
}

// One server, over TCP: it refuses query A (REFUSED), goes away and closes the connection;
// B, cut off by the closed connection and asked again, is refused by nobody, and so is A's
// question asked once more. c-ares ends them all the same way: what came for one query is no
// word on another, even of the same question.
TEST(DnsChannel, WhatCameForOneQueryIsNoAnswerToAnother)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 1;
    config.useVc = true;
    config.servers = {OnLoopback(listener.port)};
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const Lookup& b = channel.Query(NameFromDotted("b.test"), dnsType::a);
    const Lookup& a = channel.Query(NameFromDotted("a.test"), dnsType::a);

    std::thread server([&] {
        pollfd waiting = {listener.socket, POLLIN, 0};
        const int connection = poll(&waiting, 1, 2000) == 1 ? accept(listener.socket, nullptr, nullptr) : -1;
        listener.Close();  // B's second ask finds nothing listening
        for (const Bytes& query : ReadMessages(connection, 2)) {
            if (query.size() < 14 || query[13] != 'a')  // the question's first label, after its length
                continue;
            wire::dns::Message refusal;
            refusal.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
            refusal.flags = 0x8585;  // REFUSED
            refusal.questionType = wire::dns::a;
            // A's ID with B's question first: c-ares takes it for neither, and it refuses B nothing.
            refusal.questionName = "b.test";
            Bytes reply = Framed(refusal.Encode());
            refusal.questionName = "a.test";
            const Bytes toA = Framed(refusal.Encode());
            reply.insert(reply.end(), toA.begin(), toA.end());
            write(connection, reply.data(), reply.size());
        }
        close(connection);
    });
    const auto start = Clock::now();
    ServeUntilDone(channel, a, b);
    server.join();
    ASSERT_TRUE(a.done && b.done);
    EXPECT_EQ(a.outcome, DnsOutcome::serverFailure);
    EXPECT_EQ(b.outcome, DnsOutcome::noServer);
    const Lookup& again = channel.Query(NameFromDotted("a.test"), dnsType::a);
    ServeUntilDone(channel, again, again);
    ASSERT_TRUE(again.done);
    EXPECT_EQ(again.outcome, DnsOutcome::noServer);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "a query waited for its time-out";
}

}  // namespace
