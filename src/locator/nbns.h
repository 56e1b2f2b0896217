// The NetBIOS name service (RFC 1001, RFC 1002) as far as a flat domain name needs it: the
// name <DOMAIN><1B> that only the domain's PDC registers, a NAME QUERY REQUEST for it and
// the positive response that carries the PDC's addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nbns {

constexpr std::uint16_t port = 137;
constexpr std::uint8_t domainMasterBrowser = 0x1b;  // the suffix of the PDC's domain name

// The 16 bytes of a NetBIOS name: 15 of name, padded with spaces, then the suffix.
using Name = std::array<std::uint8_t, 16>;

// An IPv4 address, in the order its bytes go on the wire.
using Ipv4Address = std::array<std::uint8_t, 4>;

// The NetBIOS name <flatName><suffix>, ASCII letters upper-cased. Empty when flatName cannot
// be one: empty, over 15 bytes, holding a control character or one of \ / : * ? " < > |
// (which no NetBIOS name may hold), a '.' (then it is a DNS name, not a flat one), a byte
// outside ASCII (Windows and Samba register such names in an OEM code page this tool cannot
// know), or ending in a space (the padding would swallow it).
std::optional<Name> NetbiosName(std::string_view flatName, std::uint8_t suffix);

// A NAME QUERY REQUEST for name, no scope, type NB, class IN, with RD (recursion desired),
// which a WINS server needs, and the B flag when it goes to a broadcast address: the flags
// Windows and Samba clients send.
enum class QueryTo { broadcast, winsServer };
std::vector<std::uint8_t> BuildNameQuery(std::uint16_t transactionId, const Name& name,
                                         QueryTo to);

// The addresses a positive NAME QUERY RESPONSE gives for name, in the order sent. Empty
// for anything else: another transaction ID, a request, a negative response (RCODE not
// 0), an answer for another name or scope, a record not of type NB and class IN, an
// RDLENGTH that is 0 or not a multiple of 6, a datagram cut short, or a name compressed in
// a way that does not lead back to the name in full.
std::vector<Ipv4Address> ParseNameQueryResponse(const std::uint8_t* datagram, std::size_t size,
                                                std::uint16_t transactionId, const Name& name);

// When to send: three sends of the same query, 250 ms apart, then answers are awaited
// until 750 ms after the first (a Windows client waits 750 ms between three broadcasts,
// which would keep a failing lookup waiting for over two seconds).
constexpr int querySends = 3;
constexpr std::chrono::milliseconds querySendInterval{250};
constexpr std::chrono::milliseconds queryListenTime = querySends * querySendInterval;

// How long after the first send the next one is due, when sendsMade have been made;
// empty after the last.
std::optional<std::chrono::milliseconds> NextQuerySendDue(int sendsMade);

}  // namespace nbns
