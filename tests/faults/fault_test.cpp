// The real tool against a real DNS server (dnsmasq) and scripted controllers
// (dc_standin), in an isolated network made by tests/env/testnet.sh: every way a lookup
// can go wrong must give its status line, in bounded time.

#include "support/expected.h"
#include "support/logfmt.h"
#include "support/run.h"
#include "support/sssd_domain_rows.h"
#include "support/testnet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string tool = Env("BRELVIX_BINARY");
const std::string standin = Env("BRELVIX_DC_STANDIN");
const std::string dnsAddress = "127.0.0.20";
const std::string defaultResolver = "nameserver " + dnsAddress + "\noptions timeout:1 attempts:1\n";

std::string Srv(const std::string& domain, const std::string& target, int priority, int weight)
{
    return "--srv-host=_ldap._tcp.pdc._msdcs." + domain + "," + target + ",389," +
           std::to_string(priority) + "," + std::to_string(weight);
}

// Zone lines (dc_standin's dns-zone format) for domain's PDC record, pointing at target with
// this IPv4 address and no IPv6 one.
std::string PdcZone(const std::string& domain, const std::string& target, const std::string& address)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs." + domain;
    return srv + " SRV an " + srv + " SRV 0 100 389 " + target + "\n" + target + " A an " + target + " A " +
           address + "\n" + target + " AAAA lame\n";
}

std::string Host(const std::string& name, const std::string& address)
{
    return "--host-record=" + name + "," + address;
}

// Targets dc0, dc1, ... of domain at priority 0, each with perTarget addresses numbered on
// from prefix (such as "127.0.1."), and the stand-in modes that keep those addresses silent.
void SilentTargets(const std::string& domain, int count, int perTarget, const std::string& prefix,
                   std::vector<std::string>& records, std::vector<std::string>& standin)
{
    for (int i = 0; i < count; ++i) {
        const std::string target = "dc" + std::to_string(i) + "." + domain;
        records.push_back(Srv(domain, target, 0, 100));
        for (int k = 0; k < perTarget; ++k) {
            const std::string address = prefix + std::to_string(i * perTarget + k + 1);
            records.push_back("--address=/" + target + "/" + address);
            standin.push_back(address + "=silent");
        }
    }
}

// Sends a DNS query until the server answers, so a case starts only once it is listening.
bool AnswersDns(const std::string& address)
{
    const unsigned char query[] = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                   5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd waiting = {fd, POLLIN, 0};
        const bool answered = poll(&waiting, 1, 50) == 1;
        close(fd);
        if (answered)
            return true;
    }
    return false;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tool.empty() || standin.empty()) << "run under tests/env/testnet.sh";
        SetResolver(defaultResolver);
        SetSambaConfig("");
    }

    // dnsmasq on 127.0.0.20, serving these records and NXDOMAIN for the rest of fault.test.
    void ServeDns(const std::vector<std::string>& records)
    {
        std::vector<std::string> command = {
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=" + dnsAddress, "--user=", "--group=", "--pid-file=",
            "--log-facility=/dev/null", "--local=/fault.test/"};
        command.insert(command.end(), records.begin(), records.end());
        dns_.reset();  // the one before must free the address first
        dns_ = std::make_unique<Background>(command);
        ASSERT_TRUE(AnswersDns(dnsAddress)) << "dnsmasq does not answer";
    }

    void StartStandin(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = {standin};
        command.insert(command.end(), arguments.begin(), arguments.end());
        standins_.push_back(std::make_unique<Background>(command, "ready"));
        ASSERT_TRUE(standins_.back()->Ready()) << "dc_standin did not start";
    }

    // One PDC record for DOMAIN.fault.test, pointing at a DC on 127.0.0.21 in this mode.
    void OneDc(const std::string& domain, const std::string& mode)
    {
        ServeDns({Srv(domain + ".fault.test", "dc." + domain + ".fault.test", 0, 100),
                  Host("dc." + domain + ".fault.test", "127.0.0.21")});
        if (!mode.empty())
            StartStandin({"127.0.0.21=" + mode});
    }

    // A scripted DNS server on 127.0.0.26 answering from these zone lines (dc_standin's
    // dns-zone format), for answers dnsmasq will not give; another address or dns-zone mode
    // when given.
    void ServeZone(const std::string& lines, const std::string& address = "127.0.0.26",
                   const std::string& mode = "dns-zone")
    {
        zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()) + "-" + std::to_string(zones_.size()));
        std::ofstream(zones_.back()) << lines;
        StartStandin({"--port", "53", address + "=" + mode + ":" + zones_.back()});
        if (mode == "dns-zone" && address.find(':') == std::string::npos) {
            ASSERT_TRUE(AnswersDns(address)) << "the scripted DNS server does not answer";
        }
    }

    // NetBIOS name servers on port 137 in these dc_standin modes, when there are any.
    void StartNameServers(const std::vector<std::string>& modes)
    {
        if (modes.empty())
            return;
        std::vector<std::string> arguments = {"--port", "137"};
        arguments.insert(arguments.end(), modes.begin(), modes.end());
        StartStandin(arguments);
    }

    void TearDown() override
    {
        for (const std::string& zone : zones_)
            std::remove(zone.c_str());
    }

    std::unique_ptr<Background> dns_;
    std::vector<std::unique_ptr<Background>> standins_;
    std::vector<std::string> zones_;
};

// What a stand-in's --log file holds: the address of each request, one a line.
std::string LogText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a stand-in's --log-senders file holds, one line per ping: the address of each ping's
// first datagram, in the order they came. A ping sent again comes from its own socket's
// port again, and counts once.
std::string PingedAddresses(const std::string& path)
{
    std::ifstream log(path);
    std::set<std::string> seen;
    std::string address, port, pinged;
    while (log >> address >> port)
        if (seen.insert(address + " " + port).second)
            pinged += address + "\n";
    return pinged;
}

TEST_F(Faults, SilentDcFailsWithinTheWaitPerAddress)
{
    // Nothing listening: refused at once, never pinged again.
    const std::string log = "/tmp/brelvix-standin-" + std::to_string(getpid()) + ".log";
    OneDc("silent", "");
    RunResult run = ::Run({tool, "silent.fault.test", "3"});
    EXPECT_EQ(run.out, Lines(3, ")Error: 2453\r\n"));
    EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 0, 3)));
    EXPECT_LT(run.seconds, 3 * 0.5 + 0.3);

    // Listening, never answering: three datagrams from one socket, 0.4 s and then 0.8 s
    // apart, and heard until the attempt's bound, 5 s after its SRV answer.
    std::remove(log.c_str());
    StartStandin({"--log-senders", log, "127.0.0.21=silent"});
    run = ::Run({tool, "silent.fault.test", "1"});
    EXPECT_EQ(run.out, "0)Error: 2453\r\n");
    EXPECT_GT(run.seconds, 5.0);
    EXPECT_LT(run.seconds, 5.5);
    std::ifstream sent(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(sent, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << LogText(log);
    EXPECT_TRUE(lines[0] == lines[1] && lines[1] == lines[2]) << LogText(log);
    std::remove(log.c_str());
}

// A slow or lossy link: the only PDC answers late, or loses the first datagram it is sent.
TEST_F(Faults, SlowAndLossyControllersAreFound)
{
    struct Case {
        const char* mode;
        double atLeast, below;  // seconds of the run
    } cases[] = {
        {"late:1500", 1.5, 1.9},   // long after its turn: still heard
        {"late:4000", 4.0, 4.4},   // near the end of the bound
        {"loses-first", 0.4, 0.8},  // answers the second datagram, 0.4 s after the first
    };
    for (const Case& c : cases) {
        OneDc("slow", c.mode);
        const RunResult run = ::Run({tool, "slow.fault.test", "1"});
        EXPECT_EQ(run.out, "0) \\\\DC1\r\n") << c.mode;
        EXPECT_GE(run.seconds, c.atLeast) << c.mode;
        EXPECT_LT(run.seconds, c.below) << c.mode;
        standins_.clear();
    }
    // An answer later than the bound is not waited for.
    OneDc("slow", "late:6000");
    const RunResult run = ::Run({tool, "slow.fault.test", "1"});
    EXPECT_EQ(run.out, "0)Error: 2453\r\n");
    EXPECT_LT(run.seconds, 5.5);
}

TEST_F(Faults, SecondTargetAnswersWhenTheFirstIsSilent)
{
    const std::string log = "/tmp/brelvix-standin-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    ServeDns({Srv("two.fault.test", "a.two.fault.test", 0, 100), Host("a.two.fault.test", "127.0.0.21"),
              Srv("two.fault.test", "b.two.fault.test", 1, 100), Host("b.two.fault.test", "127.0.0.22")});
    StartStandin({"--log-senders", log, "127.0.0.21=silent", "127.0.0.22=answer/DCB"});
    const RunResult run = ::Run({tool, "two.fault.test", "2"});
    EXPECT_EQ(run.out, Lines(2, ") \\\\DCB\r\n"));
    EXPECT_LT(run.seconds, 2 * 0.5 + 0.3);
    EXPECT_EQ(PingedAddresses(log), "127.0.0.21\n127.0.0.22\n127.0.0.21\n127.0.0.22\n") << LogText(log);
    std::remove(log.c_str());
}

TEST_F(Faults, LowerPriorityIsPingedFirst)
{
    ServeDns({Srv("prio.fault.test", "a.prio.fault.test", 1, 100), Host("a.prio.fault.test", "127.0.0.21"),
              Srv("prio.fault.test", "b.prio.fault.test", 0, 1), Host("b.prio.fault.test", "127.0.0.22")});
    StartStandin({"127.0.0.21=answer/DCA", "127.0.0.22=answer/DCB"});
    const RunResult run = ::Run({tool, "prio.fault.test", "30"});
    EXPECT_EQ(run.out, Lines(30, ") \\\\DCB\r\n"));
}

TEST_F(Faults, WeightsShareTheFirstPingInProportion)
{
    ServeDns({Srv("weight.fault.test", "a.weight.fault.test", 0, 75), Host("a.weight.fault.test", "127.0.0.21"),
              Srv("weight.fault.test", "b.weight.fault.test", 0, 25), Host("b.weight.fault.test", "127.0.0.22")});
    StartStandin({"127.0.0.21=answer/DCA", "127.0.0.22=answer/DCB"});
    const int attempts = 400;
    const RunResult run = ::Run({tool, "weight.fault.test", std::to_string(attempts)});
    std::size_t heavy = 0, light = 0;
    for (std::size_t at = 0; (at = run.out.find(") \\\\DC", at)) != std::string::npos; at += 6)
        (run.out[at + 6] == 'A' ? heavy : light) += 1;
    EXPECT_EQ(heavy + light, static_cast<std::size_t>(attempts));
    EXPECT_NEAR(heavy / double(attempts), 75.0 / 101, 0.08);  // a pick in [0, 100]
}

// Replies that must never be taken as an answer: each attempt waits out its ping.
TEST_F(Faults, RefusesRepliesThatAreNotAPdcAnswer)
{
    // Whole answers to the ping, but not from the PDC asked for: the ping ends at once.
    for (const char* mode : {"no-pdc", "opcode24", "opcode25", "done-only", "other-domain", "escape-name"}) {
        OneDc("refused", mode);
        const RunResult run = ::Run({tool, "refused.fault.test", "2"});
        EXPECT_EQ(run.out, Lines(2, ")Error: 2453\r\n")) << mode;
        EXPECT_EQ(run.status, 0) << mode;
        EXPECT_LT(run.seconds, 2 * 0.5 + 0.3) << mode;
        standins_.clear();
    }
}

// Not an answer to the ping at all: the ping is heard on until the attempt's bound, so each
// mode runs beside the others, on an address of its own.
TEST_F(Faults, IgnoresDatagramsThatAreNoAnswerToThePing)
{
    const std::vector<std::string> modes = {"wrong-id", "other-port", "other-address", "stale",
                                            "bad-length", "pointer-loop", "forward-pointer", "oversize"};
    std::vector<std::string> records, listeners;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const std::string domain = "ignored" + std::to_string(i) + ".fault.test";
        const std::string address = "127.0.2." + std::to_string(i + 1);
        records.push_back(Srv(domain, "dc." + domain, 0, 100));
        records.push_back(Host("dc." + domain, address));
        listeners.push_back(address + "=" + modes[i]);
    }
    ServeDns(records);
    StartStandin(listeners);
    std::vector<RunResult> runs(modes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < modes.size(); ++i)
        threads.emplace_back([&, i] { runs[i] = ::Run({tool, "ignored" + std::to_string(i) + ".fault.test", "2"}); });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(runs[i].out, Lines(2, ")Error: 2453\r\n")) << modes[i];
        EXPECT_EQ(runs[i].status, 0) << modes[i];
        EXPECT_GT(runs[i].seconds, 2 * 5.0) << modes[i];
        EXPECT_LT(runs[i].seconds, 2 * 5.5) << modes[i];
    }
}

TEST_F(Faults, TakesOneAnswerAmongStrayDatagrams)
{
    for (const char* mode : {"twice", "garbage-then-answer"}) {
        OneDc("stray", mode);
        const RunResult run = ::Run({tool, "stray.fault.test", "3"});
        EXPECT_EQ(run.out, Lines(3, ") \\\\DC1\r\n")) << mode;
        EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 3, 0))) << mode;
        standins_.clear();
    }
}

TEST_F(Faults, RefusesTheReplyCutAtEveryByte)
{
    OneDc("cut", "truncate-each");
    // Datagram k receives the reply's first k bytes; the reply is under 150 bytes long, and
    // each attempt sends three. Each attempt hears its ping out until its bound, so the
    // attempts run side by side, a run each.
    const std::uint32_t runs = 50, attemptsPerRun = 1;
    std::vector<RunResult> results(runs);
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < runs; ++i)
        threads.emplace_back([&, i] { results[i] = ::Run({tool, "cut.fault.test", std::to_string(attemptsPerRun)}); });
    for (std::thread& thread : threads)
        thread.join();
    for (const RunResult& run : results) {
        EXPECT_EQ(run.out, Lines(attemptsPerRun, ")Error: 2453\r\n"));
        EXPECT_TRUE(HasRunErrors(run, RunErrors(attemptsPerRun, 0, attemptsPerRun)));
    }
}

TEST_F(Faults, FindsAnIpv6OnlyDc)
{
    ServeDns({Srv("six.fault.test", "dc.six.fault.test", 0, 100), Host("dc.six.fault.test", "::1")});
    StartStandin({"::1=answer/DC6"});
    const RunResult run = ::Run({tool, "six.fault.test", "2"});
    EXPECT_EQ(run.out, Lines(2, ") \\\\DC6\r\n"));
}

TEST_F(Faults, DnsFailuresGiveTheirStatus)
{
    ServeDns({Srv("nodata.fault.test", "dc.nodata.fault.test", 0, 100),
              "--txt-record=_ldap._tcp.pdc._msdcs.nosrv.fault.test,x",
              "--srv-host=_ldap._tcp.pdc._msdcs.dot.fault.test"});
    StartStandin({"--port", "53", "127.0.0.23=dns-silent", "127.0.0.24=dns-rcode:2",
                  "127.0.0.25=dns-rcode:5"});
    const struct {
        const char* what;
        std::string resolver;
        std::string domain;
        std::string status;
        double atMostSeconds;
        double atLeastSeconds = 0;
    } cases[] = {
        {"NXDOMAIN", defaultResolver, "none.fault.test", "9003", 1},
        {"no SRV data", defaultResolver, "nosrv.fault.test", "9501", 1},
        {"target '.'", defaultResolver, "dot.fault.test", "9501", 1},
        {"target without addresses", defaultResolver, "nodata.fault.test", "2453", 1},
        {"DNS down", "nameserver 127.0.0.22\n", "corp.fault.test", "1460", 1},
        {"SERVFAIL", "nameserver 127.0.0.24\n", "corp.fault.test", "9002", 1},
        {"REFUSED", "nameserver 127.0.0.25\n", "corp.fault.test", "9002", 1},
        // glibc's own wait: 1 s for each attempt, and not another (a third try would make it
        // 3 s); what a busy machine adds to the 2 s is not held.
        {"DNS silent", "nameserver 127.0.0.23\noptions timeout:1 attempts:2\n", "corp.fault.test",
         "1460", 2.5, 2 * 0.95},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver);
        const RunResult run = ::Run({tool, c.domain, "1"});
        EXPECT_EQ(run.out, "0)Error: " + c.status + "\r\n") << c.what;
        EXPECT_LT(run.seconds, c.atMostSeconds) << c.what;
        EXPECT_GT(run.seconds, c.atLeastSeconds) << c.what;
    }
}

TEST_F(Faults, NamesThatCannotBeDomainsNeverReachTheNetwork)
{
    SetResolver("nameserver 127.0.0.22\n");  // nothing listens: a query would give 1460
    const std::string huge(100 * 1024, 'a');
    std::string dotted;
    while (dotted.size() < 100 * 1024)
        dotted += "abcdefgh.";
    // 232 bytes: the PDC's SRV name (22 bytes more) would not fit in 253.
    const std::string tooLong = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(40, 'd');
    for (const std::string& name : {huge, dotted, std::string("caf\xe9.test"), std::string(".."),
                                    std::string("a..b"), std::string(64, 'x') + ".test",
                                    std::string("corp\x1b]0;x\x07.test"), tooLong, tooLong + ".",
                                    std::string(253, 'a'), std::string("corp.test\\"),
                                    std::string("corp\\027[2J.test"), std::string("\\000.test"),
                                    std::string("corp\\.test")}) {
        const RunResult run = ::Run({tool, name, "2"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, Lines(2, ")Error: 123\r\n")) << name.substr(0, 20);
        EXPECT_TRUE(HasRunErrors(run, RunErrors(2, 0, 2)));
    }
    // One byte shorter is looked up: nothing listens, so the query gives 1460.
    const RunResult longest = ::Run({tool, tooLong.substr(1), "1"});
    EXPECT_EQ(longest.out, "0)Error: 1460\r\n");
}

TEST_F(Faults, AFailingNameserverHandsOverToTheNext)
{
    ServeDns({Srv("next.fault.test", "dc.next.fault.test", 0, 100), Host("dc.next.fault.test", "127.0.0.21")});
    StartStandin({"--port", "53", "127.0.0.24=dns-rcode:2", "127.0.0.25=dns-rcode:5"});
    StartStandin({"127.0.0.21=answer/DCN"});
    const struct {
        const char* what;
        std::string resolver;
        std::string out;
    } cases[] = {
        {"REFUSED, then an answer", "nameserver 127.0.0.25\nnameserver " + dnsAddress + "\n",
         Lines(4, ") \\\\DCN\r\n")},
        {"SERVFAIL, then an answer, rotating",
         "nameserver 127.0.0.24\nnameserver " + dnsAddress + "\noptions rotate\n", Lines(4, ") \\\\DCN\r\n")},
        {"every server failing", "nameserver 127.0.0.24\nnameserver 127.0.0.25\n", Lines(4, ")Error: 9002\r\n")},
        {"a failing server, then none", "nameserver 127.0.0.25\nnameserver 127.0.0.22\n",
         Lines(4, ")Error: 9002\r\n")},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver + "options timeout:1 attempts:1\n");
        const RunResult run = ::Run({tool, "next.fault.test", "4"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_LT(run.seconds, 2.0) << c.what;
    }
}

// A non-recursive server's referral without glue: NOERROR, no records, AA and RA clear.
TEST_F(Faults, LameAnswersEndAtOnce)
{
    ServeZone("_ldap._tcp.pdc._msdcs.lame.fault.test SRV lame\n"
              "_ldap._tcp.pdc._msdcs.lamehost.fault.test SRV an _ldap._tcp.pdc._msdcs.lamehost.fault.test SRV 0 100 389 dc.lamehost.fault.test\n"
              "dc.lamehost.fault.test A lame\n"
              "dc.lamehost.fault.test AAAA lame\n");
    SetResolver("nameserver 127.0.0.26\n");  // the resolver's defaults: 5 s, two tries
    for (const auto& [domain, status] : {std::pair<std::string, std::string>{"lame.fault.test", "9501"},
                                         {"lamehost.fault.test", "2453"}}) {
        const RunResult run = ::Run({tool, domain, "2"});
        EXPECT_EQ(run.out, Lines(2, ")Error: " + status + "\r\n")) << domain;
        EXPECT_LT(run.seconds, 1.0) << domain;
    }
}

// Addresses are taken only for the target itself, or for the name its CNAME chain leads to.
TEST_F(Faults, TakesOnlyTheTargetsOwnAddresses)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    ServeZone(srv + "extra.fault.test SRV an " + srv + "extra.fault.test SRV 0 100 389 dc.extra.fault.test\n" +
              srv + "extra.fault.test SRV ar dc.extra.fault.test A 127.0.0.21\n" +
              srv + "extra.fault.test SRV ar unrelated.example A 127.0.0.22\n" +
              srv + "alias.fault.test SRV an " + srv + "alias.fault.test SRV 0 100 389 dc.alias.fault.test\n" +
              srv + "alias.fault.test SRV ar dc.alias.fault.test CNAME real.alias.fault.test\n" +
              srv + "alias.fault.test SRV ar real.alias.fault.test A 127.0.0.22\n" +
              srv + "alias.fault.test SRV ar unrelated.example A 127.0.0.21\n" +
              srv + "looked.fault.test SRV an " + srv + "looked.fault.test SRV 0 100 389 dc.looked.fault.test\n" +
              "dc.looked.fault.test A an dc.looked.fault.test CNAME real.looked.fault.test\n" +
              "dc.looked.fault.test A an real.looked.fault.test A 127.0.0.22\n" +
              "dc.looked.fault.test A an unrelated.example A 127.0.0.21\n" +
              "dc.looked.fault.test AAAA an dc.looked.fault.test CNAME real.looked.fault.test\n");
    StartStandin({"127.0.0.21=silent", "127.0.0.22=answer/DCR"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const struct {
        std::string domain;
        std::string out;
    } cases[] = {
        {"extra.fault.test", Lines(2, ")Error: 2453\r\n")},  // the target's own address is silent
        {"alias.fault.test", Lines(2, ") \\\\DCR\r\n")},
        {"looked.fault.test", Lines(2, ") \\\\DCR\r\n")},
    };
    for (const auto& c : cases) {
        const RunResult run = ::Run({tool, c.domain, "2"});
        EXPECT_EQ(run.out, c.out) << c.domain;
    }
}

TEST_F(Faults, FindsAFlatNameUnderTheEighthSearchDomain)
{
    std::vector<std::string> records;
    std::string search = "search";
    for (int i = 1; i <= 8; ++i) {
        const std::string domain = "d" + std::to_string(i) + ".fault.test";
        search += " " + domain;
        // d1 to d7 have PDCs of another NetBIOS domain, which refuse at once.
        records.push_back(Srv(domain, "dc." + domain, 0, 100));
        records.push_back(Host("dc." + domain, i == 8 ? "127.0.0.22" : "127.0.0.21"));
    }
    ServeDns(records);
    StartStandin({"127.0.0.21=answer/DCX/OTHER", "127.0.0.22=answer/DC8/CORP"});
    SetResolver(defaultResolver + search + "\n");
    const RunResult run = ::Run({tool, "corp", "3"});
    EXPECT_EQ(run.out, Lines(3, ") \\\\DC8\r\n"));
    EXPECT_LT(run.seconds, 3 * 0.4);  // no wait on the seven that are not CORP's PDC
}

// However many targets are silent, and whatever a peer sends, an attempt ends in time.
TEST_F(Faults, AnAttemptEndsWithinItsBound)
{
    // Ten targets of three silent addresses each.
    std::vector<std::string> records;
    std::vector<std::string> silent;
    SilentTargets("many.fault.test", 10, 3, "127.0.1.", records, silent);
    ServeDns(records);
    StartStandin(silent);
    const RunResult many = ::Run({tool, "many.fault.test", "1"});
    EXPECT_EQ(many.out, "0)Error: 2453\r\n");
    EXPECT_LT(many.seconds, 5.5);

    // Five targets whose address lookups go unanswered, with the resolver's defaults: the
    // lookups, all at once, run their whole 10 s (5 s, twice), and nothing cuts them shorter.
    std::string zone;
    const std::string srv = "_ldap._tcp.pdc._msdcs.mute.fault.test";
    for (int i = 0; i < 5; ++i) {
        const std::string target = "dc" + std::to_string(i) + ".mute.fault.test";
        zone += srv + " SRV an " + srv + " SRV 0 100 389 " + target + "\n" + target + " A silent\n" +
                target + " AAAA silent\n";
    }
    ServeZone(zone);
    SetResolver("nameserver 127.0.0.26\n");
    const RunResult mute = ::Run({tool, "mute.fault.test", "1"});
    EXPECT_EQ(mute.out, "0)Error: 1460\r\n");
    EXPECT_GE(mute.seconds, 10.0);
    EXPECT_LT(mute.seconds, 10.5);
}

TEST_F(Faults, MovesOnAtOnceOrInTime)
{
    for (const char* first : {"no-pdc", "other-domain", "done-only", "flood"}) {
        ServeDns({Srv("on.fault.test", "a.on.fault.test", 0, 100), Host("a.on.fault.test", "127.0.0.21"),
                  Srv("on.fault.test", "b.on.fault.test", 1, 100), Host("b.on.fault.test", "127.0.0.22")});
        StartStandin({"127.0.0.21=" + std::string(first)});
        StartStandin({"127.0.0.22=answer/DCB"});
        const bool flood = std::string(first) == "flood";
        const int attempts = flood ? 2 : 10;
        const RunResult run = ::Run({tool, "on.fault.test", std::to_string(attempts)});
        EXPECT_EQ(run.out, Lines(attempts, ") \\\\DCB\r\n")) << first;
        // A definite refusal costs no wait; a flood costs at most the wait of its ping.
        EXPECT_LT(run.seconds, flood ? attempts * 0.6 : attempts * 0.4 / 2) << first;
        standins_.clear();
    }
}

// A flat name that DNS does not know, asked of a WINS server: only a real answer to the
// name query, then the PDC of that NetBIOS domain, will do.
TEST_F(Faults, FlatNamesByTheNameServiceTakeOnlyTheirPdc)
{
    ServeDns({});
    const struct {
        const char* what;
        std::string nameService;
        std::string controller;
        std::string out;
    } cases[] = {
        {"the PDC", "nbns-holds:CORP#1b:127.0.0.21", "answer/DCN/CORP", Lines(2, ") \\\\DCN\r\n")},
        {"another transaction ID", "nbns-wrong-id:CORP#1b:127.0.0.21", "answer/DCN/CORP",
         Lines(2, ")Error: 9002\r\n")},
        {"another source port", "nbns-other-port:CORP#1b:127.0.0.21", "answer/DCN/CORP",
         Lines(2, ")Error: 9002\r\n")},
        {"an address that is no DC", "nbns-holds:CORP#1b:127.0.0.21", "", Lines(2, ")Error: 2453\r\n")},
        {"a DC of another domain", "nbns-holds:CORP#1b:127.0.0.21", "answer/DCX/OTHER", Lines(2, ")Error: 2453\r\n")},
        {"a PDC of another DNS domain is still CORP's", "nbns-holds:CORP#1b:127.0.0.21", "other-domain/DCO/CORP",
         Lines(2, ") \\\\DCO\r\n")},
        // Every DC registers <CORP><1C>; an address it gives is not the PDC's.
        {"only the DCs' group name", "nbns-holds:CORP#1c:127.0.0.21", "answer/DCN/CORP", Lines(2, ")Error: 9002\r\n")},
    };
    SetSambaConfig("[global]\n\twins server = 127.0.0.27\n");
    for (const auto& c : cases) {
        StartStandin({"--port", "137", "127.0.0.27=" + c.nameService});
        if (!c.controller.empty())
            StartStandin({"127.0.0.21=" + c.controller});
        // dnsmasq refuses names outside fault.test: the DNS step ends in 9002.
        const RunResult run = ::Run({tool, "corp", "2"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_LT(run.seconds, 2 * 1.3) << c.what;
        standins_.clear();
    }
    SetSambaConfig("");
}

// A target whose AAAA lookup is never answered (a server or middlebox that drops AAAA
// queries) must not hold back the next target, whose address is known at once.
TEST_F(Faults, AnUnansweredLookupDoesNotHoldBackTheNextTarget)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.slowaaaa.fault.test";
    ServeZone(srv + " SRV an " + srv + " SRV 0 100 389 dc1.slowaaaa.fault.test\n" +
              srv + " SRV an " + srv + " SRV 1 100 389 dc2.slowaaaa.fault.test\n" +
              "dc1.slowaaaa.fault.test A an dc1.slowaaaa.fault.test A 127.0.0.21\n"
              "dc1.slowaaaa.fault.test AAAA silent\n"
              "dc2.slowaaaa.fault.test A an dc2.slowaaaa.fault.test A 127.0.0.22\n"
              "dc2.slowaaaa.fault.test AAAA lame\n");
    StartStandin({"127.0.0.21=silent", "127.0.0.22=answer/DC2"});
    SetResolver("nameserver 127.0.0.26\n");  // the resolver's defaults: 5 s, two tries
    const RunResult run = ::Run({tool, "slowaaaa.fault.test", "1"});
    EXPECT_EQ(run.out, Lines(1, ") \\\\DC2\r\n"));
    EXPECT_LT(run.seconds, 1.0);
}

// SRV records owned by another name than the one asked are not the PDC's records.
TEST_F(Faults, TakesOnlyTheAskedNamesServiceRecords)
{
    ServeZone("_ldap._tcp.pdc._msdcs.foreign.fault.test SRV an _ldap._tcp.dc._msdcs.other.fault.test SRV 0 100 389 dc.foreign.fault.test\n"
              "dc.foreign.fault.test A an dc.foreign.fault.test A 127.0.0.22\n"
              "dc.foreign.fault.test AAAA lame\n");
    StartStandin({"127.0.0.22=answer/DCF"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const RunResult run = ::Run({tool, "foreign.fault.test", "1"});
    EXPECT_EQ(run.out, Lines(1, ")Error: 9501\r\n"));
}

// Hundreds of targets, chained by CNAMEs that loop: the attempt still keeps its bound, and
// the one target that answers, ahead in priority, is found.
TEST_F(Faults, ManyTargetsAndAliasesKeepTheBound)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.swamp.fault.test";
    std::string zone = srv + " SRV an " + srv + " SRV 0 100 389 dc.swamp.fault.test\n" +
                       "dc.swamp.fault.test A an dc.swamp.fault.test A 127.0.0.22\n";
    for (int i = 0; i < 400; ++i) {
        const std::string target = "x" + std::to_string(i) + ".swamp.fault.test";
        zone += srv + " SRV an " + srv + " SRV 1 100 389 " + target + "\n";
        zone += srv + " SRV ar " + target + " CNAME x" + std::to_string((i + 1) % 400) + ".swamp.fault.test\n";
    }
    ServeZone(zone);
    StartStandin({"127.0.0.22=answer/DCS"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const RunResult run = ::Run({tool, "swamp.fault.test", "2"});
    EXPECT_EQ(run.out, Lines(2, ") \\\\DCS\r\n"));
    EXPECT_LT(run.seconds, 2.0);
}

// Silent servers cost what they cost the system's own resolver, within 5 %: glibc asks only
// the first three, and server n (from 0) waits timeout << n, divided by the number of servers
// for n above 0, at least 1 s, in each attempt.
// The tool waits for silent servers as long as glibc's own resolver does: both run at once
// on the same configuration, for each row of options, the rows of one server list side by
// side (the options given in RES_OPTIONS, which both read after the file).
TEST_F(Faults, SilentNameserversCostWhatTheSystemResolverWaits)
{
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    ASSERT_FALSE(glibc.empty());
    StartStandin({"--port", "53", "127.0.0.23=dns-silent", "127.0.0.24=dns-silent", "127.0.0.28=dns-silent",
                  "127.0.0.29=dns-silent", "127.0.0.30=dns-silent"});
    const struct {
        const char* servers;
        std::vector<std::string> options;
    } groups[] = {
        {"nameserver 127.0.0.23\n", {"timeout:1 attempts:1", "timeout:1 attempts:3", "timeout:2 attempts:2", "",
                                      "timeout:4294967297 attempts:4294967298"}},
        {"nameserver 127.0.0.23\nnameserver 127.0.0.24\n", {"timeout:2 attempts:2", "timeout:2 attempts:2 rotate"}},
        // Five listed, three asked.
        {"nameserver 127.0.0.23\nnameserver 127.0.0.24\nnameserver 127.0.0.28\nnameserver 127.0.0.29\n"
         "nameserver 127.0.0.30\n",
         {"timeout:1 attempts:2", "timeout:2 attempts:2", "timeout:2 attempts:2 rotate", "timeout:3 attempts:1"}},
    };
    for (const auto& group : groups) {
        SetResolver(group.servers);
        std::vector<RunResult> tools(group.options.size()), glibcs(group.options.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < group.options.size(); ++i) {
            const RunOptions options{{"RES_OPTIONS=" + group.options[i]}};
            threads.emplace_back([&, i, options] { tools[i] = ::Run({tool, "quiet.fault.test", "1"}, options); });
            threads.emplace_back(
                [&, i, options] { glibcs[i] = ::Run({glibc, "_ldap._tcp.pdc._msdcs.quiet.fault.test"}, options); });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < group.options.size(); ++i) {
            const std::string what = group.servers + ("options " + group.options[i]);
            EXPECT_EQ(tools[i].out, "0)Error: 1460\r\n") << what;
            EXPECT_EQ(glibcs[i].status, 1) << what;
            // 5 %, and the start of a process on a loaded machine.
            EXPECT_NEAR(tools[i].seconds, glibcs[i].seconds, glibcs[i].seconds * 0.05 + 0.15) << what;
        }
    }
}

// Zone lines for domain's PDC record, its target dc.DOMAIN's address (127.0.0.21) beside it
// in the additional section, so that the SRV query is the attempt's only DNS query.
std::string PdcZoneWithAddress(const std::string& domain)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs." + domain;
    return srv + " SRV an " + srv + " SRV 0 100 389 dc." + domain + "\n" + srv + " SRV ar dc." + domain +
           " A 127.0.0.21\n";
}

// How many times word occurs in text.
int Occurrences(const std::string& text, const std::string& word)
{
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// One DNS query as a stand-in's --log-arrivals saw it: seconds, the server it came to, over
// udp or tcp, from which port.
struct Arrival {
    double seconds = 0;
    std::string server;
    std::string transport;
    unsigned port = 0;
};

// The queries of this name and type (SRV by default) in a --log-arrivals file, in the order
// they came.
std::vector<Arrival> SrvArrivals(const std::string& path, const std::string& name, unsigned type = 33)
{
    std::vector<Arrival> arrivals;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        Arrival arrival;
        std::string qname;
        unsigned qtype = 0;
        if (fields >> arrival.seconds >> arrival.server >> qname >> qtype >> arrival.transport >> arrival.port &&
            qname == name && qtype == type)
            arrivals.push_back(arrival);
    }
    return arrivals;
}

std::string ArrivalsText(const std::vector<Arrival>& arrivals)
{
    std::ostringstream text;
    text.precision(2);
    for (const Arrival& arrival : arrivals)
        text << std::fixed << arrival.server << (arrival.transport == "tcp" ? "/tcp" : "") << "@"
             << arrival.seconds - arrivals.front().seconds << " ";
    return text.str();
}

// The tool's queries of one question are glibc's: as many, to the same servers over the same
// transport in the same order, each within 0.15 s (or 5 %) of glibc's, timed from each one's
// first.
void ExpectTheSameTries(const std::vector<Arrival>& tool, const std::vector<Arrival>& glibc, const std::string& what)
{
    const std::string both = what + "\n  glibc: " + ArrivalsText(glibc) + "\n  tool:  " + ArrivalsText(tool);
    ASSERT_EQ(tool.size(), glibc.size()) << both;
    for (std::size_t i = 0; i < tool.size(); ++i) {
        EXPECT_EQ(tool[i].server, glibc[i].server) << "datagram " << i + 1 << ": " << both;
        EXPECT_EQ(tool[i].transport, glibc[i].transport) << "datagram " << i + 1 << ": " << both;
        const double expected = glibc[i].seconds - glibc.front().seconds;
        EXPECT_NEAR(tool[i].seconds - tool.front().seconds, expected, std::max(0.15, expected * 0.05))
            << "datagram " << i + 1 << ": " << both;
    }
}

// A row of DNS servers and options under which the tool and glibc's own res_query ask the
// same SRV question side by side, each of its own name, of stand-ins that log each
// datagram's arrival.
struct TriesRow {
    const char* name;
    std::vector<std::string> servers;  // ADDRESS=MODE in resolv.conf's order; no mode: nothing listens
    std::string options;
    int queries = 1;  // asked one after the other, in one process each
    std::vector<std::string> standinOptions = {};
    const char* toolLine = nullptr;  // each attempt's line; none: as glibc fared, found or 1460
    // Address rows: the SRV answer names a target dc.NAME without its address, and the
    // target's A and AAAA queries (silent, or answered by the zone) are held against glibc's
    // getaddrinfo of its own name, asked queries times (the tool makes one attempt); with
    // rotate the addresses must be silent, so that each of glibc's lookups sends as many.
    enum class Addresses { none, silent, answered } addresses = Addresses::none;
    // The SRV answers are over 512 bytes: over UDP each comes cut, with TC set.
    bool truncated = false;
    std::string resOptions = "";  // RES_OPTIONS, for the tool and glibc alike
};

void PrintTo(const TriesRow& row, std::ostream* out)
{
    *out << row.name;
}

// For each AAAA query, whether it came from the port of the A query sent to its server just
// before it: from the same socket, or (single-request-reopen) a new one.
std::vector<bool> FromItsAsSocket(const std::vector<Arrival>& a, const std::vector<Arrival>& aaaa)
{
    std::vector<bool> same;
    for (const Arrival& query : aaaa) {
        const Arrival* before = nullptr;
        for (const Arrival& sent : a)
            if (sent.server == query.server && sent.seconds <= query.seconds)
                before = &sent;
        same.push_back(before != nullptr && before->port == query.port);
    }
    return same;
}

// A target's A and AAAA queries go as glibc's getaddrinfo sends them: by default each try of
// the two to the same server at the same time; with single-request the AAAA only once its A
// is answered, from the A's socket or (-reopen) a new one; with no-aaaa no AAAA at all. Each
// AAAA follows an A to the same server within 0.15 s, and comes from the socket glibc's does
// (count, servers, times). Without rotate glibc asked once; with it, once per server, each
// lookup one server on from the last, and the tool's pair, one server on from its SRV
// query's first, is held against glibc's lookup that starts there.
void ExpectTheSameAddressTries(const std::string& log, const TriesRow& row, const std::string& srvName,
                               const std::string& toolTarget, const std::string& glibcTarget)
{
    constexpr unsigned a = 1, aaaa = 28;
    const std::vector<Arrival> toolA = SrvArrivals(log, toolTarget, a), toolAaaa = SrvArrivals(log, toolTarget, aaaa);
    const std::vector<Arrival> glibcA = SrvArrivals(log, glibcTarget, a),
                               glibcAaaa = SrvArrivals(log, glibcTarget, aaaa);
    const std::string all = "\n  glibc A: " + ArrivalsText(glibcA) + "\n  glibc AAAA: " + ArrivalsText(glibcAaaa) +
                            "\n  tool A: " + ArrivalsText(toolA) + "\n  tool AAAA: " + ArrivalsText(toolAaaa);
    ASSERT_FALSE(toolA.empty()) << all;
    const auto queries = static_cast<std::size_t>(row.queries);
    ASSERT_EQ(glibcA.size() % queries, 0u) << all;
    ASSERT_EQ(glibcAaaa.size() % queries, 0u) << all;
    for (std::size_t i = 0; i < toolAaaa.size(); ++i) {
        const bool afterAnA = std::any_of(toolA.begin(), toolA.end(), [&](const Arrival& sent) {
            return sent.server == toolAaaa[i].server && sent.seconds <= toolAaaa[i].seconds + 0.001 &&
                   toolAaaa[i].seconds - sent.seconds < 0.15;
        });
        EXPECT_TRUE(afterAnA) << "AAAA " << i + 1 << all;
    }
    std::vector<std::string> servers;  // as resolv.conf lists them
    for (const std::string& server : row.servers)
        servers.push_back(server.substr(0, server.find('=')));
    const auto place = [&](const std::string& server) {
        return std::find(servers.begin(), servers.end(), server) - servers.begin();
    };
    const auto lookup = [&](const std::vector<Arrival>& of, std::size_t n) {
        const std::size_t each = of.size() / queries;
        return std::vector<Arrival>(of.begin() + static_cast<std::ptrdiff_t>(n * each),
                                    of.begin() + static_cast<std::ptrdiff_t>((n + 1) * each));
    };
    if (row.queries > 1) {
        const std::vector<Arrival> toolSrv = SrvArrivals(log, srvName);
        ASSERT_FALSE(toolSrv.empty());
        EXPECT_EQ(place(toolA.front().server), (place(toolSrv.front().server) + 1) % row.queries)
            << "the pair does not start one server after the SRV query (" << ArrivalsText(toolSrv) << ")" << all;
    }
    bool held = false;
    for (std::size_t k = 0; k < queries; ++k) {
        const std::vector<Arrival> theirA = lookup(glibcA, k), theirAaaa = lookup(glibcAaaa, k);
        if (k > 0) {
            EXPECT_EQ(place(theirA.front().server), (place(lookup(glibcA, k - 1).front().server) + 1) % row.queries)
                << "glibc's lookup " << k + 1 << all;
        }
        if (theirA.front().server != toolA.front().server || held)
            continue;
        ExpectTheSameTries(toolA, theirA, std::string(row.name) + ", A");
        if (theirAaaa.empty())
            EXPECT_TRUE(toolAaaa.empty()) << all;
        else
            ExpectTheSameTries(toolAaaa, theirAaaa, std::string(row.name) + ", AAAA");
        EXPECT_EQ(FromItsAsSocket(toolA, toolAaaa), FromItsAsSocket(theirA, theirAaaa))
            << "each AAAA from its A's socket, or a new one" << all;
        held = true;
    }
    EXPECT_TRUE(held) << "no lookup of glibc's starts where the tool's does" << all;
}

// The nameserver lines of servers given as ADDRESS=MODE (no mode: nothing listens there),
// in their order; each mode goes to the stand-in's arguments, a dns-zone one with its zone.
std::string NameserverLines(const std::vector<std::string>& servers, const std::string& zone,
                            std::vector<std::string>& standin)
{
    std::string lines;
    for (const std::string& server : servers) {
        const std::string address = server.substr(0, server.find('='));
        lines += "nameserver " + address + "\n";
        if (server.size() > address.size() + 1)
            standin.push_back(server.rfind("dns-zone") != std::string::npos ? server + ":" + zone : server);
    }
    return lines;
}

class DnsTries : public Faults, public ::testing::WithParamInterface<TriesRow> {};

// Each DNS query's datagrams are glibc's: how many, to which servers, and when.
TEST_P(DnsTries, AreGlibcs)
{
    const TriesRow& row = GetParam();
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    ASSERT_FALSE(glibc.empty());
    const std::string toolName = "tries.fault.test", glibcName = "glibc.fault.test";
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    // For the zone modes: each name's PDC record.
    const bool ofAddresses = row.addresses != TriesRow::Addresses::none;
    std::string zone = PdcZoneWithAddress(toolName) + PdcZoneWithAddress(glibcName);
    for (const std::string& name : {toolName, glibcName})
        for (int i = 0; row.truncated && i < 40; ++i)  // addresses of other names: padding
            zone += srv + name + " SRV ar pad" + std::to_string(i) + "." + name + " A 127.0.0.99\n";
    if (ofAddresses) {
        zone = srv + toolName + " SRV an " + srv + toolName + " SRV 0 100 389 dc." + toolName + "\n";
        for (const std::string& name : {toolName, glibcName})
            zone += row.addresses == TriesRow::Addresses::silent
                        ? "dc." + name + " A silent\ndc." + name + " AAAA silent\n"
                        : "dc." + name + " A an dc." + name + " A 127.0.0.21\ndc." + name + " AAAA lame\n";
    }
    zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()));
    std::ofstream(zones_.back()) << zone;
    const std::string log = "/tmp/brelvix-arrivals-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    std::vector<std::string> standin = {"--port", "53", "--log-arrivals", log};
    standin.insert(standin.end(), row.standinOptions.begin(), row.standinOptions.end());
    const std::string resolver = NameserverLines(row.servers, zones_.back(), standin);
    SetResolver(resolver + (row.options.empty() ? "" : "options " + row.options + "\n"));
    StartStandin(standin);
    // The controller answers 0.3 s late: an attempt found on its A's address still lasts until
    // the AAAA has gone as it goes, however the machine schedules the two.
    StartStandin({"127.0.0.21=late:300/DCT"});
    RunResult glibcRun;
    const std::string count = std::to_string(row.queries);
    RunOptions environment;
    if (!row.resOptions.empty())
        environment.environment.push_back("RES_OPTIONS=" + row.resOptions);
    std::thread glibcThread([&] {
        glibcRun = ofAddresses ? ::Run({glibc, "--addresses", "dc." + glibcName + ".", count}, environment)
                               : ::Run({glibc, srv + glibcName, count}, environment);
    });
    const RunResult toolRun = ::Run({tool, toolName, ofAddresses ? "1" : count}, environment);
    glibcThread.join();
    const bool answered = glibcRun.status == 0;
    const std::string line = row.toolLine != nullptr ? row.toolLine : answered ? ") \\\\DCT\r\n" : ")Error: 1460\r\n";
    EXPECT_EQ(toolRun.out, Lines(ofAddresses ? 1 : static_cast<std::uint32_t>(row.queries), line)) << glibcRun.out;
    if (ofAddresses) {
        ExpectTheSameAddressTries(log, row, srv + toolName, "dc." + toolName, "dc." + glibcName);
        std::remove(log.c_str());
        return;
    }

    const std::vector<Arrival> ofTool = SrvArrivals(log, srv + toolName), ofGlibc = SrvArrivals(log, srv + glibcName);
    std::remove(log.c_str());
    if (row.queries == 1) {
        ExpectTheSameTries(ofTool, ofGlibc, row.name);
        return;
    }
    // With rotate each query starts at the server after the last query's first, the first
    // query's from the clock: the tool's queries are held against glibc's that start with
    // the same server, and glibc's, one per server, start with each.
    ASSERT_EQ(ofTool.size(), ofGlibc.size()) << ArrivalsText(ofGlibc) << "\n" << ArrivalsText(ofTool);
    const std::size_t perQuery = ofTool.size() / static_cast<std::size_t>(row.queries);
    const auto query = [&](const std::vector<Arrival>& all, std::size_t n) {
        return std::vector<Arrival>(all.begin() + static_cast<std::ptrdiff_t>(n * perQuery),
                                    all.begin() + static_cast<std::ptrdiff_t>((n + 1) * perQuery));
    };
    std::vector<std::string> servers;  // as resolv.conf lists them
    for (const std::string& server : row.servers)
        servers.push_back(server.substr(0, server.find('=')));
    const auto place = [&](const std::string& server) {
        return std::find(servers.begin(), servers.end(), server) - servers.begin();
    };
    for (std::size_t n = 0; n < static_cast<std::size_t>(row.queries); ++n) {
        const std::vector<Arrival> mine = query(ofTool, n);
        if (n > 0) {
            EXPECT_EQ(place(mine.front().server), (place(query(ofTool, n - 1).front().server) + 1) % row.queries)
                << "query " << n + 1 << " does not start one server on: " << ArrivalsText(ofTool);
        }
        bool held = false;
        for (std::size_t k = 0; k < static_cast<std::size_t>(row.queries) && !held; ++k) {
            const std::vector<Arrival> theirs = query(ofGlibc, k);
            if (theirs.front().server == mine.front().server) {
                ExpectTheSameTries(mine, theirs, std::string(row.name) + ", query " + std::to_string(n + 1));
                held = true;
            }
        }
        EXPECT_TRUE(held) << "no query of glibc's starts where query " << n + 1 << " does: " << ArrivalsText(ofGlibc);
    }
}

const std::string silent1 = "127.0.0.23=dns-silent", silent2 = "127.0.0.24=dns-silent",
                  silent3 = "127.0.0.28=dns-silent", silent4 = "127.0.0.29=dns-silent",
                  silent5 = "127.0.0.30=dns-silent";
const TriesRow triesRows[] = {
    {"OneSilentTimeout1Attempts1", {silent1}, "timeout:1 attempts:1"},
    {"OneSilentTimeout1Attempts2", {silent1}, "timeout:1 attempts:2"},
    {"OneSilentTimeout1Attempts3", {silent1}, "timeout:1 attempts:3"},
    {"OneSilentTimeout2Attempts2", {silent1}, "timeout:2 attempts:2"},
    {"OneSilentDefaults", {silent1}, ""},
    {"TwoSilentTimeout1Attempts1", {silent1, silent2}, "timeout:1 attempts:1"},
    {"TwoSilentTimeout1Attempts2", {silent1, silent2}, "timeout:1 attempts:2"},
    {"TwoSilentTimeout1Attempts3", {silent1, silent2}, "timeout:1 attempts:3"},
    {"TwoSilentTimeout2Attempts2", {silent1, silent2}, "timeout:2 attempts:2"},
    {"ThreeSilentTimeout1Attempts1", {silent1, silent2, silent3}, "timeout:1 attempts:1"},
    {"ThreeSilentTimeout1Attempts2", {silent1, silent2, silent3}, "timeout:1 attempts:2"},
    {"ThreeSilentTimeout1Attempts3", {silent1, silent2, silent3}, "timeout:1 attempts:3"},
    {"ThreeSilentTimeout2Attempts2", {silent1, silent2, silent3}, "timeout:2 attempts:2"},
    {"FourSilentThreeAsked", {silent1, silent2, silent3, silent4}, "timeout:1 attempts:2"},
    {"FiveSilentThreeAsked", {silent1, silent2, silent3, silent4, silent5}, "timeout:3 attempts:1"},
    {"TwoSilentRotate", {silent1, silent2}, "timeout:1 attempts:2 rotate", 2},
    {"ThreeSilentRotate", {silent1, silent2, silent3}, "timeout:2 attempts:1 rotate", 3},
    // Nothing listens on the first: refused (ICMP), left for the next at once, and asked
    // again in every round.
    {"RefusingFirstServer", {"127.0.0.22", silent1, silent2}, "timeout:1 attempts:2"},
    {"ServfailFirstServer", {"127.0.0.23=dns-rcode:2", silent2}, "timeout:1 attempts:2"},
    {"RefusedFirstServer", {"127.0.0.23=dns-rcode:5", silent2, silent3}, "timeout:1 attempts:2"},
    {"NotimpFirstServer", {"127.0.0.23=dns-rcode:4", silent2}, "timeout:1 attempts:2"},
    // FORMERR ends the query: one datagram.
    {"FormerrFirstServer", {"127.0.0.23=dns-rcode:1", silent2}, "timeout:1 attempts:2", 1, {}, ")Error: 9002\r\n"},
    {"FirstTryLostThenAnswered", {"127.0.0.23=dns-zone"}, "timeout:1 attempts:2", 1, {"--drop-first", "1"}},
    {"FirstTwoLostTheThirdAnswered", {"127.0.0.23=dns-zone", "127.0.0.24=dns-zone"}, "timeout:1 attempts:2", 1,
     {"--drop-first", "2"}},
    // A target's A and AAAA queries, beside glibc's getaddrinfo: the zone server answers the
    // SRV query and is silent for the addresses, or answers them.
    {"AddressesTwoSilent", {"127.0.0.23=dns-zone", silent2}, "timeout:1 attempts:2", 1, {}, nullptr,
     TriesRow::Addresses::silent},
    {"AddressesThreeSilent", {"127.0.0.23=dns-zone", silent2, silent3}, "timeout:1 attempts:1", 1, {}, nullptr,
     TriesRow::Addresses::silent},
    {"AddressesSilentThenAnswered", {silent1, "127.0.0.24=dns-zone"}, "timeout:1 attempts:2", 1, {}, nullptr,
     TriesRow::Addresses::answered},
    {"AddressesTwoSilentRotate", {"127.0.0.23=dns-zone", silent2}, "timeout:1 attempts:2 rotate", 2, {}, nullptr,
     TriesRow::Addresses::silent},
    {"AddressesThreeSilentRotate", {"127.0.0.23=dns-zone", silent2, silent3}, "timeout:1 attempts:1 rotate", 3, {},
     nullptr, TriesRow::Addresses::silent},
    // Nothing listens on the first: the refusal of the pair's first datagram is reported to
    // the second's send; both move on at once, as glibc's do, and are answered by the next.
    {"AddressesFirstServerRefuses", {"127.0.0.22", "127.0.0.24=dns-zone"}, "timeout:2 attempts:1", 1, {}, nullptr,
     TriesRow::Addresses::answered},
    // single-request: each try's A alone, its AAAA only once it is answered (from the same
    // socket; -reopen: a new one); a failing server's A moves on at once, its AAAA unsent.
    {"AddressesSingleRequestSilent", {"127.0.0.23=dns-zone", silent2}, "timeout:1 attempts:2 single-request", 1, {},
     nullptr, TriesRow::Addresses::silent},
    {"AddressesSingleRequestAnswered", {"127.0.0.23=dns-zone"}, "timeout:1 attempts:2 single-request", 1, {}, nullptr,
     TriesRow::Addresses::answered},
    {"AddressesSingleRequestReopenFromTheEnvironment", {"127.0.0.23=dns-zone"}, "timeout:1 attempts:2", 1, {}, nullptr,
     TriesRow::Addresses::answered, false, "single-request-reopen"},
    {"AddressesSingleRequestReopenSilentThenAnswered", {silent1, "127.0.0.24=dns-zone"},
     "timeout:1 attempts:2 single-request-reopen", 1, {}, nullptr, TriesRow::Addresses::answered},
    {"AddressesSingleRequestServfailFirst", {"127.0.0.23=dns-rcode:2", "127.0.0.24=dns-zone"},
     "timeout:1 attempts:2 single-request", 1, {}, nullptr, TriesRow::Addresses::answered},
    // no-aaaa: the A alone, on its own schedule.
    {"AddressesNoAaaaAnswered", {"127.0.0.23=dns-zone"}, "timeout:1 attempts:2 no-aaaa", 1, {}, nullptr,
     TriesRow::Addresses::answered},
    {"AddressesNoAaaaSilent", {"127.0.0.23=dns-zone", silent2}, "timeout:1 attempts:2", 1, {}, nullptr,
     TriesRow::Addresses::silent, false, "no-aaaa"},
    // A truncated answer moves the query to TCP, where each server of the round is asked
    // once: the first refuses the connection, the second answers over TCP; or every server
    // refuses, and the query ends at once, no later round asked.
    {"TruncatedThenTcpRefusedGoesOnOverTcp", {"127.0.0.23=dns-zone-no-tcp", "127.0.0.24=dns-zone"},
     "timeout:1 attempts:2", 1, {}, nullptr, TriesRow::Addresses::none, true},
    {"TruncatedAndEveryServerRefusesTcp",
     {"127.0.0.23=dns-zone-no-tcp", "127.0.0.24=dns-zone-no-tcp", "127.0.0.28=dns-zone-no-tcp"},
     "timeout:1 attempts:2", 1, {}, nullptr, TriesRow::Addresses::none, true},
};
INSTANTIATE_TEST_SUITE_P(Glibc, DnsTries, ::testing::ValuesIn(triesRows),
                         [](const ::testing::TestParamInfo<TriesRow>& info) { return info.param.name; });

// A link that loses one datagram in three towards the DNS server (the same seeded draws for
// the tool's name as for glibc's) costs the tool no more failed attempts than glibc's tries
// give: 100 queries each, in four processes side by side, with timeout:1 attempts:3.
TEST_F(Faults, ALossyDnsLinkFailsNoMoreThanGlibcsTries)
{
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    ASSERT_FALSE(glibc.empty());
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    constexpr int processes = 4, each = 25;
    std::string zone;
    for (int i = 0; i < processes; ++i)
        for (const char* who : {"tool", "glibc"})
            zone += PdcZoneWithAddress(who + std::to_string(i) + ".fault.test");
    zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()));
    std::ofstream(zones_.back()) << zone;
    StartStandin({"--port", "53", "--drop-seeded", "24", "127.0.0.23=dns-zone:" + zones_.back()});
    StartStandin({"127.0.0.21=answer/DCL"});
    SetResolver("nameserver 127.0.0.23\noptions timeout:1 attempts:3\n");
    std::vector<RunResult> tools(processes), glibcs(processes);
    std::vector<std::thread> threads;
    for (int i = 0; i < processes; ++i) {
        const std::string n = std::to_string(i);
        threads.emplace_back([&, i, n] { tools[i] = ::Run({tool, "tool" + n + ".fault.test", std::to_string(each)}); });
        threads.emplace_back([&, i, n] { glibcs[i] = ::Run({glibc, srv + "glibc" + n + ".fault.test", std::to_string(each)}); });
    }
    for (std::thread& thread : threads)
        thread.join();
    int toolFailed = 0, glibcFailed = 0, toolFound = 0;
    for (int i = 0; i < processes; ++i) {
        toolFailed += Occurrences(tools[i].out, "Error: 1460");
        toolFound += Occurrences(tools[i].out, "\\\\DCL");
        glibcFailed += Occurrences(glibcs[i].out, "unanswered");
    }
    EXPECT_EQ(toolFound + toolFailed, processes * each);
    EXPECT_GT(glibcFailed, 0) << "the draws lose no query of glibc's: the case tells nothing";
    EXPECT_LE(toolFailed, glibcFailed) << "attempts ending 1460, of " << processes * each;
}

TEST_F(Faults, FewDescriptorsStillReachTheLastTarget)
{
    std::vector<std::string> records;
    std::vector<std::string> silent;
    SilentTargets("fds.fault.test", 10, 1, "127.0.2.", records, silent);
    records.push_back(Srv("fds.fault.test", "last.fds.fault.test", 1, 100));
    records.push_back(Host("last.fds.fault.test", "127.0.0.22"));
    ServeDns(records);
    StartStandin(silent);
    StartStandin({"127.0.0.22=answer/DCL"});
    const RunResult run = ::Run({"/bin/sh", "-c", "ulimit -n 10 && exec \"$0\" \"$@\"", tool, "fds.fault.test", "1"});
    EXPECT_EQ(run.out, "0) \\\\DCL\r\n") << run.err;
}

// A DNS socket opened once pings hold every descriptor takes one of theirs: here the last
// target's address comes from the second server, asked only after the first stays silent
// for 3 s, by when the pings of the five silent targets fill the limit.
TEST_F(Faults, FewDescriptorsStillReachTheSecondDnsServer)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.f2.fault.test";
    std::string zone;
    std::vector<std::string> silent;
    for (int i = 0; i < 5; ++i) {  // few enough for the SRV answer to fit in UDP
        const std::string target = "d" + std::to_string(i) + ".f2.fault.test";
        const std::string address = "127.0.2." + std::to_string(i + 1);
        zone += srv + " SRV an " + srv + " SRV 0 100 389 " + target + "\n" + target + " A an " + target + " A " +
                address + "\n" + target + " AAAA lame\n";
        silent.push_back(address + "=silent");
    }
    zone += srv + " SRV an " + srv + " SRV 1 100 389 l.f2.fault.test\n"
           "l.f2.fault.test A silent\nl.f2.fault.test AAAA silent\n";
    ServeZone(zone);
    ServeZone("l.f2.fault.test A an l.f2.fault.test A 127.0.0.22\nl.f2.fault.test AAAA lame\n",
              "127.0.0.27");
    StartStandin(silent);
    StartStandin({"127.0.0.22=answer/DCL"});
    SetResolver("nameserver 127.0.0.26\nnameserver 127.0.0.27\noptions timeout:3 attempts:1\n");
    const RunResult run =
        ::Run({"/bin/sh", "-c", "ulimit -n 8 && exec \"$0\" \"$@\"", tool, "f2.fault.test", "1"});
    EXPECT_EQ(run.out, "0) \\\\DCL\r\n") << run.err;
}

// The name query of a flat name, too, takes a descriptor from the DNS step's silent pings.
TEST_F(Faults, FewDescriptorsStillReachTheNameService)
{
    // The name query starts with every descriptor taken: UndefinedBehaviorSanitizer's check
    // of its vtable pointer then finds none for its pipe.
    if (Env("BRELVIX_SANITIZED") == "1")
        GTEST_SKIP() << "the sanitizer runtime needs spare descriptors";
    const std::string srv = "_ldap._tcp.pdc._msdcs.flat";
    std::string zone;
    std::vector<std::string> silent;
    for (int i = 0; i < 5; ++i) {
        const std::string target = "d" + std::to_string(i) + ".flat";
        const std::string address = "127.0.2." + std::to_string(i + 1);
        zone += srv + " SRV an " + srv + " SRV 0 100 389 " + target + "\n" + target + " A an " + target + " A " +
                address + "\n" + target + " AAAA lame\n";
        silent.push_back(address + "=silent");
    }
    ServeZone(zone);
    StartStandin(silent);
    StartStandin({"--port", "137", "127.0.0.27=nbns-holds:FLAT#1b:127.0.0.22"});
    StartStandin({"127.0.0.22=answer/DCN/FLAT"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    SetSambaConfig("[global]\n\twins server = 127.0.0.27\n");
    const RunResult run = ::Run({"/bin/sh", "-c", "ulimit -n 8 && exec \"$0\" \"$@\"", tool, "flat", "1"});
    EXPECT_EQ(run.out, "0) \\\\DCN\r\n") << run.err;
    SetSambaConfig("");
}

// Every socket an attempt opens is closed by its end: a descriptor lost per attempt would
// run out long before the fiftieth. A DNS name's sockets, and a flat name's name query's.
TEST_F(Faults, AttemptsLeaveNoDescriptorBehind)
{
    OneDc("leak", "answer/DCK");
    ServeZone("");
    StartStandin({"--port", "137", "127.0.0.27=nbns-holds:LEAK#1b:127.0.0.22"});
    StartStandin({"127.0.0.22=answer/DCW/LEAK"});
    const struct {
        const char* what;
        std::string resolver, smbConf, domain, controller;
    } cases[] = {
        {"a DNS name", defaultResolver, "", "leak.fault.test", "DCK"},
        {"a flat name found by WINS", "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n",
         "[global]\n\twins server = 127.0.0.27\n", "LEAK", "DCW"},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver);
        SetSambaConfig(c.smbConf);
        const RunResult run = ::Run({"/bin/sh", "-c", "ulimit -n 10 && exec \"$0\" \"$@\"", tool, c.domain, "50"});
        EXPECT_EQ(run.out, Lines(50, ") \\\\" + c.controller + "\r\n")) << c.what << "\n" << run.err;
    }
}

// Names are looked up and compared as the wire holds them: bytes beyond ASCII, and a dot
// inside a label, are neither escaped nor lost on the way.
TEST_F(Faults, LooksUpNamesExactlyAsTheyAre)
{
    const std::string cafe = "caf\xc3\xa9.fault.test";
    ServeZone(PdcZone(cafe, "dc." + cafe, "127.0.0.21") +
              PdcZone("dotted.fault.test", "dc\\.one.dotted.fault.test", "127.0.0.22"));
    StartStandin({"127.0.0.21=answer/DCE", "127.0.0.22=answer/DCD"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    for (const auto& [domain, out] : {std::pair<std::string, std::string>{cafe, Lines(2, ") \\\\DCE\r\n")},
                                      {"CAF\xc3\xa9.fault.test", Lines(2, ") \\\\DCE\r\n")},
                                      {"dotted.fault.test", Lines(2, ") \\\\DCD\r\n")}}) {
        const RunResult run = ::Run({tool, domain, "2"});
        EXPECT_EQ(run.out, out) << domain;
    }
    // Case folds for ASCII letters only: CAF\xc3\x89 is another name.
    const RunResult other = ::Run({tool, "caf\xc3\x89.fault.test", "1"});
    EXPECT_EQ(other.out, "0)Error: 9003\r\n");
}

// The resolver configuration is read as the system's resolver reads it, and a file it would
// trip on is no reason to stop.
TEST_F(Faults, ReadsTheResolverConfigurationAsTheSystemDoes)
{
    ServeDns({Srv("d.fault.test", "dc.d.fault.test", 0, 100), Host("dc.d.fault.test", "127.0.0.21")});
    StartStandin({"127.0.0.21=answer/DCS/CORP"});
    // glibc's own reader aborts on a search entry of 256 bytes or more.
    SetResolver(defaultResolver + "search " + std::string(300, 'a') + " d.fault.test\n");
    const RunResult longEntry = ::Run({tool, "corp", "2"});
    EXPECT_EQ(longEntry.status, 0);
    EXPECT_EQ(longEntry.out, Lines(2, ") \\\\DCS\r\n"));

    ServeZone(PdcZone("vc.fault.test", "dc.vc.fault.test", "127.0.0.21"), "127.0.0.27", "dns-zone-tcp");
    const struct {
        const char* what;
        std::string resolver;
        std::string out;
    } cases[] = {
        {"use-vc, a server that answers over TCP only", "options use-vc\n", Lines(2, ") \\\\DCS\r\n")},
        {"use-vc from RES_OPTIONS", "", Lines(2, ") \\\\DCS\r\n")},
        {"without use-vc it is silent", "", Lines(2, ")Error: 1460\r\n")},
    };
    for (const auto& c : cases) {
        SetResolver("nameserver 127.0.0.27\noptions timeout:1 attempts:1\n" + c.resolver);
        const bool fromEnvironment = std::string(c.what).find("RES_OPTIONS") != std::string::npos;
        const RunResult run = fromEnvironment ? ::Run({"/usr/bin/env", "RES_OPTIONS=use-vc", tool, "vc.fault.test", "2"})
                                              : ::Run({tool, "vc.fault.test", "2"});
        EXPECT_EQ(run.out, c.out) << c.what;
    }
}

// With no membership, "" is the first entry of the search list as glibc has it: the file's,
// LOCALDOMAIN's over it, or without either the host name's domain (each run in a UTS
// namespace of its own, with a host name of its own). The trace names the source that gave it.
TEST_F(Faults, TheOwnDomainComesFromTheSearchListAsGlibcHasIt)
{
    OneDc("own", "answer/DCO");
    const struct {
        const char* what;
        std::string search;
        std::vector<std::string> environment;
        std::string hostName;
        std::string source;  // of the trace's own-domain event
    } cases[] = {
        {"the search line", "search own.fault.test other.fault.test\n", {}, "client",
         "file=/etc/resolv.conf parameter=search"},
        {"a domain line after the search line", "search other.fault.test\ndomain own.fault.test\n", {}, "client",
         "file=/etc/resolv.conf parameter=domain"},
        {"LOCALDOMAIN over the search line", "search other.fault.test\n", {"LOCALDOMAIN=own.fault.test"}, "client",
         "file=environment parameter=LOCALDOMAIN"},
        {"the host name's domain", "", {}, "client.own.fault.test", "file=host-name parameter=gethostname"},
    };
    const std::string trace = "/tmp/brelvix-own-" + std::to_string(getpid()) + ".trace";
    for (const auto& c : cases) {
        SetResolver(defaultResolver + c.search);
        std::remove(trace.c_str());
        RunOptions options;
        options.environment = c.environment;
        options.environment.push_back("BRELVIX_TRACE=" + trace);
        const std::string named = "hostname \"$0\" && exec \"$@\"";
        const RunResult run =
            ::Run({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", named, c.hostName, tool, "", "1"}, options);
        EXPECT_EQ(run.out, "0) \\\\DCO\r\n") << c.what << ": " << run.err;
        EXPECT_EQ(LogfmtFaults(trace), "") << c.what;
        std::ifstream file(trace);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_NE(text.str().find(" own-domain " + c.source + " value=own.fault.test\n"), std::string::npos)
            << c.what << ":\n" << text.str();
    }
    // A search entry of one label is that DNS name alone, as if typed with its final dot:
    // one step, never the flat name's search domains and NetBIOS.
    SetResolver(defaultResolver + "search lab\n");
    std::remove(trace.c_str());
    ::Run({tool, "", "1"}, {{"BRELVIX_TRACE=" + trace}});
    EXPECT_EQ(LogfmtFaults(trace), "");
    std::ifstream file(trace);
    std::stringstream text;
    text << file.rdbuf();
    const std::string lines = text.str();
    std::size_t steps = 0;
    for (std::size_t at = lines.find(" step "); at != std::string::npos; at = lines.find(" step ", at + 1))
        ++steps;
    EXPECT_EQ(steps, 1u) << lines;
    EXPECT_NE(lines.find(" step by=dns domain=lab\n"), std::string::npos) << lines;
    std::remove(trace.c_str());
}

// A link-local nameserver is asked on the interface its line names; a line that cannot be
// used is never replaced by a server nobody configured.
TEST_F(Faults, AsksEveryConfiguredServerAndNoOther)
{
    ASSERT_EQ(std::system("ip -6 addr add fe80::53/64 dev lo nodad 2>/dev/null || "
                          "ip -6 addr show dev lo | grep -q fe80::53"), 0);
    ServeZone(PdcZone("scoped.fault.test", "dc.scoped.fault.test", "127.0.0.21"), "fe80::53%lo");
    StartStandin({"127.0.0.21=answer/DCL"});
    const std::string log = "/tmp/brelvix-localhost-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    StartStandin({"--port", "53", "--log", log, "127.0.0.1=dns-silent"});
    const struct {
        const char* what;
        std::string resolver;
        std::string out;
    } cases[] = {
        {"link-local with its scope", "nameserver fe80::53%lo\n", Lines(2, ") \\\\DCL\r\n")},
        {"after a line that cannot be used", "nameserver dns.fault.test\nnameserver fe80::53%lo\n",
         Lines(2, ") \\\\DCL\r\n")},
        {"link-local on no interface", "nameserver fe80::53%nosuch0\n", Lines(2, ")Error: 1460\r\n")},
        {"link-local without a scope", "nameserver fe80::53\n", Lines(2, ")Error: 1460\r\n")},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver + "options timeout:1 attempts:1\n");
        const RunResult run = ::Run({tool, "scoped.fault.test", "2"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_LT(run.seconds, 1.5) << c.what;
    }
    std::ifstream asked(log);
    std::stringstream queries;
    queries << asked.rdbuf();
    EXPECT_EQ(queries.str(), "") << "queries went to 127.0.0.1, which no line names";
    std::remove(log.c_str());
}

// Only a response is an answer: an echo of the query, or a copy with QR clear, that comes
// before it is not.
TEST_F(Faults, TakesOnlyResponsesAsAnswers)
{
    ServeZone(PdcZone("echo.fault.test", "dc.echo.fault.test", "127.0.0.21"), "127.0.0.26", "dns-zone-echo");
    StartStandin({"127.0.0.21=answer/DCQ"});
    for (const std::string transport : {"", " use-vc"}) {  // over UDP, and over TCP
        SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1" + transport + "\n");
        const RunResult run = ::Run({tool, "echo.fault.test", "3"});
        EXPECT_EQ(run.out, Lines(3, ") \\\\DCQ\r\n")) << transport;
        EXPECT_LT(run.seconds, 1.0) << transport;
    }
    // A server that sends nothing but queries, as fast as the connection takes them, for
    // 3 s: the attempt still ends when the resolver's 1 s wait does, not when the flood does
    // (how soon after that wait a busy machine lets it read its clock is not held).
    ServeZone("", "127.0.0.27", "dns-zone-tcp-flood");
    SetResolver("nameserver 127.0.0.27\noptions timeout:1 attempts:1 use-vc\n");
    const RunResult flood = ::Run({tool, "echo.fault.test", "1"});
    EXPECT_EQ(flood.out, "0)Error: 1460\r\n");
    EXPECT_LT(flood.seconds, 2.5);
}

// A controller that answers late, but within the ping's wait, is found.
TEST_F(Faults, AnAnswerLateWithinThePingWaitIsTaken)
{
    OneDc("late", "late:300");
    const RunResult run = ::Run({tool, "late.fault.test", "2"});
    EXPECT_EQ(run.out, Lines(2, ") \\\\DC1\r\n"));
    EXPECT_LT(run.seconds, 0.8);
}

// A target still waiting for its addresses holds the later ones back for one turn, not
// until its lookups end; an address of it that comes later is pinged before the next target.
TEST_F(Faults, AWaitingTargetHoldsTheNextBackForOneTurn)
{
    std::string zone;
    for (const std::string domain : {"waiting.fault.test", "lateaddress.fault.test"}) {
        const std::string srv = "_ldap._tcp.pdc._msdcs." + domain;
        zone += srv + " SRV an " + srv + " SRV 0 100 389 first." + domain + "\n" +
                srv + " SRV an " + srv + " SRV 1 100 389 second." + domain + "\n";
    }
    const std::string waiting = "_ldap._tcp.pdc._msdcs.waiting.fault.test";
    zone += waiting + " SRV ar second.waiting.fault.test A 127.0.0.22\n"
                      "first.waiting.fault.test A silent\n"
                      "first.waiting.fault.test AAAA silent\n";
    const std::string lateAddress = "_ldap._tcp.pdc._msdcs.lateaddress.fault.test";
    zone += lateAddress + " SRV an " + lateAddress + " SRV 2 100 389 third.lateaddress.fault.test\n" +
            lateAddress + " SRV ar second.lateaddress.fault.test A 127.0.0.23\n" +
            lateAddress + " SRV ar third.lateaddress.fault.test A 127.0.0.24\n" +
            "first.lateaddress.fault.test A late 600\n"
            "first.lateaddress.fault.test A an first.lateaddress.fault.test A 127.0.0.21\n"
            "first.lateaddress.fault.test AAAA lame\n";
    ServeZone(zone);
    StartStandin({"127.0.0.21=answer/DC1", "127.0.0.22=answer/DC2", "127.0.0.23=silent", "127.0.0.24=answer/DC3"});
    SetResolver("nameserver 127.0.0.26\n");  // the resolver's defaults: 5 s, two tries
    const struct {
        const char* what;
        std::string domain;
        std::string out;
        double atMostSeconds;
    } cases[] = {
        {"the first target's lookups never answered", "waiting.fault.test", "0) \\\\DC2\r\n", 1.0},
        {"the first target's address after the second's ping", "lateaddress.fault.test", "0) \\\\DC1\r\n", 1.2},
    };
    for (const auto& c : cases) {
        const RunResult run = ::Run({tool, c.domain, "1"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_LT(run.seconds, c.atMostSeconds) << c.what;
    }
}

// Forty targets, each with a priority of its own: however many there are, each gets its turn.
TEST_F(Faults, TriesEveryTargetHoweverMany)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.forty.fault.test";
    std::string zone;
    for (int i = 1; i <= 40; ++i) {
        const std::string target = "dc" + std::to_string(i) + ".forty.fault.test";
        // Nothing listens on the first 39: each ping is refused at once.
        const std::string address = i < 40 ? "127.0.3." + std::to_string(i) : "127.0.0.22";
        zone += srv + " SRV an " + srv + " SRV " + std::to_string(i) + " 100 389 " + target + "\n" +
                target + " A an " + target + " A " + address + "\n" + target + " AAAA lame\n";
    }
    ServeZone(zone);
    StartStandin({"127.0.0.22=answer/DC40"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const RunResult run = ::Run({tool, "forty.fault.test", "1"});
    EXPECT_EQ(run.out, "0) \\\\DC40\r\n");
    EXPECT_LT(run.seconds, 5.5);
}

// More targets than are looked up at once, the first window's worth of them with no address
// at all (NXDOMAIN): the window must move on to the later targets, and the last one, which
// answers, must be found. Whether the first window's answers are read in one wait or in
// several varies, hence many attempts.
TEST_F(Faults, MovesPastAWindowOfTargetsWithoutAddresses)
{
    std::vector<std::string> records;
    const int count = 17;
    for (int i = 0; i < count; ++i)
        records.push_back(Srv("win.fault.test", "dc" + std::to_string(i) + ".win.fault.test", i, 100));
    records.push_back(Host("dc" + std::to_string(count - 1) + ".win.fault.test", "127.0.0.21"));
    ServeDns(records);
    StartStandin({"127.0.0.21=answer/DCW"});
    const RunResult run = ::Run({tool, "win.fault.test", "20"});
    EXPECT_EQ(run.out, Lines(20, ") \\\\DCW\r\n"));
    EXPECT_LT(run.seconds, 5.0);
}

// The first target's A answer is too long for UDP and comes over TCP, whose connection the
// server then closes; the second target's answers, due later over UDP, must still count.
TEST_F(Faults, LookupsCutOffByAClosedStreamAreAskedAgain)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.closed.fault.test";
    std::string zone = srv + " SRV an " + srv + " SRV 0 100 389 first.closed.fault.test\n" +
                       srv + " SRV an " + srv + " SRV 1 100 389 second.closed.fault.test\n" +
                       "first.closed.fault.test A an first.closed.fault.test A 127.0.0.21\n"
                       "first.closed.fault.test AAAA lame\n"
                       "second.closed.fault.test A late 200\n"
                       "second.closed.fault.test A an second.closed.fault.test A 127.0.0.22\n"
                       "second.closed.fault.test AAAA late 200\n"
                       "second.closed.fault.test AAAA lame\n";
    for (int i = 1; i <= 30; ++i)
        zone += "first.closed.fault.test A ar pad" + std::to_string(i) + ".closed.fault.test A 192.0.2." +
                std::to_string(i) + "\n";
    ServeZone(zone);
    StartStandin({"127.0.0.21=silent", "127.0.0.22=answer/DC2"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const RunResult run = ::Run({tool, "closed.fault.test", "1"});
    EXPECT_EQ(run.out, "0) \\\\DC2\r\n");
    EXPECT_LT(run.seconds, 1.0);
}

// Identical records are one record (RFC 2181 5): each target, and each address, is pinged once.
TEST_F(Faults, IdenticalRecordsArePingedOnce)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    std::string zone;
    for (int i = 0; i < 14; ++i) {
        zone += srv + "duptarget.fault.test SRV an " + srv + "duptarget.fault.test SRV 0 100 389 silent.duptarget.fault.test\n";
        zone += srv + "dupaddress.fault.test SRV ar dc.dupaddress.fault.test A 127.0.0.21\n";
    }
    zone += srv + "duptarget.fault.test SRV an " + srv + "duptarget.fault.test SRV 1 100 389 pdc.duptarget.fault.test\n" +
            srv + "duptarget.fault.test SRV ar silent.duptarget.fault.test A 127.0.0.21\n" +
            srv + "duptarget.fault.test SRV ar pdc.duptarget.fault.test A 127.0.0.22\n" +
            srv + "dupaddress.fault.test SRV an " + srv + "dupaddress.fault.test SRV 0 100 389 dc.dupaddress.fault.test\n" +
            srv + "dupaddress.fault.test SRV ar dc.dupaddress.fault.test A 127.0.0.22\n";
    ServeZone(zone);
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const std::string log = "/tmp/brelvix-standin-" + std::to_string(getpid()) + ".log";
    for (const std::string domain : {"duptarget.fault.test", "dupaddress.fault.test"}) {
        std::remove(log.c_str());
        StartStandin({"--log-senders", log, "127.0.0.21=silent", "127.0.0.22=answer/DCP"});
        const RunResult run = ::Run({tool, domain, "1"});
        EXPECT_EQ(run.out, "0) \\\\DCP\r\n") << domain;
        EXPECT_LT(run.seconds, 1.0) << domain;
        EXPECT_EQ(PingedAddresses(log), "127.0.0.21\n127.0.0.22\n") << domain << "\n" << LogText(log);
        standins_.pop_back();
    }
    std::remove(log.c_str());
}

// A flat name is looked up under its own name, then under each search domain, then by the
// NetBIOS name service, which gets its own window whatever DNS took; the status is the most
// telling of the steps': found, else 2453 when a controller was pinged, else the DNS status
// of the name itself. A final dot makes a name absolute: it is a DNS name and nothing more.
TEST_F(Faults, FlatNamesGoThroughEveryStep)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    const std::string pdcUnderCorpTest = PdcZone("corp.test", "dc.corp.test", "127.0.0.21");
    const std::string quickResolver = "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n";
    const struct {
        const char* what;
        std::string zone;
        std::string resolver;
        std::string winsServers;
        std::vector<std::string> nameServers;
        std::vector<std::string> controllers;
        std::string domain;
        std::string out;
        double atMostSeconds;
    } cases[] = {
        // The search domain's query runs its whole 10 s (the defaults), then the name service.
        {"the name service after a search domain that never answers", srv + "corp.test SRV silent\n",
         "nameserver 127.0.0.26\nsearch corp.test\n", "127.0.0.27", {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.21"},
         {"127.0.0.21=answer/DCW/CORP"}, "CORP", "0) \\\\DCW\r\n", 10.7},
        // Its second datagram is due while the search domain's query waits out the bound.
        {"a controller of the name's own domain that lost the first ping, while a search domain goes unanswered",
         PdcZone("corp", "dc.corp", "127.0.0.21") + srv + "corp.test SRV silent\n",
         "nameserver 127.0.0.26\nsearch corp.test\n", "", {}, {"127.0.0.21=loses-first/DCL/CORP"}, "CORP",
         "0) \\\\DCL\r\n", 1.0},
        {"the search domains after the name's own query went unanswered", srv + "corp SRV silent\n" + pdcUnderCorpTest,
         quickResolver + "search corp.test\n", "", {}, {"127.0.0.21=answer/DCC/CORP"}, "CORP", "0) \\\\DCC\r\n", 1.5},
        {"a PDC of another NetBIOS domain under the search domain", pdcUnderCorpTest, quickResolver + "search corp.test\n",
         "", {}, {"127.0.0.21=answer/DCX/OTHER"}, "CORP", "0)Error: 2453\r\n", 1.0},
        {"a final dot", pdcUnderCorpTest, quickResolver + "search corp.test\n", "127.0.0.27",
         {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.22"}, {"127.0.0.21=answer/DCC/CORP", "127.0.0.22=answer/DCW/CORP"},
         "CORP.", "0)Error: 9003\r\n", 1.0},
        {"a WINS server's resend after its first reply came cut short", "", quickResolver, "127.0.0.27",
         {"127.0.0.27=nbns-cut-first:CORP#1b:127.0.0.21"}, {"127.0.0.21=answer/DCW/CORP"}, "CORP", "0) \\\\DCW\r\n",
         1.0},
        {"a second WINS server after the first gave another domain's PDC", "", quickResolver, "127.0.0.27 127.0.0.28",
         {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.21", "127.0.0.28=nbns-loses-first:CORP#1b:127.0.0.22"},
         {"127.0.0.21=answer/DCX/OTHER", "127.0.0.22=answer/DCW/CORP"}, "CORP", "0) \\\\DCW\r\n", 1.0},
        {"the name service when no nameserver line can be used", "", "nameserver 127.0.0.300\nnameserver fe80::1\n",
         "127.0.0.27", {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.21"}, {"127.0.0.21=answer/DCW/CORP"}, "CORP",
         "0) \\\\DCW\r\n", 0.5},
        {"and 1460 when it finds nothing either", "", "nameserver 127.0.0.300\n", "127.0.0.27",
         {"127.0.0.27=nbns-holds:OTHER#1b:127.0.0.21"}, {}, "CORP", "0)Error: 1460\r\n", 1.2},
    };
    for (const auto& c : cases) {
        ServeZone(c.zone);
        SetResolver(c.resolver);
        SetSambaConfig(c.winsServers.empty() ? "" : "[global]\n\twins server = " + c.winsServers + "\n");
        StartNameServers(c.nameServers);
        if (!c.controllers.empty())
            StartStandin(c.controllers);
        const RunResult run = ::Run({tool, c.domain, "1"});
        EXPECT_EQ(run.out, c.out) << c.what << ", after " << run.seconds << " s";
        EXPECT_LT(run.seconds, c.atMostSeconds) << c.what;
        standins_.clear();
    }
}

// A WINS server that refused the query (nothing listens there) is asked no more: one datagram
// reaches it, while the next server, which answers only the resend, gets two.
TEST_F(Faults, ARefusingWinsServerIsAskedOnce)
{
    ServeZone("");
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    SetSambaConfig("[global]\n\twins server = 127.0.0.28 127.0.0.27\n");
    const std::string log = "/tmp/brelvix-refused-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    StartStandin({"--port", "137", "--log", log, "127.0.0.28=refused", "127.0.0.27=nbns-loses-first:CORP#1b:127.0.0.21"});
    StartStandin({"127.0.0.21=answer/DCW/CORP"});
    const RunResult run = ::Run({tool, "CORP", "1"});
    EXPECT_EQ(run.out, "0) \\\\DCW\r\n") << run.err;
    std::multiset<std::string> asked;
    std::istringstream lines(LogText(log));
    for (std::string address; lines >> address;)
        asked.insert(address);
    EXPECT_EQ(asked.count("127.0.0.28"), 1u) << LogText(log);
    EXPECT_EQ(asked.count("127.0.0.27"), 2u) << LogText(log);
    std::remove(log.c_str());
}

// A WINS server that floods the query with answers, each of 10,000 new addresses, none of
// which answers a ping: the attempt still pings, and ends within its bound.
TEST_F(Faults, ANameServiceFloodKeepsTheBound)
{
    ServeZone("");
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    SetSambaConfig("[global]\n\twins server = 127.0.0.27\n");
    StartStandin({"--port", "137", "127.0.0.27=nbns-flood:CORP#1b"});
    const std::string log = "/tmp/brelvix-flood-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    StartStandin({"--log", log, "0.0.0.0=silent"});
    const RunResult run = ::Run({tool, "CORP", "1"});
    EXPECT_EQ(run.out, "0)Error: 2453\r\n") << "after " << run.seconds << " s";
    EXPECT_LT(run.seconds, 5.5);
    EXPECT_NE(LogText(log), "") << "no address was pinged";
    std::remove(log.c_str());
}

// An attempt that waits out its bound sleeps in poll: a wait that is due at once, over and
// over, would show as CPU time near the attempt's own length.
TEST_F(Faults, WaitingOutTheBoundIsNoSpin)
{
    const struct {
        const char* what;
        std::string zone;
        std::string winsServers;
        std::vector<std::string> nameServers;
        std::string domain;
        double atLeastSeconds;
    } cases[] = {
        {"a lone silent controller found by DNS", PdcZone("idle.test", "dc.idle.test", "127.0.0.21"), "", {},
         "idle.test", 5.0},
        // The third address comes from the third answer's turn, 0.8 s in: past the name
        // query's 0.75 s of listening.
        {"silent controllers found by NetBIOS, one pinged after the listening", "",
         "127.0.0.27 127.0.0.28 127.0.0.29",
         {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.21", "127.0.0.28=nbns-holds:CORP#1b:127.0.0.22",
          "127.0.0.29=nbns-holds:CORP#1b:127.0.0.23"},
         "CORP", 2.0},
    };
    for (const auto& c : cases) {
        ServeZone(c.zone);
        SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
        SetSambaConfig(c.winsServers.empty() ? "" : "[global]\n\twins server = " + c.winsServers + "\n");
        StartNameServers(c.nameServers);
        StartStandin({"0.0.0.0=silent"});
        const RunResult run = ::Run({tool, c.domain, "1"});
        EXPECT_EQ(run.out, "0)Error: 2453\r\n") << c.what;
        EXPECT_GE(run.seconds, c.atLeastSeconds) << c.what;
        EXPECT_LT(run.cpuSeconds, 0.15) << c.what << ": CPU time of a run of " << run.seconds << " s";
        standins_.clear();
    }
}

// No socket for a DNS server: the status says so, and blames no server. With four
// descriptors the first DNS socket takes the last one (the program's loader needs one too).
TEST_F(Faults, NoSocketForADnsServerGivesTooManyOpenFiles)
{
    // As below: UndefinedBehaviorSanitizer needs descriptors of its own.
    if (Env("BRELVIX_SANITIZED") == "1")
        GTEST_SKIP() << "the sanitizer runtime needs spare descriptors";
    std::string zone = PdcZone("long.fault.test", "dc.long.fault.test", "127.0.0.21");
    for (int i = 1; i <= 30; ++i)  // too long for UDP: the answer comes over TCP
        zone += "_ldap._tcp.pdc._msdcs.long.fault.test SRV ar pad" + std::to_string(i) + ".long.fault.test A 192.0.2." +
                std::to_string(i) + "\n";
    ServeZone(zone);
    StartStandin({"--port", "53", "127.0.0.23=dns-silent"});
    const struct {
        const char* what;
        std::string resolver;
        double atMostSeconds;
    } cases[] = {
        {"none for the second server, the first silent",
         "nameserver 127.0.0.23\nnameserver 127.0.0.26\noptions timeout:1 attempts:1\n", 1.5},
        {"none for TCP, after an answer cut short over UDP", "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n",
         0.5},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver);
        const RunResult run =
            ::Run({"/bin/sh", "-c", "ulimit -n 4 && exec \"$0\" \"$@\"", tool, "long.fault.test", "1"});
        EXPECT_EQ(run.out, "0)Error: 4\r\n") << c.what << ": " << run.err;
        EXPECT_LT(run.seconds, c.atMostSeconds) << c.what;
    }
}

// No socket for a ping: the status says so, and blames no controller.
TEST_F(Faults, NoSocketForAPingGivesTooManyOpenFiles)
{
    // UndefinedBehaviorSanitizer checks a vtable pointer through a pipe of its own: with one
    // descriptor to spare it reports every virtual call as bad.
    if (Env("BRELVIX_SANITIZED") == "1")
        GTEST_SKIP() << "the sanitizer runtime needs two spare descriptors";
    OneDc("fds4", "answer/DCF");
    const RunResult run = ::Run({"/bin/sh", "-c", "ulimit -n 4 && exec \"$0\" \"$@\"", tool, "fds4.fault.test", "1"});
    EXPECT_EQ(run.out, "0)Error: 4\r\n") << run.err;
    EXPECT_LT(run.seconds, 1.0);
}

// "" on this computer's own configuration: smb.conf (and what it includes), sssd.conf and its
// conf.d, each domain with a PDC of its own, and the search list's last.
class OwnDomain : public Faults {
protected:
    void SetUp() override
    {
        Faults::SetUp();
        if (Env("BRELVIX_TEST_SAMBA_DIR").empty() || Env("BRELVIX_TEST_SSSD_DIR").empty())
            GTEST_SKIP() << "testnet.sh gave no /etc/samba or /etc/sssd of the test's own";
        ServeZone(PdcZone("corp.test", "dc.corp.test", "127.0.0.21") +
                  PdcZone("lab.test", "dc.lab.test", "127.0.0.22") +
                  PdcZone("search.test", "dc.search.test", "127.0.0.23") +
                  PdcZone("corp", "dc.corp", "127.0.0.24"));
        StartStandin({"127.0.0.21=answer/DCC", "127.0.0.22=answer/DCS", "127.0.0.23=answer/DCL",
                      "127.0.0.24=answer/DCW/CORP"});
        SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\nsearch search.test\n");
    }

    void TearDown() override
    {
        SetSambaConfig("");
        SetSssdConfig("");
        ClearOwnConfigFiles();
        Faults::TearDown();
    }

    // Runs "" twice, expecting the controller named each time, promptly.
    void ExpectController(const std::string& name, const std::string& what)
    {
        const RunResult run = ::Run({tool, "", "2"});
        EXPECT_EQ(run.out, Lines(2, ") \\\\" + name + "\r\n")) << what;
        EXPECT_LT(run.seconds, 1.5) << what;
    }

    // smb.conf, sssd.conf and /etc/samba/member.conf, and the controller "" should find.
    struct Case {
        const char* what;
        std::string smbConf;
        std::string sssdConf;
        std::string memberConf;
        const char* controller;
    };

    void ExpectControllers(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            SetSambaConfig(c.smbConf);
            SetSssdConfig(c.sssdConf);
            ASSERT_TRUE(SetSambaFile("member.conf", c.memberConf));
            ExpectController(c.controller, c.what);
        }
    }
};

const std::string sambaMember = "[global]\n\tworkgroup = CORP\n\tsecurity = ads\n\trealm = CORP.TEST\n";
const std::string sssdMember = "[sssd]\ndomains = lab.test\nservices = nss, pam\n"
                               "[domain/lab.test]\nid_provider = ad\nad_domain = lab.test\n";

// With `config backend = registry`, Samba drops what it read for the registry's configuration,
// which is not read here: SSSD's membership decides, else the search list.
TEST_F(OwnDomain, TheRegistryBackendHandsOverToSssd)
{
    ExpectControllers({
        {"a Samba member", sambaMember, sssdMember, "", "DCC"},
        {"the registry backend, then SSSD", sambaMember + "\tconfig backend = registry\n", sssdMember, "", "DCS"},
        {"the registry backend, no SSSD", sambaMember + "\tconfig backend = registry\n", "", "", "DCL"},
        {"the registry's globals included", sambaMember + "\tinclude = registry\n", sssdMember, "", "DCS"},
    });
}

// A domain controller's own domain is its domain: an AD DC's realm, a classic DC's workgroup.
TEST_F(OwnDomain, ADomainControllerIsInItsOwnDomain)
{
    ExpectControllers({
        {"an AD DC", "[global]\n\tserver role = active directory domain controller\n\trealm = CORP.TEST\n"
                     "\tworkgroup = CORP\n", "", "", "DCC"},
        {"a classic PDC", "[global]\n\tserver role = classic primary domain controller\n\tworkgroup = CORP\n"
                          "\trealm = CORP.TEST\n", "", "", "DCW"},
        {"domain logons", "[global]\n\tsecurity = user\n\tdomain logons = yes\n\tworkgroup = CORP\n", "", "",
         "DCW"},
        {"a standalone server", "[global]\n\tserver role = standalone server\n\trealm = CORP.TEST\n", "", "",
         "DCL"},
        {"a role security contradicts", "[global]\n\tserver role = dc\n\tsecurity = domain\n"
                                        "\tworkgroup = CORP\n\trealm = lab.test\n", "", "", "DCW"},
    });
}

// What `realm join` may leave: sssd.conf holding [sssd] alone, the domain in conf.d.
TEST_F(OwnDomain, SssdSnippetsOfConfD)
{
    SetSssdConfig("[sssd]\nservices = nss, pam\n");
    ASSERT_TRUE(SetSssdSnippet("10-ad.conf", sssdMember));
    ExpectController("DCS", "a snippet");
    // Later snippets (in the byte order of their names) win.
    ASSERT_TRUE(SetSssdSnippet("20-corp.conf", "[sssd]\ndomains = corp.test\n[domain/corp.test]\nid_provider = ad\n"));
    ExpectController("DCC", "a later snippet");
    ASSERT_TRUE(SetSssdSnippet("3-ldap.conf", "[domain/corp.test]\nid_provider = ldap\n"));
    ExpectController("DCL", "a later snippet turning the domain off");
    ClearOwnConfigFiles();

    // Files SSSD passes over.
    const struct {
        const char* what;
        std::string name;
        mode_t mode;
    } refused[] = {
        {"a hidden file", ".10-ad.conf", 0600},
        {"a name not ending in .conf", "10-ad.conf.bak", 0600},
        {"a file others may read", "10-ad.conf", 0644},
        {"a file its group may read", "10-ad.conf", 0640},
    };
    for (const auto& c : refused) {
        ASSERT_TRUE(SetSssdSnippet(c.name, sssdMember, c.mode));
        ExpectController("DCL", c.what);
        ClearOwnConfigFiles();
    }
    ASSERT_TRUE(SetSssdSnippet("10-ad.conf", sssdMember));
    if (chown(SssdSnippetPath("10-ad.conf").c_str(), 1000, 0) == 0)  // not in a user namespace
        ExpectController("DCL", "a file root does not own");
    ClearOwnConfigFiles();
    ASSERT_TRUE(std::filesystem::create_directory(SssdSnippetPath("20-folder.conf")));
    ASSERT_TRUE(SetSssdSnippet("10-ad.conf", sssdMember));
    ExpectController("DCS", "beside a folder");
}

// What SSSD itself makes of the sssd.conf in place (tests/env/sssd_domains.sh): the domains it
// runs, in its order, and the first AD domain among them; none for both when it refuses the file
// or runs no domain. Unknown when SSSD's tools cannot run here.
struct SssdReading {
    bool known = false;
    bool refused = false;  // SSSD does not start: it refuses the file, or runs no domain
    std::string err;
    std::vector<std::string> domains;
    std::optional<std::string> adDomain;
};

SssdReading ReadAsSssdDoes()
{
    const RunResult run = ::Run({Env("BRELVIX_SSSD_DOMAINS")});
    SssdReading reading;
    reading.err = run.err;
    reading.known = run.status == 0;
    EXPECT_TRUE(run.status == 0 || run.status == 77) << "sssd_domains.sh: " << run.err;
    std::istringstream lines(run.out);
    std::string name, provider, adDomain;
    while (lines >> name >> provider >> adDomain) {
        if (name == "refused:") {
            reading.refused = true;
            break;
        }
        reading.domains.push_back(name);
        if (provider == "ad" && !reading.adDomain)
            reading.adDomain = adDomain == "-" ? name : adDomain;
    }
    return reading;
}

// "" takes the first AD domain of the domains SSSD runs: those of `[sssd] domains` less the
// ones `enabled` turns off, then the ones it turns on, in SSSD's order. Each row of the table is
// held against SSSD's own reading of the same file, and the tool finds that domain's PDC.
TEST_F(OwnDomain, SssdsDomainsAsSssdItselfRunsThem)
{
    std::string unknown;
    for (const SssdDomainRow& row : SssdDomainRows()) {
        SetSssdConfig(row.sssdConf);
        const std::optional<std::string>& domain = row.adDomain;
        const auto is = [&](const char* name) { return domain && strcasecmp(domain->c_str(), name) == 0; };
        ExpectController(is("corp.test") ? "DCC" : is("lab.test") ? "DCS" : "DCL", row.what);

        const SssdReading sssd = ReadAsSssdDoes();
        if (!sssd.known) {
            unknown = sssd.err;
            continue;
        }
        EXPECT_EQ(sssd.refused, !row.domains || row.domains->empty()) << row.what << ": " << sssd.err;
        EXPECT_EQ(sssd.domains, row.domains.value_or(std::vector<std::string>{})) << row.what;
        EXPECT_EQ(sssd.adDomain, row.adDomain) << row.what;
    }
    if (!unknown.empty())
        GTEST_SKIP() << "the rows held against the table alone: " << unknown;
}

// The modes and owners SSSD reads sssd.conf and a snippet with, each held against SSSD's own
// reading of the same files (an owner not root only where chown may give it).
TEST_F(OwnDomain, SssdsFilesAsSssdItselfReadsThem)
{
    const std::string labByList = "[sssd]\ndomains = lab.test\n[domain/lab.test]\nid_provider = ad\n";
    std::string unknown;
    for (const bool snippet : {false, true}) {
        for (const SssdFileRow& row : SssdFileRows()) {
            std::ostringstream what;
            what << (snippet ? "a snippet " : "sssd.conf ") << std::oct << row.mode << std::dec << " " << row.owner
                 << ":" << row.group;
            ClearOwnConfigFiles();
            SetSssdConfig(snippet ? "[sssd]\nservices = nss\n" : labByList);
            ASSERT_EQ(chown(Env("BRELVIX_TEST_SSSD_CONF").c_str(), 0, 0), 0);  // as the row before may leave it
            const std::string path = snippet ? SssdSnippetPath("10-ad.conf") : Env("BRELVIX_TEST_SSSD_CONF");
            if (snippet) {
                ASSERT_TRUE(SetSssdSnippet("10-ad.conf", labByList));
            }
            ASSERT_EQ(chmod(path.c_str(), row.mode), 0) << what.str();
            if (chown(path.c_str(), row.owner, row.group) != 0) {
                continue;  // in a user namespace
            }
            ExpectController(row.read ? "DCS" : "DCL", what.str());

            const SssdReading sssd = ReadAsSssdDoes();
            if (!sssd.known) {
                unknown = sssd.err;
                continue;
            }
            EXPECT_EQ(sssd.refused, !row.read) << what.str() << ": " << sssd.err;
            EXPECT_EQ(sssd.domains, row.read ? std::vector<std::string>{"lab.test"} : std::vector<std::string>{})
                << what.str();
        }
    }
    EXPECT_EQ(chown(Env("BRELVIX_TEST_SSSD_CONF").c_str(), 0, 0), 0);
    if (!unknown.empty())
        GTEST_SKIP() << "the rows held against the table alone: " << unknown;
}

// smb.conf's include takes the included file's lines in its place: the membership, and the
// WINS server a flat name is asked of.
TEST_F(OwnDomain, SmbConfIncludes)
{
    ASSERT_TRUE(SetSambaFile("%m.conf", "[global]\n\tsecurity = ads\n\trealm = CORP.TEST\n"));
    ExpectControllers({
        {"the membership in the included file", "[global]\n\tinclude = /etc/samba/member.conf\n", "",
         "[global]\n\tsecurity = ads\n\trealm = CORP.TEST\n", "DCC"},
        {"a share's section, then [global] in the included file",
         "[homes]\n\tinclude = /etc/samba/member.conf\n\trealm = lab.test\n", "",
         "[global]\n\tsecurity = ads\n\trealm = CORP.TEST\n", "DCS"},
        {"a file that includes itself", "[global]\n\tinclude = /etc/samba/member.conf\n", "",
         "\tsecurity = ads\n\trealm = CORP.TEST\n\tinclude = /etc/samba/member.conf\n", "DCL"},
        {"a path with a substitution", "[global]\n\tinclude = /etc/samba/%m.conf\n", "", "", "DCL"},
        {"no such file", "[global]\n\tsecurity = ads\n\tinclude = /etc/samba/none.conf\n\trealm = CORP.TEST\n",
         "", "", "DCC"},
    });

    // A flat name of no DNS domain, asked of the WINS server of the included file.
    ServeZone("", "127.0.0.28");
    SetResolver("nameserver 127.0.0.28\noptions timeout:1 attempts:1\n");
    StartStandin({"--port", "137", "127.0.0.27=nbns-holds:CORP#1b:127.0.0.25"});
    StartStandin({"127.0.0.25=answer/DCN/CORP"});
    SetSambaConfig("[global]\n\tinclude = /etc/samba/member.conf\n");
    ASSERT_TRUE(SetSambaFile("member.conf", "\twins server = 127.0.0.27\n"));
    const RunResult run = ::Run({tool, "CORP", "1"});
    EXPECT_EQ(run.out, "0) \\\\DCN\r\n");
    EXPECT_LT(run.seconds, 1.5);
}

}  // namespace

// BRELVIX_TRACE: the events of an attempt, in order, each on a line of its own.
namespace {

struct TraceEvent {
    std::string name;
    std::vector<std::string> fields;  // "key=value", as written
};

// The trace's lines as events, an attempt's or the run's; a line not in the trace's form fails
// the test.
std::vector<TraceEvent> ReadTrace(const std::string& path)
{
    EXPECT_EQ(LogfmtFaults(path), "");
    std::vector<TraceEvent> events;
    std::ifstream file(path);
    const std::regex form(
        R"(\[[0-9]+\] [0-9]+\.[0-9]{6} (?:attempt [0-9]+|run) \+[0-9]+\.[0-9]{3} ms ([a-z-]+)((?: [a-z][a-z0-9-]*=[!-~]*)*))");
    for (std::string line; std::getline(file, line);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, form)) << line;
        if (match.empty())
            continue;
        TraceEvent event{match[1], {}};
        std::istringstream fields(match[2]);
        for (std::string field; fields >> field;)
            event.fields.push_back(field);
        events.push_back(event);
    }
    return events;
}

// Expected: "EVENT key=value ...", found in this order (other events may come between),
// each with at least these fields. Empty when all were found, else the first missing.
std::string MissingEvent(const std::vector<TraceEvent>& events, const std::vector<std::string>& expected)
{
    std::size_t at = 0;
    for (const std::string& wanted : expected) {
        std::istringstream words(wanted);
        std::string name;
        words >> name;
        std::vector<std::string> fields;
        for (std::string field; words >> field;)
            fields.push_back(field);
        bool found = false;
        for (; at < events.size() && !found; ++at)
            found = events[at].name == name && std::all_of(fields.begin(), fields.end(), [&](const std::string& f) {
                        return std::find(events[at].fields.begin(), events[at].fields.end(), f) !=
                               events[at].fields.end();
                    });
        if (!found)
            return wanted;
    }
    return "";
}

TEST_F(Faults, TheTraceTellsEveryStepInOrder)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    // Targets a.DOMAIN (127.0.0.21) and b.DOMAIN (127.0.0.22), at priorities 0 and 1.
    const auto TwoTargets = [&](const std::string& domain) {
        return srv + domain + " SRV an " + srv + domain + " SRV 0 100 389 a." + domain + "\n" + srv + domain +
               " SRV an " + srv + domain + " SRV 1 100 389 b." + domain + "\n" + srv + domain + " SRV ar a." +
               domain + " A 127.0.0.21\n" + srv + domain + " SRV ar b." + domain + " A 127.0.0.22\n";
    };
    const std::string quickResolver = "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n";
    const std::string member = "member.fault.test";
    const std::string sssdMember = "[sssd]\ndomains = " + member + "\n[domain/" + member +
                                   "]\nid_provider = ad\nldap_default_authtok = Bind7Password\n";
    const struct {
        const char* what;
        std::string zone;  // at 127.0.0.26
        std::string smbConf, sssdConf;
        std::vector<std::string> nameServers;
        std::vector<std::string> controllers;
        std::string domain;
        std::vector<std::string> events;
        std::vector<std::string> absent = {};  // events nowhere in the trace
    } cases[] = {
        {"found over DNS", PdcZone("one.test", "dc.one.test", "127.0.0.21"), "", "", {}, {"127.0.0.21=answer/DCO"},
         "one.test",
         {"question domain=one.test", "resolver servers=127.0.0.26 timeout=1 attempts=1 use-vc=no",
          "step by=dns domain=one.test", "dns-query name=" + srv + "one.test type=SRV",
          "dns-answer name=" + srv + "one.test type=SRV outcome=answered",
          "srv-target order=0 name=dc.one.test port=389 priority=0 weight=100",
          "dns-query name=dc.one.test type=A", "dns-answer name=dc.one.test type=A outcome=answered addresses=127.0.0.21",
          "ping-sent address=127.0.0.21 domain=one.test datagram=1",
          "ping-reply address=127.0.0.21 verdict=accepted name=DCO domain=one.test",
          "end status=0 controller=DCO step=dns:one.test"},
         {"ping-unanswered", "ping-refused", "ping-turn-over", "ping-not-sent"}},
        {"the first server silent, the second answering",
         TwoTargets("two.test"),
         "", "", {}, {"127.0.0.21=silent", "127.0.0.22=answer/DCB"}, "two.test",
         {"srv-target order=0 name=a.two.test priority=0", "srv-target order=1 name=b.two.test priority=1",
          "ping-sent address=127.0.0.21 datagram=1", "ping-turn-over address=127.0.0.21 datagrams=1",
          "ping-sent address=127.0.0.22 datagram=1", "ping-reply address=127.0.0.22 verdict=accepted name=DCB",
          "ping-unanswered address=127.0.0.21", "end status=0 controller=DCB"},
         {"ping-unanswered address=127.0.0.22"}},
        {"another domain's DC before the PDC",
         TwoTargets("dom.test"),
         "", "", {}, {"127.0.0.21=other-domain/DCX", "127.0.0.22=answer/DCP"}, "dom.test",
         {"ping-sent address=127.0.0.21", "ping-reply address=127.0.0.21 verdict=other-domain domain=other.example",
          "ping-sent address=127.0.0.22", "ping-reply address=127.0.0.22 verdict=accepted name=DCP",
          "end status=0 controller=DCP"},
         {"end fates=other-domain@127.0.0.21"}},  // a found attempt tells no fates
        {"a refusing controller and another domain's: each fate on the end line",
         TwoTargets("ref.test"), "", "", {}, {"127.0.0.22=other-domain/DCX"}, "ref.test",
         {"ping-sent address=127.0.0.21 target=a.ref.test domain=ref.test datagram=1",
          "ping-refused address=127.0.0.21 error=ECONNREFUSED datagrams=1",
          "ping-sent address=127.0.0.22 target=b.ref.test",
          "ping-reply address=127.0.0.22 verdict=other-domain why=other-dns-domain name=DCX",
          "end status=2453 status-name=NERR_DCNotFound outcome=no-pdc-answered "
          "fates=refused:ECONNREFUSED@127.0.0.21,other-domain@127.0.0.22",
          "run-controller address=127.0.0.21 sent=1 replies=0 refused=1",
          "run-controller address=127.0.0.22 sent=1 replies=1 refused=0"},
         {"ping-unanswered"}},
        {"a flat name found by WINS after DNS", "", "[global]\n\twins server = 127.0.0.27\n", "",
         {"127.0.0.27=nbns-holds:CORP#1b:127.0.0.21"}, {"127.0.0.21=answer/DCW/CORP"}, "CORP",
         {"question domain=CORP", "step by=dns domain=CORP", "dns-query name=" + srv + "CORP type=SRV",
          "dns-answer outcome=name-error", "step by=netbios netbios-domain=CORP", "nbns-ask wins=127.0.0.27",
          "nbns-round n=1 to=127.0.0.27", "nbns-answer from=127.0.0.27 addresses=127.0.0.21", "ping-sent address=127.0.0.21 netbios-domain=CORP",
          "ping-reply address=127.0.0.21 verdict=accepted name=DCW",
          "end status=0 controller=DCW step=netbios:CORP"}},
        {"\"\" from an smb.conf membership", PdcZone(member, "dc." + member, "127.0.0.21"),
         "[global]\n\tsecurity = ads\n\trealm = " + member + "\n\tworkgroup = MEMBER\n", "", {},
         {"127.0.0.21=answer/DCM"}, "",
         {"question own-domain=yes", "membership-source file=/etc/samba/smb.conf section=global parameter=realm value=" + member,
          "membership-source file=/etc/sssd/sssd.conf value=",
          "own-domain file=/etc/samba/smb.conf section=global parameter=realm value=" + member,
          "step by=dns domain=" + member, "end status=0 controller=DCM"}},
        {"\"\" from an sssd.conf membership", PdcZone(member, "dc." + member, "127.0.0.21"), "", sssdMember, {},
         {"127.0.0.21=answer/DCS"}, "",
         {"question own-domain=yes", "membership-source file=/etc/samba/smb.conf value=",
          "membership-source file=/etc/sssd/sssd.conf section=sssd parameter=domains value=" + member,
          "own-domain file=/etc/sssd/sssd.conf section=sssd parameter=domains value=" + member,
          "step by=dns domain=" + member, "end status=0 controller=DCS"}},
        {"\"\" from a stale smb.conf realm, sssd.conf naming another by its ad_domain",
         PdcZone("stale.test", "dc.stale.test", "127.0.0.21"),
         "[global]\n\tsecurity = ads\n\trealm = stale.test\n",
         "[sssd]\ndomains = LAB\n[domain/LAB]\nid_provider = ad\nad_domain = " + member + "\n", {},
         {"127.0.0.21=answer/DCT"}, "",
         {"membership-source file=/etc/samba/smb.conf section=global parameter=realm value=stale.test",
          "membership-source file=/etc/sssd/sssd.conf section=domain/LAB parameter=ad_domain value=" + member,
          "own-domain file=/etc/samba/smb.conf parameter=realm value=stale.test", "step by=dns domain=stale.test",
          "end status=0 controller=DCT"}},
        {"names holding a line break, an escape and a byte that is no UTF-8",
         PdcZone("esc.test", "dc\x1b\xff.esc.test", "127.0.0.21"), "", "", {}, {"127.0.0.21=escape-names"},
         "esc.test",
         {"srv-target order=0 name=dc\\x1B\\xFF.esc.test", "dns-query name=dc\\x1B\\xFF.esc.test type=A",
          "ping-reply address=127.0.0.21 verdict=not-the-pdc name=DC\\x0A\\x1B[2J\\xFF", "end status=2453"}},
        {"an AAAA lookup still waiting when its target's A found the PDC",
         srv + "cut.test SRV an " + srv + "cut.test SRV 0 100 389 dc.cut.test\ndc.cut.test A an dc.cut.test A 127.0.0.21\n"
                                          "dc.cut.test AAAA silent\n",
         "", "", {}, {"127.0.0.21=answer/DCC"}, "cut.test",
         {"dns-answer name=dc.cut.test type=A outcome=answered addresses=127.0.0.21",
          "ping-reply address=127.0.0.21 verdict=accepted", "dns-wait-cut name=dc.cut.test type=AAAA",
          "dns-answer name=dc.cut.test type=AAAA outcome=cut-at-bound", "end status=0 controller=DCC"}},
        {"a domain argument holding a line break and an escape", "", "", "", {}, {}, "a\nb\x1b\xc3\xa9.test",
         {"question domain=a\\x0Ab\\x1B\\xC3\\xA9.test", "end status=123 outcome=invalid-name"}},
    };
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    for (const auto& c : cases) {
        ServeZone(c.zone);
        SetResolver(quickResolver);
        SetSambaConfig(c.smbConf);
        SetSssdConfig(c.sssdConf);
        StartNameServers(c.nameServers);
        if (!c.controllers.empty())
            StartStandin(c.controllers);
        std::remove(path.c_str());
        ::Run({tool, c.domain, "1"}, {{"BRELVIX_TRACE=" + path}});
        const std::string text = LogText(path);
        const std::vector<TraceEvent> events = ReadTrace(path);
        EXPECT_EQ(MissingEvent(events, c.events), "") << c.what << ":\n" << text;
        for (const std::string& absent : c.absent)
            EXPECT_NE(MissingEvent(events, {absent}), "") << c.what << ": " << absent << " is there:\n" << text;
        EXPECT_EQ(text.find("Bind7Password"), std::string::npos) << c.what;
        EXPECT_EQ(text.find_first_of("\x1b\xff"), std::string::npos) << c.what;
        standins_.clear();
    }
    std::remove(path.c_str());
}

// The SSSD file whose setting decided, sssd.conf or a snippet, and each refusal SSSD would make:
// a file it may not read or cannot parse (told once), domains it would not start on.
TEST_F(OwnDomain, TheTraceTellsWhichSssdFileDecidedAndWhatSssdRefuses)
{
    const std::string snippet = "/etc/sssd/conf.d/10-ad.conf";
    const std::string labByList = "[sssd]\ndomains = lab.test\n[domain/lab.test]\nid_provider = ad\n";
    const std::string search = "own-domain file=/etc/resolv.conf parameter=search value=search.test";
    const struct {
        const char* what;
        std::string sssdConf;
        mode_t sssdConfMode;
        std::string snippetText;  // of 10-ad.conf, none when empty
        mode_t snippetMode;
        std::vector<std::string> events;
        std::string toldOnce = "";  // the path of the one config-file event there must be
    } cases[] = {
        {"the list in a snippet", "[sssd]\nservices = nss\n", 0600, labByList, 0600,
         {"membership-source file=" + snippet + " section=sssd parameter=domains value=lab.test",
          "own-domain file=" + snippet + " section=sssd parameter=domains value=lab.test"}},
        {"the list in sssd.conf, the section in a snippet", "[sssd]\ndomains = lab.test\n", 0600,
         "[domain/lab.test]\nid_provider = ad\n", 0600,
         {"membership-source file=/etc/sssd/sssd.conf section=sssd parameter=domains value=lab.test",
          "own-domain file=/etc/sssd/sssd.conf section=sssd parameter=domains value=lab.test"}},
        {"ad_domain in a snippet", labByList, 0600, "[domain/lab.test]\nad_domain = corp.test\n", 0600,
         {"membership-source file=" + snippet + " section=domain/lab.test parameter=ad_domain value=corp.test",
          "own-domain file=" + snippet + " section=domain/lab.test parameter=ad_domain value=corp.test"}},
        {"an unlisted domain enabled turns on", "[domain/lab.test]\nid_provider = ad\nenabled = true\n", 0600, "", 0,
         {"membership-source file=/etc/sssd/sssd.conf section=domain/lab.test parameter=enabled value=lab.test"}},
        {"a snippet others may read", "[sssd]\nservices = nss\n", 0600, labByList, 0604,
         {"config-file path=" + snippet + " passed-over=sssd-may-not-read",
          "membership-source file=/etc/sssd/sssd.conf value=", search},
         snippet},
        {"a snippet SSSD cannot parse", "[sssd]\nservices = nss\n", 0600, labByList + "no equals sign\n", 0600,
         {"config-file path=" + snippet + " passed-over=sssd-refuses-text",
          "membership-source file=/etc/sssd/sssd.conf value=", search},
         snippet},
        {"an sssd.conf its group may read", labByList, 0640, "", 0,
         {"config-file path=/etc/sssd/sssd.conf passed-over=sssd-may-not-read",
          "membership-source file=/etc/sssd/sssd.conf value=", search},
         "/etc/sssd/sssd.conf"},
        {"an sssd.conf SSSD cannot parse", "[sssd\n" + labByList, 0600, "", 0,
         {"config-file path=/etc/sssd/sssd.conf passed-over=sssd-refuses-text",
          "membership-source file=/etc/sssd/sssd.conf value=", search},
         "/etc/sssd/sssd.conf"},
        {"an enabled SSSD refuses", labByList + "enabled = yes\n", 0600, "", 0,
         {"membership-source file=/etc/sssd/sssd.conf refused=enabled-value value=", search}},
        {"a domain named twice", "[sssd]\ndomains = lab.test, LAB.test\n[domain/lab.test]\nid_provider = ad\n", 0600, "", 0,
         {"membership-source file=/etc/sssd/sssd.conf refused=named-twice value=", search}},
    };
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    for (const auto& c : cases) {
        SetSssdConfig(c.sssdConf);
        ASSERT_EQ(chmod(Env("BRELVIX_TEST_SSSD_CONF").c_str(), c.sssdConfMode), 0);
        ClearOwnConfigFiles();
        if (!c.snippetText.empty()) {
            ASSERT_TRUE(SetSssdSnippet("10-ad.conf", c.snippetText, c.snippetMode));
        }
        std::remove(path.c_str());
        ::Run({tool, "", "1"}, {{"BRELVIX_TRACE=" + path}});
        const std::string text = LogText(path);
        const std::vector<TraceEvent> events = ReadTrace(path);
        EXPECT_EQ(MissingEvent(events, c.events), "") << c.what << ":\n" << text;
        const auto told = std::count_if(events.begin(), events.end(), [&](const TraceEvent& event) {
            return event.name == "config-file" && std::find(event.fields.begin(), event.fields.end(),
                                                            "path=" + c.toldOnce) != event.fields.end();
        });
        EXPECT_EQ(told, c.toldOnce.empty() ? 0 : 1) << c.what << ":\n" << text;
        const bool refused = std::any_of(events.begin(), events.end(), [](const TraceEvent& event) {
            return event.name == "membership-source" && std::any_of(event.fields.begin(), event.fields.end(),
                               [](const std::string& field) { return field.rfind("refused=", 0) == 0; });
        });
        EXPECT_EQ(refused, c.events.front().find("refused=") != std::string::npos) << c.what << ":\n" << text;
    }
    std::remove(path.c_str());
}

// The DNS messages themselves, as the socket hooks saw them: each one sent, with its server
// and transport; each dropped, with why; each response handed on; a closed stream and the
// lookups asked again after it; and the search entries the steps leave out.
TEST_F(Faults, TheTraceTellsEachDnsMessage)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    const std::string longEntry(300, 'a');
    std::string closedZone = srv + "closed.test SRV an " + srv + "closed.test SRV 0 100 389 first.closed.test\n" + srv +
                             "closed.test SRV an " + srv + "closed.test SRV 1 100 389 second.closed.test\n"
                             "first.closed.test A an first.closed.test A 127.0.0.21\n"
                             "first.closed.test AAAA lame\n"
                             "second.closed.test A late 200\n"
                             "second.closed.test A an second.closed.test A 127.0.0.22\n"
                             "second.closed.test AAAA late 200\n"
                             "second.closed.test AAAA lame\n";
    for (int i = 1; i <= 30; ++i)
        closedZone += "first.closed.test A ar pad" + std::to_string(i) + ".closed.test A 192.0.2." + std::to_string(i) + "\n";
    const struct {
        const char* what;
        std::string resolver;
        std::string zone, zoneAddress, zoneMode;  // the scripted zone's server
        std::vector<std::string> otherDns;         // ADDRESS=MODE on port 53
        std::vector<std::string> controllers;
        std::string domain;
        std::vector<std::string> events;
    } cases[] = {
        {"an echoed query dropped", "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n",
         PdcZone("echo.test", "dc.echo.test", "127.0.0.21"), "127.0.0.26", "dns-zone-echo", {}, {"127.0.0.21=answer/DCE"},
         "echo.test",
         {"dns-query name=" + srv + "echo.test type=SRV", "dns-sent server=127.0.0.26 transport=udp",
          "dns-dropped server=127.0.0.26 why=not-a-response", "dns-response server=127.0.0.26 rcode=NOERROR tc=0 answers=1",
          "dns-answer name=" + srv + "echo.test type=SRV outcome=answered", "end status=0 controller=DCE"}},
        {"the first server silent and the second answering",
         "nameserver 127.0.0.26\nnameserver 127.0.0.28\noptions timeout:1 attempts:1\n",
         PdcZone("two.test", "dc.two.test", "127.0.0.21"), "127.0.0.28", "dns-zone", {"127.0.0.26=dns-silent"},
         {"127.0.0.21=answer/DCT"}, "two.test",
         {"resolver servers=127.0.0.26,127.0.0.28 rotate=no", "dns-sent server=127.0.0.26 transport=udp",
          "dns-sent server=127.0.0.28 transport=udp", "dns-response server=127.0.0.28 rcode=NOERROR answers=1",
          "dns-answer name=" + srv + "two.test type=SRV outcome=answered", "end status=0 controller=DCT"}},
        {"the first server behind a reject with admin-prohibited",
         "nameserver 127.0.0.26\nnameserver 127.0.0.28\noptions timeout:1 attempts:1\n",
         PdcZoneWithAddress("ban.test"), "127.0.0.28", "dns-zone", {"127.0.0.26=dns-prohibited"},
         {"127.0.0.21=answer/DCB"}, "ban.test",
         {"dns-sent server=127.0.0.26 transport=udp", "dns-refused server=127.0.0.26 error=EHOSTUNREACH",
          "dns-sent server=127.0.0.28 transport=udp", "dns-response server=127.0.0.28 rcode=NOERROR answers=1",
          "end status=0 controller=DCB", "run-dns-server server=127.0.0.26 sent=1 replies=0 refused=1",
          "run-dns-server server=127.0.0.28 sent=1 replies=1 refused=0"}},
        {"a 300-byte search entry passed over",
         "search " + longEntry + " corp.test\nnameserver 127.0.0.26\nnameserver bogus\noptions timeout:1 attempts:1\n",
         "", "127.0.0.26", "dns-zone", {}, {}, "CORP",
         {"resolver search=" + longEntry + ",corp.test", "nameserver-passed-over line=nameserver\\x20bogus why=no-address",
          "search-passed-over domain=" + longEntry + " why=not-a-domain-name", "step by=dns domain=CORP",
          "dns-response server=127.0.0.26 rcode=NXDOMAIN", "step by=dns domain=corp.test netbios-domain=CORP",
          "step by=netbios netbios-domain=CORP"}},
        {"a closed stream asked again", "nameserver 127.0.0.26\noptions timeout:1 attempts:1\n", closedZone,
         "127.0.0.26", "dns-zone", {}, {"127.0.0.21=silent", "127.0.0.22=answer/DC2"}, "closed.test",
         {"dns-response server=127.0.0.26 tc=1", "dns-sent server=127.0.0.26 transport=tcp",
          "dns-response server=127.0.0.26 tc=0", "dns-stream-closed server=127.0.0.26", "dns-asked-again",
          "end status=0 controller=DC2"}},
    };
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    for (const auto& c : cases) {
        ServeZone(c.zone, c.zoneAddress, c.zoneMode);
        for (const std::string& server : c.otherDns)
            StartStandin({"--port", "53", server});
        SetResolver(c.resolver);
        if (!c.controllers.empty())
            StartStandin(c.controllers);
        std::remove(path.c_str());
        ::Run({tool, c.domain, "1"}, {{"BRELVIX_TRACE=" + path}});
        EXPECT_EQ(MissingEvent(ReadTrace(path), c.events), "") << c.what << ":\n" << LogText(path);
        standins_.clear();
    }
    std::remove(path.c_str());
}

// The tool's own output is the same bytes whether the trace is off, on, or cannot be opened
// (one line on standard error, once per run, says why).
TEST_F(Faults, TheTraceLeavesTheOutputAsItIs)
{
    OneDc("same", "answer/DCS");
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    const std::vector<std::string> command = {tool, "same.fault.test", "3"};
    const RunResult off = ::Run(command);
    const RunResult on = ::Run(command, {{"BRELVIX_TRACE=" + path}});
    const RunResult empty = ::Run(command, {{"BRELVIX_TRACE="}});
    const RunResult missing = ::Run(command, {{"BRELVIX_TRACE=/nonexistent-folder/trace"}});
    EXPECT_EQ(off.out, Lines(3, ") \\\\DCS\r\n"));
    for (const RunResult* run : {&on, &empty, &missing}) {
        EXPECT_EQ(run->out, off.out);
        EXPECT_EQ(run->status, off.status);
    }
    // Every byte of standard error but the elapsed seconds, which count the calendar clock.
    std::string offErr, onErr, emptyErr, missingErr;
    ASSERT_TRUE(SplitAtElapsed(off, offErr));
    ASSERT_TRUE(SplitAtElapsed(on, onErr));
    ASSERT_TRUE(SplitAtElapsed(empty, emptyErr));
    ASSERT_TRUE(SplitAtElapsed(missing, missingErr));
    EXPECT_EQ(offErr, RunErrors(3, 3, 0));
    EXPECT_EQ(onErr, offErr);
    EXPECT_EQ(emptyErr, offErr);
    const std::string said = "brelvix: BRELVIX_TRACE: cannot open /nonexistent-folder/trace: No such file or directory\r\n";
    const std::size_t at = missingErr.find(said);
    ASSERT_NE(at, std::string::npos) << missing.err;
    missingErr.erase(at, said.size());
    EXPECT_EQ(missingErr, offErr);  // said once, and nothing else changed
    const std::vector<TraceEvent> events = ReadTrace(path);
    EXPECT_EQ(MissingEvent(events, {"run-start version=1.0.1 arguments=" + tool + ",same.fault.test,3 count=3",
                                    "question", "end status=0 status-name=NERR_Success", "question", "end status=0",
                                    "question", "end status=0", "run-summary attempts=3",
                                    "run-status status=0 status-name=NERR_Success attempts=3",
                                    "run-controller address=127.0.0.21 sent=3 replies=3 refused=0",
                                    "run-dns-server"}),
              "")
        << LogText(path);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Appended to, never truncated: the second run's attempts after the first's, each run
    // with its own start and summary.
    const auto attemptEvents = [&] {
        const std::vector<TraceEvent> all = ReadTrace(path);
        return std::count_if(all.begin(), all.end(), [](const TraceEvent& e) { return e.name.rfind("run-", 0) != 0; });
    };
    const auto firstRun = attemptEvents();
    ::Run({tool, "same.fault.test", "1"}, {{"BRELVIX_TRACE=" + path}});
    EXPECT_EQ(attemptEvents(), firstRun * 4 / 3);
    EXPECT_EQ(MissingEvent(ReadTrace(path), {"run-start count=3", "run-summary attempts=3", "run-start count=1",
                                            "question", "end status=0", "run-summary attempts=1"}),
              "");
    std::remove(path.c_str());
}

// The run's summary tells what its attempts' own end lines say: their count by status, and
// their times' least, median, 90th and 99th percentiles (nearest rank) and most.
TEST_F(Faults, TheTraceSummaryAgreesWithTheAttempts)
{
    OneDc("sum", "answer/DCS");
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    ::Run({tool, "sum.fault.test", "25"}, {{"BRELVIX_TRACE=" + path}});
    ::Run({tool, "nosuch.fault.test", "2", "quiet"}, {{"BRELVIX_TRACE=" + path}});
    const auto valueOf = [](const TraceEvent& event, const std::string& key) {
        for (const std::string& field : event.fields)
            if (field.rfind(key + "=", 0) == 0)
                return field.substr(key.size() + 1);
        return std::string();
    };
    std::vector<std::vector<double>> times(1);  // of each run's attempts, as their end lines give them
    std::vector<const TraceEvent*> summaries;
    const std::vector<TraceEvent> events = ReadTrace(path);
    for (const TraceEvent& event : events) {
        if (event.name == "end")
            times.back().push_back(std::stod(valueOf(event, "ms")));
        if (event.name == "run-summary") {
            summaries.push_back(&event);
            times.emplace_back();
        }
    }
    ASSERT_EQ(summaries.size(), 2u) << LogText(path);
    for (std::size_t run = 0; run < 2; ++run) {
        std::vector<double>& ms = times[run];
        ASSERT_EQ(ms.size(), run == 0 ? 25u : 2u);
        std::sort(ms.begin(), ms.end());
        const auto rank = [&](std::size_t percent) { return ms[(ms.size() * percent + 99) / 100 - 1]; };
        const TraceEvent& summary = *summaries[run];
        EXPECT_EQ(std::stoul(valueOf(summary, "attempts")), ms.size());
        EXPECT_DOUBLE_EQ(std::stod(valueOf(summary, "min")), ms.front());
        // The percentiles within 0.1 % (exact below 1.024 ms), the extremes exact.
        for (const auto& [key, percent] : {std::pair<const char*, std::size_t>{"median", 50}, {"p90", 90}, {"p99", 99}})
            EXPECT_NEAR(std::stod(valueOf(summary, key)), rank(percent), rank(percent) * 0.001) << key;
        EXPECT_DOUBLE_EQ(std::stod(valueOf(summary, "max")), ms.back());
    }
    // Each controller's and DNS server's line counts what its run's own events show of it.
    std::map<std::string, std::map<std::string, int>> counted;  // "address=..." or "server=...": event: count
    int controllers = 0, servers = 0;
    for (const TraceEvent& event : events) {
        if (event.name == "run-start")
            counted.clear();
        for (const char* key : {"address", "server"}) {
            const std::string subject = valueOf(event, key);
            if (!subject.empty() && event.name.rfind("run-", 0) != 0)
                ++counted[std::string(key) + "=" + subject][event.name];
        }
        const bool controller = event.name == "run-controller";
        if (!controller && event.name != "run-dns-server")
            continue;
        (controller ? controllers : servers) += 1;
        const std::string subject = controller ? "address=" + valueOf(event, "address") : "server=" + valueOf(event, "server");
        auto& seen = counted[subject];
        EXPECT_EQ(valueOf(event, "sent"), std::to_string(seen[controller ? "ping-sent" : "dns-sent"])) << subject;
        EXPECT_EQ(valueOf(event, "replies"), std::to_string(seen[controller ? "ping-reply" : "dns-response"])) << subject;
        EXPECT_FALSE(valueOf(event, "median-last").empty()) << subject;
    }
    EXPECT_EQ(controllers, 1);  // the second run pinged nobody
    EXPECT_EQ(servers, 2);
    EXPECT_EQ(MissingEvent(events, {"run-start count=25", "run-summary attempts=25",
                                    "run-status status=0 status-name=NERR_Success attempts=25",
                                    "run-controller address=127.0.0.21 sent=25 replies=25", "run-start count=2",
                                    "end status=9003 status-name=DNS_ERROR_RCODE_NAME_ERROR", "run-summary attempts=2",
                                    "run-status status=9003 status-name=DNS_ERROR_RCODE_NAME_ERROR attempts=2"}),
              "")
        << LogText(path);
    std::remove(path.c_str());
}

}  // namespace

// A configuration file passed over is told, with why, and the next source decides.
TEST_F(Faults, TheTraceTellsWhichFilesWerePassedOver)
{
    const std::string member = "member.fault.test";
    ServeZone(PdcZone(member, "dc." + member, "127.0.0.21"));
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");
    const std::string samba = Env("BRELVIX_TEST_SAMBA_DIR");
    ASSERT_FALSE(samba.empty());
    ASSERT_EQ(mkfifo((samba + "/pipe.conf").c_str(), 0644), 0);
    SetSambaConfig("[global]\n\tinclude = /etc/samba/nosuch.conf\n\tsecurity = ads\n\trealm = other.fault.test\n"
                   "\tinclude = /etc/samba/pipe.conf\n");
    SetSssdConfig("[sssd]\ndomains = " + member + "\n[domain/" + member + "]\nid_provider = ad\n");
    StartStandin({"127.0.0.21=answer/DCS"});
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    const RunResult run = ::Run({tool, "", "1"}, {{"BRELVIX_TRACE=" + path}});
    EXPECT_EQ(run.out, "0) \\\\DCS\r\n");
    EXPECT_EQ(MissingEvent(ReadTrace(path),
                           {"config-file path=/etc/samba/nosuch.conf passed-over=missing",
                            "config-file path=/etc/samba/pipe.conf passed-over=not-a-regular-file",
                            "own-domain file=/etc/sssd/sssd.conf value=" + member, "end status=0"}),
              "")
        << LogText(path);
    std::remove(path.c_str());
    ClearOwnConfigFiles();
}

// A FIFO that nobody reads is a trace that cannot be opened: said once, and the run goes on
// at once rather than waiting for a reader.
TEST_F(Faults, ATraceFifoWithoutAReaderHoldsNothingBack)
{
    OneDc("fifo", "answer/DCF");
    const std::string path = "/tmp/brelvix-trace-fifo-" + std::to_string(getpid());
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const RunResult run = ::Run({tool, "fifo.fault.test", "1"}, {{"BRELVIX_TRACE=" + path}});
    EXPECT_EQ(run.out, "0) \\\\DCF\r\n");
    EXPECT_NE(run.err.find("brelvix: BRELVIX_TRACE: cannot open " + path + ": No such device or address\r\n"),
              std::string::npos)
        << run.err;
    EXPECT_LT(run.seconds, 1.0);
    std::remove(path.c_str());
}

// BRELVIX_METRICS: the run's figures in Prometheus' text format, for node_exporter.
namespace {

// What promtool says of a metrics file: empty when `promtool check metrics` passes it.
std::string PromtoolProblems(const std::string& path)
{
    const RunResult check = ::Run({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", path});
    return check.status == 0 ? "" : "promtool status " + std::to_string(check.status) + ": " + check.out + check.err;
}

// A label value as the text format writes it.
std::string Quoted(const std::string& value)
{
    std::string quoted;
    for (const char c : value)
        quoted += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    return quoted;
}

// A series as Samples names it: `name{label="value",...}`, the labels in the order of their
// names.
std::string Series(const std::string& name, const std::map<std::string, std::string>& labels)
{
    std::string series = name;
    for (const auto& [label, value] : labels)
        series += (series.size() == name.size() ? "{" : ",") + label + "=\"" + Quoted(value) + "\"";
    return labels.empty() ? series : series + "}";
}

// The samples of a text in Prometheus' format, each as `name{label="value",...}` with its
// labels in the order of their names (as node_exporter serves them), to its value. A line
// that is neither a comment nor a sample fails the test.
std::map<std::string, double> Samples(const std::string& text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t at = line.find_first_of("{ ");
        const std::string name = line.substr(0, at);
        std::map<std::string, std::string> labels;
        if (at != std::string::npos && line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                const std::size_t equals = line.find("=\"", at);
                EXPECT_NE(equals, std::string::npos) << line;
                if (equals == std::string::npos)
                    break;
                std::string value;
                std::size_t end = equals + 2;
                for (; end < line.size() && line[end] != '"'; ++end)
                    value += line[end] == '\\' && end + 1 < line.size() ? (++end, line[end] == 'n' ? '\n' : line[end])
                                                                        : line[end];
                labels[line.substr(at, equals - at)] = value;
                at = end + 1;
                if (at < line.size() && line[at] == ',')
                    ++at;
            }
            ++at;
        }
        const std::string series = Series(name, labels);
        std::istringstream value(at < line.size() ? line.substr(at) : "");
        std::string number;
        EXPECT_TRUE(value >> number) << line;
        samples[series] = number == "+Inf" ? HUGE_VAL : std::strtod(number.c_str(), nullptr);
    }
    return samples;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A metrics file the tool wrote, which promtool must pass: its samples.
std::map<std::string, double> ReadMetrics(const std::string& path)
{
    EXPECT_EQ(PromtoolProblems(path), "") << ReadFile(path);
    return Samples(ReadFile(path));
}

std::string ValueOf(const TraceEvent& event, const std::string& key)
{
    for (const std::string& field : event.fields)
        if (field.rfind(key + "=", 0) == 0)
            return field.substr(key.size() + 1);
    return "";
}

// Where the brelvix series of a run's metrics (a file, or what node_exporter serves of it)
// disagree with the same run's trace: the attempts by status, their times as the end lines
// give them, and each controller's and DNS server's figures as the summary gives them; and
// any series of the run's domain that the trace does not account for. Empty when they agree.
std::string MetricsDisagreeWithTrace(const std::map<std::string, double>& samples,
                                     const std::vector<TraceEvent>& events, const std::string& domain)
{
    std::ostringstream disagree;
    const std::string of = "domain=\"" + Quoted(domain) + "\"";
    std::map<std::string, double> expected = {
        {"brelvix_attempts_total{" + of + ",status=\"0\",status_name=\"NERR_Success\"}", 0}};
    std::vector<double> ms;
    for (const TraceEvent& event : events) {
        if (event.name == "end")
            ms.push_back(std::stod(ValueOf(event, "ms")));
        if (event.name == "run-status")
            expected["brelvix_attempts_total{" + of + ",status=\"" + ValueOf(event, "status") + "\",status_name=\"" +
                     ValueOf(event, "status-name") + "\"}"] = std::stod(ValueOf(event, "attempts"));
        // Each figure of a run- line, its series, and the figures kept by errno or rcode
        // ("EPERM:3,...") a sample each.
        const auto figures = [&](const std::string& prefix, const std::map<std::string, std::string>& subject,
                                 std::initializer_list<std::pair<const char*, const char*>> keys,
                                 std::initializer_list<std::pair<const char*, const char*>> byCode) {
            std::map<std::string, std::string> labels = subject;
            labels["domain"] = domain;
            for (const auto& [key, series] : keys)
                expected[Series(prefix + series + "_total", labels)] = std::stod(ValueOf(event, key));
            for (const auto& [key, series] : byCode) {
                std::istringstream counts(ValueOf(event, key));
                for (std::string count; std::getline(counts, count, ',');) {
                    const std::size_t colon = count.rfind(':');
                    std::map<std::string, std::string> coded = labels;
                    coded[std::string(series).rfind("responses", 0) == 0 ? "rcode" : "error"] = count.substr(0, colon);
                    expected[Series(prefix + series + "_total", coded)] = std::stod(count.substr(colon + 1));
                }
            }
        };
        const std::map<std::string, std::string> address = {{"address", ValueOf(event, "address")}},
                                                 server = {{"server", ValueOf(event, "server")}};
        if (event.name == "run-controller")
            figures("brelvix_controller_", address,
                    {{"pings", "pings"}, {"no-socket", "no_socket"}, {"sent", "datagrams_sent"}, {"replies", "replies"},
                     {"ignored", "ignored_datagrams"}, {"attempts-answered", "attempts_answered"},
                     {"silent", "silent_pings"}, {"closed", "closed_pings"}},
                    {{"not-sent-errors", "datagrams_not_sent"}, {"refused-errors", "refusals"}});
        if (event.name == "run-dns-server")
            figures("brelvix_dns_server_", server,
                    {{"sent", "messages_sent"}, {"dropped", "dropped_messages"}, {"silent", "silent_tries"},
                     {"abandoned", "abandoned_tries"}},
                    {{"not-sent-errors", "messages_not_sent"}, {"refused-errors", "refusals"}, {"rcodes", "responses"}});
        if (event.name == "run-name-server")
            figures("brelvix_nbns_server_", server,
                    {{"queries", "queries"}, {"no-socket", "no_socket"}, {"sent", "datagrams_sent"},
                     {"replies", "replies"}, {"silent", "silent"}},
                    {{"not-sent-errors", "datagrams_not_sent"}, {"refused-errors", "refusals"}});
    }
    expected["brelvix_attempt_duration_seconds_count{" + of + "}"] = static_cast<double>(ms.size());
    for (const auto& [series, value] : expected) {
        const auto found = samples.find(series);
        if (found == samples.end())
            disagree << series << " missing (the trace: " << value << ")\n";
        else if (found->second != value)
            disagree << series << " " << found->second << ", the trace " << value << "\n";
    }
    // The sum to the microsecond of each end line, and each bucket the count of the end lines
    // at most its bound (within the precision of the times).
    double sum = 0;
    for (const double time : ms)
        sum += time / 1000;
    const auto total = samples.find("brelvix_attempt_duration_seconds_sum{" + of + "}");
    if (total == samples.end() || std::abs(total->second - sum) > 1e-6 * static_cast<double>(ms.size() + 1))
        disagree << "attempt time sum " << (total == samples.end() ? -1 : total->second) << ", the end lines " << sum << "\n";
    std::size_t buckets = 0;
    for (const auto& [series, value] : samples) {
        const std::string prefix = "brelvix_attempt_duration_seconds_bucket{" + of + ",le=\"";
        if (series.rfind(prefix, 0) != 0)
            continue;
        ++buckets;
        const std::string bound = series.substr(prefix.size(), series.size() - prefix.size() - 2);
        const double seconds = bound == "+Inf" ? HUGE_VAL : std::stod(bound);
        const auto atMost = [&](double factor) {
            return static_cast<double>(std::count_if(ms.begin(), ms.end(), [&](double t) { return t / 1000 <= seconds * factor; }));
        };
        if (value < atMost(0.998) || value > atMost(1.002))
            disagree << series << " " << value << ", the end lines " << atMost(1) << "\n";
    }
    if (buckets < 2)
        disagree << "no buckets of the attempts' times\n";
    // Nothing else of the domain but the run's start and end.
    for (const auto& [series, value] : samples)
        if (series.find(of) != std::string::npos && expected.count(series) == 0 &&
            series.rfind("brelvix_attempt_duration_seconds_", 0) != 0 && series.rfind("brelvix_run_", 0) != 0)
            disagree << series << " " << value << ": not in the trace\n";
    return disagree.str();
}

// The body of an HTTP GET of path from 127.0.0.1:port; empty when nothing answered.
std::string HttpGet(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char chunk[65536];
            for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;)
                response.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    const std::size_t body = response.find("\r\n\r\n");
    return response.rfind("HTTP/1.", 0) == 0 && response.find(" 200 ") < body ? response.substr(body + 4) : "";
}

// Only the samples whose series starts with prefix.
std::map<std::string, double> SamplesOf(const std::map<std::string, double>& samples, const std::string& prefix)
{
    std::map<std::string, double> kept;
    for (const auto& [series, value] : samples)
        if (series.rfind(prefix, 0) == 0)
            kept.emplace(series, value);
    return kept;
}

// The console, the exit status and the trace are the same whether the metrics are off, on, or
// cannot be written (said once on standard error, at the first write); the file holds the
// run's figures, readable by all.
TEST_F(Faults, TheMetricsLeaveTheOutputAsItIs)
{
    OneDc("same", "answer/DCS");
    const std::string folder = "/tmp/brelvix-metrics-" + std::to_string(getpid());
    const std::string metrics = folder + "/brelvix.prom", trace = folder + "/trace";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::string> command = {tool, "same.fault.test", "3"};
    const RunResult off = ::Run(command);
    const RunResult on = ::Run(command, {{"BRELVIX_METRICS=" + metrics, "BRELVIX_TRACE=" + trace}});
    const RunResult empty = ::Run(command, {{"BRELVIX_METRICS="}});
    const struct {
        std::string path, said;
    } unwritable[] = {
        {"/nonexistent-folder/brelvix.prom", "cannot write /nonexistent-folder/brelvix.prom: No such file or directory"},
        {folder, "cannot write " + folder + ": Is a directory"},  // a folder where the file should be
    };
    std::vector<RunResult> failed;
    for (const auto& u : unwritable)
        failed.push_back(::Run(command, {{"BRELVIX_METRICS=" + u.path}}));
    std::string offErr;
    ASSERT_TRUE(SplitAtElapsed(off, offErr));
    EXPECT_EQ(offErr, RunErrors(3, 3, 0));
    for (const RunResult* run : std::initializer_list<const RunResult*>{&on, &empty, &failed[0], &failed[1]}) {
        EXPECT_EQ(run->out, off.out);
        EXPECT_EQ(run->status, off.status);
    }
    for (std::size_t i = 0; i < failed.size(); ++i) {
        RunResult run = failed[i];
        const std::string said = "brelvix: BRELVIX_METRICS: " + unwritable[i].said + "\r\n";
        const std::size_t at = run.err.find(said);
        ASSERT_NE(at, std::string::npos) << run.err;
        run.err.erase(at, said.size());
        EXPECT_EQ(run.err.find("BRELVIX_METRICS"), std::string::npos) << run.err;  // once
        std::string err;
        ASSERT_TRUE(SplitAtElapsed(run, err));
        EXPECT_EQ(err, offErr);
    }
    for (const RunResult* run : {&on, &empty}) {
        std::string err;
        ASSERT_TRUE(SplitAtElapsed(*run, err));
        EXPECT_EQ(err, offErr);
    }
    struct stat status {};
    ASSERT_EQ(stat(metrics.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const std::map<std::string, double> samples = ReadMetrics(metrics);
    EXPECT_EQ(MetricsDisagreeWithTrace(samples, ReadTrace(trace), "same.fault.test"), "") << ReadFile(metrics);
    const std::string of = "{domain=\"same.fault.test\"}";
    ASSERT_EQ(samples.count("brelvix_run_start_timestamp_seconds" + of), 1u);
    const double start = samples.at("brelvix_run_start_timestamp_seconds" + of),
                 end = samples.at("brelvix_run_end_timestamp_seconds" + of);
    EXPECT_LE(start, end);
    EXPECT_LT(end - start, on.seconds);
    EXPECT_NEAR(end, static_cast<double>(std::time(nullptr)), 60);
    EXPECT_EQ(std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator(), false);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);  // no temporary file left
    std::filesystem::remove_all(folder);
}

// The fault suite's lossy rows (a controller answering 1.5 s late, one losing the first
// datagram, one answering after the bound, one refusing; every query first refused by one
// DNS server and sent over a link that loses one datagram in three to the other), run side
// by side, each writing its file into a node_exporter textfile folder: what a real
// node_exporter serves over loopback is what each file holds, and tells what the same run's
// trace tells.
TEST_F(Faults, NodeExporterServesTheRunsFiguresAsTheirTracesTellThem)
{
    const struct {
        std::string domain, address, mode;
        int attempts;
    } rows[] = {
        {"lossy0.fault.test", "127.0.0.21", "late:1500", 2},
        {"lossy1.fault.test", "127.0.0.22", "loses-first", 3},
        {"lossy2.fault.test", "127.0.0.24", "late:6000", 1},
        {"lossy3.fault.test", "127.0.0.25", "", 3},  // nothing listens: refused
    };
    std::string zone;
    std::vector<std::string> controllers;
    for (const auto& row : rows) {
        zone += PdcZone(row.domain, "dc." + row.domain, row.address);
        if (!row.mode.empty())
            controllers.push_back(row.address + "=" + row.mode);
    }
    zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()));
    std::ofstream(zones_.back()) << zone;
    StartStandin({"--port", "53", "--drop-seeded", "7", "127.0.0.23=dns-zone:" + zones_.back()});
    StartStandin({"--port", "53", "127.0.0.26=dns-prohibited"});
    StartStandin(controllers);
    SetResolver("nameserver 127.0.0.26\nnameserver 127.0.0.23\noptions timeout:1 attempts:3\n");

    const std::string folder = "/tmp/brelvix-textfile-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<RunResult> runs(std::size(rows));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        threads.emplace_back([&, i] {
            runs[i] = ::Run({tool, rows[i].domain, std::to_string(rows[i].attempts)},
                            {{"BRELVIX_METRICS=" + folder + "/" + rows[i].domain + ".prom",
                              "BRELVIX_TRACE=" + folder + "/" + rows[i].domain + ".trace"}});
        });
    for (std::thread& thread : threads)
        thread.join();

    Background exporter({"prometheus-node-exporter", "--web.listen-address=127.0.0.1:9100", "--collector.disable-defaults",
                         "--collector.textfile", "--collector.textfile.directory=" + folder});
    std::string served;
    for (int i = 0; i < 100 && served.empty(); ++i) {
        served = HttpGet(9100, "/metrics");
        if (served.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(served, "") << "node_exporter does not answer";
    const std::map<std::string, double> scraped = Samples(served);
    EXPECT_EQ(scraped.count("node_textfile_scrape_error"), 1u);
    EXPECT_EQ(scraped.count("node_textfile_scrape_error") ? scraped.at("node_textfile_scrape_error") : -1, 0) << served;
    std::map<std::string, double> written;
    for (const auto& row : rows) {
        const std::vector<TraceEvent> events = ReadTrace(folder + "/" + row.domain + ".trace");
        const std::map<std::string, double> file = ReadMetrics(folder + "/" + row.domain + ".prom");
        EXPECT_EQ(MetricsDisagreeWithTrace(file, events, row.domain), "") << row.domain;
        EXPECT_EQ(MissingEvent(events, {"run-summary attempts=" + std::to_string(row.attempts)}), "") << row.domain;
        written.insert(file.begin(), file.end());
    }
    EXPECT_EQ(SamplesOf(scraped, "brelvix_"), written);
    // What the rows are there for: each story is in the figures.
    const auto figure = [&](const std::string& series) { return written.count(series) ? written.at(series) : -1; };
    EXPECT_EQ(figure("brelvix_attempts_total{domain=\"lossy0.fault.test\",status=\"0\",status_name=\"NERR_Success\"}"), 2);
    EXPECT_EQ(figure("brelvix_controller_attempts_answered_total{address=\"127.0.0.21\",domain=\"lossy0.fault.test\"}"), 2);
    EXPECT_EQ(figure("brelvix_controller_replies_total{address=\"127.0.0.22\",domain=\"lossy1.fault.test\"}"), 3);
    // The stand-in loses the first datagram it ever receives: the first attempt sends two.
    EXPECT_EQ(figure("brelvix_controller_datagrams_sent_total{address=\"127.0.0.22\",domain=\"lossy1.fault.test\"}"), 4);
    EXPECT_EQ(figure("brelvix_attempts_total{domain=\"lossy2.fault.test\",status=\"2453\",status_name=\"NERR_DCNotFound\"}"), 1);
    EXPECT_EQ(figure("brelvix_controller_replies_total{address=\"127.0.0.24\",domain=\"lossy2.fault.test\"}"), 0);
    EXPECT_EQ(figure("brelvix_controller_silent_pings_total{address=\"127.0.0.24\",domain=\"lossy2.fault.test\"}"), 1);
    EXPECT_EQ(figure("brelvix_controller_refusals_total{address=\"127.0.0.25\",domain=\"lossy3.fault.test\",error=\"ECONNREFUSED\"}"), 3);
    EXPECT_GT(figure("brelvix_dns_server_refusals_total{domain=\"lossy3.fault.test\",error=\"EHOSTUNREACH\",server=\"127.0.0.26\"}"), 0);
    std::filesystem::remove_all(folder);
}

// Runs that write one file at once each replace it whole: a reader never sees part of one.
TEST_F(Faults, RunsWritingOneMetricsFileNeverTearIt)
{
    OneDc("shared", "answer/DCS");
    const std::string folder = "/tmp/brelvix-metrics-" + std::to_string(getpid());
    const std::string metrics = folder + "/brelvix.prom";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::atomic<bool> writing{true};
    int reads = 0;
    std::vector<std::string> texts;  // every one read
    std::thread reader([&] {
        while (writing) {
            std::ifstream file(metrics);
            if (!file)
                continue;
            std::stringstream text;
            text << file.rdbuf();
            ++reads;
            if (texts.empty() || texts.back() != text.str())
                texts.push_back(text.str());
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] {
            for (int run = 0; run < 15; ++run)
                ::Run({tool, "shared.fault.test", "2"}, {{"BRELVIX_METRICS=" + metrics}});
        });
    for (std::thread& writer : writers)
        writer.join();
    writing = false;
    reader.join();
    EXPECT_GT(reads, 100);
    EXPECT_GT(texts.size(), 10u);  // the runs' files, one after another
    // Each run's file holds the same series, whole; a file read in part lacks some.
    const std::map<std::string, double> last = ReadMetrics(metrics);
    for (const std::string& text : texts) {
        std::set<std::string> series, whole;
        for (const auto& [name, value] : Samples(text))
            series.insert(name);
        for (const auto& [name, value] : last)
            whole.insert(name);
        EXPECT_TRUE(series == whole && text.back() == '\n') << "read torn:\n" << text;
    }
    EXPECT_EQ(last.at("brelvix_attempts_total{domain=\"shared.fault.test\",status=\"0\",status_name=\"NERR_Success\"}"), 2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary file left
    std::filesystem::remove_all(folder);
}

// A long run writes its file every 10 s or so; ended by a signal (no end of its own), it leaves
// the last whole file it wrote, with its attempts so far and no end time. Beside it, a long
// run whose file cannot be written says so once however often it tries.
TEST_F(Faults, AKilledRunLeavesTheLastWholeMetricsFile)
{
    StartStandin({"--port", "53", "127.0.0.26=dns-silent"});
    SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1\n");  // each attempt 1 s, 1460
    const std::string folder = "/tmp/brelvix-metrics-" + std::to_string(getpid());
    const std::string metrics = folder + "/brelvix.prom", trace = folder + "/trace";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string domain = "killed.fault.test", of = "{domain=\"killed.fault.test\"}";
    ::Run({tool, domain, "1"}, {{"BRELVIX_METRICS=" + metrics}});
    const double before = ReadMetrics(metrics).at("brelvix_run_start_timestamp_seconds" + of);

    RunResult unwritable;
    std::thread beside([&] { unwritable = ::Run({tool, domain, "12"}, {{"BRELVIX_METRICS=/nonexistent-folder/x.prom"}}); });
    {
        Background killed({"env", "BRELVIX_METRICS=" + metrics, "BRELVIX_TRACE=" + trace, tool, domain, "30"});
        std::this_thread::sleep_for(std::chrono::milliseconds(11500));
    }  // SIGTERM
    beside.join();
    const std::map<std::string, double> samples = ReadMetrics(metrics);
    EXPECT_GT(samples.at("brelvix_run_start_timestamp_seconds" + of), before);
    EXPECT_EQ(samples.count("brelvix_run_end_timestamp_seconds" + of), 0u);
    // The attempts the file holds are the trace's first ones: at least the ten of the first
    // 10 s, not all that ended before the signal.
    std::vector<TraceEvent> events = ReadTrace(trace);
    const auto ends = std::count_if(events.begin(), events.end(), [](const TraceEvent& e) { return e.name == "end"; });
    const double attempts = samples.at("brelvix_attempt_duration_seconds_count" + of);
    EXPECT_GE(attempts, 9);
    EXPECT_LT(attempts, static_cast<double>(ends));
    EXPECT_EQ(samples.at("brelvix_attempts_total{domain=\"killed.fault.test\",status=\"1460\",status_name=\"ERROR_TIMEOUT\"}"),
              attempts);
    std::size_t kept = 0, seen = 0;
    events.erase(std::remove_if(events.begin(), events.end(), [&](const TraceEvent& e) {
                     seen += e.name == "end";
                     const bool past = seen > attempts;
                     kept += !past;
                     return past || e.name.rfind("run-", 0) == 0;
                 }),
                 events.end());
    events.push_back({"run-status", {"status=1460", "status-name=ERROR_TIMEOUT", "attempts=" + std::to_string(static_cast<int>(attempts))}});
    EXPECT_EQ(MetricsDisagreeWithTrace(SamplesOf(samples, "brelvix_attempt"), events, domain), "") << ReadFile(metrics);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);  // the file and the trace alone

    EXPECT_EQ(unwritable.out, Lines(12, ")Error: 1460\r\n"));
    EXPECT_EQ(Occurrences(unwritable.err, "BRELVIX_METRICS"), 1) << unwritable.err;
    std::filesystem::remove_all(folder);
}

}  // namespace
// The fields of the first event of this name, by key; empty when there is none.
std::map<std::string, std::string> FieldsOf(const std::vector<TraceEvent>& events, const std::string& name)
{
    std::map<std::string, std::string> fields;
    for (const TraceEvent& event : events) {
        if (event.name != name)
            continue;
        for (const std::string& field : event.fields)
            fields[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
        break;
    }
    return fields;
}

// A whole attempt beside an application that locates the PDC through glibc on the same
// stand-ins (glibc_query --locate: res_search for the SRV record, then getaddrinfo for its
// target): silent servers before the one holding the zone, whose SRV answer gives no
// address. Each of the tool's lookups sends what glibc's sends, to the same servers at the
// same times, and the tool finds the PDC when glibc has its address, however long the
// silent servers made every query wait.
struct WholeLookupRow {
    const char* name;
    std::vector<std::string> servers;  // ADDRESS=MODE as TriesRow's; the zone's gets the zone
    std::string options;
    bool aaaaSilent = false;        // the target's AAAA unanswered, its A answered
    bool underSearchDomain = false;  // the flat name CORP, found under the search domain
};

void PrintTo(const WholeLookupRow& row, std::ostream* out)
{
    *out << row.name;
}

class WholeLookups : public Faults, public ::testing::WithParamInterface<WholeLookupRow> {};

TEST_P(WholeLookups, GetGlibcsWholeSchedule)
{
    const WholeLookupRow& row = GetParam();
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    ASSERT_FALSE(glibc.empty());
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    // The tool's names and glibc's apart, so that each one's datagrams can be told in one log.
    const std::string toolDomain = row.underSearchDomain ? "corp.test" : "tries.fault.test";
    const std::string glibcDomain = row.underSearchDomain ? "glibc.test" : "glibc.fault.test";
    std::string zone;
    for (const std::string& domain : {toolDomain, glibcDomain})
        zone += srv + domain + " SRV an " + srv + domain + " SRV 0 100 389 dc." + domain + "\n" + "dc." + domain +
                " A an dc." + domain + " A 127.0.0.21\n" + "dc." + domain +
                (row.aaaaSilent ? " AAAA silent\n" : " AAAA lame\n");
    zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()));
    std::ofstream(zones_.back()) << zone;
    const std::string log = "/tmp/brelvix-arrivals-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    std::vector<std::string> standin = {"--port", "53", "--log-arrivals", log};
    const std::string resolver = NameserverLines(row.servers, zones_.back(), standin);
    SetResolver(resolver + (row.options.empty() ? "" : "options " + row.options + "\n") +
                (row.underSearchDomain ? "search corp.test\n" : ""));
    StartStandin(standin);
    StartStandin({"127.0.0.21=late:300/DCT/CORP"});  // so that the AAAA goes before the attempt ends
    RunResult glibcRun;
    std::thread glibcThread([&] {
        // glibc's search list is its own (LOCALDOMAIN), and its as-is query of the flat name's
        // question is "_ldap._tcp.pdc._msdcs" where the tool's is "..._msdcs.corp".
        glibcRun = row.underSearchDomain
                       ? ::Run({glibc, "--locate", "_ldap._tcp.pdc._msdcs"}, {{"LOCALDOMAIN=" + glibcDomain}})
                       : ::Run({glibc, "--locate", srv + glibcDomain + "."});
    });
    const RunResult toolRun = ::Run({tool, row.underSearchDomain ? "CORP" : toolDomain, "1"});
    glibcThread.join();
    EXPECT_EQ(glibcRun.out, "answered\n");
    EXPECT_EQ(toolRun.out, "0) \\\\DCT\r\n") << "after " << toolRun.seconds << " s; glibc's took " << glibcRun.seconds;
    const auto tries = [&](const std::string& name, unsigned type) { return SrvArrivals(log, name, type); };
    constexpr unsigned a = 1, aaaa = 28, srvType = 33;
    if (row.underSearchDomain) {
        ExpectTheSameTries(tries(srv + "corp", srvType), tries("_ldap._tcp.pdc._msdcs", srvType),
                           std::string(row.name) + ", the name's own query");
    }
    ExpectTheSameTries(tries(srv + toolDomain, srvType), tries(srv + glibcDomain, srvType),
                       std::string(row.name) + ", SRV");
    std::vector<Arrival> toolA = tries("dc." + toolDomain, a), glibcA = tries("dc." + glibcDomain, a);
    if (row.aaaaSilent && glibcA.size() > toolA.size())
        glibcA.resize(toolA.size());  // once A is answered glibc asks the pair again, one at a time
    ExpectTheSameTries(toolA, glibcA, std::string(row.name) + ", A");
    if (!row.aaaaSilent) {
        ExpectTheSameTries(tries("dc." + toolDomain, aaaa), tries("dc." + glibcDomain, aaaa),
                           std::string(row.name) + ", AAAA");
        EXPECT_NEAR(toolRun.seconds, glibcRun.seconds, 0.5);
    } else {
        // The tool pings the address as soon as A brings it (the zone answers its last A try at
        // once) and has its answer 0.3 s later, while glibc waits on for AAAA.
        const std::vector<Arrival> toolSrv = tries(srv + toolDomain, srvType);
        ASSERT_FALSE(toolSrv.empty() || toolA.empty());
        EXPECT_NEAR(toolRun.seconds, toolA.back().seconds - toolSrv.front().seconds + 0.3, 0.3);
        EXPECT_LT(toolRun.seconds, glibcRun.seconds);
    }
    std::remove(log.c_str());
}

const WholeLookupRow wholeLookupRows[] = {
    // With glibc's defaults: the SRV query and the pair each wait 5 s on the first server.
    {"SilentFirstServerDefaults", {"127.0.0.23=dns-silent", "127.0.0.24=dns-zone"}, ""},
    {"TwoSilentServersThenTheZone",
     {"127.0.0.23=dns-silent", "127.0.0.24=dns-silent", "127.0.0.28=dns-zone"},
     "timeout:1 attempts:2"},
    {"SilentFirstServerAnAnsweredAndAaaaNot", {"127.0.0.23=dns-silent", "127.0.0.24=dns-zone"}, "timeout:2", true},
    {"AFlatNameUnderASearchDomainBehindASilentServer", {"127.0.0.23=dns-silent", "127.0.0.24=dns-zone"},
     "timeout:2", false, true},
};
INSTANTIATE_TEST_SUITE_P(Glibc, WholeLookups, ::testing::ValuesIn(wholeLookupRows),
                         [](const ::testing::TestParamInfo<WholeLookupRow>& info) { return info.param.name; });

// Every server silent: the attempt ends when the SRV query's whole schedule does, as the
// README's table of the longest attempts says for glibc's defaults, and its end line gives
// each server's fate: two tries each, both unanswered.
struct EverySilentRow {
    const char* name;
    int servers;
    double seconds;  // the README's W
};

void PrintTo(const EverySilentRow& row, std::ostream* out)
{
    *out << row.name;
}

class EveryServerSilent : public Faults, public ::testing::WithParamInterface<EverySilentRow> {};

TEST_P(EveryServerSilent, EndsWhenTheResolverWould)
{
    const EverySilentRow& row = GetParam();
    const std::vector<std::string> addresses = {"127.0.0.23", "127.0.0.24", "127.0.0.28"};
    std::vector<std::string> standin = {"--port", "53"};
    std::string resolver, fates;
    for (int i = 0; i < row.servers; ++i) {
        standin.push_back(addresses[i] + "=dns-silent");
        resolver += "nameserver " + addresses[i] + "\n";
        fates += std::string(i > 0 ? "," : "") + "silent-after-2@" + addresses[i];
    }
    StartStandin(standin);
    SetResolver(resolver);
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    const RunResult run = ::Run({tool, "silent.fault.test", "1"}, {{"BRELVIX_TRACE=" + path}});
    EXPECT_EQ(run.out, "0)Error: 1460\r\n");
    EXPECT_TRUE(HasRunErrors(run, RunErrors(1, 0, 1)));
    // The tool's own count of seconds, from below: its start and exit outside it take far
    // less than a second here.
    std::string before;
    ASSERT_TRUE(SplitAtElapsed(run, before));
    EXPECT_GE(std::stol(run.err.substr(run.err.rfind(": ") + 2)), static_cast<long>(run.seconds) - 1) << run.err;
    EXPECT_GE(run.seconds, row.seconds);
    EXPECT_LT(run.seconds, row.seconds + 0.5);
    const std::map<std::string, std::string> end = FieldsOf(ReadTrace(path), "end");
    EXPECT_EQ(end.count("outcome") ? end.at("outcome") : "", "no-srv-answer") << LogText(path);
    EXPECT_EQ(end.count("dns-fates") ? end.at("dns-fates") : "", fates) << LogText(path);
    std::remove(path.c_str());
}

const EverySilentRow everySilentRows[] = {
    {"OneServer", 1, 10.0},
    {"TwoServers", 2, 20.0},
    {"ThreeServers", 3, 28.0},
};
INSTANTIATE_TEST_SUITE_P(Defaults, EveryServerSilent, ::testing::ValuesIn(everySilentRows),
                         [](const ::testing::TestParamInfo<EverySilentRow>& info) { return info.param.name; });

// Each kind of DNS server fate on a failed attempt's end line, beside the dns- events the
// fate is read from: a server that answered with a failure, one behind an ICMP reject, one
// this computer's own firewall keeps the tries from (its sends fail with EPERM), a silent
// one, a link-local one on no interface, and one that answered.
struct DnsFatesRow {
    const char* name;
    std::vector<std::string> servers;  // ADDRESS=MODE for the stand-in; ADDRESS=firewalled: dropped at output
    std::string resolver;
    std::string status;
    std::string outcome;
    std::string fates;
    std::vector<std::string> events;  // in order, as MissingEvent reads them
};

void PrintTo(const DnsFatesRow& row, std::ostream* out)
{
    *out << row.name;
}

class DnsFates : public Faults, public ::testing::WithParamInterface<DnsFatesRow> {};

TEST_P(DnsFates, AreOnTheEndLine)
{
    const DnsFatesRow& row = GetParam();
    std::vector<std::string> standin = {"--port", "53"};
    for (const std::string& server : row.servers) {
        const std::string address = server.substr(0, server.find('='));
        if (server.substr(address.size() + 1) != "firewalled") {
            standin.push_back(server);
            continue;
        }
        // This network's own output chain: the kernel takes no datagram to the server's port 53.
        const std::string rule = "nft add table ip brelvix_test && nft add chain ip brelvix_test output "
                                 "'{ type filter hook output priority 0; }' && nft add rule ip brelvix_test output "
                                 "ip daddr " + address + " udp dport 53 drop";
        ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
    }
    if (standin.size() > 2)
        StartStandin(standin);
    SetResolver(row.resolver);
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    const RunResult run = ::Run({tool, "fates.fault.test", "1"}, {{"BRELVIX_TRACE=" + path}});
    EXPECT_EQ(run.out, "0)Error: " + row.status + "\r\n");
    const std::vector<TraceEvent> events = ReadTrace(path);
    const std::map<std::string, std::string> end = FieldsOf(events, "end");
    EXPECT_EQ(end.count("outcome") ? end.at("outcome") : "", row.outcome) << LogText(path);
    EXPECT_EQ(end.count("dns-fates") ? end.at("dns-fates") : "", row.fates) << LogText(path);
    EXPECT_EQ(MissingEvent(events, row.events), "") << LogText(path);
    std::remove(path.c_str());
}

const DnsFatesRow dnsFatesRows[] = {
    {"FailureRefusalAndFirewall", {"127.0.0.23=dns-rcode:2", "127.0.0.24=dns-prohibited", "127.0.0.25=firewalled"},
     "nameserver 127.0.0.23\nnameserver 127.0.0.24\nnameserver 127.0.0.25\noptions timeout:1 attempts:1\n", "9002",
     "dns-server-failure", "rcode:SERVFAIL@127.0.0.23,refused:EHOSTUNREACH@127.0.0.24,not-sent:EPERM@127.0.0.25",
     {"dns-response server=127.0.0.23 rcode=SERVFAIL", "dns-refused server=127.0.0.24 error=EHOSTUNREACH",
      "dns-not-sent server=127.0.0.25 error=EPERM"}},
    // Tries kept from two servers, each told at once, and the third's silence.
    {"NoInterfaceFirewallAndSilence", {"127.0.0.25=firewalled", "127.0.0.28=dns-silent"},
     "nameserver fe80::53\nnameserver 127.0.0.25\nnameserver 127.0.0.28\noptions timeout:1 attempts:1\n", "1460",
     "no-srv-answer", "no-interface@fe80::53,not-sent:EPERM@127.0.0.25,silent-after-1@127.0.0.28",
     {"dns-not-sent server=fe80::53 try=1 why=no-interface", "dns-not-sent server=127.0.0.25 error=EPERM",
      "dns-sent server=127.0.0.28 try=3", "dns-unanswered server=127.0.0.28"}},
    // A REFUSED before an answer that the domain has no PDC record: the second answered.
    {"RefusedThenAnswered", {"127.0.0.23=dns-rcode:5", "127.0.0.24=dns-rcode:3"},
     "nameserver 127.0.0.23\nnameserver 127.0.0.24\n", "9003", "no-such-name",
     "rcode:REFUSED@127.0.0.23,answered@127.0.0.24",
     {"dns-response server=127.0.0.23 rcode=REFUSED", "dns-response server=127.0.0.24 rcode=NXDOMAIN"}},
};
INSTANTIATE_TEST_SUITE_P(EachKind, DnsFates, ::testing::ValuesIn(dnsFatesRows),
                         [](const ::testing::TestParamInfo<DnsFatesRow>& info) { return info.param.name; });

// A flat name whose every server is silent: its own name's query and the first search
// domain's run their whole schedules, and the search list is given up there, as glibc's
// res_search gives it up (asked beside the tool: its own first search domain, never its
// second).
TEST_F(Faults, AFlatNamesSearchEndsAtTheFirstUnansweredSearchDomain)
{
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    const std::string log = "/tmp/brelvix-arrivals-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    StartStandin({"--port", "53", "--log-arrivals", log, "127.0.0.23=dns-silent"});
    SetResolver("nameserver 127.0.0.23\noptions timeout:1 attempts:2\nsearch one.test two.test\n");
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    std::remove(path.c_str());
    RunResult glibcRun;
    std::thread glibcThread([&] {
        glibcRun = ::Run({glibc, "--locate", "_ldap._tcp.pdc._msdcs"}, {{"LOCALDOMAIN=g1.test g2.test"}});
    });
    const RunResult run = ::Run({tool, "CORP", "1"}, {{"BRELVIX_TRACE=" + path}});
    glibcThread.join();
    EXPECT_EQ(run.out, "0)Error: 1460\r\n");
    EXPECT_GE(run.seconds, 4.0);  // 2 s for each of two queries
    EXPECT_LT(run.seconds, 4.5);
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    constexpr unsigned srvType = 33;
    EXPECT_EQ(SrvArrivals(log, srv + "g1.test", srvType).size(), 2u) << LogText(log);
    EXPECT_EQ(SrvArrivals(log, srv + "g2.test", srvType).size(), 0u) << "glibc went on: " << LogText(log);
    EXPECT_EQ(SrvArrivals(log, srv + "corp", srvType).size(), 2u) << LogText(log);
    EXPECT_EQ(SrvArrivals(log, srv + "one.test", srvType).size(), 2u) << LogText(log);
    EXPECT_EQ(SrvArrivals(log, srv + "two.test", srvType).size(), 0u) << LogText(log);
    EXPECT_EQ(MissingEvent(ReadTrace(path), {"search-passed-over domain=two.test why=search-given-up",
                                            "end status=1460 outcome=no-srv-answer dns-fates=silent-after-4@127.0.0.23"}),
              "")
        << LogText(path);
    std::remove(log.c_str());
    std::remove(path.c_str());
}

// Where a flat name's search list goes on and where it is given up, held against glibc's own
// res_search on the same servers (glibc_query --locate, its search list g1.test g2.test in
// LOCALDOMAIN; the tool's one.test two.test in resolv.conf): the tool asks its second search
// domain exactly when glibc asks its own.
TEST_F(Faults, AFlatNamesSearchListGoesOnWhereGlibcsDoes)
{
    const std::string glibc = Env("BRELVIX_GLIBC_QUERY");
    ASSERT_FALSE(glibc.empty());
    zones_.push_back("/tmp/brelvix-zone-" + std::to_string(getpid()));
    std::ofstream(zones_.back()) << "";  // every name NXDOMAIN
    const struct {
        const char* what;
        std::vector<std::string> servers;  // ADDRESS=MODE
    } rows[] = {
        {"silent", {"127.0.0.23=dns-silent"}},
        {"refused (ICMP admin-prohibited)", {"127.0.0.23=dns-prohibited"}},
        {"NXDOMAIN", {"127.0.0.23=dns-zone:" + zones_.back()}},
        {"SERVFAIL", {"127.0.0.23=dns-rcode:2"}},
        {"REFUSED", {"127.0.0.23=dns-rcode:5"}},
        {"NOTIMP", {"127.0.0.23=dns-rcode:4"}},
        {"FORMERR", {"127.0.0.23=dns-rcode:1"}},
        {"silent, then REFUSED", {"127.0.0.23=dns-silent", "127.0.0.24=dns-rcode:5"}},
        {"SERVFAIL, then silent", {"127.0.0.23=dns-rcode:2", "127.0.0.24=dns-silent"}},
    };
    const std::string srv = "_ldap._tcp.pdc._msdcs.";
    constexpr unsigned srvType = 33;
    for (const auto& row : rows) {
        const std::string log = "/tmp/brelvix-arrivals-" + std::to_string(getpid()) + ".log";
        std::remove(log.c_str());
        std::vector<std::string> standin = {"--port", "53", "--log-arrivals", log};
        std::string resolver;
        for (const std::string& server : row.servers) {
            resolver += "nameserver " + server.substr(0, server.find('=')) + "\n";
            standin.push_back(server);
        }
        StartStandin(standin);
        SetResolver(resolver + "options timeout:1 attempts:1\nsearch one.test two.test\n");
        RunResult glibcRun;
        std::thread glibcThread([&] {
            glibcRun = ::Run({glibc, "--locate", "_ldap._tcp.pdc._msdcs"}, {{"LOCALDOMAIN=g1.test g2.test"}});
        });
        const RunResult run = ::Run({tool, "CORP", "1"});
        glibcThread.join();
        const bool glibcWentOn = !SrvArrivals(log, srv + "g2.test", srvType).empty();
        const bool toolWentOn = !SrvArrivals(log, srv + "two.test", srvType).empty();
        EXPECT_EQ(toolWentOn, glibcWentOn) << row.what << ":\n" << LogText(log);
        EXPECT_FALSE(SrvArrivals(log, srv + "g1.test", srvType).empty()) << row.what << ":\n" << LogText(log);
        EXPECT_FALSE(SrvArrivals(log, srv + "one.test", srvType).empty()) << row.what << ":\n" << LogText(log);
        EXPECT_NE(run.out.find(")Error: "), std::string::npos) << row.what;
        standins_.clear();
        std::remove(log.c_str());
    }
}

// A server that floods the query's socket with what is no response, faster than it can be
// read: over UDP the query back from eight sockets of the server's own address, over TCP
// empty messages, a megabyte of them or more. The attempt still ends when the resolver's wait
// does, and an answer among them, or after them, is found. (Read without a bound on each
// call, the flood holds the attempt for as long as it lasts, 6 s, most times.)
TEST_F(Faults, AFloodOfNonResponsesKeepsTheResolversWait)
{
    const std::string srv = "_ldap._tcp.pdc._msdcs.flooded.fault.test";
    const std::string zone = srv + " SRV an " + srv + " SRV 0 100 389 dc.flooded.fault.test\n" + srv +
                             " SRV ar dc.flooded.fault.test A 127.0.0.21\n"
                             "_ldap._tcp.pdc._msdcs.mute.fault.test SRV silent\n";
    StartStandin({"127.0.0.21=answer/DCF"});
    const struct {
        const char* what;
        std::string mode;
        std::string options;
        std::string domain;
        std::string out;
    } cases[] = {
        {"UDP, never an answer", "dns-zone-udp-flood", "", "mute.fault.test", Lines(2, ")Error: 1460\r\n")},
        {"UDP, an answer among the flood", "dns-zone-udp-flood", "", "flooded.fault.test", Lines(2, ") \\\\DCF\r\n")},
        {"TCP, never an answer", "dns-zone-tcp-junk", " use-vc", "mute.fault.test", Lines(2, ")Error: 1460\r\n")},
        {"TCP, the answer after 1 MiB", "dns-zone-tcp-junk", " use-vc", "flooded.fault.test",
         Lines(2, ") \\\\DCF\r\n")},
    };
    const std::string path = "/tmp/brelvix-trace-" + std::to_string(getpid());
    for (const auto& c : cases) {
        ServeZone(zone, "127.0.0.26", c.mode);
        SetResolver("nameserver 127.0.0.26\noptions timeout:1 attempts:1" + c.options + "\n");
        std::remove(path.c_str());
        const RunResult run = ::Run({tool, c.domain, "2"}, {{"BRELVIX_TRACE=" + path}});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_LT(run.seconds, 2 * 1.25) << c.what;
        // The trace tells at most 16 drops of the server an attempt; its summary counts all.
        const std::vector<TraceEvent> events = ReadTrace(path);
        const auto drops = std::count_if(events.begin(), events.end(),
                                         [](const TraceEvent& e) { return e.name == "dns-dropped"; });
        EXPECT_LE(drops, 2 * 16) << c.what;
        const std::map<std::string, std::string> server = FieldsOf(events, "run-dns-server");
        ASSERT_TRUE(server.count("dropped")) << c.what;
        EXPECT_GT(std::stol(server.at("dropped")), 2 * 16) << c.what;
        standins_.pop_back();
    }
    std::remove(path.c_str());
}
