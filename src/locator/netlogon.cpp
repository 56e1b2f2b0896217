/*
 * Turns the bytes of a domain controller's ping reply into a NetlogonResponse, judges whether that
 * reply may serve as a PDC's answer, and renders its controller name and flags as text. Decoding
 * moves one cursor from front to back and gives up at the first field that does not fit. Judging
 * is a separate pass over the decoded struct, so a reply can decode well and still be turned down.
 * The functions keep no state between calls.
 */
#include "netlogon.h"

#include "byte_cursor.h"
#include "compressed_name.h"
#include "domain_name.h"
#include "text/unicode.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

// A name's dotted text, the most it may take: two bytes less than its wire form, which
// has a length byte before the first label and the root's zero byte after the last.
constexpr std::size_t maxNameLength = 255;

// A name compressed as in RFC 1035 4.1.4, pointers counting from the start of the value.
// A label holding a dot is refused: joined with the others it would make another name.
bool ReadName(ByteCursor& cursor, std::string& name)
{
    std::vector<std::string_view> labels;
    if (!ReadCompressedName(cursor, maxNameLength + 2, labels))
        return false;
    // A name without labels leaves this empty and still counts as read, so an empty field is no
    // decoding error.
    name.clear();
    for (const std::string_view label : labels) {
        // Refusing here may leave the name half built; the caller then drops the whole response.
        if (label.find('.') != std::string_view::npos)
            return false;
        if (!name.empty())
            name += '.';
        name += label;
    }
    return true;
}

}  // namespace

std::optional<NetlogonResponse> DecodeNetlogonResponse(const std::uint8_t* value,
                                                       std::size_t size,
                                                       std::uint32_t ntVersionAsked)
{
    // The one cursor serves every read below, so the reads have to stay in the order of the
    // layout.
    ByteCursor cursor{value, size};
    NetlogonResponse response;
    std::uint16_t sbz = 0;
    const std::uint8_t* guid = nullptr;
    if (!cursor.U16Le(response.opcode))
        return std::nullopt;
    if (response.opcode != netlogon::logonSamLogonResponseEx &&
        response.opcode != netlogon::logonSamPauseResponseEx &&
        response.opcode != netlogon::logonSamUserUnknownEx)
        return std::nullopt;  // another layout, such as the older opcode 19
    // The two bytes of sbz are read only to move the cursor past them; their value is not checked.
    if (!cursor.U16Le(sbz) || !cursor.U32Le(response.flags) ||
        !cursor.Take(response.domainGuid.size(), guid))
        return std::nullopt;
    std::copy(guid, guid + response.domainGuid.size(), response.domainGuid.begin());

    // This order is the order on the wire. Swapping two entries would still decode, but put each
    // name in the other's field.
    for (std::string* name :
         {&response.dnsForestName, &response.dnsDomainName, &response.dnsHostName,
          &response.netbiosDomainName, &response.netbiosComputerName, &response.userName,
          &response.dcSiteName, &response.clientSiteName})
        if (!ReadName(cursor, *name))
            return std::nullopt;

    // The bits asked decide the layout, because the reply's own ntVersion stands behind these
    // optional fields and is not read yet.
    if (ntVersionAsked & ntver::v5exWithIp) {
        std::uint8_t addressSize = 0;
        const std::uint8_t* address = nullptr;
        if (!cursor.Byte(addressSize) || addressSize != 16 || !cursor.Take(16, address))
            return std::nullopt;
        std::array<std::uint8_t, 16> copy{};
        std::copy(address, address + 16, copy.begin());
        response.dcSockAddr = copy;
    }
    // NextClosestSiteName comes only when asked for, and some DCs leave it out even then.
    if ((ntVersionAsked & ntver::withClosestSite) && cursor.Left() > 8 &&
        !ReadName(cursor, response.nextClosestSiteName))
        return std::nullopt;

    // The tail is 4 + 2 + 2 = 8 bytes. With 8 left above, no site name is read; with 20 left, the
    // name has to take exactly 12, or the value is refused here.
    if (cursor.Left() != 8 || !cursor.U32Le(response.ntVersion) ||
        !cursor.U16Le(response.lmNtToken) || !cursor.U16Le(response.lm20Token))
        return std::nullopt;
    return response;
}

bool IsPdcAnswer(const NetlogonResponse& response)
{
    // Asks the function that names the broken rule, so the verdict and the traced reason cannot
    // drift apart.
    return WhyNotPdcAnswer(response) == nullptr;
}

const char* WhyNotPdcAnswer(const NetlogonResponse& response)
{
    if (response.opcode != netlogon::logonSamLogonResponseEx)
        return "not-a-logon-response";  // paused (24), user unknown (25), ...
    if (!(response.flags & netlogon::pdcFlag))
        return "no-pdc-flag";
    const std::pair<const std::string*, const char*> names[] = {
        {&response.dnsForestName, "forest-name-unfit"},        {&response.dnsDomainName, "domain-name-unfit"},
        {&response.dnsHostName, "host-name-unfit"},            {&response.netbiosDomainName, "netbios-domain-unfit"},
        {&response.userName, "user-name-unfit"},               {&response.dcSiteName, "site-name-unfit"},
        {&response.clientSiteName, "client-site-name-unfit"},  {&response.nextClosestSiteName, "next-site-name-unfit"},
    };
    // The first unfit name in table order gives the reason, even when several are unfit.
    for (const auto& [name, why] : names)
        if (DisplayableLength(*name) < 0)
            return why;
    // Kept out of the table because its length is needed too, for the limit of 15.
    const long computerNameLength = DisplayableLength(response.netbiosComputerName);
    if (computerNameLength < 0)
        return "computer-name-unfit";
    if (computerNameLength > 15)
        return "computer-name-over-15";
    // Empty only when the reply gave neither a NetBIOS computer name nor a DNS host name.
    return ControllerName(response).empty() ? "no-name" : nullptr;
}

bool AnswersQuestion(const NetlogonResponse& response, const PdcQuestion& question)
{
    // With both names of the question empty, any reply that passes IsPdcAnswer will do.
    return IsPdcAnswer(response) &&
           (question.dnsDomain.empty() || SameDomainName(response.dnsDomainName, question.dnsDomain)) &&
           (question.netbiosDomain.empty() ||
            SameDomainName(response.netbiosDomainName, question.netbiosDomain));
}

std::string ControllerName(const NetlogonResponse& response)
{
    const std::string& name = response.netbiosComputerName.empty() ? response.dnsHostName
                                                                     : response.netbiosComputerName;
    return name.empty() ? std::string() : "\\\\" + name;
}

std::string NetlogonFlagsText(std::uint32_t flags)
{
    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        {0x1, "PDC"},
        {0x4, "GC"},
        {0x8, "LDAP"},
        {0x10, "DS"},
        {0x20, "KDC"},
        {0x40, "TIMESERV"},
        {0x80, "CLOSEST"},
        {0x100, "WRITABLE"},
        {0x200, "GOOD_TIMESERV"},
        {0x400, "NDNC"},
        {0x800, "SELECT_SECRET_DOMAIN_6"},
        {0x1000, "FULL_SECRET_DOMAIN_6"},
        {0x2000, "WS"},
        {0x4000, "DS_8"},
        {0x8000, "DS_9"},
        {0x10000, "DS_10"},
        {0x20000000, "DNS_CONTROLLER"},
        {0x40000000, "DNS_DOMAIN"},
        {0x80000000, "DNS_FOREST"},
    };
    const auto hex = [](std::uint32_t value) {
        // Ten characters, "0x" and eight digits, plus the terminating zero.
        char text[11];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
        return std::string(text);
    };
    std::string text = hex(flags);
    char separator = ':';
    // Shifting the top bit out of the unsigned value gives 0, which ends the loop after 32 rounds.
    // Flags 0x5 give "0x00000005:PDC|GC"; flags 0 give the hex alone, without a colon.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((flags & bit) == 0)
            continue;
        text += separator;
        separator = '|';
        const auto* named = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == bit; });
        text += named != std::end(names) ? std::string(named->second) : hex(bit);
    }
    return text;
}
