// The connection strings of the SQL modules: the MySQL data source name and
// the text form of a SQLite connection ("PATH?name=value&..."), and the
// duration texts and query escapes they hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "modules/sql/data_source.h"
#include "modules/sql/mysql_dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  using namespace validator::modules::sql;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseMysqlDsn(text);
  (void)SqliteDataSourceFromText(text, std::chrono::milliseconds(2500));
  // A duration parsed, written and parsed again is the same.
  if (Result<std::chrono::nanoseconds> d = ParseDuration(text); d.ok()) {
    Result<std::chrono::nanoseconds> again = ParseDuration(DurationText(d.value()));
    if (!again.ok() || again.value() != d.value()) fuzz::Fail("DurationText does not read back", text);
  }
  (void)SplitQuery(text);
  // An escaped text comes back unescaped.
  Result<std::string> back = QueryUnescape(QueryEscape(text));
  if (!back.ok() || back.value() != text) fuzz::Fail("QueryEscape does not round-trip", text);
  (void)QueryUnescape(text);
  return 0;
}
