#include "pings.h"

#include "cldap.h"
#include "ping_reply.h"

#include <algorithm>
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

std::size_t PingSchedule::Add(Clock::time_point now, bool sent)
{
    Times ping;
    ping.open = sent;
    ping.sends = sent ? 1 : 0;
    ping.firstSent = now;
    ping.lastSent = now;
    ping.turnEnds = sent ? now + pingTurn : now;
    pings_.push_back(ping);
    return pings_.size() - 1;
}

void PingSchedule::Resent(std::size_t ping, Clock::time_point now)
{
    ++pings_[ping].sends;
    pings_[ping].lastSent = now;
}

void PingSchedule::Ended(std::size_t ping, Clock::time_point now)
{
    pings_[ping].open = false;
    pings_[ping].turnEnds = std::min(pings_[ping].turnEnds, now);
}

void PingSchedule::Closed(std::size_t ping)
{
    pings_[ping].open = false;
}

bool PingSchedule::TurnOver(Clock::time_point now) const
{
    return pings_.empty() || now >= pings_.back().turnEnds;
}

std::optional<Clock::time_point> PingSchedule::NextDatagram(const Times& ping)
{
    if (!ping.open || ping.sends >= pingSends)
        return std::nullopt;
    return ping.lastSent + RepeatWait(ping.sends);
}

std::vector<std::size_t> PingSchedule::DueAt(Clock::time_point now, Clock::time_point until) const
{
    std::vector<std::size_t> due;
    if (turnsToCome_ || now >= until)
        return due;
    for (std::size_t i = 0; i < pings_.size(); ++i)
        if (const auto next = NextDatagram(pings_[i]); next && now >= *next)
            due.push_back(i);
    return due;
}

std::optional<Clock::time_point> PingSchedule::Wake(Clock::time_point now, Clock::time_point until) const
{
    std::optional<Clock::time_point> wake;
    const auto take = [&](Clock::time_point at) {
        if (at < until && (!wake || at < *wake))
            wake = at;
    };
    // A turn that is over wakes nobody: a wake at a time passed would be a wait of 0 ms, over
    // and over.
    if (!pings_.empty() && pings_.back().turnEnds > now)
        take(pings_.back().turnEnds);
    if (turnsToCome_)
        return wake;
    // A datagram due now or before: at once, to be sent when the wait's sockets are served.
    for (const Times& ping : pings_)
        if (const auto next = NextDatagram(ping))
            take(std::max(*next, now));
    return wake;
}

Pings::Pings(const PdcQuestion& question, std::uint16_t port, Random& random, std::vector<std::uint8_t>& datagram,
             const Deadline& deadline, std::function<bool()> closeElsewhere, Trace* trace, Tally* tally)
    : question_(question), port_(port), random_(random), datagram_(datagram), deadline_(deadline),
      closeElsewhere_(std::move(closeElsewhere)), trace_(trace), tally_(tally)
{
}

Pings::~Pings()
{
    for (Ping& ping : list_) {
        // Heard until the end, never answered: the silent ones an administrator looks for (or,
        // when the bound came before any of its datagrams left, one that was never asked).
        if (ping.socket >= 0) {
            TRACE_EVENT(trace_, "ping-unanswered").Add("address", ping.address).Add("datagrams", Datagrams(ping));
            if (tally_ != nullptr)
                tally_->PingUnanswered(ping.address);
            NoteFate(ping, ping.delivered == 0 && ping.lastError != 0 ? Fate{Fate::Kind::notSent, ping.lastError}
                                                                      : Fate{Fate::Kind::silent, Datagrams(ping)});
        }
        Close(ping);
    }
}

void Pings::NoteFate(const Ping& ping, Fate fate)
{
    if (tally_ != nullptr)
        tally_->NoteFate(Tally::Of::controllers, ping.address, fate);
}

std::size_t Pings::IndexOf(const Ping& ping) const
{
    return static_cast<std::size_t>(&ping - list_.data());
}

void Pings::Close(Ping& ping)
{
    if (ping.socket < 0)
        return;
    close(ping.socket);
    ping.socket = -1;
    --open_;
    schedule_.Closed(IndexOf(ping));
}

// A whole answer, or a refusal, came: the ping is done with, and the next may go.
void Pings::End(Ping& ping, Clock::time_point now)
{
    Close(ping);
    schedule_.Ended(IndexOf(ping), now);
}

bool Pings::CloseOldest()
{
    for (Ping& ping : list_) {
        if (ping.socket >= 0) {
            TRACE_EVENT(trace_, "ping-closed").Add("address", ping.address).Add("datagrams", Datagrams(ping))
                .Add("why", "descriptor-needed");
            if (tally_ != nullptr)
                tally_->PingClosed(ping.address);
            NoteFate(ping, {Fate::Kind::closed, Datagrams(ping)});
            Close(ping);
            return true;
        }
    }
    return false;
}

int Pings::OpenPingSocket(int family)
{
    if (open_ >= mostOpenPings)
        CloseOldest();
    const int fd = OpenSocket(family, SOCK_DGRAM, 0, [this] { return CloseOldest() || (closeElsewhere_ && closeElsewhere_()); });
    if (fd >= 0) {
        ++open_;
        QueueIcmpErrors(fd, family);  // so that a refusal tells who refused
    }
    else if (errno == EMFILE || errno == ENFILE)
        descriptorsRanOut_ = true;
    return fd;
}

// From a socket connected to the address, so that the kernel passes on only datagrams from
// that address and port, and reports at once when nothing listens.
void Pings::Send(const IpAddress& address, Clock::time_point now, std::string target)
{
    if (!list_.empty() && list_.back().socket >= 0)
        TRACE_EVENT(trace_, "ping-turn-over").Add("address", list_.back().address).Add("datagrams", Datagrams(list_.back()));
    Ping ping;
    // 1 to 2^31 - 1: LDAP keeps message ID 0 for unsolicited notifications.
    ping.messageId = static_cast<std::int32_t>(random_.Next() % 0x7FFFFFFF + 1);
    ping.address = address;
    ping.target = std::move(target);
    ping.socket = OpenPingSocket(address.family);
    list_.push_back(std::move(ping));
    Ping& sent = list_.back();
    if (sent.socket < 0) {
        const int error = errno;
        TRACE_EVENT(trace_, "ping-no-socket").Add("address", address).Add("error", ErrnoName(error));
        if (tally_ != nullptr)
            tally_->PingNoSocket(address, error);
        NoteFate(sent, {Fate::Kind::noSocket, error});
        schedule_.Add(now, false);
        return;
    }
    if (tally_ != nullptr)
        tally_->PingStarted(address);
    const SocketAddress to = SocketAddressOf(address, port_);
    const std::optional<std::string_view> dnsDomain =
        question_.dnsDomain.empty() ? std::nullopt : std::optional<std::string_view>(question_.dnsDomain);
    sent.request = BuildLdapPing(sent.messageId, dnsDomain, pingNtVersion);
    // A connect that fails sends nothing: the address is done with, as for a refusal.
    const bool connected = connect(sent.socket, to.get(), to.length) == 0;
    const bool ok = connected && SendRequest(sent);
    const int error = ok ? 0 : errno;
    schedule_.Add(now, ok || (connected && SendErrorPasses(error)));
    if (ok) {
        ++sent.delivered;
        TraceSend(sent, 1);
    } else {
        SendFailed(sent, 1, connected ? error : -error, now);
    }
}

// The same datagram every time, so that an answer to any of them is taken. A passing ICMP
// error reported at the send is one the kernel tells only because it was asked to queue
// them: the datagram goes again at once, as it would have gone.
bool Pings::SendRequest(Ping& ping)
{
    const auto sendOnce = [&] {
        return send(ping.socket, ping.request.data(), ping.request.size(), 0) ==
               static_cast<ssize_t>(ping.request.size());
    };
    if (sendOnce())
        return true;
    if (IsRefusal(errno) && PassingIcmpError(ping))
        return sendOnce();
    return false;
}

// Takes the ICMP errors queued on the ping's socket: true when the last was a passing one
// (errno kept otherwise, and where a refusal came from noted).
bool Pings::PassingIcmpError(Ping& ping)
{
    const int error = errno;
    const std::optional<IcmpError> icmp = TakeIcmpErrors(ping.socket);
    if (icmp && !icmp->hard)
        return true;
    if (icmp)
        ping.offender = icmp->offender;
    errno = error;
    return false;
}

// A datagram sent: the datagram-th of its ping.
void Pings::TraceSend(const Ping& ping, int datagram)
{
    if (tally_ != nullptr)
        tally_->PingSent(ping.address);
    if (!Tracing(trace_))
        return;
    Trace::Event event = trace_->Start("ping-sent");
    event.Add("address", ping.address);
    if (!ping.target.empty())
        event.Add("target", ping.target);
    if (!question_.dnsDomain.empty())
        event.Add("domain", question_.dnsDomain);
    if (!question_.netbiosDomain.empty())
        event.Add("netbios-domain", question_.netbiosDomain);
    event.Add("datagram", datagram);
}

// The datagram-th datagram of a ping the kernel would not take (a connect that failed, when
// error is negative). For a reason that may pass it counts as lost and the ping keeps its
// turn and its later datagrams; a refusal, or a connect or send that cannot pass, ends it.
void Pings::SendFailed(Ping& ping, int datagram, int error, Clock::time_point now)
{
    const bool connecting = error < 0;
    error = connecting ? -error : error;
    ping.lastError = error;
    if (!connecting && IsRefusal(error)) {
        Refused(ping, error, datagram, now);
        return;
    }
    // The last datagram of a ping none of whose datagrams left: nothing is in flight, nothing
    // can answer, and it is done with at once.
    const bool passes = !connecting && SendErrorPasses(error) && (datagram < pingSends || ping.delivered > 0);
    TRACE_EVENT(trace_, "ping-not-sent").Add("address", ping.address).Add("datagram", datagram)
        .Add("error", ErrnoName(error)).Add("retry", passes ? "yes" : "no");
    if (tally_ != nullptr)
        tally_->PingNotSent(ping.address, error);
    if (!passes) {
        NoteFate(ping, {Fate::Kind::notSent, error});
        End(ping, now);
    }
}

// Refused (an ICMP error, reported at a send or a read) after its datagrams: done with at
// once.
void Pings::Refused(Ping& ping, int error, int datagrams, Clock::time_point now)
{
    const std::string_view by = RefusedBy(ping.socket, ping.address, ping.offender);
    if (Tracing(trace_)) {
        Trace::Event event = trace_->Start("ping-refused");
        event.Add("address", ping.address).Add("error", ErrnoName(error)).Add("datagrams", datagrams);
        if (ping.offender)
            event.Add("offender", *ping.offender).Add("by", by);
    }
    if (tally_ != nullptr)
        tally_->PingRefused(ping.address, error);
    NoteFate(ping, {by == "this-computer" ? Fate::Kind::refusedLocally : Fate::Kind::refused, error});
    End(ping, now);
}

// The datagrams the schedule has due. One the kernel would not take for a reason that may
// pass is lost, as on the wire; a refusal reported at the send ends the ping.
void Pings::SendDue(Clock::time_point now)
{
    for (const std::size_t index : schedule_.DueAt(now, deadline_.At())) {
        Ping& ping = list_[index];
        if (!SendRequest(ping)) {
            const int error = errno;
            if (SendErrorPasses(error))
                schedule_.Resent(index, now);
            SendFailed(ping, Datagrams(ping) + (SendErrorPasses(error) ? 0 : 1), error, now);
            continue;
        }
        schedule_.Resent(index, now);
        ++ping.delivered;
        TraceSend(ping, Datagrams(ping));
    }
}

PingVerdict Pings::Judge(std::size_t size, const Ping& ping, Clock::time_point now)
{
    const PingReplyVerdict judged = JudgePingReply(datagram_.data(), size, ping.messageId, question_, pingNtVersion);
    const NetlogonResponse& response = judged.response;
    if (judged.verdict == PingVerdict::accepted)
        controllerName_ = ::ControllerName(response);
    // Its time since the datagram it may answer, the ping's last, and since the first.
    const Clock::duration sinceLast = now - schedule_.LastSent(IndexOf(ping));
    const Clock::duration sinceFirst = now - schedule_.FirstSent(IndexOf(ping));
    if (tally_ != nullptr)
        tally_->PingReply(ping.address, judged.verdict, sinceFirst, sinceLast);
    switch (judged.verdict) {
    case PingVerdict::noEntry:
        NoteFate(ping, {Fate::Kind::noSuchDomain});
        break;
    case PingVerdict::otherDomain:
        NoteFate(ping, {Fate::Kind::otherDomain});
        break;
    case PingVerdict::notPdc:
        NoteFate(ping, {Fate::Kind::notThePdc});
        break;
    case PingVerdict::ignored:
    case PingVerdict::accepted:
        break;
    }
    if (Tracing(trace_)) {
        Trace::Event event = trace_->Start("ping-reply");
        event.Add("address", ping.address).Add("verdict", PingVerdictText(judged.verdict))
            .Add("bytes", static_cast<long long>(size)).Ms("ms", sinceLast).Ms("ms-first", sinceFirst);
        if (judged.verdict != PingVerdict::accepted)
            event.Add("why", judged.why);
        switch (judged.verdict) {
        case PingVerdict::ignored:
        case PingVerdict::noEntry:
            break;
        case PingVerdict::otherDomain:
        case PingVerdict::notPdc:
            event.Add("name", WithoutBackslashes(::ControllerName(response))).Add("domain", response.dnsDomainName)
                .Add("netbios-domain", response.netbiosDomainName).Add("flags", NetlogonFlagsText(response.flags));
            break;
        case PingVerdict::accepted:
            event.Add("name", WithoutBackslashes(controllerName_)).Add("domain", response.dnsDomainName)
                .Add("netbios-domain", response.netbiosDomainName).Add("host", response.dnsHostName);
            break;
        }
    }
    return judged.verdict;
}

// Reads what one ping's socket holds, at most datagramsPerWake datagrams of a wake at now.
// True when a reply was accepted.
bool Pings::ReadReplies(Ping& ping, Clock::time_point now)
{
    for (int count = 0; count < datagramsPerWake && ping.socket >= 0; ++count) {
        if (deadline_.Passed(now))
            return false;
        // The socket is connected: what it receives came from the address and port pinged.
        const ssize_t got = recv(ping.socket, datagram_.data(), datagram_.size(), MSG_TRUNC);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            // An ICMP error for the datagram: nothing listens there, or a firewall refuses.
            if (IsRefusal(errno) && PassingIcmpError(ping))
                continue;  // a router's passing error: the ping waits on, as without the option
            Refused(ping, errno, Datagrams(ping), now);
            return false;
        }
        if (static_cast<std::size_t>(got) > datagram_.size())
            continue;  // cut short by the buffer: not a whole reply
        switch (Judge(static_cast<std::size_t>(got), ping, now)) {
        case PingVerdict::ignored:
            break;
        case PingVerdict::noEntry:
        case PingVerdict::otherDomain:
        case PingVerdict::notPdc:
            End(ping, now);  // a whole answer, but not the PDC asked for
            return false;
        case PingVerdict::accepted:
            Close(ping);  // answered: no more to hear, nor to send
            return true;
        }
    }
    return false;
}

void Pings::Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait)
{
    if (deadline_.Passed())  // past it nothing is read: a ready socket would wake every wait
        return;
    WatchForReading(sockets, list_);
    if (const auto wake = schedule_.Wake(now, deadline_.At()))
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*wake - now));
}

bool Pings::Serve(const pollfd* sockets, std::size_t count, Clock::time_point now)
{
    if (ReadReady(sockets, count, list_, [&](Ping& ping) { return ReadReplies(ping, now); }))
        return true;
    SendDue(now);
    return false;
}
