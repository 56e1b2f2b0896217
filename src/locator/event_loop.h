// The one wait of an attempt: every kind of socket it has open (the DNS channel's, the
// pings', the name query's) is a group that says what it wants watched and serves what
// comes for it; one poll serves them all. And the deadlines of its steps.
#pragma once

#include "ip_address.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <poll.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// When a step must end: unset until it is started. A DNS step's pings are heard until one
// that each address learnt moves on (ExtendTo); the NetBIOS step has one of its own, fixed
// when it starts.
class Deadline {
public:
    void StartIfUnset(Clock::duration bound)
    {
        if (!at_)
            at_ = Clock::now() + bound;
    }
    // Ends no earlier than at: a later start moves it on, an earlier one leaves it.
    void ExtendTo(Clock::time_point at)
    {
        if (!at_ || *at_ < at)
            at_ = at;
    }
    bool Passed() const { return Passed(Clock::now()); }
    bool Passed(Clock::time_point now) const { return at_ && now >= *at_; }
    // When it ends; the end of time while unset.
    Clock::time_point At() const { return at_ ? *at_ : Clock::time_point::max(); }
    // until, or the deadline if that comes first.
    Clock::time_point Clip(Clock::time_point until) const { return at_ && *at_ < until ? *at_ : until; }

private:
    std::optional<Clock::time_point> at_;
};

// One kind of socket of an attempt.
class SocketGroup {
public:
    virtual ~SocketGroup() = default;
    // Appends the sockets to watch; may shorten the wait, which runs from now, for what it
    // has due. now is the wait's caller's: what a group has due is measured on the clock its
    // caller decided by, so that nothing falls due between the two readings unwoken.
    virtual void Watch(std::vector<pollfd>& sockets, Clock::time_point now, std::chrono::milliseconds& wait) = 0;
    // Handles what poll found on the sockets Watch appended, in that order; called after
    // every wait, with no events when none came. now: the clock read once when the wait
    // ended, the same for every group, so that what one group measures and sends agrees with
    // the others'. True when the attempt has its answer.
    virtual bool Serve(const pollfd* sockets, std::size_t count, Clock::time_point now) = 0;
};

// For a group whose items each hold a socket (-1 once closed): its open sockets, to be
// watched for reading.
template <typename Items>
void WatchForReading(std::vector<pollfd>& sockets, const Items& items)
{
    for (const auto& item : items)
        if (item.socket >= 0)
            sockets.push_back({item.socket, POLLIN, 0});
}

// Then, in Serve: read(item) for each item whose socket poll found ready, until one of them
// returns true.
template <typename Items, typename Read>
bool ReadReady(const pollfd* sockets, std::size_t count, Items& items, Read read)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (sockets[i].revents == 0)
            continue;
        for (auto& item : items)
            if (item.socket == sockets[i].fd && read(item))
                return true;
    }
    return false;
}

// A non-blocking socket of family, type (SOCK_DGRAM, SOCK_STREAM) and protocol, closed on exec. When
// no descriptor is left (EMFILE, ENFILE) freeDescriptor is called, and the socket tried
// again while it frees one; -1 with errno set when none comes.
int OpenSocket(int family, int type, int protocol, const std::function<bool()>& freeDescriptor);

// What a datagram socket's error says of the peer. A refusal (ECONNREFUSED: nothing listens;
// EHOSTUNREACH, ENETUNREACH, EHOSTDOWN: an ICMP error, such as a firewall's admin-prohibited)
// ends the exchange with that peer at once. A send that fails for a reason that may pass (a
// local firewall's drop, EPERM; the kernel's buffers or memory, ENOBUFS, EAGAIN, ENOMEM) is a
// datagram lost, as on the wire: the peer keeps its later datagrams.
bool IsRefusal(int error);
bool SendErrorPasses(int error);

// An ICMP error the kernel queued on a connected datagram socket (IP_RECVERR, IPV6_RECVERR):
// its errno, the address the ICMP message came from, and whether it is one the kernel
// reports on such a socket without the option (port or protocol unreachable,
// administratively prohibited, ...), not a passing one (a router's host or network
// unreachable, a time exceeded) that a ping keeps waiting through.
struct IcmpError {
    int error = 0;
    std::optional<IpAddress> offender;
    bool hard = true;
};
// Asks the kernel to queue each ICMP error of the socket with where it came from.
void QueueIcmpErrors(int socket, int family);
// Takes every error queued on the socket; the last, if any.
std::optional<IcmpError> TakeIcmpErrors(int socket);
// Who refused a socket connected to peer, by where its ICMP error came from: "the-address"
// (the peer itself), "this-computer" (its own firewall's reject, whose error comes from
// this computer's address on the way out) or "another-host" (a router, a firewall on the
// way); "" when the kernel did not tell.
const char* RefusedBy(int socket, const IpAddress& peer, const std::optional<IpAddress>& offender);

enum class Woken {
    served,      // until came, or what came was served, and the attempt has no answer yet
    answered,    // a group says the attempt has its answer
    pollFailed,  // poll itself failed (not for a signal): waiting again would fail again
};

// Waits until until, or until a socket of a group is ready, and lets each group serve its
// own sockets, in order, on the clock read once as the wait ends. now: when the caller
// decided to wait.
Woken WaitOnce(Clock::time_point until, const std::vector<SocketGroup*>& groups, Clock::time_point now = Clock::now());
