// Builders for the messages the tests put on the wire or feed to the parsers: BER elements,
// LDAP ping replies, Netlogon values with named fields, DNS messages and NetBIOS name
// service responses; and the question of a DNS query, for the tests' own servers. They are
// written apart from src/locator on purpose, so that a fault in the locator's own encoders
// or decoders cannot hide itself in the tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A BER element with the shortest definite length.
inline Bytes Element(std::uint8_t tag, const Bytes& contents)
{
    Bytes out = {tag};
    const std::size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

inline Bytes Integer(std::int64_t value, std::uint8_t tag = 0x02)
{
    Bytes bytes;
    do {
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    } while (value != 0 && value != -1);
    if ((bytes[0] & 0x80) != (value == -1 ? 0x80 : 0))
        bytes.insert(bytes.begin(), value == -1 ? 0xFF : 0x00);
    return Element(tag, bytes);
}

inline Bytes OctetString(const Bytes& contents)
{
    return Element(0x04, contents);
}

// SearchResultDone, success.
inline Bytes LdapDone(std::int64_t id)
{
    return Element(0x30, Concat({Integer(id), Element(0x65, Concat({Integer(0, 0x0a),
                                                                   OctetString({}),
                                                                   OctetString({})}))}));
}

// SearchResultEntry with one attribute holding one value, then SearchResultDone.
inline Bytes LdapReply(std::int64_t id, const Bytes& value, const std::string& attribute = "netlogon")
{
    const Bytes partial = Element(0x30, Concat({OctetString(Ascii(attribute)),
                                                Element(0x31, OctetString(value))}));
    const Bytes entry = Element(0x64, Concat({OctetString({}), Element(0x30, partial)}));
    return Concat({Element(0x30, Concat({Integer(id), entry})), LdapDone(id)});
}

inline void AppendU16(Bytes& out, std::uint16_t value)
{
    out.insert(out.end(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

inline void AppendBe16(Bytes& out, std::uint16_t value)  // network order, as DNS and NetBIOS send
{
    out.insert(out.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

inline void AppendU32(Bytes& out, std::uint32_t value)
{
    AppendU16(out, static_cast<std::uint16_t>(value));
    AppendU16(out, static_cast<std::uint16_t>(value >> 16));
}

// A dotted name as uncompressed labels (RFC 1035), "" as the empty name. As in a zone file,
// a backslash takes the next byte into the label as it is, so "dc\.one" is one label.
inline Bytes Labels(const std::string& name)
{
    Bytes out;
    std::string label;
    const auto endLabel = [&] {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        label.clear();
    };
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (name[at] == '\\' && at + 1 < name.size())
            label += name[++at];
        else if (name[at] == '.')
            endLabel();
        else
            label += name[at];
    }
    if (!label.empty())
        endLabel();
    out.push_back(0);
    return out;
}

// NETLOGON_SAM_LOGON_RESPONSE_EX with named fields. A name field's bytes are written as
// they stand in rawNames when one is given there (for compression and broken names).
struct NetlogonValue {
    std::uint16_t opcode = 23;
    std::uint32_t flags = 0x13fd;  // PDC, GC, LDAP, DS, KDC, TIMESERV, CLOSEST, WRITABLE, ...
    Bytes domainGuid = Bytes(16, 0x5a);
    std::string dnsForestName = "samdom.example.test";
    std::string dnsDomainName = "samdom.example.test";
    std::string dnsHostName = "dc1.samdom.example.test";
    std::string netbiosDomainName = "SAMDOM";
    std::string netbiosComputerName = "DC1";
    std::string userName;
    std::string dcSiteName = "Default-First-Site-Name";
    std::string clientSiteName = "Default-First-Site-Name";
    std::uint32_t ntVersion = 5;

    enum Field { forest, domain, host, netbiosDomain, computer, user, dcSite, clientSite, fieldCount };
    Bytes rawNames[fieldCount];

    Bytes Encode() const
    {
        Bytes out;
        AppendU16(out, opcode);
        AppendU16(out, 0);
        AppendU32(out, flags);
        out.insert(out.end(), domainGuid.begin(), domainGuid.end());
        const std::string* names[fieldCount] = {&dnsForestName, &dnsDomainName, &dnsHostName,
                                               &netbiosDomainName, &netbiosComputerName,
                                               &userName, &dcSiteName, &clientSiteName};
        for (int field = 0; field < fieldCount; ++field) {
            const Bytes name = rawNames[field].empty() ? Labels(*names[field]) : rawNames[field];
            out.insert(out.end(), name.begin(), name.end());
        }
        AppendU32(out, ntVersion);
        AppendU16(out, 0xffff);
        AppendU16(out, 0xffff);
        return out;
    }

    // Where a field's name starts in Encode()'s bytes.
    std::size_t OffsetOf(Field wanted) const
    {
        std::size_t at = 24;
        const std::string* names[fieldCount] = {&dnsForestName, &dnsDomainName, &dnsHostName,
                                               &netbiosDomainName, &netbiosComputerName,
                                               &userName, &dcSiteName, &clientSiteName};
        for (int field = 0; field < wanted; ++field)
            at += rawNames[field].empty() ? Labels(*names[field]).size() : rawNames[field].size();
        return at;
    }
};

// DNS resource records and messages (RFC 1035), names uncompressed unless given as bytes.
namespace dns {
constexpr std::uint16_t a = 1, cname = 5, srv = 33, aaaa = 28, txt = 16;

struct Record {
    std::string name;
    std::uint16_t type = a;
    Bytes data;
    Bytes rawName = {};  // the owner as written in place of name, when given (for compression)
};

inline Record Srv(const std::string& owner, std::uint16_t priority, std::uint16_t weight,
                  std::uint16_t port, const std::string& target)
{
    Record record{owner, srv, {}};
    AppendBe16(record.data, priority);
    AppendBe16(record.data, weight);
    AppendBe16(record.data, port);
    const Bytes name = Labels(target);
    record.data.insert(record.data.end(), name.begin(), name.end());
    return record;
}

inline Record A(const std::string& owner, std::initializer_list<std::uint8_t> address)
{
    return {owner, a, Bytes(address)};
}

inline Record Aaaa(const std::string& owner, const Bytes& address)
{
    return {owner, aaaa, address};
}

inline Record Cname(const std::string& owner, const std::string& target)
{
    return {owner, cname, Labels(target)};
}

struct Message {
    std::uint16_t id = 0x1234;
    std::uint16_t flags = 0x8580;  // response, authoritative, RD, RA
    std::string questionName;
    std::uint16_t questionType = srv;
    std::vector<Record> answers;
    std::vector<Record> additional;

    Bytes Encode() const
    {
        Bytes out;
        AppendBe16(out, id);
        AppendBe16(out, flags);
        AppendBe16(out, questionName.empty() ? 0 : 1);
        AppendBe16(out, static_cast<std::uint16_t>(answers.size()));
        AppendBe16(out, 0);
        AppendBe16(out, static_cast<std::uint16_t>(additional.size()));
        if (!questionName.empty()) {
            const Bytes name = Labels(questionName);
            out.insert(out.end(), name.begin(), name.end());
            AppendBe16(out, questionType);
            AppendBe16(out, 1);
        }
        for (const auto* section : {&answers, &additional}) {
            for (const Record& record : *section) {
                const Bytes name = record.rawName.empty() ? Labels(record.name) : record.rawName;
                out.insert(out.end(), name.begin(), name.end());
                AppendBe16(out, record.type);
                AppendBe16(out, 1);  // IN
                out.insert(out.end(), {0, 0, 0, 60});
                AppendBe16(out, static_cast<std::uint16_t>(record.data.size()));
                out.insert(out.end(), record.data.begin(), record.data.end());
            }
        }
        return out;
    }
};

// The question of a DNS query, for the tests' own servers: its name in lower case and zone
// file form (a '.' or '\' inside a label escaped), its type, and where it ends.
inline bool ReadQuestion(const Bytes& query, std::string& name, std::uint16_t& type, std::size_t& end)
{
    std::size_t at = 12;
    name.clear();
    while (at < query.size() && query[at] != 0) {
        const std::size_t length = query[at];
        if (length > 63 || at + 1 + length > query.size())
            return false;
        if (!name.empty())
            name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            const char byte = static_cast<char>(std::tolower(query[at + 1 + i]));
            if (byte == '.' || byte == '\\')
                name += '\\';
            name += byte;
        }
        at += 1 + length;
    }
    if (at + 5 > query.size())
        return false;
    type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    end = at + 5;
    return true;
}

}  // namespace dns

// NetBIOS name service packets (RFC 1002 4.2).
namespace nbns {

// A NetBIOS name in its first-level encoding (RFC 1001 14.1): the name padded with spaces
// to 15 bytes, then the suffix, each half-byte as 'A' plus its value, in one label of 32
// letters; no scope.
inline Bytes EncodedName(const std::string& name, std::uint8_t suffix)
{
    std::string sixteen = name;
    sixteen.resize(15, ' ');
    sixteen += static_cast<char>(suffix);
    Bytes out = {32};
    for (const char c : sixteen) {
        const auto byte = static_cast<std::uint8_t>(c);
        out.insert(out.end(), {static_cast<std::uint8_t>('A' + (byte >> 4)),
                               static_cast<std::uint8_t>('A' + (byte & 0x0f))});
    }
    out.push_back(0);
    return out;
}

// A question for the name: type NB, class IN.
inline Bytes Question(const std::string& name, std::uint8_t suffix)
{
    Bytes question = EncodedName(name, suffix);
    AppendBe16(question, 0x0020);
    AppendBe16(question, 0x0001);
    return question;
}

// A NAME QUERY RESPONSE put together field by field; as built by default, a positive one
// for CORPNET<1b> at 127.0.0.11, with no question.
struct Response {
    std::uint16_t id = 0x6ee5;
    std::uint16_t flags = 0x8580;
    std::uint16_t questions = 0;
    std::uint16_t answers = 1;
    std::uint16_t authorities = 0;
    std::uint16_t additionals = 0;
    Bytes question;  // as sent, when questions is 1
    Bytes answerName = EncodedName("CORPNET", 0x1b);
    std::uint16_t type = 0x0020;
    std::uint16_t recordClass = 0x0001;
    Bytes ttl = {0x00, 0x04, 0x93, 0xe0};
    std::optional<std::uint16_t> rdLength;  // the length of rdata unless given
    Bytes rdata = {0x40, 0x00, 127, 0, 0, 11};

    Bytes Encode() const
    {
        Bytes m;
        for (const std::uint16_t field : {id, flags, questions, answers, authorities, additionals})
            AppendBe16(m, field);
        m.insert(m.end(), question.begin(), question.end());
        m.insert(m.end(), answerName.begin(), answerName.end());
        AppendBe16(m, type);
        AppendBe16(m, recordClass);
        m.insert(m.end(), ttl.begin(), ttl.end());
        AppendBe16(m, rdLength.value_or(static_cast<std::uint16_t>(rdata.size())));
        m.insert(m.end(), rdata.begin(), rdata.end());
        return m;
    }
};

}  // namespace nbns

}  // namespace wire
