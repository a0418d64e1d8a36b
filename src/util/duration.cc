/*
 * Converts nanosecond counts to compact text and back. Formatting works on an unsigned magnitude
 * with the sign set aside: below a second it picks one unit, from a second up it builds seconds,
 * then puts minutes and hours in front. Parsing adds up number and unit pairs in a double and
 * rounds once at the end; bad text comes back as an error quoting the whole input.
 */
#include "util/duration.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace validator {
namespace {

using std::chrono::nanoseconds;

// "<whole>[.<fraction>]" of `value` in units of `unit`, fraction digits
// without trailing zeros.
std::string Decimal(uint64_t value, uint64_t unit) {
  std::string text = std::to_string(value / unit);
  uint64_t fraction = value % unit;
  if (fraction == 0) return text;
  int digits = 0;
  for (uint64_t u = unit; u > 1; u /= 10) ++digits;
  // Filling from the right keeps leading zeros: 3004000000 over a unit of 1000000000 leaves
  // 4000000, padded to "004000000" and trimmed to "004", giving "3.004".
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, fraction /= 10)
    f[static_cast<std::size_t>(i)] = char('0' + fraction % 10);
  f.erase(f.find_last_not_of('0') + 1);
  return text + "." + f;
}

}  // namespace

std::string DurationText(nanoseconds duration) {
  std::string sign;
  uint64_t ns = static_cast<uint64_t>(duration.count());
  if (duration.count() < 0) {
    sign = "-";
    // Unsigned negation also holds for the lowest int64 count, whose magnitude has no signed form.
    ns = 0 - ns;
  }
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kSecond = 1000 * kMs;
  if (ns == 0) return "0s";
  if (ns < kUs) return sign + std::to_string(ns) + "ns";
  if (ns < kMs) return sign + Decimal(ns, kUs) + "\xC2\xB5s";
  if (ns < kSecond) return sign + Decimal(ns, kMs) + "ms";
  uint64_t seconds = ns / kSecond;
  // Whole minutes are taken out first: 3723.004 s leaves 3.004 here, then 62 minutes give "2m" and
  // "1h".
  std::string text = Decimal(seconds % 60 * kSecond + ns % kSecond, kSecond) + "s";
  uint64_t minutes = seconds / 60;
  if (minutes == 0) return sign + text;
  text = std::to_string(minutes % 60) + "m" + text;
  uint64_t hours = minutes / 60;
  if (hours == 0) return sign + text;
  return sign + std::to_string(hours) + "h" + text;
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  const Error invalid("invalid duration \"" + std::string(text) + "\"");
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return nanoseconds(0);
  if (rest.empty()) return invalid;
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  double total = 0;
  while (!rest.empty()) {
    std::size_t digits = 0;
    bool sawDigit = false;
    while (digits < rest.size() && ((rest[digits] >= '0' && rest[digits] <= '9') || rest[digits] == '.')) {
      sawDigit |= rest[digits] != '.';
      ++digits;
    }
    if (!sawDigit) return invalid;
    double number = 0;
    if (std::sscanf(std::string(rest.substr(0, digits)).c_str(), "%lf", &number) != 1) return invalid;
    rest.remove_prefix(digits);
    // The unit runs to the next digit or dot, so "ms" is never read as "m"; a missing unit is
    // empty and matches nothing in the table.
    std::size_t unitLength = 0;
    while (unitLength < rest.size() && !(rest[unitLength] >= '0' && rest[unitLength] <= '9') &&
           rest[unitLength] != '.') {
      ++unitLength;
    }
    std::string_view unit = rest.substr(0, unitLength);
    auto found =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
    if (found == std::end(kUnits)) return invalid;
    total += number * found->second;
    rest.remove_prefix(unitLength);
  }
  // The bound lies just below the int64 maximum, so the cast cannot overflow. The sign comes after
  // rounding, making "-0.6ns" -1 as "0.6ns" is 1.
  if (total > 9.2e18) return invalid;
  auto ns = nanoseconds(static_cast<int64_t>(total + 0.5));
  return negative ? -ns : ns;
}

}  // namespace validator
