#include "config/loader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/value.h"
#include "log/log.h"
#include "util/posix.h"

namespace validator::config {

const std::vector<std::string_view> kConfigExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

namespace {

std::mutex gExeDirMutex;
std::string gExeDirOverride;  // guarded by gExeDirMutex

bool IsRegularOrOther(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

YAML::Node FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, value] : j.items()) map[key] = FromJson(value);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node list(YAML::NodeType::Sequence);
      for (const auto& item : j) list.push_back(FromJson(item));
      return list;
    }
    case nlohmann::json::value_t::string:
      return YAML::Node(j.get<std::string>());
    default:  // numbers and booleans, as they are written
      return YAML::Node(j.dump());
  }
}

// The parsed document, or the parser's message.
Result<YAML::Node> Parse(const std::string& text, std::string_view extension) {
  if (extension == "json") {
    try {
      return FromJson(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
  }
  if (extension == "yaml" || extension == "yml") {
    try {
      return YAML::Load(text);
    } catch (const YAML::Exception& e) {
      return Error(e.what());
    }
  }
  // The daemon writes and documents YAML (and JSON is read as well); other
  // formats are reported rather than guessed at.
  return Error(fmt::format("unsupported config format {}", Quote(extension)));
}

// Go's os.Expand: the name after '$' ("${...}", one special character, or a
// run of letters, digits and underscores) and how many bytes it took; an empty
// name with a width of 0 means "$" stands for itself.
std::pair<std::string_view, std::size_t> ShellName(std::string_view s) {
  const auto isSpecial = [](char c) {
    return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
  };
  if (s.front() == '{') {
    if (s.size() > 2 && isSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    const auto close = s.find('}');
    if (close == std::string_view::npos) return {{}, 1};  // bad syntax: drop "${"
    if (close == 1) return {{}, 2};                       // "${}": dropped
    return {s.substr(1, close - 1), close + 1};
  }
  if (isSpecial(s.front())) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view text) {
  std::string out;
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) {
      out += text[j];
      continue;
    }
    const auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) {
      out += '$';
    } else if (!name.empty()) {
      if (const char* value = std::getenv(std::string(name).c_str())) out += value;
    }
    j += width;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return CleanPath(std::string(cwd) + "/" + std::string(path));
}

std::string ExecutableDir() {
  {
    std::lock_guard lock(gExeDirMutex);
    if (!gExeDirOverride.empty()) return gExeDirOverride;
  }
  char buf[PATH_MAX];
  // The kernel's link names the file itself, with symbolic links resolved.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) log::Fatalf("Internal error: cannot determine the executable's path: {}", ErrnoText(errno));
  const std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == 0 ? "/" : exe.substr(0, slash);
}

void SetExecutableDirForTesting(std::string dir) {
  std::lock_guard lock(gExeDirMutex);
  gExeDirOverride = std::move(dir);
}

std::vector<std::string> SearchDirectories(bool* fromEnv) {
  const char* envPath = std::getenv("VALIDATOR_CONFIG_PATH");
  if (fromEnv != nullptr) *fromEnv = envPath != nullptr && *envPath != '\0';
  if (envPath != nullptr && *envPath != '\0') return {ExpandEnv(envPath)};
  const std::string exeDir = ExecutableDir();
  return {exeDir + "/../config", exeDir + "/config", "/opt/kedra/etc/"};
}

// ---- Loader -------------------------------------------------------------------

void Loader::AddConfigPath(std::string_view dir) {
  std::string path = AbsolutePath(dir);
  for (const auto& known : paths_) {
    if (known == path) return;
  }
  paths_.push_back(std::move(path));
}

// Entries are replaced with erase and emplace: assigning one YAML::Node to
// another that already has a value rebinds the shared node behind both.
void Loader::SetDefault(std::string_view key, YAML::Node value) {
  const std::string k = ToLower(key);
  defaults_.erase(k);
  defaults_.emplace(k, value);
}

void Loader::BindFlag(std::string_view key, std::string value) { flags_[ToLower(key)] = std::move(value); }

void Loader::MarkSecret(std::string_view key) { secrets_.insert(ToLower(key)); }

bool Loader::IsSecret(std::string_view key) const { return secrets_.count(ToLower(key)) > 0; }

Error Loader::ReadInConfig() {
  std::string found;
  std::string_view extension;
  for (const auto& dir : paths_) {
    for (auto ext : kConfigExtensions) {
      std::string candidate = fmt::format("{}/{}.{}", dir == "/" ? "" : dir, baseName_, ext);
      if (IsRegularOrOther(candidate)) {
        found = std::move(candidate);
        extension = ext;
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return Error(fmt::format("Config File {} Not Found in {}", Quote(baseName_),
                             Quote(fmt::format("[{}]", fmt::join(paths_, " ")))));
  }
  fileUsed_ = found;

  auto text = ReadFile(found);
  if (!text.ok()) return text.error();

  auto parsed = Parse(text.value(), extension);
  if (!parsed.ok()) return Error("While parsing config: " + parsed.error().Message());
  const YAML::Node& root = parsed.value();
  std::map<std::string, YAML::Node> values;
  if (root.IsMap()) {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string k = ToLower(entry.first.Scalar());  // a later spelling of a key wins
      values.erase(k);
      values.emplace(k, entry.second);
    }
  } else if (root.IsDefined() && !root.IsNull()) {
    return Error("While parsing config: the top level is not a map of keys");
  }
  file_ = std::move(values);
  return {};
}

std::optional<std::string> Loader::envValue(const std::string& lowerKey) const {
  const std::string name = envPrefix_.empty() ? ToUpper(lowerKey) : ToUpper(envPrefix_) + "_" + ToUpper(lowerKey);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<YAML::Node> Loader::Get(std::string_view key) const {
  const std::string k = ToLower(key);
  if (auto flag = flags_.find(k); flag != flags_.end()) return YAML::Node(flag->second);
  if (automaticEnv_) {
    if (auto env = envValue(k)) return YAML::Node(*env);
  }
  if (auto file = file_.find(k); file != file_.end() && file->second.IsDefined() && !file->second.IsNull()) {
    return file->second;
  }
  if (auto def = defaults_.find(k); def != defaults_.end() && !def->second.IsNull()) return def->second;
  return std::nullopt;
}

std::string Loader::GetString(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return {};
  auto text = ToText(*value);
  return text.ok() ? std::move(text).value() : std::string();
}

bool Loader::GetBool(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return false;
  auto b = ToBool(*value);
  return b.ok() && b.value();
}

int64_t Loader::GetInt64(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return 0;
  auto n = ToInt64(*value);
  return n.ok() ? n.value() : 0;
}

std::vector<std::string> Loader::GetStringList(std::string_view key) const {
  const auto value = Get(key);
  if (!value) return {};
  auto list = ToTextList(*value);
  return list.ok() ? std::move(list).value() : std::vector<std::string>();
}

std::vector<std::string> Loader::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [k, v] : defaults_) keys.insert(k);
  for (const auto& [k, v] : file_) keys.insert(k);
  for (const auto& [k, v] : flags_) keys.insert(k);
  return {keys.begin(), keys.end()};
}

YAML::Node Loader::AllSettings() const {
  YAML::Node settings(YAML::NodeType::Map);
  for (const auto& key : AllKeys()) {
    if (auto value = Get(key)) settings[key] = *value;
  }
  return settings;
}

}  // namespace validator::config
