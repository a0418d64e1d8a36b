#include "config/loader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <tuple>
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

// Where a parser stopped, 1-based (0 when it did not say), and its message
// without the position.
struct ParseFailure {
  int line = 0;
  int column = 0;
  std::string message;
};

// Line and column of byte `offset` of `text`, 1-based.
std::pair<int, int> PositionOf(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  int line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, static_cast<int>(offset - lineStart) + 1};
}

// The parsed document, or the parser's message (with where it stopped in
// `failure`).
Result<YAML::Node> Parse(const std::string& text, std::string_view extension, ParseFailure& failure) {
  if (extension == "json") {
    try {
      return FromJson(nlohmann::json::parse(text));
    } catch (const nlohmann::json::parse_error& e) {
      // e.byte is the 1-based position of the byte that stopped the parser.
      std::tie(failure.line, failure.column) = PositionOf(text, e.byte > 0 ? e.byte - 1 : 0);
      failure.message = e.what();
      return Error(e.what());
    } catch (const nlohmann::json::exception& e) {
      failure.message = e.what();
      return Error(e.what());
    }
  }
  if (extension == "yaml" || extension == "yml") {
    try {
      return YAML::Load(text);
    } catch (const YAML::Exception& e) {
      if (!e.mark.is_null()) {
        failure.line = e.mark.line + 1;
        failure.column = e.mark.column + 1;
      }
      failure.message = e.msg;
      return Error(e.what());
    }
  }
  // The daemon writes and documents YAML (and JSON is read as well); other
  // formats are reported rather than guessed at.
  failure.message = fmt::format("unsupported config format {}: only YAML and JSON files are read", Quote(extension));
  return Error(fmt::format("unsupported config format {}", Quote(extension)));
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The known key nearest to `key` in spelling, if one is near enough to be
// what was meant (at most a third of its letters differ, and at least two
// may).
std::optional<std::string> NearestKey(std::string_view key, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  const std::string lower = ToLower(key);
  for (const auto& candidate : known) {
    const std::size_t distance = EditDistance(lower, ToLower(candidate));
    if (distance > std::max<std::size_t>(2, candidate.size() / 3)) continue;
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string UnknownKeyText(std::string_view key, const std::vector<std::string>& known) {
  std::string text = fmt::format("unknown key '{}'", key);
  if (auto nearest = NearestKey(key, known)) text += fmt::format(" (did you mean '{}'?)", *nearest);
  return text;
}

int KeyLine(const YAML::Node& key) { return key.Mark().is_null() ? 0 : key.Mark().line + 1; }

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
  spellings_[k] = std::string(key);
}

void Loader::SetItemKeys(std::string_view key, std::vector<std::string> itemKeys) {
  itemKeys_[ToLower(key)] = std::move(itemKeys);
}

void Loader::note(Diagnostic::Severity severity, int line, int column, std::string message) {
  diagnostics_.push_back({severity, fileUsed_, line, column, std::move(message)});
}

void Loader::noteUnreadable(int line, int column, std::string message) {
  note(Diagnostic::Severity::kError, line, column, std::move(message));
  diagnostics_.back().unreadable = true;
}

void Loader::noteShadowed(const std::vector<std::string>& found) {
  for (std::size_t i = 1; i < found.size(); ++i) {
    // In one directory the extension order decides, which is easily missed;
    // a file in a later directory is at least where the search path says.
    const bool sameDirectory = DirectoryOf(found[i]) == DirectoryOf(found[0]);
    diagnostics_.push_back(
        {sameDirectory ? Diagnostic::Severity::kError : Diagnostic::Severity::kWarning, found[i], 0, 0,
         fmt::format("never read: {} comes first{}", found[0],
                     sameDirectory ? fmt::format(" (extension order {})", fmt::join(kConfigExtensions, ", "))
                                   : " on the search path")});
  }
}

void Loader::noteUnknownKeys(const YAML::Node& root) {
  std::vector<std::string> known;
  for (const auto& [k, spelling] : spellings_) known.push_back(spelling);
  std::map<std::string, int> seen;  // lower-case key -> line
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const std::string k = ToLower(key);
    const int line = KeyLine(entry.first);
    if (auto earlier = seen.find(k); earlier != seen.end()) {
      note(Diagnostic::Severity::kWarning, line, 0,
           fmt::format("key '{}' given again (keys match without regard to case{}): this later one is used", key,
                       earlier->second > 0 ? fmt::format("; first at line {}", earlier->second) : ""));
    }
    seen[k] = line;
    if (defaults_.count(k) == 0 && flags_.count(k) == 0) {
      note(Diagnostic::Severity::kError, line, 0, UnknownKeyText(key, known));
    }
    if (auto items = itemKeys_.find(k); items != itemKeys_.end() && entry.second.IsSequence()) {
      noteUnknownItemKeys(entry.second, spellings_.count(k) > 0 ? spellings_[k] : key);
    }
  }
}

void Loader::noteUnknownItemKeys(const YAML::Node& list, const std::string& listKey) {
  const std::vector<std::string>& known = itemKeys_.at(ToLower(listKey));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const YAML::Node item = list[i];
    if (!item.IsMap()) continue;  // the decoding says what is wrong with it
    for (const auto& entry : item) {
      if (!entry.first.IsScalar()) continue;
      const std::string lower = ToLower(entry.first.Scalar());
      const bool isKnown =
          std::any_of(known.begin(), known.end(), [&](const std::string& k) { return ToLower(k) == lower; });
      if (!isKnown) {
        note(Diagnostic::Severity::kError, KeyLine(entry.first), 0,
             fmt::format("{}[{}]: {}", listKey, i, UnknownKeyText(entry.first.Scalar(), known)));
      }
    }
  }
}

void Loader::BindFlag(std::string_view key, std::string value) { flags_[ToLower(key)] = std::move(value); }

void Loader::MarkSecret(std::string_view key, Secret shown) {
  secrets_[ToLower(key)] = {std::string(key), shown};
}

bool Loader::IsSecret(std::string_view key) const {
  const auto secret = secrets_.find(ToLower(key));
  return secret != secrets_.end() && secret->second.second == Secret::kWholeValue;
}

Error Loader::ReadInConfig() {
  readError_ = readInConfig();
  readSecretFiles();
  return readError_;
}

// Read once, here, so that every failure is known before any value is asked
// for, and a file's secret is read only once.
void Loader::readSecretFiles() {
  secretFileValues_.clear();
  secretFilesRead_.clear();
  secretFileError_ = {};
  if (!automaticEnv_) return;
  for (const auto& [k, secret] : secrets_) {
    const std::string& key = secret.first;
    const std::string variable = envName(k) + "_FILE";
    const char* name = std::getenv(variable.c_str());
    if (name == nullptr || *name == '\0') continue;
    if (envValue(k)) {
      diagnostics_.push_back({Diagnostic::Severity::kWarning, variable, 0, 0,
                              fmt::format("not read: {} is set and comes first", envName(k))});
      continue;
    }
    Result<std::string> value = ReadSecretFile(name);
    if (!value.ok()) {
      const std::string message = fmt::format("{} cannot be read: {}", key, value.error().Message());
      diagnostics_.push_back({Diagnostic::Severity::kError, variable, 0, 0, message, true});
      if (secretFileError_.ok()) secretFileError_ = Error(fmt::format("{}: {}", variable, message));
      continue;
    }
    if (value->empty()) {
      // As with an empty variable, the file and the default apply.
      diagnostics_.push_back({Diagnostic::Severity::kWarning, variable, 0, 0,
                              fmt::format("{} is empty: {} is not taken from it", CredentialPath(name), key)});
      continue;
    }
    if (std::string exposed = ExposedSecretWarning(CredentialPath(name)); !exposed.empty()) {
      diagnostics_.push_back({Diagnostic::Severity::kWarning, variable, 0, 0, std::move(exposed)});
    }
    secretFileValues_[k] = std::move(value).value();
    secretFilesRead_.push_back({key, variable, CredentialPath(name)});
  }
}

Error Loader::readInConfig() {
  // Every file of the base name on the search path, in search order: the
  // first is read, the others are only reported.
  std::vector<std::string> found;
  std::string_view extension;
  for (const auto& dir : paths_) {
    for (auto ext : kConfigExtensions) {
      std::string candidate = fmt::format("{}/{}.{}", dir == "/" ? "" : dir, baseName_, ext);
      if (!IsRegularOrOther(candidate)) continue;
      if (found.empty()) extension = ext;
      found.push_back(std::move(candidate));
    }
  }
  if (found.empty()) {
    Error err(fmt::format("Config File {} Not Found in {}", Quote(baseName_),
                          Quote(fmt::format("[{}]", fmt::join(paths_, " ")))));
    note(Diagnostic::Severity::kWarning, 0, 0, err.Message() + ": defaults and environment apply");
    return err;
  }
  fileUsed_ = found.front();
  noteShadowed(found);

  auto text = ReadFile(fileUsed_);
  if (!text.ok()) {
    noteUnreadable(0, 0, "cannot be read: " + text.error().Message());
    return text.error();
  }

  ParseFailure failure;
  auto parsed = Parse(text.value(), extension, failure);
  if (!parsed.ok()) {
    noteUnreadable(failure.line, failure.column, "cannot be parsed: " + failure.message);
    return Error("While parsing config: " + parsed.error().Message());
  }
  const YAML::Node& root = parsed.value();
  std::map<std::string, YAML::Node> values;
  if (root.IsMap()) {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string k = ToLower(entry.first.Scalar());  // a later spelling of a key wins
      values.erase(k);
      values.emplace(k, entry.second);
      fileLines_[k] = KeyLine(entry.first);
    }
    noteUnknownKeys(root);
  } else if (root.IsDefined() && !root.IsNull()) {
    noteUnreadable(0, 0, "cannot be parsed: the top level is not a map of keys");
    return Error("While parsing config: the top level is not a map of keys");
  }
  file_ = std::move(values);
  return {};
}

Origin Loader::OriginOf(std::string_view key) const {
  const std::string k = ToLower(key);
  if (flags_.count(k) > 0) return {Origin::Layer::kFlag, {}, 0};
  if (automaticEnv_) {
    if (auto env = envValue(k)) return {Origin::Layer::kEnvironment, env->variable, 0};
  }
  if (auto file = file_.find(k); file != file_.end() && file->second.IsDefined() && !file->second.IsNull()) {
    const auto line = fileLines_.find(k);
    return {Origin::Layer::kFile, fileUsed_, line == fileLines_.end() ? 0 : line->second};
  }
  if (auto def = defaults_.find(k); def != defaults_.end() && !def->second.IsNull()) return {Origin::Layer::kDefault};
  return {};
}

std::string Loader::EnvironmentName(std::string_view key) const { return envName(ToLower(key)); }

std::string Loader::envName(const std::string& lowerKey) const {
  return envPrefix_.empty() ? ToUpper(lowerKey) : ToUpper(envPrefix_) + "_" + ToUpper(lowerKey);
}

std::optional<Loader::EnvValue> Loader::envValue(const std::string& lowerKey) const {
  std::string variable = envName(lowerKey);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') {
    return EnvValue{value, std::move(variable)};
  }
  if (auto file = secretFileValues_.find(lowerKey); file != secretFileValues_.end()) {
    return EnvValue{file->second, variable + "_FILE"};
  }
  return std::nullopt;
}

std::optional<YAML::Node> Loader::Get(std::string_view key) const {
  const std::string k = ToLower(key);
  if (auto flag = flags_.find(k); flag != flags_.end()) return YAML::Node(flag->second);
  if (automaticEnv_) {
    if (auto env = envValue(k)) return YAML::Node(env->value);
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
