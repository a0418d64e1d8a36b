/*
 * Walks JSON text with a single cursor and hands out keys and values as the caller asks for them,
 * building no tree. The caller opens a container with a Begin call, then repeats NextMember or
 * NextElement until it returns false, reading or skipping exactly one value after each true. The
 * calls share the cursor, the nesting depth, the first-item flag and one buffer for decoded
 * strings. A fault clears ok_, after which Peek gives kNone and next() fails, so a caller may test
 * ok() once at the end.
 */
#include "util/json_text.h"

#include <cstring>
#include <limits>

#include "util/hex.h"
#include "util/text.h"

namespace validator {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// memcmp(a, b, n) == 0 for the few bytes of a key, without a call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  // Shorter keys go byte by byte: the final load below starts at n - 8, which would lie before the
  // key.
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
  // Stops short of the last one to eight bytes. For n = 20 it compares bytes 0-7 and 8-15, and the
  // final load covers 12-19.
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word(a + i) != word(b + i)) return false;
  }
  // The last eight, some of them compared already.
  return word(a + n - 8) == word(b + n - 8);
}

}  // namespace

constinit const std::array<JsonReader::Kind, 256> JsonReader::kKindOf = [] {
  std::array<Kind, 256> kinds{};
  // Needed because value initialisation gives the first enumerator, kNull, and Peek would then
  // report a null at every byte not listed here.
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

// Reached for any byte up to the space character, so control characters that JSON does not count
// as white space stop here and are left for the caller to refuse.
void JsonReader::skipSomeSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JsonReader::BeginObject() {
  // The depth goes up only when the kind is right, and next() lowers it at the closing byte. The
  // 64th open container is taken, the 65th fails.
  if (Peek() != Kind::kObject || ++depth_ > kMaxDepth) return fail();
  ++pos_;
  // One flag serves all levels: next() clears it before an inner container can begin, so after the
  // inner one closes the outer one expects a comma.
  first_ = true;
  return true;
}

// A trailing comma is not caught here: in "[1,]" the comma is passed and true returned, then
// reading the element fails at the bracket.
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
  // The bounds test comes before the indexing. With "id" expected and the cursor at 10, the quotes
  // must be at 10 and 13, and end is 14. A key spelled with escapes, or another key, takes the
  // slower path below.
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

// Looks at nothing after the word: "nullx" leaves the x, which next() or AtEnd then refuses. Text
// cut short compares unequal.
bool JsonReader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool JsonReader::ReadNull() { return Peek() == Kind::kNull ? literal("null") : fail(); }

bool JsonReader::ReadBool(bool& out) {
  if (Peek() != Kind::kBoolean) return fail();
  // Set from the first letter before the word is checked, so `out` means something only when the
  // call returns true.
  out = text_[pos_] == 't';
  return literal(out ? "true" : "false");
}

bool JsonReader::number(std::string_view& token, bool& integral) {
  std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return fail();
  // A leading zero ends the integer part: "01" gives the token "0" and leaves the 1 for the next
  // call to refuse.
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
  // No digits at all means a lone minus sign.
  if (p == digits || p - digits > 19) return fail();
  if (p < text_.size() && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) return fail();
  pos_ = p;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return fail();
    out = static_cast<int64_t>(magnitude);
  } else {
    // The negative range reaches one further, to 9223372036854775808. That magnitude has no
    // positive int64_t to negate, so the minimum is given directly.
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

// The cursor must be on the opening quote, which the callers check. The result views the text
// itself until an escape forces a copy, and a view of scratch_ lasts only until the next string
// with an escape.
bool JsonReader::string(std::string_view& out) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool copied = false;
  while (pos_ < text_.size()) {
    // A run of plain ASCII (no quote, backslash or control) is passed over at
    // once, and copied at once after an escape.
    const std::size_t run = text::FindFirst<text::JsonSpecial>(text_, pos_);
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
        // Carries over what came before the first escape: for ab\ncd the buffer gets "ab", then
        // the newline, then "cd" as a run.
        scratch_.assign(text_.data() + start, pos_ - start);
        copied = true;
      }
      if (!escape()) return false;
      continue;
    }
    const text::Decoded d = text::DecodeUtf8(text_.substr(pos_));
    if (d.codePoint < 0) return fail();
    const std::size_t n = d.length;
    if (copied) scratch_.append(text_.data() + pos_, n);
    pos_ += n;
  }
  return fail();
}

// Expects the cursor on the backslash and scratch_ already begun, and appends the one decoded
// character.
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
  // Moves the cursor only when all four digits are good.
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
  text::AppendUtf8(scratch_, cp);
  return true;
}

// Checks what it passes over as strictly as a read would, strings included. It calls itself for
// nested values, and the depth limit in the Begin calls bounds that recursion.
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
      // The length counts the minus sign. Eighteen digits stay below 10^18, well inside 64 bits,
      // so no value need be computed; a 19-digit integer that ReadInt64 might take is refused
      // here.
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
      // The loop ends both at the closing byte and on a fault; ok_ tells which.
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

// Call it after the top-level value: for "[1] [2]" it returns false at the second bracket, without
// clearing ok_.
bool JsonReader::AtEnd() {
  skipSpace();
  return ok_ && pos_ == text_.size();
}

}  // namespace validator
