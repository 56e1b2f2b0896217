// sssd.conf files and the domains SSSD 2.8 runs them with, as `sssd --genconf` of Debian 12's
// sssd-common reads them (tests/env/sssd_domains.sh): the list the locator's reading must
// give, and its first Active Directory domain. The fault suite holds each row against SSSD
// itself where its tools run; the locator's tests hold the reading to the rows everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct SssdDomainRow {
    const char* what;
    std::string sssdConf;
    // The domains SSSD runs, in its order; none when it refuses the file.
    std::optional<std::vector<std::string>> domains;
    std::optional<std::string> adDomain;  // the first of them with id_provider = ad
    const char* refusal = "";  // why the locator says SSSD refuses the file (sssd_conf::DomainList)
};

namespace sssd_rows_detail {

// [domain/NAME] with this id_provider, and then these lines.
inline std::string Section(const std::string& name, const std::string& provider, const std::string& lines = "")
{
    return "[domain/" + name + "]\nid_provider = " + provider + "\n" + lines;
}

// Sections of these names, each an AD domain turned on by `enabled` whose ad_domain is
// lab.test for the one named and corp.test for the others.
inline std::string EnabledAdDomains(const std::vector<std::string>& names, const std::string& lab)
{
    std::string text;
    for (const std::string& name : names)
        text += Section(name, "ad", "enabled = true\nad_domain = " + std::string(name == lab ? "lab" : "corp") +
                                        ".test\n");
    return text;
}

}  // namespace sssd_rows_detail

inline std::vector<SssdDomainRow> SssdDomainRows()
{
    using sssd_rows_detail::EnabledAdDomains;
    using sssd_rows_detail::Section;
    using List = std::vector<std::string>;
    const std::optional<List> refused;
    const std::optional<std::string> none;
    const List greekNames = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
    const List greekButBeta = {"alpha", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"};
    return {
        // The list less the domains turned off.
        {"a listed domain turned off", "[sssd]\ndomains = d8.test, corp.test\n" +
                                           Section("d8.test", "ad", "enabled = false\n") + Section("corp.test", "ad"),
         List{"corp.test"}, "corp.test"},
        {"FALSE", "[sssd]\ndomains = lab.test, corp.test\n" + Section("lab.test", "ad", "enabled = FALSE\n") +
                      Section("corp.test", "ad"),
         List{"corp.test"}, "corp.test"},
        {"turned off in another case", "[sssd]\ndomains = LAB.test, corp.test\n" +
                                           Section("lab.test", "ad", "enabled = False\n") + Section("corp.test", "ad"),
         List{"corp.test"}, "corp.test"},
        {"every listed domain turned off",
         "[sssd]\ndomains = corp.test\n" + Section("corp.test", "ad", "enabled = false\n"), List{}, none},
        // Then the domains turned on that the list does not name.
        {"an unlisted AD domain turned on", "[sssd]\ndomains = ldap.test\n" + Section("ldap.test", "ldap") +
                                                Section("corp.test", "ad", "enabled = true\n"),
         List{"ldap.test", "corp.test"}, "corp.test"},
        {"TRUE, with no domains option", Section("corp.test", "ad", "enabled = TRUE\n"), List{"corp.test"},
         "corp.test"},
        {"a listed domain turned on keeps its place", "[sssd]\ndomains = lab.test, corp.test\n" +
                                                          Section("corp.test", "ad", "enabled = tRuE\n") +
                                                          Section("lab.test", "ad"),
         List{"lab.test", "corp.test"}, "lab.test"},
        {"turned on, listed in another case", "[sssd]\ndomains = CORP.test\n" +
                                                  Section("corp.test", "ad", "enabled = true\n"),
         List{"CORP.test"}, "CORP.test"},
        {"the last setting counts", "[sssd]\ndomains = lab.test\n" + Section("lab.test", "ad", "enabled = true\n") +
                                        Section("corp.test", "ad", "enabled = true\nenabled = false\n") +
                                        "[domain/lab.test]\nenabled = false\n",
         List{}, none},
        {"an empty value is none", "[sssd]\ndomains = lab.test\n" + Section("lab.test", "ad", "enabled =\n") +
                                       Section("corp.test", "ad", "enabled = \n"),
         List{"lab.test"}, "lab.test"},
        // In the order of SSSD's configuration database, neither as written nor sorted.
        {"two turned on", Section("corp.test", "ad", "enabled = true\n") + Section("lab.test", "ad", "enabled = true\n"),
         List{"lab.test", "corp.test"}, "lab.test"},
        {"ten turned on", EnabledAdDomains(greekNames, "beta"),
         List{"beta", "theta", "zeta", "kappa", "delta", "alpha", "epsilon", "iota", "eta", "gamma"}, "lab.test"},
        {"nine turned on", EnabledAdDomains(greekButBeta, "theta"),
         List{"theta", "zeta", "kappa", "delta", "alpha", "epsilon", "iota", "eta", "gamma"}, "lab.test"},
        // aaa.test and akj.test share chain 4152: tdb walks the later written first.
        {"two in one chain", EnabledAdDomains({"aaa.test", "akj.test"}, "akj.test"), List{"akj.test", "aaa.test"},
         "lab.test"},
        {"two in one chain, written the other way", EnabledAdDomains({"akj.test", "aaa.test"}, "aaa.test"),
         List{"aaa.test", "akj.test"}, "lab.test"},
        {"LDAP domains turned on before an AD one",
         "[sssd]\ndomains = ldap.test\n" + Section("ldap.test", "ldap") + Section("corp.test", "ad", "enabled = true\n") +
             Section("n7.test", "ldap", "enabled = true\n") + Section("n1.test", "ldap", "enabled = true\n") +
             Section("lab.test", "ldap"),
         List{"ldap.test", "n1.test", "n7.test", "corp.test"}, "corp.test"},
        // A domain named twice, in any case: refused, unless it has no section.
        {"a domain listed twice", "[sssd]\ndomains = corp.test, corp.test\n" + Section("corp.test", "ad"), refused,
         none, "named-twice"},
        {"a domain listed twice in two cases", "[sssd]\ndomains = lab.test, corp.test, CORP.test\n" +
                                                    Section("corp.test", "ad") + Section("lab.test", "ldap"),
         refused, none, "named-twice"},
        {"a domain without a section listed twice", "[sssd]\ndomains = none.test, NONE.test, corp.test\n" +
                                                         Section("corp.test", "ad"),
         List{"none.test", "NONE.test", "corp.test"}, "corp.test"},
        {"a domain listed twice, both turned off", "[sssd]\ndomains = corp.test, CORP.test, lab.test\n" +
                                                        Section("corp.test", "ad", "enabled = false\n") +
                                                        Section("lab.test", "ad"),
         List{"lab.test"}, "lab.test"},
        // Values SSSD refuses: it does not start, whichever domain holds them.
        {"yes", "[sssd]\ndomains = corp.test\n" + Section("corp.test", "ad", "enabled = yes\n"), refused, none,
         "enabled-value"},
        {"1", "[sssd]\ndomains = corp.test\n" + Section("corp.test", "ad", "enabled = 1\n"), refused, none,
         "enabled-value"},
        {"a comment after the value", "[sssd]\ndomains = corp.test\n" + Section("corp.test", "ad", "enabled = true # on\n"),
         refused, none, "enabled-value"},
        {"an unlisted domain's", "[sssd]\ndomains = corp.test\n" + Section("corp.test", "ad") +
                                     Section("lab.test", "ad", "enabled = off\n"),
         refused, none, "enabled-value"},
    };
}

// Modes and owners of sssd.conf and of a snippet, and whether SSSD 2.8 reads the file so kept
// (sssd_conf::SssdMayRead): held against `sssd --genconf` in the fault suite as the rows above.
struct SssdFileRow {
    unsigned mode, owner, group;
    bool read;
};

inline std::vector<SssdFileRow> SssdFileRows()
{
    return {
        {0600, 0, 0, true},   {0400, 0, 0, true},     {0640, 0, 0, false},
        {0604, 0, 0, false},  {0600, 1000, 0, false}, {0600, 0, 1000, false},
    };
}
