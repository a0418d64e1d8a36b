#include "obfuscation/obfuscation.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "config/value.h"
#include "util/hex.h"
#include "util/posix.h"

namespace validator::obfuscation {
namespace {

// Combines each byte with the key's bytes in turn; its own inverse.
std::string Scramble(std::string_view bytes, std::string_view key) {
  std::string out(bytes);
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

struct LoadedServers {
  config::ServerConfig servers;
  std::string path;  // where the list goes back
  std::string text;  // the file as it was read (a YAML file only)
};

// Reads the server file with its loader. The list is written back to the file
// it came from, so the file in use is the one rewritten wherever it was found
// (a YAML file; otherwise, and when there was no file, the fixed path of
// WriteServerConfig).
Result<LoadedServers> LoadServers() {
  config::Loader loader = config::InitServerConfig();
  LoadedServers loaded;
  if (Error err = config::Decode(loader, loaded.servers)) return err;
  const std::string& used = loader.ConfigFileUsed();
  if (used.ends_with(".yaml") || used.ends_with(".yml")) {
    loaded.path = used;
    if (Result<std::string> text = ReadFile(used); text.ok()) loaded.text = std::move(text).value();
  }
  return loaded;
}

// Where the password keys of one server stand in the file: the 0-based line
// and column of each key that is there.
struct PasswordLines {
  std::optional<std::pair<int, int>> pass;
  std::optional<std::pair<int, int>> obfuscated;
};

// The password keys of each server of `text`, in list order; nullopt when
// the file does not hold the list as one map per server with each password
// on its key's line (the list is then written whole instead).
std::optional<std::vector<PasswordLines>> FindPasswordLines(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!root.IsMap()) return std::nullopt;
  YAML::Node list;
  for (const auto& entry : root) {
    if (entry.first.IsScalar() && config::ToLower(entry.first.Scalar()) == "servers") list = entry.second;
  }
  if (!list.IsDefined() || !list.IsSequence()) return std::nullopt;
  std::vector<PasswordLines> out;
  for (const auto& item : list) {
    if (!item.IsMap()) return std::nullopt;
    PasswordLines lines;
    for (const auto& entry : item) {
      if (!entry.first.IsScalar()) continue;
      const std::string key = config::ToLower(entry.first.Scalar());
      if (key != "pass" && key != "obfuscatedpass") continue;
      const YAML::Mark at = entry.first.Mark();
      // A value on lines of its own (a block scalar) is not edited in place.
      if (!entry.second.IsScalar() || entry.second.Mark().line != at.line) return std::nullopt;
      (key == "pass" ? lines.pass : lines.obfuscated) = std::make_pair(at.line, at.column);
    }
    out.push_back(lines);
  }
  return out;
}

// `text` with the password lines of each server replaced: the first of its
// Pass/ObfuscatedPass lines becomes "<key>: <value>" (what stood before the
// key, its indent or "- ", is kept), the other one goes. Every other byte
// stays as the operator wrote it. `changes` by server position; a server
// without one is left alone.
std::string EditPasswordLines(const std::string& text, const std::vector<PasswordLines>& places,
                              const std::map<std::size_t, std::string>& changes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  std::set<int> dropped;
  for (const auto& [position, keyValue] : changes) {
    const PasswordLines& p = places[position];
    std::optional<std::pair<int, int>> first = p.pass, second = p.obfuscated;
    if (!first || (second && *second < *first)) std::swap(first, second);
    if (!first) continue;
    std::string& line = lines[static_cast<std::size_t>(first->first)];
    const bool hadBreak = !line.empty() && line.back() == '\n';
    line = line.substr(0, static_cast<std::size_t>(first->second)) + keyValue + (hadBreak ? "\n" : "");
    if (second) dropped.insert(second->first);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped.count(static_cast<int>(i)) == 0) out += lines[i];
  }
  return out;
}

// "Pass: s3cret" with the value written as YAML would read it back.
std::string KeyValue(std::string_view key, const std::string& value) {
  YAML::Emitter emitter;
  emitter << value;
  return fmt::format("{}: {}", key, emitter.c_str());
}

// Writes the changed servers back. A YAML file keeps its comments, order and
// blank lines: only the password lines of the changed servers are edited.
Error Store(const LoadedServers& loaded, const std::map<std::size_t, std::string>& changes) {
  if (!loaded.text.empty()) {
    const auto places = FindPasswordLines(loaded.text);
    if (places && places->size() == loaded.servers.Servers.size()) {
      return config::WriteServerFile(loaded.path, EditPasswordLines(loaded.text, *places, changes));
    }
  }
  return loaded.path.empty() ? config::WriteServerConfig(loaded.servers)
                             : config::WriteServerConfig(loaded.servers, loaded.path);
}

// A server whose password is read from its PassFile keeps what the file
// says about it: neither command touches it.
bool SkipPassFileServer(const config::Server& server, std::ostream& out) {
  if (server.PassFile.empty()) return false;
  fmt::print(out, "[SKIP] Server ({}) reads its password from its PassFile: left as it is.\n", server.Name);
  return true;
}

}  // namespace

std::string ObfuscatePassword(std::string_view password, std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string scrambled = Scramble(password, key);
  std::string out;
  out.reserve(scrambled.size() * 2);
  for (unsigned char b : scrambled) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string DeobfuscatePassword(std::string_view obfuscated, std::string_view key) {
  return Scramble(HexToString(obfuscated), key);
}

bool IsHex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string HexToString(std::string_view text) {
  if (!IsHex(text)) return {};
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1]));
  }
  return out;
}

Error Obfuscate(std::string_view key, std::ostream& out) {
  Result<LoadedServers> loaded = LoadServers();
  if (!loaded.ok()) return loaded.error();
  std::map<std::size_t, std::string> changes;
  for (std::size_t i = 0; i < loaded->servers.Servers.size(); ++i) {
    config::Server& server = loaded->servers.Servers[i];
    if (SkipPassFileServer(server, out)) continue;
    if (server.Pass.empty()) {
      fmt::print(
          out, "[ERR] Invalid Server Pass for server ({}). The key `Pass` must be present for obfuscation.\n",
          server.Name);
      continue;
    }
    server.ObfuscatedPass = ObfuscatePassword(server.Pass, key);
    server.Pass.clear();
    changes[i] = KeyValue("ObfuscatedPass", server.ObfuscatedPass);
    fmt::print(out, "[OK] Obfuscated Server Pass for server ({}).\n", server.Name);
  }
  out.flush();
  return Store(*loaded, changes);
}

Error Deobfuscate(std::string_view key, std::ostream& out) {
  Result<LoadedServers> loaded = LoadServers();
  if (!loaded.ok()) return loaded.error();
  std::map<std::size_t, std::string> changes;
  for (std::size_t i = 0; i < loaded->servers.Servers.size(); ++i) {
    config::Server& server = loaded->servers.Servers[i];
    if (SkipPassFileServer(server, out)) continue;
    if (server.ObfuscatedPass.empty()) {
      fmt::print(
          out,
          "[ERR] Invalid Obfuscated Server Pass for server ({}). The key `ObfuscatedPass` must be present.\n",
          server.Name);
      continue;
    }
    if (!IsHex(server.ObfuscatedPass)) {
      // Replacing it would store an empty password and lose the value for good.
      fmt::print(out,
                 "[ERR] Invalid Obfuscated Server Pass for server ({}). The key `ObfuscatedPass` must hold "
                 "hexadecimal digits.\n",
                 server.Name);
      continue;
    }
    server.Pass = DeobfuscatePassword(server.ObfuscatedPass, key);
    server.ObfuscatedPass.clear();
    changes[i] = KeyValue("Pass", server.Pass);
    fmt::print(out, "[OK] Deobfuscated Server Pass for server ({}).\n", server.Name);
  }
  out.flush();
  return Store(*loaded, changes);
}

}  // namespace validator::obfuscation
