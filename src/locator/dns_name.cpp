/*
 * Converts DNS names between dotted text and label lists, and measures, joins and compares them,
 * keeping no state. Nothing here checks lengths; DnsQueryMessage does that before it writes a
 * name.
 */
#include "dns_name.h"

#include "text/unicode.h"

DnsName NameFromDotted(std::string_view dotted)
{
    DnsName name;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        name.labels.emplace_back(dotted.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        // One trailing dot leaves nothing to split, so "a.b." gives the same two labels as "a.b",
        // while "a..b" would give an empty label in the middle.
        dotted.remove_prefix(dot + 1);
    }
    return name;
}

std::string DottedName(const DnsName& name)
{
    std::string text;
    for (const std::string& label : name.labels)
        text += (text.empty() ? "" : ".") + label;
    return text;
}

std::size_t WireLength(const DnsName& name)
{
    std::size_t length = 1;
    for (const std::string& label : name.labels)
        length += 1 + label.size();
    return length;
}

DnsName Under(const DnsName& prefix, const DnsName& name)
{
    DnsName joined = prefix;
    joined.labels.insert(joined.labels.end(), name.labels.begin(), name.labels.end());
    return joined;
}

bool SameName(const DnsName& a, const DnsName& b)
{
    if (a.labels.size() != b.labels.size())
        return false;
    for (std::size_t i = 0; i < a.labels.size(); ++i)
        if (!EqualsIgnoringAsciiCase(a.labels[i], b.labels[i]))
            return false;
    return true;
}
