// The run's figures for a monitoring system (BRELVIX_METRICS): a file in Prometheus' text
// format, replaced whole each time it is written, as node_exporter's textfile collector
// wants its *.prom files. The top names the file and notes each attempt; the exchanges'
// figures come from the run's tally.
#pragma once

#include "event_loop.h"
#include "trace.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The attempts' time buckets, in seconds: from a millisecond (a DC on this computer's
// network) to past the longest attempt the locator can make, so that every attempt falls
// in a finite bucket and the histograms of a fleet add up.
constexpr std::array<double, 19> attemptBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   25,
                                                   50,    100,    250,   500,  1000};

class RunMetrics {
public:
    // startedAt: the run's start, in seconds since the Unix epoch; domain: the domain it
    // asks for as typed ("" for the own domain), a label of every series, so that the files of
    // runs for other domains can lie in one folder.
    RunMetrics(double startedAt, std::string_view domain);

    // An attempt's end: its status, by number and name, and its time.
    void NoteAttempt(long long status, std::string_view statusName, Clock::duration time);

    // The file's text: the attempts so far and, where a tally is given, what each controller
    // and server was sent and gave back; endedAt (seconds since the epoch) once the run is
    // over, none while it goes on.
    std::string Text(const Trace::Tally* tally, std::optional<double> endedAt) const;

private:
    double startedAt_;
    std::string domain_;  // as the label shows it
    // By status: its name and count; found (0) is always there, so that a run that found
    // nothing shows a 0 rather than no series.
    std::map<long long, std::pair<std::string, std::uint64_t>> attempts_;
    std::array<std::uint64_t, attemptBuckets.size() + 1> buckets_{};  // not cumulative; the last: above all
    Clock::duration timeSum_{};
};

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
