// Reading the library's two-piece log lines in tests.
#pragma once

#include <string>

#include "tests/support/log_capture.h"

namespace quvmetadatatest {

// True when the log holds `message` right after a prefix of this level ("ERROR", "MSG",
// "WARNING"); with `signature`, the prefix must name that operation (any line number).
bool Logged(const quvtest::LogCapture& log, const std::string& level, const std::string& message,
            const std::string& signature = "");
// How many prefixes of the library the log holds.
int PrefixCount(const quvtest::LogCapture& log);

}  // namespace quvmetadatatest
