#include "pdc_locator.h"

#include "attempt_random.h"
#include "dns_channel.h"
#include "domain_name.h"
#include "event_loop.h"
#include "name_query.h"
#include "nbns_targets.h"
#include "netlogon.h"
#include "pings.h"
#include "srv_order.h"

#include <chrono>
#include <new>
#include <vector>

namespace {

// However the network behaves, an attempt ends this long after its first SRV wait ends.
constexpr auto attemptBound = std::chrono::seconds(5);
constexpr std::size_t largestDatagram = 65536;
// SRV targets beyond this many are left out: an attempt's 5 s hold a dozen silent ones, and
// hundreds of address lookups at once would only overflow the receive buffer.
constexpr std::size_t mostTargets = 32;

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
    case DnsOutcome::outOfMemory:
        throw std::bad_alloc();
    }
    return LocateOutcome::noDnsAnswer;
}

// One SRV target and what is known of its addresses.
struct Target {
    DnsName name;
    std::vector<HostAddress> addresses;
    std::size_t nextAddress = 0;
    std::vector<Lookup*> lookups;  // its A and AAAA queries, when the SRV answer had no address
};

// Moves the addresses of finished lookups to their targets.
void CollectAddresses(std::vector<Target>& targets, bool& unanswered)
{
    for (Target& target : targets) {
        for (Lookup*& lookup : target.lookups) {
            if (lookup == nullptr || !lookup->done)
                continue;
            if (lookup->outcome == DnsOutcome::outOfMemory)
                throw std::bad_alloc();
            if (lookup->outcome == DnsOutcome::noServer)
                unanswered = true;
            for (const HostAddress& address : AddressesOf(lookup->answer, target.name))
                target.addresses.push_back(address);
            lookup = nullptr;
        }
    }
}

bool LookupsPending(const Target& target)
{
    for (const Lookup* lookup : target.lookups)
        if (lookup != nullptr)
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

// The target whose address is pinged next: the first, in SRV order, with an address not yet
// pinged. A target still waiting for its first address holds the later ones back; one that
// has had its turn does not wait for a lookup that may never be answered, but its late
// addresses still come first.
Target* NextToPing(std::vector<Target>& targets)
{
    for (Target& target : targets) {
        if (target.nextAddress < target.addresses.size())
            return &target;
        if (target.nextAddress == 0 && LookupsPending(target))
            return nullptr;
    }
    return nullptr;
}

// The targets of the PDC's SRV records in the order to try them, with the addresses the
// answer carried for them.
std::vector<Target> TargetsOf(Attempt& attempt, const Lookup& srv, const DnsName& serviceName)
{
    std::vector<Target> targets;
    const std::vector<SrvRecord> services = ServicesOf(srv.answer, serviceName);
    for (const SrvRecord& record :
         OrderSrvRecords(services, [&](std::uint32_t n) { return attempt.random.Below(n); })) {
        if (targets.size() == mostTargets)
            break;
        if (record.target.labels.empty())
            continue;  // the root: not available
        Target& target = targets.emplace_back();
        target.name = record.target;
        target.addresses = AddressesOf(srv.answer, record.target);
    }
    return targets;
}

// The PDC of one DNS domain, as the question asks it.
LocateOutcome LocateInDomain(Attempt& attempt, const DnsName& domain, const PdcQuestion& question,
                             std::string& controllerName)
{
    DnsChannel& dns = attempt.dns;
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
    // Every target's addresses are looked up at once; each is pinged when its turn comes.
    dns.LeaveStreams();
    for (Target& target : targets) {
        if (target.addresses.empty())
            for (std::uint16_t type : {dnsType::a, dnsType::aaaa})
                target.lookups.push_back(&dns.Query(target.name, type));
    }

    bool unanswered = false;
    for (;;) {
        CollectAddresses(targets, unanswered);
        if (attempt.deadline.Passed())
            break;
        const bool turnOver = pings.TurnOver();
        if (turnOver) {
            if (Target* next = NextToPing(targets)) {
                pings.Send(next->addresses[next->nextAddress++]);
                continue;
            }
            if (!AnyLookupPending(targets))
                break;  // every address pinged, and the last one's wait is over
        }
        const Clock::time_point until = turnOver ? Clock::time_point::max() : pings.TurnEnds();
        if (WaitOnce(attempt.deadline.Clip(until), {&dns, &pings})) {
            controllerName = pings.ControllerName();
            return LocateOutcome::found;
        }
    }
    const bool stillPending = AnyLookupPending(targets);
    dns.CancelAll();
    if (!pings.AnySent() && (unanswered || stillPending))
        return LocateOutcome::noDnsAnswer;  // no address could be learnt in time
    return LocateOutcome::noPdcAnswered;
}

// A flat name as Windows finds it when DNS does not: the NetBIOS name <NAME><1B>, which
// only the domain's PDC registers, asked of the WINS servers and by broadcast; each address
// an answer gives gets an LDAP ping without a DNS domain. Empty when no address was pinged.
std::optional<LocateOutcome> LocateByNetbios(Attempt& attempt, const std::string& flatName,
                                             std::string& controllerName)
{
    const auto name = nbns::NetbiosName(flatName, nbns::domainMasterBrowser);
    if (!name)
        return std::nullopt;
    NameQuery query(*name, static_cast<std::uint16_t>(attempt.random.Next()), attempt.datagram, attempt.deadline);
    if (!query.Open(nbns::ConfiguredWinsServers(), nbns::SystemBroadcastAddresses()))
        return std::nullopt;
    attempt.deadline.StartIfUnset(attemptBound);

    Pings pings(NetbiosDomainQuestion(flatName), attempt.random, attempt.datagram, attempt.deadline);
    std::size_t nextAddress = 0;
    for (;;) {
        if (attempt.deadline.Passed())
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
        if (WaitOnce(attempt.deadline.Clip(until), {&attempt.dns, &pings, &query})) {
            controllerName = pings.ControllerName();
            return LocateOutcome::found;
        }
    }
    if (pings.AnySent())
        return LocateOutcome::noPdcAnswered;
    return std::nullopt;
}

// The domain as a name, when it can be one whose PDC's SRV name fits in a DNS name.
std::optional<DnsName> DomainName(const std::string& text)
{
    const auto checked = CheckedDomainName(text);
    if (!checked)
        return std::nullopt;
    DnsName name = NameFromDotted(*checked);
    if (WireLength(PdcServiceName(name)) > mostNameBytes)
        return std::nullopt;
    return name;
}

}  // namespace

LocateOutcome LocatePdc(const std::optional<std::string>& domain, std::string& controllerName)
{
    std::optional<DnsName> name;
    if (domain) {
        name = DomainName(*domain);
        if (!name)
            return LocateOutcome::invalidName;
    }
    Attempt attempt;
    if (!attempt.dns.Open())
        return LocateOutcome::noDnsAnswer;  // no usable resolver configuration

    if (!name) {
        // This computer's own domain: the first entry of the resolver's search list.
        const std::vector<std::string>& search = attempt.dns.SearchDomains();
        const auto own = search.empty() ? std::nullopt : DomainName(search.front());
        if (!own)
            return LocateOutcome::noOwnDomain;
        return LocateInDomain(attempt, *own, DnsDomainQuestion(DottedName(*own)), controllerName);
    }

    const LocateOutcome asDnsName =
        LocateInDomain(attempt, *name, DnsDomainQuestion(DottedName(*name)), controllerName);
    if (asDnsName == LocateOutcome::found || name->labels.size() > 1)
        return asDnsName;
    // A flat NetBIOS domain name: look for its PDC among the resolver's search domains,
    // unless the DNS servers are silent (their time-outs would only add up), then by the
    // NetBIOS name service.
    const std::string& flatName = name->labels.front();
    for (const std::string& searchDomain : attempt.dns.SearchDomains()) {
        if (asDnsName == LocateOutcome::noDnsAnswer || attempt.deadline.Passed())
            break;
        const auto dnsDomain = DomainName(searchDomain);
        if (dnsDomain &&
            LocateInDomain(attempt, *dnsDomain, NetbiosDomainQuestion(flatName, DottedName(*dnsDomain)),
                           controllerName) == LocateOutcome::found)
            return LocateOutcome::found;
    }
    return LocateByNetbios(attempt, flatName, controllerName).value_or(asDnsName);
}
