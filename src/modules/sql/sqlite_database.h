#pragma once
// A SQLite database handle: one connection to the file that a URI file name
// ("file:PATH?mode=ro&_timeout=2500") names, opened at the first query and
// kept until Close. SQLite reads its own URI parameters ("mode", "cache");
// this handle applies the others:
//   _timeout   busy timeout in milliseconds (5000 when not given)
//   _txlock    deferred, immediate or exclusive: the lock that a plain
//              "BEGIN" (or "BEGIN TRANSACTION") of a script starts with
//   _mutex     no (the default: the connection serves one thread) or full
//              (a lock of the connection's own)
//   _loc       accepted; times are never converted (a time value raises in
//              the script), so the zone that would read them has no effect
//   _auth...   accepted and ignored: the user-authentication extension is
//              not part of this build
//
// Not thread-safe: owned by one script client, used by its worker's thread.

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "modules/sql/database.h"
#include "modules/sql/value.h"
#include "util/result.h"

namespace validator::modules::sql {

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::string uri) : uri_(std::move(uri)) {}
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs every statement of `sql` in order, each taking as many of
  // `parameters` as it has placeholders, and reads the rows of the last one
  // into `out`. Values of columns declared as date, datetime or timestamp
  // that hold a time (an integer, or a text in a date and time form) are
  // time cells. Errors: SQLite's message, for a file that cannot be opened
  // too, or a bad option of the URI.
  Error Query(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) override;

  // Closes the connection (if open). Error: SQLite's message.
  Error Close() override;

  bool IsOpen() const { return db_ != nullptr; }
  int BusyTimeoutMs() const { return busyTimeoutMs_; }

 private:
  Error open();
  Error bind(sqlite3_stmt* stmt, int index, const Value& value);
  Error run(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out);

  std::string uri_;
  sqlite3* db_ = nullptr;
  int busyTimeoutMs_ = 5000;
  std::string beginStatement_ = "BEGIN";
};

// True when `text` has the form of a stored time: a date (YYYY-MM-DD),
// optionally followed by " " or "T", hours and minutes, seconds, a fraction
// and a zone ("Z" or +HH:MM).
bool LooksLikeTime(std::string_view text);

}  // namespace validator::modules::sql
