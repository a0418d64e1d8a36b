#include "log/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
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

// Scanning for the bytes that end a run: 16 bytes at a time, as two words of
// eight when fewer are left, and one by one below eight. A lane of a Chunk
// comparison is all ones where the byte stops the run.
using Chunk = signed char __attribute__((vector_size(16)));
using UnsignedChunk = unsigned char __attribute__((vector_size(16)));  // wraps on overflow

// Lanes of bytes that need an escape in quotes: controls, DEL, bytes above
// ASCII (negative as signed char), double quotes and backslashes.
[[gnu::always_inline]] inline Chunk EscapedLanes(Chunk c) { return (c < 0x20) | (c == 0x7F) | (c == '"') | (c == '\\'); }

// Lanes of bytes from `lo` to `hi`: bytes moved down by `lo` (and by 128,
// so that the range starts at the least signed byte) below the range's end.
template <int lo, int hi>
[[gnu::always_inline]] inline Chunk InRange(Chunk c) {
  const UnsignedChunk moved = __builtin_convertvector(c, UnsignedChunk) + static_cast<unsigned char>(-128 - lo);
  return __builtin_convertvector(moved, Chunk) < static_cast<signed char>(hi - lo - 127);
}

// Lanes of bytes that a bare value cannot hold: all but ASCII letters, digits
// and - . _ / @ ^ +.
[[gnu::always_inline]] inline Chunk NotBareLanes(Chunk c) {
  return ~((c == '+') | InRange<'-', '9'>(c) | InRange<'@', 'Z'>(c) | InRange<'^', '_'>(c) | InRange<'a', 'z'>(c));
}

constexpr auto kEscaped = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 256; ++c) escaped[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
  return escaped;
}();

constexpr auto kNotBare = [] {
  std::array<bool, 256> notBare{};
  for (int c = 0; c < 256; ++c) {
    notBare[c] = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+');
  }
  return notBare;
}();

// The first set lane of `lanes` in memory order, or 16 for none.
[[gnu::always_inline]] inline size_t FirstLane(Chunk lanes) {
  uint64_t words[2];
  std::memcpy(words, &lanes, sizeof words);
  const auto first = [](uint64_t w) {
    return static_cast<size_t>(std::endian::native == std::endian::little ? std::countr_zero(w)
                                                                          : std::countl_zero(w)) /
           8;
  };
  if (words[0] != 0) return first(words[0]);
  if (words[1] != 0) return 8 + first(words[1]);
  return 16;
}

// The length of the leading run of `text` without a byte that `lanes` (or
// `table`, byte by byte) marks. With `out`, the run is copied there too, and
// so may be bytes after it, up to text.size() bytes in all: the caller
// writes on from out + the run.
template <Chunk (*lanes)(Chunk)>
[[gnu::always_inline]] inline size_t Run(std::string_view text, const std::array<bool, 256>& table,
                                         char* out = nullptr) {
  const char* const p = text.data();
  const size_t n = text.size();
  if (n >= 16) {
    Chunk c;
    for (size_t i = 0; i + 16 <= n; i += 16) {
      std::memcpy(&c, p + i, 16);
      if (out) std::memcpy(out + i, &c, 16);
      if (const size_t at = FirstLane(lanes(c)); at < 16) return i + at;
    }
    // The last bytes, in a chunk that overlaps bytes already passed.
    std::memcpy(&c, p + n - 16, 16);
    if (out) std::memcpy(out + n - 16, &c, 16);
    const size_t at = FirstLane(lanes(c));
    return at < 16 ? n - 16 + at : n;
  }
  if (n >= 8) {
    // Bytes 0-7 in the low half, the last eight (overlapping) in the high.
    Chunk c;
    std::memcpy(&c, p, 8);
    std::memcpy(reinterpret_cast<char*>(&c) + 8, p + n - 8, 8);
    if (out) {
      std::memcpy(out, &c, 8);
      std::memcpy(out + n - 8, reinterpret_cast<char*>(&c) + 8, 8);
    }
    const size_t at = FirstLane(lanes(c));
    return at < 8 ? at : at < 16 ? n - 16 + at : n;
  }
  size_t i = 0;
  for (; i < n && !table[static_cast<unsigned char>(p[i])]; ++i) {
    if (out) out[i] = p[i];
  }
  return i;
}

size_t PlainLength(std::string_view text) { return Run<EscapedLanes>(text, kEscaped); }
size_t BareLength(std::string_view text) { return Run<NotBareLanes>(text, kNotBare); }

// Lines are written in place: the caller makes room for the most a line can
// take (below), writes from a pointer and cuts the text to what was written.
// Names and values are mostly short: they go in a few moves rather than a
// call of memcpy.
char* Put(char* p, std::string_view s) {
  const char* const from = s.data();
  const size_t n = s.size();
  if (n >= 8 && n <= 16) {
    char head[8], tail[8];
    std::memcpy(head, from, 8);
    std::memcpy(tail, from + n - 8, 8);
    std::memcpy(p, head, 8);
    std::memcpy(p + n - 8, tail, 8);
  } else if (n >= 4 && n < 8) {
    char head[4], tail[4];
    std::memcpy(head, from, 4);
    std::memcpy(tail, from + n - 4, 4);
    std::memcpy(p, head, 4);
    std::memcpy(p + n - 4, tail, 4);
  } else if (n > 0 && n < 4) {
    p[0] = from[0];
    p[n / 2] = from[n / 2];
    p[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(p, from, n);
  }
  return p + n;
}

template <size_t N>
char* Put(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

char* PutHex(char* p, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) p[i] = kDigits[value & 0xF], value >>= 4;
  return p + digits;
}

// The most bytes that escaping makes of one: four, for "\x00" (a hidden code
// point of two or three bytes makes six).
constexpr size_t kEscapedMax = 4;

// Backslash escapes for control characters, invalid bytes and hidden code
// points. With `quoting`, double quotes and backslashes are escaped too.
// Writes at most kEscapedMax bytes per byte of `text`.
char* PutEscaped(char* p, std::string_view text, bool quoting) {
  while (!text.empty()) {
    // A run of printable ASCII that needs no escape goes in one piece.
    const size_t plain = Run<EscapedLanes>(text, kEscaped, p);
    p += plain;
    text.remove_prefix(plain);
    if (text.empty()) break;
    auto [cp, len] = DecodeUtf8(text);
    if (cp < 0) {
      p = PutHex(Put(p, "\\x"), static_cast<unsigned char>(text[0]), 2);
    } else if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          p = quoting ? Put(p, "\\\"") : Put(p, "\"");
          break;
        case '\\':
          p = quoting ? Put(p, "\\\\") : Put(p, "\\");
          break;
        case '\a':
          p = Put(p, "\\a");
          break;
        case '\b':
          p = Put(p, "\\b");
          break;
        case '\f':
          p = Put(p, "\\f");
          break;
        case '\n':
          p = Put(p, "\\n");
          break;
        case '\r':
          p = Put(p, "\\r");
          break;
        case '\t':
          p = Put(p, "\\t");
          break;
        case '\v':
          p = Put(p, "\\v");
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            p = PutHex(Put(p, "\\x"), static_cast<uint32_t>(cp), 2);
          } else {
            *p++ = c;
          }
      }
    } else if (IsHiddenCodePoint(cp)) {
      p = PutHex(Put(p, "\\u"), static_cast<uint32_t>(cp), 4);
    } else {
      p = Put(p, text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return p;
}

char* PutQuoted(char* p, std::string_view text) {
  *p++ = '"';
  p = PutEscaped(p, text, /*quoting=*/true);
  *p++ = '"';
  return p;
}

// The most bytes a value takes in the text form: quoted and escaped.
size_t TextValueMax(std::string_view value) { return 2 + kEscapedMax * value.size(); }

[[gnu::always_inline]] inline char* PutTextValue(char* p, std::string_view value) {
  const size_t bare = Run<NotBareLanes>(value, kNotBare, p);
  if (bare == value.size() && bare > 0) return p + bare;
  // The bare start needs no escape either.
  *p++ = '"';
  p = Put(p, value.substr(0, bare));
  p = PutEscaped(p, value.substr(bare), /*quoting=*/true);
  *p++ = '"';
  return p;
}

// Makes room for `most` bytes at the end of `out` and returns where they go;
// Finish cuts `out` to what was written.
char* Room(std::string& out, size_t most) {
  const size_t size = out.size();
  out.resize(size + most);
  return out.data() + size;
}

void Finish(std::string& out, const char* end) {
  assert(end >= out.data() && end <= out.data() + out.size());
  out.resize(static_cast<size_t>(end - out.data()));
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

// The first eight bytes of `name` as a number that orders as the names do
// where the numbers differ (bytes past the end count as zeros, so equal
// numbers say nothing).
uint64_t NamePrefix(std::string_view name) {
  const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(name[i])}; };
  const size_t n = name.size();
  uint64_t prefix = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The bytes in memory order, then turned about.
    if (n >= 8) {
      std::memcpy(&prefix, name.data(), 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, name.data(), 4);
      std::memcpy(&tail, name.data() + n - 4, 4);
      prefix = head | uint64_t{tail} << (8 * (n - 4));
    } else if (n > 0) {
      prefix = byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
    }
    return __builtin_bswap64(prefix);
  }
  for (size_t i = 0; i < std::min<size_t>(n, 8); ++i) prefix |= byte(i) << (56 - 8 * i);
  return prefix;
}

// The fields in name order; for a repeated name only the last one given.
// Fields that come in order with no name repeated are taken as they are; the
// others are put in order with an insertion sort (stable), the quickest for
// the handful of fields of a line. Names are compared by their first bytes
// first (NamePrefix).
class SortedFields {
 public:
  explicit SortedFields(std::span<const FieldView> fields) {
    const size_t n = fields.size();
    begin_ = local_.data();
    if (n > local_.size()) {
      heap_.resize(n);
      begin_ = heap_.data();
    }
    bool inOrder = true;
    for (size_t i = 0; i < n; ++i) {
      begin_[i] = {NamePrefix(fields[i].name), &fields[i]};
      if (i > 0 && inOrder) inOrder = Before(begin_[i - 1], begin_[i]);
    }
    end_ = begin_ + n;
    if (inOrder) return;
    for (Entry* it = begin_ + 1; it < end_; ++it) {
      const Entry e = *it;
      Entry* at = it;
      for (; at != begin_ && Before(e, *(at - 1)); --at) *at = *(at - 1);
      *at = e;
    }
    // Of equal names, the last one given is the last of its run: keep only it.
    Entry* kept = begin_;
    for (Entry* it = begin_; it != end_; ++it) {
      if (it + 1 != end_ && (it + 1)->prefix == it->prefix && (it + 1)->field->name == it->field->name) continue;
      *kept++ = *it;
    }
    end_ = kept;
  }
  SortedFields(const SortedFields&) = delete;
  SortedFields& operator=(const SortedFields&) = delete;

  struct Entry {
    uint64_t prefix;  // of the name
    const FieldView* field;
  };
  static bool Before(const Entry& a, const Entry& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.field->name < b.field->name;
  }
  struct Iterator {
    const Entry* at;
    const FieldView* operator*() const { return at->field; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }
  };
  Iterator begin() const { return {begin_}; }
  Iterator end() const { return {end_}; }
  bool empty() const { return begin_ == end_; }

 private:
  std::array<Entry, 16> local_;
  std::vector<Entry> heap_;  // for lines with more fields
  Entry* begin_;
  Entry* end_;
};

void AppendText(std::string& out, std::chrono::system_clock::time_point time, Level level, std::string_view message,
                std::span<const FieldView> fields) {
  const SortedFields sorted(fields);
  const std::string_view timeText = TimeText(time);
  // time="" level=warning msg=""\n
  size_t most = 32 + timeText.size() + kEscapedMax * message.size();
  for (const FieldView* f : sorted) most += 2 + f->name.size() + TextValueMax(f->text);
  char* p = Room(out, most);
  p = Put(p, "time=\"");
  p = Put(p, timeText);
  p = Put(p, "\" level=");
  p = Put(p, LevelName(level));
  p = Put(p, " msg=");
  p = PutQuoted(p, message);
  for (const FieldView* f : sorted) {
    *p++ = ' ';
    p = Put(p, f->name);
    *p++ = '=';
    p = PutTextValue(p, f->text);
  }
  *p++ = '\n';
  Finish(out, p);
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
  const SortedFields sorted(fields);
  const std::string_view color = LevelColor(level);
  const std::string_view timeText = TimeText(time);
  // COLOR LEVL RESET [time] message, padded, \n
  size_t most = 16 + color.size() + kReset.size() + timeText.size() + kEscapedMax * message.size() +
                kTerminalMessageWidth;
  for (const FieldView* f : sorted) {
    most += 2 + color.size() + f->name.size() + kReset.size() + TextValueMax(f->text);
  }
  char* p = Room(out, most);
  p = Put(p, color);
  for (char c : LevelName(level).substr(0, 4)) *p++ = static_cast<char>(c - 'a' + 'A');
  p = Put(p, kReset);
  *p++ = '[';
  p = Put(p, timeText);
  p = Put(p, "] ");
  // Messages may carry names from remote senders: escape control characters
  // so that no line can move the cursor or recolour the terminal.
  char* const messageStart = p;
  p = PutEscaped(p, message, /*quoting=*/false);
  if (!sorted.empty()) {
    const size_t width = CountCodePoints(std::string_view(messageStart, static_cast<size_t>(p - messageStart)));
    if (width < kTerminalMessageWidth) {
      std::memset(p, ' ', kTerminalMessageWidth - width);
      p += kTerminalMessageWidth - width;
    }
  }
  for (const FieldView* f : sorted) {
    *p++ = ' ';
    p = Put(p, color);
    p = Put(p, f->name);
    p = Put(p, kReset);
    *p++ = '=';
    p = PutTextValue(p, f->text);
  }
  *p++ = '\n';
  Finish(out, p);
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

bool IsBareValue(std::string_view value) { return !value.empty() && BareLength(value) == value.size(); }

void AppendQuoted(std::string& out, std::string_view text) {
  char* p = Room(out, 2 + kEscapedMax * text.size());
  Finish(out, PutQuoted(p, text));
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // A run of printable ASCII without quotes or backslashes goes in one piece.
    if (const size_t plain = PlainLength(text); plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      if (text.empty()) break;
    }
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
