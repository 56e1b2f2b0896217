// The name query's own clock: what it wakes the attempt's wait for, measured on the time its
// caller decided by, and the one wait that hands every group that time.

#include "locator/event_loop.h"
#include "locator/name_query.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// A WINS server on loopback that never answers: the query only needs somewhere to send.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(NameQuery, WakesForEachRoundAndTheListeningsEnd)
{
    const SilentServer server;
    std::vector<std::uint8_t> datagram(1500);
    Deadline deadline;
    deadline.StartIfUnset(std::chrono::seconds(2));
    NameQuery query(*nbns::NetbiosName("CORP", nbns::domainMasterBrowser), 7, server.Port(), datagram, deadline);
    ASSERT_TRUE(query.Open({{127, 0, 0, 1}}, {}));
    const Clock::time_point start = query.ListenEnd() - nbns::queryListenTime;
    const struct {
        int nowMs;
        milliseconds wait;
    } rows[] = {
        {100, milliseconds(150)},  // the second round, at 250 ms
        // Due since the caller decided, and not yet sent: at once, for Serve to send it.
        {260, milliseconds(0)},
        {700, milliseconds(0)},
    };
    for (const auto& row : rows) {
        std::vector<pollfd> sockets;
        milliseconds wait(10000);
        query.Watch(sockets, start + milliseconds(row.nowMs), wait);
        EXPECT_EQ(wait, row.wait) << row.nowMs << " ms";
        EXPECT_EQ(sockets.size(), 1u);
    }
}

// Records the time each Watch is given.
class Recorder : public SocketGroup {
public:
    void Watch(std::vector<pollfd>&, Clock::time_point now, milliseconds& wait) override
    {
        seen.push_back(now);
        wait = std::min(wait, milliseconds(0));
    }
    bool Serve(const pollfd*, std::size_t, Clock::time_point) override { return false; }
    std::vector<Clock::time_point> seen;
};

// A group's turn that ended between the caller's reading of the clock and the group's own
// would wake nobody: every group measures on the caller's.
TEST(WaitOnce, EveryGroupWatchesOnTheCallersClock)
{
    Recorder first, second;
    const Clock::time_point decided = Clock::now() - milliseconds(5);
    EXPECT_EQ(WaitOnce(decided + milliseconds(1000), {&first, &second}, decided), Woken::served);
    EXPECT_EQ(first.seen, std::vector<Clock::time_point>{decided});
    EXPECT_EQ(second.seen, std::vector<Clock::time_point>{decided});
}

}  // namespace
