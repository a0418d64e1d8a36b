/*
 * Runs SQL text against one SQLite database and collects the rows. Query opens the connection when
 * there is none, replaces a bare BEGIN by the form chosen in the URI and passes the text to run,
 * which prepares, binds and steps one statement after another. The statements share one parameter
 * list, and the rows of the last one remain in the result. Failures travel back as Error values,
 * with the result cleared. Close drops the handle, after which another Query opens it anew from
 * the same URI.
 */
#include "modules/sql/sqlite_database.h"

#include <cctype>
#include <charconv>
#include <memory>

#include "modules/sql/data_source.h"

namespace validator::modules::sql {
namespace {

// Ties the statement to its scope, so the early returns in run finalize it too. An unfinalized
// statement would make sqlite3_close refuse.
struct Finalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// SQLite reports no declared type for an expression, hence the null check. The whole type must
// match: DATETIME does, DATETIME(6) does not.
bool IsTimeColumn(const char* declared) {
  if (declared == nullptr) return false;
  std::string_view type(declared);
  return EqualsIgnoreCase(type, "date") || EqualsIgnoreCase(type, "datetime") ||
         EqualsIgnoreCase(type, "timestamp");
}

// Semicolons go along with white space, so " begin; " is still recognized as a bare BEGIN.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) || text.front() == ';')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) {
    text.remove_suffix(1);
  }
  return text;
}

// Consumes `count` digits from the front of `text`.
bool Digits(std::string_view& text, std::size_t count) {
  if (text.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Reached only when all the digits were there, so a failed call leaves the text untouched and
  // the caller can try something else.
  text.remove_prefix(count);
  return true;
}

bool Char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The URI's parameters that SQLite itself does not read, by name.
std::string_view UriParameter(std::string_view uri, std::string_view name) {
  std::size_t question = uri.find('?');
  if (question == std::string_view::npos) return {};
  // The first parameter of that name wins. One with an empty value looks the same as one that is
  // absent, so both give the default.
  for (const QueryPair& pair : SplitQuery(uri.substr(question + 1))) {
    if (pair.name == name) return pair.value;
  }
  return {};
}

}  // namespace

// Accepts a date alone, or a date and time with optional seconds, fraction and zone, such as
// 2024-01-02T03:04:05.25+02:00. The shape is checked, not the ranges of the numbers. A zone
// directly after the date is refused.
bool LooksLikeTime(std::string_view text) {
  if (!Digits(text, 4) || !Char(text, '-') || !Digits(text, 2) || !Char(text, '-') || !Digits(text, 2))
    return false;
  if (text.empty()) return true;
  if (!Char(text, ' ') && !Char(text, 'T')) return false;
  if (!Digits(text, 2) || !Char(text, ':') || !Digits(text, 2)) return false;
  if (Char(text, ':')) {
    if (!Digits(text, 2)) return false;
    if (Char(text, '.')) {
      if (!Digits(text, 1)) return false;
      // The body is empty because Digits itself consumes the character; the loop stops at the
      // first one that is no digit.
      while (Digits(text, 1)) {
      }
    }
  }
  if (text.empty() || text == "Z") return true;
  if (!Char(text, '+') && !Char(text, '-')) return false;
  return Digits(text, 2) && Char(text, ':') && Digits(text, 2) && text.empty();
}

SqliteDatabase::~SqliteDatabase() {
  // Every statement is finalized when its query ends, so this close does not
  // meet a busy connection; _v2 would defer it if it did.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error SqliteDatabase::open() {
  // SQLite decodes its own parameters; these are ours and never escaped
  // beyond what EncodeParameters produces for plain words and numbers.
  std::string_view timeout = UriParameter(uri_, "_timeout");
  int busyTimeout = 5000;
  if (!timeout.empty()) {
    // The whole value must be a number: for "5s" the parse stops before the s, and the name is
    // refused.
    auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), busyTimeout);
    if (ec != std::errc() || end != timeout.data() + timeout.size()) {
      return Error("invalid _timeout: " + std::string(timeout));
    }
  }
  std::string_view txlock = UriParameter(uri_, "_txlock");
  std::string begin = "BEGIN";
  if (txlock == "immediate" || txlock == "exclusive") {
    begin = txlock == "immediate" ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
  } else if (!txlock.empty() && txlock != "deferred") {
    return Error("invalid _txlock: " + std::string(txlock));
  }
  // These flags are the widest access; a mode in the URI, such as ro, narrows it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  // The connection serves one thread (see the class): no lock of its own
  // unless "_mutex=full" asks for one.
  std::string_view mutex = UriParameter(uri_, "_mutex");
  if (mutex == "no" || mutex.empty()) {
    flags |= SQLITE_OPEN_NOMUTEX;
  } else if (mutex == "full") {
    flags |= SQLITE_OPEN_FULLMUTEX;
  } else {
    return Error("invalid _mutex: " + std::string(mutex));
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message belongs to that
    // handle, so it is read before the close.
    Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, busyTimeout);
  // Set only after success, so a failed attempt leaves db_ null and the next Query tries again.
  db_ = db;
  busyTimeoutMs_ = busyTimeout;
  beginStatement_ = std::move(begin);
  return {};
}

Error SqliteDatabase::Query(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) {
  out.Clear();
  if (db_ == nullptr) {
    if (Error err = open()) return err;
  }
  std::string_view trimmed = Trim(sql);
  // With _txlock=immediate, "begin;" runs as BEGIN IMMEDIATE. A BEGIN that already names its kind
  // does not match and stays as written.
  if (EqualsIgnoreCase(trimmed, "BEGIN") || EqualsIgnoreCase(trimmed, "BEGIN TRANSACTION"))
    sql = beginStatement_;
  Error err = run(sql, parameters, out);
  // Rows gathered before the failure are dropped, so a caller never sees half a result.
  if (err) out.Clear();
  return err;
}

Error SqliteDatabase::run(std::string_view sql, const std::vector<Value>& parameters, ResultSet& out) {
  std::size_t bound = 0;
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Prepares just the first statement of the remaining text and sets tail behind it. Preparing
    // each one right before it runs lets an INSERT use a table that the statement before it
    // created.
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail) != SQLITE_OK) {
      return Error(sqlite3_errmsg(db_));
    }
    StatementPtr stmt(raw);
    next = tail;
    if (!stmt) continue;  // only a comment or white space was left
    int placeholders = sqlite3_bind_parameter_count(stmt.get());
    // Checked before binding, which keeps the index into parameters within range below.
    if (bound + static_cast<std::size_t>(placeholders) > parameters.size()) {
      return Error("the statements take more parameters than the " + std::to_string(parameters.size()) +
                   " given");
    }
    for (int i = 1; i <= placeholders; ++i) {
      if (Error err = bind(stmt.get(), i, parameters[bound++])) return err;
    }

    int count = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    std::vector<bool> timeColumns;
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      names.emplace_back(name != nullptr ? name : "");
      timeColumns.push_back(IsTimeColumn(sqlite3_column_decltype(stmt.get(), i)));
    }
    // Starts the result afresh for each statement. For "SELECT 1 AS a; SELECT 2 AS b" just column
    // b remains, and an INSERT leaves no columns or rows.
    out.Reset(std::move(names));
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
      for (int i = 0; i < count; ++i) {
        // One call into the statement per cell (each takes the connection's
        // lock, if it has one); the value's own accessors are plain reads.
        // The value is used on this thread only, before the next step.
        sqlite3_value* value = sqlite3_column_value(stmt.get(), i);
        // The type is read before any accessor, since a conversion by sqlite3_value_text may
        // change what SQLite reports.
        int type = sqlite3_value_type(value);
        if (type == SQLITE_INTEGER) {
          if (timeColumns[i]) {
            out.AddTime(reinterpret_cast<const char*>(sqlite3_value_text(value)));
          } else {
            out.AddInt(sqlite3_value_int64(value));
          }
        } else if (type == SQLITE_FLOAT) {
          out.AddDouble(sqlite3_value_double(value));
        } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
          const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                                 : sqlite3_value_blob(value);
          std::string_view bytes(static_cast<const char*>(data),
                                 static_cast<std::size_t>(sqlite3_value_bytes(value)));
          // Text in a time column that does not have the form of a time stays ordinary text.
          if (type == SQLITE_TEXT && timeColumns[i] && LooksLikeTime(bytes)) {
            out.AddTime(bytes);
          } else {
            out.AddBytes(bytes);
          }
        } else {
          out.AddNull();
        }
      }
    }
  }
  // A surplus shows only after the last statement, so by then the statements have already run.
  if (bound != parameters.size()) {
    return Error("the statements take " + std::to_string(bound) + " parameters, got " +
                 std::to_string(parameters.size()));
  }
  return {};
}

Error SqliteDatabase::bind(sqlite3_stmt* stmt, int index, const Value& value) {
  int rc = SQLITE_OK;
  switch (value.kind) {
    case Value::Kind::kNull:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Value::Kind::kBool:
      rc = sqlite3_bind_int(stmt, index, value.boolean ? 1 : 0);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(stmt, index, value.integer);
      break;
    case Value::Kind::kDouble:
      rc = sqlite3_bind_double(stmt, index, value.number);
      break;
    case Value::Kind::kText:
      // SQLITE_STATIC makes SQLite use the text in place without a copy. That holds because the
      // caller's parameters outlive the statement, which run finalizes before it returns.
      rc = sqlite3_bind_text64(stmt, index, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return Error("parameter " + std::to_string(index) + ": a table cannot be a query parameter");
  }
  return rc == SQLITE_OK ? Error() : Error(sqlite3_errmsg(db_));
}

Error SqliteDatabase::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  // On failure the handle stays in db_, because SQLite has not closed it, and Close can be called
  // again.
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  db_ = nullptr;
  return {};
}

}  // namespace validator::modules::sql
