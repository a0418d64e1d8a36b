#include "config/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "util/hex.h"

namespace validator::config {
namespace {

std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view KindName(const YAML::Node& value) {
  if (value.IsSequence()) return "a list";
  if (value.IsMap()) return "a map";
  return "a value";
}

// Digits of `digits` in `base`, with `negative` applied; false on a bad digit or
// overflow of int64.
bool ParseDigits(std::string_view digits, int base, bool negative, int64_t& out) {
  if (digits.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t acc = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    int d = HexDigitValue(c);
    if (d < 0 || d >= base) return false;
    if (acc < (min + d) / base) return false;
    acc = acc * base - d;
  }
  if (!negative) {
    if (acc == min) return false;
    acc = -acc;
  }
  out = acc;
  return true;
}

bool ParseInteger(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  return ParseDigits(text, base, negative, out);
}

// 7.0, 1e3: a number whose value is a whole number within range.
bool ParseWholeFloat(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(d)) return false;
  if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

}  // namespace

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the table at a time: row[j] is the distance between the
  // prefix of `a` done so far and the first j bytes of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return out;
}

Result<bool> ToBool(const YAML::Node& value) {
  if (!value.IsDefined() || value.IsNull()) return false;
  if (!value.IsScalar()) return Error(fmt::format("cannot parse {} as bool", KindName(value)));
  const std::string& raw = value.Scalar();
  const std::string text = ToLower(Trim(raw));
  if (text == "true" || text == "t" || text == "yes" || text == "y" || text == "on") return true;
  if (text.empty() || text == "false" || text == "f" || text == "no" || text == "n" || text == "off") return false;
  int64_t number = 0;
  if (ParseInteger(text, number) || ParseWholeFloat(text, number)) return number != 0;
  return Error(fmt::format("cannot parse '{}' as bool", raw));
}

Result<int64_t> ToInt64(const YAML::Node& value) {
  if (!value.IsDefined() || value.IsNull()) return int64_t{0};
  if (!value.IsScalar()) return Error(fmt::format("cannot parse {} as int", KindName(value)));
  const std::string& raw = value.Scalar();
  const std::string text(Trim(raw));
  if (text.empty()) return int64_t{0};
  const std::string lower = ToLower(text);
  if (lower == "true") return int64_t{1};
  if (lower == "false") return int64_t{0};
  int64_t number = 0;
  if (ParseInteger(text, number) || ParseWholeFloat(text, number)) return number;
  return Error(fmt::format("cannot parse '{}' as int", raw));
}

Result<std::string> ToText(const YAML::Node& value) {
  if (!value.IsDefined() || value.IsNull()) return std::string();
  if (!value.IsScalar()) return Error(fmt::format("cannot parse {} as text", KindName(value)));
  return value.Scalar();
}

Result<std::vector<std::string>> ToTextList(const YAML::Node& value) {
  std::vector<std::string> out;
  if (!value.IsDefined() || value.IsNull()) return out;
  if (value.IsMap()) return Error("cannot parse a map as a list");
  if (value.IsSequence()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = ToText(value[i]);
      if (!item.ok()) return Error(fmt::format("item {}: {}", i, item.error().Message()));
      out.push_back(std::move(item).value());
    }
    return out;
  }
  std::string_view rest = value.Scalar();
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string FormatValue(const YAML::Node& value) {
  if (!value.IsDefined() || value.IsNull()) return "<nil>";
  if (value.IsScalar()) return value.Scalar();
  std::string out;
  if (value.IsSequence()) {
    out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ' ';
      out += FormatValue(value[i]);
    }
    return out + "]";
  }
  std::map<std::string, std::string> sorted;
  for (const auto& entry : value) sorted[entry.first.as<std::string>("")] = FormatValue(entry.second);
  out = "map[";
  bool first = true;
  for (const auto& [key, text] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + text;
  }
  return out + "]";
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep a well-formed UTF-8 sequence whole; escape a stray byte.
    std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (c >= 0xf5) length = 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    out.append(text.substr(i, length));
    i += length - 1;
  }
  return out + "\"";
}

}  // namespace validator::config
