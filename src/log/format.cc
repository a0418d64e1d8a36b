#include "log/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
    // A run of printable ASCII that needs no escape goes in one piece.
    size_t plain = 0;
    while (plain < text.size()) {
      const char c = text[plain];
      if (c < 0x20 || c == 0x7F || (c & 0x80) != 0 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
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

// The fields in name order; for a repeated name only the last one given. The
// list is the calling thread's own, reused from line to line; a line has a
// handful of fields, so an insertion sort (stable) is the quickest.
const std::vector<const FieldView*>& SortedFields(std::span<const FieldView> fields) {
  thread_local std::vector<const FieldView*> sorted;
  // Names mostly differ in their first byte, which is compared inline.
  const auto less = [](std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  };
  sorted.clear();
  for (const FieldView& f : fields) {
    sorted.push_back(&f);
    auto at = sorted.end() - 1;
    for (; at != sorted.begin() && less(f.name, (*(at - 1))->name); --at) *at = *(at - 1);
    *at = &f;
  }
  // Of equal names, the last one given is the last of its run: keep only it.
  auto kept = sorted.begin();
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    if (it + 1 != sorted.end() && (*(it + 1))->name == (*it)->name) continue;
    *kept++ = *it;
  }
  sorted.erase(kept, sorted.end());
  return sorted;
}

void AppendTextValue(std::string& out, std::string_view value) {
  if (IsBareValue(value)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

void AppendText(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                std::span<const FieldView> fields) {
  out += "time=\"";
  AppendTime(out, time);
  out += "\" level=";
  out += LevelName(level);
  out += " msg=";
  AppendQuoted(out, message);
  for (const FieldView* f : SortedFields(fields)) {
    out += ' ';
    out += f->name;
    out += '=';
    AppendTextValue(out, f->text);
  }
  out += '\n';
}

bool IsJsonNumber(const FieldView& v) {
  switch (v.kind) {
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kDouble:
      // JSON has no infinities or NaN; those go as text.
      return v.text.find_first_of("in") == std::string_view::npos;
    case Value::Kind::kString:
      return false;
  }
  return false;
}

void AppendJson(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                std::span<const FieldView> fields) {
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
  for (const FieldView& f : fields) {
    std::string key(f.name);
    if (key == "time" || key == "level" || key == "msg") key = "fields." + key;
    members.push_back({std::move(key), f.text, IsJsonNumber(f)});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  out += '{';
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

void AppendTerminal(std::string& out, std::chrono::system_clock::time_point time, Level level,
                    std::string_view message, std::span<const FieldView> fields) {
  const std::string_view color = LevelColor(level);
  std::string levelText(LevelName(level).substr(0, 4));
  for (char& c : levelText) c = static_cast<char>(c - 'a' + 'A');
  out += color;
  out += levelText;
  out += kReset;
  out += '[';
  AppendTime(out, time);
  out += "] ";
  // Messages may carry names from remote senders: escape control characters
  // so that no line can move the cursor or recolour the terminal.
  const size_t messageStart = out.size();
  AppendEscaped(out, message, /*quoting=*/false);
  const std::vector<const FieldView*>& sorted = SortedFields(fields);
  if (!sorted.empty()) {
    const size_t width = CountCodePoints(std::string_view(out).substr(messageStart));
    if (width < kTerminalMessageWidth) out.append(kTerminalMessageWidth - width, ' ');
  }
  for (const FieldView* f : sorted) {
    out += ' ';
    out += color;
    out += f->name;
    out += kReset;
    out += '=';
    AppendTextValue(out, f->text);
  }
  out += '\n';
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  // Lines come many to a second: the text of the last second is kept per
  // thread, together with the time zone it was made in (a tzset() with
  // another TZ changes these globals, and the text is made anew).
  struct Cached {
    std::time_t secs = -1;
    long zone = 0;
    const char* names[2] = {nullptr, nullptr};
    std::string text;
  };
  thread_local Cached cached;
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  if (secs != cached.secs || ::timezone != cached.zone || ::tzname[0] != cached.names[0] ||
      ::tzname[1] != cached.names[1]) {
    cached.text = FormatTime(time);
    cached.secs = secs;
    cached.zone = ::timezone;
    cached.names[0] = ::tzname[0];
    cached.names[1] = ::tzname[1];
  }
  out += cached.text;
}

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
  static constexpr auto kBare = [] {
    std::array<bool, 256> bare{};
    for (int c = 0; c < 256; ++c) {
      bare[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    }
    return bare;
  }();
  if (value.empty()) return false;
  for (char c : value) {
    if (!kBare[static_cast<unsigned char>(c)]) return false;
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

std::span<const FieldView> ViewsOf(const Fields& fields) {
  thread_local std::vector<FieldView> views;
  views.clear();
  for (const Field& f : fields) views.push_back({f.name, f.value.kind(), f.value.text()});
  return views;
}

void AppendLine(std::string& out, Form form, std::chrono::system_clock::time_point time, Level level,
                std::string_view message, std::span<const FieldView> fields) {
  switch (form) {
    case Form::kJson:
      AppendJson(out, time, level, message, fields);
      return;
    case Form::kTerminal:
      AppendTerminal(out, time, level, message, fields);
      return;
    case Form::kText:
      break;
  }
  AppendText(out, time, level, message, fields);
}

std::string FormatLine(Form form, std::chrono::system_clock::time_point time, Level level,
                       std::string_view message, const Fields& fields) {
  std::string out;
  AppendLine(out, form, time, level, message, ViewsOf(fields));
  return out;
}

}  // namespace validator::log
