/*
 * Asks WINS servers and broadcast networks for the IPv4 addresses of a NetBIOS name and gathers
 * what they answer. Open makes one connected socket for each WINS server and one shared by the
 * broadcast addresses, then sends the first round; after that Watch says when to wake, and Serve
 * reads answers and sends the rounds that have come due. The send schedule and the listening time
 * both count from start_. An endpoint given up keeps its place in sockets_ with socket -1 and has
 * its fate noted at once; the destructor notes those never heard.
 */
#include "name_query.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Datagrams read from one socket before the others get their turn.
constexpr int datagramsPerWake = 16;

sockaddr_in NameServiceAddress(const nbns::Ipv4Address& bytes, std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, bytes.data(), 4);
    return to;
}

std::string Ipv4Text(const nbns::Ipv4Address& bytes)
{
    IpAddress address;
    address.family = AF_INET;
    std::copy(bytes.begin(), bytes.end(), address.bytes);
    return AddressText(address);
}

IpAddress AddressOf(const nbns::Ipv4Address& bytes)
{
    IpAddress address;
    address.family = AF_INET;
    std::copy(bytes.begin(), bytes.end(), address.bytes);
    return address;
}

nbns::Ipv4Address Ipv4Of(const sockaddr_in& address)
{
    nbns::Ipv4Address bytes;
    std::memcpy(bytes.data(), &address.sin_addr, 4);
    return bytes;
}

// IPv4 addresses as the trace lists them: dotted, separated by commas.
std::string AddressListText(const std::vector<nbns::Ipv4Address>& addresses)
{
    std::string text;
    for (const nbns::Ipv4Address& bytes : addresses)
        text += (text.empty() ? "" : ",") + Ipv4Text(bytes);
    return text;
}

}  // namespace

// datagram and deadline are kept as references and must outlive the query, as must trace and
// tally, which the destructor still uses. datagram is never resized here, so its size is the
// longest datagram that can be taken.
NameQuery::NameQuery(const nbns::Name& name, std::uint16_t transactionId, std::uint16_t port,
                     std::vector<std::uint8_t>& datagram, const Deadline& deadline, Trace* trace, Tally* tally)
    : name_(name), transactionId_(transactionId), port_(port), datagram_(datagram), deadline_(deadline),
      start_(Clock::now()), lastRound_(start_), trace_(trace), tally_(tally)
{
}

void NameQuery::NoteFate(const nbns::Ipv4Address& server, Fate fate)
{
    if (tally_ != nullptr)
        tally_->NoteFate(Tally::Of::nameServers, AddressOf(server), fate);
}

NameQuery::~NameQuery()
{
    // An endpoint closed earlier had its fate noted then, so it is skipped and gets no second one.
    for (const Endpoint& endpoint : sockets_) {
        if (endpoint.socket < 0)
            continue;
        // Asked until the end, never heard: as ping-unanswered for a controller.
        const auto unanswered = [this](const nbns::Ipv4Address& server) {
            TRACE_EVENT(trace_, "nbns-unanswered").Add("server", Ipv4Text(server)).Add("rounds", sends_);
            if (tally_ != nullptr)
                tally_->NameQueryUnanswered(AddressOf(server));
            NoteFate(server, {Fate::Kind::silent, sends_});
        };
        if (!endpoint.heard && !endpoint.broadcast)
            unanswered(endpoint.server);
        // The broadcast addresses share one socket and so one heard flag: an answer from one
        // network keeps all of them from being told as unanswered.
        if (!endpoint.heard && endpoint.broadcast)
            for (const sockaddr_in& address : broadcastAddresses_)
                unanswered(Ipv4Of(address));
        close(endpoint.socket);
    }
}

// Sorts a failed send to a WINS server three ways. An error that may pass keeps the socket for the
// next round; a refusal ends the asking unless PassingIcmpError finds it a passing one; any other
// error closes the socket for good.
void NameQuery::SendFailed(Endpoint& endpoint, int error)
{
    if (SendErrorPasses(error)) {
        TRACE_EVENT(trace_, "nbns-not-sent").Add("server", Ipv4Text(endpoint.server)).Add("error", ErrnoName(error))
            .Add("retry", "yes");
        if (tally_ != nullptr)
            tally_->NameQueryNotSent(AddressOf(endpoint.server), error);
        return;
    }
    if (IsRefusal(error)) {
        std::optional<IpAddress> offender;
        if (PassingIcmpError(endpoint, offender))
            return;  // told only because it was asked; the next round goes as it would
        Refused(endpoint, error, offender);
        return;
    }
    TRACE_EVENT(trace_, "nbns-not-sent").Add("server", Ipv4Text(endpoint.server)).Add("error", ErrnoName(error))
        .Add("retry", "no");
    if (tally_ != nullptr)
        tally_->NameQueryNotSent(AddressOf(endpoint.server), error);
    NoteFate(endpoint.server, {Fate::Kind::notSent, error});
    close(endpoint.socket);
    endpoint.socket = -1;
}

// offender is filled only from a hard error. When TakeIcmpErrors gives nothing the result is false
// too, so the caller takes the refusal as final without knowing who sent it.
bool NameQuery::PassingIcmpError(Endpoint& endpoint, std::optional<IpAddress>& offender)
{
    const std::optional<IcmpError> icmp = TakeIcmpErrors(endpoint.socket);
    if (icmp && !icmp->hard)
        return true;
    if (icmp)
        offender = icmp->offender;
    return false;
}

// A WINS server refused (ICMP: no name server there, or a firewall): asked no more. Who
// refused, when the kernel told, as for a ping.
void NameQuery::Refused(Endpoint& endpoint, int error, const std::optional<IpAddress>& offender)
{
    const std::string_view by = RefusedBy(endpoint.socket, AddressOf(endpoint.server), offender);
    if (Tracing(trace_)) {
        Trace::Event event = trace_->Start("nbns-refused");
        event.Add("server", Ipv4Text(endpoint.server)).Add("error", ErrnoName(error));
        if (offender)
            event.Add("offender", *offender).Add("by", by);
    }
    if (tally_ != nullptr)
        tally_->NameQueryRefused(AddressOf(endpoint.server), error);
    NoteFate(endpoint.server, {by == "this-computer" ? Fate::Kind::refusedLocally : Fate::Kind::refused, error});
    close(endpoint.socket);
    endpoint.socket = -1;
}

// True means that a socket was opened, not that a server is still being asked: failed sends in the
// first round may already have closed it, which MoreMayCome tells.
bool NameQuery::Open(const std::vector<nbns::Ipv4Address>& winsServers,
                     const std::vector<nbns::Ipv4Address>& broadcasts, const std::function<bool()>& freeDescriptor)
{
    // A server that gets no socket is asked nothing: told with why, as a ping's is.
    const auto noSocket = [this](const nbns::Ipv4Address& server, int error) {
        TRACE_EVENT(trace_, "nbns-no-socket").Add("server", Ipv4Text(server)).Add("error", ErrnoName(error));
        if (tally_ != nullptr)
            tally_->NameQueryNoSocket(AddressOf(server), error);
        NoteFate(server, {Fate::Kind::noSocket, error});
    };
    for (const nbns::Ipv4Address& server : winsServers) {
        if (tally_ != nullptr)
            tally_->NameQueryStarted(AddressOf(server));
        const int fd = OpenSocket(AF_INET, SOCK_DGRAM, 0, freeDescriptor);
        const sockaddr_in to = NameServiceAddress(server, port_);
        // Connecting a UDP socket sends nothing. It fixes the peer, so that the kernel delivers
        // only datagrams from this server and port and reports ICMP errors on this socket.
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            QueueIcmpErrors(fd, AF_INET);  // so that a refusal tells who refused
            sockets_.push_back({fd, false, false, server});
            continue;
        }
        // errno is from whichever of OpenSocket and connect failed, and is read before close,
        // which may change it.
        noSocket(server, errno);
        if (fd >= 0)
            close(fd);
    }
    if (!broadcasts.empty()) {
        const int fd = OpenSocket(AF_INET, SOCK_DGRAM, 0, freeDescriptor);
        const int on = 1;
        // Without SO_BROADCAST the kernel refuses a send to a broadcast address with EACCES.
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0) {
            sockets_.push_back({fd, true});
        } else {
            const int error = errno;
            for (const nbns::Ipv4Address& broadcast : broadcasts)
                noSocket(broadcast, error);
            if (fd >= 0)
                close(fd);
        }
        for (const nbns::Ipv4Address& broadcast : broadcasts) {
            broadcastAddresses_.push_back(NameServiceAddress(broadcast, port_));
            if (tally_ != nullptr)
                tally_->NameQueryStarted(AddressOf(broadcast));
        }
    }
    // Set again now that the sockets are open, so that the time spent opening them is not taken
    // from the listening time.
    start_ = Clock::now();
    TRACE_EVENT(trace_, "nbns-ask").Add("wins", AddressListText(winsServers)).Add("broadcast", AddressListText(broadcasts))
        .Add("sockets", static_cast<long long>(sockets_.size()));
    if (sockets_.empty())
        return false;
    // With no sends made NextQuerySendDue gives 0 ms, so the first round is due at start_ itself
    // and goes at once.
    SendDueRounds(start_);
    return true;
}

// To the WINS servers first, then to the broadcast addresses, as a Windows client with WINS
// configured asks.
void NameQuery::SendRound(std::string* to)
{
    const auto note = [&](const nbns::Ipv4Address& address) {
        if (tally_ != nullptr)
            tally_->NameQuerySent(AddressOf(address));
        if (to != nullptr)
            *to += (to->empty() ? "" : ",") + Ipv4Text(address);
    };
    // Both forms carry the same transaction ID in every round, so a late answer to the first round
    // still matches after the second has gone.
    const std::vector<std::uint8_t> unicast = nbns::BuildNameQuery(transactionId_, name_, nbns::QueryTo::winsServer);
    const std::vector<std::uint8_t> broadcast = nbns::BuildNameQuery(transactionId_, name_, nbns::QueryTo::broadcast);
    // The WINS servers come first because Open adds the broadcast endpoint last. SendFailed may
    // close an endpoint during this loop but does not remove it, so the iteration stays valid.
    for (Endpoint& endpoint : sockets_) {
        if (endpoint.socket < 0 || endpoint.answered)
            continue;
        if (!endpoint.broadcast) {
            if (send(endpoint.socket, unicast.data(), unicast.size(), 0) < 0)
                SendFailed(endpoint, errno);
            else
                note(endpoint.server);
            continue;
        }
        for (const sockaddr_in& address : broadcastAddresses_) {
            // A failure for one address leaves the shared socket open, and the other addresses
            // still get their datagram.
            if (sendto(endpoint.socket, broadcast.data(), broadcast.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
                const int error = errno;
                TRACE_EVENT(trace_, "nbns-not-sent").Add("server", Ipv4Text(Ipv4Of(address)))
                    .Add("error", ErrnoName(error)).Add("retry", "yes");
                if (tally_ != nullptr)
                    tally_->NameQueryNotSent(AddressOf(Ipv4Of(address)), error);
                continue;
            }
            note(Ipv4Of(address));
        }
    }
}

// Counted from start_, not from the last send, so a late round does not push back the next: after
// one send the second is due at 250 ms, after two the third at 500 ms, after three none.
std::optional<Clock::time_point> NameQuery::NextRound() const
{
    const auto due = nbns::NextQuerySendDue(sends_);
    if (AllAnswered() || !due)
        return std::nullopt;
    return start_ + *due;
}

void NameQuery::SendDueRounds(Clock::time_point now)
{
    // A late wake sends each round it missed: at 600 ms with one send made, the rounds due at 250
    // and 500 ms both go now.
    for (auto due = NextRound(); due && now >= *due; due = NextRound()) {
        std::string to;
        lastRound_ = now;
        SendRound(Tracing(trace_) ? &to : nullptr);
        ++sends_;
        TRACE_EVENT(trace_, "nbns-round").Add("n", sends_).Add("to", to);
    }
}

// A socket that has answered still counts while it is open. The broadcast socket, once kept by
// Open, is closed only by the destructor, so with it this stays true.
bool NameQuery::MoreMayCome() const
{
    return std::any_of(sockets_.begin(), sockets_.end(), [](const Endpoint& endpoint) { return endpoint.socket >= 0; });
}

// Closed endpoints count as done, so this is also true when none is left open, which ends the
// rounds.
bool NameQuery::AllAnswered() const
{
    for (const Endpoint& endpoint : sockets_)
        if (endpoint.socket >= 0 && !endpoint.answered)
            return false;
    return true;
}

void NameQuery::TakeAnswer(Endpoint& endpoint, std::size_t size, const sockaddr_in& from, Clock::time_point now)
{
    const std::vector<nbns::Ipv4Address> addresses =
        nbns::ParseNameQueryResponse(datagram_.data(), size, transactionId_, name_);
    IpAddress sender;
    sender.family = AF_INET;
    std::memcpy(sender.bytes, &from.sin_addr, 4);
    TRACE_EVENT(trace_, "nbns-answer").Add("from", sender).Add("addresses", AddressListText(addresses))
        .Add("bytes", static_cast<long long>(size));
    // The tally gets the time since the start and since the latest round: with rounds at 0 and 250
    // ms, an answer at 270 ms gives 270 and 20 ms.
    if (tally_ != nullptr) {
        // A broadcast's answer is the answering host's; a WINS server's, the server's.
        tally_->NameQueryAnswer(endpoint.broadcast ? sender : AddressOf(endpoint.server), now - start_,
                                now - lastRound_);
    }
    for (const nbns::Ipv4Address& address : addresses) {
        // Set only when the answer names an address, so a server that sent a negative response is
        // asked again in the next round. An address that is unusable or already known still ends
        // the asking, as the checks come after.
        endpoint.answered = true;
        if (found_.size() >= mostAddresses)
            return;
        const bool unusable = address == nbns::Ipv4Address{0, 0, 0, 0} ||
                              address == nbns::Ipv4Address{255, 255, 255, 255};
        const bool known = std::any_of(found_.begin(), found_.end(), [&](const IpAddress& host) {
            return std::equal(address.begin(), address.end(), host.bytes);
        });
        if (unusable || known)
            continue;
        IpAddress host;
        host.family = AF_INET;
        std::copy(address.begin(), address.end(), host.bytes);
        found_.push_back(host);
    }
}

// Reads what one socket holds, at most datagramsPerWake datagrams of a wake at now.
void NameQuery::ReadAnswers(Endpoint& endpoint, Clock::time_point now)
{
    for (int count = 0; count < datagramsPerWake && endpoint.socket >= 0; ++count) {
        if (deadline_.Passed(now))
            return;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is
        // shorter, so the size check below can drop one that was cut off.
        const ssize_t got = recvfrom(endpoint.socket, datagram_.data(), datagram_.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            // An error on the shared socket does not speak for one server, so it stays open for
            // other hosts' answers.
            if (endpoint.broadcast)
                return;
            // Refused: no name server there, or a firewall's ICMP error.
            const int error = errno;
            std::optional<IpAddress> offender;
            if (IsRefusal(error) && PassingIcmpError(endpoint, offender))
                continue;  // a router's passing error: the server may still answer
            Refused(endpoint, error, offender);
            return;
        }
        if (static_cast<std::size_t>(got) > datagram_.size() || from.sin_family != AF_INET ||
            ntohs(from.sin_port) != port_)
            continue;  // cut short, or not from a name service
        endpoint.heard = true;
        TakeAnswer(endpoint, static_cast<std::size_t>(got), from, now);
    }
}

void NameQuery::Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait)
{
    WatchForReading(sockets, sockets_);
    // Only ever shortens wait. Rounding up matters: a moment 0.4 ms away gives 1 ms, where
    // rounding down would give 0 and wake the loop over and over until it is due.
    const auto wakeAt = [&](Clock::time_point at) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(at, now) - now));
    };
    // A round due, or overdue, wakes the wait: Serve sends it.
    if (const auto round = NextRound())
        wakeAt(*round);
    // The listening's end, when the step decides; once passed, it is due no more: a wait
    // until it would be 0 ms, over and over.
    if (ListenEnd() > now)
        wakeAt(ListenEnd());
}

bool NameQuery::Serve(const pollfd* sockets, std::size_t count, Clock::time_point now)
{
    ReadReady(sockets, count, sockets_, [&](Endpoint& endpoint) {
        ReadAnswers(endpoint, now);
        return false;
    });
    // Sent after reading, so that a server whose answer has just come is left out of the round.
    SendDueRounds(now);
    return false;
}
