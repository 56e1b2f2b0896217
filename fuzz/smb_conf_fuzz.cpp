// The smb.conf readers, on any text and the files it includes: the WINS servers and the
// domain Samba puts this computer in. The input is smb.conf, then, after each NUL byte,
// /etc/samba/1.conf, /etc/samba/2.conf and so on.
#include "locator/nbns_targets.h"
#include "locator/smb_conf.h"
#include "support/config_files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view smbConf = input.substr(0, input.find('\0'));
    MemoryConfigFiles files;
    for (int number = 1; input.find('\0') != std::string_view::npos; ++number) {
        input.remove_prefix(input.find('\0') + 1);
        files.File("/etc/samba/" + std::to_string(number) + ".conf",
                   std::string(input.substr(0, input.find('\0'))));
    }
    const auto globals = smb_conf::GlobalParameters(smbConf, files);
    if (!globals)
        return 0;
    const auto servers = nbns::WinsServersOf(*globals);
    for (auto at = servers.begin(); at != servers.end(); ++at)
        if (*at == nbns::Ipv4Address{} || *at == nbns::Ipv4Address{255, 255, 255, 255} ||
            std::find(at + 1, servers.end(), *at) != servers.end())
            __builtin_trap();  // never a non-address, never one twice
    const auto domain = smb_conf::Domain(*globals);
    if (domain && (domain->empty() || domain->size() > std::max<std::size_t>(size, 9)))
        __builtin_trap();  // a name from the text (lines may be joined), or WORKGROUP
    return 0;
}
