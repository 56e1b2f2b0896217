// The run's figures for a monitoring system (BRELVIX_METRICS): a file in Prometheus' text
// format, written from the run's tally, and replaced whole each time it is written, as
// node_exporter's textfile collector wants its *.prom files.
#pragma once

#include "tally.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The attempts' time buckets, in seconds: from a millisecond (a DC on this computer's
// network) to past the longest attempt the locator can make, so that every attempt falls
// in a finite bucket and the histograms of a fleet add up.
constexpr std::array<double, 19> attemptBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   25,
                                                   50,    100,    250,   500,  1000};

// What a metrics file says of a run: the domain it asks for as typed ("" for the own
// domain), a label of every series so that the files of runs for other domains can lie in
// one folder; when it began and, once it is over, ended (seconds since the Unix epoch).
struct RunTimes {
    std::string_view domain;
    double startedAt = 0;
    std::optional<double> endedAt;  // none while the run goes on
};

// The file's text: the run's start and end, its attempts by status and their times, and what
// each controller address, DNS server and NetBIOS name server was sent and gave back.
std::string MetricsText(const Tally& tally, const RunTimes& run);

// The label value of a domain as typed: as it is when it is well-formed UTF-8 that can be
// shown, else as the trace writes it (\xHH), so that no label holds bytes a reader refuses.
std::string DomainLabel(std::string_view domain);

// The time now, in seconds since the Unix epoch, to the microsecond.
double WallSeconds();

// Writes text to path as a reader must never see it half written: to a new file in the same
// folder (".NAME.XXXXXX", which no "*.prom" pattern matches), made 0644 whatever the umask,
// flushed to the disk, then renamed over path. 0, or -errno of the step that failed (the
// new file is then removed, and path is as it was).
int ReplaceFile(const std::string& path, std::string_view text);
