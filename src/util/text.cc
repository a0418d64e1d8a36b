/*
 * Converts between UTF-8 and code points and writes JSON string literals. AppendJsonString copies
 * runs of plain bytes whole and stops only at bytes that need a decision: those from 0x80 up go
 * through DecodeUtf8, the rest are escaped. The caller's choices for ill-formed input and escape
 * style decide which bytes end a run.
 */
#include "util/text.h"

namespace validator::text {

// Takes the length from the lead byte, then adds six bits per following byte: 0xC3 0xA9 gives (3
// << 6) | 0x29 = 0xE9. The text must not be empty. Ill-formed input gives code point -1 with
// length 1, so a caller moves on by one byte and looks at the next one afresh.
Decoded DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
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
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes must
  // reach. Surrogates and values past 0x10FFFF are no characters either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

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

namespace {

// Writes exactly four hex digits, so the value must fit in 16 bits; the callers here pass ASCII
// bytes or the two line separators.
void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                          kHex[cp & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

bool AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid, JsonEscapes escapes) {
  const bool shortForms = escapes == JsonEscapes::kShort;
  // Bytes above ASCII need a look unless they are kept unlooked at, or the
  // line separators are escaped.
  const bool lookAtUtf8 = invalid != InvalidUtf8::kKeep || !shortForms;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes that stand for themselves goes in at once.
    const std::size_t run = lookAtUtf8 ? FindFirst<JsonSpecial>(s, i) : FindFirst<JsonEscaped>(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Decoded d = DecodeUtf8(s.substr(i));
      if (d.codePoint < 0 && invalid == InvalidUtf8::kKeep) {
        out += s[i];
      } else if (d.codePoint < 0 && invalid == InvalidUtf8::kRefuse) {
        // What was appended so far, the opening quote included, stays in the output, so on false
        // the caller must discard it.
        return false;
      } else if (d.codePoint < 0) {
        out += "\\ufffd";
      } else if (!shortForms && (d.codePoint == 0x2028 || d.codePoint == 0x2029)) {
        AppendUnicodeEscape(out, static_cast<uint32_t>(d.codePoint));
      } else {
        out.append(s.data() + i, d.length);
      }
      i += d.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += shortForms ? "\\b" : "\\u0008";
        break;
      case '\f':
        out += shortForms ? "\\f" : "\\u000c";
        break;
      default:
        AppendUnicodeEscape(out, c);
    }
    ++i;
  }
  out += '"';
  return true;
}

}  // namespace validator::text
