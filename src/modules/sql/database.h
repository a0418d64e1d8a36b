#pragma once
// A database handle of the SQL client modules, whichever its driver: the one
// thing a script client holds.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "modules/sql/value.h"
#include "util/result.h"

namespace validator::modules::sql {

class Database {
 public:
  virtual ~Database() = default;

  // Runs `sql` with `parameters` bound to its "?" placeholders and reads all
  // its rows into `out`.
  virtual Error Query(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) = 0;

  // Pool limits, for drivers that pool connections (see MysqlDatabase).
  virtual void SetMaxLifetime(std::chrono::milliseconds) {}
  virtual void SetMaxIdle(int) {}

  // Closes every connection of the handle.
  virtual Error Close() = 0;
};

// A handle for `driver` ("mysql" or "sqlite3") and its data source name; no
// connection is opened yet. Error: `unknown driver "x"`.
Result<std::unique_ptr<Database>> OpenDatabase(std::string_view driver, std::string_view name);

}  // namespace validator::modules::sql
