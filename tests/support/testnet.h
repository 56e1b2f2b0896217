// What tests/env/testnet.sh gives the tests that run inside its isolated network.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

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

// Rewrites the file behind /etc/sssd/sssd.conf in place, readable by its owner alone: SSSD
// reads no sssd.conf that others may read.
inline void SetSssdConfig(const std::string& text)
{
    const std::string path = Env("BRELVIX_TEST_SSSD_CONF");
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
}

namespace testnet_detail {

// Writes the file at name below the test's own folder that the variable names, with this
// mode; false where there is no such folder. Never a path of the machine's /etc.
inline bool WriteOwnFile(const char* folder, const std::string& name, const std::string& text,
                         mode_t mode)
{
    const std::string own = Env(folder);
    if (own.empty() || name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
        return false;
    const std::string path = own + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return chmod(path.c_str(), mode) == 0;
}

}  // namespace testnet_detail

// Writes /etc/samba/NAME of the test's own (a file smb.conf includes, say).
inline bool SetSambaFile(const std::string& name, const std::string& text)
{
    return testnet_detail::WriteOwnFile("BRELVIX_TEST_SAMBA_DIR", name, text, 0644);
}

// Writes /etc/sssd/conf.d/NAME of the test's own; SSSD takes it only when root owns it
// and nobody else may read it.
inline bool SetSssdSnippet(const std::string& name, const std::string& text, mode_t mode = 0600)
{
    return testnet_detail::WriteOwnFile("BRELVIX_TEST_SSSD_DIR", "conf.d/" + name, text, mode);
}

// The path /etc/sssd/conf.d/NAME stands for, in the test's own folder; empty without one.
inline std::string SssdSnippetPath(const std::string& name)
{
    const std::string own = Env("BRELVIX_TEST_SSSD_DIR");
    return own.empty() ? "" : own + "/conf.d/" + name;
}

// Empties /etc/sssd/conf.d and removes every file but smb.conf from /etc/samba, both of the
// test's own.
inline void ClearOwnConfigFiles()
{
    std::error_code error;
    if (const std::string sssd = Env("BRELVIX_TEST_SSSD_DIR"); !sssd.empty())
        for (const auto& entry : std::filesystem::directory_iterator(sssd + "/conf.d", error))
            std::filesystem::remove_all(entry.path(), error);
    if (const std::string samba = Env("BRELVIX_TEST_SAMBA_DIR"); !samba.empty())
        for (const auto& entry : std::filesystem::directory_iterator(samba, error))
            if (entry.path().filename() != "smb.conf")
                std::filesystem::remove_all(entry.path(), error);
}
