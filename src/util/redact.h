#pragma once
// Masking of secrets in texts that reach a log line or an error message.

#include <string>
#include <string_view>

namespace validator {

// The URL with the password of its user part replaced by "xxxxx"
// ("http://u:xxxxx@h:1/x"); any other text comes back unchanged. Every log
// line and message that shows a server URL passes it through here.
std::string RedactUrl(std::string_view url);

}  // namespace validator
