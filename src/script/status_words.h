#pragma once
// The status word of a progress report (so many bytes validated so far):
// every other word a script reports is a verdict.

#include <string_view>

namespace validator::script {

inline constexpr std::string_view kProgressStatus = "validating";

}  // namespace validator::script
