#include "obfuscation/obfuscation.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "config/config.h"
#include "config/loader.h"
#include "util/hex.h"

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
  if (used.ends_with(".yaml") || used.ends_with(".yml")) loaded.path = used;
  return loaded;
}

Error Store(const LoadedServers& loaded) {
  return loaded.path.empty() ? config::WriteServerConfig(loaded.servers)
                             : config::WriteServerConfig(loaded.servers, loaded.path);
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
  for (config::Server& server : loaded->servers.Servers) {
    if (server.Pass.empty()) {
      fmt::print(
          out, "[ERR] Invalid Server Pass for server ({}). The key `Pass` must be present for obfuscation.\n",
          server.Name);
      continue;
    }
    server.ObfuscatedPass = ObfuscatePassword(server.Pass, key);
    server.Pass.clear();
    fmt::print(out, "[OK] Obfuscated Server Pass for server ({}).\n", server.Name);
  }
  out.flush();
  return Store(*loaded);
}

Error Deobfuscate(std::string_view key, std::ostream& out) {
  Result<LoadedServers> loaded = LoadServers();
  if (!loaded.ok()) return loaded.error();
  for (config::Server& server : loaded->servers.Servers) {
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
    fmt::print(out, "[OK] Deobfuscated Server Pass for server ({}).\n", server.Name);
  }
  out.flush();
  return Store(*loaded);
}

}  // namespace validator::obfuscation
