// NETLOGON_SAM_LOGON_RESPONSE_EX, the value a domain controller returns to an LDAP ping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// NtVer bits of a ping's filter: the reply formats the client takes.
namespace ntver {
constexpr std::uint32_t v5 = 0x2;
constexpr std::uint32_t v5ex = 0x4;
constexpr std::uint32_t v5exWithIp = 0x8;
constexpr std::uint32_t withClosestSite = 0x10;
constexpr std::uint32_t pdc = 0x10000000;
}  // namespace ntver

namespace netlogon {
constexpr std::uint16_t logonSamLogonResponseEx = 23;
constexpr std::uint16_t logonSamPauseResponseEx = 24;
constexpr std::uint16_t logonSamUserUnknownEx = 25;
constexpr std::uint32_t pdcFlag = 0x1;  // DS_PDC_FLAG
}  // namespace netlogon

struct NetlogonResponse {
    std::uint16_t opcode = 0;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> domainGuid{};
    std::string dnsForestName;  // names as sent: UTF-8, labels joined with "."
    std::string dnsDomainName;
    std::string dnsHostName;
    std::string netbiosDomainName;
    std::string netbiosComputerName;
    std::string userName;
    std::string dcSiteName;
    std::string clientSiteName;
    std::optional<std::array<std::uint8_t, 16>> dcSockAddr;  // sockaddr_in as sent
    std::string nextClosestSiteName;
    std::uint32_t ntVersion = 0;
    std::uint16_t lmNtToken = 0;
    std::uint16_t lm20Token = 0;
};

// Decodes the whole value, laid out as the NtVer bits of the request asked
// (V5EX_WITH_IP adds the socket address, WITH_CLOSEST_SITE allows NextClosestSiteName).
// Empty when any field is cut short, a name is badly compressed, or bytes are left over.
std::optional<NetlogonResponse> DecodeNetlogonResponse(const std::uint8_t* value,
                                                       std::size_t size,
                                                       std::uint32_t ntVersionAsked);

// A reply a PDC lookup may take: opcode 23 with the PDC flag, and names fit to show an
// administrator (well-formed UTF-8 without control characters, a NetBIOS computer name of
// at most 15 characters, some name for the controller).
bool IsPdcAnswer(const NetlogonResponse& response);
// The rule of IsPdcAnswer a reply breaks, by name for the trace ("no-pdc-flag"); none when it
// keeps them all.
const char* WhyNotPdcAnswer(const NetlogonResponse& response);

// What a PDC lookup asks of a reply beyond IsPdcAnswer: the DNS domain that was pinged and,
// for a flat name, the NetBIOS domain; an empty name is not asked.
struct PdcQuestion {
    std::string dnsDomain;
    std::string netbiosDomain;
};

// The PDC of a DNS domain.
inline PdcQuestion DnsDomainQuestion(std::string dnsDomain)
{
    return {std::move(dnsDomain), ""};
}

// The PDC of a NetBIOS domain: under a DNS domain, or with none when the NetBIOS name
// service gave the address.
inline PdcQuestion NetbiosDomainQuestion(std::string netbiosDomain, std::string dnsDomain = "")
{
    return {std::move(dnsDomain), std::move(netbiosDomain)};
}

// True when the reply is the PDC answer asked for: IsPdcAnswer, and the domain names asked
// (ASCII letters in either case, a final dot ignored).
bool AnswersQuestion(const NetlogonResponse& response, const PdcQuestion& question);

// "\\" and the name an administrator knows the controller by: the NetBIOS computer name,
// or the DNS host name where that is empty.
std::string ControllerName(const NetlogonResponse& response);

// The flags as an administrator reads them: in hex, then the name of each bit set, as
// nltest names them less its DS_ and _FLAG ("0x2000017D:PDC|GC|LDAP|..."); a bit without a
// name in hex ("0x00000002").
std::string NetlogonFlagsText(std::uint32_t flags);
