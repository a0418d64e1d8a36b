#include "log/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

namespace validator::log {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length in bytes, or -1 and 1 for a byte that starts no valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid too).
std::pair<int32_t, size_t> DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Code points above ASCII that must not reach a reader raw: C1 controls,
// invisible format characters and bidirectional overrides (which can make a
// line read differently from what it holds), and line/paragraph separators.
bool IsHiddenCodePoint(int32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Backslash escapes for control characters, invalid bytes and hidden code
// points. With `quoting`, double quotes and backslashes are escaped too.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  while (!text.empty()) {
    auto [cp, len] = DecodeUtf8(text);
    if (cp < 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          out += quoting ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoting ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
          } else {
            out += c;
          }
      }
    } else if (IsHiddenCodePoint(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The fields in name order; for a repeated name only the last one given.
std::vector<const Field*> SortedFields(const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  std::vector<const Field*> unique;
  unique.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name) continue;
    unique.push_back(sorted[i]);
  }
  return unique;
}

void AppendTextValue(std::string& out, std::string_view value) {
  if (IsBareValue(value)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

std::string FormatText(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                       const Fields& fields) {
  std::string out = "time=\"" + FormatTime(time) + "\" level=";
  out += LevelName(level);
  out += " msg=";
  AppendQuoted(out, message);
  for (const Field* f : SortedFields(fields)) {
    out += ' ';
    out += f->name;
    out += '=';
    AppendTextValue(out, f->value.text());
  }
  out += '\n';
  return out;
}

bool IsJsonNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kDouble:
      // JSON has no infinities or NaN; those go as text.
      return v.text().find_first_of("in") == std::string::npos;
    case Value::Kind::kString:
      return false;
  }
  return false;
}

std::string FormatJson(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                       const Fields& fields) {
  struct Member {
    std::string key;
    std::string_view text;
    bool raw;  // written without quotes
  };
  const std::string timeText = FormatTime(time);
  std::vector<Member> members;
  members.reserve(fields.size() + 3);
  members.push_back({"level", LevelName(level), false});
  members.push_back({"msg", message, false});
  members.push_back({"time", timeText, false});
  for (const Field& f : fields) {
    std::string key = f.name;
    if (key == "time" || key == "level" || key == "msg") key = "fields." + key;
    members.push_back({std::move(key), f.value.text(), IsJsonNumber(f.value)});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string out = "{";
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // last one wins
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, members[i].key);
    out += ':';
    if (members[i].raw) {
      out += members[i].text;
    } else {
      AppendJsonString(out, members[i].text);
    }
  }
  out += "}\n";
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr size_t kTerminalMessageWidth = 44;

std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::kFatal:
    case Level::kError:
      return "\x1b[31m";  // red
    case Level::kWarning:
      return "\x1b[33m";  // yellow
    case Level::kInfo:
      return "\x1b[34m";  // blue
    case Level::kDebug:
      return "\x1b[37m";  // grey
  }
  return "";
}

std::string FormatTerminal(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                           const Fields& fields) {
  const std::string_view color = LevelColor(level);
  std::string levelText(LevelName(level).substr(0, 4));
  for (char& c : levelText) c = static_cast<char>(c - 'a' + 'A');
  std::string out;
  out += color;
  out += levelText;
  out += kReset;
  out += '[';
  out += FormatTime(time);
  out += "] ";
  // Messages may carry names from remote senders: escape control characters
  // so that no line can move the cursor or recolour the terminal.
  const size_t messageStart = out.size();
  AppendEscaped(out, message, /*quoting=*/false);
  const std::vector<const Field*> sorted = SortedFields(fields);
  if (!sorted.empty()) {
    const size_t width = CountCodePoints(std::string_view(out).substr(messageStart));
    if (width < kTerminalMessageWidth) out.append(kTerminalMessageWidth - width, ' ');
  }
  for (const Field* f : sorted) {
    out += ' ';
    out += color;
    out += f->name;
    out += kReset;
    out += '=';
    AppendTextValue(out, f->value.text());
  }
  out += '\n';
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    const long abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', abs / 60,
                   abs % 60);
  }
  return out;
}

bool IsBareValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, /*quoting=*/true);
  out += '"';
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto [cp, len] = DecodeUtf8(text);
    if (cp < 0) {
      out += "\\ufffd";  // not UTF-8: JSON readers would reject the line
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x2028 || cp == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string FormatLine(Form form, std::chrono::system_clock::time_point time, Level level,
                       std::string_view message, const Fields& fields) {
  switch (form) {
    case Form::kJson:
      return FormatJson(time, level, message, fields);
    case Form::kTerminal:
      return FormatTerminal(time, level, message, fields);
    case Form::kText:
      break;
  }
  return FormatText(time, level, message, fields);
}

}  // namespace validator::log
