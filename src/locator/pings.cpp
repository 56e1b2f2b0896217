#include "pings.h"

#include "cldap.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t ldapPort = 389;
constexpr std::uint32_t pingNtVersion = ntver::v5 | ntver::v5ex | ntver::pdc;
// Older pings are closed beyond this many, so that many silent controllers cannot use up
// the descriptors that later pings and the DNS need.
constexpr std::size_t mostOpenPings = 32;
// Datagrams read from one ping socket before the others get their turn.
constexpr int datagramsPerWake = 16;

sockaddr_storage SocketAddress(const HostAddress& host, socklen_t& length)
{
    sockaddr_storage storage{};
    if (host.family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(ldapPort);
        std::memcpy(&ipv4->sin_addr, host.bytes, 4);
        length = sizeof *ipv4;
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(ldapPort);
        std::memcpy(&ipv6->sin6_addr, host.bytes, 16);
        length = sizeof *ipv6;
    }
    return storage;
}

}  // namespace

Pings::Pings(const PdcQuestion& question, Random& random, std::vector<std::uint8_t>& datagram,
             const Deadline& deadline)
    : question_(question), random_(random), datagram_(datagram), deadline_(deadline)
{
}

Pings::~Pings()
{
    for (Ping& ping : list_)
        Close(ping);
}

void Pings::Close(Ping& ping)
{
    if (ping.socket < 0)
        return;
    close(ping.socket);
    ping.socket = -1;
    --open_;
}

// A whole answer, or a refusal, came: the ping is done with, and the next may go.
void Pings::End(Ping& ping)
{
    Close(ping);
    ping.turnEnds = Clock::now();
}

bool Pings::CloseOldest()
{
    for (Ping& ping : list_) {
        if (ping.socket >= 0) {
            Close(ping);
            return true;
        }
    }
    return false;
}

int Pings::OpenSocket(int family)
{
    if (open_ >= mostOpenPings)
        CloseOldest();
    for (;;) {
        const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ++open_;
            return fd;
        }
        if (errno != EMFILE && errno != ENFILE)
            return fd;
        if (!CloseOldest()) {
            descriptorsRanOut_ = true;
            return fd;
        }
    }
}

// From a socket connected to the address, so that the kernel passes on only datagrams from
// that address and port, and reports at once when nothing listens.
void Pings::Send(const HostAddress& host)
{
    Ping ping;
    // 1 to 2^31 - 1: LDAP keeps message ID 0 for unsolicited notifications.
    ping.messageId = static_cast<std::int32_t>(random_.Next() % 0x7FFFFFFF + 1);
    ping.turnEnds = Clock::now();
    ping.socket = OpenSocket(host.family);
    list_.push_back(ping);
    Ping& sent = list_.back();
    if (sent.socket < 0)
        return;
    socklen_t addressLength = 0;
    const sockaddr_storage address = SocketAddress(host, addressLength);
    const std::optional<std::string_view> dnsDomain =
        question_.dnsDomain.empty() ? std::nullopt : std::optional<std::string_view>(question_.dnsDomain);
    const std::vector<std::uint8_t> request = BuildLdapPing(sent.messageId, dnsDomain, pingNtVersion);
    if (connect(sent.socket, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        send(sent.socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        Close(sent);
        return;
    }
    sent.turnEnds = Clock::now() + pingTurn;
}

bool Pings::TurnOver() const
{
    return list_.empty() || Clock::now() >= list_.back().turnEnds;
}

Clock::time_point Pings::TurnEnds() const
{
    return list_.empty() ? Clock::now() : list_.back().turnEnds;
}

Pings::Verdict Pings::Judge(std::size_t size, const Ping& ping)
{
    ber::Bytes value;
    switch (ParseLdapPingReply(datagram_.data(), size, ping.messageId, value)) {
    case PingReply::malformed:
        return Verdict::ignored;
    case PingReply::noEntry:
        return Verdict::refused;  // no DC of that domain
    case PingReply::entry:
        break;
    }
    const auto response = DecodeNetlogonResponse(value.data, value.size, pingNtVersion);
    if (!response)
        return Verdict::ignored;
    if (!AnswersQuestion(*response, question_))
        return Verdict::refused;
    controllerName_ = ::ControllerName(*response);
    return Verdict::accepted;
}

// Reads what one ping's socket holds, looking at the clock between datagrams. True when a
// reply was accepted.
bool Pings::ReadReplies(Ping& ping)
{
    for (int count = 0; count < datagramsPerWake && ping.socket >= 0; ++count) {
        if (deadline_.Passed())
            return false;
        // The socket is connected: what it receives came from the address and port pinged.
        const ssize_t got = recv(ping.socket, datagram_.data(), datagram_.size(), MSG_TRUNC);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            End(ping);  // refused: nothing listens there
            return false;
        }
        if (static_cast<std::size_t>(got) > datagram_.size())
            continue;  // cut short by the buffer: not a whole reply
        switch (Judge(static_cast<std::size_t>(got), ping)) {
        case Verdict::ignored:
            break;
        case Verdict::refused:
            End(ping);
            return false;
        case Verdict::accepted:
            return true;
        }
    }
    return false;
}

void Pings::Watch(std::vector<pollfd>& sockets, std::chrono::milliseconds&)
{
    WatchForReading(sockets, list_);
}

bool Pings::Serve(const pollfd* sockets, std::size_t count)
{
    return ReadReady(sockets, count, list_, [this](Ping& ping) { return ReadReplies(ping); });
}
