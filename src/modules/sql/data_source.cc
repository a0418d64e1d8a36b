/*
 * Turns what a script passes as connection options into a driver name and data source name, or
 * into a SQLite file URI. MysqlDataSource accepts a string or a map; a string with the sqlite3
 * driver goes on to SqliteDataSourceFromText, which parses its query into a map and hands that to
 * SqliteDataSource, so both spellings end in the same builder. Parameters taken from a map pass
 * through EncodeParameters, which fixes their order and escapes them. No connection is opened here
 * and no state is kept between calls.
 */
#include "modules/sql/data_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "util/hex.h"

namespace validator::modules::sql {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A value of the wrong kind counts as absent, so callers need only one fallback: a port given as
// the text "4000" is treated like no port.
const Value* FindOfKind(const Value& map, std::string_view key, Value::Kind kind) {
  const Value* v = map.Find(key);
  return v != nullptr && v->kind == kind ? v : nullptr;
}

// A text value that is present but empty is returned as it is; the fallback stands in only for a
// missing key or another kind.
std::string StringOption(const Value& map, std::string_view key, std::string fallback = "") {
  const Value* v = FindOfKind(map, key, Value::Kind::kText);
  return v != nullptr ? v->text : fallback;
}

// The path part of a SQLite URI file name: every byte that could end the
// path or be taken for an escape ("?", "#", "%") or that is not printable
// ASCII becomes %XX, which SQLite decodes back into the same byte. A path
// that starts with "//" keeps its second slash escaped, so that it is never
// read as an authority ("file://host/...").
std::string UriPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "&" and "=" may stay because they separate parameters only after the "?", and a "?" from the
  // path never gets through unescaped.
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Only index 1 matters: "//host/x.db" becomes "/%2Fhost/x.db", while a double slash further
    // in, as in "/a//b", stays.
    const bool authoritySlash = i == 1 && c == '/' && path[0] == '/';
    if ((alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) && !authoritySlash) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading the bytes as unsigned keeps both table indexes within 0 to 15; byte 0xC3 gives 12 and
  // 3, so "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text. For a trailing "%4", i + 2 equals the size, so high
      // is -1, the second lookup is skipped and low is -1 too.
      int high = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
      if (low < 0) return Error("invalid escape in \"" + std::string(text) + "\"");
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The two extra steps and the loop's own one
      // move past the whole escape.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EncodeParameters(std::vector<std::pair<std::string, std::string>> parameters) {
  // Names compare bytewise, so "_timeout" comes before "mode"; the stable sort leaves equal names
  // in the order they were added.
  std::stable_sort(parameters.begin(), parameters.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

std::optional<DataSource> MysqlDataSource(const Value& options, milliseconds timeout) {
  if (options.kind == Value::Kind::kText && !options.text.empty()) {
    DataSource source{"mysql", options.text};
    if (std::size_t at = options.text.find("://"); at != std::string::npos) {
      source = {options.text.substr(0, at), options.text.substr(at + 3)};
    }
    if (source.driver == "sqlite3") {
      // "PATH?name=value&..." means what open(PATH, {name = value, ...}) does.
      std::optional<std::string> uri = SqliteDataSourceFromText(source.name, timeout);
      if (!uri) return std::nullopt;
      source.name = std::move(*uri);
      return source;
    }
    // A driver other than mysql gets its name passed on unchanged, since these parameter names are
    // meant for mysql alone.
    if (timeout.count() > 0 && source.driver == "mysql") {
      std::string limit = DurationText(timeout);
      // A name that already has a query is extended with "&"; a second "?" would become part of
      // the last value.
      source.name += source.name.find('?') == std::string::npos ? "?" : "&";
      source.name += "readTimeout=" + limit + "&writeTimeout=" + limit;
    }
    return source;
  }
  if (options.kind != Value::Kind::kMap) return std::nullopt;

  std::string host = StringOption(options, "host", "127.0.0.1");
  const Value* portValue = FindOfKind(options, "port", Value::Kind::kInt);
  // A missing port, one that is not an integer and an explicit 0 all end as 3306.
  int64_t port = portValue != nullptr && portValue->integer != 0 ? portValue->integer : 3306;
  std::string user = StringOption(options, "user");
  std::string password = StringOption(options, "password");
  std::string charset = StringOption(options, "charset");

  std::string name;
  // The password is written only behind a user; without a user both it and the "@" are left out.
  if (!user.empty()) name = password.empty() ? user + "@" : user + ":" + password + "@";
  name += "tcp(" + host + ":" + std::to_string(port) + ")/" + StringOption(options, "database");
  std::vector<std::pair<std::string, std::string>> parameters;
  if (!charset.empty()) parameters.emplace_back("charset", charset);
  if (timeout.count() > 0) {
    parameters.emplace_back("readTimeout", DurationText(timeout));
    parameters.emplace_back("writeTimeout", DurationText(timeout));
  }
  if (!parameters.empty()) name += "?" + EncodeParameters(std::move(parameters));
  return DataSource{"mysql", std::move(name)};
}

std::optional<std::string> SqliteDataSource(std::string_view path, const Value& options,
                                            milliseconds timeout) {
  if (options.kind != Value::Kind::kMap) return std::nullopt;
  static constexpr std::string_view kPassedOn[] = {"_auth_user", "_auth_pass", "_auth_crypt", "_loc",
                                                   "_mutex",     "_txlock",    "cache",       "mode"};
  std::vector<std::pair<std::string, std::string>> parameters;
  for (std::string_view key : kPassedOn) {
    // Keys outside the list are dropped silently, as are listed ones whose value is not text.
    if (const Value* v = FindOfKind(options, key, Value::Kind::kText)) parameters.emplace_back(key, v->text);
  }
  // Written as a bare count of milliseconds, 2500 and not "2.5s". The name is not in the list
  // above, so a script's own "_timeout" can't add a second one.
  if (timeout.count() > 0) parameters.emplace_back("_timeout", std::to_string(timeout.count()));
  const Value* auth = FindOfKind(options, "_auth", Value::Kind::kBool);
  bool withAuth = auth != nullptr && auth->boolean;

  // Only the options table sets options: a "?" in the path is part of the name.
  std::string name = "file:" + UriPath(path);
  // "_auth" is written by hand because EncodeParameters puts a "=" after every name, and this one
  // has to stand bare.
  if (!parameters.empty()) {
    name += withAuth ? "?_auth&" : "?";
    name += EncodeParameters(std::move(parameters));
  } else if (withAuth) {
    name += "?_auth";
  }
  return name;
}

std::vector<QueryPair> SplitQuery(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // At the last pair amp is npos, so substr takes the rest and the query then becomes empty,
    // which ends the loop.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" is the name "a" with the value "b=c".
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      pairs.push_back({pair, {}, false});
    } else {
      pairs.push_back({pair.substr(0, eq), pair.substr(eq + 1), true});
    }
  }
  return pairs;
}

std::optional<std::string> SqliteDataSourceFromText(std::string_view text, milliseconds timeout) {
  std::size_t question = text.find('?');
  Value options = Value::Map({});
  if (question != std::string_view::npos) {
    // Splitting comes before decoding, so a "%26" inside a value turns into "&" without starting a
    // new pair.
    for (const QueryPair& pair : SplitQuery(text.substr(question + 1))) {
      Result<std::string> name = QueryUnescape(pair.name);
      Result<std::string> value = QueryUnescape(pair.value);
      if (!name.ok() || !value.ok()) return std::nullopt;
      // "_auth" alone (or with any value but false) turns the option on.
      if (*name == "_auth") {
        // Stored as a Bool because SqliteDataSource ignores an "_auth" of any other kind; the text
        // "true" would not turn it on.
        options.map.emplace_back(*name, Value::Bool(*value != "false" && *value != "0"));
      } else if (!name->empty()) {
        options.map.emplace_back(*name, Value::Text(*value));
      }
    }
  }
  return SqliteDataSource(text.substr(0, question), options, timeout);
}

}  // namespace validator::modules::sql
