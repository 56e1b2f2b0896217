#include "pings.h"

#include "cldap.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t pingNtVersion = ntver::v5 | ntver::v5ex | ntver::pdc;
// Older pings are closed beyond this many, so that many silent controllers cannot use up
// the descriptors that later pings and the DNS need.
constexpr std::size_t mostOpenPings = 32;
// Datagrams read from one ping socket before the others get their turn.
constexpr int datagramsPerWake = 16;

// How long the sends-th datagram of a ping waits before the next: each wait twice the last.
Clock::duration RepeatWait(int sends)
{
    return pingTurn * (1 << (sends - 1));
}

}  // namespace

Pings::Pings(const PdcQuestion& question, std::uint16_t port, Random& random, std::vector<std::uint8_t>& datagram,
             const Deadline& deadline, std::function<bool()> closeElsewhere, Trace* trace)
    : question_(question), port_(port), random_(random), datagram_(datagram), deadline_(deadline),
      closeElsewhere_(std::move(closeElsewhere)), trace_(trace)
{
}

Pings::~Pings()
{
    for (Ping& ping : list_) {
        // Heard until the end, never answered: the silent ones an administrator looks for.
        if (ping.socket >= 0)
            TRACE_EVENT(trace_, "ping-unanswered").Add("address", ping.address).Add("datagrams", ping.sends);
        Close(ping);
    }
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
void Pings::End(Ping& ping, Clock::time_point now)
{
    Close(ping);
    ping.turnEnds = now;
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
        if (!CloseOldest() && !(closeElsewhere_ && closeElsewhere_())) {
            descriptorsRanOut_ = true;
            return fd;
        }
    }
}

// From a socket connected to the address, so that the kernel passes on only datagrams from
// that address and port, and reports at once when nothing listens.
void Pings::Send(const IpAddress& address, Clock::time_point now)
{
    if (!list_.empty() && list_.back().socket >= 0 && Tracing(trace_))
        trace_->Start("ping-turn-over").Add("address", list_.back().address).Add("datagrams", list_.back().sends);
    Ping ping;
    // 1 to 2^31 - 1: LDAP keeps message ID 0 for unsolicited notifications.
    ping.messageId = static_cast<std::int32_t>(random_.Next() % 0x7FFFFFFF + 1);
    ping.turnEnds = now;
    ping.address = address;
    ping.socket = OpenSocket(address.family);
    list_.push_back(std::move(ping));
    Ping& sent = list_.back();
    if (sent.socket < 0) {
        if (Tracing(trace_))
            trace_->Start("ping-no-socket").Add("address", address).Add("error", ErrnoName(errno));
        return;
    }
    const SocketAddress to = SocketAddressOf(address, port_);
    const std::optional<std::string_view> dnsDomain =
        question_.dnsDomain.empty() ? std::nullopt : std::optional<std::string_view>(question_.dnsDomain);
    sent.request = BuildLdapPing(sent.messageId, dnsDomain, pingNtVersion);
    if (connect(sent.socket, to.get(), to.length) != 0 || !SendRequest(sent, now)) {
        if (Tracing(trace_))
            TraceSend(sent, false);
        Close(sent);
        return;
    }
    sent.turnEnds = now + pingTurn;
}

// The same datagram every time, so that an answer to any of them is taken.
bool Pings::SendRequest(Ping& ping, Clock::time_point now)
{
    ++ping.sends;
    ping.lastSent = now;
    const bool sent =
        send(ping.socket, ping.request.data(), ping.request.size(), 0) == static_cast<ssize_t>(ping.request.size());
    if (Tracing(trace_) && sent)
        TraceSend(ping, true);
    return sent;
}

void Pings::TraceSend(const Ping& ping, bool sent)
{
    Trace::Event event = trace_->Start(sent ? "ping-sent" : "ping-not-sent");
    event.Add("address", ping.address);
    if (!question_.dnsDomain.empty())
        event.Add("domain", question_.dnsDomain);
    if (!question_.netbiosDomain.empty())
        event.Add("netbios-domain", question_.netbiosDomain);
    event.Add("datagram", ping.sends);
    if (!sent)
        event.Add("error", ErrnoName(errno));
}

bool Pings::TurnOver(Clock::time_point now) const
{
    return list_.empty() || now >= list_.back().turnEnds;
}

Clock::time_point Pings::TurnEnds() const
{
    return list_.empty() ? Clock::time_point::min() : list_.back().turnEnds;
}

std::optional<Clock::time_point> Pings::RepeatDue(Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    if (deadline_.Passed())
        return next;
    for (Ping& ping : list_) {
        if (ping.socket < 0 || ping.sends >= pingSends)
            continue;
        const Clock::time_point due = ping.lastSent + RepeatWait(ping.sends);
        if (now >= due) {
            if (!SendRequest(ping, now)) {
                Close(ping);  // refused at once: nothing listens there
                continue;
            }
            if (ping.sends >= pingSends)
                continue;
        }
        const Clock::time_point after = ping.lastSent + RepeatWait(ping.sends);
        if (!next || after < *next)
            next = after;
    }
    return next;
}

Pings::Verdict Pings::Judge(std::size_t size, const Ping& ping)
{
    ber::Bytes value;
    const bool tracing = Tracing(trace_);
    auto reply = [&](const char* verdict) {
        Trace::Event event = trace_->Start("ping-reply");
        event.Add("address", ping.address).Add("verdict", verdict).Add("bytes", static_cast<long long>(size));
        return event;
    };
    switch (ParseLdapPingReply(datagram_.data(), size, ping.messageId, value)) {
    case PingReply::malformed:
        if (tracing)
            reply("ignored").Add("why", "not-an-ldap-ping-reply");
        return Verdict::ignored;
    case PingReply::noEntry:
        if (tracing)
            reply("no-dc").Add("why", "no-entry");
        return Verdict::refused;  // no DC of that domain
    case PingReply::entry:
        break;
    }
    const auto response = DecodeNetlogonResponse(value.data, value.size, pingNtVersion);
    if (!response) {
        if (tracing)
            reply("ignored").Add("why", "malformed-netlogon-value");
        return Verdict::ignored;
    }
    if (!AnswersQuestion(*response, question_)) {
        if (tracing)
            reply(IsPdcAnswer(*response) ? "other-domain" : "not-pdc")
                .Add("name", WithoutBackslashes(::ControllerName(*response))).Add("domain", response->dnsDomainName)
                .Add("netbios-domain", response->netbiosDomainName).Add("flags", NetlogonFlagsText(response->flags));
        return Verdict::refused;
    }
    controllerName_ = ::ControllerName(*response);
    if (tracing)
        reply("accepted").Add("name", WithoutBackslashes(controllerName_)).Add("domain", response->dnsDomainName)
            .Add("netbios-domain", response->netbiosDomainName).Add("host", response->dnsHostName);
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
            End(ping, Clock::now());  // refused: nothing listens there
            return false;
        }
        if (static_cast<std::size_t>(got) > datagram_.size())
            continue;  // cut short by the buffer: not a whole reply
        switch (Judge(static_cast<std::size_t>(got), ping)) {
        case Verdict::ignored:
            break;
        case Verdict::refused:
            End(ping, Clock::now());
            return false;
        case Verdict::accepted:
            Close(ping);  // answered: no more to hear, nor to send
            return true;
        }
    }
    return false;
}

void Pings::Watch(std::vector<pollfd>& sockets, std::chrono::milliseconds&)
{
    if (!deadline_.Passed())  // past it nothing is read: a ready socket would wake every wait
        WatchForReading(sockets, list_);
}

bool Pings::Serve(const pollfd* sockets, std::size_t count)
{
    return ReadReady(sockets, count, list_, [this](Ping& ping) { return ReadReplies(ping); });
}
