#include "util/redact.h"

namespace validator {

std::string RedactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t hostStart = scheme + 3;
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  std::string_view authority =
      url.substr(hostStart, hostEnd == std::string_view::npos ? hostEnd : hostEnd - hostStart);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart + colon + 1));
  out += "xxxxx";
  out += url.substr(hostStart + at);
  return out;
}

}  // namespace validator
