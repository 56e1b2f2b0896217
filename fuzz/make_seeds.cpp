// Writes the fuzz targets' seed corpora from the wire captures of a real DC:
//   ldap_reply/CASE  each reply datagram of cldap-exchanges.tsv;
//   netlogon/CASE    the NtVer byte that CASE's request asked for, then the reply's Netlogon
//                    value (the first byte is how netlogon_fuzz chooses the NtVer bits);
//   dns_answer/NAME  the DNS query and answer of NAME.hex.
// The captures are read as the unit tests read them (tests/support/fixtures.h); the BER is
// walked here, not by src/locator: seeds made by the parser under test would hide its faults.
// Usage: make_seeds OUTPUT_DIR
#include "support/fixtures.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

bool WriteBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// One BER element: its tag and its contents, bytes[begin, end).
struct Element {
    std::uint8_t tag = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The element at bytes[at], inside a parent ending at limit; at moves past it.
std::optional<Element> NextElement(const Bytes& bytes, std::size_t& at, std::size_t limit)
{
    if (limit - at < 2)
        return std::nullopt;
    Element element;
    element.tag = bytes[at];
    std::size_t length = bytes[at + 1];
    std::size_t contents = at + 2;
    if (length >= 0x80) {  // long form: the low bits count the length bytes that follow
        const std::size_t count = length - 0x80;
        if (count == 0 || count > 4 || limit - contents < count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length * 256 + bytes[contents++];
    }
    if (limit - contents < length)
        return std::nullopt;
    element.begin = contents;
    element.end = contents + length;
    at = element.end;
    return element;
}

// The first value of the "netlogon" attribute of a SearchResultEntry in the datagram:
//   LDAPMessage ::= SEQUENCE { messageID INTEGER, [APPLICATION 4] SEQUENCE {
//       objectName OCTET STRING, attributes SEQUENCE OF SEQUENCE {
//           type OCTET STRING, vals SET OF OCTET STRING } } }
std::optional<Bytes> NetlogonValue(const Bytes& datagram)
{
    const std::string wanted = "netlogon";
    std::size_t at = 0;
    while (at < datagram.size()) {
        const auto message = NextElement(datagram, at, datagram.size());
        if (!message || message->tag != 0x30)
            return std::nullopt;
        std::size_t inMessage = message->begin;
        const auto id = NextElement(datagram, inMessage, message->end);
        const auto op = NextElement(datagram, inMessage, message->end);
        if (!id || !op || op->tag != 0x64)
            continue;
        std::size_t inEntry = op->begin;
        const auto objectName = NextElement(datagram, inEntry, op->end);
        const auto attributes = NextElement(datagram, inEntry, op->end);
        if (!objectName || !attributes)
            return std::nullopt;
        std::size_t inAttributes = attributes->begin;
        while (inAttributes < attributes->end) {
            const auto attribute = NextElement(datagram, inAttributes, attributes->end);
            if (!attribute)
                return std::nullopt;
            std::size_t inAttribute = attribute->begin;
            const auto type = NextElement(datagram, inAttribute, attribute->end);
            const auto values = NextElement(datagram, inAttribute, attribute->end);
            if (!type || !values)
                return std::nullopt;
            std::string name(datagram.begin() + static_cast<std::ptrdiff_t>(type->begin),
                             datagram.begin() + static_cast<std::ptrdiff_t>(type->end));
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            if (name != wanted)
                continue;
            std::size_t inValues = values->begin;
            const auto value = NextElement(datagram, inValues, values->end);
            if (!value)
                return std::nullopt;
            return Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(value->begin),
                         datagram.begin() + static_cast<std::ptrdiff_t>(value->end));
        }
    }
    return std::nullopt;
}

// The NtVer byte a case's name starts with: "ntver-0x06-..." asks for 0x06.
std::optional<std::uint8_t> NtVersionOfCase(const std::string& name)
{
    const std::string prefix = "ntver-0x";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 2 ||
        !std::isxdigit(static_cast<unsigned char>(name[prefix.size()])) ||
        !std::isxdigit(static_cast<unsigned char>(name[prefix.size() + 1])))
        return std::nullopt;
    return static_cast<std::uint8_t>(std::stoi(name.substr(prefix.size(), 2), nullptr, 16));
}

bool Fail(const std::string& message)
{
    std::cerr << "make_seeds: " << message << '\n';
    return false;
}

bool WriteLdapSeeds(const std::filesystem::path& out)
{
    const auto exchanges = CldapExchanges();
    if (exchanges.empty())
        return Fail("no exchange in " + FixturePath("cldap-exchanges.tsv"));
    for (const auto& [name, exchange] : exchanges) {
        if (!WriteBytes(out / "ldap_reply" / name, exchange.response))
            return Fail("cannot write the ldap_reply seed " + name);
        const auto value = NetlogonValue(exchange.response);
        if (!value)
            continue;  // a reply without an entry: no Netlogon seed
        const auto ntVersion = NtVersionOfCase(name);
        if (!ntVersion)
            return Fail(name + ": the case name does not start with ntver-0xNN");
        Bytes seed{*ntVersion};
        seed.insert(seed.end(), value->begin(), value->end());
        if (!WriteBytes(out / "netlogon" / name, seed))
            return Fail("cannot write the netlogon seed " + name);
    }
    return true;
}

bool WriteDnsSeeds(const std::filesystem::path& out)
{
    for (const std::string name : {"dns-pdc-srv", "dns-pdc-srv-request"}) {
        const Bytes message = HexFixture(name + ".hex");
        if (message.empty())
            return Fail("no bytes in " + FixturePath(name + ".hex"));
        if (!WriteBytes(out / "dns_answer" / name, message))
            return Fail("cannot write the dns_answer seed " + name);
    }
    return true;
}

// The name service seeds: the name asked (15 bytes padded with spaces, then the suffix),
// then a datagram the DC sent, or the query a real client sent.
bool WriteNameServiceSeeds(const std::filesystem::path& out)
{
    const std::string corpnet = "CORPNET        ";
    const struct {
        const char* file;
        std::string name;
        std::uint8_t suffix;
    } seeds[] = {
        {"nbns-response-corpnet", corpnet, 0x1b},
        {"nbns-broadcast-response-corpnet", corpnet, 0x1b},
        {"nbns-query-corpnet", corpnet, 0x1b},
        {"nbns-response-corpnet-1c", corpnet, 0x1c},
        {"nbns-negative-response", "NOSUCHNET      ", 0x1b},
    };
    for (const auto& seed : seeds) {
        const Bytes datagram = HexFixture(std::string(seed.file) + ".hex");
        if (datagram.empty())
            return Fail("no bytes in " + FixturePath(std::string(seed.file) + ".hex"));
        Bytes bytes(seed.name.begin(), seed.name.end());
        bytes.push_back(seed.suffix);
        bytes.insert(bytes.end(), datagram.begin(), datagram.end());
        if (!WriteBytes(out / "nbns" / seed.file, bytes))
            return Fail(std::string("cannot write the nbns seed ") + seed.file);
    }
    const std::string smbConf =
        "[global]\n\tworkgroup = CORPNET\n\twins server = a:192.0.2.11, \"198.51.100.7\" \\\n"
        "\t\t203.0.113.9\n; comment\n[share]\n\tpath = /srv\n";
    if (!WriteBytes(out / "smb_conf" / "wins-server", Bytes(smbConf.begin(), smbConf.end())))
        return Fail("cannot write the smb_conf seed");
    return true;
}

// The configuration files of a domain member: Samba's and SSSD's, as their joins write them.
bool WriteMemberSeeds(const std::filesystem::path& out)
{
    const std::string smbConf =
        "[global]\n\tworkgroup = CORPNET\n\tsecurity = ADS\n\trealm = CORP.BRELVIX.TEST\n"
        "\tserver role = member server\n# idmap\n\\\n\n[homes]\n\tbrowseable = no\n";
    const std::string sssdConf =
        "[sssd]\ndomains = LDAP, corp.brelvix.test\nservices = nss, pam\n\n"
        "[domain/LDAP]\nid_provider = ldap\n; a comment\n"
        "[domain/corp.brelvix.test]\n/* C-style\n comment */\n  ad_domain = corp.brelvix.test\n"
        "krb5_realm = CORP.BRELVIX.TEST\nid_provider = ad\n";
    // smb.conf including the membership, and sssd.conf with it in a snippet of conf.d: the
    // files after a NUL byte each (smb_conf_fuzz.cpp, sssd_conf_fuzz.cpp).
    const std::string smbConfInclude = std::string("[global]\n\tinclude = /etc/samba/1.conf\n"
                                                   "\twins server = 192.0.2.11\n") +
                                       '\0' + "\tsecurity = ads\n\trealm = CORP.BRELVIX.TEST\n";
    const std::string sssdConfSnippet = std::string("[sssd]\nservices = nss\n") + '\0' +
                                        "010-ad.conf\n[sssd]\ndomains = corp.brelvix.test\n" +
                                        sssdConf.substr(sssdConf.find("[domain/corp"));
    const struct {
        const char* path;
        const std::string& text;
    } seeds[] = {{"smb_conf/member", smbConf}, {"smb_conf/include", smbConfInclude},
                 {"sssd_conf/member", sssdConf}, {"sssd_conf/snippet", sssdConfSnippet}};
    for (const auto& seed : seeds)
        if (!WriteBytes(out / seed.path, Bytes(seed.text.begin(), seed.text.end())))
            return Fail(std::string("cannot write the seed ") + seed.path);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: make_seeds OUTPUT_DIR\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code error;
    for (const char* folder : {"ldap_reply", "netlogon", "dns_answer", "nbns", "smb_conf",
                               "sssd_conf"}) {
        std::filesystem::create_directories(out / folder, error);
        if (error) {
            Fail("cannot make " + (out / folder).string() + ": " + error.message());
            return 1;
        }
    }
    const bool written = WriteLdapSeeds(out) && WriteDnsSeeds(out) &&
                         WriteNameServiceSeeds(out) && WriteMemberSeeds(out);
    return written ? 0 : 1;
}
