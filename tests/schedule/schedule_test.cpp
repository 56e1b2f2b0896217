// The locator's schedule, run in this process against scripted peers on loopback
// (standins.h): what each kind of peer costs an attempt, the order and the count of what is
// sent, and the status of each way an attempt ends. Every row is a test of its own, so that
// those that wait seconds run side by side; each bound carries the tolerance of a loaded
// machine, and no more.

#include "locator/pdc_locator.h"
#include "locator/trace.h"
#include "schedule/standins.h"
#include "support/logfmt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using standin::Clock;
using standin::Controller;
using standin::DnsReply;
using standin::Heard;
using standin::NbnsServer;
using standin::Ping;
using standin::Scene;
using standin::Standins;
using standin::Zone;

constexpr double tolerance = 0.3;  // seconds a loaded machine may add to a bound
// A gap between two datagrams, as they arrive, may fall short of the schedule by the time the
// sender takes between reading its clock and sending the first.
constexpr double sendersSlack = 0.01;

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string PdcRecord(const std::string& domain)
{
    return "_ldap._tcp.pdc._msdcs." + domain;
}

wire::dns::Record A(const std::string& name, const std::string& address)
{
    const nbns::Ipv4Address bytes = standin::Ipv4(address);
    return {name, wire::dns::a, wire::Bytes(bytes.begin(), bytes.end())};
}

// How a target's address is learnt.
enum class Learnt {
    additional,  // from the SRV answer's additional section
    lookedUp,    // from its A lookup (late by the target's lateMs); no AAAA records
    never,       // its A and AAAA lookups go unanswered
};

struct Target {
    std::string host;
    std::string address;
    Learnt how = Learnt::additional;
    int lateMs = 0;
};

// The zone of domain's PDC record with these targets, at priorities 0, 1, ... in order.
Zone PdcZone(const std::string& domain, const std::vector<Target>& targets)
{
    Zone zone;
    const std::string srv = PdcRecord(domain);
    DnsReply& answer = zone[srv + " SRV"];
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        answer.answers.push_back(wire::dns::Srv(srv, static_cast<std::uint16_t>(i), 100, 389, target.host));
        if (target.how == Learnt::additional) {
            answer.additional.push_back(A(target.host, target.address));
        } else if (target.how == Learnt::lookedUp) {
            zone[target.host + " A"] = {{A(target.host, target.address)}, {}, 0, false, target.lateMs};
            zone[target.host + " AAAA"] = {};
        } else {
            zone[target.host + " A"].silent = true;
            zone[target.host + " AAAA"].silent = true;
        }
    }
    return zone;
}

Zone Merged(Zone zone, const Zone& more)
{
    zone.insert(more.begin(), more.end());
    return zone;
}

// What an attempt is given beside the stand-ins' addresses.
struct Ask {
    int timeoutSeconds = 1;
    int attempts = 1;
    std::vector<std::string> searchDomains = {};
    std::vector<std::string> winsServers = {};
    std::vector<std::string> broadcasts = {};
    bool noDnsServer = false;  // a resolver configuration without a usable server
};
const Ask defaults{5, 2};  // glibc's: 5 s, two tries

AttemptConfig ConfigFor(const Standins& standins, const Ask& ask)
{
    AttemptConfig config = standins.Config(ask.timeoutSeconds, ask.attempts);
    config.resolver.searchDomains = ask.searchDomains;
    if (ask.noDnsServer)
        config.resolver.servers.clear();
    for (const std::string& server : ask.winsServers)
        config.winsServers.push_back(standin::Ipv4(server));
    for (const std::string& broadcast : ask.broadcasts)
        config.broadcastAddresses.push_back(standin::Ipv4(broadcast));
    return config;
}

struct Located {
    LocateOutcome outcome = LocateOutcome::noSrvAnswer;
    std::string controller;
    Clock::time_point start;
    double seconds = 0;
};

Located Locate(const std::string& domain, const AttemptConfig& config)
{
    Located located;
    located.start = Clock::now();
    LocatedPdc found = LocatePdc(domain, config);
    located.outcome = found.outcome;
    located.controller = std::move(found.controllerName);
    located.seconds = Seconds(Clock::now() - located.start);
    return located;
}

// The addresses pinged, in order: a ping's datagrams all come from its own socket, so one
// sent again counts once.
std::vector<std::string> Pinged(const std::vector<Heard>& datagrams)
{
    std::vector<std::string> addresses;
    std::set<std::pair<std::string, unsigned>> pings;
    for (const Heard& datagram : datagrams)
        if (pings.insert({datagram.at, datagram.fromPort}).second)
            addresses.push_back(datagram.at);
    return addresses;
}

std::vector<Heard> At(const std::vector<Heard>& heard, const std::string& address)
{
    std::vector<Heard> at;
    for (const Heard& one : heard)
        if (one.at == address)
            at.push_back(one);
    return at;
}

const std::string noController = "";  // the attempt fails
using Addresses = std::vector<std::string>;

struct Row {
    const char* name;
    std::string domain;
    Scene scene;
    Ask ask;
    LocateOutcome outcome;
    std::string controller;  // "\\NAME" when found
    double atLeast, below;   // seconds; below before the tolerance
    std::optional<Addresses> pinged = std::nullopt;  // the addresses pinged, in order
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class Schedule : public ::testing::TestWithParam<Row> {};

TEST_P(Schedule, EndsAsTheRowSays)
{
    const Row& row = GetParam();
    const Standins standins(row.scene);
    const Located located = Locate(row.domain, ConfigFor(standins, row.ask));
    EXPECT_EQ(located.outcome, row.outcome);
    EXPECT_EQ(located.controller, row.controller);
    EXPECT_GE(located.seconds, row.atLeast);
    EXPECT_LT(located.seconds, row.below + tolerance);
    if (row.pinged) {
        EXPECT_EQ(Pinged(standins.Pings()), *row.pinged);
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

const LocateOutcome pdcFound = LocateOutcome::found;
const LocateOutcome pingedInVain = LocateOutcome::noPdcAnswered;  // 2453

// The first target's A answer is too long for UDP and comes over TCP, whose connection the
// server closes after it; the second target's lookups, due later over UDP, end with it.
Zone ClosedStreamZone()
{
    Zone zone = PdcZone("corp.test", {{"first.corp.test", "127.0.0.21", Learnt::lookedUp},
                                      {"second.corp.test", "127.0.0.22", Learnt::lookedUp, 200}});
    DnsReply& first = zone["first.corp.test A"];
    for (int i = 1; i <= 30; ++i)
        first.additional.push_back(A("pad" + std::to_string(i) + ".corp.test", "192.0.2." + std::to_string(i)));
    first.closeStream = true;
    zone["second.corp.test AAAA"].lateMs = 200;
    return zone;
}

// An SRV answer too long for UDP: padded with addresses of other names.
Zone LongSrvAnswerZone()
{
    Zone zone = PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}});
    for (int i = 1; i <= 40; ++i)
        zone[PdcRecord("corp.test") + " SRV"].additional.push_back(A("pad" + std::to_string(i) + ".corp.test", "192.0.2.1"));
    return zone;
}

const Controller dc1At21{"127.0.0.21"};
const Controller silentAt21{"127.0.0.21", Ping::silent};
const Controller dc2At22{"127.0.0.22", Ping::answer, 0, "DC2"};

const Row dnsRows[] = {
    {"FoundAtOnce", "corp.test", {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}}), {dc1At21}}, {},
     pdcFound, "\\\\DC1", 0, 0, Addresses{"127.0.0.21"}},
    {"FoundAfterTheAddressLookup", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp}}), {dc1At21}}, {}, pdcFound,
     "\\\\DC1", 0, 0},
    {"AnAnswerTooLongForUdpComesOverTcp", "corp.test", {LongSrvAnswerZone(), {dc1At21}}, {}, pdcFound, "\\\\DC1",
     0, 0},
    {"AControllerAnswering1500MsLate", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}}), {{"127.0.0.21", Ping::answer, 1500}}}, {},
     pdcFound, "\\\\DC1", 1.5, 1.5, Addresses{"127.0.0.21"}},
    {"AControllerLosingItsFirstDatagram", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}}), {{"127.0.0.21", Ping::losesFirst}}}, {},
     pdcFound, "\\\\DC1", 0.4, 0.4, Addresses{"127.0.0.21"}},
    // A first target whose lookups go unanswered holds the second back for one turn.
    {"AWaitingTargetHoldsTheNextForOneTurn", "corp.test",
     {PdcZone("corp.test", {{"first.corp.test", "", Learnt::never}, {"second.corp.test", "127.0.0.22"}}),
      {dc2At22}},
     defaults, pdcFound, "\\\\DC2", 0.4, 0.4, Addresses{"127.0.0.22"}},
    // Its address comes at 0.6 s, during the second's turn: it is pinged next, before the third.
    {"AWaitingTargetsAddressStillGoesFirst", "corp.test",
     {PdcZone("corp.test", {{"first.corp.test", "127.0.0.21", Learnt::lookedUp, 600},
                            {"second.corp.test", "127.0.0.23"},
                            {"third.corp.test", "127.0.0.24"}}),
      {dc1At21, {"127.0.0.23", Ping::silent}, {"127.0.0.24", Ping::answer, 0, "DC3"}}},
     defaults, pdcFound, "\\\\DC1", 0.8, 0.8, Addresses{"127.0.0.23", "127.0.0.21"}},
    // Once the first address had its turn and no other is known yet, it is sent again on its
    // schedule, while the second target's lookup still runs (its answer comes at 3 s).
    {"ALossyFirstTargetIsPingedAgainWhileLookupsRun", "corp.test",
     {PdcZone("corp.test", {{"first.corp.test", "127.0.0.21"}, {"second.corp.test", "127.0.0.22", Learnt::lookedUp, 3000}}),
      {{"127.0.0.21", Ping::losesFirst}, dc2At22}},
     defaults, pdcFound, "\\\\DC1", 0.4, 0.4, Addresses{"127.0.0.21"}},
    {"LookupsEndedByAClosedStreamAreAskedAgain", "corp.test", {ClosedStreamZone(), {silentAt21, dc2At22}}, {},
     pdcFound, "\\\\DC2", 0.4, 0.4, Addresses{"127.0.0.21", "127.0.0.22"}},
    {"AnAddressOfTwoTargetsIsPingedOnce", "corp.test",
     {PdcZone("corp.test",
              {{"a.corp.test", "127.0.0.21"}, {"b.corp.test", "127.0.0.21"}, {"c.corp.test", "127.0.0.22"}}),
      {silentAt21, dc2At22}},
     {}, pdcFound, "\\\\DC2", 0.4, 0.4, Addresses{"127.0.0.21", "127.0.0.22"}},
    {"AnAddressOfTwoTargetsLookedUpIsPingedOnce", "corp.test",
     {PdcZone("corp.test", {{"a.corp.test", "127.0.0.21", Learnt::lookedUp},
                            {"b.corp.test", "127.0.0.21", Learnt::lookedUp},
                            {"c.corp.test", "127.0.0.22", Learnt::lookedUp}}),
      {silentAt21, dc2At22}},
     {}, pdcFound, "\\\\DC2", 0.4, 0.4, Addresses{"127.0.0.21", "127.0.0.22"}},
    // A whole reply that is not the PDC asked for ends the ping's turn at once.
    {"ANotPdcReplyEndsTheTurn", "corp.test",
     {PdcZone("corp.test", {{"a.corp.test", "127.0.0.21"}, {"b.corp.test", "127.0.0.22"}}),
      {{"127.0.0.21", Ping::notPdc}, dc2At22}},
     {}, pdcFound, "\\\\DC2", 0, 0, Addresses{"127.0.0.21", "127.0.0.22"}},
    {"AnotherDomainsPdcEndsTheTurn", "corp.test",
     {PdcZone("corp.test", {{"a.corp.test", "127.0.0.21"}, {"b.corp.test", "127.0.0.22"}}),
      {{"127.0.0.21", Ping::otherDomain}, dc2At22}},
     {}, pdcFound, "\\\\DC2", 0, 0, Addresses{"127.0.0.21", "127.0.0.22"}},
    // An address whose lookup is answered late, within the resolver's 10 s (the first try's
    // answer after its 5 s): its pings get what an address of the SRV answer gets, heard 5 s
    // from when it came.
    {"AnAddressLearntAfter6sIsPinged", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp, 6000}}), {dc1At21}}, defaults,
     pdcFound, "\\\\DC1", 6.0, 6.0, Addresses{"127.0.0.21"}},
    {"AnAddressLearntAfter6sIsHeard5sFromThen", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp, 6000}}), {silentAt21}}, defaults,
     pingedInVain, noController, 11.0, 11.0, Addresses{"127.0.0.21"}},
    {"ALateAnswerFromALateAddress", "corp.test",
     {PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp, 6000}}),
      {{"127.0.0.21", Ping::answer, 4000}}},
     defaults, pdcFound, "\\\\DC1", 10.0, 10.0, Addresses{"127.0.0.21"}},
};
INSTANTIATE_TEST_SUITE_P(Dns, Schedule, ::testing::ValuesIn(dnsRows), RowName);

// The zones of the flat name CORP: its own PDC record's name is _ldap._tcp.pdc._msdcs.corp.
const Zone ownNameSilent = {{PdcRecord("corp") + " SRV", {{}, {}, 0, true}}};
Zone PdcUnderCorpTest(const std::string& address)
{
    return PdcZone("corp.test", {{"dc.corp.test", address}});
}
const Controller otherPdc{"127.0.0.21", Ping::answer, 0, "DCX", "OTHER"};
const NbnsServer silentWins{"127.0.0.27", ""};
const NbnsServer winsGives21{"127.0.0.27", "127.0.0.21"};
const Ask searchCorpTest{1, 1, {"corp.test"}};
const Ask wins27{1, 1, {}, {"127.0.0.27"}};
const Ask searchAndWins{1, 1, {"corp.test"}, {"127.0.0.27"}};
const Zone waitingUnderCorpTest = PdcZone("corp.test", {{"dc.corp.test", "", Learnt::never}});
const Ask searchAndWinsWaiting{5, 2, {"corp.test"}, {"127.0.0.27"}};  // a lookup of 10 s
const Ask broadcast31{1, 1, {}, {}, {"127.0.0.31"}};
const Ask noDnsServer{1, 1, {}, {"127.0.0.27"}, {}, true};

const Row flatNameRows[] = {
    {"OwnDnsName", "CORP", {PdcZone("corp", {{"dc1.corp", "127.0.0.21"}}), {dc1At21}}, searchCorpTest, pdcFound,
     "\\\\DC1", 0, 0, Addresses{"127.0.0.21"}},
    {"SearchDomainAfterTheOwnNameIsMissing", "CORP", {PdcUnderCorpTest("127.0.0.21"), {dc1At21}}, searchCorpTest,
     pdcFound, "\\\\DC1", 0, 0},
    {"SearchDomainAfterTheOwnNameGoesUnanswered", "CORP",
     {Merged(ownNameSilent, PdcUnderCorpTest("127.0.0.21")), {dc1At21}}, searchCorpTest, pdcFound, "\\\\DC1", 1.0,
     1.0},
    {"SearchDomainsPdcOfAnotherNetbiosDomain", "CORP", {PdcUnderCorpTest("127.0.0.21"), {otherPdc}}, searchCorpTest,
     pingedInVain, noController, 0, 0, Addresses{"127.0.0.21"}},
    {"TheSecondSearchDomain", "CORP",
     {Merged(PdcZone("one.test", {{"dc.one.test", "127.0.0.21"}}), PdcZone("two.test", {{"dc.two.test", "127.0.0.22"}})),
      {otherPdc, dc2At22}},
     {1, 1, {"one.test", "two.test"}}, pdcFound, "\\\\DC2", 0, 0, Addresses{"127.0.0.21", "127.0.0.22"}},
    {"WinsServer", "CORP", {{}, {dc1At21}, {winsGives21}}, wins27, pdcFound, "\\\\DC1", 0, 0,
     Addresses{"127.0.0.21"}},
    {"Broadcast", "CORP", {{}, {dc1At21}, {{"127.0.0.31", "127.0.0.21"}}}, broadcast31, pdcFound, "\\\\DC1", 0, 0,
     Addresses{"127.0.0.21"}},
    {"ASecondWinsServerAfterAnotherDomainsPdc", "CORP",
     {{}, {otherPdc, dc2At22}, {winsGives21, {"127.0.0.28", "127.0.0.22"}}}, {1, 1, {}, {"127.0.0.27", "127.0.0.28"}},
     pdcFound, "\\\\DC2", 0, 0},
    // Answers are awaited for 0.75 s.
    {"NetbiosGivesAnotherDomainsPdc", "CORP", {{}, {otherPdc}, {winsGives21}}, wins27, pingedInVain, noController,
     0.75, 0.75, Addresses{"127.0.0.21"}},
    {"NothingAnswers", "CORP", {{}, {}, {silentWins}}, wins27, LocateOutcome::noSuchName, noController, 0.75, 0.75},
    // What DNS said of the name itself, not of the search domain after it.
    {"TheOwnNameUnansweredOverASearchDomainMissing", "CORP", {ownNameSilent, {}, {silentWins}}, searchAndWins,
     LocateOutcome::noSrvAnswer, noController, 1.75, 1.75},
    // The NetBIOS step has 2 s of its own, after whatever the DNS steps took: here, the whole
    // 10 s of the search domain's target's address lookup (5 s, twice).
    {"NetbiosStepBound", "CORP", {{}, {silentAt21}, {winsGives21}}, wins27, pingedInVain, noController, 2.0, 2.0},
    {"NetbiosStepBoundAfterAWholeLookup", "CORP", {waitingUnderCorpTest, {silentAt21}, {winsGives21}},
     searchAndWinsWaiting, pingedInVain, noController, 12.0, 12.0},
    {"NetbiosPdcAnsweringLateAfterAWholeLookup", "CORP",
     {waitingUnderCorpTest, {{"127.0.0.21", Ping::answer, 1500}}, {winsGives21}}, searchAndWinsWaiting, pdcFound,
     "\\\\DC1", 11.5, 11.5},
    // A DNS step's ping is heard until the DNS steps' bound, whenever the NetBIOS step ends.
    {"TheDnsStepsPingIsHeardToItsBound", "CORP",
     {PdcUnderCorpTest("127.0.0.22"), {silentAt21, {"127.0.0.22", Ping::silent}}, {winsGives21}}, searchAndWins,
     pingedInVain, noController, 5.0, 5.0, Addresses{"127.0.0.22", "127.0.0.21"}},
    {"ABroadcastAnswerFromAnotherPortIsNotTaken", "CORP", {{}, {dc1At21}, {{"127.0.0.31", "127.0.0.21", true}}},
     broadcast31, LocateOutcome::noSuchName, noController, 0.75, 0.75, Addresses{}},
    {"NoUsableDnsServer", "CORP", {{}, {dc1At21}, {winsGives21}}, noDnsServer, pdcFound, "\\\\DC1", 0, 0},
    {"NoUsableDnsServerAndNoAnswer", "CORP", {{}, {}, {silentWins}}, noDnsServer, LocateOutcome::noSrvAnswer,
     noController, 0.75, 0.75},
    // A final dot: a DNS name of one label, and nothing more.
    {"AFinalDot", "CORP.", {{}, {dc1At21}, {winsGives21}}, wins27, LocateOutcome::noSuchName, noController, 0, 0,
     Addresses{}},
};
INSTANTIATE_TEST_SUITE_P(FlatName, Schedule, ::testing::ValuesIn(flatNameRows), RowName);

// A lone silent controller: three datagrams from one socket, 0.4 s and then 0.8 s apart, and
// the attempt ends at its 5 s bound.
TEST(ScheduleOfPings, ALoneSilentControllerIsPingedThreeTimes)
{
    const Standins standins({PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}}), {silentAt21}});
    const Located located = Locate("corp.test", ConfigFor(standins, {}));
    EXPECT_EQ(located.outcome, pingedInVain);
    EXPECT_GE(located.seconds, 5.0);
    EXPECT_LT(located.seconds, 5.0 + tolerance);
    const std::vector<Heard> datagrams = standins.Pings();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(Pinged(datagrams), Addresses{"127.0.0.21"});
    const double second = Seconds(datagrams[1].when - datagrams[0].when);
    const double third = Seconds(datagrams[2].when - datagrams[1].when);
    EXPECT_GE(second, 0.4 - sendersSlack);
    EXPECT_LT(second, 0.4 + tolerance);
    EXPECT_GE(third, 0.8 - sendersSlack);
    EXPECT_LT(third, 0.8 + tolerance);
}

// A silent controller whose address came 3 s late: the same three datagrams, 0.4 s and then
// 0.8 s apart, from when it was learnt, and heard until 5 s after that.
TEST(ScheduleOfPings, ASilentAddressLearntLateIsPingedThreeTimes)
{
    const Standins standins({PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp, 3000}}),
                             {silentAt21}});
    const Located located = Locate("corp.test", ConfigFor(standins, defaults));
    EXPECT_EQ(located.outcome, pingedInVain);
    EXPECT_GE(located.seconds, 8.0);
    EXPECT_LT(located.seconds, 8.0 + tolerance);
    const std::vector<Heard> datagrams = standins.Pings();
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_GE(Seconds(datagrams[0].when - located.start), 3.0 - sendersSlack);
    EXPECT_LT(Seconds(datagrams[0].when - located.start), 3.0 + tolerance);
    EXPECT_GE(Seconds(datagrams[1].when - datagrams[0].when), 0.4 - sendersSlack);
    EXPECT_LT(Seconds(datagrams[1].when - datagrams[0].when), 0.4 + tolerance);
    EXPECT_GE(Seconds(datagrams[2].when - datagrams[1].when), 0.8 - sendersSlack);
    EXPECT_LT(Seconds(datagrams[2].when - datagrams[1].when), 0.8 + tolerance);
}

// Fourteen identical records for a silent target, then the PDC's at a later priority: the
// target is looked up once and pinged once (RFC 2181 5: identical records are one).
// Two steps' silent PDCs, the search domain's and then the one NetBIOS gives: each is sent
// again on its own schedule, whichever step's wait runs, the earlier one's never held back
// to the later one's.
TEST(ScheduleOfPings, EachStepsPingsKeepTheirOwnSchedule)
{
    const Standins standins(
        {PdcUnderCorpTest("127.0.0.21"), {silentAt21, {"127.0.0.22", Ping::silent}}, {{"127.0.0.27", "127.0.0.22"}}});
    const Located located = Locate("CORP", ConfigFor(standins, searchAndWins));
    EXPECT_EQ(located.outcome, pingedInVain);
    const std::vector<Heard> all = standins.Pings();
    for (const char* address : {"127.0.0.21", "127.0.0.22"}) {
        const std::vector<Heard> datagrams = At(all, address);
        ASSERT_EQ(datagrams.size(), 3u) << address;
        const double second = Seconds(datagrams[1].when - datagrams[0].when);
        const double third = Seconds(datagrams[2].when - datagrams[1].when);
        EXPECT_GE(second, 0.4 - sendersSlack) << address;
        EXPECT_LT(second, 0.4 + tolerance) << address;
        EXPECT_GE(third, 0.8 - sendersSlack) << address;
        EXPECT_LT(third, 0.8 + tolerance) << address;
    }
}

TEST(ScheduleOfPings, IdenticalRecordsAreLookedUpAndPingedOnce)
{
    Zone zone = PdcZone("corp.test", {{"silent.corp.test", "127.0.0.21", Learnt::lookedUp},
                                      {"pdc.corp.test", "127.0.0.22", Learnt::lookedUp}});
    DnsReply& srv = zone[PdcRecord("corp.test") + " SRV"];
    for (int i = 0; i < 13; ++i)
        srv.answers.push_back(srv.answers.front());
    const Standins standins({zone, {silentAt21, dc2At22}});
    const Located located = Locate("corp.test", ConfigFor(standins, {}));
    EXPECT_EQ(located.outcome, pdcFound);
    EXPECT_GE(located.seconds, 0.4);
    EXPECT_LT(located.seconds, 0.4 + tolerance);
    EXPECT_EQ(Pinged(standins.Pings()), (Addresses{"127.0.0.21", "127.0.0.22"}));
    std::size_t lookups = 0;
    for (const Heard& query : standins.DnsQueries())
        lookups += query.what == "silent.corp.test A" ? 1 : 0;
    EXPECT_EQ(lookups, 1u);
}

// Seventeen targets whose lookups run while earlier ones' are unanswered: sixteen are looked
// up at once, the seventeenth only once their lookups have ended (after the 1 s timeout).
TEST(ScheduleOfPings, SixteenTargetsAreLookedUpAtOnce)
{
    std::vector<Target> targets;
    for (int i = 1; i <= 16; ++i)
        targets.push_back({"dc" + std::to_string(i) + ".corp.test", "", Learnt::never});
    targets.push_back({"dc17.corp.test", "127.0.0.21", Learnt::lookedUp});
    const Standins standins({PdcZone("corp.test", targets), {{"127.0.0.21", Ping::answer, 0, "DC17"}}});
    const Located located = Locate("corp.test", ConfigFor(standins, {}));
    EXPECT_EQ(located.outcome, pdcFound);
    EXPECT_EQ(located.controller, "\\\\DC17");
    EXPECT_GE(located.seconds, 1.0);
    EXPECT_LT(located.seconds, 1.0 + tolerance);
    std::map<std::string, double> firstAsked;  // seconds into the attempt, by question
    for (const Heard& query : standins.DnsQueries())
        firstAsked.emplace(query.what, Seconds(query.when - located.start));
    const auto asked = [&](int target) {
        const auto at = firstAsked.find("dc" + std::to_string(target) + ".corp.test A");
        return at == firstAsked.end() ? -1.0 : at->second;
    };
    for (int i = 1; i <= 16; ++i) {
        EXPECT_GE(asked(i), 0.0) << "target " << i << " never looked up";
        EXPECT_LT(asked(i), tolerance) << "target " << i;
    }
    EXPECT_GE(asked(17), 1.0) << "looked up before a lookup ended";
}

// The longest attempt the README states for a DNS name, 2W + 5 s, reached: the SRV answer and
// its target's address each come just before the resolver's whole wait W ends (here 2 s:
// timeout:1 attempts:2, the first try's answer 1.9 s late), and the controller is silent, so
// that its pings are heard 5 s from then: 1.9 + 1.9 + 5 = 8.8 s, within 9 s.
TEST(ScheduleOfPings, TheLongestAttemptIsTwoWholeWaitsAndTheHearing)
{
    Zone zone = PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp, 1900}});
    zone[PdcRecord("corp.test") + " SRV"].lateMs = 1900;
    const Standins standins({zone, {silentAt21}});
    const Located located = Locate("corp.test", ConfigFor(standins, {1, 2}));
    EXPECT_EQ(located.outcome, pingedInVain);
    EXPECT_GE(located.seconds, 8.8);
    EXPECT_LT(located.seconds, 9.0 + tolerance);
    EXPECT_EQ(standins.Pings().size(), 3u);
}

// However many targets the SRV answer names, the step ends within the resolver's whole
// schedule W plus 5 s after the answer (here W is 1 s): their lookups start within 5 s of it,
// and no address is heard past W + 5 s. Forty targets whose addresses come at once, all
// silent, are pinged in turn only until 6 s; a hundred whose lookups go unanswered are looked
// up sixteen at a time, a window a second, the last started before 5 s and so ended by 6 s,
// and the rest passed over.
TEST(ScheduleOfPings, ManyTargetsEndWithinTheStepsBound)
{
    std::vector<Target> answered, unanswered;
    std::vector<Controller> silent;
    for (int i = 1; i <= 40; ++i) {
        const std::string address = "127.0.1." + std::to_string(i);
        answered.push_back({"dc" + std::to_string(i) + ".corp.test", address, Learnt::lookedUp});
        silent.push_back({address, Ping::silent});
    }
    for (int i = 1; i <= 100; ++i)
        unanswered.push_back({"dc" + std::to_string(i) + ".corp.test", "", Learnt::never});
    {
        const Standins standins({PdcZone("corp.test", answered), silent});
        const Located located = Locate("corp.test", ConfigFor(standins, {}));
        EXPECT_EQ(located.outcome, pingedInVain);
        EXPECT_GE(located.seconds, 6.0);
        EXPECT_LT(located.seconds, 6.0 + tolerance);
    }
    const Standins standins({PdcZone("corp.test", unanswered), {}});
    const Located located = Locate("corp.test", ConfigFor(standins, {}));
    EXPECT_EQ(located.outcome, LocateOutcome::noAddressAnswer);
    EXPECT_GE(located.seconds, 4.0);
    EXPECT_LT(located.seconds, 6.0 + tolerance);
    std::set<std::string> lookedUp;
    for (const Heard& query : standins.DnsQueries())
        if (query.what.size() > 2 && query.what.compare(query.what.size() - 2, 2, " A") == 0)
            lookedUp.insert(query.what);
    // Windows of sixteen, one a second, none started 5 s after the answer: at most five of
    // them (four when a busy machine makes each later than its second).
    EXPECT_LE(lookedUp.size(), 80u);
    EXPECT_GE(lookedUp.size(), 64u);
}

// The rounds of the name query: to the WINS servers, then to the broadcast addresses; the
// broadcast address here is the first WINS server's own, so that its one queue shows the
// order. It answers both; the second WINS server is silent, and only it is asked again,
// 250 ms and 500 ms after the first.
TEST(ScheduleOfNetbios, RoundsGoToTheWinsServersFirstAndOnlyToThoseNotAnswering)
{
    const Standins standins({{}, {otherPdc}, {{"127.0.0.27", "127.0.0.21"}, {"127.0.0.28", ""}}});
    const Located located = Locate("CORP", ConfigFor(standins, {1, 1, {}, {"127.0.0.27", "127.0.0.28"}, {"127.0.0.27"}}));
    EXPECT_EQ(located.outcome, pingedInVain);
    const std::vector<Heard> queries = standins.NameQueries();
    const std::vector<Heard> first = At(queries, "127.0.0.27"), second = At(queries, "127.0.0.28");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].what, "unicast");
    EXPECT_EQ(first[1].what, "broadcast");
    ASSERT_EQ(second.size(), 3u);
    for (std::size_t i = 1; i < second.size(); ++i) {
        EXPECT_EQ(second[i].what, "unicast");
        EXPECT_GE(Seconds(second[i].when - second[i - 1].when), 0.25 - sendersSlack);
        EXPECT_LT(Seconds(second[i].when - second[i - 1].when), 0.25 + tolerance);
    }
}

// Silent DNS servers keep the first SRV query as long as glibc's resolver waits for them:
// figures measured with glibc 2.36.
struct SilentServers {
    const char* name;
    int servers, timeoutSeconds, attempts;
    double seconds;
};

void PrintTo(const SilentServers& row, std::ostream* out)
{
    *out << row.name;
}

class SilentDnsServers : public ::testing::TestWithParam<SilentServers> {};

TEST_P(SilentDnsServers, WaitAsLongAsGlibcWaits)
{
    const SilentServers& row = GetParam();
    Scene scene;
    scene.silentDnsServers = row.servers;
    const Standins standins(scene);
    AttemptConfig config = ConfigFor(standins, {row.timeoutSeconds, row.attempts});
    config.resolver.servers = standins.SilentServers();
    const Located located = Locate("corp.test", config);
    EXPECT_EQ(located.outcome, LocateOutcome::noSrvAnswer);
    EXPECT_GE(located.seconds, row.seconds);
    EXPECT_LT(located.seconds, row.seconds + tolerance);
    for (int i = 0; i < row.servers; ++i)
        EXPECT_FALSE(At(standins.DnsQueries(), "127.0.0." + std::to_string(2 + i)).empty()) << "server " << i + 1;
}

const SilentServers silentServerRows[] = {
    {"OneServerTimeout1Attempts1", 1, 1, 1, 1.0},   {"OneServerTimeout1Attempts2", 1, 1, 2, 2.0},
    {"OneServerTimeout1Attempts3", 1, 1, 3, 3.0},   {"OneServerTimeout2Attempts2", 1, 2, 2, 4.0},
    {"TwoServersTimeout2Attempts2", 2, 2, 2, 8.0},  {"ThreeServersTimeout1Attempts2", 3, 1, 2, 6.0},
    {"ThreeServersTimeout2Attempts2", 3, 2, 2, 10.0},
};
INSTANTIATE_TEST_SUITE_P(Glibc, SilentDnsServers, ::testing::ValuesIn(silentServerRows),
                         [](const ::testing::TestParamInfo<SilentServers>& info) { return info.param.name; });

// A flat name whose DNS step pinged a controller in vain, and whose NetBIOS step could open
// no socket for its ping: 4, the more telling, over 2453. The attempt runs in a child with
// five descriptors: the standard three, the DNS socket, and one for the DNS step's ping,
// which the NetBIOS step's WINS socket takes over once that ping is refused.
TEST(ScheduleOfNetbios, NoDescriptorsOverPingedInVain)
{
#ifdef BRELVIX_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    const Standins standins({PdcZone("corp", {{"dc1.corp", "127.0.0.21"}}),
                             {{"127.0.0.21", Ping::otherDomain}, {"127.0.0.22", Ping::answer, 0, "DC2"}},
                             {{"127.0.0.27", "127.0.0.22"}}});
    const AttemptConfig config = ConfigFor(standins, wins27);
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        for (int fd = 0; fd < 3; ++fd)
            if (fcntl(fd, F_GETFD) < 0)
                open("/dev/null", O_RDWR);  // takes fd, the lowest free: the count holds
        const rlimit five = {5, 5};
        if (setrlimit(RLIMIT_NOFILE, &five) != 0)
            _exit(100);
        _exit(static_cast<int>(LocatePdc(std::string("CORP"), config).outcome));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const double seconds = Seconds(Clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(LocateOutcome::noDescriptors));
    EXPECT_EQ(Pinged(standins.Pings()), Addresses{"127.0.0.21"});
    EXPECT_GE(seconds, 0.75);
    EXPECT_LT(seconds, 0.75 + tolerance);
}

// The trace of each address's fate, read through the attempt's configuration: the events
// that must be there, in order, those that must not, and the fates the end line of a failed
// attempt gives (FatesText).
namespace fates {

// Sends the locator makes fail as a local firewall's rule makes them fail: the next times
// sends to address on port get errno error. The tool's calls to send come here, the test
// being linked with the locator; every other send goes on to the kernel unchanged.
struct SendFault {
    std::string address;
    std::uint16_t port = 0;  // 0: the controllers'; nbns::port: the name service's
    int error = 0;
    int times = 0;
    bool atConnect = false;  // the connect fails, as a route's absence fails it
};
std::mutex faultsMutex;
std::vector<SendFault> faults;

bool Faulted(const sockaddr_in& peer, bool connecting)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::lock_guard<std::mutex> lock(faultsMutex);
    for (SendFault& fault : faults) {
        if (fault.address == text && fault.port == ntohs(peer.sin_port) && fault.times > 0 &&
            fault.atConnect == connecting) {
            --fault.times;
            errno = fault.error;
            return true;
        }
    }
    return false;
}

bool Faulted(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
           Faulted(peer, false);
}

}  // namespace fates
}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in) &&
        fates::Faulted(*reinterpret_cast<const sockaddr_in*>(address), true))
        return -1;
    return static_cast<int>(syscall(SYS_connect, fd, address, length));
}

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags)
{
    if (fates::Faulted(fd))
        return -1;
    return static_cast<ssize_t>(syscall(SYS_sendto, fd, buffer, size, flags, nullptr, 0));
}

// The DNS channel's sends, through its socket hooks.
extern "C" ssize_t writev(int fd, const iovec* parts, int count)
{
    if (fates::Faulted(fd))
        return -1;
    return static_cast<ssize_t>(syscall(SYS_writev, fd, parts, count));
}

namespace {
namespace fates {

struct Event {
    std::string name;
    std::vector<std::string> fields;
};

std::vector<Event> EventsOf(const std::string& text)
{
    std::vector<Event> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(" ms ");
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at + 4));
        Event event;
        words >> event.name;
        for (std::string field; words >> field;)
            event.fields.push_back(field);
        events.push_back(event);
    }
    return events;
}

bool Matches(const Event& event, const std::string& wanted)
{
    std::istringstream words(wanted);
    std::string name;
    words >> name;
    if (event.name != name)
        return false;
    for (std::string field; words >> field;)
        if (std::find(event.fields.begin(), event.fields.end(), field) == event.fields.end())
            return false;
    return true;
}

// The first of wanted not found in order ("" when all were).
std::string Missing(const std::vector<Event>& events, const std::vector<std::string>& wanted)
{
    std::size_t at = 0;
    for (const std::string& one : wanted) {
        while (at < events.size() && !Matches(events[at], one))
            ++at;
        if (at == events.size())
            return one;
        ++at;
    }
    return "";
}

struct FateRow {
    const char* name;
    std::string domain;
    Scene scene;
    Ask ask;
    std::vector<SendFault> sendFaults;  // port 0: the controllers'; address "dns": the DNS server's
    LocateOutcome outcome;
    std::vector<std::string> events;  // in this order
    std::vector<std::string> absent;  // nowhere
    std::string fates, nameServerFates;
    double below;  // seconds, before the tolerance
};

void PrintTo(const FateRow& row, std::ostream* out)
{
    *out << row.name;
}

class Fates : public ::testing::TestWithParam<FateRow> {};

TEST_P(Fates, TellEachAddresssFate)
{
    const FateRow& row = GetParam();
    const Standins standins(row.scene);
    if (std::any_of(row.scene.controllers.begin(), row.scene.controllers.end(),
                    [](const Controller& c) {
                        return c.mode == Ping::adminProhibited || c.mode == Ping::routerUnreachable;
                    }) &&
        !standins.CanProhibit())
        GTEST_SKIP() << "no raw socket for the ICMP error here (CAP_NET_RAW)";
    AttemptConfig config = ConfigFor(standins, row.ask);
    {
        const std::lock_guard<std::mutex> lock(faultsMutex);
        faults = row.sendFaults;
        for (SendFault& fault : faults) {
            if (fault.address == "dns") {  // the first DNS server
                fault.address = AddressText(config.resolver.servers.at(0).address);
                fault.port = config.resolver.servers.at(0).port;
            }
            fault.port = fault.port == nbns::port ? config.nameServicePort
                         : fault.port != 0        ? fault.port
                                                  : config.ldapPort;
        }
    }
    char path[] = "/tmp/brelvix-fates.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string fatesText, nameServerFatesText;
    Located located;
    {
        Trace trace(fd);
        Tally tally;
        trace.BeginAttempt(0);
        config.trace = &trace;
        config.tally = &tally;
        located = Locate(row.domain, config);
        fatesText = FatesText(tally, Tally::Of::controllers);
        nameServerFatesText = FatesText(tally, Tally::Of::nameServers);
    }
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LogfmtFaults(path), "");
    unlink(path);
    faults.clear();
    EXPECT_EQ(located.outcome, row.outcome) << text;
    EXPECT_LT(located.seconds, row.below + tolerance);
    const std::vector<Event> events = EventsOf(text);
    EXPECT_EQ(Missing(events, row.events), "") << text;
    for (const std::string& absent : row.absent)
        EXPECT_TRUE(std::none_of(events.begin(), events.end(), [&](const Event& e) { return Matches(e, absent); }))
            << absent << " is there:\n" << text;
    EXPECT_EQ(fatesText, row.fates) << text;
    EXPECT_EQ(nameServerFatesText, row.nameServerFates) << text;
}

std::string FateRowName(const ::testing::TestParamInfo<FateRow>& info)
{
    return info.param.name;
}

const Zone oneDc = PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}});
const Zone twoDcs = PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21"}, {"dc2.corp.test", "127.0.0.22"}});
// 127.0.0.29 holds no socket on the controllers' port, nor on the name service's.
const Zone nobodyThere = PdcZone("corp.test", {{"dc9.corp.test", "127.0.0.29"}});

const FateRow fateRows[] = {
    {"Refused", "corp.test", {nobodyThere, {}}, {}, {}, pingedInVain,
     {"ping-sent address=127.0.0.29 target=dc9.corp.test domain=corp.test datagram=1",
      "ping-refused address=127.0.0.29 error=ECONNREFUSED datagrams=1 offender=127.0.0.29 by=the-address"},
     {"ping-unanswered", "ping-turn-over"}, "refused:ECONNREFUSED@127.0.0.29", "", 0.2},
    {"AdminProhibited", "corp.test", {oneDc, {{"127.0.0.21", Ping::adminProhibited}}}, {}, {}, pingedInVain,
     {"ping-sent address=127.0.0.21 target=dc1.corp.test datagram=1",
      "ping-refused address=127.0.0.21 error=EHOSTUNREACH datagrams=1 offender=127.0.0.21 by=the-address"},
     {"ping-unanswered", "ping-reply"}, "refused:EHOSTUNREACH@127.0.0.21", "", 0.2},
    // A router's host unreachable (an error that may pass, which the kernel tells only a
    // socket that asks for its errors) leaves the ping waiting: the answer after it is taken.
    {"ARoutersPassingError", "corp.test", {oneDc, {{"127.0.0.21", Ping::routerUnreachable}}}, {}, {}, pdcFound,
     {"ping-sent address=127.0.0.21 datagram=1", "ping-reply address=127.0.0.21 verdict=accepted"},
     {"ping-refused", "ping-unanswered"}, "", "", 0.2},
    {"Silent", "corp.test", {oneDc, {silentAt21}}, {}, {}, pingedInVain,
     {"ping-sent address=127.0.0.21 datagram=1", "ping-sent address=127.0.0.21 datagram=2",
      "ping-sent address=127.0.0.21 datagram=3", "ping-unanswered address=127.0.0.21 datagrams=3"},
     {"ping-refused", "ping-reply"}, "silent-after-3@127.0.0.21", "", 5.0},
    {"OtherDomain", "corp.test", {oneDc, {{"127.0.0.21", Ping::otherDomain}}}, {}, {}, pingedInVain,
     {"ping-reply address=127.0.0.21 verdict=other-domain why=other-dns-domain domain=other.test"},
     {"ping-unanswered", "ping-refused"}, "other-domain@127.0.0.21", "", 0.2},
    {"NotThePdc", "corp.test", {oneDc, {{"127.0.0.21", Ping::notPdc}}}, {}, {}, pingedInVain,
     {"ping-reply address=127.0.0.21 verdict=not-the-pdc why=no-pdc-flag"}, {"ping-unanswered"},
     "not-the-pdc@127.0.0.21", "", 0.2},
    // A local firewall drops the first datagram (EPERM): lost, as on the wire; the second,
    // on its schedule, is answered.
    {"SendRefusedOnceThenSent", "corp.test", {oneDc, {dc1At21}}, {}, {{"127.0.0.21", 0, EPERM, 1}}, pdcFound,
     {"ping-not-sent address=127.0.0.21 datagram=1 error=EPERM retry=yes", "ping-sent address=127.0.0.21 datagram=2",
      "ping-reply address=127.0.0.21 verdict=accepted"},
     {"ping-unanswered", "ping-refused", "ping-sent address=127.0.0.21 datagram=1"}, "", "", 0.4},
    // None of its datagrams left: nothing is in flight once the third failed, and the address
    // is done with then, not heard out to the bound.
    {"SendRefusedEveryTime", "corp.test", {oneDc, {dc1At21}}, {}, {{"127.0.0.21", 0, ENOBUFS, 3}}, pingedInVain,
     {"ping-not-sent address=127.0.0.21 datagram=1 error=ENOBUFS retry=yes",
      "ping-not-sent address=127.0.0.21 datagram=2 error=ENOBUFS retry=yes",
      "ping-not-sent address=127.0.0.21 datagram=3 error=ENOBUFS retry=no"},
     {"ping-sent", "ping-reply", "ping-unanswered"}, "not-sent:ENOBUFS@127.0.0.21", "", 1.2},
    // A send that reports a refusal ends the address at once.
    {"SendReportsARefusal", "corp.test", {oneDc, {dc1At21}}, {}, {{"127.0.0.21", 0, EHOSTUNREACH, 1}}, pingedInVain,
     {"ping-refused address=127.0.0.21 error=EHOSTUNREACH datagrams=1"}, {"ping-sent", "ping-unanswered"},
     "refused:EHOSTUNREACH@127.0.0.21", "", 0.2},
    // A local firewall refuses the first DNS datagram: told with the errno's name, and the
    // query's second try goes at once.
    {"DnsSendRefusedOnce", "corp.test", {oneDc, {dc1At21}}, {1, 2}, {{"dns", 0, EPERM, 1}}, pdcFound,
     {"dns-query type=SRV", "dns-not-sent error=EPERM", "dns-sent transport=udp try=2",
      "dns-answer type=SRV outcome=answered", "ping-reply address=127.0.0.21 verdict=accepted"},
     {"dns-sent try=1", "dns-not-sent why=Operation\\x20not\\x20permitted"}, "", "", 0.4},
    // The second controller saves the attempt: the first's refusal is still told, and the
    // accepted one is never unanswered.
    {"ARefusalBeforeThePdc", "corp.test",
     {PdcZone("corp.test", {{"dc9.corp.test", "127.0.0.29"}, {"dc2.corp.test", "127.0.0.22"}}), {dc2At22}}, {}, {},
     pdcFound,
     {"ping-refused address=127.0.0.29 error=ECONNREFUSED", "ping-sent address=127.0.0.22 target=dc2.corp.test",
      "ping-reply address=127.0.0.22 verdict=accepted"},
     {"ping-unanswered address=127.0.0.22", "ping-unanswered address=127.0.0.29"},
     "refused:ECONNREFUSED@127.0.0.29", "", 0.2},
    // The second answers 100 ms late, after the first's second datagram (due once both had
    // their turn).
    {"ASilentOneBeforeThePdc", "corp.test", {twoDcs, {silentAt21, {"127.0.0.22", Ping::answer, 100, "DC2"}}}, {}, {},
     pdcFound,
     {"ping-sent address=127.0.0.21 datagram=1", "ping-turn-over address=127.0.0.21 datagrams=1",
      "ping-sent address=127.0.0.22 datagram=1", "ping-sent address=127.0.0.21 datagram=2",
      "ping-reply address=127.0.0.22 verdict=accepted", "ping-unanswered address=127.0.0.21 datagrams=2"},
     {"ping-unanswered address=127.0.0.22"}, "silent-after-2@127.0.0.21", "", 0.5},
    // Its only name server refused and no broadcast was sent: the step ends at once, without
    // waiting out the listening.
    {"WinsRefused", "CORP", {{}, {}, {}}, {1, 1, {}, {"127.0.0.29"}}, {}, LocateOutcome::noSuchName,
     {"nbns-ask wins=127.0.0.29", "nbns-round n=1 to=127.0.0.29", "nbns-refused server=127.0.0.29 error=ECONNREFUSED offender=127.0.0.29 by=the-address"},
     {"nbns-unanswered", "nbns-round n=2"}, "", "refused:ECONNREFUSED@127.0.0.29", 0.05},
    // A WINS server the socket cannot be connected to (the broadcast address, without
    // SO_BROADCAST) is asked nothing, and says why.
    {"WinsWithoutASocket", "CORP", {{}, {}, {}}, {1, 1, {}, {"255.255.255.255"}}, {}, LocateOutcome::noSuchName,
     {"nbns-no-socket server=255.255.255.255 error=EACCES", "nbns-ask wins=255.255.255.255 broadcast= sockets=0"},
     {"nbns-round", "nbns-unanswered"}, "", "no-socket:EACCES@255.255.255.255", 0.2},
    // A connect the kernel fails (no route): a datagram not sent, not a refusal.
    {"ConnectFailsWithoutARoute", "corp.test", {oneDc, {dc1At21}}, {}, {{"127.0.0.21", 0, ENETUNREACH, 1, true}},
     pingedInVain, {"ping-not-sent address=127.0.0.21 datagram=1 error=ENETUNREACH retry=no"},
     {"ping-refused", "ping-sent", "ping-unanswered"}, "not-sent:ENETUNREACH@127.0.0.21", "", 0.2},
    // The first datagram lost to a local firewall, the two after it sent and unanswered: the
    // controller was asked, and is silent.
    {"FirstNotSentThenSilent", "corp.test", {oneDc, {silentAt21}}, {}, {{"127.0.0.21", 0, EPERM, 1}}, pingedInVain,
     {"ping-not-sent address=127.0.0.21 datagram=1 error=EPERM retry=yes", "ping-sent address=127.0.0.21 datagram=2",
      "ping-sent address=127.0.0.21 datagram=3", "ping-unanswered address=127.0.0.21 datagrams=3"},
     {"ping-refused"}, "silent-after-3@127.0.0.21", "", 5.0},
    // One controller met twice, by the flat name's own DNS domain and by NetBIOS, refusing
    // both times: its fate once.
    {"OneFateOnceForTwoSteps", "CORP", {PdcZone("corp", {{"dc9.corp", "127.0.0.29"}}), {}, {{"127.0.0.27", "127.0.0.29"}}},
     wins27, {}, pingedInVain,
     {"ping-refused address=127.0.0.29 error=ECONNREFUSED", "nbns-answer from=127.0.0.27 addresses=127.0.0.29",
      "ping-refused address=127.0.0.29 error=ECONNREFUSED"},
     {}, "refused:ECONNREFUSED@127.0.0.29", "", 0.75},
    // A local firewall drops the WINS server's first query (EPERM): lost, and the server is
    // asked again in the next round, which it answers.
    {"WinsSendRefusedOnce", "CORP", {{}, {dc1At21}, {winsGives21}}, wins27, {{"127.0.0.27", nbns::port, EPERM, 1}},
     pdcFound,
     {"nbns-not-sent server=127.0.0.27 error=EPERM retry=yes", "nbns-round n=2 to=127.0.0.27",
      "nbns-answer from=127.0.0.27 addresses=127.0.0.21", "ping-reply address=127.0.0.21 verdict=accepted"},
     {"nbns-unanswered"}, "", "", 0.5},
    // A broadcast address nobody answers from: silent after the three rounds, as a WINS
    // server.
    {"BroadcastUnheard", "CORP", {{}, {}, {}}, {1, 1, {}, {}, {"127.0.0.31"}}, {}, LocateOutcome::noSuchName,
     {"nbns-round n=3 to=127.0.0.31", "nbns-unanswered server=127.0.0.31 rounds=3"}, {"nbns-refused"}, "",
     "silent-after-3@127.0.0.31", 0.75},
    {"WinsSilent", "CORP", {{}, {}, {silentWins}}, wins27, {}, LocateOutcome::noSuchName,
     {"nbns-round n=1 to=127.0.0.27", "nbns-round n=3 to=127.0.0.27", "nbns-unanswered server=127.0.0.27 rounds=3"},
     {"nbns-refused"}, "", "silent-after-3@127.0.0.27", 0.75},
};
INSTANTIATE_TEST_SUITE_P(Trace, Fates, ::testing::ValuesIn(fateRows), FateRowName);

// The run's tally as the rooms tell it, with the trace off: rows of attempts whose truth is
// known (what the stand-ins were made to do, and when), held through the run's lines the
// trace writes from the tally.
struct TallyRow {
    const char* name;
    std::string domain;
    Scene scene;
    Ask ask;
    std::vector<SendFault> sendFaults;
    int attempts;
    std::string line;                          // the run line's event and subject
    std::map<std::string, std::string> figures;  // its keys and values, exactly
    std::map<std::string, double> atLeast;      // its times, in ms, at least (below: + tolerance)
    // Two of its times whose difference is a span of the schedule, in ms, at least (below: +
    // tolerance): the first's key, the second's, the span.
    std::optional<std::tuple<std::string, std::string, double>> apart = std::nullopt;
};

void PrintTo(const TallyRow& row, std::ostream* out)
{
    *out << row.name;
}

class Tallies : public ::testing::TestWithParam<TallyRow> {};

// The fields of the first line of text that starts with prefix (after the trace's own
// prefix), by key.
std::map<std::string, std::string> FieldsOf(const std::string& text, const std::string& prefix)
{
    std::map<std::string, std::string> fields;
    for (const Event& event : EventsOf(text)) {
        if (!Matches(event, prefix))
            continue;
        for (const std::string& field : event.fields)
            fields[field.substr(0, field.find('='))] = field.substr(field.find('=') + 1);
        break;
    }
    return fields;
}

TEST_P(Tallies, CountWhatThePeersWereMadeToDo)
{
    const TallyRow& row = GetParam();
    const Standins standins(row.scene);
    AttemptConfig config = ConfigFor(standins, row.ask);
    {
        const std::lock_guard<std::mutex> lock(faultsMutex);
        faults = row.sendFaults;
        for (SendFault& fault : faults)
            fault.port = fault.port != 0 ? fault.port : config.ldapPort;
    }
    Tally tally;
    config.tally = &tally;
    ASSERT_EQ(config.trace, nullptr);  // the tally does not need the trace
    for (int attempt = 0; attempt < row.attempts; ++attempt) {
        tally.BeginAttempt();
        const Located located = Locate(row.domain, config);
        tally.Attempt(static_cast<long long>(located.outcome), "outcome", Clock::now() - located.start);
    }
    faults.clear();
    char path[] = "/tmp/brelvix-tally.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        Trace trace(fd);
        TraceRunSummary(trace, tally);
    }
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LogfmtFaults(path), "");
    unlink(path);
    const std::map<std::string, std::string> fields = FieldsOf(text, row.line);
    ASSERT_FALSE(fields.empty()) << row.line << " is not there:\n" << text;
    for (const auto& [key, value] : row.figures) {
        const auto got = fields.find(key);
        EXPECT_EQ(got == fields.end() ? "(none)" : got->second, value) << key << "\n" << text;
    }
    for (const auto& [key, ms] : row.atLeast) {
        const auto got = fields.find(key);
        ASSERT_NE(got, fields.end()) << key << "\n" << text;
        EXPECT_GE(std::stod(got->second), ms) << key << "\n" << text;
        EXPECT_LT(std::stod(got->second), ms + tolerance * 1000) << key << "\n" << text;
    }
    if (row.apart) {
        const auto& [first, second, ms] = *row.apart;
        ASSERT_TRUE(fields.count(first) && fields.count(second)) << text;
        const double span = std::stod(fields.at(first)) - std::stod(fields.at(second));
        EXPECT_GE(span, ms) << first << " - " << second << "\n" << text;
        EXPECT_LT(span, ms + tolerance * 1000) << first << " - " << second << "\n" << text;
    }
}

std::string TallyRowName(const ::testing::TestParamInfo<TallyRow>& info)
{
    return info.param.name;
}

const TallyRow tallyRows[] = {
    // Every datagram answered 1.5 s late: the reply to the first comes after the third was
    // sent (at 0, 0.4 and 1.2 s); the ping is closed once answered, so sent is three times
    // replies, and every attempt was answered. Its time from the first datagram is the wait
    // it cost; from the last, about 0.3 s.
    {"ALateController", "corp.test", {oneDc, {{"127.0.0.21", Ping::answer, 1500}}}, {}, {}, 2, "run-controller address=127.0.0.21",
     {{"pings", "2"}, {"sent", "6"}, {"not-sent", "0"}, {"refused", "0"}, {"replies", "2"}, {"ignored", "0"},
      {"attempts-answered", "2"}, {"silent", "0"}},
     // The last datagram leaves 1.2 s after the first, or later on a busy machine: the two
     // times are that far apart.
     {{"median-first", 1500}}, std::make_tuple("median-first", "median-last", 1200.0 - 1)},
    // A local firewall refuses one datagram in three: the first attempt's first (EPERM, lost
    // as on the wire), whose second datagram is answered; the other two attempts' first.
    {"ALocalRefusalOfOneDatagramInThree", "corp.test", {oneDc, {dc1At21}}, {}, {{"127.0.0.21", 0, EPERM, 1}}, 3,
     "run-controller address=127.0.0.21",
     {{"pings", "3"}, {"sent", "3"}, {"not-sent", "1"}, {"not-sent-errors", "EPERM:1"}, {"refused", "0"},
      {"replies", "3"}, {"attempts-answered", "3"}, {"silent", "0"}},
     {}},
    // A server answering REFUSED: a reply, by its rcode's name, and no ICMP refusal.
    {"ARefusingDnsServer", "corp.test", {[] { Zone zone; zone[PdcRecord("corp.test") + " SRV"].rcode = 5; return zone; }(), {}},
     {}, {}, 2, "run-dns-server",
     {{"sent", "2"}, {"refused", "0"}, {"replies", "2"}, {"rcodes", "REFUSED:2"}, {"silent", "0"},
      {"abandoned", "0"}},
     {}},
    // The PDC found on its A answer while its AAAA query waits: that query is abandoned, not
    // lost without a line.
    {"AnAbandonedAaaaQuery", "corp.test",
     {[] {
          Zone zone = PdcZone("corp.test", {{"dc1.corp.test", "127.0.0.21", Learnt::lookedUp}});
          zone["dc1.corp.test AAAA"].lateMs = 1000;
          return zone;
      }(),
      {dc1At21}},
     {}, {}, 2, "run-dns-server",
     {{"sent", "6"}, {"replies", "4"}, {"rcodes", "NOERROR:4"}, {"silent", "0"}, {"abandoned", "2"}},
     {}},
    // A flat name's WINS server silent through the three rounds of each of two attempts; one
    // answering each attempt's first.
    {"SilentNameServer", "CORP", {{}, {}, {silentWins}}, wins27, {}, 2, "run-name-server server=127.0.0.27",
     {{"queries", "2"}, {"sent", "6"}, {"replies", "0"}, {"silent", "2"}, {"refused", "0"}}, {}},
    {"NameServerAnswering", "CORP", {{}, {dc1At21}, {winsGives21}}, wins27, {}, 2, "run-name-server server=127.0.0.27",
     {{"queries", "2"}, {"sent", "2"}, {"replies", "2"}, {"silent", "0"}, {"refused", "0"}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Summary, Tallies, ::testing::ValuesIn(tallyRows), TallyRowName);

// With the trace off, a send that fails leaves nothing to read: the schedule goes on.
TEST(FatesWithTheTraceOff, ASendRefusedOnceIsSentAgain)
{
    const Standins standins({oneDc, {dc1At21}});
    const AttemptConfig config = ConfigFor(standins, {});
    {
        const std::lock_guard<std::mutex> lock(faultsMutex);
        faults = {{"127.0.0.21", config.ldapPort, EPERM, 1}};
    }
    ASSERT_EQ(config.trace, nullptr);
    const Located located = Locate("corp.test", config);
    faults.clear();
    EXPECT_EQ(located.outcome, pdcFound);
    EXPECT_EQ(located.controller, "\\\\DC1");
    EXPECT_EQ(standins.Pings().size(), 1u);  // the second datagram: the first never left
}

}  // namespace fates

}  // namespace
