// Scripted peers of the locator inside the test process, on loopback: a DNS server (UDP and
// TCP) answering from a zone table, controllers answering LDAP pings, NetBIOS name servers,
// and silent DNS servers. One thread serves them all and notes what each heard, and when.
#pragma once

#include "locator/attempt_config.h"
#include "support/wire.h"

#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace standin {

using Clock = std::chrono::steady_clock;

// How the DNS server answers one question.
struct DnsReply {
    std::vector<wire::dns::Record> answers = {};
    std::vector<wire::dns::Record> additional = {};
    int rcode = 0;             // 3: NXDOMAIN
    bool silent = false;
    int lateMs = 0;            // over UDP, the answer waits this long
    bool closeStream = false;  // over TCP, the connection is closed after this answer
};

// The DNS server's answers by question, "NAME TYPE" ("dc1.corp.test A"), the name in lower
// case. A question not listed gets NXDOMAIN. Over UDP an answer of over 512 bytes is cut to
// its question with TC set; over TCP it goes whole.
using Zone = std::map<std::string, DnsReply>;

enum class Ping {
    answer,       // as the PDC of the DNS domain the ping names (corp.test when it names none)
    silent,
    losesFirst,   // answers every datagram but the first
    otherDomain,  // as the PDC of another DNS domain
    notPdc,       // as a DC of the domain asked, without the PDC flag
    // refuses as a firewall's "reject with icmp type admin-prohibited" does: an ICMP
    // destination unreachable, code 13, for each datagram (needs CAP_NET_RAW: CanProhibit)
    adminProhibited,
    // a router on the way (127.0.0.254) says host unreachable (ICMP code 1, an error that
    // may pass) for each datagram, which the controller answers all the same, 100 ms later
    routerUnreachable,
};

struct Controller {
    std::string address;
    Ping mode = Ping::answer;
    int lateMs = 0;
    std::string name = "DC1";
    std::string netbiosDomain = "CORP";
};

// A NetBIOS name server holding <CORP><1B>: a query for that name gets the address in gives,
// from the name service's port or from another; with gives empty it stays silent. It
// answers a broadcast query as it answers one sent to it alone.
struct NbnsServer {
    std::string address;
    std::string gives;
    bool fromOtherPort = false;
};

struct Scene {
    Zone zone = {};
    std::vector<Controller> controllers = {};
    std::vector<NbnsServer> nameServers = {};
    int silentDnsServers = 0;  // on 127.0.0.2, .3, ...
};

// A datagram (or a query over TCP) that a stand-in received.
struct Heard {
    std::string at;         // the stand-in's address
    unsigned fromPort = 0;  // the sender's (every ping has a socket of its own); 0 at the zone
    Clock::time_point when;  // of its arrival
    std::string what;  // DNS: the question, "NAME TYPE"; a name query: "unicast" or "broadcast"
};

nbns::Ipv4Address Ipv4(const std::string& text);

class Standins {
public:
    explicit Standins(Scene scene);
    ~Standins();
    Standins(const Standins&) = delete;
    Standins& operator=(const Standins&) = delete;

    // An attempt aimed at them: the zone's DNS server with this timeout and tries, the ports
    // of the controllers and the name servers; no WINS server, no broadcast address.
    AttemptConfig Config(int timeoutSeconds, int attempts) const;
    // The silent DNS servers, each on a port of its own.
    std::vector<NameServer> SilentServers() const;

    // Whether the ICMP of Ping::adminProhibited can be sent here.
    bool CanProhibit() const { return raw_ >= 0; }

    std::vector<Heard> DnsQueries() const;
    std::vector<Heard> Pings() const;  // every datagram
    std::vector<Heard> NameQueries() const;

private:
    enum class Role { dnsUdp, dnsTcp, connection, silentDns, controller, nameServer };
    struct Socket {
        int fd = -1;
        Role role = Role::dnsUdp;
        std::size_t index = 0;  // of its controller or name server
        std::string address;
        std::vector<std::uint8_t> received = {};  // a connection's bytes not yet a whole query
        int datagrams = 0;
    };
    struct Late {
        Clock::time_point due;
        int fd = -1;
        wire::Bytes datagram;
        sockaddr_in to{};
    };

    void Serve();
    void Read(Socket& socket);
    bool ReadStream(Socket& connection);  // false once it is closed
    wire::Bytes DnsAnswer(const wire::Bytes& query, bool overUdp, Clock::time_point arrived, const DnsReply** reply);
    void AnswerPing(Socket& socket, const wire::Bytes& ping, const sockaddr_in& from, Clock::time_point arrived);
    void AnswerNameQuery(Socket& socket, const wire::Bytes& query, const sockaddr_in& from, Clock::time_point arrived);
    void Prohibit(const Socket& socket, const wire::Bytes& datagram, const sockaddr_in& from) const;
    void Note(std::vector<Heard>& list, const std::string& at, unsigned fromPort, Clock::time_point when,
              const std::string& what);

    Scene scene_;
    std::vector<Socket> sockets_;
    std::vector<Late> late_;
    std::uint16_t dnsPort_ = 0, ldapPort_ = 0, nbnsPort_ = 0;
    int wake_[2] = {-1, -1};
    int raw_ = -1;  // ICMP, for Ping::adminProhibited
    mutable std::mutex mutex_;  // of what was heard
    std::vector<Heard> dnsQueries_, pings_, nameQueries_;
    std::thread thread_;
};

}  // namespace standin
