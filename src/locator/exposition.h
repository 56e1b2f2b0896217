// Prometheus' text exposition format (version 0.0.4), as node_exporter's textfile collector
// reads it: each metric family a HELP and a TYPE line, then its samples, with label values
// escaped. Values only: no sample carries a timestamp, which the collector refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A label value as the format quotes it: '\' as "\\", '"' as "\"", a line feed as "\n".
std::string LabelValueEscape(std::string_view value);

// A sample's value as the format writes it: the shortest decimal that reads back as the same
// double, "+Inf", "-Inf" or "NaN".
std::string SampleValueText(double value);

using Labels = std::vector<std::pair<std::string_view, std::string>>;  // name, value (raw)

class Exposition {
public:
    // A family's HELP and TYPE lines; its samples follow. type: counter, gauge or histogram.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // One sample of the family last begun: name is the family's (or, for a histogram, its
    // _bucket, _sum or _count series).
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, const Labels& labels, std::uint64_t value);

    // One series of the histogram family last begun: bounds are the buckets' upper bounds,
    // ascending; counts[i] how many observations fell in (bounds[i-1], bounds[i]], and
    // counts[bounds.size()] those above the last bound. Written as Prometheus has them:
    // cumulative buckets with an "le" label, "+Inf" last, then _sum and _count.
    void HistogramSeries(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                         const std::vector<std::uint64_t>& counts, double sum);

    const std::string& Text() const { return text_; }

private:
    void SampleStart(std::string_view name, const Labels& labels);

    std::string text_;
};
