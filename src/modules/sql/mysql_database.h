#pragma once
// A MySQL database handle over MariaDB Connector/C: a pool of connections to
// one data source, opened on demand. A query without parameters goes through
// the text protocol and every value comes back as bytes; a query with
// parameters is a prepared statement whose parameters are bound (never spliced
// into the text) and whose values come back typed.
//
// Not thread-safe: owned by one script client, used by its worker's thread
// alone. Several handles (in several workers) may use the same database.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/sql/database.h"
#include "modules/sql/mysql_dsn.h"
#include "modules/sql/value.h"
#include "util/result.h"

namespace validator::modules::sql {

class MysqlConnection;

// The error of a query through a data source name without a user name.
inline constexpr const char* kNoUser = "cannot log in without a user name";

class MysqlDatabase final : public Database {
 public:
  // The name is parsed now; a bad one is the error of every query.
  explicit MysqlDatabase(std::string_view dsn);
  ~MysqlDatabase() override;
  MysqlDatabase(const MysqlDatabase&) = delete;
  MysqlDatabase& operator=(const MysqlDatabase&) = delete;

  // Runs `sql` with `parameters` bound to its "?" placeholders and reads all
  // its rows into `out` (no columns for a statement without a result set).
  // Errors: the data source name's, the library's text for a connection or
  // query failure, or a parameter that cannot be bound.
  Error Query(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) override;

  // Pool limits. A connection older than the lifetime is closed instead of
  // being reused (zero or below: no limit). At most `count` connections stay
  // open between queries (zero or below: none; 2 until set).
  void SetMaxLifetime(std::chrono::milliseconds lifetime) override;
  void SetMaxIdle(int count) override;

  // Closes every pooled connection.
  Error Close() override;

  // Connections open between queries.
  std::size_t IdleCount() const { return idle_.size(); }

 private:
  std::unique_ptr<MysqlConnection> takeIdle();
  void putIdle(std::unique_ptr<MysqlConnection> connection);
  bool expired(const MysqlConnection& connection) const;

  Result<MysqlConfig> config_;
  std::vector<std::unique_ptr<MysqlConnection>> idle_;
  std::chrono::milliseconds maxLifetime_{0};
  std::size_t maxIdle_ = 2;
};

}  // namespace validator::modules::sql
