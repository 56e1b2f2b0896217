/*
 * Checks the domain text of a caller and splits it into labels, keeping it only if the name its
 * PDC is looked up under still fits.
 */
#include "domain_name.h"

#include "text/unicode.h"

std::optional<std::string> CheckedDomainName(const std::string& name)
{
    std::string domain = name;
    // Only one dot is taken off; a second leaves an empty label, refused below.
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    if (domain.empty() || domain.size() > 253 || DisplayableLength(domain) < 0 ||
        domain.find('\\') != std::string::npos)
        return std::nullopt;
    std::size_t labelLength = 0;
    for (std::size_t at = 0; at < domain.size(); ++at) {
        if (domain[at] == '.') {
            if (labelLength == 0)
                return std::nullopt;
            labelLength = 0;
        } else if (++labelLength > 63) {
            return std::nullopt;
        }
    }
    if (labelLength == 0)
        return std::nullopt;  // ended in an empty label
    return domain;
}

bool SameDomainName(std::string_view a, std::string_view b)
{
    if (!a.empty() && a.back() == '.')
        a.remove_suffix(1);
    if (!b.empty() && b.back() == '.')
        b.remove_suffix(1);
    return EqualsIgnoringAsciiCase(a, b);
}

std::optional<DnsName> PdcServiceName(const DnsName& dnsDomain)
{
    // The four labels take 6 + 5 + 4 + 7 = 22 bytes with their lengths, so a domain valid by
    // itself can be too long here.
    DnsName name = Under(DnsName{{"_ldap", "_tcp", "pdc", "_msdcs"}}, dnsDomain);
    if (WireLength(name) > mostNameBytes)
        return std::nullopt;
    return name;
}

std::optional<DomainArgument> DomainArgumentOf(const std::string& text)
{
    const auto checked = CheckedDomainName(text);
    if (!checked)
        return std::nullopt;
    // Read from text, since checked has lost its final dot.
    DomainArgument domain{NameFromDotted(*checked), !text.empty() && text.back() == '.'};
    if (!PdcServiceName(domain.name))
        return std::nullopt;
    return domain;
}
