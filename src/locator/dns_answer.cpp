/*
 * Turns the bytes of a DNS message into a DnsAnswer, then answers questions about it by name.
 * Parsing runs one ByteCursor forward through the header, the questions and the three record
 * sections in wire order; each step begins where the last one stopped, so a single failed read
 * makes the whole message empty. The lookups work on the parsed result alone: they follow its
 * aliases to a canonical name, then pick the records that name owns and drop repeats.
 */
#include "dns_answer.h"

#include "byte_cursor.h"
#include "compressed_name.h"
#include "text/unicode.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <sys/socket.h>

namespace {

constexpr std::size_t headerSize = 12;

// Reads the name at cursor.at and moves past its bytes in place (a pointer ends them):
// labels of 1 to 63 bytes of any value, at most 255 bytes on the wire (RFC 1035 3.1).
bool ReadName(ByteCursor& cursor, DnsName& name)
{
    std::vector<std::string_view> labels;
    if (!ReadCompressedName(cursor, mostNameBytes, labels))
        return false;
    // The labels are copied out of the views, so the name stays valid without them. On failure the
    // caller's name is left as it was.
    name.labels.assign(labels.begin(), labels.end());
    return true;
}

bool ReadHeader(ByteCursor& cursor, DnsHeader& header)
{
    std::uint16_t flags = 0;
    if (!cursor.U16Be(header.id) || !cursor.U16Be(flags) || !cursor.U16Be(header.questions) ||
        !cursor.U16Be(header.answers) || !cursor.U16Be(header.authorities) ||
        !cursor.U16Be(header.additionals))
        return false;
    // For example, flags 0x8383 give a response with opcode 0, truncated, and rcode 3.
    header.response = (flags & 0x8000) != 0;
    header.opcode = static_cast<std::uint8_t>(flags >> 11 & 0x0F);
    header.truncated = (flags & 0x0200) != 0;
    header.rcode = static_cast<std::uint8_t>(flags & 0x000F);
    return true;
}

enum class Section { answer, authority, additional };

// One resource record; what the locator uses goes into answer, the rest is skipped.
bool ReadRecord(ByteCursor& cursor, Section section, DnsAnswer& answer)
{
    DnsName owner;
    std::uint16_t type = 0, klass = 0, dataLength = 0;
    const std::uint8_t* ttl = nullptr;
    // The fields are read in wire order. The TTL is stepped over and not kept, and the length is
    // checked against what is left before it is used to move the cursor.
    if (!ReadName(cursor, owner) || !cursor.U16Be(type) || !cursor.U16Be(klass) ||
        !cursor.Take(4, ttl) || !cursor.U16Be(dataLength) || cursor.Left() < dataLength)
        return false;
    ByteCursor data = cursor;  // the record's data, reading names through the whole message
    const std::size_t dataEnd = cursor.at + dataLength;
    // The main cursor goes to the next record before anything is decided about this one, so each
    // record passed over below still leaves it in the right place.
    cursor.at = dataEnd;
    if (klass != dnsClassIn || section == Section::authority)
        return true;

    // An SRV record in the additional section matches no branch and is skipped, while aliases and
    // addresses are taken from there too.
    if (type == dnsType::srv && section == Section::answer) {
        SrvRecord service;
        service.owner = std::move(owner);
        // This cursor is bounded by the message and not by the record, so a target could run on
        // into the next record; the test against dataEnd rejects that. Bytes left over before
        // dataEnd are tolerated.
        if (!data.U16Be(service.priority) || !data.U16Be(service.weight) || !data.U16Be(service.port) ||
            !ReadName(data, service.target) || data.at > dataEnd)
            return false;
        answer.services.push_back(std::move(service));
    } else if (type == dnsType::cname) {
        Alias alias;
        alias.owner = std::move(owner);
        if (!ReadName(data, alias.target) || data.at > dataEnd)
            return false;
        // An A or AAAA record of the wrong length is skipped and does not fail the message.
        answer.aliases.push_back(std::move(alias));
    } else if ((type == dnsType::a && dataLength == 4) || (type == dnsType::aaaa && dataLength == 16)) {
        HostAddress address;
        address.owner = std::move(owner);
        address.family = type == dnsType::a ? AF_INET : AF_INET6;
        std::memcpy(address.bytes, data.data + data.at, dataLength);
        answer.addresses.push_back(std::move(address));
    }
    return true;
}

}  // namespace

std::string_view AddressBytes(const HostAddress& address)
{
    return {reinterpret_cast<const char*>(address.bytes), address.family == AF_INET ? 4u : 16u};
}

IpAddress AddressOf(const HostAddress& record)
{
    IpAddress address;
    address.family = record.family;
    std::copy(std::begin(record.bytes), std::end(record.bytes), address.bytes);
    return address;
}

// Needs no more than the header, so DnsChannelState::Take can act on the truncated flag and the
// rcode before it tries to parse the records.
std::optional<DnsHeader> ReadDnsHeader(const std::uint8_t* message, std::size_t size)
{
    ByteCursor cursor{message, size, 0};
    DnsHeader header;
    if (!ReadHeader(cursor, header))
        return std::nullopt;
    return header;
}

std::optional<DnsAnswer> ParseDnsMessage(const std::uint8_t* message, std::size_t size)
{
    ByteCursor cursor{message, size, 0};
    DnsAnswer answer;
    if (size < headerSize || !ReadHeader(cursor, answer.header))
        return std::nullopt;
    // The count is the sender's claim: nothing is reserved by it, and the loop ends at the first
    // question the bytes do not hold.
    for (std::uint16_t i = 0; i < answer.header.questions; ++i) {
        DnsQuestion question;
        if (!ReadName(cursor, question.name) || !cursor.U16Be(question.type) || !cursor.U16Be(question.klass))
            return std::nullopt;
        answer.questions.push_back(std::move(question));
    }
    const std::pair<Section, std::uint16_t> sections[] = {{Section::answer, answer.header.answers},
                                                          {Section::authority, answer.header.authorities},
                                                          {Section::additional, answer.header.additionals}};
    // Authority records are walked as well, since the additional ones can be found only by passing
    // them. Bytes after the last record are ignored.
    for (const auto& [section, count] : sections)
        for (std::uint16_t i = 0; i < count; ++i)
            if (!ReadRecord(cursor, section, answer))
                return std::nullopt;
    return answer;
}

std::optional<DnsAnswer> ParseDnsAnswer(const std::uint8_t* message, std::size_t size)
{
    auto answer = ParseDnsMessage(message, size);
    if (!answer || !answer->header.response)
        return std::nullopt;
    return answer;
}

DnsName CanonicalNameOf(const DnsAnswer& answer, const DnsName& name)
{
    constexpr int mostLinks = 8;  // also what ends a loop of CNAMEs
    DnsName canonical = name;
    // A name without an alias comes back unchanged. A chain longer than eight links yields the
    // name reached at the eighth, not a failure. Where an owner has several aliases, the first in
    // the message is followed.
    for (int link = 0; link < mostLinks; ++link) {
        const auto alias = std::find_if(answer.aliases.begin(), answer.aliases.end(),
                                        [&](const Alias& a) { return SameName(a.owner, canonical); });
        if (alias == answer.aliases.end())
            break;
        canonical = alias->target;
    }
    return canonical;
}

namespace {

// What makes two records the same record, whatever the letter case of their names.
std::string Identity(const HostAddress& address)
{
    // The owner is left out because OwnedBy has already matched it.
    return std::string(AddressBytes(address));
}

std::string Identity(const SrvRecord& service)
{
    std::string identity;
    for (const std::uint16_t field : {service.priority, service.weight, service.port})
        identity += {static_cast<char>(field >> 8), static_cast<char>(field)};
    DnsName folded = service.target;
    for (std::string& label : folded.labels)
        for (char& c : label)
            c = LowerAscii(c);
    return identity + AresQueryText(folded);
}

// The records of the owner, each once: a server may repeat a record, which is still one
// record (RFC 2181 5).
template <typename Record>
std::vector<Record> OwnedBy(const std::vector<Record>& records, const DnsName& owner)
{
    std::vector<Record> found;
    std::set<std::string> seen;
    for (const Record& record : records)
        if (SameName(record.owner, owner) && seen.insert(Identity(record)).second)
            found.push_back(record);
    return found;
}

}  // namespace

std::vector<HostAddress> AddressesOf(const DnsAnswer& answer, const DnsName& name)
{
    // Only the end of the alias chain is matched, which is the name itself when it has no alias.
    return OwnedBy(answer.addresses, CanonicalNameOf(answer, name));
}

std::vector<SrvRecord> ServicesOf(const DnsAnswer& answer, const DnsName& name)
{
    return OwnedBy(answer.services, CanonicalNameOf(answer, name));
}

std::string RcodeText(std::uint8_t rcode)
{
    // The position is the rcode, so the order must not change: 10 gives NOTZONE, and 11 is past
    // the end and gives RCODE-11.
    static constexpr const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                            "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
    if (rcode < std::size(names))
        return names[rcode];
    return "RCODE-" + std::to_string(rcode);
}

const char* DnsTypeText(std::uint16_t type)
{
    // CNAME gives "?" too, although its records are parsed.
    return type == dnsType::srv ? "SRV" : type == dnsType::a ? "A" : type == dnsType::aaaa ? "AAAA" : "?";
}
