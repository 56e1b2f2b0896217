#include "dns_answer.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

std::string CanonicalName(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::optional<DnsAnswer> ParseDnsAnswer(const std::uint8_t* message, std::size_t size)
{
    ns_msg parsed;
    if (size > 65535 || ns_initparse(message, static_cast<int>(size), &parsed) != 0 ||
        !ns_msg_getflag(parsed, ns_f_qr))
        return std::nullopt;

    DnsAnswer answer;
    for (ns_sect section : {ns_s_an, ns_s_ar}) {
        for (int i = 0; i < ns_msg_count(parsed, section); ++i) {
            ns_rr record;
            if (ns_parserr(&parsed, section, i, &record) != 0)
                return std::nullopt;
            if (ns_rr_class(record) != ns_c_in)
                continue;
            const unsigned char* data = ns_rr_rdata(record);
            const int length = ns_rr_rdlen(record);
            const int type = ns_rr_type(record);
            if (type == ns_t_srv && section == ns_s_an) {
                char target[NS_MAXDNAME];
                if (length < 7 || ns_name_uncompress(ns_msg_base(parsed), ns_msg_end(parsed),
                                                     data + 6, target, sizeof target) < 0)
                    return std::nullopt;
                SrvRecord service;
                service.owner = CanonicalName(ns_rr_name(record));
                service.priority = static_cast<std::uint16_t>(ns_get16(data));
                service.weight = static_cast<std::uint16_t>(ns_get16(data + 2));
                service.port = static_cast<std::uint16_t>(ns_get16(data + 4));
                service.target = std::strcmp(target, ".") == 0 ? "" : CanonicalName(target);
                answer.services.push_back(service);
            } else if (type == ns_t_cname) {
                char target[NS_MAXDNAME];
                if (ns_name_uncompress(ns_msg_base(parsed), ns_msg_end(parsed), data, target,
                                       sizeof target) < 0)
                    return std::nullopt;
                answer.aliases.push_back({CanonicalName(ns_rr_name(record)), CanonicalName(target)});
            } else if ((type == ns_t_a && length == 4) || (type == ns_t_aaaa && length == 16)) {
                HostAddress address;
                address.owner = CanonicalName(ns_rr_name(record));
                address.family = type == ns_t_a ? AF_INET : AF_INET6;
                std::memcpy(address.bytes, data, static_cast<std::size_t>(length));
                answer.addresses.push_back(address);
            }
        }
    }
    return answer;
}

std::string CanonicalNameOf(const DnsAnswer& answer, const std::string& name)
{
    constexpr int mostLinks = 8;  // also what ends a loop of CNAMEs
    std::string canonical = CanonicalName(name);
    for (int link = 0; link < mostLinks; ++link) {
        const auto alias = std::find_if(answer.aliases.begin(), answer.aliases.end(),
                                        [&](const Alias& a) { return a.owner == canonical; });
        if (alias == answer.aliases.end())
            break;
        canonical = alias->target;
    }
    return canonical;
}

namespace {

template <typename Record>
std::vector<Record> OwnedBy(const std::vector<Record>& records, const std::string& owner)
{
    std::vector<Record> found;
    for (const Record& record : records)
        if (record.owner == owner)
            found.push_back(record);
    return found;
}

}  // namespace

std::vector<HostAddress> AddressesOf(const DnsAnswer& answer, const std::string& name)
{
    return OwnedBy(answer.addresses, CanonicalNameOf(answer, name));
}

std::vector<SrvRecord> ServicesOf(const DnsAnswer& answer, const std::string& name)
{
    return OwnedBy(answer.services, CanonicalNameOf(answer, name));
}
