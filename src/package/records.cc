#include "package/records.h"

#include <string_view>

#include "package/wire_text.h"

namespace validator::package {

std::string APITokenRequest::String() const {
  return "APITokenRequest: [ client_id: " + ClientID + " | grant_type: " + GrantType +
         " | assertion: ***** ]";
}

namespace {

// "<head>: <message> (<tail>)", each part only when it is there.
std::string Said(std::string head, const std::string& message, const std::string& tail) {
  if (!message.empty()) head += head.empty() ? message : ": " + message;
  if (!tail.empty()) head += head.empty() ? tail : " (" + tail + ")";
  return head.empty() ? "an error record without any text" : head;
}

}  // namespace

std::string ErrorRecordText(const DropwellError& error) {
  std::string head = error.Status;
  if (!error.Code.empty()) head += head.empty() ? error.Code : " " + error.Code;
  return Said(head, error.Message, error.RequestID.empty() ? "" : "request " + error.RequestID);
}

std::string ErrorRecordText(const DropwellAuthError& error) {
  return Said(error.Error, error.ErrorDescription, error.State == 0 ? "" : "state " + std::to_string(error.State));
}

std::string CompactJson(const nlohmann::ordered_json& value) {
  return HtmlSafeJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string HtmlSafeJson(std::string plain) {
  // In compact JSON these three characters can only stand inside strings
  // (keys included), so replacing them everywhere keeps the text valid.
  // One search per character: each is a fast scan of the whole text.
  if (plain.find('<') == std::string::npos && plain.find('>') == std::string::npos &&
      plain.find('&') == std::string::npos) {
    return plain;
  }
  std::string out;
  out.reserve(plain.size() + 16);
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
