/*
 * Opens non-blocking sockets, waits on groups of them in a single poll and sorts the errors they
 * meet. WaitOnce has each group add its descriptors, then gives it back its own slice of the
 * results. QueueIcmpErrors switches on the error queue that TakeIcmpErrors empties, and RefusedBy
 * tells whose address an error found there came from.
 */
#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>

int OpenSocket(int family, int type, int protocol, const std::function<bool()>& freeDescriptor)
{
    // Tries again each time the callback frees a descriptor, so the callback must return false
    // once it has no more to give.
    for (;;) {
        const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !freeDescriptor)
            return fd;
        // The callback may change errno, and DnsSockets::Open counts by the original error.
        const int error = errno;
        if (!freeDescriptor()) {
            errno = error;
            return -1;
        }
    }
}

bool IsRefusal(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

bool SendErrorPasses(int error)
{
    // EPERM is among them because Linux reports it when a local packet filter drops the datagram.
    return error == EPERM || error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK || error == ENOMEM ||
           error == EINTR;
}

Woken WaitOnce(Clock::time_point until, const std::vector<SocketGroup*>& groups, Clock::time_point now)
{
    // Rounded up: 0.4 ms becomes 1, where 0 would make poll return at once and the caller spin
    // until the time came.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    std::vector<pollfd> sockets;
    std::vector<std::size_t> starts;
    for (SocketGroup* group : groups) {
        // Groups adding 2, 0 and 3 sockets start at 0, 2 and 2, and the last slice ends at 5.
        starts.push_back(sockets.size());
        group->Watch(sockets, now, wait);
    }
    // A time already past gives 0, since a negative timeout would make poll wait without end.
    const std::int64_t waitMs = std::clamp<std::int64_t>(wait.count(), 0, std::numeric_limits<int>::max());
    const int ready = poll(sockets.data(), sockets.size(), static_cast<int>(waitMs));
    if (ready < 0 && errno == ENOMEM)
        throw std::bad_alloc();  // as everywhere else in an attempt: NetGetDCName reports it
    if (ready < 0 && errno != EINTR)
        return Woken::pollFailed;
    // After an interrupted poll the results mean nothing, so they are cleared. The groups are
    // served even so, which lets them act on the time.
    if (ready <= 0)
        for (pollfd& socket : sockets)
            socket.revents = 0;
    const Clock::time_point woke = Clock::now();
    std::size_t index = 0;
    for (SocketGroup* group : groups) {
        const std::size_t start = starts[index++];
        const std::size_t end = index < starts.size() ? starts[index] : sockets.size();
        // Groups after the one that answered are not served in this round.
        if (group->Serve(sockets.data() + start, end - start, woke))
            return Woken::answered;
    }
    return Woken::served;
}

void QueueIcmpErrors(int socket, int family)
{
    const int on = 1;
    if (family == AF_INET6)
        setsockopt(socket, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    else
        setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

namespace {

// Whether the kernel reports this ICMP error on a connected datagram socket without
// IP_RECVERR: its table of fatal errors (icmp_err_convert, icmpv6_err_convert).
bool IsHardIcmpError(const sock_extended_err& queued)
{
    constexpr std::uint8_t unreachable = 3, parameterProblem = 12;  // ICMP types
    constexpr std::uint8_t unreachable6 = 1, parameterProblem6 = 4;  // ICMPv6 types
    if (queued.ee_origin == SO_EE_ORIGIN_ICMP) {
        if (queued.ee_type == parameterProblem)
            return true;
        // Net, host, fragmentation, source route, and net or host for the TOS: passing.
        const std::uint8_t code = queued.ee_code;
        // Port unreachable (code 3) is hard, host unreachable (code 1) is not. Other types, such
        // as time exceeded, are not hard either.
        return queued.ee_type == unreachable && code != 0 && code != 1 && code != 4 && code != 5 && code != 11 &&
               code != 12;
    }
    if (queued.ee_origin == SO_EE_ORIGIN_ICMP6) {
        if (queued.ee_type == parameterProblem6)
            return true;
        // No route, beyond the source's scope, address unreachable: passing.
        const std::uint8_t code = queued.ee_code;
        return queued.ee_type == unreachable6 && code != 0 && code != 2 && code != 3;
    }
    return true;  // of this computer itself
}

}  // namespace

std::optional<IcmpError> TakeIcmpErrors(int socket)
{
    std::optional<IcmpError> last;
    // Empties the queue and keeps the latest error; the bound stops a flood of errors from holding
    // the caller.
    for (int taken = 0; taken < 64; ++taken) {
        char control[512];
        // One byte is enough, as only the control data is used and the rest of the returned
        // datagram is cut off.
        char data[1];
        iovec part{data, sizeof data};
        // Built anew each time, because recvmsg overwrites the control length.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
            const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6)
                continue;
            sock_extended_err queued;
            std::memcpy(&queued, CMSG_DATA(header), sizeof queued);
            IcmpError error;
            error.error = static_cast<int>(queued.ee_errno);
            error.hard = IsHardIcmpError(queued);
            // The kernel puts the offender's address right behind the error. Where it knows none,
            // the family matches neither case and offender stays empty.
            const auto* from = reinterpret_cast<const sockaddr*>(
                CMSG_DATA(header) + sizeof(sock_extended_err));
            IpAddress offender;
            if (from->sa_family == AF_INET) {
                offender.family = AF_INET;
                std::memcpy(offender.bytes, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
                error.offender = offender;
            } else if (from->sa_family == AF_INET6) {
                offender.family = AF_INET6;
                std::memcpy(offender.bytes, &reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, 16);
                error.offender = offender;
            }
            last = error;
        }
    }
    return last;
}

const char* RefusedBy(int socket, const IpAddress& peer, const std::optional<IpAddress>& offender)
{
    const auto same = [](const IpAddress& a, const IpAddress& b) {
        // Compares the whole array, so two IPv4 addresses must also agree in the bytes beyond the
        // first four.
        return a.family == b.family && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
    };
    if (!offender)
        return "";
    // Tested before the local address, so a peer on this computer is reported as the address
    // itself.
    if (same(*offender, peer))
        return "the-address";
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        IpAddress own;
        own.family = local.ss_family;
        if (local.ss_family == AF_INET)
            std::memcpy(own.bytes, &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
        else
            std::memcpy(own.bytes, &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, 16);
        if (same(*offender, own))
            return "this-computer";
    }
    return "another-host";
}
