#pragma once
// The short texts of the dashboard: request log lines, durations and byte counts.
#include <cstdint>
#include <string>

#include "state/clock.h"
#include "state/metrics.h"

namespace quarvel {

// One coloured request-log line, without line end. nameWidth <= 0 means no name column.
std::string logLine(LogEntry e, int nameWidth, int width);
// A duration in at most a few characters: "-", "3.2ms", "250ms", "1.50s", "2m05s".
std::string shortDur(Nanos d);
// A byte count in units of 1000: "", "512B", "1.5kB", "2.3MB".
std::string shortBytes(int64_t n);

}  // namespace quarvel
