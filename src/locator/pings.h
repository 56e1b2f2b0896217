// The LDAP pings of one domain's search for its PDC: each address gets one datagram from a
// socket of its own, and a turn (0.4 s) before the next address may be pinged; earlier
// pings stay open for late answers. A group of the attempt's wait.
#pragma once

#include "attempt_random.h"
#include "dns_answer.h"
#include "event_loop.h"
#include "netlogon.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long an address has to answer before the next may be pinged: also the turn a target
// still waiting for its address holds the later ones back.
constexpr std::chrono::milliseconds pingTurn{400};

class Pings : public SocketGroup {
public:
    // The pings ask question and take only a reply that answers it; datagram is the
    // attempt's receive buffer, and reading stops at the deadline.
    Pings(const PdcQuestion& question, Random& random, std::vector<std::uint8_t>& datagram,
          const Deadline& deadline);
    ~Pings() override;
    Pings(const Pings&) = delete;
    Pings& operator=(const Pings&) = delete;

    // Pings the address, naming the question's DNS domain unless it has none. The ping's
    // turn ends at once when it cannot be sent.
    void Send(const HostAddress& host);
    // Whether the last ping's turn is over (or none was sent), and when it ends.
    bool TurnOver() const;
    Clock::time_point TurnEnds() const;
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
        Clock::time_point turnEnds;  // when the next address may be pinged
    };
    enum class Verdict {
        ignored,   // not a whole answer to this ping: wait on
        refused,   // a whole answer to this ping, but not the PDC asked for
        accepted,
    };

    int OpenSocket(int family);
    void Close(Ping& ping);
    void End(Ping& ping);
    bool CloseOldest();
    Verdict Judge(std::size_t size, const Ping& ping);
    bool ReadReplies(Ping& ping);

    PdcQuestion question_;
    Random& random_;
    std::vector<std::uint8_t>& datagram_;
    const Deadline& deadline_;
    std::vector<Ping> list_;
    std::size_t open_ = 0;
    std::string controllerName_;
    bool descriptorsRanOut_ = false;
};
