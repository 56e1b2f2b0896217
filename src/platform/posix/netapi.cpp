// NetGetDCName and NetApiBufferFree for systems without the Windows Network Management
// API, on the project's own PDC locator.

#include "platform.h"

#include "locator/metrics.h"
#include "locator/pdc_locator.h"
#include "locator/trace.h"
#include "text/count.h"
#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <new>
#include <vector>

namespace {

// The Windows status values this NetGetDCName returns: every one is chosen here, and named
// in this table as Windows' headers name it, for the trace.
constexpr NET_API_STATUS notEnoughMemory = 8;
constexpr NET_API_STATUS notSupported = 50;

constexpr std::pair<NET_API_STATUS, const char*> statusNames[] = {
    {NERR_Success, "NERR_Success"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {notEnoughMemory, "ERROR_NOT_ENOUGH_MEMORY"},
    {notSupported, "ERROR_NOT_SUPPORTED"},
    {123, "ERROR_INVALID_NAME"},
    {1460, "ERROR_TIMEOUT"},
    {2453, "NERR_DCNotFound"},
    {9002, "DNS_ERROR_RCODE_SERVER_FAILURE"},
    {9003, "DNS_ERROR_RCODE_NAME_ERROR"},
    {9501, "DNS_INFO_NO_RECORDS"},
};

const char* StatusName(NET_API_STATUS status)
{
    for (const auto& [value, name] : statusNames)
        if (value == status)
            return name;
    return "?";
}

NET_API_STATUS StatusOf(LocateOutcome outcome)
{
    switch (outcome) {
    case LocateOutcome::found:
        return NERR_Success;
    case LocateOutcome::invalidName:
        return 123;
    case LocateOutcome::noSuchName:
        return 9003;
    case LocateOutcome::noPdcRecord:
        return 9501;
    case LocateOutcome::dnsServerFailure:
        return 9002;
    case LocateOutcome::noSrvAnswer:
    case LocateOutcome::noAddressAnswer:
        return 1460;
    case LocateOutcome::noPdcAnswered:
    case LocateOutcome::noOwnDomain:
        return 2453;
    case LocateOutcome::noDescriptors:
        return 4;
    }
    return 2453;
}

// The command line of this process, as the kernel holds it (the driver keeps argv to itself).
std::vector<std::string> Arguments()
{
    std::vector<std::string> arguments;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return arguments;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

// The run's first line: which tool and command, so that runs appended to one file can be
// told apart.
void TraceRunStart(Trace& trace)
{
    const std::vector<std::string> arguments = Arguments();
    trace.StartOfRun("run-start").Add("version", BRELVIX_VERSION).AddList("arguments", arguments)
        .Add("count", static_cast<long long>(arguments.size() > 2 ? text::ReadCount(arguments[2].c_str()) : 0));
}

void TraceRunSummary();

// A setting that failed, said on standard error, its line ended in CR LF as every line the
// tool writes: "brelvix: VARIABLE: what: why".
void SayFailed(const char* variable, const std::string& what, int error)
{
    const std::string line = std::string("brelvix: ") + variable + ": " + what + ": " + std::strerror(error) + "\r\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // nowhere left to say it
    }
}

// The process's trace, set up at the first lookup from BRELVIX_TRACE: none when it is unset
// or empty, or names a file that cannot be opened (said once on standard error).
Trace* ProcessTrace()
{
    static Trace* const trace = []() -> Trace* {
        const char* path = std::getenv("BRELVIX_TRACE");
        if (path == nullptr || *path == '\0')
            return nullptr;
        const int fd = OpenTraceFile(path);
        if (fd < 0) {
            SayFailed("BRELVIX_TRACE", std::string("cannot open ") + path, -fd);
            return nullptr;
        }
        auto* const opened = new Trace(fd);  // lives as long as the process
        TraceRunStart(*opened);
        std::atexit(TraceRunSummary);  // the driver returns from main when the run is over
        return opened;
    }();
    return trace;
}

// The file BRELVIX_METRICS names: none when it is unset or empty.
const char* MetricsPath()
{
    static const char* const path = [] {
        const char* set = std::getenv("BRELVIX_METRICS");
        return set != nullptr && *set != '\0' ? set : nullptr;
    }();
    return path;
}

// The run's tally, kept while anything reads it: the trace's summary, the metrics file.
Tally* ProcessTally()
{
    static Tally* const tally =
        Tracing(ProcessTrace()) || MetricsPath() != nullptr ? new Tally : nullptr;  // lives as long as the process
    return tally;
}

// The run's metrics file, set up at the first lookup: written at the run's end and, during a
// long run, after the first attempt that ends 10 s or more after the last write (or the
// start).
struct ProcessMetrics {
    std::string domain;  // asked, as typed
    double startedAt = WallSeconds();
    Clock::time_point written = Clock::now();
    bool said = false;  // a failed write is said once a run
};
constexpr auto metricsInterval = std::chrono::seconds(10);

void WriteMetrics(ProcessMetrics& metrics, bool runOver) noexcept
try {
    const std::string text = MetricsText(
        *ProcessTally(), {metrics.domain, metrics.startedAt, runOver ? std::optional(WallSeconds()) : std::nullopt});
    metrics.written = Clock::now();
    const int failed = ReplaceFile(MetricsPath(), text);
    if (failed < 0 && !metrics.said) {
        metrics.said = true;
        SayFailed("BRELVIX_METRICS", std::string("cannot write ") + MetricsPath(), -failed);
    }
} catch (const std::bad_alloc&) {
}

void WriteLastMetrics();

// domain: the run's, as asked ("" for the own domain); none when the metrics are off.
ProcessMetrics* Metrics(const std::string& domain)
{
    static ProcessMetrics* const metrics = [&]() -> ProcessMetrics* {
        if (MetricsPath() == nullptr || ProcessTally() == nullptr)
            return nullptr;
        auto* const made = new ProcessMetrics{domain};  // lives as long as the process
        std::atexit(WriteLastMetrics);
        return made;
    }();
    return metrics;
}

void WriteLastMetrics()
{
    WriteMetrics(*Metrics(""), true);  // made at the first lookup, with the run's domain
}

// An attempt's end in the metrics file, when one is due.
void MetricsAfterAttempt(ProcessMetrics* metrics) noexcept
{
    if (metrics != nullptr && Clock::now() - metrics->written >= metricsInterval)
        WriteMetrics(*metrics, false);
}

// The run's last lines, from its tally.
void TraceRunSummary()
{
    TraceRunSummary(*ProcessTrace(), *ProcessTally());
}

// The lookup's end in the trace: the status returned, and how and how fast it was found. Out
// of memory here, the line is let go: the status still goes back.
// located: none when the attempt ran out of memory before it had an outcome.
NET_API_STATUS Traced(Trace* trace, Tally* tally, Clock::time_point start, const std::optional<LocatedPdc>& found,
                      NET_API_STATUS status) noexcept
try {
    const Clock::duration time = Clock::now() - start;
    if (tally != nullptr)
        tally->Attempt(status, StatusName(status), time);
    if (!Tracing(trace))
        return status;
    Trace::Event end = trace->Start("end");
    end.Add("status", static_cast<long long>(status)).Add("status-name", StatusName(status));
    // Out of memory before an outcome: the end tells the status alone.
    const LocatedPdc located = found.value_or(LocatedPdc{LocateOutcome::noPdcAnswered, "", ""});
    if (found)
        end.Add("outcome", LocateOutcomeText(located.outcome));
    if (located.outcome == LocateOutcome::found)
        end.Add("controller", WithoutBackslashes(located.controllerName)).Add("step", located.step);
    // What became of each address, so that the end line alone says which server failed how.
    if (status != NERR_Success && tally != nullptr)
        end.AddIf("fates", FatesText(*tally, Tally::Of::controllers))
            .AddIf("nbns-fates", FatesText(*tally, Tally::Of::nameServers))
            .AddIf("dns-fates", DnsFatesText(*tally));
    end.Ms("ms", time);
    return status;
} catch (const std::bad_alloc&) {
    return status;
}

// Where NetGetDCName's result buffer comes from: the name in UTF-16, from malloc.
NET_API_STATUS WideCopy(const std::string& name, LPBYTE* buffer)
{
    const int units = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    auto* wide = static_cast<LPWSTR>(std::malloc(static_cast<std::size_t>(units) * sizeof(WCHAR)));
    if (wide == nullptr)
        return notEnoughMemory;
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide, units);
    *buffer = reinterpret_cast<LPBYTE>(wide);
    return NERR_Success;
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
    Tally* const tally = ProcessTally();
    const Clock::time_point start = Clock::now();
    if (Tracing(trace))
        trace->BeginAttempt(attempt);
    if (tally != nullptr)
        tally->BeginAttempt();
    ProcessMetrics* metrics = nullptr;
    std::optional<LocatedPdc> located;
    NET_API_STATUS status = notEnoughMemory;
    try {
        std::optional<std::string> domain;
        if (domainName != nullptr)
            domain = Utf8FromUtf16(domainName);
        // A name that is no UTF-16 is labelled U+FFFD, which the label shows escaped.
        metrics = Metrics(domain.value_or(domainName != nullptr ? "\xEF\xBF\xBD" : ""));
        if (domainName != nullptr && !domain) {  // an unpaired surrogate
            located = LocatedPdc{LocateOutcome::invalidName, "", ""};
        } else {
            if (domain)
                TRACE_EVENT(trace, "question").Add("domain", *domain);
            else
                TRACE_EVENT(trace, "question").Add("own-domain", "yes");
            AttemptConfig config = SystemAttemptConfig(domain, trace);
            config.tally = tally;
            located = LocatePdc(domain, config);
        }
        status = located->outcome == LocateOutcome::found ? WideCopy(located->controllerName, buffer)
                                                          : StatusOf(located->outcome);
    } catch (const std::bad_alloc&) {
        status = notEnoughMemory;
    }
    // Every attempt's end, with the status the caller gets.
    Traced(trace, tally, start, located, status);
    MetricsAfterAttempt(metrics);
    return status;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    std::free(buffer);
    return NERR_Success;
}
