/*
 * Runs SqliteDatabase against real SQLite files, each test that needs a database having a
 * temporary directory of its own. Scripts go in through Query, and what comes back is checked
 * either as rows flattened to one string by Cells or as the text of the returned Error. An Error
 * tests true on failure, so ASSERT_FALSE around a Query means that it must succeed. Statements
 * within a test build on each other: tables, rows and locks left by one call are what the next one
 * meets. LooksLikeTime is checked on its own, without a database.
 */
#include "modules/sql/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "util/testing/temp_dir.h"

namespace validator::modules::sql {
namespace {

// Writes each cell as name=kind:value plus a space and ends each row with "|", so a wrong kind
// fails a comparison even when the value prints alike. NULL is a bare "-", which a text "-" (shown
// as "b:-") cannot be mistaken for. A result without rows gives an empty string.
std::string Cells(const ResultSet& rs) {
  std::string out;
  for (std::size_t r = 0; r < rs.RowCount(); ++r) {
    for (std::size_t c = 0; c < rs.Columns().size(); ++c) {
      const Cell& cell = rs.At(r, c);
      out += rs.Columns()[c] + "=";
      switch (cell.kind) {
        case CellKind::kNull:
          out += "-";
          break;
        case CellKind::kInt:
          out += "i:" + std::to_string(cell.integer);
          break;
        case CellKind::kUint:
          out += "u:" + std::to_string(cell.unsignedInteger);
          break;
        case CellKind::kDouble:
          // std::to_string prints six decimals, so 1.5 becomes 1.500000.
          out += "d:" + std::to_string(cell.number);
          break;
        case CellKind::kBytes:
          out += "b:" + std::string(rs.Bytes(cell));
          break;
        case CellKind::kTime:
          out += "t:" + std::string(rs.Bytes(cell));
          break;
      }
      out += " ";
    }
    out += "|";
  }
  return out;
}

TEST(SqliteDatabaseTest, OpensAtTheFirstQueryAndRunsEveryStatement) {
  validator::testing::TempDir dir;
  // The / binds tighter than the +: the path is joined first, then prefixed with "file:".
  SqliteDatabase db("file:" + dir / "x.db");
  EXPECT_FALSE(db.IsOpen());
  ResultSet rs;
  ASSERT_FALSE(db.Query(R"(CREATE TABLE t (id INTEGER, name TEXT, score REAL, data BLOB, at DATETIME, d date,
                                           stamp TIMESTAMP);
                           INSERT INTO t VALUES (1, 'a', 1.5, x'00ff', '2024-01-02 03:04:05', 'not a date', 17);
                           INSERT INTO t VALUES (2, NULL, NULL, NULL, 'soon', '2024-01-02', NULL);
                           -- a comment at the end)",
                        {}, rs));
  EXPECT_TRUE(db.IsOpen());
  // The last statement is an INSERT, which has no result columns.
  EXPECT_TRUE(rs.Columns().empty());
  ASSERT_FALSE(db.Query("SELECT * FROM t ORDER BY id", {}, rs));
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; without it the zero byte from x'00ff' would end
  // the expected text. The kind follows declared type and content together: 'soon' in a DATETIME
  // column stays bytes, while the integer 17 in a TIMESTAMP column is a time with the text "17".
  EXPECT_EQ(Cells(rs),
            "id=i:1 name=b:a score=d:1.500000 data=b:\0\xff at=t:2024-01-02 03:04:05 "
            "d=b:not a date stamp=t:17 |"
            "id=i:2 name=- score=- data=- at=b:soon d=t:2024-01-02 stamp=- |"s);
  // The rows are those of the last statement.
  ASSERT_FALSE(db.Query("SELECT 1 AS one; SELECT 2 AS two", {}, rs));
  EXPECT_EQ(Cells(rs), "two=i:2 |");
  ASSERT_FALSE(db.Query("SELECT * FROM t WHERE id > 5", {}, rs));
  // No row matches, yet the seven column names are still reported.
  EXPECT_EQ(rs.Columns().size(), 7u);
  EXPECT_EQ(rs.RowCount(), 0u);
  EXPECT_FALSE(db.Close());
  EXPECT_FALSE(db.IsOpen());
}

TEST(SqliteDatabaseTest, ErrorsAreSqlitesMessages) {
  validator::testing::TempDir dir;
  ResultSet rs;
  // SQLite creates a missing file but not a missing directory, so none/x.db fails; mode=ro does
  // not create the file either, so ro.db fails too.
  struct Case {
    std::string uri;
    std::string sql;
    std::string error;
  } cases[] = {
      {"file:" + dir / "x.db", "SELEC 1", "near \"SELEC\": syntax error"},
      {"file:" + dir / "x.db", "SELECT * FROM missing", "no such table: missing"},
      {"file:" + dir / "none/x.db", "SELECT 1", "unable to open database file"},
      {"file:" + dir / "ro.db?mode=ro", "SELECT 1", "unable to open database file"},
      {"file:" + dir / "x.db?_txlock=sometimes", "SELECT 1", "invalid _txlock: sometimes"},
      {"file:" + dir / "x.db?_mutex=half", "SELECT 1", "invalid _mutex: half"},
      {"file:" + dir / "x.db?_timeout=soon", "SELECT 1", "invalid _timeout: soon"},
  };
  for (const Case& c : cases) {
    SqliteDatabase db(c.uri);
    EXPECT_EQ(db.Query(c.sql, {}, rs).Message(), c.error) << c.uri << " " << c.sql;
  }
}

TEST(SqliteDatabaseTest, UriOptionsReachTheConnection) {
  validator::testing::TempDir dir;
  ResultSet rs;
  {
    // The block creates the file and its table first, since the read-only handle below could not,
    // and destroys the writer before that handle opens.
    SqliteDatabase writer("file:" + dir / "x.db");
    ASSERT_FALSE(writer.Query("CREATE TABLE t (v)", {}, rs));
    EXPECT_EQ(writer.BusyTimeoutMs(), 5000);
  }
  SqliteDatabase reader("file:" + dir / "x.db?mode=ro&_timeout=2500");
  ASSERT_FALSE(reader.Query("SELECT * FROM t", {}, rs));
  EXPECT_EQ(reader.BusyTimeoutMs(), 2500);
  EXPECT_EQ(reader.Query("INSERT INTO t VALUES (1)", {}, rs).Message(),
            "attempt to write a readonly database");

  // _txlock=immediate: a plain BEGIN takes the write lock at once, so a
  // second writer is turned away (after its busy timeout) before the first
  // has written anything.
  SqliteDatabase first("file:" + dir / "x.db?_txlock=immediate");
  // The 1 ms timeout makes the expected lock failure quick; the default would wait 5000 ms.
  SqliteDatabase second("file:" + dir / "x.db?_timeout=1");
  ASSERT_FALSE(first.Query("begin;", {}, rs));
  // IMMEDIATE is spelled out because a plain BEGIN here would be deferred and succeed without
  // asking for the write lock.
  EXPECT_EQ(second.Query("BEGIN IMMEDIATE", {}, rs).Message(), "database is locked");
  ASSERT_FALSE(first.Query("COMMIT", {}, rs));
  ASSERT_FALSE(second.Query("BEGIN IMMEDIATE; COMMIT", {}, rs));
}

TEST(SqliteDatabaseTest, ParametersAreBoundStatementByStatement) {
  validator::testing::TempDir dir;
  SqliteDatabase db("file:" + dir / "x.db");
  ResultSet rs;
  // Five values serve three statements: CREATE takes none, INSERT the first four, SELECT the
  // fifth.
  ASSERT_FALSE(db.Query(
      "CREATE TABLE t (id INTEGER, name TEXT, score REAL, flag); INSERT INTO t VALUES (?, ?, ?, ?);"
      "SELECT * FROM t WHERE id = ?",
      {Value::Int(7), Value::Text("x' OR '1'='1"), Value::Double(0.5), Value::Bool(true), Value::Int(7)},
      rs));
  // The quotes in the name come back unchanged, as data rather than SQL. SQLite has no boolean
  // storage, so true reads back as the integer 1.
  EXPECT_EQ(Cells(rs), "id=i:7 name=b:x' OR '1'='1 score=d:0.500000 flag=i:1 |");
  // Too few values, too many, and a kind that cannot be bound.
  struct Case {
    const char* sql;
    std::vector<Value> parameters;
    const char* error;
  } cases[] = {
      {"SELECT ?, ?", {Value::Int(1)}, "the statements take more parameters than the 1 given"},
      {"SELECT ?", {Value::Int(1), Value::Int(2)}, "the statements take 1 parameters, got 2"},
      {"SELECT ?", {Value::Map({{"a", Value::Int(1)}})}, "parameter 1: a table cannot be a query parameter"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.Query(c.sql, c.parameters, rs).Message(), c.error) << c.sql;
}

TEST(SqliteDatabaseTest, TimeTexts) {
  // The rejected forms mark the limits: single-digit months, trailing characters, an hour without
  // minutes, a zone without its colon.
  struct Case {
    const char* text;
    bool time;
  } cases[] = {
      {"2024-01-02", true},
      {"2024-01-02 03:04", true},
      {"2024-01-02T03:04:05", true},
      {"2024-01-02 03:04:05.123", true},
      {"2024-01-02T03:04:05Z", true},
      {"2024-01-02 03:04:05+02:00", true},
      {"2024-1-2", false},
      {"2024-01-02x", false},
      {"2024-01-02 03", false},
      {"soon", false},
      {"", false},
      {"2024-01-02 03:04:05+0200", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeTime(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace validator::modules::sql
