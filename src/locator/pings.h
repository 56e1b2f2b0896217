// The LDAP pings of one step's search for its PDC. Each address gets a socket of its own
// and a turn (0.4 s) before the next address may be pinged; every ping stays open, for a
// late answer, until it is answered or the step's deadline, and is sent again on its
// schedule (PingSchedule). A group of the attempt's wait: it wakes the wait for its own
// datagrams and sends them when it serves, whichever step's loop is waiting.
#pragma once

#include "attempt_random.h"
#include "event_loop.h"
#include "ip_address.h"
#include "netlogon.h"
#include "ping_reply.h"
#include "trace.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long an address has to answer before the next may be pinged: also the turn a target
// still waiting for its address holds the later ones back.
constexpr std::chrono::milliseconds pingTurn{400};
// Datagrams sent to an address that does not answer, in all.
constexpr int pingSends = 3;

// When each datagram of one step's pings is due: a value on a clock its caller gives, with
// no socket. Each ping's turn runs pingTurn from its first datagram (or ends when it is
// answered or refused), and the next address waits for it. Once every address of the step
// has had its turn, each ping still open is sent again: the second datagram pingTurn after
// the first, the third twice that after the second. Nothing is due from until on, when the
// step stops listening.
class PingSchedule {
public:
    // A ping's first datagram went at now (or could not go: then its turn is over at once);
    // its index.
    std::size_t Add(Clock::time_point now, bool sent);
    // Its next datagram went at now.
    void Resent(std::size_t ping, Clock::time_point now);
    // Answered or refused: nothing more is sent, and its turn is over.
    void Ended(std::size_t ping, Clock::time_point now);
    // Closed for another's descriptor: nothing more is sent; its turn runs on.
    void Closed(std::size_t ping);
    // Whether addresses of the step still wait for their first turn: until they have had it,
    // nothing is sent again.
    void SetTurnsToCome(bool toCome) { turnsToCome_ = toCome; }

    // Whether the next address may be pinged now.
    bool TurnOver(Clock::time_point now) const;
    // The pings to send again at now, in the order they were first sent.
    std::vector<std::size_t> DueAt(Clock::time_point now, Clock::time_point until) const;
    // When anything is next due (a turn's end, a datagram; now when a datagram is due now),
    // if ever before until.
    std::optional<Clock::time_point> Wake(Clock::time_point now, Clock::time_point until) const;

    int Datagrams(std::size_t ping) const { return pings_[ping].sends; }
    Clock::time_point FirstSent(std::size_t ping) const { return pings_[ping].firstSent; }
    Clock::time_point LastSent(std::size_t ping) const { return pings_[ping].lastSent; }

private:
    struct Times {
        bool open = false;
        int sends = 0;
        Clock::time_point firstSent;
        Clock::time_point lastSent;
        Clock::time_point turnEnds;
    };
    // When the ping's next datagram is due; none when it has no more to send.
    static std::optional<Clock::time_point> NextDatagram(const Times& ping);

    std::vector<Times> pings_;
    bool turnsToCome_ = false;
};

class Pings : public SocketGroup {
public:
    // The pings ask question of port and take only a reply that answers it; datagram is the
    // attempt's receive buffer, and reading stops at the deadline.
    // closeElsewhere closes the oldest ping of an earlier step, when there is one, for a
    // descriptor this one needs.
    Pings(const PdcQuestion& question, std::uint16_t port, Random& random, std::vector<std::uint8_t>& datagram,
          const Deadline& deadline, std::function<bool()> closeElsewhere = {}, Trace* trace = nullptr,
          Tally* tally = nullptr);
    ~Pings() override;
    Pings(const Pings&) = delete;
    Pings& operator=(const Pings&) = delete;

    // Pings the address (of the SRV target, for the trace, when there is one), naming the
    // question's DNS domain unless it has none. The ping's turn ends at once when it is
    // refused or cannot be sent; a datagram lost for a reason that may pass counts as sent.
    void Send(const IpAddress& address, Clock::time_point now, std::string target = {});
    // Whether addresses of the step still wait for their first turn (PingSchedule).
    void SetTurnsToCome(bool toCome) { schedule_.SetTurnsToCome(toCome); }
    // Whether the last ping's turn is over (or none was sent).
    bool TurnOver(Clock::time_point now) const { return schedule_.TurnOver(now); }

    // Whether a ping may still be answered: one is open, unanswered, before the deadline.
    bool Awaiting() const { return open_ > 0 && !deadline_.Passed(); }
    Clock::time_point Until() const { return deadline_.At(); }
    // Closes the oldest open ping; false when none is open.
    bool CloseOldest();

    bool AnySent() const { return !list_.empty(); }
    // Whether an address went unpinged for want of a descriptor.
    bool DescriptorsRanOut() const { return descriptorsRanOut_; }

    // "\\NAME" of the controller whose reply was accepted.
    const std::string& ControllerName() const { return controllerName_; }

    // Watch wakes the wait when the schedule has something due; Serve reads the replies,
    // then sends the datagrams due.
    void Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait) override;
    bool Serve(const pollfd* sockets, std::size_t count, Clock::time_point now) override;  // true: a reply accepted

private:
    struct Ping {
        int socket = -1;
        std::int32_t messageId = 0;
        std::vector<std::uint8_t> request;
        IpAddress address;    // for the trace
        std::string target;   // the SRV target, for the trace
        int delivered = 0;    // datagrams the kernel took
        int lastError = 0;    // of the last datagram it would not take
        std::optional<IpAddress> offender;  // where the ICMP error of a refusal came from
    };

    int OpenPingSocket(int family);
    std::size_t IndexOf(const Ping& ping) const;
    int Datagrams(const Ping& ping) const { return schedule_.Datagrams(IndexOf(ping)); }
    void Close(Ping& ping);
    void End(Ping& ping, Clock::time_point now);
    bool SendRequest(Ping& ping);
    bool PassingIcmpError(Ping& ping);
    PingVerdict Judge(std::size_t size, const Ping& ping, Clock::time_point now);
    void TraceSend(const Ping& ping, int datagram);
    void SendFailed(Ping& ping, int datagram, int error, Clock::time_point now);
    void Refused(Ping& ping, int error, int datagrams, Clock::time_point now);
    void NoteFate(const Ping& ping, Fate fate);
    bool ReadReplies(Ping& ping, Clock::time_point now);
    void SendDue(Clock::time_point now);

    PdcQuestion question_;
    std::uint16_t port_;
    Random& random_;
    std::vector<std::uint8_t>& datagram_;
    const Deadline& deadline_;
    std::function<bool()> closeElsewhere_;
    std::vector<Ping> list_;  // in the order of schedule_
    PingSchedule schedule_;
    std::size_t open_ = 0;
    std::string controllerName_;
    bool descriptorsRanOut_ = false;
    Trace* trace_;
    Tally* tally_;
};
