#include "netlogon.h"

#include "cldap.h"
#include "domain_name.h"

namespace {

constexpr std::size_t maxNameLength = 255;

struct Reader {
    const std::uint8_t* value;
    std::size_t size;
    std::size_t at = 0;

    bool Has(std::size_t count) const { return size - at >= count; }
    std::uint16_t U16()
    {
        const std::uint16_t result = static_cast<std::uint16_t>(value[at] | value[at + 1] << 8);
        at += 2;
        return result;
    }
    std::uint32_t U32()
    {
        const std::uint32_t low = U16();
        return low | static_cast<std::uint32_t>(U16()) << 16;
    }
};

// A name compressed as in RFC 1035 4.1.4, pointers counting from the start of the value.
// Each pointer must lead to an earlier offset than the one before, so no chain can loop.
bool ReadName(Reader& reader, std::string& name)
{
    name.clear();
    std::size_t position = reader.at;
    std::size_t lowestTarget = position;
    bool jumped = false;
    for (;;) {
        if (position >= reader.size)
            return false;
        const std::uint8_t length = reader.value[position];
        if ((length & 0xC0) == 0xC0) {
            if (position + 1 >= reader.size)
                return false;
            const std::size_t target = (length & 0x3F) << 8 | reader.value[position + 1];
            if (target >= lowestTarget)
                return false;
            if (!jumped)
                reader.at = position + 2;
            jumped = true;
            lowestTarget = position = target;
            continue;
        }
        if (length & 0xC0)
            return false;  // the 0x40 and 0x80 label types are not in use
        if (length == 0) {
            if (!jumped)
                reader.at = position + 1;
            return true;
        }
        if (reader.size - position - 1 < length)
            return false;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(reader.value + position + 1), length);
        if (name.size() > maxNameLength)
            return false;
        position += 1 + length;
    }
}

}  // namespace

std::optional<NetlogonResponse> DecodeNetlogonResponse(const std::uint8_t* value,
                                                       std::size_t size,
                                                       std::uint32_t ntVersionAsked)
{
    Reader reader{value, size};
    NetlogonResponse response;
    if (!reader.Has(24))
        return std::nullopt;
    response.opcode = reader.U16();
    if (response.opcode != netlogon::logonSamLogonResponseEx &&
        response.opcode != netlogon::logonSamPauseResponseEx &&
        response.opcode != netlogon::logonSamUserUnknownEx)
        return std::nullopt;  // another layout, such as the older opcode 19
    reader.U16();  // Sbz
    response.flags = reader.U32();
    for (auto& byte : response.domainGuid)
        byte = reader.value[reader.at++];

    for (std::string* name :
         {&response.dnsForestName, &response.dnsDomainName, &response.dnsHostName,
          &response.netbiosDomainName, &response.netbiosComputerName, &response.userName,
          &response.dcSiteName, &response.clientSiteName})
        if (!ReadName(reader, *name))
            return std::nullopt;

    if (ntVersionAsked & ntver::v5exWithIp) {
        if (!reader.Has(1) || reader.value[reader.at] != 16 || !reader.Has(17))
            return std::nullopt;
        ++reader.at;
        std::array<std::uint8_t, 16> address{};
        for (auto& byte : address)
            byte = reader.value[reader.at++];
        response.dcSockAddr = address;
    }
    if ((ntVersionAsked & ntver::withClosestSite) && reader.Has(9) &&
        !ReadName(reader, response.nextClosestSiteName))
        return std::nullopt;

    if (reader.size - reader.at != 8)
        return std::nullopt;
    response.ntVersion = reader.U32();
    response.lmNtToken = reader.U16();
    response.lm20Token = reader.U16();
    return response;
}

bool IsPdcAnswer(const NetlogonResponse& response)
{
    if (response.opcode != netlogon::logonSamLogonResponseEx ||
        !(response.flags & netlogon::pdcFlag))
        return false;
    for (const std::string* name :
         {&response.dnsForestName, &response.dnsDomainName, &response.dnsHostName,
          &response.netbiosDomainName, &response.userName, &response.dcSiteName,
          &response.clientSiteName, &response.nextClosestSiteName})
        if (DisplayableLength(*name) < 0)
            return false;
    const long computerNameLength = DisplayableLength(response.netbiosComputerName);
    if (computerNameLength < 0 || computerNameLength > 15)
        return false;
    return !ControllerName(response).empty();
}

bool AnswersQuestion(const NetlogonResponse& response, const PdcQuestion& question)
{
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
