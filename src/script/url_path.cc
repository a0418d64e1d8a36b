/*
 * Cuts the path out of a URL by narrowing one view step by step: query and fragment go first, then
 * the scheme, then the authority. The checks run along the way, and the first failure ends the
 * parse with a reason and the offending piece. UrlPath decodes the escapes only after that
 * succeeds, because the decoder reads hex digits without checking them.
 */
#include "script/url_path.h"

namespace validator::script {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The first malformed percent-escape in s, or an empty view.
std::string_view BadEscape(std::string_view s) {
  // A valid escape is skipped whole; a cut-off one is returned as far as it goes, so "%4" at the
  // end yields "%4".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return s.substr(i, 3);
  }
  return {};
}

RawUrlPath Fail(const char* reason, std::string_view detail) { return RawUrlPath{{}, reason, detail}; }

}  // namespace

RawUrlPath FindUrlPath(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes from 0x80 up from comparing as negative, which would reject UTF-8 text.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return Fail("control character in URL", {});
  }

  // RFC 3986 appendix B: ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
  std::string_view rest = text;
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);

  // Whichever of ':' and '/' comes first decides: "./a:b" meets the slash first, so its colon
  // belongs to the path.
  std::size_t colon = rest.find_first_of(":/");
  if (colon != std::string_view::npos && colon > 0 && rest[colon] == ':') {
    if (!ValidScheme(rest.substr(0, colon))) {
      // No scheme, so this is a relative path whose first segment has a colon.
      return Fail("colon in the first path segment of a URL without scheme", {});
    }
    rest.remove_prefix(colon + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail("empty scheme", {});
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    if (std::string_view bad = BadEscape(authority); !bad.empty()) return Fail("bad percent-escape", bad);
    // The last '@' ends the user part, so the colon in "user:pw@host:8443" is not taken for the
    // port's.
    std::size_t at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    // A bracketed host has colons of its own, so the port is sought only after ']': "[::1]:80"
    // gives "80".
    if (!hostPort.empty() && hostPort[0] == '[') {
      std::size_t close = hostPort.find(']');
      if (close == std::string_view::npos) return Fail("unclosed '[' in host", {});
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail("unexpected text after host", after);
        port = after.substr(1);
      }
    } else if (std::size_t c = hostPort.rfind(':'); c != std::string_view::npos) {
      port = hostPort.substr(c + 1);
    }
    for (char p : port) {
      if (!IsDigit(p)) return Fail("bad port", port);
    }
  }

  if (std::string_view bad = BadEscape(rest); !bad.empty()) return Fail("bad percent-escape", bad);
  return RawUrlPath{rest, nullptr, {}};
}

std::string UrlPathError(std::string_view text, const RawUrlPath& raw) {
  std::string message = "cannot parse URL \"" + std::string(text) + "\": " + raw.error;
  if (!raw.detail.empty()) message += " \"" + std::string(raw.detail) + "\"";
  return message;
}

Result<std::string> UrlPath(std::string_view text) {
  RawUrlPath raw = FindUrlPath(text);
  if (raw.error != nullptr) return Error(UrlPathError(text, raw));
  std::string out;
  // Decoding never lengthens the text, so the raw size is enough.
  out.reserve(raw.path.size());
  DecodeUrlPath(raw.path, [&](char c) { out.push_back(c); });
  return out;
}

}  // namespace validator::script
