#include "util/json_text.h"

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/hex.h"

namespace validator {

std::size_t WellFormedUtf8Length(std::string_view s, std::size_t i) {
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

namespace {

// The end of the run of bytes from `pos` that stand for themselves in a
// JSON string: printable ASCII other than the quote and the backslash.
// Sixteen bytes at a time where the processor has the vector instructions
// for it, then eight: a word's first byte that ends the run is the lowest one
// flagged below (a flag above a true one may be false, never one below it).
std::size_t PlainRunEnd(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  {
    // One bit for each of sixteen bytes that ends a run. As signed bytes,
    // 0x80 and above are below 0x20 as well.
    const auto stops = [](const char* at) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
      return static_cast<unsigned>(_mm_movemask_epi8(stop));
    };
    while (pos + 16 <= text.size()) {
      if (const unsigned mask = stops(text.data() + pos); mask != 0) {
        return pos + static_cast<std::size_t>(std::countr_zero(mask));
      }
      pos += 16;
    }
    // Fewer than sixteen left: the last sixteen of the text, less those
    // before `pos`.
    if (pos < text.size() && text.size() >= 16) {
      const std::size_t from = text.size() - 16;
      const unsigned mask = stops(text.data() + from) >> (pos - from);
      return mask != 0 ? pos + static_cast<std::size_t>(std::countr_zero(mask)) : text.size();
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      const uint64_t stop = ((word - kOnes * 0x20) & ~word & kHigh)  // below 0x20
                            | (word & kHigh)                         // 0x80 and above
                            | zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\'));
      if (stop != 0) return pos + static_cast<std::size_t>(std::countr_zero(stop) / 8);
      pos += 8;
    }
  }
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    ++pos;
  }
  return pos;
}

}  // namespace

bool AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes that stand for themselves goes in at once.
    const std::size_t run = PlainRunEnd(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = WellFormedUtf8Length(s, i);
      if (n == 0) return false;
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    ++i;
  }
  out += '"';
  return true;
}

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// memcmp(a, b, n) == 0 for the few bytes of a key, without a call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word(a + i) != word(b + i)) return false;
  }
  // The last eight, some of them compared already.
  return word(a + n - 8) == word(b + n - 8);
}

}  // namespace

constinit const std::array<JsonReader::Kind, 256> JsonReader::kKindOf = [] {
  std::array<Kind, 256> kinds{};
  kinds.fill(Kind::kNone);
  kinds['{'] = Kind::kObject;
  kinds['['] = Kind::kArray;
  kinds['"'] = Kind::kString;
  kinds['t'] = kinds['f'] = Kind::kBoolean;
  kinds['n'] = Kind::kNull;
  kinds['-'] = Kind::kNumber;
  for (char c = '0'; c <= '9'; ++c) kinds[static_cast<unsigned char>(c)] = Kind::kNumber;
  return kinds;
}();

void JsonReader::skipSomeSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonReader::BeginObject() {
  if (Peek() != Kind::kObject || ++depth_ > kMaxDepth) return fail();
  ++pos_;
  first_ = true;
  return true;
}

inline bool JsonReader::next(char close) {
  skipSpace();
  if (!ok_ || pos_ >= text_.size()) return fail();
  bool first = first_;
  first_ = false;
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail();
    ++pos_;
  }
  return true;
}

bool JsonReader::NextMember(std::string_view& key) { return NextMember(key, {}); }

bool JsonReader::NextMember(std::string_view& key, std::string_view expected) {
  if (!next('}')) return false;
  skipSpace();
  // The expected key, written plainly between its quotes, is the key: no
  // need to decode it.
  const std::size_t end = pos_ + expected.size() + 2;
  if (!expected.empty() && end <= text_.size() && text_[pos_] == '"' && text_[end - 1] == '"' &&
      SameBytes(text_.data() + pos_ + 1, expected.data(), expected.size())) {
    key = expected;
    pos_ = end;
  } else if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) {
    return fail();
  }
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
  ++pos_;
  return true;
}

bool JsonReader::BeginArray() {
  if (Peek() != Kind::kArray || ++depth_ > kMaxDepth) return fail();
  ++pos_;
  first_ = true;
  return true;
}

bool JsonReader::NextElement() { return next(']'); }

bool JsonReader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonReader::ReadNull() { return Peek() == Kind::kNull ? literal("null") : fail(); }

bool JsonReader::ReadBool(bool& out) {
  if (Peek() != Kind::kBoolean) return fail();
  out = text_[pos_] == 't';
  return literal(out ? "true" : "false");
}

bool JsonReader::number(std::string_view& token, bool& integral) {
  std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return fail();
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return fail();
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return fail();
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  token = text_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::ReadInt64(int64_t& out) {
  if (Peek() != Kind::kNumber) return fail();
  // Read in one pass. A fraction or an exponent makes a floating-point value
  // of the document parser's; so does one past the 64-bit range, and the
  // signed range is 19 digits at most, which cannot overflow 64 bits.
  const bool negative = text_[pos_] == '-';
  std::size_t p = pos_ + (negative ? 1 : 0);
  const std::size_t digits = p;
  uint64_t magnitude = 0;
  if (p < text_.size() && text_[p] == '0') {
    ++p;
  } else {
    while (p < text_.size() && IsDigit(text_[p])) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text_[p] - '0');
      ++p;
    }
  }
  if (p == digits || p - digits > 19) return fail();
  if (p < text_.size() && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) return fail();
  pos_ = p;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return fail();
    out = static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax + 1) return fail();
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return true;
}

bool JsonReader::ReadString(std::string& out) {
  std::string_view view;
  if (Peek() != Kind::kString || !string(view)) return fail();
  out.assign(view);
  return true;
}

bool JsonReader::string(std::string_view& out) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool copied = false;
  while (pos_ < text_.size()) {
    // A run of plain ASCII (no quote, backslash or control) is passed over at
    // once, and copied at once after an escape.
    const std::size_t run = PlainRunEnd(text_, pos_);
    if (run > pos_) {
      if (copied) scratch_.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == text_.size()) break;
    }
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (copied) {
        out = scratch_;
      } else {
        out = std::string_view(text_.data() + start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c == '\\') {
      if (!copied) {
        scratch_.assign(text_.data() + start, pos_ - start);
        copied = true;
      }
      if (!escape()) return false;
      continue;
    }
    std::size_t n = c < 0x80 ? 1 : WellFormedUtf8Length(text_, pos_);
    if (n == 0) return fail();
    if (copied) scratch_.append(text_.data() + pos_, n);
    pos_ += n;
  }
  return fail();
}

bool JsonReader::escape() {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return fail();
  char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_ += c;
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail();
  }
  const auto hex4 = [&](uint32_t& cp) {
    if (pos_ + 4 > text_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigitValue(text_[pos_ + i]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp)) return fail();
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate alone
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u") return fail();
    pos_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(scratch_, cp);
  return true;
}

bool JsonReader::Skip() {
  switch (Peek()) {
    case Kind::kNull:
      return ReadNull();
    case Kind::kBoolean: {
      bool ignored = false;
      return ReadBool(ignored);
    }
    case Kind::kNumber: {
      std::string_view token;
      bool integral = false;
      // Only integers that surely fit: the document parser refuses a
      // floating-point value that overflows, which this reader does not
      // work out.
      if (!number(token, integral)) return false;
      return integral && token.size() <= 18 ? true : fail();
    }
    case Kind::kString: {
      std::string_view ignored;
      return string(ignored);
    }
    case Kind::kArray:
      if (!BeginArray()) return false;
      while (NextElement()) {
        if (!Skip()) return false;
      }
      return ok_;
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string_view key;
      while (NextMember(key)) {
        if (!Skip()) return false;
      }
      return ok_;
    }
    case Kind::kNone:
      break;
  }
  return fail();
}

bool JsonReader::AtEnd() {
  skipSpace();
  return ok_ && pos_ == text_.size();
}

}  // namespace validator
