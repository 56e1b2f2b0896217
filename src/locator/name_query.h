// A NetBIOS name query for a flat domain's <NAME><1B>: one socket connected to each WINS
// server and one for broadcasts, the rounds of sends, and the addresses the answers give.
// A group of the attempt's wait.
#pragma once

#include "event_loop.h"
#include "ip_address.h"
#include "nbns.h"
#include "trace.h"

#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <vector>

class NameQuery : public SocketGroup {
public:
    // Asks name servers on port; datagram is the attempt's receive buffer, and reading stops
    // at the deadline.
    NameQuery(const nbns::Name& name, std::uint16_t transactionId, std::uint16_t port,
              std::vector<std::uint8_t>& datagram, const Deadline& deadline, Trace* trace = nullptr,
              Tally* tally = nullptr);
    ~NameQuery() override;
    NameQuery(const NameQuery&) = delete;
    NameQuery& operator=(const NameQuery&) = delete;

    // Opens the sockets and sends the first round; false when there is none to ask. A socket
    // that finds no descriptor left calls freeDescriptor (true when it freed one) and is tried
    // again. The later rounds go when they are due (nbns::NextQuerySendDue), from Serve, to
    // every server that has not answered yet.
    bool Open(const std::vector<nbns::Ipv4Address>& winsServers, const std::vector<nbns::Ipv4Address>& broadcasts,
              const std::function<bool()>& freeDescriptor = {});
    // When answers are awaited no more.
    Clock::time_point ListenEnd() const { return start_ + nbns::queryListenTime; }
    // Whether any answer may still come: false once every WINS server refused (or could not be
    // sent to) and no broadcast was sent, when nothing is left to wait for.
    bool MoreMayCome() const;

    // The addresses answers gave, each once, in the order they came; at most mostAddresses,
    // however many answers and addresses a name server sends.
    static constexpr std::size_t mostAddresses = 32;
    const std::vector<IpAddress>& Found() const { return found_; }

    // Watch wakes the wait for the next round and for the listening's end.
    void Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait) override;
    bool Serve(const pollfd* sockets, std::size_t count, Clock::time_point now) override;  // never the answer itself

private:
    struct Endpoint {
        int socket = -1;
        bool broadcast = false;  // answers come from whoever holds the name; kept when refused
        bool answered = false;   // asked no more
        nbns::Ipv4Address server{};  // a WINS server's, for the trace
        bool heard = false;      // any answer came, even one naming no address
    };

    // Sends a round; to, when given, gets the addresses it went to.
    void SendRound(std::string* to);
    // A datagram to a WINS server the kernel would not take: lost when the reason may pass,
    // else the server is asked no more.
    void SendFailed(Endpoint& endpoint, int error);
    void Refused(Endpoint& endpoint, int error, const std::optional<IpAddress>& offender);
    // After a send or read that failed with a refusal: true when the ICMP error queued was a
    // passing one, which a socket not asking for them would never have been told.
    bool PassingIcmpError(Endpoint& endpoint, std::optional<IpAddress>& offender);
    std::optional<Clock::time_point> NextRound() const;
    void NoteFate(const nbns::Ipv4Address& server, Fate fate);
    void SendDueRounds(Clock::time_point now);
    void TakeAnswer(Endpoint& endpoint, std::size_t size, const sockaddr_in& from, Clock::time_point now);
    void ReadAnswers(Endpoint& endpoint, Clock::time_point now);
    bool AllAnswered() const;

    nbns::Name name_;
    std::uint16_t transactionId_;
    std::uint16_t port_;
    std::vector<std::uint8_t>& datagram_;
    const Deadline& deadline_;
    std::vector<Endpoint> sockets_;
    std::vector<sockaddr_in> broadcastAddresses_;
    std::vector<IpAddress> found_;
    int sends_ = 0;
    Clock::time_point start_;
    Clock::time_point lastRound_;
    Trace* trace_;
    Tally* tally_;
};
