#include "nbns_targets.h"

#include "text/unicode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace nbns {
namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string WithoutSpace(std::string_view text)
{
    std::string kept;
    for (char c : text)
        if (!IsSpace(c))
            kept.push_back(c);
    return kept;
}

// Samba's comparison of parameter and section names: ASCII case and all white space ignored.
bool SameSambaName(std::string_view a, std::string_view b)
{
    return EqualsIgnoringAsciiCase(WithoutSpace(a), WithoutSpace(b));
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes the next line off text, without its newline; ended tells whether one followed.
std::string_view NextLine(std::string_view& text, bool& ended)
{
    const std::size_t newline = text.find('\n');
    ended = newline != std::string_view::npos;
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(ended ? newline + 1 : text.size());
    return line;
}

// The entries of a Samba list value: separated by white space, ',' or ';'; a '"' is
// dropped and keeps separators up to the next one inside the entry.
std::vector<std::string> ListEntries(std::string_view value)
{
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false, inEntry = false;
    for (const char c : value) {
        if (c == '"') {
            quoted = !quoted;
            inEntry = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\n' ||
                               c == '\r')) {
            if (inEntry)
                entries.push_back(entry);
            entry.clear();
            inEntry = false;
        } else {
            entry.push_back(c);
            inEntry = true;
        }
    }
    if (inEntry)
        entries.push_back(entry);
    return entries;
}

void AppendOnce(std::vector<Ipv4Address>& addresses, const Ipv4Address& address)
{
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
}

}  // namespace

std::vector<Ipv4Address> WinsServersOf(std::string_view smbConf)
{
    std::optional<std::string> value;
    bool global = true;  // parameters before the first section are global ones
    while (!smbConf.empty()) {
        bool ended = false;
        std::string line(NextLine(smbConf, ended));
        const std::string_view start = Trimmed(line);
        if (start.empty() || start.front() == ';' || start.front() == '#')
            continue;  // a comment ends at its own line, backslash or not
        for (;;) {
            while (!line.empty() && IsSpace(line.back()))
                line.pop_back();
            if (!ended || line.empty() || line.back() != '\\')
                break;
            line.pop_back();
            line += NextLine(smbConf, ended);
        }
        const std::string_view logical = Trimmed(line);
        if (logical.front() == '[') {
            const std::size_t close = logical.find(']');
            if (close == std::string_view::npos || close == 1)
                return {};
            const std::string_view section = logical.substr(1, close - 1);
            global = SameSambaName(section, "global") || SameSambaName(section, "globals");
            continue;
        }
        const std::size_t equals = logical.find('=');
        if (equals == std::string_view::npos)
            continue;  // Samba passes over such a line
        const std::string_view name = Trimmed(logical.substr(0, equals));
        if (name.empty())
            return {};
        if (global && SameSambaName(name, "wins server"))
            value = std::string(Trimmed(logical.substr(equals + 1)));
    }

    std::vector<Ipv4Address> servers;
    if (!value)
        return servers;
    for (const std::string& entry : ListEntries(*value)) {
        const std::size_t colon = entry.find(':');
        const std::string address = colon == std::string::npos ? entry : entry.substr(colon + 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || parsed.s_addr == INADDR_ANY ||
            parsed.s_addr == INADDR_BROADCAST)
            continue;
        Ipv4Address server;
        std::memcpy(server.data(), &parsed, server.size());
        AppendOnce(servers, server);
    }
    return servers;
}

std::vector<Ipv4Address> ConfiguredWinsServers(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    std::string text;
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        text.append(block, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return {};
    return WinsServersOf(text);
}

std::vector<Ipv4Address> BroadcastAddresses(const std::vector<InterfaceAddress>& addresses)
{
    std::vector<Ipv4Address> broadcasts;
    for (const InterfaceAddress& address : addresses) {
        if ((address.flags & IFF_UP) == 0 || (address.flags & IFF_LOOPBACK) != 0 ||
            (address.flags & IFF_BROADCAST) == 0 || !address.broadcast ||
            *address.broadcast == Ipv4Address{})
            continue;
        AppendOnce(broadcasts, *address.broadcast);
    }
    return broadcasts;
}

std::vector<Ipv4Address> SystemBroadcastAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress address;
        address.flags = entry->ifa_flags;
        // ifa_broadaddr shares its place with the point-to-point peer: only IFF_BROADCAST
        // says which it is.
        const sockaddr* broadcast = entry->ifa_broadaddr;
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && broadcast != nullptr &&
            broadcast->sa_family == AF_INET) {
            Ipv4Address bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(broadcast)->sin_addr,
                        bytes.size());
            address.broadcast = bytes;
        }
        addresses.push_back(address);
    }
    freeifaddrs(list);
    return BroadcastAddresses(addresses);
}

}  // namespace nbns
