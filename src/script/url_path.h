#pragma once
// The path component of a URL reference (RFC 3986): what stands after the
// scheme and authority, if any, and before the query and fragment, with
// percent-escapes decoded.

#include <string>
#include <string_view>

#include "util/hex.h"
#include "util/result.h"

namespace validator::script {

// Where the raw (still escaped) path lies in a URL reference. Trivially
// destructible: the Lua function url_path uses it in a frame that may raise.
struct RawUrlPath {
  std::string_view path;   // a view into the parsed text
  const char* error;       // nullptr when the text parsed, else the reason
  std::string_view detail; // the offending piece of the text, may be empty
};

// Splits and checks `text`. Rejected: control characters, a percent sign not
// followed by two hex digits (in the authority or path), a port that is not a
// number, and a first path segment with a colon where there is no valid scheme.
// Accepted as they are: blanks and non-ASCII bytes (file paths have them).
RawUrlPath FindUrlPath(std::string_view text);

// Calls sink(char) for each byte of the decoded path.
// REQUIRES: `path` came from a FindUrlPath that succeeded.
template <class Sink>
void DecodeUrlPath(std::string_view path, Sink&& sink) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      sink(static_cast<char>(HexDigitValue(path[i + 1]) * 16 + HexDigitValue(path[i + 2])));
      i += 2;
    } else {
      sink(path[i]);
    }
  }
}

// The message for a failed FindUrlPath: cannot parse URL "<text>": <reason>.
std::string UrlPathError(std::string_view text, const RawUrlPath& raw);

// The decoded path, or the parse error.
Result<std::string> UrlPath(std::string_view text);

}  // namespace validator::script
