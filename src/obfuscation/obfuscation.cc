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
#include "config/records.h"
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

// How a password value is written in the file.
enum class Quoting {
  kPlain,
  kTagged,  // plain, after "!!str ": text to every YAML reader
  kSingle,
  kDouble,
};

// The quoting of the value that starts at `column` of `line`.
Quoting QuotingAt(std::string_view line, std::size_t column) {
  std::string_view value = column < line.size() ? line.substr(column) : std::string_view();
  if (value.starts_with("!!str ")) {
    const std::size_t start = value.find_first_not_of(' ', 6);
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    if (!value.starts_with('"') && !value.starts_with('\'')) return Quoting::kTagged;
  }
  if (value.starts_with('"')) return Quoting::kDouble;
  if (value.starts_with('\'')) return Quoting::kSingle;
  return Quoting::kPlain;
}

// `text` in double quotes, escaped as YAML reads it back.
std::string DoubleQuoted(std::string_view text) {
  std::string scalar = config::YamlScalar(text);
  if (scalar.starts_with('"')) return scalar;
  // Written plain, the text holds no control character: only these two need
  // escaping.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `text` as a YAML scalar in `quoting`: in double quotes; in single quotes
// unless it holds a control character (then double); plain (also for
// kTagged) where every YAML reader takes that for the same text, otherwise
// double-quoted ("007", "true" and "~" among them).
std::string Scalar(std::string_view text, Quoting quoting) {
  switch (quoting) {
    case Quoting::kDouble:
      return DoubleQuoted(text);
    case Quoting::kSingle: {
      std::string out = "'";
      for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return DoubleQuoted(text);
        out += c;
        if (c == '\'') out += c;
      }
      return out + "'";
    }
    case Quoting::kTagged:
    case Quoting::kPlain:
      break;
  }
  return config::YamlScalar(text);
}

// The obfuscated form of a password written in `quoting`, written so that
// deobfuscating it gives the password back in the same quoting. Where it
// would read as a number written plain (digits alone), quotes would come
// back as quotes: it is tagged as text instead.
std::string ObfuscatedScalar(const std::string& obfuscated, Quoting quoting) {
  if (quoting == Quoting::kTagged ||
      (quoting == Quoting::kPlain && config::YamlScalar(obfuscated) != obfuscated)) {
    return "!!str " + obfuscated;
  }
  return Scalar(obfuscated, quoting);
}

// Where one password key stands in the file (0-based line and column) and
// how its value is quoted.
struct KeyPlace {
  int line = 0;
  int column = 0;
  Quoting quoting = Quoting::kPlain;

  bool operator<(const KeyPlace& other) const {
    return std::pair(line, column) < std::pair(other.line, other.column);
  }
};

// Where the password keys of one server stand.
struct PasswordLines {
  std::optional<KeyPlace> pass;
  std::optional<KeyPlace> obfuscated;
};

// The new password of one server, which replaces its password lines.
struct Change {
  bool toObfuscated = false;  // ObfuscatedPass from Pass; else Pass from ObfuscatedPass
  std::string value;
};

std::vector<std::string> SplitLines(const std::string& text) {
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
  return lines;
}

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
  const std::vector<std::string> lines = SplitLines(text);
  std::vector<PasswordLines> out;
  for (const auto& item : list) {
    if (!item.IsMap()) return std::nullopt;
    PasswordLines places;
    for (const auto& entry : item) {
      if (!entry.first.IsScalar()) continue;
      const std::string key = config::ToLower(entry.first.Scalar());
      if (key != "pass" && key != "obfuscatedpass") continue;
      const YAML::Mark at = entry.first.Mark();
      const YAML::Mark value = entry.second.Mark();
      // A value on lines of its own (a block scalar) is not edited in place.
      if (!entry.second.IsScalar() || value.line != at.line) return std::nullopt;
      const KeyPlace place{
          at.line, at.column,
          QuotingAt(lines[static_cast<std::size_t>(value.line)], static_cast<std::size_t>(value.column))};
      (key == "pass" ? places.pass : places.obfuscated) = place;
    }
    out.push_back(places);
  }
  return out;
}

// `text` with the password lines of each changed server replaced: the first
// of its Pass/ObfuscatedPass lines becomes "<key>: <value>" (what stood
// before the key, its indent or "- ", is kept), the other one goes. The new
// value keeps the quoting of the one it was made from. Every other byte
// stays as the operator wrote it. `changes` by server position.
std::string EditPasswordLines(const std::string& text, const std::vector<PasswordLines>& places,
                              const std::map<std::size_t, Change>& changes) {
  std::vector<std::string> lines = SplitLines(text);
  std::set<int> dropped;
  for (const auto& [position, change] : changes) {
    const PasswordLines& p = places[position];
    const std::optional<KeyPlace>& from = change.toObfuscated ? p.pass : p.obfuscated;
    std::optional<KeyPlace> first = p.pass, second = p.obfuscated;
    if (!first || (second && *second < *first)) std::swap(first, second);
    if (!first || !from) continue;
    const std::string keyValue = change.toObfuscated
                                     ? "ObfuscatedPass: " + ObfuscatedScalar(change.value, from->quoting)
                                     : "Pass: " + Scalar(change.value, from->quoting);
    std::string& line = lines[static_cast<std::size_t>(first->line)];
    const bool hadBreak = !line.empty() && line.back() == '\n';
    line = line.substr(0, static_cast<std::size_t>(first->column)) + keyValue + (hadBreak ? "\n" : "");
    if (second) dropped.insert(second->line);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped.count(static_cast<int>(i)) == 0) out += lines[i];
  }
  return out;
}

// Writes the changed servers back. A YAML file keeps its comments, order and
// blank lines: only the password lines of the changed servers are edited.
Error Store(const ServerFile& file, const std::map<std::size_t, Change>& changes) {
  if (!file.text.empty()) {
    const auto places = FindPasswordLines(file.text);
    if (places && places->size() == file.servers.Servers.size()) {
      return config::WriteServerFile(file.path, EditPasswordLines(file.text, *places, changes));
    }
  }
  return file.path.empty() ? config::WriteServerConfig(file.servers)
                           : config::WriteServerConfig(file.servers, file.path);
}

// A server whose password is read from its PassFile keeps what the file
// says about it: neither command touches it.
bool SkipPassFileServer(const config::Server& server, std::ostream& out) {
  if (server.PassFile.empty()) return false;
  fmt::print(out, "[SKIP] Server ({}) reads its password from its PassFile: left as it is.\n", server.Name);
  return true;
}

// The walk of both commands: each server that does not read its password
// from a PassFile goes through `transform`, which changes it and prints its
// line, and returns the Change to store (none: the server stays as it was);
// then the file is written back.
template <class Transform>
Error Rewrite(ServerFile file, std::ostream& out, const Transform& transform) {
  std::map<std::size_t, Change> changes;
  for (std::size_t i = 0; i < file.servers.Servers.size(); ++i) {
    config::Server& server = file.servers.Servers[i];
    if (SkipPassFileServer(server, out)) continue;
    if (std::optional<Change> change = transform(server, out)) changes[i] = std::move(*change);
  }
  out.flush();
  return Store(file, changes);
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

Result<ServerFile> ReadServerFile() {
  config::Loader loader = config::InitServerConfig();
  // A file that is there but holds no list of servers would be replaced by
  // the default list: the operator's servers would be gone.
  if (Error err = config::ServerListError(loader)) return err;
  ServerFile file;
  if (Error err = config::Decode(loader, file.servers)) return err;
  const std::string& used = loader.ConfigFileUsed();
  if (used.ends_with(".yaml") || used.ends_with(".yml")) {
    file.path = used;
    if (Result<std::string> text = ReadFile(used); text.ok()) file.text = std::move(text).value();
  }
  return file;
}

Error Obfuscate(ServerFile file, std::string_view key, std::ostream& out) {
  return Rewrite(std::move(file), out, [key](config::Server& server, std::ostream& out) -> std::optional<Change> {
    if (server.Pass.empty()) {
      fmt::print(
          out, "[ERR] Invalid Server Pass for server ({}). The key `Pass` must be present for obfuscation.\n",
          server.Name);
      return std::nullopt;
    }
    server.ObfuscatedPass = ObfuscatePassword(server.Pass, key);
    server.Pass.clear();
    fmt::print(out, "[OK] Obfuscated Server Pass for server ({}).\n", server.Name);
    return Change{true, server.ObfuscatedPass};
  });
}

Error Deobfuscate(ServerFile file, std::string_view key, std::ostream& out) {
  return Rewrite(std::move(file), out, [key](config::Server& server, std::ostream& out) -> std::optional<Change> {
    if (server.ObfuscatedPass.empty()) {
      fmt::print(
          out,
          "[ERR] Invalid Obfuscated Server Pass for server ({}). The key `ObfuscatedPass` must be present.\n",
          server.Name);
      return std::nullopt;
    }
    if (!IsHex(server.ObfuscatedPass)) {
      // Replacing it would store an empty password and lose the value for good.
      fmt::print(out,
                 "[ERR] Invalid Obfuscated Server Pass for server ({}). The key `ObfuscatedPass` must hold "
                 "hexadecimal digits.\n",
                 server.Name);
      return std::nullopt;
    }
    server.Pass = DeobfuscatePassword(server.ObfuscatedPass, key);
    server.ObfuscatedPass.clear();
    fmt::print(out, "[OK] Deobfuscated Server Pass for server ({}).\n", server.Name);
    return Change{false, server.Pass};
  });
}

}  // namespace validator::obfuscation
