// The DNS channel against servers of the test's own, on loopback ports of this process: how
// each query ends is told by what came for that query alone; what is no response to it is
// dropped, a few reads a call at the most; streams closed and truncated answers; the address
// pair one query after the other (single-request).

#include "locator/dns_channel.h"
#include "locator/resolver_config.h"
#include "locator/tally.h"
#include "locator/trace.h"
#include "support/wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    server.address.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", server.address.bytes);
    server.port = port;
    return server;
}

// One server on loopback at port, asked over TCP (use-vc), once.
ResolverConfig OverTcp(std::uint16_t port, int timeoutSeconds)
{
    ResolverConfig config;
    config.timeoutSeconds = timeoutSeconds;
    config.attempts = 1;
    config.useVc = true;
    config.servers = {OnLoopback(port)};
    return config;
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
// question asked once more. Each ends by what came for it: what came for one query is no
// word on another, even of the same question.
TEST(DnsChannel, WhatCameForOneQueryIsNoAnswerToAnother)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const ResolverConfig config = OverTcp(listener.port, 1);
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
            // A's ID with B's question first: a response to neither, and no refusal of B.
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

// A trace written to a file of the test's own, and its events read back.
struct TraceFile {
    char path[64] = "/tmp/brelvix-dns-channel.XXXXXX";
    Trace trace{mkstemp(path)};
    ~TraceFile() { unlink(path); }
    // The lines of this event, in order.
    std::vector<std::string> Events(const std::string& name) const
    {
        std::ifstream written(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(written, line);) {
            std::istringstream words(line.substr(line.find(" ms ") + 4));
            std::string event;
            if (words >> event && event == name)
                lines.push_back(line);
        }
        return lines;
    }
};

// The value of key in a trace line; "-" where it has none.
std::string Field(const std::string& line, const std::string& key)
{
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "-";
    const std::size_t start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

// Sends a message from server to a client's address.
void SendTo(int server, const Bytes& message, const sockaddr_in& to)
{
    sendto(server, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The ID of a message.
std::uint16_t IdOf(const Bytes& message)
{
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

// A server that floods the query's socket with what is no response (its own query back)
// before the answer: one wake drops at most its share of them, the next takes the answer.
TEST(DnsChannel, AWakeDropsAtMostItsShareOfNonResponses)
{
    ResolverConfig config;
    config.attempts = 1;
    const int server = UdpServer(config);
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const Lookup& lookup = channel.Query(NameFromDotted("flood.test"), dnsType::a);
    std::vector<sockaddr_in> from;
    const std::vector<Bytes> queries = Datagrams(server, 1, from);
    ASSERT_EQ(queries.size(), 1u);
    for (int i = 0; i < dnsReadsPerCall; ++i)
        SendTo(server, queries[0], from[0]);
    ReplyA(server, queries[0], from[0], "flood.test", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of them waiting
    WaitOnce(Clock::now() + std::chrono::milliseconds(100), {&channel});
    EXPECT_FALSE(lookup.done) << "the first wake read past its share";
    WaitOnce(Clock::now() + std::chrono::milliseconds(100), {&channel});
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::answered);
    close(server);
}

// Only a response with the query's own ID and question ends it: one with another's ID, or
// its ID and another question, or an ID nothing was sent with, is dropped, whatever it says;
// names match in either case of ASCII.
TEST(DnsChannel, ResponsesEndOnlyTheQueryOfTheirIdAndQuestion)
{
    ResolverConfig config;
    config.attempts = 1;
    const int server = UdpServer(config);
    TraceFile trace;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace));
    const Lookup& a = channel.Query(NameFromDotted("a.test"), dnsType::a);
    const Lookup& b = channel.Query(NameFromDotted("B.Test"), dnsType::a);
    std::vector<sockaddr_in> from;
    const std::vector<Bytes> queries = Datagrams(server, 2, from);
    ASSERT_EQ(queries.size(), 2u);
    const auto message = [](std::uint16_t id, std::uint16_t flags, const std::string& name,
                            std::uint16_t type = wire::dns::a) {
        wire::dns::Message built;
        built.id = id;
        built.flags = flags;
        built.questionName = name;
        built.questionType = type;
        return built.Encode();
    };
    const std::uint16_t idA = IdOf(queries[0]), idB = IdOf(queries[1]);
    ASSERT_NE(idA, idB);
    const std::uint16_t unused = static_cast<std::uint16_t>(idA ^ idB ^ 0x5555);
    // NXDOMAIN with A's ID and name, in the class CH: the question's class is the message's
    // last two bytes.
    Bytes chaos = message(idA, 0x8583, "a.test");
    chaos.back() = 3;
    for (const Bytes& reply : {message(idA, 0x8582, "b.test"),   // SERVFAIL, with A's ID and B's question
                               message(unused, 0x8585, "b.test"),  // REFUSED, an ID nothing was sent with
                               message(idB, 0x8584, "a.test"),     // NOTIMP, with B's ID and A's question
                               message(idA, 0x8583, "a.test", wire::dns::aaaa),  // NXDOMAIN, A's ID, of AAAA
                               chaos,
                               message(idB, 0x8583, "b.TEST"),     // NXDOMAIN to B
                               message(idA, 0x8585, "A.test")})    // REFUSED to A
        SendTo(server, reply, from[0]);
    ServeUntilDone(channel, a, b);
    close(server);
    ASSERT_TRUE(a.done && b.done);
    EXPECT_EQ(a.outcome, DnsOutcome::serverFailure);
    EXPECT_EQ(b.outcome, DnsOutcome::nameError);
    std::vector<std::string> dropped;
    for (const std::string& line : trace.Events("dns-dropped"))
        dropped.push_back(Field(line, "why"));
    EXPECT_EQ(dropped, (std::vector<std::string>(5, "no-such-query")));
}

// A query keeps one message ID for all its tries, as glibc's res_send does; each try to each
// server is told with its own number, and a response with the time since its own server was
// sent that ID. A late SERVFAIL from the first server, while the second's try waits, moves
// nothing on: the query still ends when the second's wait does.
TEST(DnsChannel, OneIdForEveryTryAndEachResponseTimedFromItsOwnServer)
{
    ResolverConfig config;
    config.timeoutSeconds = 1;
    config.attempts = 1;
    const int first = UdpServer(config), second = UdpServer(config);
    TraceFile trace;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace));
    const auto start = Clock::now();
    const Lookup& lookup = channel.Query(NameFromDotted("one.test"), dnsType::a);
    std::thread servers([&] {
        std::vector<sockaddr_in> fromFirst, fromSecond;
        const std::vector<Bytes> toFirst = Datagrams(first, 1, fromFirst);
        const std::vector<Bytes> toSecond = Datagrams(second, 1, fromSecond);  // 1 s later
        if (toFirst.empty() || toSecond.empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ReplyA(first, toFirst[0], fromFirst[0], "one.test", false);  // SERVFAIL, late
    });
    ServeUntilDone(channel, lookup, lookup);
    servers.join();
    close(first);
    close(second);
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::noServer) << "ended by the late SERVFAIL of the first try";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1950)) << "the late SERVFAIL brought the end forward";
    const std::vector<std::string> sent = trace.Events("dns-sent");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Field(sent[0], "id"), Field(sent[1], "id"));
    EXPECT_EQ(Field(sent[0], "try"), "1");
    EXPECT_EQ(Field(sent[1], "try"), "2");
    const std::vector<std::string> responses = trace.Events("dns-response");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_GE(std::stod(Field(responses[0], "ms")), 1150.0) << "timed from the second server's send";
}

// Each server's fate, as the trace's end line gives it, is told to the tally by the channel
// where it meets it, under the server the events name: the first refuses (nothing listens on
// its port), the second answers SERVFAIL, the third is silent until the query is cut, which
// ends it cut-at-bound rather than unanswered, its try abandoned.
TEST(DnsChannel, EachServersFateIsToldToTheTallyAndACutQueryEndsCutAtBound)
{
    ResolverConfig config;
    config.attempts = 1;
    const int refusing = UdpServer(config), failing = UdpServer(config), silent = UdpServer(config);
    close(refusing);
    TraceFile trace;
    Tally tally;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace, &tally));
    const Lookup& lookup = channel.Query(NameFromDotted("fates.test"), dnsType::a);
    std::atomic<bool> thirdAsked = false;
    std::thread servers([&] {
        std::vector<sockaddr_in> from;
        const std::vector<Bytes> toFailing = Datagrams(failing, 1, from);
        if (toFailing.empty())
            return;
        ReplyA(failing, toFailing[0], from[0], "fates.test", false);
        thirdAsked = !Datagrams(silent, 1, from).empty();
    });
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (!thirdAsked && !lookup.done && Clock::now() < end)
        WaitOnce(std::min(end, Clock::now() + std::chrono::milliseconds(20)), {&channel});
    servers.join();
    close(failing);
    close(silent);
    ASSERT_TRUE(thirdAsked);
    EXPECT_FALSE(lookup.done);
    channel.CancelAll();
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::cutAtBound);
    const std::vector<std::string> answers = trace.Events("dns-answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Field(answers[0], "outcome"), "cut-at-bound");
    std::vector<std::string> labels, sentTo;
    for (const NameServer& server : config.servers)
        labels.push_back("127.0.0.1#" + std::to_string(server.port));
    for (const std::string& line : trace.Events("dns-sent"))
        sentTo.push_back(Field(line, "server"));
    EXPECT_EQ(sentTo, labels);
    EXPECT_EQ(DnsFatesText(tally),
              "refused:ECONNREFUSED@" + labels[0] + ",rcode:SERVFAIL@" + labels[1] + ",silent-after-1@" + labels[2]);
    const std::vector<std::string> abandoned = trace.Events("dns-abandoned");
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(Field(abandoned[0], "server"), labels[2]);
    EXPECT_EQ(Field(abandoned[0], "try"), "3");
    EXPECT_TRUE(trace.Events("dns-unanswered").empty()) << "the refused and failed tries had their word";
}

// A stream's bytes are read 4 KiB at a time: a wake takes at most its share of them, however
// many messages that is (here empty ones, a length of 0), and the next takes the answer.
TEST(DnsChannel, AWakeReadsAtMostItsShareOfTheStream)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const ResolverConfig config = OverTcp(listener.port, 5);
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const Lookup& lookup = channel.Query(NameFromDotted("stream.test"), dnsType::a);
    const int connection = accept(listener.socket, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const auto end = Clock::now() + std::chrono::seconds(2);
    std::vector<Bytes> queries;
    while (queries.empty() && Clock::now() < end) {  // the connection completes, the query goes
        WaitOnce(Clock::now() + std::chrono::milliseconds(10), {&channel});
        pollfd waiting = {connection, POLLIN, 0};
        if (poll(&waiting, 1, 0) == 1)
            queries = ReadMessages(connection, 1);
    }
    ASSERT_EQ(queries.size(), 1u);
    wire::dns::Message answer;
    answer.id = IdOf(queries[0]);
    answer.questionName = "stream.test";
    answer.questionType = wire::dns::a;
    answer.answers.push_back(wire::dns::A("stream.test", {127, 0, 0, 9}));
    Bytes stream(static_cast<std::size_t>(dnsReadsPerCall) * 4096, 0);
    const Bytes framed = Framed(answer.Encode());
    stream.insert(stream.end(), framed.begin(), framed.end());
    std::thread writer([&] { write(connection, stream.data(), stream.size()); });
    std::vector<pollfd> sockets;
    std::chrono::milliseconds wait(0);
    channel.Watch(sockets, Clock::now(), wait);
    ASSERT_EQ(sockets.size(), 1u);
    for (int i = 0; i < 200; ++i) {  // every byte waiting before the first wake
        int waiting = 0;
        if (ioctl(sockets[0].fd, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(stream.size()))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WaitOnce(Clock::now() + std::chrono::milliseconds(100), {&channel});
    EXPECT_FALSE(lookup.done) << "the first wake read past its share";
    ServeUntilDone(channel, lookup, lookup);
    writer.join();
    close(connection);
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::answered);
}

// A server that takes each connection and closes it unanswered: each try is asked again once
// on a fresh stream, then moves on at once; a reset is told as the error it is, not as an
// orderly close.
TEST(DnsChannel, AClosedStreamAsksATryAgainOnce)
{
    for (const bool reset : {false, true}) {
        Listener listener;
        ASSERT_NE(listener.port, 0);
        const ResolverConfig config = OverTcp(listener.port, 2);
        TraceFile trace;
        DnsChannel channel;
        ASSERT_TRUE(channel.Open(config, &trace.trace));
        const auto start = Clock::now();
        const Lookup& lookup = channel.Query(NameFromDotted("closed.test"), dnsType::a);
        int connections = 0;
        std::thread server([&] {
            pollfd waiting = {listener.socket, POLLIN, 0};
            while (poll(&waiting, 1, 1000) == 1) {
                const int connection = accept(listener.socket, nullptr, nullptr);
                ++connections;
                ReadMessages(connection, 1);
                if (reset) {
                    const linger abort = {1, 0};
                    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                }
                close(connection);
            }
        });
        ServeUntilDone(channel, lookup, lookup);
        const auto took = Clock::now() - start;
        server.join();
        ASSERT_TRUE(lookup.done);
        EXPECT_EQ(lookup.outcome, DnsOutcome::noServer);
        EXPECT_EQ(connections, 2) << "reset " << reset;
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << "waited for the try's time-out";
        EXPECT_EQ(trace.Events("dns-asked-again").size(), 1u);
        const std::vector<std::string> closed = trace.Events("dns-stream-closed");
        ASSERT_EQ(closed.size(), 2u);
        for (const std::string& line : closed)
            EXPECT_EQ(Field(line, "error"), reset ? "ECONNRESET" : "-") << line;
    }
}

// A try that had its word on a stream (SERVFAIL) is not asked again when the server then
// closes that stream: only the next try, sent there and unanswered, is asked again.
TEST(DnsChannel, ATryAnsweredOnAStreamIsNotAskedAgainWhenItCloses)
{
    Listener listener;
    ASSERT_NE(listener.port, 0);
    ResolverConfig config = OverTcp(listener.port, 1);
    config.attempts = 2;
    TraceFile trace;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace));
    const Lookup& lookup = channel.Query(NameFromDotted("failed.test"), dnsType::a);
    std::thread server([&] {
        pollfd waiting = {listener.socket, POLLIN, 0};
        // Each connection: its first query answered SERVFAIL, the rest left unread; the first
        // is closed 0.1 s after, once the next try has gone on it.
        for (const bool first : {true, false}) {
            if (poll(&waiting, 1, 1500) != 1)
                return;
            const int connection = accept(listener.socket, nullptr, nullptr);
            for (const Bytes& query : ReadMessages(connection, 1)) {
                wire::dns::Message failure;
                failure.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
                failure.flags = 0x8582;  // SERVFAIL
                failure.questionName = "failed.test";
                failure.questionType = wire::dns::a;
                const Bytes reply = Framed(failure.Encode());
                write(connection, reply.data(), reply.size());
                if (first)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            close(connection);
        }
    });
    ServeUntilDone(channel, lookup, lookup);
    server.join();
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::serverFailure);
    const std::vector<std::string> again = trace.Events("dns-asked-again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Field(again.front(), "try"), "2");
}

// A TCP listener on the address and port of a UDP server; -1 when it cannot be had.
int TcpListenerBeside(int udpServer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(udpServer, reinterpret_cast<sockaddr*>(&address), &length);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// A truncated answer asks the same server again over TCP with the same ID, as the same try.
TEST(DnsChannel, ATruncatedAnswerIsAskedAgainOverTcpWithItsId)
{
    ResolverConfig config;
    config.attempts = 1;
    const int server = UdpServer(config);
    const int listener = TcpListenerBeside(server);
    ASSERT_GE(listener, 0);
    TraceFile trace;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace));
    const Lookup& lookup = channel.Query(NameFromDotted("big.test"), dnsType::a);
    std::thread answerer([&] {
        std::vector<sockaddr_in> from;
        const std::vector<Bytes> queries = Datagrams(server, 1, from);
        if (queries.empty())
            return;
        wire::dns::Message truncated;
        truncated.id = IdOf(queries[0]);
        truncated.flags = 0x8780;  // TC
        truncated.questionName = "big.test";
        truncated.questionType = wire::dns::a;
        SendTo(server, truncated.Encode(), from[0]);
        pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, 2000) != 1)
            return;
        const int connection = accept(listener, nullptr, nullptr);
        const std::vector<Bytes> overTcp = ReadMessages(connection, 1);
        if (!overTcp.empty() && overTcp[0] == queries[0]) {
            wire::dns::Message answer;
            answer.id = IdOf(queries[0]);
            answer.questionName = "big.test";
            answer.questionType = wire::dns::a;
            answer.answers.push_back(wire::dns::A("big.test", {127, 0, 0, 9}));
            const Bytes framed = Framed(answer.Encode());
            write(connection, framed.data(), framed.size());
        }
        close(connection);
    });
    ServeUntilDone(channel, lookup, lookup);
    answerer.join();
    close(server);
    close(listener);
    ASSERT_TRUE(lookup.done);
    EXPECT_EQ(lookup.outcome, DnsOutcome::answered);
    const std::vector<std::string> sent = trace.Events("dns-sent");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Field(sent[0], "transport"), "udp");
    EXPECT_EQ(Field(sent[1], "transport"), "tcp");
    EXPECT_EQ(Field(sent[0], "id"), Field(sent[1], "id"));
    EXPECT_EQ(Field(sent[1], "try"), "1");
}

// The descriptors this process holds.
int OpenDescriptors()
{
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder) != nullptr)
            ++count;
        closedir(folder);
    }
    return count;
}

// A response from server to a query's sender: its ID and question, flags (0x8580: an empty
// authoritative answer), and the answers.
void Respond(int server, const Bytes& query, const sockaddr_in& to, std::uint16_t flags,
             std::vector<wire::dns::Record> answers = {})
{
    wire::dns::Message response;
    std::size_t questionEnd = 0;
    wire::dns::ReadQuestion(query, response.questionName, response.questionType, questionEnd);
    response.id = IdOf(query);
    response.flags = flags;
    response.answers = std::move(answers);
    SendTo(server, response.Encode(), to);
}

// single-request-reopen: the A alone, and once it is answered the AAAA, from a socket of its
// own (another port), which is closed when the AAAA ends.
TEST(DnsChannel, SingleRequestReopenSendsTheAaaaFromASocketOfItsOwn)
{
    ResolverConfig config;
    config.attempts = 1;
    config.singleRequestReopen = true;
    const int server = UdpServer(config);
    const int before = OpenDescriptors();
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config));
    const std::vector<Lookup*> pair = channel.QueryAddresses(NameFromDotted("pair.test"));
    ASSERT_EQ(pair.size(), 2u);
    std::vector<sockaddr_in> from;
    std::vector<Bytes> queries;
    std::thread answerer([&] {
        queries = Datagrams(server, 1, from);
        if (queries.size() != 1)
            return;
        Respond(server, queries[0], from[0], 0x8580, {wire::dns::A("pair.test", {127, 0, 0, 9})});
        for (const Bytes& aaaa : Datagrams(server, 1, from)) {
            queries.push_back(aaaa);
            Respond(server, aaaa, from.back(), 0x8580);
        }
    });
    ServeUntilDone(channel, *pair[0], *pair[1]);
    answerer.join();
    const int after = OpenDescriptors();
    close(server);
    ASSERT_EQ(queries.size(), 2u);
    std::string name;
    std::uint16_t firstType = 0, secondType = 0;
    std::size_t end = 0;
    wire::dns::ReadQuestion(queries[0], name, firstType, end);
    wire::dns::ReadQuestion(queries[1], name, secondType, end);
    EXPECT_EQ(firstType, wire::dns::a);
    EXPECT_EQ(secondType, wire::dns::aaaa);
    EXPECT_NE(from[0].sin_port, from[1].sin_port) << "the AAAA from the A's socket";
    EXPECT_EQ(pair[0]->outcome, DnsOutcome::answered);
    EXPECT_EQ(pair[1]->outcome, DnsOutcome::noRecords);
    EXPECT_EQ(after, before + 1) << "more than the channel's socket for the server is left open";
}

// single-request: the A's answer comes truncated, and the pair goes over TCP together, the
// AAAA never sent over UDP, as glibc's res_send moves both.
TEST(DnsChannel, SingleRequestsTruncatedASendsThePairOverTcp)
{
    ResolverConfig config;
    config.attempts = 1;
    config.singleRequest = true;
    const int server = UdpServer(config);
    const int listener = TcpListenerBeside(server);
    ASSERT_GE(listener, 0);
    TraceFile trace;
    DnsChannel channel;
    ASSERT_TRUE(channel.Open(config, &trace.trace));
    const std::vector<Lookup*> pair = channel.QueryAddresses(NameFromDotted("big.test"));
    ASSERT_EQ(pair.size(), 2u);
    std::size_t overTcp = 0;
    std::thread answerer([&] {
        std::vector<sockaddr_in> from;
        const std::vector<Bytes> queries = Datagrams(server, 1, from);
        if (queries.empty())
            return;
        Respond(server, queries[0], from[0], 0x8780);  // TC
        pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, 2000) != 1)
            return;
        const int connection = accept(listener, nullptr, nullptr);
        Bytes framed;
        for (const Bytes& query : ReadMessages(connection, 2)) {
            ++overTcp;
            wire::dns::Message answer;
            std::size_t end = 0;
            wire::dns::ReadQuestion(query, answer.questionName, answer.questionType, end);
            answer.id = IdOf(query);
            answer.flags = 0x8580;
            const Bytes message = Framed(answer.Encode());
            framed.insert(framed.end(), message.begin(), message.end());
        }
        write(connection, framed.data(), framed.size());
        close(connection);
    });
    ServeUntilDone(channel, *pair[0], *pair[1]);
    answerer.join();
    EXPECT_EQ(DatagramsOn(server), 0) << "the AAAA went over UDP";
    close(server);
    close(listener);
    EXPECT_EQ(overTcp, 2u);
    ASSERT_TRUE(pair[0]->done && pair[1]->done);
    std::vector<std::string> sent;
    for (const std::string& line : trace.Events("dns-sent"))
        sent.push_back(Field(line, "transport") + ":" + Field(line, "try"));
    EXPECT_EQ(sent, (std::vector<std::string>{"udp:1", "tcp:1", "tcp:1"}));
}

}  // namespace
