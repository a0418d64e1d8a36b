#include "util/json_lenient.h"

#include <cstddef>
#include <unordered_set>

#include "util/json_text.h"
#include "util/text.h"

namespace validator {
namespace {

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
    const text::Decoded d = text::DecodeUtf8(text.substr(i));
    if (d.codePoint < 0) {
      out += "\xEF\xBF\xBD";
      damaged.insert(literal);
      ++i;
    } else {
      out.append(text.substr(i, d.length));
      i += d.length;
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

bool IsJsonText(std::string_view text) {
  JsonReader reader(text);
  return (reader.Skip() && reader.AtEnd()) || nlohmann::json::accept(text);
}

}  // namespace validator
