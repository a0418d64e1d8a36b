#pragma once
// Text as the daemon writes it: the first byte of a class in a text, UTF-8
// decoded and encoded, and JSON string literals. Every folder that escapes,
// checks or scans text does it with these.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace validator::text {

// Sixteen bytes at once, as signed bytes (0x80 and above are negative). A
// class of bytes gives Lanes(chunk), all ones in the lanes of its bytes, and
// Has(byte) for one.
using Chunk = signed char __attribute__((vector_size(16)));

// Bytes that a JSON string does not hold as they are, or that need a look
// for UTF-8: controls, the quote, the backslash and bytes above ASCII.
struct JsonSpecial {
  static Chunk Lanes(Chunk c) { return (c < 0x20) | (c == '"') | (c == '\\'); }
  static bool Has(unsigned char b) { return b < 0x20 || b >= 0x80 || b == '"' || b == '\\'; }
};

// Bytes that a JSON string does not hold as they are: controls, the quote
// and the backslash.
struct JsonEscaped {
  static Chunk Lanes(Chunk c) { return ((c >= 0) & (c < 0x20)) | (c == '"') | (c == '\\'); }
  static bool Has(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }
};

// The offset of the first byte of class C in `text` at or after `from`, or
// text.size() when there is none.
template <class C>
std::size_t FindFirst(std::string_view text, std::size_t from = 0) {
  const char* const p = text.data() + from;
  const std::size_t n = text.size() - from;
  // The first lane set, in memory order; 16 for none.
  const auto first = [](Chunk lanes) -> std::size_t {
    uint64_t words[2];
    std::memcpy(words, &lanes, sizeof words);
    const auto at = [](uint64_t w) {
      return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(w)
                                                                                 : std::countl_zero(w)) /
             8;
    };
    return words[0] != 0 ? at(words[0]) : words[1] != 0 ? 8 + at(words[1]) : 16;
  };
  Chunk c;
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      std::memcpy(&c, p + i, 16);
      if (const std::size_t at = first(C::Lanes(c)); at < 16) return from + i + at;
    }
    // The last bytes, in a chunk that overlaps bytes already passed.
    std::memcpy(&c, p + n - 16, 16);
    const std::size_t at = first(C::Lanes(c));
    return from + (at < 16 ? n - 16 + at : n);
  }
  if (n >= 8) {
    // Bytes 0-7 in the low half, the last eight (overlapping) in the high.
    std::memcpy(&c, p, 8);
    std::memcpy(reinterpret_cast<char*>(&c) + 8, p + n - 8, 8);
    const std::size_t at = first(C::Lanes(c));
    return from + (at < 8 ? at : at < 16 ? n - 16 + at : n);
  }
  std::size_t i = 0;
  while (i < n && !C::Has(static_cast<unsigned char>(p[i]))) ++i;
  return from + i;
}

// The code point of the UTF-8 sequence at the start of `s` and its length in
// bytes, or -1 and 1 where no well-formed sequence starts (overlong forms,
// surrogates and values past U+10FFFF are ill-formed). `s` is not empty.
struct Decoded {
  int32_t codePoint;
  std::size_t length;
};
Decoded DecodeUtf8(std::string_view s);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);

// What a JSON string writer does with bytes that are not UTF-8.
enum class InvalidUtf8 {
  kRefuse,   // stops and says so, as the document library's dump does
  kReplace,  // writes \ufffd for each byte that starts no sequence
  kKeep,     // copies them as they are, unlooked at
};

// Which escapes a JSON string writer uses.
enum class JsonEscapes {
  // \" \\ \b \f \n \r \t, other controls as \u00XX: the document library's.
  kShort,
  // \" \\ \n \r \t, other controls and U+2028, U+2029 as \uXXXX: text that
  // stays on one line for readers that split at those separators too.
  kOneLine,
};

// Appends `s` as a JSON string literal. False only with InvalidUtf8::kRefuse
// and `s` not UTF-8; `out` then holds a part of the literal.
bool AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid,
                      JsonEscapes escapes = JsonEscapes::kShort);

}  // namespace validator::text
