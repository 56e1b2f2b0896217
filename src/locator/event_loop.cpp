#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <sys/socket.h>

int OpenSocket(int family, int type, int protocol, const std::function<bool()>& freeDescriptor)
{
    for (;;) {
        const int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !freeDescriptor)
            return fd;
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
    return error == EPERM || error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK || error == ENOMEM ||
           error == EINTR;
}

Woken WaitOnce(Clock::time_point until, const std::vector<SocketGroup*>& groups, Clock::time_point now)
{
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    std::vector<pollfd> sockets;
    std::vector<std::size_t> starts;
    for (SocketGroup* group : groups) {
        starts.push_back(sockets.size());
        group->Watch(sockets, now, wait);
    }
    const std::int64_t waitMs = std::clamp<std::int64_t>(wait.count(), 0, std::numeric_limits<int>::max());
    const int ready = poll(sockets.data(), sockets.size(), static_cast<int>(waitMs));
    if (ready < 0 && errno == ENOMEM)
        throw std::bad_alloc();  // as everywhere else in an attempt: NetGetDCName reports it
    if (ready < 0 && errno != EINTR)
        return Woken::pollFailed;
    if (ready <= 0)
        for (pollfd& socket : sockets)
            socket.revents = 0;
    std::size_t index = 0;
    for (SocketGroup* group : groups) {
        const std::size_t start = starts[index++];
        const std::size_t end = index < starts.size() ? starts[index] : sockets.size();
        if (group->Serve(sockets.data() + start, end - start))
            return Woken::answered;
    }
    return Woken::served;
}
