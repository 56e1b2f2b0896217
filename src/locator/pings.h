// The LDAP pings of one step's search for its PDC. Each address gets a socket of its own
// and a turn (0.4 s) before the next address may be pinged; every ping stays open, for a
// late answer, until it is answered or the step's deadline. Once every address has had its
// turn, those that have not answered are pinged again: up to three datagrams in all, the
// second 0.4 s after the first at the earliest, the third 0.8 s after the second. A group of
// the attempt's wait.
#pragma once

#include "attempt_random.h"
#include "event_loop.h"
#include "ip_address.h"
#include "netlogon.h"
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

class Pings : public SocketGroup {
public:
    // The pings ask question of port and take only a reply that answers it; datagram is the
    // attempt's receive buffer, and reading stops at the deadline.
    // closeElsewhere closes the oldest ping of an earlier step, when there is one, for a
    // descriptor this one needs.
    Pings(const PdcQuestion& question, std::uint16_t port, Random& random, std::vector<std::uint8_t>& datagram,
          const Deadline& deadline, std::function<bool()> closeElsewhere = {}, Trace* trace = nullptr);
    ~Pings() override;
    Pings(const Pings&) = delete;
    Pings& operator=(const Pings&) = delete;

    // Pings the address, naming the question's DNS domain unless it has none. The ping's
    // turn ends at once when it cannot be sent.
    void Send(const IpAddress& address, Clock::time_point now);
    // Whether the last ping's turn is over (or none was sent), and when it ends.
    bool TurnOver(Clock::time_point now) const;
    Clock::time_point TurnEnds() const;

    // Once every address has had its turn: pings again those due, and tells when the next
    // is due, if any is.
    std::optional<Clock::time_point> RepeatDue(Clock::time_point now);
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

    void Watch(std::vector<pollfd>& sockets, std::chrono::milliseconds& wait) override;
    bool Serve(const pollfd* sockets, std::size_t count) override;  // true: a reply accepted

private:
    struct Ping {
        int socket = -1;
        std::int32_t messageId = 0;
        std::vector<std::uint8_t> request;
        int sends = 0;
        Clock::time_point lastSent;
        Clock::time_point turnEnds;  // when the next address may be pinged
        IpAddress address;           // for the trace
    };
    enum class Verdict {
        ignored,   // not a whole answer to this ping: wait on
        refused,   // a whole answer to this ping, but not the PDC asked for
        accepted,
    };

    int OpenSocket(int family);
    void Close(Ping& ping);
    void End(Ping& ping, Clock::time_point now);
    bool SendRequest(Ping& ping, Clock::time_point now);
    Verdict Judge(std::size_t size, const Ping& ping);
    void TraceSend(const Ping& ping, bool sent);
    bool ReadReplies(Ping& ping);

    PdcQuestion question_;
    std::uint16_t port_;
    Random& random_;
    std::vector<std::uint8_t>& datagram_;
    const Deadline& deadline_;
    std::function<bool()> closeElsewhere_;
    std::vector<Ping> list_;
    std::size_t open_ = 0;
    std::string controllerName_;
    bool descriptorsRanOut_ = false;
    Trace* trace_;
};
