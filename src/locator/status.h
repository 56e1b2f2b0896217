// The status values the POSIX NetGetDCName returns: Windows values whose meaning fits
// each way a lookup can end. Every status the locator reports is chosen here.
#pragma once

#include "platform.h"

namespace status {
constexpr NET_API_STATUS success = NERR_Success;
constexpr NET_API_STATUS notEnoughMemory = 8;       // ERROR_NOT_ENOUGH_MEMORY
constexpr NET_API_STATUS notSupported = 50;         // ERROR_NOT_SUPPORTED
constexpr NET_API_STATUS invalidName = 123;         // ERROR_INVALID_NAME
constexpr NET_API_STATUS timeout = 1460;            // ERROR_TIMEOUT
constexpr NET_API_STATUS dcNotFound = 2453;         // NERR_DCNotFound
constexpr NET_API_STATUS dnsServerFailure = 9002;   // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr NET_API_STATUS dnsNameError = 9003;       // DNS_ERROR_RCODE_NAME_ERROR
constexpr NET_API_STATUS dnsNoRecords = 9501;       // DNS_INFO_NO_RECORDS
}  // namespace status

// How a DNS query ended, as the resolver tells it.
enum class DnsOutcome {
    answered,       // records of the type asked for
    nameError,      // NXDOMAIN
    noRecords,      // the name exists, without records of that type
    serverFailure,  // SERVFAIL, REFUSED and the like
    noServer,       // no server answered: timed out or unreachable
};

inline NET_API_STATUS StatusOf(DnsOutcome outcome)
{
    switch (outcome) {
    case DnsOutcome::answered:
        return status::success;
    case DnsOutcome::nameError:
        return status::dnsNameError;
    case DnsOutcome::noRecords:
        return status::dnsNoRecords;
    case DnsOutcome::serverFailure:
        return status::dnsServerFailure;
    case DnsOutcome::noServer:
        return status::timeout;
    }
    return status::dcNotFound;
}
