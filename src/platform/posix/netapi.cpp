// NetGetDCName and NetApiBufferFree for systems without the Windows Network Management
// API, on the project's own PDC locator.

#include "platform.h"

#include "locator/pdc_locator.h"
#include "locator/trace.h"
#include "text/unicode.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <new>

namespace {

// The Windows status values this NetGetDCName returns: every one is chosen here.
constexpr NET_API_STATUS notEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr NET_API_STATUS notSupported = 50;    // ERROR_NOT_SUPPORTED

NET_API_STATUS StatusOf(LocateOutcome outcome)
{
    switch (outcome) {
    case LocateOutcome::found:
        return NERR_Success;
    case LocateOutcome::invalidName:
        return 123;   // ERROR_INVALID_NAME
    case LocateOutcome::noSuchName:
        return 9003;  // DNS_ERROR_RCODE_NAME_ERROR
    case LocateOutcome::noPdcRecord:
        return 9501;  // DNS_INFO_NO_RECORDS
    case LocateOutcome::dnsServerFailure:
        return 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
    case LocateOutcome::noDnsAnswer:
        return 1460;  // ERROR_TIMEOUT
    case LocateOutcome::noPdcAnswered:
    case LocateOutcome::noOwnDomain:
        return 2453;  // NERR_DCNotFound
    case LocateOutcome::noDescriptors:
        return 4;     // ERROR_TOO_MANY_OPEN_FILES
    }
    return 2453;
}

// The process's trace, set up at the first lookup from BRELVIX_TRACE: none when it is unset
// or empty, or names a file that cannot be opened (said once on standard error, its line
// ended in CR LF as every line the tool writes).
Trace* ProcessTrace()
{
    static Trace* const trace = []() -> Trace* {
        const char* path = std::getenv("BRELVIX_TRACE");
        if (path == nullptr || *path == '\0')
            return nullptr;
        const int fd = OpenTraceFile(path);
        if (fd < 0) {
            const std::string line =
                std::string("brelvix: BRELVIX_TRACE: cannot open ") + path + ": " + std::strerror(-fd) + "\r\n";
            if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
                // nowhere left to say it
            }
            return nullptr;
        }
        return new Trace(fd);  // lives as long as the process
    }();
    return trace;
}

// The lookup's end in the trace: its status, and how and how fast it was found.
NET_API_STATUS Traced(Trace* trace, const LocatedPdc& located, NET_API_STATUS status)
{
    if (!Tracing(trace))
        return status;
    Trace::Event end = trace->Start("end");
    end.Add("status", static_cast<long long>(status)).Add("outcome", LocateOutcomeText(located.outcome));
    if (located.outcome == LocateOutcome::found)
        end.Add("controller", located.controllerName).Add("step", located.step);
    end.Ms("ms", Clock::now() - trace->AttemptStart());
    return status;
}

}  // namespace

NET_API_STATUS NetGetDCName(LPCWSTR serverName, LPCWSTR domainName, LPBYTE* buffer)
{
    static unsigned long attempts = 0;  // as the driver counts them, from 0
    const unsigned long attempt = attempts++;
    *buffer = nullptr;
    if (serverName != nullptr)
        return notSupported;  // lookups are made by this computer only
    Trace* const trace = ProcessTrace();
    if (Tracing(trace))
        trace->BeginAttempt(attempt);
    try {
        std::optional<std::string> domain;
        if (domainName != nullptr) {
            domain = Utf8FromUtf16(domainName);
            if (!domain)
                return StatusOf(LocateOutcome::invalidName);  // an unpaired surrogate
        }
        if (Tracing(trace)) {
            Trace::Event question = trace->Start("question");
            if (domain)
                question.Add("domain", *domain);
            else
                question.Add("own-domain", "yes");
        }
        const LocatedPdc located = LocatePdc(domain, SystemAttemptConfig(domain, trace));
        if (located.outcome != LocateOutcome::found)
            return Traced(trace, located, StatusOf(located.outcome));
        Traced(trace, located, NERR_Success);
        const std::string& controllerName = located.controllerName;

        const int units = MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, nullptr, 0);
        auto* wide = static_cast<LPWSTR>(std::malloc(static_cast<std::size_t>(units) * sizeof(WCHAR)));
        if (wide == nullptr)
            return notEnoughMemory;
        MultiByteToWideChar(CP_UTF8, 0, controllerName.c_str(), -1, wide, units);
        *buffer = reinterpret_cast<LPBYTE>(wide);
        return NERR_Success;
    } catch (const std::bad_alloc&) {
        return notEnoughMemory;
    }
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    std::free(buffer);
    return NERR_Success;
}
