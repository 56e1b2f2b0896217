/*
 * Builds one growing text in which samples follow their family's header. Family writes the HELP
 * and TYPE lines; both Sample overloads append a line below them, going through SampleStart for
 * the name and labels, and HistogramSeries is made of such samples. Nothing checks the order, so a
 * caller must begin a family and finish its samples before beginning the next. Label values come
 * in raw and are escaped once, on the way into the text.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>

namespace {

// HELP text escapes '\' and line feeds; a label value also '"'.
void AppendEscaped(std::string& text, std::string_view value, bool quotes)
{
    for (const char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '"' && quotes)
            text += "\\\"";
        else
            text += c;
    }
}

}  // namespace

std::string LabelValueEscape(std::string_view value)
{
    std::string text;
    AppendEscaped(text, value, true);
    return text;
}

std::string SampleValueText(double value)
{
    // to_chars would spell these "nan" and "inf", so they are caught before it.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // The shortest form of a double needs at most 24 characters, so 32 hold it; to_chars adds no
    // terminator, hence the end pointer.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help)
{
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    AppendEscaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::SampleStart(std::string_view name, const Labels& labels)
{
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            text_ += i == 0 ? "" : ",";
            text_ += labels[i].first;
            text_ += "=\"";
            AppendEscaped(text_, labels[i].second, true);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value)
{
    SampleStart(name, labels);
    text_ += SampleValueText(value);
    text_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value)
{
    SampleStart(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

void Exposition::HistogramSeries(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                                 const std::vector<std::uint64_t>& counts, double sum)
{
    const std::string base(name);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        // Counts of 2, 3 and 1 for bounds 1 and 5 give buckets of 2, 5 and, for +Inf, 6, which is
        // _count too. A count missing at the end is taken as 0.
        below += i < counts.size() ? counts[i] : 0;
        Labels bucket = labels;
        bucket.emplace_back("le", i < bounds.size() ? SampleValueText(bounds[i]) : "+Inf");
        Sample(base + "_bucket", bucket, below);
    }
    Sample(base + "_sum", labels, sum);
    Sample(base + "_count", labels, below);
}
