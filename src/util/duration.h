#pragma once
// Durations as text, largest units first ("1m30s", "1.5s", "250ms"): what
// operators read in log lines and what connection strings carry.

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator {

// A duration as text, largest units first: 90 s gives "1m30s", 60 s "1m0s",
// 1.5 s "1.5s", 500 ms "500ms", zero "0s".
std::string DurationText(std::chrono::nanoseconds duration);

// The reverse: one or more decimal numbers, each with a unit of "h", "m", "s",
// "ms", "us" (or "µs") and "ns", as in "1m30s" or "1.5s"; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace validator
