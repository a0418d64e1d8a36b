#include "package/records.h"

#include <functional>
#include <string_view>
#include <type_traits>

#include "package/wire_text.h"

namespace validator::package {

std::size_t DropwellFileTransferStatisticHash::operator()(const DropwellFileTransferStatistic& record) const {
  std::size_t h = 0;
  fields::ForEachField<DropwellFileTransferStatistic>([&](const auto& field) {
    using V = std::decay_t<decltype(field.Of(record))>;
    // The usual hash_combine mix.
    h ^= std::hash<V>()(field.Of(record)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  });
  return h;
}

std::string APITokenRequest::String() const {
  return "APITokenRequest: [ client_id: " + ClientID + " | grant_type: " + GrantType +
         " | assertion: ***** ]";
}

std::string CompactJson(const nlohmann::ordered_json& value) {
  const std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In compact JSON these three characters can only stand inside strings
  // (keys included), so replacing them everywhere keeps the text valid.
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace validator::package
