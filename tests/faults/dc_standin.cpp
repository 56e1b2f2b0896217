// A domain controller stand-in for the fault tests: answers LDAP pings (or DNS queries)
// on chosen addresses in the way each address's mode says, by default with the reply a
// real Samba DC sent, rebuilt around the request's message ID.
//
// Usage: dc_standin [--port PORT] [--log FILE] ADDRESS=MODE[/NAME] ...
//   NAME replaces the DC's three-letter NetBIOS name "DC1" (exactly three bytes).
//   Prints "ready" on stdout once every address is bound.
// LDAP modes: answer, silent, no-pdc, opcode24, opcode25, done-only, wrong-id, other-port,
//   other-address, twice, stale, truncate:N, truncate-each, bad-length, pointer-loop, forward-pointer,
//   escape-name, oversize, garbage-then-answer
// DNS modes (with --port 53): dns-silent, dns-rcode:N

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The Netlogon value of the captured exchange "ntver-0x06-samdom.example.test".
const char capturedValueHex[] =
    "17000000fd1300003e2a1c6f4d8b5f4e9a607b8c9d0e1f200673616d646f6d076578616d706c6504746573"
    "7400c01803646331c0180653414d444f4d000344433100001744656661756c742d46697273742d53697465"
    "2d4e616d6500c04305000000ffffffff";
constexpr std::size_t dnsDomainPointerAt = 45;
constexpr std::size_t netbiosComputerNameAt = 62;  // the three bytes of "DC1"

struct Listener {
    int socket = -1;
    sockaddr_storage address{};
    std::string mode;
    std::string name;
    std::int64_t previousId = -1;
    std::size_t requests = 0;
};

Bytes FromHex(const char* hex)
{
    Bytes bytes;
    for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

// A BER element with the shortest definite length.
Bytes Element(std::uint8_t tag, const Bytes& contents)
{
    Bytes out = {tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes Integer(std::int64_t value)
{
    Bytes bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    if (bytes[0] & 0x80)
        bytes.insert(bytes.begin(), 0);
    return Element(0x02, bytes);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Text(const std::string& text)
{
    return Element(0x04, Bytes(text.begin(), text.end()));
}

Bytes Done(std::int64_t id)
{
    return Element(0x30, Concat({Integer(id), Element(0x65, Concat({Element(0x0a, {0}), Text(""), Text("")}))}));
}

Bytes Reply(std::int64_t id, const Bytes& value)
{
    const Bytes attribute = Element(0x30, Concat({Text("netlogon"), Element(0x31, Element(0x04, value))}));
    const Bytes entry = Element(0x64, Concat({Text(""), Element(0x30, attribute)}));
    return Concat({Element(0x30, Concat({Integer(id), entry})), Done(id)});
}

// The message ID of an LDAP request: 30 len 02 len id...
std::int64_t MessageId(const Bytes& request)
{
    std::size_t at = 1;
    if (request.size() < 2)
        return -1;
    if (request[at] & 0x80)
        at += request[at] & 0x7F;
    ++at;
    if (at + 2 > request.size() || request[at] != 0x02 || at + 2 + request[at + 1] > request.size())
        return -1;
    std::int64_t id = 0;
    for (std::size_t i = 0; i < request[at + 1]; ++i)
        id = id << 8 | request[at + 2 + i];
    return id;
}

void SendFrom(int socket, const Bytes& datagram, const sockaddr_storage& to, socklen_t toLength)
{
    sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLength);
}

int BoundSocket(const std::string& address, int port, sockaddr_storage& bound)
{
    bound = {};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&bound);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) != 1)
            return -1;
        length = sizeof *ipv6;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&bound);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) != 1)
            return -1;
        length = sizeof *ipv4;
    }
    const int fd = socket(bound.ss_family, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0)
        return -1;
    return fd;
}

void AnswerDns(const Listener& listener, const Bytes& query, const sockaddr_storage& from, socklen_t fromLength)
{
    if (listener.mode == "dns-silent" || query.size() < 12)
        return;
    Bytes answer = query;
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, keep opcode and RD
    answer[3] = static_cast<std::uint8_t>(0x80 | std::atoi(listener.mode.c_str() + 10));
    SendFrom(listener.socket, answer, from, fromLength);
}

void AnswerPing(Listener& listener, const Bytes& request, const sockaddr_storage& from, socklen_t fromLength)
{
    const std::string& mode = listener.mode;
    const std::int64_t id = MessageId(request);
    if (id < 0 || mode == "silent")
        return;
    Bytes value = FromHex(capturedValueHex);
    if (!listener.name.empty())
        std::memcpy(&value[netbiosComputerNameAt], listener.name.data(), 3);
    if (mode == "no-pdc")
        value[4] &= 0xFE;
    if (mode == "opcode24" || mode == "opcode25")
        value[0] = static_cast<std::uint8_t>(std::atoi(mode.c_str() + 6));
    if (mode == "pointer-loop")
        value[dnsDomainPointerAt + 1] = static_cast<std::uint8_t>(dnsDomainPointerAt);
    if (mode == "forward-pointer")
        value[dnsDomainPointerAt + 1] = 0x60;
    if (mode == "escape-name")
        std::memcpy(&value[netbiosComputerNameAt], "\x1b[2", 3);

    Bytes reply = Reply(mode == "wrong-id" ? id + 1 : id, value);
    int from_socket = listener.socket;
    if (mode == "done-only")
        reply = Done(id);
    if (mode == "stale") {
        const std::int64_t previous = listener.previousId;
        listener.previousId = id;
        if (previous < 0)
            return;
        reply = Reply(previous, value);
    }
    if (mode == "truncate-each") {
        // Request k gets the first k bytes, up to all but the last. A cut just after the
        // entry's message leaves a whole reply, so that one is cut a byte shorter.
        const std::size_t entrySize = reply.size() - Done(id).size();
        std::size_t size = std::min(reply.size() - 1, listener.requests++);
        if (size == entrySize)
            --size;
        reply.resize(size);
    }
    if (mode.rfind("truncate:", 0) == 0)
        reply.resize(std::min<std::size_t>(reply.size(), std::strtoul(mode.c_str() + 9, nullptr, 10)));
    if (mode == "bad-length")
        reply[1] = static_cast<std::uint8_t>(reply[1] + 40);
    if (mode == "oversize")
        reply.resize(65000, 0);
    if (mode == "garbage-then-answer")
        SendFrom(listener.socket, Bytes(100, 0x30), from, fromLength);
    sockaddr_storage other{};
    if (mode == "other-port" || mode == "other-address") {
        char text[INET6_ADDRSTRLEN] = "127.0.0.29";
        if (mode == "other-port")
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(listener.address).sin_addr, text, sizeof text);
        from_socket = BoundSocket(text, mode == "other-port" ? 0 : 389, other);
    }
    SendFrom(from_socket, reply, from, fromLength);
    if (mode == "twice")
        SendFrom(from_socket, reply, from, fromLength);
    if (from_socket != listener.socket)
        close(from_socket);
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 389;
    const char* logPath = nullptr;
    std::vector<Listener> listeners;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            continue;
        }
        if (argument == "--log" && i + 1 < argc) {
            logPath = argv[++i];
            continue;
        }
        const std::size_t equals = argument.rfind('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "dc_standin: not ADDRESS=MODE: %s\n", argv[i]);
            return 2;
        }
        Listener listener;
        listener.mode = argument.substr(equals + 1);
        const std::size_t slash = listener.mode.find('/');
        if (slash != std::string::npos) {
            listener.name = listener.mode.substr(slash + 1);
            listener.mode.resize(slash);
            if (listener.name.size() != 3)
                return 2;
        }
        listener.socket = BoundSocket(argument.substr(0, equals), port, listener.address);
        if (listener.socket < 0) {
            std::perror(("dc_standin: " + argument).c_str());
            return 1;
        }
        listeners.push_back(listener);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<pollfd> fds;
    for (const Listener& listener : listeners)
        fds.push_back({listener.socket, POLLIN, 0});
    Bytes buffer(65536);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0)
                continue;
            const Bytes request(buffer.begin(), buffer.begin() + got);
            if (logPath != nullptr) {
                char text[INET6_ADDRSTRLEN] = "?";
                const auto& bound = listeners[i].address;
                inet_ntop(bound.ss_family,
                          bound.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(bound).sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr),
                          text, sizeof text);
                if (FILE* log = std::fopen(logPath, "a")) {
                    std::fprintf(log, "%s\n", text);
                    std::fclose(log);
                }
            }
            if (listeners[i].mode.rfind("dns-", 0) == 0)
                AnswerDns(listeners[i], request, from, fromLength);
            else
                AnswerPing(listeners[i], request, from, fromLength);
        }
    }
}
