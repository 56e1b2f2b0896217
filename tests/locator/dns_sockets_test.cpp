// The DNS channel's socket hooks against peers of the test's own on loopback: what a server
// sends that is no response never reaches c-ares, and never takes more than a few reads of
// one call, however much of it is waiting.

#include "locator/dns_sockets.h"
#include "locator/trace.h"
#include "support/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using wire::Bytes;

sockaddr_in Loopback()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to 127.0.0.1 at a port of the system's choosing, and that address.
int BoundSocket(int type, sockaddr_in& address)
{
    address = Loopback();
    socklen_t length = sizeof address;
    const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    bind(socket, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return socket;
}

// The bytes waiting on a socket, once at least atLeast are (or 2 s have passed).
int WaitingBytes(int socket, int atLeast)
{
    int waiting = 0;
    for (int i = 0; i < 200 && (ioctl(socket, FIONREAD, &waiting) != 0 || waiting < atLeast); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting;
}

const Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};     // QR clear
const Bytes response = {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};  // QR set

// A server's socket, and a client's opened and connected to it through the hooks.
class DnsDatagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = BoundSocket(SOCK_DGRAM, serverAddress);
        client = sockets.Open(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(sockets.Connect(client, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress), 0);
        socklen_t length = sizeof clientAddress;
        getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length);
    }
    void TearDown() override
    {
        sockets.Close(client);
        close(server);
    }
    // Sends the messages from the server, and waits until the first has come.
    void ServerSends(const std::vector<Bytes>& messages)
    {
        for (const Bytes& message : messages)
            sendto(server, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&clientAddress),
                   sizeof clientAddress);
        ASSERT_GT(WaitingBytes(client, 1), 0);
    }

    sockaddr_in serverAddress{};
    sockaddr_in clientAddress{};
    int server = -1;
    DnsSockets sockets;
    int client = -1;
};

TEST_F(DnsDatagrams, ACallDropsAtMostItsShareOfNonResponses)
{
    std::vector<Bytes> messages(static_cast<std::size_t>(dnsReadsPerCall), query);
    messages.push_back(response);
    ServerSends(messages);

    std::uint8_t buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    errno = 0;
    EXPECT_EQ(sockets.Receive(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), -1);
    EXPECT_EQ(errno, EAGAIN) << "the first call read past its share";
    fromLength = sizeof from;
    EXPECT_EQ(sockets.Receive(client, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
              static_cast<ssize_t>(response.size()));
    EXPECT_EQ(Bytes(buffer, buffer + response.size()), response);
    EXPECT_EQ(fromLength, sizeof from);
    EXPECT_EQ(from.sin_port, serverAddress.sin_port);
}

// Refusals are counted for the question their message ID was sent with, whatever question
// they carry; other answers are not refusals.
TEST_F(DnsDatagrams, RefusalsCountForTheQuestionTheirIdWasSentFor)
{
    const auto message = [](std::uint16_t id, std::uint16_t flags, const std::string& name) {
        wire::dns::Message built;
        built.id = id;
        built.flags = flags;
        built.questionName = name;
        built.questionType = wire::dns::a;
        return built.Encode();
    };
    for (const Bytes& query : {message(1, 0x0100, "a.test"), message(2, 0x0100, "B.Test")}) {
        const iovec part = {const_cast<std::uint8_t*>(query.data()), query.size()};
        ASSERT_EQ(sockets.Send(client, &part, 1), static_cast<ssize_t>(query.size()));
    }
    const std::vector<Bytes> replies = {
        message(1, 0x8585, "a.test"),  // REFUSED
        message(1, 0x8582, "b.test"),  // SERVFAIL, with A's ID
        message(2, 0x8583, "b.test"),  // NXDOMAIN: an answer
        message(3, 0x8585, "b.test"),  // REFUSED, with an ID nothing was sent with
        message(2, 0x8584, "a.test"),  // NOTIMP, with B's ID
    };
    ServerSends(replies);
    std::uint8_t buffer[512];
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_GT(sockets.Receive(client, buffer, sizeof buffer, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("A.TEST"), wire::dns::a), 2u);
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("b.test"), wire::dns::a), 1u);
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("a.test"), wire::dns::aaaa), 0u);
}

// Each server has a c-ares channel of its own, so one message ID may be pending at two
// servers for two questions: a refusal is charged to the question sent to the server that
// refused, each response's time and try are those of its own server's message, and once a
// query has settled a late refusal with its ID is charged to nothing.
TEST(DnsSocketsOfTwoServers, OneIdAtTwoServersKeepsEachQuestion)
{
    const auto message = [](std::uint16_t flags, const std::string& name) {
        wire::dns::Message built;
        built.id = 7;
        built.flags = flags;
        built.questionName = name;
        built.questionType = wire::dns::a;
        return built.Encode();
    };
    char path[] = "/tmp/brelvix-dns-sockets.XXXXXX";
    const int traceFd = mkstemp(path);
    ASSERT_GE(traceFd, 0);
    Trace trace(traceFd);
    DnsSockets sockets;
    sockets.SetTrace(&trace);
    sockaddr_in firstAddress{}, secondAddress{};
    const int first = BoundSocket(SOCK_DGRAM, firstAddress), second = BoundSocket(SOCK_DGRAM, secondAddress);
    const int toFirst = sockets.Open(AF_INET, SOCK_DGRAM, 0), toSecond = sockets.Open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sockets.Connect(toFirst, reinterpret_cast<sockaddr*>(&firstAddress), sizeof firstAddress), 0);
    ASSERT_EQ(sockets.Connect(toSecond, reinterpret_cast<sockaddr*>(&secondAddress), sizeof secondAddress), 0);
    const auto send = [&](int socket, std::size_t number, const Bytes& query) {
        sockets.SetTry(number);
        const iovec part = {const_cast<std::uint8_t*>(query.data()), query.size()};
        ASSERT_EQ(sockets.Send(socket, &part, 1), static_cast<ssize_t>(query.size()));
    };
    send(toFirst, 1, message(0x0100, "a.test"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(toSecond, 2, message(0x0100, "b.test"));
    // SERVFAIL from the first server, to a.test's message.
    const auto reply = [&](int server, int client, const Bytes& response) {
        sockaddr_in to{};
        socklen_t length = sizeof to;
        getsockname(client, reinterpret_cast<sockaddr*>(&to), &length);
        sendto(server, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_GT(WaitingBytes(client, 1), 0);
        std::uint8_t buffer[512];
        EXPECT_GT(sockets.Receive(client, buffer, sizeof buffer, 0, nullptr, nullptr), 0);
    };
    reply(first, toFirst, message(0x8582, "a.test"));
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("a.test"), wire::dns::a), 1u);
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("b.test"), wire::dns::a), 0u);
    sockets.Settled(NameFromDotted("a.test"), wire::dns::a);
    reply(first, toFirst, message(0x8582, "a.test"));
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("a.test"), wire::dns::a), 1u) << "charged after it settled";
    reply(second, toSecond, message(0x8582, "b.test"));
    EXPECT_EQ(sockets.FailuresTo(NameFromDotted("b.test"), wire::dns::a), 1u);

    // Each event's try= and ms=, in order, "-" where it has none.
    std::ifstream written(path);
    std::vector<std::string> tries, times;
    const auto field = [](const std::string& line, const std::string& key) {
        const std::size_t at = line.find(" " + key + "=");
        return at == std::string::npos ? std::string("-")
                                       : line.substr(at + key.size() + 2, line.find(' ', at + 1) - at - key.size() - 2);
    };
    for (std::string line; std::getline(written, line);) {
        if (line.find(" dns-sent ") != std::string::npos)
            tries.push_back(field(line, "try"));
        if (line.find(" dns-response ") != std::string::npos)
            times.push_back(field(line, "ms"));
    }
    unlink(path);
    EXPECT_EQ(tries, (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(times.size(), 3u);
    // The first server's answer came 300 ms after its message, not just after the second's;
    // the late one to a settled message has no time.
    EXPECT_GE(std::stod(times[0]), 290.0);
    EXPECT_EQ(times[1], "-");
    EXPECT_LT(std::stod(times[2]), 290.0);
    sockets.Close(toFirst);
    sockets.Close(toSecond);
    close(first);
    close(second);
}

// A stream's bytes are read 4 KiB at a time: a call takes at most its share of them, however
// many messages that is.
TEST(DnsStreams, ACallReadsAtMostItsShareOfTheStream)
{
    sockaddr_in listenerAddress{};
    const int listener = BoundSocket(SOCK_STREAM, listenerAddress);
    ASSERT_EQ(listen(listener, 1), 0);
    DnsSockets sockets;
    const int client = sockets.Open(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    const int roomy = 1 << 20;  // so that every byte below is waiting before the first call
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    sockets.Connect(client, reinterpret_cast<sockaddr*>(&listenerAddress), sizeof listenerAddress);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    // Empty messages (a length of 0) filling the share of one call, then a response.
    Bytes stream(static_cast<std::size_t>(dnsReadsPerCall) * 4096, 0);
    stream.insert(stream.end(), {0, static_cast<std::uint8_t>(response.size())});
    stream.insert(stream.end(), response.begin(), response.end());
    ASSERT_EQ(write(server, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ASSERT_EQ(WaitingBytes(client, static_cast<int>(stream.size())), static_cast<int>(stream.size()));

    std::uint8_t buffer[512];
    errno = 0;
    EXPECT_EQ(sockets.Receive(client, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN) << "the first call read past its share";
    EXPECT_EQ(sockets.Receive(client, buffer, sizeof buffer, 0, nullptr, nullptr),
              static_cast<ssize_t>(2 + response.size()));
    const Bytes framed(stream.end() - 2 - static_cast<std::ptrdiff_t>(response.size()), stream.end());
    EXPECT_EQ(Bytes(buffer, buffer + framed.size()), framed);
    sockets.Close(client);
    close(server);
    close(listener);
}

}  // namespace
