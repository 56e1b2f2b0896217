// A domain controller stand-in for the fault tests: answers LDAP pings (or DNS queries)
// on chosen addresses in the way each address's mode says. By default a ping gets what a
// real DC sends: the PDC's Netlogon value for the DNS domain the ping names.
//
// Usage: dc_standin [--port PORT] [--log FILE | --log-senders FILE] [--log-arrivals FILE]
//                   [--drop-first N] [--drop-seeded SEED] ADDRESS=MODE[/NAME[/NETBIOSDOMAIN]] ...
//   NAME is the DC's NetBIOS computer name (default DC1), NETBIOSDOMAIN its NetBIOS
//   domain (default FAULT). Prints "ready" on stdout once every address is bound; with
//   --log, appends the address of each request received to FILE; --log-senders, the
//   address and the port the request came from, so that a datagram sent again from the
//   same socket can be told from a new one. --log-arrivals appends, for each DNS datagram
//   received over UDP and each query read over TCP, "SECONDS ADDRESS NAME TYPE TRANSPORT
//   PORT" (CLOCK_MONOTONIC, to the microsecond; the question's name and type number; udp or
//   tcp; the port the client sent from), so that what two clients sent can be compared try
//   by try, and a new socket told from the one before. Of each question (name and type) asked over UDP, --drop-first leaves the
//   first N datagrams unanswered, and --drop-seeded leaves each datagram unanswered by a
//   draw of its own, one in three, taken in the order the name's datagrams come: a name's
//   series is seeded with SEED plus the number the name's digits spell, so that names
//   holding the same number (tool3, glibc3) face the same draws.
// LDAP modes: answer, silent, no-pdc, opcode24, opcode25, done-only, wrong-id, other-port,
//   other-address, other-domain, twice, stale, truncate:N, truncate-each, bad-length,
//   pointer-loop, forward-pointer, escape-name, escape-names, oversize, garbage-then-answer, flood, and
//   loses-first, which answers every ping but the first it receives, and
//   late:MS, which sends the answer MS milliseconds after the ping. A ping without a
//   DnsDomain term gets a value for the DNS domain fault.test.
// NetBIOS name service modes (with --port 137), each holding one name, NAME#XX for
//   <NAME><XX> (XX the suffix in hex, NAME compared upper-cased): a query for that name gets
//   a positive response, a query for any other a negative one (name error).
//   nbns-holds:NAME#XX:ADDRESS gives ADDRESS; nbns-wrong-id:NAME#XX:ADDRESS answers with
//   another transaction ID, nbns-other-port:NAME#XX:ADDRESS from another port;
//   nbns-loses-first:NAME#XX:ADDRESS never answers the first query it receives;
//   nbns-cut-first:NAME#XX:ADDRESS answers the first query it receives with its response
//   cut a byte short, and the later ones in full;
//   nbns-flood:NAME#XX answers the name with a response of 10,000 addresses every 50 ms for
//   6 s, each address in 127.64.0.0/10 and given once (a listener 0.0.0.0=silent keeps
//   them all silent).
// refused binds nothing at ADDRESS and PORT, so the system refuses each datagram sent there;
//   with --log it logs each of them all the same, seen through a raw socket.
// DNS modes (with --port 53): dns-silent, dns-prohibited (each datagram gets the ICMP error
//   of a firewall's reject with admin-prohibited: the client reads EHOSTUNREACH),
//   dns-rcode:N, dns-lame, dns-zone:FILE, where
//   each line of FILE is "QNAME QTYPE SECTION NAME TYPE DATA..." (SECTION an or ar; TYPE
//   A, AAAA, CNAME or SRV with "PRIORITY WEIGHT PORT TARGET"): the records of the answer to
//   that question; or "QNAME QTYPE lame" (an empty non-authoritative answer) or "QNAME
//   QTYPE silent" (no answer); "QNAME QTYPE late MS" sends that question's UDP answer MS
//   milliseconds after the query. Other questions get NXDOMAIN. Over UDP an answer of more
//   than 512 bytes is cut, with TC set; the same address answers in full over TCP.
//   Names in FILE are in zone file form: "dc\.one.test" has the label "dc.one", and the
//   question's name is matched in that form. dns-zone-tcp:FILE answers over TCP only;
//   dns-zone-no-tcp:FILE over UDP only: nothing listens on its TCP port, so that a
//   connection to it is refused;
//   dns-zone-echo:FILE sends, before each answer (over UDP and TCP), the query back as it
//   came and a copy of the answer with QR clear; dns-zone-tcp-flood:FILE answers over TCP
//   only, with the query sent back over and over for 3 s. Floods of what is not a
//   response, faster than a client reads them: dns-zone-udp-flood:FILE sends, for each UDP
//   query, the query back from eight sockets bound to the same address and port, as fast as
//   they go for 6 s, with the answer (if the zone gives one) as every 256th datagram;
//   dns-zone-tcp-junk:FILE answers over TCP only, with empty messages (a length of 0)
//   before the answer, 1 MiB of them in one write, or, without an answer, for 6 s.
// An IPv6 ADDRESS may carry a scope: fe80::53%lo.

#include "support/icmp.h"
#include "support/wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using wire::Bytes;
using Clock = std::chrono::steady_clock;

struct Listener {
    int socket = -1;
    int tcpSocket = -1;  // DNS modes: the TCP listener beside the UDP socket
    sockaddr_storage address{};
    std::string mode;
    std::string name = "DC1";
    std::string netbiosDomain = "FAULT";
    std::int64_t previousId = -1;
    std::int64_t lastId = -1;
    std::size_t requests = 0;
};

// The message ID of an LDAP request: 30 len 02 len id...
std::int64_t MessageId(const Bytes& request)
{
    std::size_t at = 1;
    if (request.size() < 2)
        return -1;
    if (request[at] & 0x80)
        at += request[at] & 0x7F;
    ++at;
    if (at + 2 > request.size() || request[at] != 0x02 || at + 2 + request[at + 1] > request.size())
        return -1;
    std::int64_t id = 0;
    for (std::size_t i = 0; i < request[at + 1]; ++i)
        id = id << 8 | request[at + 2 + i];
    return id;
}

// The value of the filter's DnsDomain term, found by its attribute name; "" without one.
std::string DnsDomainOf(const Bytes& request)
{
    const std::string key = "\x04\x09" "DnsDomain";
    const std::string text(request.begin(), request.end());
    const std::size_t at = text.find(key);
    if (at == std::string::npos || at + key.size() + 2 > text.size() || text[at + key.size()] != 0x04)
        return "";
    const std::size_t length = static_cast<std::uint8_t>(text[at + key.size() + 1]);
    return text.substr(at + key.size() + 2, length);
}

void SendFrom(int socket, const Bytes& datagram, const sockaddr_storage& to, socklen_t toLength)
{
    sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLength);
}

// Datagrams waiting for their time, for the modes that answer late.
struct LateDatagram {
    Clock::time_point due;
    int socket = -1;
    Bytes datagram;
    sockaddr_storage to{};
    socklen_t toLength = 0;
};
std::vector<LateDatagram> lateDatagrams;

void SendAfter(std::chrono::milliseconds delay, int socket, const Bytes& datagram, const sockaddr_storage& to,
               socklen_t toLength)
{
    if (delay.count() <= 0)
        SendFrom(socket, datagram, to, toLength);
    else
        lateDatagrams.push_back({Clock::now() + delay, socket, datagram, to, toLength});
}

// Sends the late datagrams that are due; the milliseconds until the next one is, -1 for none.
int SendDueDatagrams()
{
    const auto now = Clock::now();
    int wait = -1;
    for (auto it = lateDatagrams.begin(); it != lateDatagrams.end();) {
        if (it->due <= now) {
            SendFrom(it->socket, it->datagram, it->to, it->toLength);
            it = lateDatagrams.erase(it);
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
        wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
        ++it;
    }
    return wait;
}

// How long a ping's answer waits: the MS of the mode late:MS, 0 in any other mode.
std::chrono::milliseconds AnswerDelay(const std::string& mode)
{
    return std::chrono::milliseconds(mode.rfind("late:", 0) == 0 ? std::atoi(mode.c_str() + 5) : 0);
}

// With sharedPort other sockets may bind the same address and port (SO_REUSEPORT).
int BoundSocket(const std::string& address, int port, sockaddr_storage& bound, int type = SOCK_DGRAM,
                bool sharedPort = false)
{
    bound = {};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&bound);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
        const std::size_t percent = address.find('%');
        if (inet_pton(AF_INET6, address.substr(0, percent).c_str(), &ipv6->sin6_addr) != 1)
            return -1;
        if (percent != std::string::npos)
            ipv6->sin6_scope_id = if_nametoindex(address.c_str() + percent + 1);
        length = sizeof *ipv6;
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&bound);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) != 1)
            return -1;
        length = sizeof *ipv4;
    }
    const int fd = socket(bound.ss_family, type, 0);
    const int on = 1;
    if (fd >= 0 && type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && sharedPort)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0)
        return -1;
    return fd;
}

std::uint16_t TypeNumber(const std::string& type)
{
    const std::map<std::string, std::uint16_t> types = {{"A", wire::dns::a}, {"AAAA", wire::dns::aaaa},
                                                        {"CNAME", wire::dns::cname}, {"SRV", wire::dns::srv}};
    const auto found = types.find(type);
    return found == types.end() ? 0 : found->second;
}

enum class ZoneAnswer { unlisted, records, lame, silent };

// What a zone file gives for a question: its records by section, or another way to answer.
ZoneAnswer ZoneRecords(const std::string& file, const std::string& qname, std::uint16_t qtype,
                       std::vector<wire::dns::Record>& answers, std::vector<wire::dns::Record>& additional)
{
    std::ifstream zone(file);
    std::string line;
    ZoneAnswer listed = ZoneAnswer::unlisted;
    while (std::getline(zone, line)) {
        std::istringstream fields(line);
        std::string name, questionType, section, owner, type;
        if (!(fields >> name >> questionType >> section) || name[0] == '#' || name != qname ||
            TypeNumber(questionType) != qtype)
            continue;
        if (section == "lame" || section == "silent")
            return section == "lame" ? ZoneAnswer::lame : ZoneAnswer::silent;
        if (section == "late")
            continue;  // when, not what: ZoneDelay
        if (!(fields >> owner >> type))
            continue;
        listed = ZoneAnswer::records;
        wire::dns::Record record;
        if (type == "SRV") {
            int priority = 0, weight = 0, port = 0;
            std::string target;
            fields >> priority >> weight >> port >> target;
            record = wire::dns::Srv(owner, static_cast<std::uint16_t>(priority),
                                    static_cast<std::uint16_t>(weight), static_cast<std::uint16_t>(port),
                                    target);
        } else if (type == "CNAME") {
            std::string target;
            fields >> target;
            record = wire::dns::Cname(owner, target);
        } else {
            std::string address;
            fields >> address;
            std::uint8_t bytes[16] = {};
            const bool six = type == "AAAA";
            inet_pton(six ? AF_INET6 : AF_INET, address.c_str(), bytes);
            record = {owner, TypeNumber(type), Bytes(bytes, bytes + (six ? 16 : 4))};
        }
        (section == "ar" ? additional : answers).push_back(record);
    }
    return listed;
}

// How long a question's UDP answer waits: the MS of its "QNAME QTYPE late MS" line, or 0.
std::chrono::milliseconds ZoneDelay(const std::string& file, const std::string& qname, std::uint16_t qtype)
{
    std::ifstream zone(file);
    std::string line;
    while (std::getline(zone, line)) {
        std::istringstream fields(line);
        std::string name, questionType, section;
        int milliseconds = 0;
        if (fields >> name >> questionType >> section >> milliseconds && section == "late" && name == qname &&
            TypeNumber(questionType) == qtype)
            return std::chrono::milliseconds(milliseconds);
    }
    return std::chrono::milliseconds(0);
}

// The answer to a DNS query in the listener's mode; empty for none.
Bytes DnsAnswer(const Listener& listener, const Bytes& query)
{
    const std::string& mode = listener.mode;
    std::string qname;
    std::uint16_t qtype = 0;
    std::size_t questionEnd = 0;
    if (mode == "dns-silent" || query.size() < 12 || !wire::dns::ReadQuestion(query, qname, qtype, questionEnd))
        return {};
    // The query's header and question, turned into a response.
    Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, keep opcode and RD
    answer[3] = 0;
    for (int at = 6; at < 12; ++at)
        answer[at] = 0;
    if (mode.rfind("dns-rcode:", 0) == 0) {
        answer[3] = static_cast<std::uint8_t>(0x80 | std::atoi(mode.c_str() + 10));
    } else if (mode == "dns-lame") {
        // NOERROR and nothing else, AA and RA clear: a referral without its glue.
    } else if (mode.rfind("dns-zone", 0) == 0) {
        std::vector<wire::dns::Record> answers, additional;
        const ZoneAnswer listed = ZoneRecords(mode.substr(mode.find(':') + 1), qname, qtype, answers, additional);
        if (listed == ZoneAnswer::silent)
            return {};
        if (listed != ZoneAnswer::lame) {
            answer[2] |= 0x04;  // authoritative
            answer[3] = 0x80;
        }
        if (listed == ZoneAnswer::unlisted) {
            answer[3] |= 3;  // NXDOMAIN
        } else if (listed == ZoneAnswer::records) {
            wire::dns::Message records;
            records.answers = answers;
            records.additional = additional;
            const Bytes encoded = records.Encode();  // header, then the records: no question
            for (int at : {6, 7, 10, 11})  // ANCOUNT and ARCOUNT
                answer[at] = encoded[at];
            answer.insert(answer.end(), encoded.begin() + 12, encoded.end());
        }
    }
    return answer;
}

constexpr auto floodTime = std::chrono::seconds(6);  // longer than an attempt may take

bool IsUdpFlood(const std::string& mode)
{
    return mode.rfind("dns-zone-udp-flood:", 0) == 0;
}

// The query back, from eight more sockets on the listener's address and port, as fast as they
// go, and the answer (when there is one) as every 256th datagram; each socket is connected to
// the client, so that its flood ends when the client's socket is gone.
void StartUdpFlood(const sockaddr_storage& address, const Bytes& query, const Bytes& answer,
                   const sockaddr_storage& to, socklen_t toLength)
{
    for (int i = 0; i < 8; ++i) {
        std::thread([=] {
            const int socket = ::socket(address.ss_family, SOCK_DGRAM, 0);
            const int on = 1;
            setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // Batches of 32, every eighth ending in the answer.
            std::vector<mmsghdr> batch(32);
            iovec parts[2] = {{const_cast<std::uint8_t*>(query.data()), query.size()},
                              {const_cast<std::uint8_t*>(answer.data()), answer.size()}};
            for (mmsghdr& message : batch)
                message.msg_hdr = {nullptr, 0, &parts[0], 1, nullptr, 0, 0};
            if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                connect(socket, reinterpret_cast<const sockaddr*>(&to), toLength) == 0) {
                const auto end = Clock::now() + floodTime;
                for (unsigned n = 1; Clock::now() < end; ++n) {
                    batch.back().msg_hdr.msg_iov = &parts[n % 8 == 0 && !answer.empty() ? 1 : 0];
                    if (sendmmsg(socket, batch.data(), static_cast<unsigned>(batch.size()), 0) < 0 &&
                        errno == ECONNREFUSED)
                        break;
                }
            }
            close(socket);
        }).detach();
    }
}

// What --drop-first and --drop-seeded say, and what they have counted.
struct Drops {
    std::size_t first = 0;
    std::optional<unsigned> seed;
    std::map<std::string, std::size_t> heard;        // datagrams, by name and type
    std::map<std::string, std::minstd_rand> draws;  // by name
};
Drops drops;

// Whether this datagram of a question is left unanswered, as a lossy link would lose it.
bool Dropped(const std::string& qname, std::uint16_t qtype)
{
    if (drops.heard[qname + " " + std::to_string(qtype)]++ < drops.first)
        return true;
    if (!drops.seed)
        return false;
    unsigned number = 0;
    for (const char c : qname)
        if (std::isdigit(static_cast<unsigned char>(c)))
            number = number * 10 + static_cast<unsigned>(c - '0');
    auto draws = drops.draws.try_emplace(qname, *drops.seed + number).first;
    return draws->second() % 3 == 0;
}

// Refuses a datagram to the listener as a firewall's reject with admin-prohibited does.
void Prohibit(const Listener& listener, const Bytes& datagram, const sockaddr_storage& from)
{
    static const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (from.ss_family == AF_INET && listener.address.ss_family == AF_INET)
        firewall::SendAdminProhibited(raw, reinterpret_cast<const sockaddr_in&>(from),
                                  reinterpret_cast<const sockaddr_in&>(listener.address), datagram.size());
}

std::string AddressText(const sockaddr_storage& bound)
{
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(bound.ss_family,
              bound.ss_family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(bound).sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr),
              text, sizeof text);
    return text;
}

unsigned SenderPort(const sockaddr_storage& from)
{
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
}

// --log-arrivals' file; none when not given.
const char* arrivalsPath = nullptr;

void LogArrival(const Listener& listener, const Bytes& query, const char* transport, unsigned port)
{
    if (arrivalsPath == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string qname;
    std::uint16_t qtype = 0;
    std::size_t questionEnd = 0;
    if (!wire::dns::ReadQuestion(query, qname, qtype, questionEnd))
        qname = "?";
    if (FILE* log = std::fopen(arrivalsPath, "a")) {
        std::fprintf(log, "%lld.%06ld %s %s %u %s %u\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
                     AddressText(listener.address).c_str(), qname.c_str(), qtype, transport, port);
        std::fclose(log);
    }
}

// Over UDP an answer of more than 512 bytes is cut to its question, with TC set, as servers
// do for clients that offer no larger size: the client then asks over TCP.
void AnswerDns(const Listener& listener, const Bytes& query, const sockaddr_storage& from, socklen_t fromLength)
{
    if (listener.mode.rfind("dns-zone-tcp", 0) == 0)
        return;
    if (listener.mode == "dns-prohibited") {
        Prohibit(listener, query, from);
        return;
    }
    Bytes answer = DnsAnswer(listener, query);
    if (IsUdpFlood(listener.mode)) {
        StartUdpFlood(listener.address, query, answer, from, fromLength);
        return;
    }
    if (answer.empty())
        return;
    if (listener.mode.rfind("dns-zone-echo:", 0) == 0) {
        SendFrom(listener.socket, query, from, fromLength);
        Bytes cleared = answer;
        cleared[2] &= 0x7F;
        SendFrom(listener.socket, cleared, from, fromLength);
    }
    std::string qname;
    std::uint16_t qtype = 0;
    std::size_t questionEnd = 0;
    wire::dns::ReadQuestion(query, qname, qtype, questionEnd);
    if (Dropped(qname, qtype))
        return;
    if (answer.size() > 512) {
        answer.resize(questionEnd);
        answer[2] |= 0x02;  // TC
        for (int at = 6; at < 12; ++at)
            answer[at] = 0;
    }
    std::chrono::milliseconds delay(0);
    if (listener.mode.rfind("dns-zone", 0) == 0)
        delay = ZoneDelay(listener.mode.substr(listener.mode.find(':') + 1), qname, qtype);
    SendAfter(delay, listener.socket, answer, from, fromLength);
}

// One DNS exchange over TCP: a query and its answer, each after its two-byte length.
void AnswerDnsOverTcp(const Listener& listener, int connection)
{
    pollfd waiting = {connection, POLLIN, 0};
    Bytes query;
    std::uint8_t chunk[4096];
    while (poll(&waiting, 1, 1000) == 1) {
        const ssize_t got = read(connection, chunk, sizeof chunk);
        if (got <= 0)
            break;
        query.insert(query.end(), chunk, chunk + got);
        if (query.size() >= 2 && query.size() >= 2u + (query[0] << 8 | query[1]))
            break;
    }
    if (query.size() < 2)
        return;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // Every whole query read is logged; the first is answered.
    for (std::size_t at = 0; query.size() - at >= 2;) {
        const std::size_t size = static_cast<std::size_t>(query[at] << 8 | query[at + 1]);
        if (query.size() - at - 2 < size)
            break;
        LogArrival(listener, Bytes(query.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                   query.begin() + static_cast<std::ptrdiff_t>(at + 2 + size)),
                   "tcp", SenderPort(peer));
        at += 2 + size;
    }
    if (listener.mode.rfind("dns-zone-tcp-flood:", 0) == 0) {
        // The query back, again and again, for longer than an attempt may take.
        Bytes copies;
        while (copies.size() < 65536)
            copies.insert(copies.end(), query.begin(), query.end());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end && write(connection, copies.data(), copies.size()) > 0) {
        }
        return;
    }
    const Bytes question(query.begin() + 2, query.end());
    const Bytes answer = DnsAnswer(listener, question);
    Bytes framed;
    const auto frame = [&](const Bytes& message) {
        framed.insert(framed.end(), {static_cast<std::uint8_t>(message.size() >> 8),
                                     static_cast<std::uint8_t>(message.size())});
        framed.insert(framed.end(), message.begin(), message.end());
    };
    if (listener.mode.rfind("dns-zone-tcp-junk:", 0) == 0) {
        // Empty messages, the least a client must read past: two bytes each, a length of 0.
        framed.resize(1 << 20);
        const auto end = Clock::now() + floodTime;
        if (!answer.empty())
            frame(answer);
        do {
            for (std::size_t sent = 0; sent < framed.size();) {
                const ssize_t wrote = send(connection, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0)
                    return;
                sent += static_cast<std::size_t>(wrote);
            }
        } while (answer.empty() && Clock::now() < end);
        return;
    }
    if (answer.empty())
        return;
    if (listener.mode.rfind("dns-zone-echo:", 0) == 0) {
        Bytes cleared = answer;
        cleared[2] &= 0x7F;
        frame(question);
        frame(cleared);
    }
    frame(answer);
    for (std::size_t sent = 0; sent < framed.size();) {
        const ssize_t wrote = write(connection, framed.data() + sent, framed.size() - sent);
        if (wrote <= 0)
            break;
        sent += static_cast<std::size_t>(wrote);
    }
}


using NetbiosName = std::array<std::uint8_t, 16>;

// The name a name service mode "nbns-KIND:NAME#XX[:ADDRESS]" holds: NAME upper-cased and
// padded with spaces to 15 bytes, then the suffix XX.
bool HeldName(const std::string& mode, NetbiosName& name)
{
    const std::size_t start = mode.find(':') + 1;
    const std::size_t hash = mode.find('#', start);
    if (start == 0 || hash == std::string::npos || hash - start > 15)
        return false;
    name.fill(' ');
    for (std::size_t i = start; i < hash; ++i)
        name[i - start] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(mode[i])));
    name[15] = static_cast<std::uint8_t>(std::strtoul(mode.c_str() + hash + 1, nullptr, 16));
    return true;
}

// The 16 bytes a query's first-level encoded name (RFC 1001 14.1), without scope, spells.
bool QueriedName(const Bytes& query, NetbiosName& name)
{
    if (query.size() < 12 + 34 + 4 || query[12] != 32 || query[12 + 33] != 0)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const int high = query[13 + 2 * i] - 'A', low = query[14 + 2 * i] - 'A';
        if (high < 0 || high > 15 || low < 0 || low > 15)
            return false;
        name[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// A name query response for the query's name: positive with these NB entries (NB_FLAGS,
// then an IPv4 address, 6 bytes each), negative (name error) without any.
Bytes NameResponse(std::uint16_t id, const Bytes& query, const Bytes& entries)
{
    const bool positive = !entries.empty();
    Bytes response = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x85,
                      static_cast<std::uint8_t>(positive ? 0x00 : 0x83), 0, 0, 0, 1, 0, 0, 0, 0};
    response.insert(response.end(), query.begin() + 12, query.begin() + 12 + 34);
    const std::uint8_t ttl = positive ? 0x0e : 0;
    response.insert(response.end(), {0, 0x20, 0, 1, 0, 0, ttl, static_cast<std::uint8_t>(positive ? 0x10 : 0),
                                     static_cast<std::uint8_t>(entries.size() >> 8),
                                     static_cast<std::uint8_t>(entries.size())});
    response.insert(response.end(), entries.begin(), entries.end());
    return response;
}

void AnswerNameQuery(Listener& listener, const Bytes& query, const sockaddr_storage& from, socklen_t fromLength)
{
    const std::string& mode = listener.mode;
    const std::string kind = mode.substr(0, mode.find(':'));
    NetbiosName held{}, asked{};
    if (!HeldName(mode, held) || !QueriedName(query, asked))
        return;
    if (kind == "nbns-loses-first" && listener.requests++ == 0)
        return;
    const bool cut = kind == "nbns-cut-first" && listener.requests++ == 0;
    std::uint16_t id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
    if (kind == "nbns-wrong-id")
        ++id;
    if (asked != held) {
        SendFrom(listener.socket, NameResponse(id, query, {}), from, fromLength);
        return;
    }
    if (kind == "nbns-flood") {
        // Longer than an attempt may take, each answer with addresses no answer gave before.
        const int answers = 120, perAnswer = 10000;
        auto next = Clock::now();
        for (std::uint32_t n = 0; n < answers * perAnswer;) {
            Bytes entries;
            entries.reserve(6 * perAnswer);
            for (int i = 0; i < perAnswer; ++i, ++n)
                entries.insert(entries.end(), {0, 0, 127, static_cast<std::uint8_t>(64 + (n >> 16)),
                                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
            SendFrom(listener.socket, NameResponse(id, query, entries), from, fromLength);
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        return;
    }
    Bytes entry = {0, 0, 0, 0, 0, 0};
    inet_pton(AF_INET, mode.substr(mode.rfind(':') + 1).c_str(), entry.data() + 2);
    int fromSocket = listener.socket;
    sockaddr_storage other{};
    if (kind == "nbns-other-port")
        fromSocket = BoundSocket(AddressText(listener.address), 0, other);
    Bytes response = NameResponse(id, query, entry);
    if (cut)
        response.pop_back();
    SendFrom(fromSocket, response, from, fromLength);
    if (fromSocket != listener.socket)
        close(fromSocket);
}

void AnswerPing(Listener& listener, const Bytes& request, const sockaddr_storage& from, socklen_t fromLength)
{
    const std::string& mode = listener.mode;
    const std::int64_t id = MessageId(request);
    if (id < 0 || mode == "silent")
        return;
    if (mode == "loses-first" && listener.requests++ == 0)
        return;  // as if the link had lost it
    wire::NetlogonValue value;
    value.dnsDomainName = DnsDomainOf(request);
    if (value.dnsDomainName.empty())
        value.dnsDomainName = "fault.test";  // a ping by NetBIOS name alone
    value.dnsForestName = value.dnsDomainName;
    value.dnsHostName = listener.name + "." + value.dnsDomainName;
    value.netbiosDomainName = listener.netbiosDomain;
    value.netbiosComputerName = listener.name;
    if (mode == "no-pdc")
        value.flags &= ~1u;
    if (mode == "opcode24" || mode == "opcode25")
        value.opcode = static_cast<std::uint16_t>(std::atoi(mode.c_str() + 6));
    if (mode == "other-domain")
        value.dnsDomainName = "other.example";
    if (mode == "escape-name")
        value.netbiosComputerName = "\x1b[2J";
    if (mode == "escape-names")  // a line break, a terminal escape and a byte that is no UTF-8
        value.netbiosComputerName = "DC\n\x1b[2J\xff";
    using Field = wire::NetlogonValue;
    if (mode == "pointer-loop" || mode == "forward-pointer") {
        const std::size_t at = value.OffsetOf(Field::domain);
        value.rawNames[Field::domain] = {0xC0, static_cast<std::uint8_t>(mode == "pointer-loop" ? at : 0x7F)};
    }

    Bytes reply = wire::LdapReply(mode == "wrong-id" ? id + 1 : id, value.Encode());
    int fromSocket = listener.socket;
    if (mode == "done-only")
        reply = wire::LdapDone(id);
    if (mode == "stale") {
        // The answer to the ping before this one: the same ping sent again is not another.
        if (id != listener.lastId) {
            listener.previousId = listener.lastId;
            listener.lastId = id;
        }
        if (listener.previousId < 0)
            return;
        reply = wire::LdapReply(listener.previousId, value.Encode());
    }
    if (mode == "truncate-each") {
        // Request k gets the first k bytes, up to all but the last. A cut just after the
        // entry's message leaves a whole reply, so that one is cut a byte shorter.
        const std::size_t entrySize = reply.size() - wire::LdapDone(id).size();
        std::size_t size = std::min(reply.size() - 1, listener.requests++);
        if (size == entrySize)
            --size;
        reply.resize(size);
    }
    if (mode.rfind("truncate:", 0) == 0)
        reply.resize(std::min<std::size_t>(reply.size(), std::strtoul(mode.c_str() + 9, nullptr, 10)));
    if (mode == "bad-length")
        reply[1] = static_cast<std::uint8_t>(reply[1] + 40);
    if (mode == "oversize")
        reply.resize(65000, 0);
    if (mode == "garbage-then-answer")
        SendFrom(listener.socket, Bytes(100, 0x30), from, fromLength);
    if (mode == "flood") {
        // Replies to other pings, as fast as they go, for longer than an attempt may take.
        const Bytes other = wire::LdapReply(id + 1, value.Encode());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (std::chrono::steady_clock::now() < end)
            SendFrom(listener.socket, other, from, fromLength);
        return;
    }
    sockaddr_storage other{};
    if (mode == "other-port" || mode == "other-address") {
        char text[INET6_ADDRSTRLEN] = "127.0.0.29";
        if (mode == "other-port")
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(listener.address).sin_addr, text, sizeof text);
        fromSocket = BoundSocket(text, mode == "other-port" ? 0 : 389, other);
    }
    SendAfter(AnswerDelay(mode), fromSocket, reply, from, fromLength);
    if (mode == "twice")
        SendFrom(fromSocket, reply, from, fromLength);
    if (fromSocket != listener.socket)
        close(fromSocket);
}



// A raw socket that sees each UDP datagram to the IPv4 address, whatever its port: nothing
// is bound there, so the system refuses them.
int RawUdpSocket(const std::string& address, sockaddr_storage& bound)
{
    bound = {};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&bound);
    ipv4->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) != 1)
        return -1;
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(ipv4), sizeof *ipv4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether an IPv4 packet a raw socket read holds a UDP datagram to this port.
bool UdpToPort(const Bytes& packet, int port)
{
    if (packet.size() < 20)
        return false;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    return packet.size() >= header + 8 && (packet[header + 2] << 8 | packet[header + 3]) == port;
}

}  // namespace


int main(int argc, char** argv)
{
    int port = 389;
    const char* logPath = nullptr;
    bool logSenders = false;
    std::vector<Listener> listeners;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            continue;
        }
        if (argument == "--log-arrivals" && i + 1 < argc) {
            arrivalsPath = argv[++i];
            continue;
        }
        if (argument == "--drop-first" && i + 1 < argc) {
            drops.first = std::strtoul(argv[++i], nullptr, 10);
            continue;
        }
        if (argument == "--drop-seeded" && i + 1 < argc) {
            drops.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            continue;
        }
        if ((argument == "--log" || argument == "--log-senders") && i + 1 < argc) {
            logSenders = argument == "--log-senders";
            logPath = argv[++i];
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "dc_standin: not ADDRESS=MODE: %s\n", argv[i]);
            return 2;
        }
        Listener listener;
        std::istringstream fields(argument.substr(equals + 1));
        std::getline(fields, listener.mode, '/');
        std::string name, netbiosDomain;
        if (listener.mode.rfind("dns-zone", 0) == 0)
            listener.mode = argument.substr(equals + 1);  // the rest is a path
        else
            std::getline(std::getline(fields, name, '/'), netbiosDomain, '/');
        if (!name.empty())
            listener.name = name;
        if (!netbiosDomain.empty())
            listener.netbiosDomain = netbiosDomain;
        listener.socket =
            listener.mode == "refused"
                ? RawUdpSocket(argument.substr(0, equals), listener.address)
                : BoundSocket(argument.substr(0, equals), port, listener.address, SOCK_DGRAM, IsUdpFlood(listener.mode));
        if (listener.socket < 0) {
            std::perror(("dc_standin: " + argument).c_str());
            return 1;
        }
        if (listener.mode.rfind("dns-zone", 0) == 0 && listener.mode.rfind("dns-zone-no-tcp:", 0) != 0) {
            sockaddr_storage bound{};
            listener.tcpSocket = BoundSocket(argument.substr(0, equals), port, bound, SOCK_STREAM);
            // Small segments, so that the client's window opens a little at a time and the
            // junk keeps coming as fast as it is read.
            const int segment = 536;
            if (listener.mode.rfind("dns-zone-tcp-junk:", 0) == 0)
                setsockopt(listener.tcpSocket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
            if (listener.tcpSocket < 0 || listen(listener.tcpSocket, 16) != 0) {
                std::perror(("dc_standin: TCP " + argument).c_str());
                return 1;
            }
        }
        listeners.push_back(listener);
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<pollfd> fds;
    for (const Listener& listener : listeners)
        fds.push_back({listener.socket, POLLIN, 0});
    std::vector<pollfd> tcp;  // tcp[i] belongs to listeners[i]; -1 where there is none
    for (const Listener& listener : listeners)
        tcp.push_back({listener.tcpSocket, POLLIN, 0});
    fds.insert(fds.end(), tcp.begin(), tcp.end());
    Bytes buffer(65536);
    for (;;) {
        if (poll(fds.data(), fds.size(), SendDueDatagrams()) < 0)
            continue;
        for (std::size_t i = listeners.size(); i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int connection = accept(fds[i].fd, nullptr, nullptr);
            if (connection >= 0) {
                AnswerDnsOverTcp(listeners[i - listeners.size()], connection);
                close(connection);
            }
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0)
                continue;
            const Bytes request(buffer.begin(), buffer.begin() + got);
            const bool refused = listeners[i].mode == "refused";
            if (refused && !UdpToPort(request, port))
                continue;
            if (logPath != nullptr) {
                if (FILE* log = std::fopen(logPath, "a")) {
                    if (logSenders)
                        std::fprintf(log, "%s %u\n", AddressText(listeners[i].address).c_str(), SenderPort(from));
                    else
                        std::fprintf(log, "%s\n", AddressText(listeners[i].address).c_str());
                    std::fclose(log);
                }
            }
            if (refused)
                continue;
            if (listeners[i].mode.rfind("dns-", 0) == 0)
                LogArrival(listeners[i], request, "udp", SenderPort(from));
            if (listeners[i].mode.rfind("dns-", 0) == 0)
                AnswerDns(listeners[i], request, from, fromLength);
            else if (listeners[i].mode.rfind("nbns-", 0) == 0)
                AnswerNameQuery(listeners[i], request, from, fromLength);
            else
                AnswerPing(listeners[i], request, from, fromLength);
        }
    }
}
