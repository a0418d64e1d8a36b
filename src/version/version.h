#pragma once

namespace validator {
// Set at build time (see src/version/CMakeLists.txt).
extern const char* const Version;    // dotted version, such as 1.0.4
extern const char* const BuildDate;  // build stamp, such as 20240119.181052
}  // namespace validator
