// Locates a domain's primary domain controller the way the Windows locator does, afresh on
// every call: the PDC's SRV record through the system resolver, then an LDAP ping to each
// address in turn until one answers as that domain's PDC.
#pragma once

#include "platform.h"

#include <optional>
#include <string>

// domain: a checked DNS domain name, a flat NetBIOS domain name, or none for this
// computer's own domain. On success controllerName holds "\\NAME" in UTF-8.
NET_API_STATUS LocatePdc(const std::optional<std::string>& domain, std::string& controllerName);
