#include "joined_domain.h"

std::optional<std::string> JoinedDomain(const ConfigSource& files, const std::string& smbConfPath,
                                        const std::string& sssdConfPath,
                                        const std::string& sssdSnippets)
{
    if (const auto globals = smb_conf::ReadGlobalParameters(files, smbConfPath))
        if (std::optional<std::string> domain = smb_conf::Domain(*globals))
            return domain;
    const auto settings = sssd_conf::Configuration(files, sssdConfPath, sssdSnippets);
    return settings ? sssd_conf::Domain(*settings) : std::nullopt;
}
