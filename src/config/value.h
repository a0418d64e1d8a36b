#pragma once
// Lenient conversions of configuration values. A value may come from a YAML
// file (where every scalar is text to us), from a JSON file, from an
// environment variable (always text) or from a command-line flag (text), so
// the conversions accept text for numbers and booleans and split text at
// commas for lists. Shared by the loader's getters and the record decoding.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace validator::config {

// true, t, yes, y, on and false, f, no, n, off (any case), a number (non-zero
// is true) or the empty text (false). Anything else is an error.
Result<bool> ToBool(const YAML::Node& value);

// Decimal (leading zeros allowed), 0x/0o/0b prefixed, or a number with a
// fraction part of zero such as 7.0 or 1e3; the empty text is 0.
Result<int64_t> ToInt64(const YAML::Node& value);

// A scalar's text; null is the empty text; a list or map is an error.
Result<std::string> ToText(const YAML::Node& value);

// A list's items, or a text split at commas (items trimmed, empty ones
// dropped); null is the empty list.
Result<std::vector<std::string>> ToTextList(const YAML::Node& value);

// A value as Go's %v prints it: a text as itself, a list as [a b], a map as
// map[k:v] with sorted keys, null as <nil>.
std::string FormatValue(const YAML::Node& value);

// A text in double quotes with backslash escapes, as Go's %q writes it.
std::string Quote(std::string_view text);

// The number of single-byte insertions, deletions and substitutions that
// turn `a` into `b` (Levenshtein distance).
std::size_t EditDistance(std::string_view a, std::string_view b);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

}  // namespace validator::config
