#include "pdc_locator.h"

#include "attempt_random.h"
#include "config_file.h"
#include "dns_channel.h"
#include "domain_name.h"
#include "event_loop.h"
#include "joined_domain.h"
#include "name_query.h"
#include "nbns_targets.h"
#include "netlogon.h"
#include "pings.h"
#include "resolver_config.h"
#include "srv_order.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// However the network behaves, the DNS steps of an attempt end this long after its first
// SRV wait ends.
constexpr auto attemptBound = std::chrono::seconds(5);
// A flat name's NetBIOS step has this long of its own after them: the name query's 0.75 s
// of listening, and the pings of the addresses the answers give.
constexpr auto netbiosStepBound = std::chrono::seconds(2);
constexpr std::size_t largestDatagram = 65536;
// Targets being looked up or pinged at once; later ones start as these are done with, so
// that hundreds of address lookups at once cannot overflow the receive buffer.
constexpr std::size_t targetWindow = 16;

// What every step of one attempt shares.
struct Attempt {
    DnsChannel dns;
    Random random;
    std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(largestDatagram);
    Deadline deadline;
};

// The SRV name under which a domain's PDC is published.
DnsName PdcServiceName(const DnsName& dnsDomain)
{
    return Under(DnsName{{"_ldap", "_tcp", "pdc", "_msdcs"}}, dnsDomain);
}

LocateOutcome OutcomeOfSrv(DnsOutcome outcome)
{
    switch (outcome) {
    case DnsOutcome::answered:
        return LocateOutcome::found;
    case DnsOutcome::nameError:
        return LocateOutcome::noSuchName;
    case DnsOutcome::noRecords:
        return LocateOutcome::noPdcRecord;
    case DnsOutcome::serverFailure:
        return LocateOutcome::dnsServerFailure;
    case DnsOutcome::noServer:
        return LocateOutcome::noDnsAnswer;
    case DnsOutcome::noDescriptors:
        return LocateOutcome::noDescriptors;
    case DnsOutcome::outOfMemory:
        throw std::bad_alloc();
    }
    return LocateOutcome::noDnsAnswer;
}

// One SRV target and what is known of its addresses.
struct Target {
    DnsName name;
    bool started = false;  // its addresses taken from the SRV answer, or being looked up
    std::vector<HostAddress> addresses;
    std::size_t nextAddress = 0;
    std::vector<Lookup*> lookups;  // its A and AAAA queries, when the SRV answer had no address
    std::optional<Clock::time_point> heldSince;  // since when it waits for its first address
};

// The targets' addresses so far, each taken once whichever target or section gave it.
struct AddressBook {
    std::set<std::string> known;
    bool unanswered = false;     // a lookup no server answered
    bool noDescriptors = false;  // a lookup nobody could be asked for

    void Add(Target& target, const HostAddress& address)
    {
        if (known.emplace(AddressBytes(address)).second)
            target.addresses.push_back(address);
    }
};

bool LookupsPending(const Target& target)
{
    for (const Lookup* lookup : target.lookups)
        if (lookup != nullptr && !lookup->done)
            return true;
    return false;
}

bool AnyLookupPending(const std::vector<Target>& targets)
{
    for (const Target& target : targets)
        if (LookupsPending(target))
            return true;
    return false;
}

// Done with: every address it will have is known and pinged.
bool Finished(const Target& target)
{
    return target.started && !LookupsPending(target) && target.nextAddress == target.addresses.size();
}

// Starts targets in SRV order while fewer than targetWindow are under way: their addresses
// from the SRV answer, or else their A and AAAA lookups.
void StartTargets(DnsChannel& dns, const DnsAnswer& srvAnswer, std::vector<Target>& targets, AddressBook& book)
{
    std::size_t underWay = 0;
    for (Target& target : targets) {
        if (target.started) {
            underWay += Finished(target) ? 0 : 1;
            continue;
        }
        if (underWay >= targetWindow)
            return;
        target.started = true;
        ++underWay;
        for (const HostAddress& address : AddressesOf(srvAnswer, target.name))
            book.Add(target, address);
        if (target.addresses.empty())
            for (std::uint16_t type : {dnsType::a, dnsType::aaaa})
                target.lookups.push_back(&dns.Query(target.name, type));
    }
}

// Moves the addresses of finished lookups to their targets.
void CollectAddresses(std::vector<Target>& targets, AddressBook& book)
{
    for (Target& target : targets) {
        for (Lookup*& lookup : target.lookups) {
            if (lookup == nullptr || !lookup->done)
                continue;
            if (lookup->outcome == DnsOutcome::outOfMemory)
                throw std::bad_alloc();
            book.unanswered = book.unanswered || lookup->outcome == DnsOutcome::noServer;
            book.noDescriptors = book.noDescriptors || lookup->outcome == DnsOutcome::noDescriptors;
            for (const HostAddress& address : AddressesOf(lookup->answer, target.name))
                book.Add(target, address);
            lookup = nullptr;
        }
    }
}

// The target whose address is pinged next: the first, in SRV order, with an address not yet
// pinged. A target still waiting for its first address holds the later ones back for one
// ping's turn (until holdUntil); after that they go on, but its addresses, when they come,
// still come first.
struct NextPing {
    Target* target = nullptr;
    std::optional<Clock::time_point> holdUntil;
};

NextPing NextToPing(std::vector<Target>& targets)
{
    const auto now = Clock::now();
    for (Target& target : targets) {
        if (!target.started)
            return {};  // waits for room in the window
        if (target.nextAddress < target.addresses.size())
            return {&target, std::nullopt};
        if (target.nextAddress == 0 && LookupsPending(target)) {
            if (!target.heldSince)
                target.heldSince = now;
            if (now < *target.heldSince + pingTurn)
                return {nullptr, *target.heldSince + pingTurn};
        }
    }
    return {};
}

// The targets of the PDC's SRV records in the order to try them.
std::vector<Target> TargetsOf(Attempt& attempt, const Lookup& srv, const DnsName& serviceName)
{
    std::vector<Target> targets;
    const std::vector<SrvRecord> services = ServicesOf(srv.answer, serviceName);
    for (const SrvRecord& record :
         OrderSrvRecords(services, [&](std::uint32_t n) { return attempt.random.Below(n); })) {
        if (!record.target.labels.empty())  // the root: not available
            targets.emplace_back().name = record.target;
    }
    return targets;
}

// The PDC of one DNS domain; for a flat name, only one of that NetBIOS domain.
LocateOutcome LocateInDomain(Attempt& attempt, const DnsName& domain, const std::string& flatName,
                             std::string& controllerName)
{
    DnsChannel& dns = attempt.dns;
    const PdcQuestion question =
        flatName.empty() ? DnsDomainQuestion(DottedName(domain)) : NetbiosDomainQuestion(flatName, DottedName(domain));
    Pings pings(question, attempt.random, attempt.datagram, attempt.deadline);

    const DnsName serviceName = PdcServiceName(domain);
    const Lookup& srv = dns.Query(serviceName, dnsType::srv);
    // Before the first SRV wait ends only the resolver's own time-outs bound it; after an
    // earlier domain's, the attempt's deadline does.
    const Clock::time_point srvLimit = attempt.deadline.Clip(Clock::now() + dns.QueryLimit());
    while (!srv.done && Clock::now() < srvLimit)
        WaitOnce(srvLimit, {&dns});
    if (!srv.done)
        dns.CancelAll();  // its lookup ends as unanswered
    attempt.deadline.StartIfUnset(attemptBound);
    const LocateOutcome srvOutcome = OutcomeOfSrv(srv.outcome);
    if (srvOutcome != LocateOutcome::found)
        return srvOutcome;

    std::vector<Target> targets = TargetsOf(attempt, srv, serviceName);
    if (targets.empty())
        return LocateOutcome::noPdcRecord;
    AddressBook book;
    for (;;) {
        // Collected first, so that targets done with make room for the next ones.
        CollectAddresses(targets, book);
        StartTargets(dns, srv.answer, targets, book);
        if (attempt.deadline.Passed())
            break;
        Clock::time_point until = Clock::time_point::max();
        if (pings.TurnOver()) {
            const NextPing next = NextToPing(targets);
            if (next.target != nullptr) {
                pings.Send(next.target->addresses[next.target->nextAddress++]);
                continue;
            }
            if (!next.holdUntil && !AnyLookupPending(targets))
                break;  // every address pinged, and the last one's wait is over
            if (next.holdUntil)
                until = *next.holdUntil;
        } else {
            until = pings.TurnEnds();
        }
        if (WaitOnce(attempt.deadline.Clip(until), {&dns, &pings})) {
            controllerName = pings.ControllerName();
            return LocateOutcome::found;
        }
    }
    const bool stillPending = AnyLookupPending(targets);
    dns.CancelAll();
    if (pings.DescriptorsRanOut() || (!pings.AnySent() && book.noDescriptors))
        return LocateOutcome::noDescriptors;  // an address went unasked: blame no controller
    if (!pings.AnySent() && (book.unanswered || stillPending))
        return LocateOutcome::noDnsAnswer;  // no address could be learnt in time
    return LocateOutcome::noPdcAnswered;
}

// A flat name as Windows finds it when DNS does not: the NetBIOS name <NAME><1B>, which
// only the domain's PDC registers, asked of the WINS servers and by broadcast; each address
// an answer gives gets an LDAP ping without a DNS domain. The step has a bound of its own,
// whatever the DNS steps before it took. Empty when no address was pinged.
std::optional<LocateOutcome> LocateByNetbios(Attempt& attempt, const std::string& flatName,
                                             std::string& controllerName)
{
    const auto name = nbns::NetbiosName(flatName, nbns::domainMasterBrowser);
    if (!name)
        return std::nullopt;
    Deadline deadline;
    deadline.StartIfUnset(netbiosStepBound);
    NameQuery query(*name, static_cast<std::uint16_t>(attempt.random.Next()), attempt.datagram, deadline);
    if (!query.Open(nbns::ConfiguredWinsServers(), nbns::SystemBroadcastAddresses()))
        return std::nullopt;

    Pings pings(NetbiosDomainQuestion(flatName), attempt.random, attempt.datagram, deadline);
    std::size_t nextAddress = 0;
    for (;;) {
        if (deadline.Passed())
            break;
        const std::optional<Clock::time_point> nextRound = query.SendDueRounds();
        const bool turnOver = pings.TurnOver();
        if (turnOver && nextAddress < query.Found().size()) {
            pings.Send(query.Found()[nextAddress++]);
            continue;
        }
        if (turnOver && !query.Listening())
            break;  // every answer pinged, and no more answers awaited
        Clock::time_point until = turnOver ? query.ListenEnd() : pings.TurnEnds();
        if (nextRound)
            until = std::min(until, *nextRound);
        if (WaitOnce(deadline.Clip(until), {&attempt.dns, &pings, &query})) {
            controllerName = pings.ControllerName();
            return LocateOutcome::found;
        }
    }
    if (pings.DescriptorsRanOut())
        return LocateOutcome::noDescriptors;
    if (pings.AnySent())
        return LocateOutcome::noPdcAnswered;
    return std::nullopt;
}

// A domain argument as a name: one whose PDC's SRV name fits in a DNS name. Absolute when
// it ends in a dot (RFC 1034 3.1): then it is that name alone, never a flat one.
struct DomainArgument {
    DnsName name;
    bool absolute = false;
};

std::optional<DomainArgument> DomainName(const std::string& text)
{
    const auto checked = CheckedDomainName(text);
    if (!checked)
        return std::nullopt;
    DomainArgument domain{NameFromDotted(*checked), !text.empty() && text.back() == '.'};
    if (WireLength(PdcServiceName(domain.name)) > mostNameBytes)
        return std::nullopt;
    return domain;
}

// The most telling of a flat name's steps that did not find the PDC: a step that could not
// ask a controller for want of descriptors, then a controller asked in vain, then what DNS
// said of the name itself.
LocateOutcome FlatNameOutcome(const LocateOutcome& ofName, const std::vector<LocateOutcome>& ofSteps)
{
    for (LocateOutcome telling : {LocateOutcome::noDescriptors, LocateOutcome::noPdcAnswered})
        for (LocateOutcome step : ofSteps)
            if (step == telling)
                return telling;
    return ofName;
}

// The resolver configuration of this moment: resolv.conf, RES_OPTIONS and LOCALDOMAIN.
ResolverConfig CurrentResolverConfig()
{
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
    };
    return ReadResolverConfig(ReadConfigFile(resolverConfigPath).value_or(""), variable("RES_OPTIONS"),
                              variable("LOCALDOMAIN"));
}

}  // namespace

LocateOutcome LocatePdc(const std::optional<std::string>& domain, std::string& controllerName)
{
    // No domain: the one this computer is joined to, looked for as if typed; else the
    // resolver's (below).
    const std::optional<std::string> given = domain ? domain : JoinedDomain();
    std::optional<DomainArgument> asked;
    if (given) {
        asked = DomainName(*given);
        if (!asked)
            return LocateOutcome::invalidName;
    }
    Attempt attempt;
    if (!attempt.dns.Open(CurrentResolverConfig()))
        return LocateOutcome::noDnsAnswer;  // no usable resolver configuration

    if (!asked) {
        // Joined to none: the first entry of the resolver's search list.
        const std::vector<std::string>& search = attempt.dns.SearchDomains();
        const auto own = search.empty() ? std::nullopt : DomainName(search.front());
        if (!own)
            return LocateOutcome::noOwnDomain;
        return LocateInDomain(attempt, own->name, "", controllerName);
    }

    const DnsName& name = asked->name;
    const LocateOutcome asDnsName = LocateInDomain(attempt, name, "", controllerName);
    if (asDnsName == LocateOutcome::found || name.labels.size() > 1 || asked->absolute)
        return asDnsName;
    // A flat NetBIOS domain name: its PDC among the resolver's search domains, within the
    // attempt's bound, then by the NetBIOS name service.
    const std::string& flatName = name.labels.front();
    std::vector<LocateOutcome> steps = {asDnsName};
    for (const std::string& searchDomain : attempt.dns.SearchDomains()) {
        if (attempt.deadline.Passed())
            break;
        const auto dnsDomain = DomainName(searchDomain);
        if (!dnsDomain)
            continue;
        steps.push_back(LocateInDomain(attempt, dnsDomain->name, flatName, controllerName));
        if (steps.back() == LocateOutcome::found)
            return LocateOutcome::found;
    }
    if (const auto byNetbios = LocateByNetbios(attempt, flatName, controllerName)) {
        if (*byNetbios == LocateOutcome::found)
            return LocateOutcome::found;
        steps.push_back(*byNetbios);
    }
    return FlatNameOutcome(asDnsName, steps);
}
