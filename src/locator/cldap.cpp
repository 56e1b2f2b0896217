/*
 * Builds the datagram of an LDAP ping and checks what comes back. Outgoing elements are assembled
 * from the inside out, each in its own vector, because a BER length stands before contents that
 * must be complete first. Incoming ones are views taken off the front of their parent, and a
 * parent with bytes left over is refused. The netlogon view handed back therefore points into the
 * caller's datagram and is good only as long as that buffer.
 */
#include "cldap.h"

#include "text/unicode.h"

#include <cstring>

namespace {

constexpr std::uint8_t searchRequest = 0x63;
constexpr std::uint8_t searchResultEntry = 0x64;
constexpr std::uint8_t searchResultDone = 0x65;
constexpr std::uint8_t filterAnd = 0xa0;
constexpr std::uint8_t filterEqualityMatch = 0xa3;
// The same byte as filterAnd; its place tells them apart, here after the operation in a message,
// there inside a search request.
constexpr std::uint8_t controls = 0xa0;

void AppendText(std::vector<std::uint8_t>& out, std::string_view text)
{
    ber::AppendOctets(out, text.data(), text.size());
}

void AppendEqualityMatch(std::vector<std::uint8_t>& out, std::string_view attribute,
                         const void* value, std::size_t size)
{
    // For NtVer the item holds 2 + 5 bytes of name and 2 + 4 of value, so the element becomes
    // 0xa3, 13 and those 13 bytes.
    std::vector<std::uint8_t> item;
    AppendText(item, attribute);
    ber::AppendOctets(item, value, size);
    ber::AppendElement(out, filterEqualityMatch, item);
}

// SearchResultEntry: objectName, then attributes, each a type and a set of values.
// Finds the one value of the netlogon attribute.
bool ReadEntry(ber::Bytes entry, ber::Bytes& netlogon)
{
    ber::Bytes objectName, attributes;
    if (!ber::ReadExpected(entry, ber::octetString, objectName) ||
        !ber::ReadExpected(entry, ber::sequence, attributes) || entry.size != 0)
        return false;
    bool found = false;
    while (attributes.size != 0) {
        ber::Bytes attribute, type, values, value;
        if (!ber::ReadExpected(attributes, ber::sequence, attribute) ||
            !ber::ReadExpected(attribute, ber::octetString, type) ||
            !ber::ReadExpected(attribute, ber::set, values) || attribute.size != 0)
            return false;
        // Other attributes are passed over, but only after their outer shape was checked; their
        // values are not looked into.
        if (!EqualsIgnoringAsciiCase({reinterpret_cast<const char*>(type.data), type.size}, "netlogon"))
            continue;
        if (found || !ber::ReadExpected(values, ber::octetString, value) || values.size != 0)
            return false;  // twice, or not exactly one value
        // A later attribute can still make the entry fail, so netlogon means something only when
        // the result is true.
        netlogon = value;
        found = true;
    }
    // An entry without the attribute fails here, which the caller reports as malformed and not as
    // noEntry.
    return found;
}

// LDAPResult: resultCode, matchedDN, diagnosticMessage, and maybe a referral.
bool ReadDone(ber::Bytes done)
{
    ber::Bytes resultCode, matchedDn, message, referral;
    std::uint8_t tag = 0;
    if (!ber::ReadExpected(done, ber::enumerated, resultCode) ||
        !ber::ReadExpected(done, ber::octetString, matchedDn) ||
        !ber::ReadExpected(done, ber::octetString, message))
        return false;
    if (done.size != 0 && (!ber::ReadElement(done, tag, referral) || tag != 0xa3))
        return false;
    return done.size == 0;
}

}  // namespace

std::vector<std::uint8_t> BuildLdapPing(std::int32_t messageId,
                                        std::optional<std::string_view> dnsDomain,
                                        std::uint32_t ntVersion)
{
    // Least significant byte first whatever the host's byte order: 0x00000016 goes out as 16 00 00
    // 00.
    const std::uint8_t ntVersionBytes[4] = {
        static_cast<std::uint8_t>(ntVersion), static_cast<std::uint8_t>(ntVersion >> 8),
        static_cast<std::uint8_t>(ntVersion >> 16), static_cast<std::uint8_t>(ntVersion >> 24)};
    std::vector<std::uint8_t> filter;
    if (dnsDomain)
        AppendEqualityMatch(filter, "DnsDomain", dnsDomain->data(), dnsDomain->size());
    AppendEqualityMatch(filter, "NtVer", ntVersionBytes, sizeof ntVersionBytes);

    std::vector<std::uint8_t> attributes;
    AppendText(attributes, "Netlogon");

    // The fields of a search request are known by position, so the appends below must keep this
    // order.
    std::vector<std::uint8_t> request;
    AppendText(request, "");                          // baseObject: the root DSE
    ber::AppendInteger(request, ber::enumerated, 0);  // scope: baseObject
    ber::AppendInteger(request, ber::enumerated, 0);  // derefAliases: never
    ber::AppendInteger(request, ber::integer, 0);     // sizeLimit
    ber::AppendInteger(request, ber::integer, 0);     // timeLimit
    ber::AppendElement(request, ber::boolean, {0x00});  // typesOnly: FALSE
    ber::AppendElement(request, filterAnd, filter);
    ber::AppendElement(request, ber::sequence, attributes);

    std::vector<std::uint8_t> message;
    ber::AppendInteger(message, ber::integer, messageId);
    ber::AppendElement(message, searchRequest, request);

    std::vector<std::uint8_t> datagram;
    ber::AppendElement(datagram, ber::sequence, message);
    return datagram;
}

PingReply ParseLdapPingReply(const std::uint8_t* datagram, std::size_t size,
                             std::int32_t messageId, ber::Bytes& netlogon)
{
    ber::Bytes input{datagram, size};
    bool haveEntry = false, haveDone = false;
    while (input.size != 0) {
        ber::Bytes message, id, operation, rest;
        std::uint8_t tag = 0;
        std::int64_t receivedId = 0;
        // The comparison is made in 64 bits, so a received ID of 0x100000001 does not pass for 1.
        if (!ber::ReadExpected(input, ber::sequence, message) ||
            !ber::ReadExpected(message, ber::integer, id) || !ber::ReadInteger(id, receivedId) ||
            receivedId != messageId || !ber::ReadElement(message, tag, operation))
            return PingReply::malformed;
        if (message.size != 0 && (!ber::ReadExpected(message, controls, rest) || message.size != 0))
            return PingReply::malformed;
        // At most one entry, and only before the done message; a repeated or different operation
        // falls through to malformed.
        if (tag == searchResultEntry && !haveEntry && !haveDone) {
            if (!ReadEntry(operation, netlogon))
                return PingReply::malformed;
            haveEntry = true;
        } else if (tag == searchResultDone && !haveDone) {
            if (!ReadDone(operation))
                return PingReply::malformed;
            haveDone = true;
        } else {
            return PingReply::malformed;
        }
    }
    // An entry is enough even without a done message. An empty datagram skips the loop and ends as
    // malformed.
    if (haveEntry)
        return PingReply::entry;
    return haveDone ? PingReply::noEntry : PingReply::malformed;
}
