// Rewriting and redacting the server file.

#include <cctype>

#include "config/config.h"
#include "config/loader.h"
#include "config/value.h"
#include "util/posix.h"
#include "util/redact.h"

namespace validator::config {
namespace {

// The server file's errors have always ended in a lower-case reason
// ("open <path>: permission denied"); the reason follows the last ": ".
Error LowerCaseReason(const Error& err) {
  std::string text = err.Message();
  const std::size_t colon = text.rfind(": ");
  if (colon == std::string::npos || colon + 2 >= text.size()) return err;
  text[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[colon + 2])));
  return Error(std::move(text));
}

}  // namespace

Error WriteServerConfig(const ServerConfig& servers) {
  return WriteServerConfig(servers, CleanPath(ExecutableDir() + "/../config/node_servers.yaml"));
}

Error WriteServerConfig(const ServerConfig& servers, const std::string& path) {
  return WriteServerFile(path, ServerConfigYaml(servers));
}

Error WriteServerFile(const std::string& path, std::string_view text) {
  // O_TRUNC without O_EXCL: an existing file keeps its mode; a new one gets
  // 0664 less the umask.
  return LowerCaseReason(WriteFile(path, text, 0664));
}

ServerConfig RedactConfig(const ServerConfig& servers) {
  ServerConfig copy = servers;
  for (auto& server : copy.Servers) {
    server.URL = RedactUrl(server.URL);
    if (!server.Pass.empty()) server.Pass = kPasswordMask;
    if (!server.ObfuscatedPass.empty()) server.ObfuscatedPass = kPasswordMask;
  }
  return copy;
}

}  // namespace validator::config
