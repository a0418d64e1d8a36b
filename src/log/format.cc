#include "log/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "util/text.h"

namespace validator::log {
namespace {

using text::Chunk;

// Code points above ASCII that must not reach a reader raw: C1 controls,
// invisible format characters and bidirectional overrides (which can make a
// line read differently from what it holds), and line/paragraph separators.
bool IsHiddenCodePoint(int32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Bytes that need an escape in quotes: controls, DEL, bytes above ASCII,
// double quotes and backslashes.
struct Escaped {
  static Chunk Lanes(Chunk c) { return text::JsonSpecial::Lanes(c) | (c == 0x7F); }
  static bool Has(unsigned char b) { return text::JsonSpecial::Has(b) || b == 0x7F; }
};

// Bytes that a bare value cannot hold: all but ASCII letters, digits and
// - . _ / @ ^ +.
struct NotBare {
  // Lanes of bytes from `lo` to `hi`: bytes moved down by `lo` (and by 128,
  // so that the range starts at the least signed byte) below the range's end.
  template <int lo, int hi>
  static Chunk InRange(Chunk c) {
    using UnsignedChunk = unsigned char __attribute__((vector_size(16)));  // wraps on overflow
    const UnsignedChunk moved = __builtin_convertvector(c, UnsignedChunk) + static_cast<unsigned char>(-128 - lo);
    return __builtin_convertvector(moved, Chunk) < static_cast<signed char>(hi - lo - 127);
  }
  static Chunk Lanes(Chunk c) {
    return ~((c == '+') | InRange<'-', '9'>(c) | InRange<'@', 'Z'>(c) | InRange<'^', '_'>(c) | InRange<'a', 'z'>(c));
  }
  static bool Has(unsigned char b) {
    return !((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
             b == '_' || b == '/' || b == '@' || b == '^' || b == '+');
  }
};

void AppendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(value >> (4 * i)) & 0xF];
}

// Backslash escapes for control characters, invalid bytes and hidden code
// points. With `quoting`, double quotes and backslashes are escaped too.
void AppendEscaped(std::string& out, std::string_view text, bool quoting) {
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII that needs no escape goes in one piece.
    const size_t run = text::FindFirst<Escaped>(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const text::Decoded d = text::DecodeUtf8(text.substr(i));
    const int32_t cp = d.codePoint;
    if (cp < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (cp < 0x80) {
      switch (const char c = static_cast<char>(cp)) {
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
            AppendHex(out, "\\x", static_cast<uint32_t>(cp), 2);
          } else {
            out += c;
          }
      }
    } else if (IsHiddenCodePoint(cp)) {
      AppendHex(out, "\\u", static_cast<uint32_t>(cp), 4);
    } else {
      out.append(text.data() + i, d.length);
    }
    i += d.length;
  }
}

void AppendTextValue(std::string& out, std::string_view value) {
  if (IsBareValue(value)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

// The time text of a line. Lines come many to a second: the text of the
// last second is kept per thread, together with the time zone it was made
// in (a tzset() with another TZ changes these globals, and the text is made
// anew).
std::string_view TimeText(std::chrono::system_clock::time_point time) {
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
  return cached.text;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The fields in name order; for a repeated name only the last one given.
// The list is the calling thread's own, valid until its next call.
std::span<const FieldView* const> Sorted(std::span<const FieldView> fields) {
  thread_local std::vector<const FieldView*> sorted;
  sorted.clear();
  for (const FieldView& f : fields) sorted.push_back(&f);
  const auto before = [](const FieldView* a, const FieldView* b) { return a->name < b->name; };
  // Most lines come in order with no name repeated (the script workers add
  // their fields so): those need neither the sort nor its buffer.
  if (std::adjacent_find(sorted.begin(), sorted.end(), [&](const FieldView* a, const FieldView* b) {
        return !before(a, b);
      }) == sorted.end()) {
    return sorted;
  }
  std::stable_sort(sorted.begin(), sorted.end(), before);
  // Of equal names, the last one given is the last of its run: keep only it.
  const auto sameName = [](const FieldView* a, const FieldView* b) { return a->name == b->name; };
  auto kept = sorted.begin();
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    if (it + 1 != sorted.end() && sameName(*it, *(it + 1))) continue;
    *kept++ = *it;
  }
  sorted.erase(kept, sorted.end());
  return sorted;
}

void AppendText(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                std::span<const FieldView> fields) {
  out += "time=\"";
  out += TimeText(time);
  out += "\" level=";
  out += LevelName(level);
  out += " msg=";
  AppendQuoted(out, message);
  for (const FieldView* f : Sorted(fields)) {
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

// A JSON line holds UTF-8 only (readers would reject the line) and stays one
// line for readers that split at U+2028 and U+2029 too.
constexpr text::InvalidUtf8 kInvalid = text::InvalidUtf8::kReplace;
constexpr text::JsonEscapes kEscapes = text::JsonEscapes::kOneLine;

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
    text::AppendJsonString(out, members[i].key, kInvalid, kEscapes);
    out += ':';
    if (members[i].raw) {
      out += members[i].text;
    } else {
      text::AppendJsonString(out, members[i].text, kInvalid, kEscapes);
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
  const std::span<const FieldView* const> sorted = Sorted(fields);
  const std::string_view color = LevelColor(level);
  out += color;
  for (char c : LevelName(level).substr(0, 4)) out += static_cast<char>(c - 'a' + 'A');
  out += kReset;
  out += '[';
  out += TimeText(time);
  out += "] ";
  // Messages may carry names from remote senders: escape control characters
  // so that no line can move the cursor or recolour the terminal.
  const size_t messageStart = out.size();
  AppendEscaped(out, message, /*quoting=*/false);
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

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) { out += TimeText(time); }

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
  return !value.empty() && text::FindFirst<NotBare>(value) == value.size();
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, /*quoting=*/true);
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
