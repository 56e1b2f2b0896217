// Every trace a test reads is also read by Go's logfmt decoder (tests/logfmt/logfmt_check.go),
// as a log pipeline's logfmt stage would read it.
#pragma once

#include "support/run.h"

#include <string>

// "" when every line of the file decodes as logfmt, one '=' a pair and no key twice; else
// what the decoder said of each line that does not.
inline std::string LogfmtFaults(const std::string& path)
{
    const RunResult checked = Run({BRELVIX_LOGFMT_CHECK, path});
    return checked.status == 0 ? "" : checked.out + checked.err + "(status " + std::to_string(checked.status) + ")";
}
