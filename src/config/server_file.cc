// Rewriting and redacting the server file.

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <optional>
#include <utility>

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

// "path:line:column", the parts that are known (1-based; 0 is unknown).
std::string Place(std::string_view path, int line, int column = 0) {
  std::string place(path);
  if (line > 0) place += fmt::format(":{}", line);
  if (line > 0 && column > 0) place += fmt::format(":{}", column);
  return place;
}

std::string PlaceOf(std::string_view path, const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? std::string(path) : Place(path, mark.line + 1, mark.column + 1);
}

// What a value that should be a list of servers is instead.
std::string_view ListKindName(const YAML::Node& node) {
  if (node.IsMap()) return "a map";
  if (node.IsScalar()) return "a text";
  return "empty";
}

// Why the parsed server file `root` holds no Servers list; empty when it does.
std::string ServerListProblem(std::string_view path, const YAML::Node& root) {
  if (!root.IsDefined() || root.IsNull()) {
    return fmt::format("{}: the file holds nothing, no Servers list", Place(path, 1));
  }
  if (!root.IsMap()) {
    return fmt::format("{}: the top level is {}, not a map with the key Servers", PlaceOf(path, root),
                       root.IsSequence() ? "a list" : ListKindName(root));
  }
  std::optional<std::pair<YAML::Node, YAML::Node>> servers;  // the last spelling counts, as for the loader
  for (const auto& entry : root) {
    if (entry.first.IsScalar() && ToLower(entry.first.Scalar()) == "servers")
      servers.emplace(entry.first, entry.second);
  }
  if (!servers) {
    const YAML::Node first = root.begin() != root.end() ? root.begin()->first : YAML::Node();
    return fmt::format("{}: the file has no key Servers, so no Servers list", PlaceOf(path, first));
  }
  const auto& [key, list] = *servers;
  if (list.IsSequence()) return {};
  const bool empty = !list.IsDefined() || list.IsNull();
  return fmt::format("{}: Servers is {}, not a list of servers", PlaceOf(path, empty ? key : list),
                     ListKindName(list));
}

}  // namespace

Error ServerListError(const Loader& loader) {
  const std::string& path = loader.ConfigFileUsed();
  if (path.empty()) return {};
  const bool read = loader.ReadError().ok();
  // A list from KEDRA_SERVERS replaces the file's, whatever the file holds.
  if (read && loader.OriginOf("Servers").layer == Origin::Layer::kEnvironment) return {};
  if (Result<std::string> text = ReadFile(path); text.ok()) {
    try {
      if (std::string problem = ServerListProblem(path, YAML::Load(*text)); !problem.empty())
        return Error(problem);
    } catch (const YAML::Exception&) {
      // The loader's own message says where and why.
    }
  }
  if (read) return {};
  for (const Diagnostic& d : loader.Diagnostics()) {
    if (d.unreadable && d.file == path)
      return Error(fmt::format("{}: {}", Place(path, d.line, d.column), d.message));
  }
  return Error(fmt::format("{}: {}", path, loader.ReadError().Message()));
}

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
