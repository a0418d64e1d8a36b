#include "config/records.h"

#include <fmt/format.h>

#include <cctype>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "config/value.h"

namespace validator::config {
namespace {

using Errors = std::vector<FieldError>;

int LineOf(const YAML::Node& value) {
  // Values from the environment or a flag have no mark (line -1).
  return value.IsDefined() ? value.Mark().line + 1 : 0;
}

// One field of a record: its name (also its configuration key) and what to do
// with its member. The member's own default lives in the record's definition.
template <class R>
struct Field {
  std::string_view name;
  bool omitEmpty;
  void (*decode)(const YAML::Node& value, R& record, const std::string& path, Errors& errors);
  YAML::Node (*encode)(const R& record);
  // Writes ": value\n" or ":\n" and a block below, at `indent`.
  void (*emit)(std::string& out, const R& record, int indent);
  bool (*isEmpty)(const R& record);
};

template <class R>
std::span<const Field<R>> FieldsOf();
template <>
std::span<const Field<Config>> FieldsOf<Config>();
template <>
std::span<const Field<Server>> FieldsOf<Server>();
template <>
std::span<const Field<ServerConfig>> FieldsOf<ServerConfig>();

// ---- per kind of value ----------------------------------------------------

template <class T>
void Convert(Result<T> converted, const YAML::Node& value, T& out, const std::string& path, Errors& errors) {
  if (converted.ok()) {
    out = std::move(converted).value();
  } else {
    errors.push_back({path, converted.error().Message(), LineOf(value)});
  }
}

void DecodeValue(const YAML::Node& v, bool& out, const std::string& path, Errors& e) { Convert(ToBool(v), v, out, path, e); }
void DecodeValue(const YAML::Node& v, int64_t& out, const std::string& path, Errors& e) {
  Convert(ToInt64(v), v, out, path, e);
}
void DecodeValue(const YAML::Node& v, std::string& out, const std::string& path, Errors& e) {
  Convert(ToText(v), v, out, path, e);
}
void DecodeValue(const YAML::Node& v, std::vector<std::string>& out, const std::string& path, Errors& e) {
  Convert(ToTextList(v), v, out, path, e);
}

template <class R>
void DecodeFields(const YAML::Node& map, R& out, const std::string& prefix, Errors& errors);

// A list of records. A text cannot become one: KEDRA_SERVERS="..." fails here.
template <class R>
void DecodeValue(const YAML::Node& value, std::vector<R>& out, const std::string& path, Errors& errors) {
  if (!value.IsDefined() || value.IsNull()) {
    out.clear();
    return;
  }
  if (!value.IsSequence()) {
    errors.push_back({path, fmt::format("expected a list, got {}", value.IsMap() ? "a map" : "a text"), LineOf(value)});
    return;
  }
  std::vector<R> items;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string itemPath = fmt::format("{}[{}]", path, i);
    R item{};
    const YAML::Node node = value[i];
    if (node.IsMap()) {
      DecodeFields(node, item, itemPath + ".", errors);
    } else if (!node.IsNull()) {
      errors.push_back(
          {itemPath, fmt::format("expected a map, got {}", node.IsSequence() ? "a list" : "a text"), LineOf(node)});
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

YAML::Node EncodeValue(bool v) { return YAML::Node(v ? "true" : "false"); }
YAML::Node EncodeValue(int64_t v) { return YAML::Node(std::to_string(v)); }
YAML::Node EncodeValue(const std::string& v) { return YAML::Node(v); }
YAML::Node EncodeValue(const std::vector<std::string>& v) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& item : v) list.push_back(item);
  return list;
}
template <class R>
YAML::Node EncodeFields(const R& record);
template <class R>
YAML::Node EncodeValue(const std::vector<R>& v) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& item : v) list.push_back(EncodeFields(item));
  return list;
}

void EmitValue(std::string& out, bool v, int) { out += v ? ": true\n" : ": false\n"; }
void EmitValue(std::string& out, int64_t v, int) { out += fmt::format(": {}\n", v); }
void EmitValue(std::string& out, const std::string& v, int) { out += ": " + YamlScalar(v) + "\n"; }
// Block lists start at the key's own indentation ("Servers:\n- ID: 0").
void EmitValue(std::string& out, const std::vector<std::string>& v, int indent) {
  if (v.empty()) {
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& item : v) out += std::string(indent, ' ') + "- " + YamlScalar(item) + "\n";
}
template <class R>
void EmitFields(std::string& out, const R& record, int indent, bool listItem);
template <class R>
void EmitValue(std::string& out, const std::vector<R>& v, int indent) {
  if (v.empty()) {
    out += ": []\n";
    return;
  }
  out += ":\n";
  for (const auto& item : v) EmitFields(out, item, indent + 2, true);
}

bool IsEmptyValue(bool v) { return !v; }
bool IsEmptyValue(int64_t v) { return v == 0; }
template <class T>
bool IsEmptyValue(const T& v) { return v.empty(); }

// ---- per record -------------------------------------------------------------

template <class R>
void DecodeFields(const YAML::Node& map, R& out, const std::string& prefix, Errors& errors) {
  for (const auto& field : FieldsOf<R>()) {
    const std::string name = ToLower(field.name);
    YAML::Node value;  // the last key that matches wins, as when reading a file
    bool found = false;
    for (const auto& entry : map) {
      if (entry.first.IsScalar() && ToLower(entry.first.Scalar()) == name) {
        value = entry.second;
        found = true;
      }
    }
    if (found) field.decode(value, out, prefix + std::string(field.name), errors);
  }
}

template <class R>
YAML::Node EncodeFields(const R& record) {
  YAML::Node map(YAML::NodeType::Map);
  for (const auto& field : FieldsOf<R>()) {
    if (field.omitEmpty && field.isEmpty(record)) continue;
    map[std::string(field.name)] = field.encode(record);
  }
  return map;
}

// `indent` is where the keys start; a list item's first key follows "- ".
template <class R>
void EmitFields(std::string& out, const R& record, int indent, bool listItem) {
  bool first = true;
  for (const auto& field : FieldsOf<R>()) {
    if (field.omitEmpty && field.isEmpty(record)) continue;
    out += listItem && first ? std::string(indent - 2, ' ') + "- " : std::string(indent, ' ');
    first = false;
    out += field.name;
    field.emit(out, record, indent);
  }
  if (listItem && first) out += std::string(indent - 2, ' ') + "- {}\n";
}

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

template <auto Member>
constexpr auto MakeField(std::string_view name, bool omitEmpty) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return Field<R>{
      name,
      omitEmpty,
      [](const YAML::Node& v, R& r, const std::string& path, Errors& e) { DecodeValue(v, r.*Member, path, e); },
      [](const R& r) { return EncodeValue(r.*Member); },
      [](std::string& out, const R& r, int indent) { EmitValue(out, r.*Member, indent); },
      [](const R& r) { return IsEmptyValue(r.*Member); },
  };
}

// The field's name is the member's name, written once.
#define FIELD(Record, Member) MakeField<&Record::Member>(#Member, false)
#define FIELD_OMIT_EMPTY(Record, Member) MakeField<&Record::Member>(#Member, true)

const Field<Config> kConfigFields[] = {
    FIELD(Config, Debug),
    FIELD(Config, LogConfigFilename),
    FIELD(Config, LogConfigEnableLogRotation),
    FIELD(Config, LogConfigMaxSizeMB),
    FIELD(Config, LogConfigMaxFilesRetained),
    FIELD(Config, LogConfigMaxAgeDays),
    FIELD(Config, LogConfigCompress),
    FIELD(Config, LogConfigUseLocalTime),
    FIELD(Config, LogConfigFormat),
    FIELD(Config, MaxRoutines),
    FIELD(Config, LuaFilePath),
    FIELD(Config, DropwellFileProcessingEnabled),
    FIELD(Config, DropwellURL),
    FIELD(Config, DropwellAPIClientID),
    FIELD(Config, DropwellAPIClientPrivateKeyFile),
    FIELD(Config, ValidatorID),
    FIELD(Config, RootCertificatePaths),
    FIELD(Config, Insecure),
    FIELD(Config, Proxy),
    FIELD(Config, UpdateBatchSize),
    FIELD(Config, FileQueueLimit),
    FIELD(Config, UpdateMaxInterval),
    FIELD(Config, ReportWindow),
    FIELD(Config, FileWait),
    FIELD(Config, Dropwell),
    FIELD(Config, ObfuscationKey),
    FIELD(Config, ScriptTimeout),
    FIELD(Config, StopGrace),
    FIELD(Config, ScriptMemoryLimit),
    FIELD(Config, MetricsAddress),
    FIELD(Config, StatsInterval),
    FIELD(Config, HealthWindow),
    FIELD(Config, MaxUndelivered),
};

const Field<Server> kServerFields[] = {
    FIELD(Server, ID),
    FIELD(Server, Name),
    FIELD(Server, URL),
    FIELD(Server, User),
    FIELD_OMIT_EMPTY(Server, Pass),
    FIELD_OMIT_EMPTY(Server, ObfuscatedPass),
    FIELD_OMIT_EMPTY(Server, PassFile),
};

const Field<ServerConfig> kServerConfigFields[] = {
    FIELD(ServerConfig, Servers),
};

#undef FIELD
#undef FIELD_OMIT_EMPTY

template <>
std::span<const Field<Config>> FieldsOf<Config>() { return kConfigFields; }
template <>
std::span<const Field<Server>> FieldsOf<Server>() { return kServerFields; }
template <>
std::span<const Field<ServerConfig>> FieldsOf<ServerConfig>() { return kServerConfigFields; }

template <class R>
Error Decode(const YAML::Node& settings, R& out, std::vector<FieldError>* fieldErrors) {
  if (!settings.IsDefined() || settings.IsNull()) return {};
  if (!settings.IsMap()) return Error("decoding: expected a map of settings");
  Errors errors;
  DecodeFields(settings, out, "", errors);
  if (errors.empty()) return {};
  std::string text;
  for (const FieldError& e : errors) {
    if (!text.empty()) text += "; ";
    text += fmt::format("decoding '{}': {}", e.field, e.message);
  }
  if (fieldErrors != nullptr) *fieldErrors = std::move(errors);
  return Error(std::move(text));
}

// Texts that a YAML reader (1.1 or 1.2) would take for something other than
// text when written plain: null, a boolean, a number, a time stamp.
bool ResolvesToNonText(const std::string& s) {
  static const std::string_view kWords[] = {
      "~",     "null",  "Null",  "NULL",  "y",     "Y",     "yes",   "Yes",  "YES",  "n",    "N",    "no",
      "No",    "NO",    "true",  "True",  "TRUE",  "false", "False", "FALSE", "on",  "On",   "ON",   "off",
      "Off",   "OFF",   ".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
      ".NaN",  ".NAN",  "<<",    "="};
  for (auto word : kWords) {
    if (s == word) return true;
  }
  // Every number and time stamp starts with a sign, a digit or a point.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '+' || s.front() == '-' ||
                     s.front() == '.')) {
    return false;
  }
  static const std::regex kNumberOrTime(
      "[-+]?[0-9][0-9_]*"                                             // decimal, 1.1 octal
      "|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+"            // prefixed integers
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"               // base 60
      "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"  // 1.2 floats
      "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?"               // 1.1 floats
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?",                     // time stamps
      std::regex::extended);
  return std::regex_match(s, kNumberOrTime);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && (s.size() == 1 || s[1] == ' ')) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':') return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;
  return ResolvesToNonText(std::string(s));
}

}  // namespace

std::string YamlScalar(std::string_view text) {
  if (!NeedsQuotes(text)) return std::string(text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1b: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

YAML::Node EncodeRecord(const Config& config) { return EncodeFields(config); }
YAML::Node EncodeRecord(const ServerConfig& servers) { return EncodeFields(servers); }

Error DecodeRecord(const YAML::Node& settings, Config& out, std::vector<FieldError>* errors) {
  return Decode(settings, out, errors);
}
Error DecodeRecord(const YAML::Node& settings, ServerConfig& out, std::vector<FieldError>* errors) {
  return Decode(settings, out, errors);
}

std::vector<std::string> ServerKeys() {
  std::vector<std::string> keys;
  for (const auto& field : kServerFields) keys.emplace_back(field.name);
  return keys;
}

std::string ServerConfigYaml(const ServerConfig& servers) {
  std::string out;
  EmitFields(out, servers, 0, false);
  return out;
}

}  // namespace validator::config
