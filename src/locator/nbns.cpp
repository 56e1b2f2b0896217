#include "nbns.h"

#include "byte_cursor.h"
#include "compressed_name.h"

#include <algorithm>
#include <string_view>

namespace nbns {
namespace {

constexpr std::uint16_t typeNb = 0x0020;
constexpr std::uint16_t classIn = 0x0001;
constexpr std::uint16_t flagResponse = 0x8000;
constexpr std::uint16_t flagRecursionDesired = 0x0100;
constexpr std::uint16_t flagBroadcast = 0x0010;
constexpr std::size_t headerSize = 12;
constexpr std::size_t longestName = 255;  // a name read from a message, on the wire
constexpr std::size_t addressEntrySize = 6;  // NB_FLAGS, then the IPv4 address

// First-level encoding: each half-byte as 'A' + its value, as one label of 32 letters, then
// the empty label that ends a name without scope.
using EncodedName = std::array<std::uint8_t, 34>;

EncodedName Encode(const Name& name)
{
    EncodedName encoded{};
    encoded[0] = 32;
    for (std::size_t i = 0; i < name.size(); ++i) {
        encoded[1 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] >> 4));
        encoded[2 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] & 0x0f));
    }
    encoded[33] = 0;
    return encoded;
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Reads the name that starts at the cursor and tells whether it spells expected: its one
// label of 32 letters, no scope.
bool ReadName(ByteCursor& cursor, const EncodedName& expected)
{
    std::vector<std::string_view> labels;
    const std::string_view letters(reinterpret_cast<const char*>(expected.data()) + 1, expected[0]);
    return ReadCompressedName(cursor, longestName, labels) && labels.size() == 1 &&
           labels[0] == letters;
}

// The name, type NB and class IN: what a question and an answer record begin with.
bool ReadNbEntry(ByteCursor& cursor, const EncodedName& expected)
{
    std::uint16_t type = 0, recordClass = 0;
    return ReadName(cursor, expected) && cursor.U16Be(type) && cursor.U16Be(recordClass) &&
           type == typeNb && recordClass == classIn;
}

}  // namespace

std::optional<Name> NetbiosName(std::string_view flatName, std::uint8_t suffix)
{
    constexpr std::string_view refused = "\\/:*?\"<>|.";
    if (flatName.empty() || flatName.size() > 15 || flatName.back() == ' ')
        return std::nullopt;
    Name name{};
    name.fill(' ');
    for (std::size_t i = 0; i < flatName.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(flatName[i]);
        if (c < 0x20 || c > 0x7e || refused.find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
        name[i] = c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
    }
    name[15] = suffix;
    return name;
}

std::vector<std::uint8_t> BuildNameQuery(std::uint16_t transactionId, const Name& name,
                                         QueryTo to)
{
    std::vector<std::uint8_t> query;
    Append16(query, transactionId);
    Append16(query, to == QueryTo::broadcast ? flagRecursionDesired | flagBroadcast
                                             : flagRecursionDesired);
    for (const std::uint16_t count : {1, 0, 0, 0})  // QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT
        Append16(query, count);
    const EncodedName encoded = Encode(name);
    query.insert(query.end(), encoded.begin(), encoded.end());
    Append16(query, typeNb);
    Append16(query, classIn);
    return query;
}

std::vector<Ipv4Address> ParseNameQueryResponse(const std::uint8_t* datagram, std::size_t size,
                                                std::uint16_t transactionId, const Name& name)
{
    ByteCursor cursor{datagram, size};
    std::uint16_t id = 0, flags = 0, questions = 0, answers = 0, rdLength = 0;
    const std::uint8_t* skipped = nullptr;
    if (!cursor.U16Be(id) || !cursor.U16Be(flags) || !cursor.U16Be(questions) ||
        !cursor.U16Be(answers) || !cursor.Take(headerSize - 8, skipped))
        return {};
    const unsigned opcode = flags >> 11 & 0xf;
    const unsigned rcode = flags & 0xf;
    if (id != transactionId || (flags & flagResponse) == 0 || opcode != 0 || rcode != 0 ||
        questions > 1 || answers != 1)
        return {};
    // RFC 1002 responses have no question; one that echoes it must echo this name.
    const EncodedName encoded = Encode(name);
    const std::uint8_t* entries = nullptr;
    if ((questions == 1 && !ReadNbEntry(cursor, encoded)) || !ReadNbEntry(cursor, encoded) ||
        !cursor.Take(4, skipped) || !cursor.U16Be(rdLength) || rdLength % addressEntrySize != 0 ||
        !cursor.Take(rdLength, entries))
        return {};
    std::vector<Ipv4Address> addresses;
    for (std::size_t entry = 0; entry < rdLength; entry += addressEntrySize) {
        Ipv4Address address;  // after the entry's two bytes of NB_FLAGS
        std::copy(entries + entry + 2, entries + entry + addressEntrySize, address.begin());
        addresses.push_back(address);
    }
    return addresses;
}

std::optional<std::chrono::milliseconds> NextQuerySendDue(int sendsMade)
{
    if (sendsMade < 0 || sendsMade >= querySends)
        return std::nullopt;
    return sendsMade * querySendInterval;
}

}  // namespace nbns
