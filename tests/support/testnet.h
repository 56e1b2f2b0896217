// What tests/env/testnet.sh gives the tests that run inside its isolated network.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

// The value of an environment variable, empty when unset.
inline std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Rewrites the file behind /etc/resolv.conf in place, so the bind mount keeps showing it.
inline void SetResolver(const std::string& text)
{
    std::ofstream(Env("BRELVIX_TEST_RESOLV_CONF"), std::ios::trunc) << text;
}

// Rewrites the file behind /etc/samba/smb.conf in place, for example with
// "[global]\n\twins server = " + Env("BRELVIX_TEST_DC_ADDRESS") + "\n".
inline void SetSambaConfig(const std::string& text)
{
    std::ofstream(Env("BRELVIX_TEST_SMB_CONF"), std::ios::trunc) << text;
}

// Rewrites the file behind /etc/sssd/sssd.conf in place.
inline void SetSssdConfig(const std::string& text)
{
    std::ofstream(Env("BRELVIX_TEST_SSSD_CONF"), std::ios::trunc) << text;
}
