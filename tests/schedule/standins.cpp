#include "schedule/standins.h"
#include "support/icmp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {
namespace {

// Being first in both groups, it gives them a port even when the scene lists no controller or no
// name server.
constexpr const char* portHolder = "127.0.0.20";  // keeps a group's port this process's own

sockaddr_in SocketAddress(const std::string& address, std::uint16_t port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

// A datagram socket notes when each datagram arrives, so that the gaps between datagrams are
// measured without the delays of this thread's reading.
int Bound(const std::string& address, std::uint16_t port, int type)
{
    const sockaddr_in at = SocketAddress(address, port);
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The timestamp option is asked for before bind, so no datagram can arrive without it. A
    // stream socket skips it.
    if (fd >= 0 && (type != SOCK_DGRAM || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0) &&
        bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The port in host byte order. After a bind to port 0 this is how the kernel's choice becomes
// known.
std::uint16_t PortOf(int fd)
{
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
}

// A UDP socket on each address, all on one port: the first address picks a free one, and
// another is tried when a later address has it taken.
std::vector<int> BoundOnOnePort(const std::vector<std::string>& addresses, std::uint16_t& port)
{
    for (int tries = 0; tries < 50; ++tries) {
        std::vector<int> fds;
        // Each try starts from 0 again, so that the first address gets a fresh port instead of the
        // one that just clashed.
        port = 0;
        for (const std::string& address : addresses) {
            const int fd = Bound(address, port, SOCK_DGRAM);
            if (fd < 0)
                break;
            // If the first bind gets 40000, port becomes 40000 and the remaining addresses are
            // bound to exactly that.
            port = port == 0 ? PortOf(fd) : port;
            fds.push_back(fd);
        }
        if (fds.size() == addresses.size())
            return fds;
        for (int fd : fds)
            close(fd);
    }
    ADD_FAILURE() << "no port free on every address of " << addresses.front();
    return {};
}

// The message ID of an LDAP message: the INTEGER its SEQUENCE opens with.
std::optional<std::int64_t> MessageIdOf(const wire::Bytes& message)
{
    if (message.size() < 2 || message[0] != 0x30)
        return std::nullopt;
    // A length byte with the high bit set tells how many length bytes follow it. For 30 84 00 00
    // 00 2a 02 01 07, at is 2 + 4 = 6, where the INTEGER starts; for 30 0c 02 01 07 it is 2.
    const std::size_t at = 2 + ((message[1] & 0x80) != 0 ? message[1] & 0x7f : 0);
    // The first test guards the reads of the tag and length after it, the last one the reads of
    // the value in the loop below.
    if (at + 2 > message.size() || message[at] != 0x02 || message[at + 1] > 4 ||
        at + 2 + message[at + 1] > message.size())
        return std::nullopt;
    std::int64_t id = 0;
    // The bytes come most significant first: 01 02 gives 1 << 8 | 2 = 258.
    for (std::size_t i = 0; i < message[at + 1]; ++i)
        id = id << 8 | message[at + 2 + i];
    return id;
}

// The value the ping's filter gives DnsDomain; empty when it names none.
std::string DnsDomainOf(const wire::Bytes& ping)
{
    const std::string text(ping.begin(), ping.end());
    const std::string attribute = "DnsDomain";
    const std::size_t at = text.find(attribute);
    const std::size_t value = at + attribute.size();
    // When the attribute is missing, value has wrapped round, so npos must be tested before value
    // is used. What must follow the attribute is an OCTET STRING: tag 04, then one length byte.
    if (at == std::string::npos || value + 2 > text.size() || text[value] != 0x04)
        return "";
    // After 04 09 this takes the nine characters of "corp.test". The cast keeps a length byte
    // above 127 from turning negative where char is signed.
    return text.substr(value + 2, static_cast<std::uint8_t>(text[value + 1]));
}

std::string TypeName(std::uint16_t type)
{
    switch (type) {
    case wire::dns::a:
        return "A";
    case wire::dns::aaaa:
        return "AAAA";
    case wire::dns::srv:
        return "SRV";
    default:
        return std::to_string(type);
    }
}

// When the kernel took the datagram in, on this clock; now when it does not say.
Clock::time_point Arrival(const msghdr& message)
{
    for (const cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(part))) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        // Copied out because control data need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
        // The kernel stamps with the system clock, but Clock is steady, and their readings cannot
        // be compared. So the datagram's age is taken on the system clock and subtracted from
        // Clock's now: a stamp 3 ms old gives now minus 3 ms.
        const auto since = std::chrono::system_clock::now().time_since_epoch() -
                           (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        return Clock::now() - std::chrono::duration_cast<Clock::duration>(since);
    }
    return Clock::now();
}

// The result is dropped: to the peer, an answer that could not be sent looks like one lost on the
// way.
void SendTo(int fd, const wire::Bytes& datagram, const sockaddr_in& to)
{
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

nbns::Ipv4Address Ipv4(const std::string& text)
{
    nbns::Ipv4Address bytes{};
    inet_pton(AF_INET, text.c_str(), bytes.data());
    return bytes;
}

Standins::Standins(Scene scene) : scene_(std::move(scene))
{
    if (pipe(wake_) != 0)
        ADD_FAILURE() << "no pipe";
    // The DNS server: UDP and TCP on one port of 127.0.0.1.
    for (int tries = 0; tries < 50 && dnsPort_ == 0; ++tries) {
        const int udp = Bound("127.0.0.1", 0, SOCK_DGRAM);
        const int tcp = udp < 0 ? -1 : Bound("127.0.0.1", PortOf(udp), SOCK_STREAM);
        if (tcp >= 0 && listen(tcp, 16) == 0) {
            dnsPort_ = PortOf(udp);
            sockets_.push_back({udp, Role::dnsUdp, 0, "127.0.0.1"});
            sockets_.push_back({tcp, Role::dnsTcp, 0, "127.0.0.1"});
        } else {
            for (int fd : {udp, tcp})
                if (fd >= 0)
                    close(fd);
        }
    }
    for (int i = 0; i < scene_.silentDnsServers; ++i) {
        const std::string address = "127.0.0." + std::to_string(2 + i);
        sockets_.push_back({Bound(address, 0, SOCK_DGRAM), Role::silentDns, 0, address});
    }
    // Controllers and name servers, each group on one port.
    std::vector<std::string> controllers = {portHolder}, nameServers = {portHolder};
    for (const Controller& controller : scene_.controllers)
        controllers.push_back(controller.address);
    for (const NbnsServer& server : scene_.nameServers)
        nameServers.push_back(server.address);
    const std::vector<int> controllerFds = BoundOnOnePort(controllers, ldapPort_);
    const std::vector<int> nameServerFds = BoundOnOnePort(nameServers, nbnsPort_);
    // The port holder comes first: its index, wrapped below 0, names no controller or server.
    for (std::size_t i = 0; i < controllerFds.size(); ++i)
        sockets_.push_back({controllerFds[i], Role::controller, i - 1, controllers[i]});
    for (std::size_t i = 0; i < nameServerFds.size(); ++i)
        sockets_.push_back({nameServerFds[i], Role::nameServer, i - 1, nameServers[i]});
    for (const Socket& socket : sockets_)
        if (socket.fd < 0)
            ADD_FAILURE() << "no socket for " << socket.address;
    if (std::any_of(scene_.controllers.begin(), scene_.controllers.end(),
                    [](const Controller& c) { return c.mode == Ping::adminProhibited || c.mode == Ping::routerUnreachable; }))
        raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    thread_ = std::thread([this] { Serve(); });
}

Standins::~Standins()
{
    const char stop = 0;
    if (write(wake_[1], &stop, 1) != 1)
        ADD_FAILURE() << "the stand-ins' thread could not be stopped";
    thread_.join();
    for (const Socket& socket : sockets_)
        close(socket.fd);
    if (raw_ >= 0)
        close(raw_);
    close(wake_[0]);
    close(wake_[1]);
}

AttemptConfig Standins::Config(int timeoutSeconds, int attempts) const
{
    AttemptConfig config;
    config.resolver.timeoutSeconds = timeoutSeconds;
    config.resolver.attempts = attempts;
    NameServer server;
    server.family = AF_INET;
    const nbns::Ipv4Address loopback = Ipv4("127.0.0.1");
    std::copy(loopback.begin(), loopback.end(), server.bytes);
    server.port = dnsPort_;
    // Replaces the whole list, leaving the zone's server as the one resolver.
    config.resolver.servers = {server};
    config.ldapPort = ldapPort_;
    config.nameServicePort = nbnsPort_;
    return config;
}

std::vector<NameServer> Standins::SilentServers() const
{
    std::vector<NameServer> servers;
    for (const Socket& socket : sockets_) {
        if (socket.role != Role::silentDns)
            continue;
        NameServer& server = servers.emplace_back();
        server.family = AF_INET;
        const nbns::Ipv4Address bytes = Ipv4(socket.address);
        std::copy(bytes.begin(), bytes.end(), server.bytes);
        server.port = PortOf(socket.fd);
    }
    return servers;
}

// Holds the queries to the zone's server and the datagrams to the silent ones together; the
// address in at tells them apart, and the silent ones have an empty what.
std::vector<Heard> Standins::DnsQueries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dnsQueries_;
}

std::vector<Heard> Standins::Pings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pings_;
}

std::vector<Heard> Standins::NameQueries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nameQueries_;
}

void Standins::Note(std::vector<Heard>& list, const std::string& at, unsigned fromPort, Clock::time_point when,
                    const std::string& what)
{
    // Taken here, so a caller must not already hold mutex_: it is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back({at, fromPort, when, what});
}

void Standins::Serve()
{
    for (;;) {
        // Built anew on each pass, as connections come and go. The wake pipe is at index 0, so
        // sockets start at 1.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
        for (const Socket& socket : sockets_)
            fds.push_back({socket.fd, POLLIN, 0});
        // With nothing in late_, -1 makes poll wait until a descriptor is ready.
        int wait = -1;
        for (const Late& late : late_) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and keep the loop spinning
            // until the answer is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(late.due - Clock::now()).count();
            // Keeps the shortest wait: 20 and then 5 gives 5. An overdue answer, say at -3,
            // becomes 0, since poll takes a negative timeout as no limit.
            wait = std::max(0, wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left)));
        }
        // After an interrupted poll the revents are still 0, so the pass just sends what is due
        // and polls again.
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        const auto now = Clock::now();
        for (auto late = late_.begin(); late != late_.end();) {
            if (late->due > now) {
                ++late;
                continue;
            }
            // Answers due in the same pass go out in the order they were queued, not by due time.
            SendTo(late->fd, late->datagram, late->to);
            late = late_.erase(late);
        }
        // Read by descriptor: a connection accepted or closed meanwhile changes the list.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const auto socket = std::find_if(sockets_.begin(), sockets_.end(),
                                             [&](const Socket& s) { return s.fd == fds[i].fd; });
            if (socket != sockets_.end())
                Read(*socket);
        }
    }
}

void Standins::Read(Socket& socket)
{
    if (socket.role == Role::dnsTcp) {
        const int connection = accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Adding to sockets_ may move its elements, so the socket reference must not be used after
        // this.
        if (connection >= 0)
            sockets_.push_back({connection, Role::connection, 0, socket.address});
        return;
    }
    if (socket.role == Role::connection) {
        const int fd = socket.fd;
        // ReadStream leaves the closing to this place, where the descriptor and its list entry go
        // together. The erase ends the life of what socket refers to.
        if (!ReadStream(socket)) {
            close(fd);
            sockets_.erase(std::find_if(sockets_.begin(), sockets_.end(), [&](const Socket& s) { return s.fd == fd; }));
        }
        return;
    }
    // Larger than any UDP datagram over IPv4, so none is cut short.
    wire::Bytes datagram(65536);
    sockaddr_in from{};
    iovec data = {datagram.data(), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket.fd, &message, MSG_DONTWAIT);
    if (got < 0)
        return;
    datagram.resize(static_cast<std::size_t>(got));
    const Clock::time_point arrived = Arrival(message);
    // Counted before the answer is chosen, so the first datagram is seen with a count of 1, which
    // Ping::losesFirst relies on.
    ++socket.datagrams;
    switch (socket.role) {
    case Role::dnsUdp: {
        const DnsReply* reply = nullptr;
        const wire::Bytes answer = DnsAnswer(datagram, true, arrived, &reply);
        // The delay runs from arrival, not from reading: a query that arrived at 100 ms with
        // lateMs 50 is due at 150 even if read at 110. A question not in the zone has no reply
        // entry and is due at once.
        if (!answer.empty())
            late_.push_back({arrived + std::chrono::milliseconds(reply ? reply->lateMs : 0), socket.fd, answer, from});
        break;
    }
    case Role::silentDns:
        // The question is not parsed, so what stays empty.
        Note(dnsQueries_, socket.address, ntohs(from.sin_port), arrived, "");
        break;
    case Role::controller:
        AnswerPing(socket, datagram, from, arrived);
        break;
    case Role::nameServer:
        AnswerNameQuery(socket, datagram, from, arrived);
        break;
    default:
        break;
    }
}

// Takes the whole queries a connection holds, each after its two-byte length, and answers
// them in turn.
bool Standins::ReadStream(Socket& connection)
{
    std::uint8_t chunk[4096];
    const ssize_t got = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // 0 means the peer has closed its side. EAGAIN and EINTR only mean nothing was read now, so
    // the connection is kept.
    if (got <= 0)
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    wire::Bytes& received = connection.received;
    received.insert(received.end(), chunk, chunk + got);
    // A query may come in pieces, or several in one chunk. With the length 00 1d, 2 + 29 = 31
    // bytes must be there; until then they stay in received for the next call.
    while (received.size() >= 2 && received.size() >= 2u + (received[0] << 8 | received[1])) {
        const auto end = received.begin() + 2 + (received[0] << 8 | received[1]);
        // Copied before the erase, which moves the bytes behind it to the front and makes end
        // invalid.
        const wire::Bytes query(received.begin() + 2, end);
        received.erase(received.begin(), end);
        const DnsReply* reply = nullptr;
        wire::Bytes framed = DnsAnswer(query, false, Clock::now(), &reply);
        // A silent question gets no bytes, but the connection stays open and the next query is
        // taken.
        if (framed.empty())
            continue;
        // The length goes first, high byte first: an answer of 300 bytes is preceded by 01 2c.
        framed.insert(framed.begin(), {static_cast<std::uint8_t>(framed.size() >> 8), static_cast<std::uint8_t>(framed.size())});
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends
        // the test process. A partial send counts as a failed connection.
        if (send(connection.fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
            return false;
        if (reply != nullptr && reply->closeStream)
            return false;
    }
    return true;
}

// The zone's answer to a query, noted as heard; empty when it stays silent.
wire::Bytes Standins::DnsAnswer(const wire::Bytes& query, bool overUdp, Clock::time_point arrived,
                                const DnsReply** reply)
{
    std::string name;
    std::uint16_t type = 0;
    std::size_t questionEnd = 0;
    // A DNS header takes 12 bytes. Anything shorter or without a readable question is neither
    // noted nor answered.
    if (query.size() < 12 || !wire::dns::ReadQuestion(query, name, type, questionEnd))
        return {};
    const std::string question = name + " " + TypeName(type);
    Note(dnsQueries_, "127.0.0.1", 0, arrived, question);
    // The caller gets a pointer into the zone's map, valid while scene_ is unchanged; it stays
    // null for a question not listed.
    const auto listed = scene_.zone.find(question);
    *reply = listed == scene_.zone.end() ? nullptr : &listed->second;
    // Tested after Note, so a question met with silence still counts as heard.
    if (*reply != nullptr && (*reply)->silent)
        return {};
    wire::dns::Message message;
    message.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    // 0x8580 sets response, authoritative, recursion desired and recursion available; the low four
    // bits are the rcode. An unlisted question gives 0x8583, NXDOMAIN.
    message.flags = static_cast<std::uint16_t>(0x8580 | (*reply != nullptr ? (*reply)->rcode : 3));
    message.questionName = name;
    message.questionType = type;
    if (*reply != nullptr) {
        message.answers = (*reply)->answers;
        message.additional = (*reply)->additional;
    }
    wire::Bytes answer = message.Encode();
    if (overUdp && answer.size() > 512) {
        message.answers.clear();
        message.additional.clear();
        message.flags |= 0x0200;  // TC
        answer = message.Encode();
    }
    return answer;
}

void Standins::AnswerPing(Socket& socket, const wire::Bytes& ping, const sockaddr_in& from, Clock::time_point arrived)
{
    Note(pings_, socket.address, ntohs(from.sin_port), arrived, "");
    const std::optional<std::int64_t> id = MessageIdOf(ping);
    if (socket.index >= scene_.controllers.size() || !id)
        return;  // the port holder, or no ping
    const Controller& controller = scene_.controllers[socket.index];
    if (controller.mode == Ping::adminProhibited)
        Prohibit(socket, ping, from);
    if (controller.mode == Ping::routerUnreachable) {
        in_addr router{};
        inet_pton(AF_INET, "127.0.0.254", &router);
        firewall::SendUnreachable(raw_, from, SocketAddress(socket.address, ldapPort_), ping.size(), ICMP_HOST_UNREACH,
                                  router);
    }
    if (controller.mode == Ping::silent || controller.mode == Ping::adminProhibited ||
        (controller.mode == Ping::losesFirst && socket.datagrams == 1))
        return;
    std::string domain = DnsDomainOf(ping);
    if (controller.mode == Ping::otherDomain)
        domain = "other.test";
    else if (domain.empty())
        domain = "corp.test";
    wire::NetlogonValue value;
    value.dnsForestName = value.dnsDomainName = domain;
    value.dnsHostName = controller.name + "." + domain;
    value.netbiosDomainName = controller.netbiosDomain;
    value.netbiosComputerName = controller.name;
    if (controller.mode == Ping::notPdc)
        value.flags &= ~1u;
    const int lateMs = controller.mode == Ping::routerUnreachable ? 100 : controller.lateMs;
    late_.push_back({arrived + std::chrono::milliseconds(lateMs), socket.fd,
                     wire::LdapReply(*id, value.Encode()), from});
}

// Refuses the datagram as a firewall's reject with admin-prohibited does.
void Standins::Prohibit(const Socket& socket, const wire::Bytes& datagram, const sockaddr_in& from) const
{
    firewall::SendAdminProhibited(raw_, from, SocketAddress(socket.address, ldapPort_), datagram.size());
}

void Standins::AnswerNameQuery(Socket& socket, const wire::Bytes& query, const sockaddr_in& from,
                               Clock::time_point arrived)
{
    // Bit 0x10 of the fourth header byte is the broadcast flag of a name service packet.
    const bool broadcast = query.size() > 3 && (query[3] & 0x10) != 0;
    Note(nameQueries_, socket.address, ntohs(from.sin_port), arrived, broadcast ? "broadcast" : "unicast");
    const wire::Bytes name = wire::nbns::EncodedName("CORP", 0x1b);  // the name of CORP's PDC
    // The question's name follows the 12-byte header. The length is tested first, so that the
    // comparison stays inside the query.
    if (socket.index >= scene_.nameServers.size() || query.size() < 12 + name.size() ||
        !std::equal(name.begin(), name.end(), query.begin() + 12))
        return;
    const NbnsServer& server = scene_.nameServers[socket.index];
    if (server.gives.empty())
        return;
    const nbns::Ipv4Address address = Ipv4(server.gives);
    wire::nbns::Response response;
    response.id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    response.answerName = name;
    response.rdata = {0, 0, address[0], address[1], address[2], address[3]};
    // The other port comes from a short-lived socket on the same address, so the answer differs
    // from an ordinary one in its source port alone.
    const int fd = server.fromOtherPort ? Bound(socket.address, 0, SOCK_DGRAM) : socket.fd;
    SendTo(fd, response.Encode(), from);
    if (fd != socket.fd)
        close(fd);
}

}  // namespace standin
