// The mysql and sqlite3 script modules, from Lua, in a state with the whole
// module set; mysql against a real MariaDB server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "modules/sql/mysql_database.h"
#include "modules/sql/testing/mariadb_server.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"
#include "util/testing/temp_dir.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using testing::ScriptFixture;
using ::testing::StartsWith;
using testing::Values;

// Eval gives the chunk's results back as strings, so false, nil and true are compared as words.
// The two tostring results are cut at the first colon, because what follows differs from client to
// client. The nil in eighth place pins that the sqlite3 table has no escape function, and the last
// value that a second require returns the same table rather than a new one.
TEST(SqlModulesTest, ModuleTablesAndClients) {
  ScriptFixture lua;
  EXPECT_EQ(lua.Eval(R"(
    local mysql, sqlite3 = require('mysql'), require('sqlite3')
    return mysql._DEBUG, mysql._VERSION, type(mysql.new), type(mysql.escape), sqlite3._DEBUG, sqlite3._VERSION,
           type(sqlite3.new), sqlite3.escape, tostring(mysql.new()):match('^[^:]*'),
           tostring(sqlite3.new()):match('^[^:]*'), require('mysql') == mysql
  )"),
            Values({"false", "0.0.0", "function", "function", "false", "0.0.0", "function", "nil",
                    "mysql{client}", "sqlite3{client}", "true"}));
}

// The methods are called with a dot instead of a colon, so the chunk chooses what arrives as the
// client. A userdata of another kind, be it a Lua file or the other module's client, gives "client
// expected"; a value that is no userdata is reported with its Lua type.
TEST(SqlModulesTest, MethodsCheckTheirClient) {
  ScriptFixture lua;
  struct Case {
    const char* chunk;
    const char* error;
  } cases[] = {
      {"local c = require('mysql').new() c.query(io.stdout, 'x')", "client expected"},
      {"local c = require('mysql').new() c.query(require('sqlite3').new(), 'x')", "client expected"},
      {"local c = require('sqlite3').new() c.close(require('mysql').new())", "client expected"},
      {"local c = require('mysql').new() c.set_timeout(nil, 5)", "userdata expected, got nil"},
      {"local c = require('sqlite3').new() c.open('x', 'y', {})", "userdata expected, got string"},
  };
  // Run returns the error as text. The cases share one Lua state, so each also shows that the
  // error before it left the state usable. Only a part of the message is matched, which leaves
  // room for a position in front of it.
  for (const Case& c : cases) EXPECT_THAT(lua.Run(c.chunk), HasSubstr(c.error)) << c.chunk;
}

// The arguments pass through two layers of escapes, first C++ and then Lua. In the row for 26, Lua
// receives a decimal escape and builds the single byte 26, which must come back as a backslash and
// a capital Z. A zero byte passes through unchanged, a number becomes its text, and nil or a table
// gives an empty string instead of an error.
TEST(SqlModulesTest, Escape) {
  ScriptFixture lua;
  struct Case {
    const char* argument;  // a Lua expression
    // A std::string rather than a const char*, because the row with the zero byte needs an
    // explicit length of 8; a C string would end after "nul".
    std::string escaped;
  } cases[] = {
      {"\"it's\"", "it\\'s"},
      {"'a\\nb'", "a\\nb"},
      {"'a\\rb'", "a\\rb"},
      {"'\\26'", "\\Z"},
      {"'say \"hi\"'", "say \\\"hi\\\""},
      {"'back\\\\slash'", "back\\\\slash"},
      {"'nul\\0byte'", std::string("nul\0byte", 8)},
      {"''", ""},
      {"12.5", "12.5"},
      {"nil", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lua.Eval(std::string("return require('mysql').escape(") + c.argument + ")"),
              Values({c.escaped}))
        << c.argument;
  }
}

// Arguments of the wrong shape raise a Lua error here, unlike a failure to reach a database, which
// comes back as a result. An empty table and a plain list both count as no options. The table that
// contains itself has to end at a nesting limit, since a conversion that simply followed it would
// never finish.
TEST(SqlModulesTest, BadConnectAndOpenArgumentsRaise) {
  ScriptFixture lua;
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"require('mysql').new():connect({})",
       "bad argument #1 to 'connect' (options or connection string excepted)"},
      {"require('mysql').new():connect(3306)", "options or connection string excepted"},
      {"require('mysql').new():connect()", "options or connection string excepted"},
      {"require('mysql').new():connect('')", "options or connection string excepted"},
      {"require('mysql').new():connect({'a', 'b'})", "options or connection string excepted"},
      {"require('mysql').new():connect({user = 'app', hook = print})", "unknown lua type: function"},
      {"require('mysql').new():connect({[true] = 1})", "cannot convert a table key of type boolean"},
      {"require('mysql').new():connect({[1.5] = 1})", "cannot convert the table key 1.5"},
      {"local t = {} t.t = t require('mysql').new():connect(t)", "table nested too deeply to convert"},
      {"require('sqlite3').new():open('', {mode = 'ro'})",
       "bad argument #1 to 'open' (file path string excepted)"},
      {"require('sqlite3').new():open(nil, {mode = 'ro'})", "file path string excepted"},
      {"require('sqlite3').new():open({}, {mode = 'ro'})", "file path string excepted"},
      {"require('sqlite3').new():open('x.db', {})", "bad argument #2 to 'open' (options excepted)"},
      {"require('sqlite3').new():open('x.db')", "options excepted"},
      {"require('sqlite3').new():open('x.db', {'ro'})", "options excepted"},
      {"require('sqlite3').new():open('x.db', 'mode=ro')", "options excepted"},
  };
  // Two rows spell out the argument number and method name; the others match just the part in
  // parentheses or the conversion error.
  for (const Case& c : cases) EXPECT_THAT(lua.Run(c.call), HasSubstr(c.error)) << c.call;
}

// A client that was never connected or opened returns no values at all from query, which
// select('#') shows as 0; a nil would count as 1. This holds for an empty query too, although the
// same call raises once a handle exists. Closing such a client succeeds.
TEST(SqlModulesTest, ClientsWithoutAHandle) {
  ScriptFixture lua;
  // In the middle of a return list Lua keeps just the first result of a call, so connect is called
  // twice: once for its false, once through select(2, ...) for the message. The last query shows
  // that the refused connect left no handle behind.
  EXPECT_EQ(lua.Eval(R"(
    local m, s = require('mysql').new(), require('sqlite3').new()
    local ok, err = m:set_keepalive(1000, 2)
    return select('#', m:query('SELECT 1')), select('#', s:query('SELECT 1')), select('#', m:query('')), ok, err,
           m:close(), s:close(), m:connect('postgres://db'), select(2, m:connect('postgres://db')),
           select('#', m:query('SELECT 1'))
  )"),
            Values({"0", "0", "0", "false", "connect required", "true", "true", "false",
                    "unknown driver \"postgres\"", "0"}));
}

// --- sqlite3 -------------------------------------------------------------------

class SqliteModuleTest : public ::testing::Test {
 protected:
  // `chunk` with PATH bound to a database file in the test's directory.
  Values Eval(const std::string& chunk, const std::string& file = "x.db") {
    // The path is pasted into a single-quoted Lua string, so a file name given here must hold no
    // single quote, backslash or line break. The chunk follows on a new line of its own.
    return lua_.Eval("local sqlite3 = require('sqlite3') local PATH = '" + dir_ / file + "'\n" + chunk);
  }
  std::string Run(const std::string& chunk) {
    return lua_.Run("local sqlite3 = require('sqlite3') local PATH = '" + dir_ / "x.db" + "'\n" + chunk);
  }

  // Declared before lua_ and therefore destroyed after it: the Lua state, with the clients it
  // still holds, goes before the directory their files are in.
  validator::testing::TempDir dir_;
  ScriptFixture lua_;
};

// A NULL column leaves no key in its row, so it reads as nil, and a query without rows gives an
// empty table rather than nil. When names repeat, the last column wins even if it is NULL: a is 1
// and then NULL, which gives nil; b is 2 and then 3, which gives 3. The blob's length of 2 shows
// that its zero byte did not end the string.
TEST_F(SqliteModuleTest, RowsAreTablesByColumnName) {
  EXPECT_EQ(
      Eval(R"(
    local db = sqlite3.new()
    assert(db:open(PATH, {mode = 'rwc'}))
    assert(db:query([[CREATE TABLE t (id INTEGER, name TEXT, score REAL, data BLOB);
                      INSERT INTO t VALUES (1, 'one', 1.5, x'00ff'), (2, NULL, NULL, NULL)]]))
    local rows = assert(db:query('SELECT * FROM t ORDER BY id'))
    local none = assert(db:query('SELECT * FROM t WHERE id > 2'))
    local dup = db:query('SELECT 1 AS a, NULL AS a, 2 AS b, 3 AS b')
    return #rows, rows[1].id, type(rows[1].id), rows[1].name, rows[1].score, #rows[1].data, rows[2].id,
           rows[2].name, rows[2].score, rows[2].data, #none, next(none), dup[1].a, dup[1].b
  )"),
      Values({"2", "1", "number", "one", "1.5", "2", "2", "nil", "nil", "nil", "0", "nil", "nil", "3"}));
}

// Parameters are bound as the mysql client binds them, never spliced into
// the text: the value comes back with its type.
TEST_F(SqliteModuleTest, ParametersAreBound) {
  // Column v is declared without a type, so SQLite stores each value as it was bound and typeof
  // reports the kind of the binding. Booleans have no storage class of their own in SQLite and
  // come back as the integers 1 and 0.
  struct Case {
    const char* argument;  // a Lua expression
    Values row;            // typeof, the value and its Lua type
  } cases[] = {
      {"'text'", {"text", "text", "string"}},
      {"42", {"integer", "42", "number"}},
      {"-2.5", {"real", "-2.5", "number"}},
      {"nil", {"null", "nil", "nil"}},
      {"true", {"integer", "1", "number"}},
      {"false", {"integer", "0", "number"}},
      {"\"/up/it's; DROP TABLE t; --.bin\"", {"text", "/up/it's; DROP TABLE t; --.bin", "string"}},
  };
  for (const Case& c : cases) {
    // The rounds share one database file, hence IF NOT EXISTS and the DELETE before each insert.
    // The argument is pasted in twice, once to store it and once to find it again. The numbered
    // placeholder ?1 appears twice in the SELECT but takes a single parameter, and IS, unlike =,
    // also matches NULL.
    EXPECT_EQ(Eval(std::string(R"(
      local db = sqlite3.new()
      assert(db:open(PATH, {mode = 'rwc'}))
      assert(db:query('CREATE TABLE IF NOT EXISTS t (v)'))
      assert(db:query('DELETE FROM t'))
      assert(db:query('INSERT INTO t VALUES (?)', )") +
                   c.argument + R"())
      local row = assert(db:query('SELECT typeof(v) AS t, v FROM t WHERE v IS ?1 OR ?1 IS NULL', )" +
                   c.argument + R"())[1]
      return row.t, tostring(row.v), type(row.v)
    )"),
              c.row)
        << c.argument;
  }
  // Too many, too few and unusable parameters are results, not raised errors. In the last query
  // the two statements draw on one list from left to right, so 1 goes to a and 2 to b, and the
  // rows returned are those of the second statement.
  EXPECT_EQ(Eval(R"(
    local db = sqlite3.new()
    assert(db:open(PATH, {mode = 'rwc'}))
    local r1, e1 = db:query('SELECT 1', 'extra')
    local r2, e2 = db:query('SELECT ?, ?', 1)
    local r3, e3 = db:query('SELECT ?', {})
    return r1, e1, r2, e2, r3, e3, db:query('SELECT ? AS a; SELECT ? AS b', 1, 2)[1].b
  )"),
            Values({"nil", "the statements take 0 parameters, got 1", "nil",
                    "the statements take more parameters than the 1 given", "nil",
                    "parameter 1: a table cannot be a query parameter", "2"}));
}

// Opening a file in a directory that does not exist still returns true; the failure appears at the
// first query, as nil and a message. Errors in the SQL text and missing tables take the same
// route.
TEST_F(SqliteModuleTest, OpenIsLazyAndFailuresAreResults) {
  EXPECT_EQ(Eval(R"(
    local db = sqlite3.new()
    local opened = db:open(PATH .. '.missing/x.db', {mode = 'rw'})
    local rows, err = db:query('SELECT 1')
    local good = sqlite3.new()
    assert(good:open(PATH, {mode = 'rwc'}))
    local r2, e2 = good:query('SELEC 1')
    local r3, e3 = good:query('SELECT * FROM missing')
    return opened, rows, err, r2, e2, r3, e3
  )"),
            Values({"true", "nil", "unable to open database file", "nil", "near \"SELEC\": syntax error",
                    "nil", "no such table: missing"}));
  // With a handle present, an empty query is a misuse and raises.
  EXPECT_THAT(Run("local db = sqlite3.new() assert(db:open(PATH, {mode = 'rwc'})) db:query('')"),
              HasSubstr("bad argument #1 to 'query' (query string required)"));
}

// The read-only client must fail on its insert although another client may write to the same file.
// BEGIN IMMEDIATE then takes the write lock at once, without waiting for a first write, so the
// insert by the third client meets it for certain. After the COMMIT the same insert works on that
// same client, and gives an empty table because an INSERT returns no rows.
TEST_F(SqliteModuleTest, OptionsReachTheFile) {
  EXPECT_EQ(Eval(R"(
    local w = sqlite3.new()
    assert(w:open(PATH, {mode = 'rwc'}))
    assert(w:query('CREATE TABLE t (v)'))
    local r = sqlite3.new()
    assert(r:open(PATH, {mode = 'ro'}))
    local rows, err = r:query('INSERT INTO t VALUES (1)')
    -- A busy writer: with a timeout of 1 ms the second writer gives up.
    assert(w:query('BEGIN IMMEDIATE'))
    local other = sqlite3.new()
    other:set_timeout(1)
    assert(other:open(PATH, {mode = 'rw'}))
    local locked, lockErr = other:query('INSERT INTO t VALUES (2)')
    assert(w:query('COMMIT'))
    return rows, err, locked, lockErr, #assert(other:query('INSERT INTO t VALUES (3)'))
  )"),
            Values({"nil", "attempt to write a readonly database", "nil", "database is locked", "0"}));
}

// A path names a file whatever it holds: "?mode=memory" in it opens no
// database in memory, "#" and "%" are part of the name.
TEST_F(SqliteModuleTest, ThePathCannotSetOptions) {
  // Read as a URI, the second name would be cut at "#" and its "%41" decoded to "A". Both names
  // therefore have to be escaped on the way to SQLite.
  for (const std::string file : {"x.db?mode=memory", "a#b%41.db"}) {
    EXPECT_EQ(Eval(R"(
      local db = sqlite3.new()
      assert(db:open(PATH, {mode = 'rwc'}))
      assert(db:query('CREATE TABLE t (v)'))
      return db:close()
    )",
                   file),
              Values({"true"}))
        << file;
    // The file system is asked for the literal name. A database in memory, or one under a decoded
    // name, would have passed the script above just as well.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / file)) << file;
  }
}

// The query for the note column succeeds, so a DATETIME column in the table does no harm until it
// is selected. The error is raised in the script instead of returned, which is why the chunk goes
// through Run.
TEST_F(SqliteModuleTest, DateColumnsRaise) {
  std::string error = Run(R"(
    local db = sqlite3.new()
    assert(db:open(PATH, {mode = 'rwc'}))
    assert(db:query([[CREATE TABLE e (at DATETIME, note TEXT); INSERT INTO e VALUES ('2024-01-02 03:04:05', 'x')]]))
    assert(db:query('SELECT note FROM e'))
    db:query('SELECT at FROM e')
  )");
  EXPECT_THAT(error, HasSubstr("cannot convert the date and time value 2024-01-02 03:04:05 of column at"));
}

// After close, a query returns no values, as on a client that was never opened. The same client
// can be opened again, here with another mode, and finds the row written before. A second close in
// a row is still a success.
TEST_F(SqliteModuleTest, CloseAndReopen) {
  EXPECT_EQ(Eval(R"(
    local db = sqlite3.new()
    assert(db:open(PATH, {mode = 'rwc'}))
    assert(db:query('CREATE TABLE t (v); INSERT INTO t VALUES (7)'))
    local closed = db:close()
    local after = select('#', db:query('SELECT v FROM t'))
    assert(db:open(PATH, {mode = 'ro'}))
    return closed, after, db:query('SELECT v FROM t')[1].v, db:close(), db:close()
  )"),
            Values({"true", "0", "7", "true", "true"}));
}

// --- mysql ---------------------------------------------------------------------

class MysqlModuleTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here keeps the test body from running, so the tests may use
  // server_ and root_ without checking them. That covers a failure inside Exec as well, because
  // GoogleTest looks for fatal failures once SetUp has returned.
  void SetUp() override {
    if (std::string why = sql::testing::MariadbServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    Result<std::unique_ptr<sql::testing::MariadbServer>> server =
        sql::testing::MariadbServer::Start(dir_.path());
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(server).value();
    root_ = server_->Root();
    Exec(
        "CREATE TABLE hashes (id INT PRIMARY KEY, sha VARCHAR(64) NOT NULL, size BIGINT, score DOUBLE, seen "
        "DATETIME)");
    // Row 1 has a value in each column, row 2 is NULL in the last three. The tests rely on these
    // values, so change them together.
    Exec(
        "INSERT INTO hashes VALUES (1, 'aaaa', 100, 0.5, '2024-01-02 03:04:05'), (2, 'bbbb', NULL, NULL, "
        "NULL)");
  }

  // An ASSERT leaves just the function it stands in, which must return void. A failure here is
  // recorded, but a test that calls Exec carries on with its next line.
  void Exec(const std::string& sql) {
    sql::ResultSet ignored;
    Error err = root_->Query(sql, {}, ignored);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }

  // `chunk` with DSN (the test user's data source name) and PORT bound.
  std::string Prelude() const {
    // PORT is pasted as a bare number, so scripts can put it into an options table or join it to a
    // string. These locals belong to one chunk; what a later Eval needs has to be a global.
    return "local mysql = require('mysql') local DSN = '" + server_->Dsn() +
           "' local PORT = " + std::to_string(server_->Port()) + "\n";
  }
  Values Eval(const std::string& chunk) { return lua_.Eval(Prelude() + chunk); }
  std::string Run(const std::string& chunk) { return lua_.Run(Prelude() + chunk); }

  // The test user's connections on the server, once that number is
  // `expected` (the server ends a closed connection's thread a moment after
  // the client has gone) or after a few seconds of waiting.
  int ServerConnections(int expected) {
    // The value -1 differs from any real count, so the loop asks at least once, provided the
    // caller expects zero or more. With 500 rounds and 10 ms between them, the pauses add up to
    // about 5 seconds. The last count seen is returned even when it is wrong, so that the caller's
    // comparison can show it.
    int count = -1;
    for (int i = 0; i < 500 && count != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sql::ResultSet rs;
      Error err =
          root_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'app'", {}, rs);
      EXPECT_FALSE(err) << err.Message();
      // An answer of any other shape counts as -1, which leads to another try rather than a false
      // match.
      count = rs.RowCount() == 1 ? std::stoi(std::string(rs.Bytes(rs.At(0, 0)))) : -1;
    }
    return count;
  }

  // The order of these members matters, since they are destroyed from the last to the first: the
  // Lua state with its clients, then root_, then the server, and the directory it was started in
  // at the end.
  validator::testing::TempDir dir_;
  std::unique_ptr<sql::testing::MariadbServer> server_;
  std::unique_ptr<sql::MysqlDatabase> root_;
  ScriptFixture lua_;
};

// The same row is read twice, with a bound parameter and with the value in the text. With a
// parameter the numeric columns arrive as Lua numbers; without one they arrive as strings. The
// printed values are equal either way, so it is the type() results that tell the two apart.
TEST_F(MysqlModuleTest, ParametersGiveTypedValuesTheTextProtocolStrings) {
  EXPECT_EQ(Eval(R"(
    local db = mysql.new()
    assert(db:connect(DSN))
    local typed = assert(db:query('SELECT id, sha, size, score FROM hashes WHERE id = ?', 1))[1]
    local text = assert(db:query('SELECT id, sha, size, score FROM hashes WHERE id = 1'))[1]
    return type(typed.id), typed.id, typed.sha, type(typed.size), typed.score,
           type(text.id), text.id, text.sha, type(text.size), text.score
  )"),
            Values({"number", "1", "aaaa", "number", "0.5", "string", "1", "aaaa", "string", "0.5"}));
}

// Row 2 is NULL in size, score and seen, so walking over its keys finds just id and sha. The name
// c'c goes in as a parameter and comes back whole, quote included. For repeated names the last
// column wins, as in the sqlite3 module, and a bound true returns as 1.
TEST_F(MysqlModuleTest, NullsEmptyResultsAndDuplicateNames) {
  EXPECT_EQ(Eval(R"(
    local db = mysql.new()
    assert(db:connect(DSN))
    local row = assert(db:query('SELECT * FROM hashes WHERE id = ?', 2))[1]
    local keys = {}
    for k in pairs(row) do keys[#keys + 1] = k end
    table.sort(keys)
    local none = assert(db:query('SELECT * FROM hashes WHERE id > ?', 5))
    local inserted = assert(db:query('INSERT INTO hashes (id, sha) VALUES (?, ?)', 3, "c'c"))
    local dup = db:query('SELECT 1 AS a, NULL AS a, 2 AS b, 3 AS b')[1]
    local bound = db:query('SELECT ? AS t, ? AS n, ? AS f, ? AS b', 'x', nil, 2.5, true)[1]
    return table.concat(keys, ','), #none, next(none), #inserted, db:query('SELECT sha FROM hashes WHERE id = 3')[1].sha,
           dup.a, dup.b, bound.t, bound.n, bound.f, bound.b
  )"),
            Values({"id,sha", "0", "nil", "0", "c'c", "nil", "3", "x", "nil", "2.5", "1"}));
}

// What goes wrong with a statement or a connection comes back as nil and a message, while misuse
// of the API raises. The query for "one" after three failures shows that the client stays usable.
// An unknown parameter in the data source name does not fail connect, but the first query.
TEST_F(MysqlModuleTest, FailuresAreResultsMisuseRaises) {
  EXPECT_EQ(Eval(R"(
    local db = mysql.new()
    assert(db:connect(DSN))
    local r1, e1 = db:query('SELEC 1')
    local r2, e2 = db:query('SELECT ?', {1, 2})
    local r3, e3 = db:query('SELECT ?, ?', 1)
    local ok = db:query('SELECT 1 AS one')[1].one
    local bad = mysql.new()
    assert(bad:connect(DSN .. '?flavour=vanilla'))
    local r4, e4 = bad:query('SELECT 1')
    return r1, e1:match('error in your SQL syntax') ~= nil, r2, e2, r3, e3, ok, r4, e4
  )"),
            Values({"nil", "true", "nil", "parameter 1: a table cannot be a query parameter", "nil",
                    "the statement takes 2 parameters, got 1", "1", "nil",
                    "invalid data source name: unknown connection parameter \"flavour\""}));
  // A function cannot be converted to a parameter at all and raises, whereas the table above is
  // converted first and then refused as a parameter, which is a result.
  EXPECT_THAT(Run("local db = mysql.new() assert(db:connect(DSN)) db:query('SELECT ?', print)"),
              HasSubstr("unknown lua type: function"));
  EXPECT_THAT(Run("local db = mysql.new() assert(db:connect(DSN)) db:query('')"),
              HasSubstr("bad argument #1 to 'query' (query string required)"));
  // With parseTime=true the column arrives as a time value, for which there is no Lua form, so
  // reading it raises.
  EXPECT_THAT(Run("local db = mysql.new() assert(db:connect(DSN .. '?parseTime=true')) "
                  "db:query('SELECT seen FROM hashes WHERE id = 1')"),
              HasSubstr("cannot convert the date and time value 2024-01-02 03:04:05 of column seen"));
  // Without parseTime the same column is plain text and reaches the script as a string.
  EXPECT_EQ(Eval("local db = mysql.new() assert(db:connect(DSN)) return db:query('SELECT seen FROM "
                 "hashes')[1].seen"),
            Values({"2024-01-02 03:04:05"}));
}

TEST_F(MysqlModuleTest, OptionsTableAndTimeout) {
  EXPECT_EQ(Eval(R"(
    local db = mysql.new()
    db:set_timeout(1500)
    assert(db:connect({user = 'app', password = 'secret', port = PORT, database = 'validator', charset = 'utf8mb4'}))
    local row = assert(db:query('SELECT DATABASE() AS d, @@character_set_client AS c, CURRENT_USER() AS u'))[1]
    local wrong = mysql.new()
    assert(wrong:connect({user = 'app', password = 'guess', port = PORT}))
    local r, e = wrong:query('SELECT 1')
    return row.d, row.c, row.u, r, e:match('Access denied') ~= nil, e:match('guess') == nil
  )"),
            Values({"validator", "utf8mb4", "app@127.0.0.1", "nil", "true", "true"}));
}

TEST_F(MysqlModuleTest, ServerDownShowsAtTheFirstQuery) {
  // The test needs a port on which nothing listens, so that the connection is refused.
  int port = modules::testing::FreePort();
  EXPECT_EQ(
      Eval("local db = mysql.new() local ok = db:connect('app:secret@tcp(127.0.0.1:" + std::to_string(port) +
           ")/validator') local rows, err = db:query('SELECT 1') "
           "return ok, rows, err:match(\"^Can't connect\") ~= nil"),
      Values({"true", "nil", "true"}));
}

// The number of connections is counted on the server, since a leaked one would not show in the
// script. The variable kept is deliberately a global: it has to outlive its chunk and be reached
// by the later ones, whereas db is a local that ends with the first.
TEST_F(MysqlModuleTest, KeepaliveCloseAndNoLeakedConnections) {
  EXPECT_EQ(Eval(R"(
    local db = mysql.new()
    assert(db:connect(DSN))
    local before = db:set_keepalive(60000, 0)
    assert(db:query('SELECT 1'))
    kept = mysql.new()
    assert(kept:connect(DSN))
    for i = 1, 5 do  -- each connect replaces (and closes) the handle before
      assert(kept:connect(DSN))
      assert(kept:query('SELECT ?', i))
    end
    return before
  )"),
            Values({"true"}));
  // The client kept connected six times and ran a query after each of the last five, so a handle
  // that was replaced without being closed would push this count above 1.
  EXPECT_EQ(ServerConnections(1), 1);  // none kept by db, one by kept
  EXPECT_EQ(Eval("return kept:close(), select('#', kept:query('SELECT 1')), kept:close()"),
            Values({"true", "0", "true"}));
  EXPECT_EQ(ServerConnections(0), 0);

  // A collected client closes its connections.
  EXPECT_EQ(Eval("kept = mysql.new() assert(kept:connect(DSN)) return #assert(kept:query('SELECT 1'))"),
            Values({"1"}));
  // Waiting for the one connection first makes the zero below meaningful: something was there for
  // the collector to close.
  EXPECT_EQ(ServerConnections(1), 1);
  // Clearing the global removes the last reference. In Lua a full collection calls the finalizer
  // of an unreachable userdata, and its memory goes in a later cycle, hence two calls.
  EXPECT_EQ(Eval("kept = nil collectgarbage() collectgarbage() return true"), Values({"true"}));
  EXPECT_EQ(ServerConnections(0), 0);
}

TEST_F(MysqlModuleTest, ConnectKnowsTheSqliteDriver) {
  std::string path = dir_ / "via-connect.db";
  EXPECT_EQ(
      Eval("local db = mysql.new() db:set_timeout(2000) assert(db:connect('sqlite3://" + path +
           "')) assert(db:query('CREATE TABLE t (v)')) assert(db:query('INSERT INTO t VALUES (?)', 42)) "
           "return db:query('SELECT v FROM t')[1].v, db:set_keepalive(1, 1)"),
      Values({"42", "true"}));
  // Parameters of the name are open's options, not part of the file name.
  EXPECT_EQ(Eval("local db = mysql.new() assert(db:connect('sqlite3://" + path +
                 "?mode=ro')) local rows, err = db:query('INSERT INTO t VALUES (1)') "
                 "return rows, err, db:query('SELECT COUNT(*) AS n FROM t')[1].n"),
            Values({"nil", "attempt to write a readonly database", "1"}));
  // Had the parameter been taken as part of the name, a file of this name could exist now.
  EXPECT_FALSE(std::filesystem::exists(path + "?mode=ro"));
}

// A login without a user name would be the daemon's own account.
TEST_F(MysqlModuleTest, NoUserNameNoLogin) {
  // This nameless account lets the server accept a login without a user name. Without it the
  // server would turn such a login away itself, and the test could not show that the refusal comes
  // from the client side.
  Exec("CREATE USER ''@'127.0.0.1' IDENTIFIED BY 'secret'");
  // Three ways to leave out the user: a table without the field, a name with a password but an
  // empty user, and a name with no login part at all.
  for (std::string options :
       {"{password = 'secret', port = PORT}", "':secret@tcp(127.0.0.1:' .. PORT .. ')/'",
        "'tcp(127.0.0.1:' .. PORT .. ')/'"}) {
    EXPECT_EQ(Eval("local db = mysql.new() assert(db:connect(" + options +
                   ")) return db:query('SELECT CURRENT_USER() AS u')"),
              Values({"nil", sql::kNoUser}))
        << options;
  }
}

// A server that accepts and never greets fails the query in about the time
// the script set, whichever way it was set.
TEST_F(MysqlModuleTest, TimeLimitsBoundTheHandshake) {
  // The peer holds each connection until the client goes away, so the wait can end by the client's
  // own limit alone.
  modules::testing::LoopbackPeer silent([](modules::testing::PeerConnection& c) { c.WaitForClose(); });
  // The Lua string is left open on purpose: each case below adds its parameters, if any, and then
  // the closing quote.
  std::string address = "'app:secret@tcp(127.0.0.1:" + silent.Port() + ")/validator";
  // set_timeout counts in milliseconds, so 1000 is the same limit as the 1s in the names. Each of
  // the three timeout parameters has to be enough by itself, since the greeting is awaited before
  // any query is sent.
  for (std::string connect :
       {"db:set_timeout(1000) db:connect(" + address + "')",
        "db:set_timeout(1000) db:connect({user = 'app', port = " + silent.Port() + "})",
        "db:connect(" + address + "?readTimeout=1s')", "db:connect(" + address + "?writeTimeout=1s')",
        "db:connect(" + address + "?timeout=1s')"}) {
    EXPECT_EQ(
        Eval("local db = mysql.new() " + connect +
             " local rows, err = db:query('SELECT 1') return rows, err:match('initial communication packet')"
             " ~= nil"),
        Values({"nil", "true"}))
        << connect;
  }
}

// An error after some rows fails the query on both protocols.
TEST_F(MysqlModuleTest, ErrorsAfterSomeRowsFailTheQuery) {
  // seq_1_to_10000 is a table that MariaDB generates, with the numbers 1 to 10000. The subquery
  // gives two rows where one is allowed, but it is needed only at 9000, so 8999 good rows come
  // first. The second form has a parameter, which selects the other protocol; its condition, seq >
  // 0, excludes nothing.
  for (std::string arguments :
       {"'SELECT seq, IF(seq = 9000, (SELECT 1 UNION SELECT 2), 0) AS v FROM seq_1_to_10000'",
        "'SELECT seq, IF(seq = 9000, (SELECT 1 UNION SELECT 2), 0) AS v FROM seq_1_to_10000 "
        "WHERE seq > ?', 0"}) {
    // The rows already read must not reach the script: it gets nil and the message. The final
    // query returns its one row, so the broken result did not spoil the client.
    EXPECT_EQ(Eval("local db = mysql.new() assert(db:connect(DSN)) local rows, err = db:query(" + arguments +
                   ") return rows, err, #db:query('SELECT 1 AS one')"),
              Values({"nil", "Subquery returns more than 1 row", "1"}))
        << arguments;
  }
}

}  // namespace
}  // namespace validator::modules
