#pragma once
// The connection strings that the SQL client modules build from what a script
// passes to `connect` and `open`, and the text forms they are made of:
// durations ("1m30s", util/duration.h) and sorted, URL-encoded parameters.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/sql/value.h"
#include "util/duration.h"
#include "util/result.h"

namespace validator::modules::sql {

// Query escaping: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte %XX.
std::string QueryEscape(std::string_view text);

// The reverse. Error: a "%" without two hex digits.
Result<std::string> QueryUnescape(std::string_view text);

// One "name=value" pair of a query, still escaped; `hasValue` is false for a
// bare "name".
struct QueryPair {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};

// The "&"-separated pairs of `query` (the text after "?"), in order, empty
// ones left out. Views into `query`.
std::vector<QueryPair> SplitQuery(std::string_view query);

// name=value pairs sorted by name, both escaped, joined by "&".
std::string EncodeParameters(std::vector<std::pair<std::string, std::string>> parameters);

// A database layer's driver name and the data source name for it.
struct DataSource {
  std::string driver;
  std::string name;
};

// What `connect` of the mysql module makes of its options: a connection string
// ("driver://name", or a name for the mysql driver; a sqlite3 name becomes
// what SqliteDataSourceFromText makes of it) or an options table (a
// map) with host, port, database, user, password and charset. A timeout
// above zero adds readTimeout and writeTimeout for the mysql driver. nullopt
// when `options` is neither a non-empty string nor a map.
std::optional<DataSource> MysqlDataSource(const Value& options, std::chrono::milliseconds timeout);

// The SQLite URI file name that `open` makes of a path and an options table,
// as in "file:/var/lib/x.db?_timeout=2500&mode=ro". The path is
// percent-encoded where a URI needs it ("?", "#", "%", a space, bytes beyond
// ASCII), so it always names the file it spells and never adds options
// ("/data/x.db?mode=memory" is "file:/data/x.db%3Fmode=memory"). nullopt when
// `options` is not a map.
std::optional<std::string> SqliteDataSource(std::string_view path, const Value& options,
                                            std::chrono::milliseconds timeout);

// The same from "PATH?name=value&...", the text form a connection string
// "sqlite3://PATH?mode=ro" gives to `connect`: the parameters are the options
// (URL-decoded; "_auth" alone turns that option on); PATH is the file name as
// written, up to the first "?". nullopt for a bad escape.
std::optional<std::string> SqliteDataSourceFromText(std::string_view text, std::chrono::milliseconds timeout);

}  // namespace validator::modules::sql
