#include "pdc_locator.h"

#include "attempt_random.h"
#include "dns_channel.h"
#include "domain_name.h"
#include "event_loop.h"
#include "name_query.h"
#include "netlogon.h"
#include "pings.h"
#include "srv_order.h"
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// How long the pings of an address are heard, from when it was learnt: from the end of its
// step's SRV query for an address the SRV answer gave, from the end of its lookup for one
// looked up.
constexpr auto pingHearing = std::chrono::seconds(5);
// A flat name's NetBIOS step has this long of its own after them: the name query's 0.75 s
// of listening, and the pings of the addresses the answers give.
constexpr auto netbiosStepBound = std::chrono::seconds(2);
constexpr std::size_t largestDatagram = 65536;
// Targets being looked up or pinged at once; later ones start as these are done with, so
// that hundreds of address lookups at once cannot overflow the receive buffer.
constexpr std::size_t targetWindow = 16;

// Where one step of an attempt looks for the PDC, and what its pings ask.
struct Step {
    enum class Kind {
        dnsDomain,  // the PDC's SRV record of a DNS domain, then LDAP pings to its targets
        netbios,    // the NetBIOS name service, then LDAP pings to the addresses it gives
    };
    Kind kind = Kind::dnsDomain;
    DnsName serviceName;   // dnsDomain: the SRV name asked
    PdcQuestion question;  // what the step's pings ask; a NetBIOS step names no DNS domain
    std::string label;     // the step in the trace: "dns:DOMAIN" or "netbios:NAME"
};

// A step asking DNS for the PDC of domain; of the NetBIOS domain flatName there when one is
// given. None when its SRV name would not fit in a DNS name.
std::optional<Step> DnsStep(const DnsName& domain, const std::string& flatName = "")
{
    const std::optional<DnsName> serviceName = PdcServiceName(domain);
    if (!serviceName)
        return std::nullopt;
    const std::string dotted = DottedName(domain);
    return Step{Step::Kind::dnsDomain, *serviceName,
                flatName.empty() ? DnsDomainQuestion(dotted) : NetbiosDomainQuestion(flatName, dotted), "dns:" + dotted};
}

Step NetbiosStep(const std::string& flatName)
{
    return Step{Step::Kind::netbios, {}, NetbiosDomainQuestion(flatName), "netbios:" + flatName};
}

// The buffer datagrams are received into, made once for the thread: zeroing 64 KiB for
// every attempt was a quarter of an attempt's work.
std::vector<std::uint8_t>& ReceiveBuffer()
{
    thread_local std::vector<std::uint8_t> buffer(largestDatagram);
    return buffer;
}

// What every step of one attempt shares. The pings of steps done with stay open, and are
// heard until their deadline.
struct Attempt {
    // A DNS socket, too, may take a descriptor from the pings (and so may a name query's).
    explicit Attempt(const AttemptConfig& config) : config(config)
    {
        dns.SetFreeDescriptor([this] { return CloseOldestPing(); });
        dns.SetRandom(random);
    }

    const AttemptConfig& config;
    DnsChannel dns;
    bool dnsOpen = false;
    Random random;
    std::vector<std::uint8_t>& datagram = ReceiveBuffer();
    std::deque<Deadline> hearings;  // of each DNS step's pings, as long as they are heard
    Deadline netbiosDeadline;
    std::vector<std::unique_ptr<Pings>> pings;
    std::vector<const Step*> pingSteps;  // the step each of pings belongs to

    Trace* trace() const { return config.trace; }

    // Closes the oldest open ping of the earliest step that has one; false when none is open.
    bool CloseOldestPing()
    {
        for (const auto& step : pings)
            if (step->CloseOldest())
                return true;
        return false;
    }

    // New pings for a step, which may take a descriptor from the earlier steps' pings.
    Pings& NewPings(const Step& step, const Deadline& until)
    {
        auto closeEarlier = [this] { return CloseOldestPing(); };
        pings.push_back(std::make_unique<Pings>(step.question, config.ldapPort, random, datagram, until, closeEarlier,
                                                config.trace, config.tally));
        pingSteps.push_back(&step);
        return *pings.back();
    }

    // The sockets of a wait: the DNS channel's, every step's pings, and others. Each keeps
    // its own schedule through the wait, whichever step is waiting.
    std::vector<SocketGroup*> Groups(std::initializer_list<SocketGroup*> others)
    {
        std::vector<SocketGroup*> groups = {&dns};
        for (const auto& step : pings)
            groups.push_back(step.get());
        groups.insert(groups.end(), others.begin(), others.end());
        return groups;
    }

    // Until when a ping of any step may still be answered.
    std::optional<Clock::time_point> Hearing() const
    {
        std::optional<Clock::time_point> until;
        for (const auto& step : pings)
            if (step->Awaiting())
                until = until ? std::max(*until, step->Until()) : step->Until();
        return until;
    }

    // The step whose pings took the controller, and its name.
    std::pair<const Step*, std::string> Accepted() const
    {
        for (std::size_t i = 0; i < pings.size(); ++i)
            if (!pings[i]->ControllerName().empty())
                return {pingSteps[i], pings[i]->ControllerName()};
        return {nullptr, {}};
    }
};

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
    case DnsOutcome::cutAtBound:
        return LocateOutcome::noSrvAnswer;
    case DnsOutcome::noDescriptors:
        return LocateOutcome::noDescriptors;
    }
    return LocateOutcome::noSrvAnswer;
}

// The next address a step pings, when its turn comes.
struct NextAddress {
    const IpAddress* address = nullptr;          // the next to ping
    std::optional<Clock::time_point> holdUntil;  // none to ping yet: hold the turn until then
    bool moreMayCome = false;                    // addresses may still come
    bool lookupsPending = false;                 // from lookups still under way
    const DnsName* target = nullptr;             // the SRV target the address is of, if any
};

// What gives a step the addresses to ping, in the order to ping them.
class AddressSource {
public:
    virtual ~AddressSource() = default;
    // Takes in what has come, and starts what may start.
    virtual void Update(Clock::time_point now) = 0;
    virtual NextAddress Next(Clock::time_point now) const = 0;
    // The address Next gave has been pinged.
    virtual void Pinged() = 0;
};

// Pings the source's addresses in turn, one turn each; the earlier ones stay open and are
// sent again on their schedule. True when a reply was accepted, false once every address
// has had its turn and none may come, or once the pings' hearing is over and no lookup that
// could bring an address (and hearing for it: the source extends it) is under way.
bool PingInTurn(AddressSource& source, Pings& pings, const Deadline& hearing, const std::vector<SocketGroup*>& groups)
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        source.Update(now);
        const NextAddress next = source.Next(now);
        const bool heard = !hearing.Passed();
        if (!heard && !next.lookupsPending)
            break;
        // Until every address has had its turn (or is having it), none is sent again.
        pings.SetTurnsToCome(heard && (next.address != nullptr || next.holdUntil));
        if (heard && pings.TurnOver(now) && next.address != nullptr) {
            pings.Send(*next.address, now, next.target != nullptr ? DottedName(*next.target) : std::string());
            source.Pinged();
            continue;
        }
        if (pings.TurnOver(now) && !next.holdUntil && !next.moreMayCome)
            break;
        // The pings wake the wait at the turn's end, and the sources for what they await: past
        // the hearing, only the lookups' own schedules wake it.
        const Clock::time_point until =
            heard ? hearing.Clip(next.holdUntil.value_or(Clock::time_point::max())) : Clock::time_point::max();
        const Woken woken = WaitOnce(until, groups, now);
        // Done when the answer came, or when poll fails: waiting again would fail again.
        if (woken != Woken::served) {
            pings.SetTurnsToCome(false);
            return woken == Woken::answered;
        }
    }
    pings.SetTurnsToCome(false);
    return false;
}

// One SRV target and what is known of its addresses.
struct Target {
    DnsName name;
    bool started = false;  // its addresses taken from the SRV answer, or being looked up
    std::vector<IpAddress> addresses;
    std::size_t nextAddress = 0;
    std::vector<Lookup*> lookups;  // its A and AAAA queries, when the SRV answer had no address
    std::optional<Clock::time_point> heldSince;  // since when it holds the later ones back
};

bool LookupsPending(const Target& target)
{
    return std::any_of(target.lookups.begin(), target.lookups.end(),
                       [](const Lookup* lookup) { return lookup != nullptr && !lookup->done; });
}

// Done with: every address it will have is known and pinged.
bool Finished(const Target& target)
{
    return target.started && !LookupsPending(target) && target.nextAddress == target.addresses.size();
}

// The targets of a PDC's SRV answer in SRV order, their addresses as they come, each address
// taken once whichever target or section gave it.
class Targets : public AddressSource {
public:
    // The SRV answer came at answered, and a lookup runs at most lookupTime (the resolver's
    // whole schedule). A target's lookups start only within pingHearing of the answer, so
    // that each ends within lookupTime + pingHearing of it; an address a lookup gives is
    // heard pingHearing from when it came (hearing is moved on for it), but never past that
    // end: however many targets the answer names, the step is over by then.
    Targets(DnsChannel& dns, const DnsAnswer& srvAnswer, std::vector<Target> targets, Deadline& hearing,
            Clock::time_point answered, Clock::duration lookupTime, Trace* trace)
        : dns_(dns), srvAnswer_(srvAnswer), targets_(std::move(targets)), hearing_(hearing),
          lookupsStartBy_(answered + pingHearing), hearingEnd_(answered + lookupTime + pingHearing), trace_(trace)
    {
    }

    void Update(Clock::time_point now) override
    {
        // Collected first, so that targets done with make room for the next ones.
        CollectAddresses(now);
        StartTargets(now);
        NoteHolds(now);
    }

    // The first target, in SRV order, with an address not yet pinged. A target still
    // waiting for its first address holds the later ones back for one ping's turn; after
    // that they go on, but its addresses, when they come, still come first.
    NextAddress Next(Clock::time_point now) const override
    {
        NextAddress next;
        next.moreMayCome = std::any_of(targets_.begin(), targets_.end(),
                                       [](const Target& t) { return !t.started || LookupsPending(t); });
        next.lookupsPending = AnyLookupPending();
        for (const Target& target : targets_) {
            if (!target.started)
                return next;  // waits for room in the window
            if (target.nextAddress < target.addresses.size()) {
                next.address = &target.addresses[target.nextAddress];
                next.target = &target.name;
                return next;
            }
            if (target.nextAddress == 0 && LookupsPending(target) && target.heldSince &&
                now < *target.heldSince + pingTurn) {
                next.holdUntil = *target.heldSince + pingTurn;
                return next;
            }
        }
        return next;
    }

    void Pinged() override
    {
        for (Target& target : targets_) {
            if (target.nextAddress < target.addresses.size()) {
                ++target.nextAddress;
                return;
            }
        }
    }

    bool Unanswered() const { return unanswered_; }
    bool NoDescriptors() const { return noDescriptors_; }
    bool AnyLookupPending() const { return std::any_of(targets_.begin(), targets_.end(), LookupsPending); }

private:
    void Add(Target& target, const IpAddress& address)
    {
        if (known_.emplace(AddressBytes(address)).second)
            target.addresses.push_back(address);
    }

    // Starts targets in SRV order while fewer than targetWindow are under way: their
    // addresses from the SRV answer, or else their A and AAAA lookups while these may start.
    void StartTargets(Clock::time_point now)
    {
        std::size_t underWay = 0;
        for (Target& target : targets_) {
            if (target.started) {
                underWay += Finished(target) ? 0 : 1;
                continue;
            }
            if (underWay >= targetWindow)
                return;
            target.started = true;
            ++underWay;
            for (const HostAddress& record : AddressesOf(srvAnswer_, target.name))
                Add(target, record.address);
            if (!target.addresses.empty())
                TRACE_EVENT(trace_, "srv-addresses").Add("name", DottedName(target.name))
                    .Add("addresses", AddressesText(target.addresses));
            if (!target.addresses.empty())
                continue;
            if (now >= lookupsStartBy_) {
                TRACE_EVENT(trace_, "srv-target-passed-over").Add("name", DottedName(target.name))
                    .Add("why", "too-late-to-look-up");
                continue;
            }
            for (Lookup* lookup : dns_.QueryAddresses(target.name))
                target.lookups.push_back(lookup);
        }
    }

    // Moves the addresses of finished lookups to their targets; each new one is heard as
    // long from now as the SRV answer's were from theirs.
    void CollectAddresses(Clock::time_point now)
    {
        for (Target& target : targets_) {
            for (Lookup*& lookup : target.lookups) {
                if (lookup == nullptr || !lookup->done)
                    continue;
                unanswered_ = unanswered_ || lookup->outcome == DnsOutcome::noServer ||
                              lookup->outcome == DnsOutcome::cutAtBound;
                noDescriptors_ = noDescriptors_ || lookup->outcome == DnsOutcome::noDescriptors;
                const std::size_t before = target.addresses.size();
                for (const HostAddress& record : AddressesOf(lookup->answer, target.name))
                    Add(target, record.address);
                if (target.addresses.size() > before)
                    hearing_.ExtendTo(std::min(now + pingHearing, hearingEnd_));
                lookup = nullptr;
            }
        }
    }

    // The first target in order that waits for its first address holds from now on.
    void NoteHolds(Clock::time_point now)
    {
        for (Target& target : targets_) {
            if (!target.started || target.nextAddress < target.addresses.size())
                return;
            if (target.nextAddress == 0 && LookupsPending(target)) {
                if (!target.heldSince)
                    target.heldSince = now;
                if (now < *target.heldSince + pingTurn)
                    return;
            }
        }
    }

    DnsChannel& dns_;
    const DnsAnswer& srvAnswer_;
    std::vector<Target> targets_;
    std::set<std::string> known_;
    Deadline& hearing_;
    Clock::time_point lookupsStartBy_;
    Clock::time_point hearingEnd_;
    bool unanswered_ = false;     // a lookup no server answered
    bool noDescriptors_ = false;  // a lookup nobody could be asked for
    Trace* trace_;
};

// The targets of the PDC's SRV records in the order to try them.
std::vector<Target> TargetsOf(Attempt& attempt, const Lookup& srv, const DnsName& serviceName)
{
    std::vector<Target> targets;
    const std::vector<SrvRecord> services = ServicesOf(srv.answer, serviceName);
    for (const SrvRecord& record :
         OrderSrvRecords(services, [&](std::uint32_t n) { return attempt.random.Below(n); })) {
        TRACE_EVENT(attempt.trace(), "srv-target").Add("order", static_cast<long long>(targets.size()))
            .Add("name", DottedName(record.target)).Add("port", record.port).Add("priority", record.priority)
            .Add("weight", record.weight);
        if (!record.target.labels.empty())  // the root: not available
            targets.emplace_back().name = record.target;
    }
    return targets;
}

// The PDC of one DNS domain; for a flat name, only one of that NetBIOS domain. Each lookup
// runs its whole schedule (the resolver's: what glibc waits), the earlier steps' pings heard
// meanwhile: the SRV query, then the targets' address lookups, targetWindow at once; each
// address is heard for pingHearing from when it was learnt (Targets gives the step's end).
LocateOutcome LocateInDomain(Attempt& attempt, const Step& step, const Lookup*& srvLookup)
{
    if (!attempt.dnsOpen)
        return LocateOutcome::noSrvAnswer;  // no usable DNS server: nothing is sent
    DnsChannel& dns = attempt.dns;
    const Lookup& srv = dns.Query(step.serviceName, dnsType::srv);
    srvLookup = &srv;
    while (!srv.done) {
        const Woken woken = WaitOnce(Clock::time_point::max(), attempt.Groups({}));
        if (woken == Woken::answered)
            return LocateOutcome::found;
        if (woken == Woken::pollFailed)
            break;
    }
    if (!srv.done)
        dns.CancelAll();  // poll failed: waiting again would fail again
    const LocateOutcome srvOutcome = OutcomeOfSrv(srv.outcome);
    if (srvOutcome != LocateOutcome::found)
        return srvOutcome;

    std::vector<Target> targets = TargetsOf(attempt, srv, step.serviceName);
    if (targets.empty())
        return LocateOutcome::noPdcRecord;
    const Clock::time_point answered = Clock::now();
    Deadline& hearing = attempt.hearings.emplace_back();
    hearing.ExtendTo(answered + pingHearing);
    Pings& pings = attempt.NewPings(step, hearing);
    Targets source(dns, srv.answer, std::move(targets), hearing, answered, SilentServersWait(attempt.config.resolver),
                   attempt.trace());
    if (PingInTurn(source, pings, hearing, attempt.Groups({})))
        return LocateOutcome::found;
    // Read before the cut, which ends every lookup: one still pending now (poll failed) is an
    // address that could not be learnt.
    const bool stillPending = source.AnyLookupPending();
    dns.CancelAll();
    if (pings.DescriptorsRanOut() || (!pings.AnySent() && source.NoDescriptors()))
        return LocateOutcome::noDescriptors;  // an address went unasked: blame no controller
    if (!pings.AnySent() && (source.Unanswered() || stillPending))
        return LocateOutcome::noAddressAnswer;  // no address of a target could be learnt
    return LocateOutcome::noPdcAnswered;
}

// Whether glibc's res_search would ask the next search domain after this domain's query:
// after NXDOMAIN or no records of the type, and after a failure whose last response was
// SERVFAIL; not after silence, a refusal, REFUSED, NOTIMP or FORMERR, nor after records
// (res_search returns them; here they were no PDC of the name's NetBIOS domain, and the
// next domain is asked for one).
bool SearchGoesOn(const Lookup& srv)
{
    switch (srv.outcome) {
    case DnsOutcome::answered:
    case DnsOutcome::nameError:
    case DnsOutcome::noRecords:
        return true;
    default:
        return srv.lastRcode == rcode::serverFailure;
    }
}

// The addresses the name query's answers give, in the order they came. The query sends its
// own rounds and wakes the wait at the listening's end.
class Answers : public AddressSource {
public:
    explicit Answers(const NameQuery& query) : query_(query) {}

    void Update(Clock::time_point) override {}
    NextAddress Next(Clock::time_point now) const override
    {
        NextAddress next;
        if (next_ < query_.Found().size())
            next.address = &query_.Found()[next_];
        // Every server refused or answered, and no broadcast was sent: none is left to hear.
        next.moreMayCome = now < query_.ListenEnd() && query_.MoreMayCome();
        return next;
    }
    void Pinged() override { ++next_; }

private:
    const NameQuery& query_;
    std::size_t next_ = 0;
};

// A flat name as Windows finds it when DNS does not: the NetBIOS name <NAME><1B>, which
// only the domain's PDC registers, asked of the WINS servers and by broadcast; each address
// an answer gives gets an LDAP ping without a DNS domain. The step has a bound of its own,
// whatever the DNS steps before it took. Empty when no address was pinged.
std::optional<LocateOutcome> LocateByNetbios(Attempt& attempt, const Step& step)
{
    const auto name = nbns::NetbiosName(step.question.netbiosDomain, nbns::domainMasterBrowser);
    if (!name)
        return std::nullopt;
    Deadline& deadline = attempt.netbiosDeadline;
    deadline.StartIfUnset(netbiosStepBound);
    NameQuery query(*name, static_cast<std::uint16_t>(attempt.random.Next()), attempt.config.nameServicePort,
                    attempt.datagram, deadline, attempt.trace(), attempt.config.tally);
    if (!query.Open(attempt.config.winsServers, attempt.config.broadcastAddresses,
                    [&attempt] { return attempt.CloseOldestPing(); }))
        return std::nullopt;

    Pings& pings = attempt.NewPings(step, deadline);
    Answers source(query);
    if (PingInTurn(source, pings, deadline, attempt.Groups({&query})))
        return LocateOutcome::found;
    if (pings.DescriptorsRanOut())
        return LocateOutcome::noDescriptors;
    if (pings.AnySent())
        return LocateOutcome::noPdcAnswered;
    return std::nullopt;
}

// After the last step, the pings still open are heard until their deadlines, and sent
// again on their schedules. True when a reply was accepted.
bool HearOut(Attempt& attempt)
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> hearing = attempt.Hearing();
        if (!hearing || now >= *hearing)
            return false;
        // Done when the answer came, or when poll fails: waiting again would fail again.
        if (const Woken woken = WaitOnce(*hearing, attempt.Groups({}), now); woken != Woken::served)
            return woken == Woken::answered;
    }
}

// The steps of an attempt for a name, in order: its own DNS domain; for a flat name, then
// each search domain (taking only a PDC of that NetBIOS domain) and the NetBIOS name
// service.
std::vector<Step> StepsFor(const DomainArgument& asked, const std::vector<std::string>& searchDomains, Trace* trace)
{
    std::vector<Step> steps;
    if (auto own = DnsStep(asked.name))
        steps.push_back(std::move(*own));
    if (asked.name.labels.size() > 1 || asked.absolute)
        return steps;
    const std::string& flatName = asked.name.labels.front();
    for (const std::string& searchDomain : searchDomains) {
        const auto dnsDomain = DomainArgumentOf(searchDomain);
        if (auto step = dnsDomain ? DnsStep(dnsDomain->name, flatName) : std::nullopt)
            steps.push_back(std::move(*step));
        else
            TRACE_EVENT(trace, "search-passed-over").Add("domain", searchDomain).Add("why", "not-a-domain-name");
    }
    steps.push_back(NetbiosStep(flatName));
    return steps;
}

// The most telling of a flat name's steps that did not find the PDC: a step that could not
// ask a controller for want of descriptors, then a controller asked in vain, then what DNS
// said of the name itself.
LocateOutcome MostTelling(const std::vector<LocateOutcome>& ofSteps)
{
    for (LocateOutcome telling : {LocateOutcome::noDescriptors, LocateOutcome::noPdcAnswered})
        if (std::find(ofSteps.begin(), ofSteps.end(), telling) != ofSteps.end())
            return telling;
    return ofSteps.front();
}

LocatedPdc NotFound(LocateOutcome outcome)
{
    LocatedPdc located;
    located.outcome = outcome;
    return located;
}

}  // namespace

const char* LocateOutcomeText(LocateOutcome outcome)
{
    switch (outcome) {
    case LocateOutcome::found:
        return "found";
    case LocateOutcome::invalidName:
        return "invalid-name";
    case LocateOutcome::noSuchName:
        return "no-such-name";
    case LocateOutcome::noPdcRecord:
        return "no-pdc-record";
    case LocateOutcome::dnsServerFailure:
        return "dns-server-failure";
    case LocateOutcome::noSrvAnswer:
        return "no-srv-answer";
    case LocateOutcome::noAddressAnswer:
        return "no-address-answer";
    case LocateOutcome::noPdcAnswered:
        return "no-pdc-answered";
    case LocateOutcome::noOwnDomain:
        return "no-own-domain";
    case LocateOutcome::noDescriptors:
        return "no-descriptors";
    }
    return "?";
}

LocatedPdc LocatePdc(const std::optional<std::string>& domain, const AttemptConfig& config)
{
    Attempt attempt(config);
    // No domain: this computer's own (joined_domain.h), looked for as if typed.
    const std::optional<std::string> given = domain ? domain : config.joinedDomain;
    attempt.dnsOpen = attempt.dns.Open(config.resolver, config.trace, config.tally);
    if (!given)
        return NotFound(LocateOutcome::noOwnDomain);
    const std::optional<DomainArgument> asked = DomainArgumentOf(*given);
    if (!asked)
        return NotFound(LocateOutcome::invalidName);
    const std::vector<Step> steps = StepsFor(*asked, config.resolver.searchDomains, config.trace);
    if (steps.empty())
        return NotFound(LocateOutcome::invalidName);

    std::vector<LocateOutcome> outcomes;
    // The search list is given up where glibc's res_search gives it up (SearchGoesOn).
    bool searchGivenUp = false;
    for (const Step& step : steps) {
        const bool searchStep = step.kind == Step::Kind::dnsDomain && &step != &steps.front();
        if (searchStep && searchGivenUp) {
            TRACE_EVENT(config.trace, "search-passed-over").Add("domain", step.question.dnsDomain)
                .Add("why", "search-given-up");
            continue;
        }
        TRACE_EVENT(config.trace, "step").Add("by", step.kind == Step::Kind::netbios ? "netbios" : "dns")
            .AddIf("domain", step.question.dnsDomain).AddIf("netbios-domain", step.question.netbiosDomain);
        if (step.kind == Step::Kind::netbios) {
            if (const auto byNetbios = LocateByNetbios(attempt, step))
                outcomes.push_back(*byNetbios);
        } else {
            const Lookup* srv = nullptr;
            outcomes.push_back(LocateInDomain(attempt, step, srv));
            searchGivenUp = searchStep && srv != nullptr && !SearchGoesOn(*srv);
        }
        if (!outcomes.empty() && outcomes.back() == LocateOutcome::found)
            break;
    }
    const bool found = (!outcomes.empty() && outcomes.back() == LocateOutcome::found) || HearOut(attempt);
    attempt.dns.CancelAll();  // what still waits (an AAAA beside the A that found the PDC) is let go, told
    if (found) {
        const auto [step, name] = attempt.Accepted();
        return {LocateOutcome::found, name, step != nullptr ? step->label : ""};
    }
    return NotFound(MostTelling(outcomes));
}
