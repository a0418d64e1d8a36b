#include "util/json_lenient.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace validator {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// byte there does not start one (overlong forms, surrogates and code points
// beyond U+10FFFF are ill-formed).
std::size_t WellFormedLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  const auto cont = [&](std::size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return byte(k) >= lo && byte(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The text with every ill-formed byte inside a string literal replaced by
// U+FFFD, and the numbers (in document order, keys included) of the string
// literals that held one. Bytes outside strings and after a backslash are
// left for the parser to refuse.
std::string Repair(std::string_view text, std::unordered_set<std::size_t>& damaged) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t literal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++literal;
      out += c;
      ++i;
      continue;
    }
    const std::size_t n = WellFormedLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      damaged.insert(literal);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ParseJsonMarkingIllFormedText(std::string_view text) {
  std::unordered_set<std::size_t> damaged;
  const std::string repaired = Repair(text, damaged);
  // The parser reports keys and string values in document order, as Repair
  // counted them.
  std::size_t literal = 0;
  auto mark = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key) {
      ++literal;
    } else if (event == nlohmann::json::parse_event_t::value && parsed.is_string()) {
      if (damaged.count(literal) > 0) parsed = nlohmann::json::binary({});
      ++literal;
    }
    return true;
  };
  try {
    return damaged.empty() ? nlohmann::json::parse(repaired) : nlohmann::json::parse(repaired, mark);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace validator
