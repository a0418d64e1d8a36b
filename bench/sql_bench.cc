// Rows per second of a 10,000-row SELECT through the script modules' query
// (rows into Lua tables), beside the same query through the client library
// alone (every value read, nothing kept) and through LuaSQL, the binding a
// Lua user would otherwise pick (Debian's lua-sql-mysql and lua-sql-sqlite3,
// loaded into the same kind of Lua state; rows fetched into tables keyed by
// column name): MySQL over a private MariaDB server with the text protocol
// and as a prepared statement, and SQLite. LuaSQL has no query parameters:
// its prepared row runs the query with the value in the text.
//   build/bench/sql_bench   (ratios: the module's rows/s over the library's
//                            and over LuaSQL's)

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lua/lua_state.h"
#include "modules/module_registry.h"
#include "modules/sql/testing/mariadb_server.h"
#include "util/testing/temp_dir.h"

namespace {

using validator::Error;
using validator::modules::sql::MysqlDatabase;
using validator::modules::sql::ResultSet;
using validator::modules::sql::testing::MariadbServer;

// The number is also written into both fill statements in Data (seq_1_to_10000 and n < 10000), so
// the three must change together. The SQL benchmarks compare their row count with kRows and end
// the run on a mismatch.
constexpr int kRows = 10000;
constexpr const char* kSelect = "SELECT id, sha, size, name, score FROM files";
// Ids start at 1, so binding 0 selects the whole table, and the prepared runs return as many rows
// as kSelect does.
constexpr const char* kSelectAbove = "SELECT id, sha, size, name, score FROM files WHERE id > ?";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sql_bench: %s\n", what.c_str());
  // std::exit rather than abort, so that a TheData() already built is still destroyed on the way
  // out.
  std::exit(1);
}

// One MariaDB server and one SQLite file with the same 10,000 rows, for the
// whole run.
struct Data {
  // Declared before server so that it is destroyed after it: the server was started on this
  // directory's path.
  validator::testing::TempDir dir;
  std::unique_ptr<MariadbServer> server;
  std::string sqlitePath;

  Data() {
    auto started = MariadbServer::Start(dir.path());
    if (!started.ok()) Fail(started.error().Message());
    server = std::move(started).value();
    ResultSet ignored;
    auto root = server->Root();
    // Run one at a time and in order, since the insert needs the table. The rows come from
    // MariaDB's sequence table: seq 7 gives size 7000, name 'file-7.bin' and score 1.
    for (const char* sql :
         {"CREATE TABLE files (id INT PRIMARY KEY, sha CHAR(64), size BIGINT, name VARCHAR(64), score "
          "DOUBLE)",
          "INSERT INTO files SELECT seq, SHA2(seq, 256), seq * 1000, CONCAT('file-', seq, '.bin'), seq / 7 "
          "FROM seq_1_to_10000"}) {
      if (Error err = root->Query(sql, {}, ignored)) Fail(err.Message());
    }
    sqlitePath = dir / "files.db";
    sqlite3* db = nullptr;
    sqlite3_open(sqlitePath.c_str(), &db);
    char* message = nullptr;
    // Gives the same ids, sizes and names as the MariaDB table, but random digests of the same
    // width: 32 bytes become 64 hex digits. The recursion stops at 10000, because 9999 is the last
    // n that passes the test and adds a row. The divisor is 7.0 because SQLite divides two
    // integers as integers, which would make 10 / 7 a 1.
    if (sqlite3_exec(
            db,
            "CREATE TABLE files (id INTEGER PRIMARY KEY, sha TEXT, size INTEGER, name TEXT, score REAL);"
            "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 10000) "
            "INSERT INTO files SELECT n, lower(hex(randomblob(32))), n * 1000, 'file-' || n || '.bin', "
            "n / 7.0 FROM s",
            nullptr, nullptr, &message) != SQLITE_OK) {
      Fail(message);
    }
    // Closed before the path is handed out, so the benchmarks open a finished file on connections
    // of their own.
    sqlite3_close(db);
  }
};

// Built on the first call and shared from then on. The callers reach it before their timed loops,
// so starting the server and filling the tables is not measured; BM_LuaTablesAlone never calls it
// and needs no server.
Data& TheData() {
  static Data data;
  return data;
}

void CountRows(benchmark::State& state) {
  // Call it after the timed loop, when iterations() is the full count. kIsRate divides by the
  // elapsed time: 50 iterations in 0.5 s are 500,000 rows, or 1,000,000 rows/s.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// --- through the script modules ---------------------------------------------

int Setup(lua_State* L) {
  // Shaped as a Lua C function because RunLua hands it to ProtectedRun, which reports failure as
  // an Error. Returning 0 tells Lua that there are no results.
  validator::modules::RegisterModules(L);
  return 0;
}

// A state with the module set, the client `db` made by `connect` and the
// function `run` that queries.
void RunLua(benchmark::State& state, const std::string& connect, const std::string& query) {
  // The library may call a benchmark several times with growing iteration counts; each call gets a
  // fresh state and connection, made outside the timed loop.
  auto made = validator::lua::LuaState::New();
  if (!made.ok()) Fail(made.error().Message());
  lua_State* L = made->get();
  if (Error err = validator::lua::ProtectedRun(L, &Setup, nullptr)) Fail(err.Message());
  // `query` is pasted in as an expression, so it can use the globals that `connect` set (db, or
  // conn and all). For the SQLite module the line reads: function run() local rows =
  // assert(db:query('SELECT ...')) if #rows ~= 10000 then error(...) end end. The assert turns a
  // nil result into a Lua error, which the pcall below reports.
  std::string chunk = connect + "\nfunction run() local rows = assert(" + query +
                      ") if #rows ~= " + std::to_string(kRows) + " then error('rows: ' .. #rows) end end";
  if (Error err = validator::lua::RunChunk(L, chunk, "=bench")) Fail(err.Message());
  for (auto _ : state) {
    // Looked up again each time because lua_pcall pops the function; with no arguments and no
    // results the stack ends each iteration as it began.
    lua_getfield(L, LUA_GLOBALSINDEX, "run");
    if (lua_pcall(L, 0, 0, 0) != 0) Fail(lua_tostring(L, -1));
  }
  CountRows(state);
}

std::string MysqlConnect() {
  // The DSN lands inside a single-quoted Lua string, so it must hold no quote or backslash. The
  // SQL texts pasted in below are under the same rule.
  return "db = require('mysql').new() assert(db:connect('" + TheData().server->Dsn() + "'))";
}

void BM_MysqlModuleText(benchmark::State& state) {
  RunLua(state, MysqlConnect(), std::string("db:query('") + kSelect + "')");
}
void BM_MysqlModulePrepared(benchmark::State& state) {
  // The trailing 0 is the value for the query's placeholder.
  RunLua(state, MysqlConnect(), std::string("db:query('") + kSelectAbove + "', 0)");
}
void BM_SqliteModule(benchmark::State& state) {
  RunLua(state,
         "db = require('sqlite3').new() assert(db:open('" + TheData().sqlitePath + "', {mode = 'ro'}))",
         std::string("db:query('") + kSelect + "')");
}

// --- through LuaSQL ------------------------------------------------------------

// The chunk that opens `conn` with LuaSQL's `driver` and `open` (a call on the
// environment), and defines all(cursor), which fetches every row.
std::string LuasqlConnect(const std::string& driver, const std::string& open) {
  // Each fetch is given a new table. With one table reused, all entries of `rows` would be the
  // same table holding the last values fetched. The 'a' asks for keys by column name, to match the
  // shape the other Lua runs build.
  return "local ok, luasql = pcall(require, 'luasql." + driver +
         "') if not ok then error('LuaSQL is not installed (scripts/install-deps installs it)') end "
         "conn = assert(luasql." +
         driver + "():" + open +
         ")\n"
         "function all(cursor)\n"
         "  local rows, row = {}, cursor:fetch({}, 'a')\n"
         "  while row do rows[#rows + 1] = row row = cursor:fetch({}, 'a') end\n"
         "  cursor:close()\n"
         "  return rows\n"
         "end";
}

std::string LuasqlMysqlConnect() {
  return LuasqlConnect("mysql", std::string("connect('") + MariadbServer::kDatabase + "', '" +
                                    MariadbServer::kUser + "', '" + MariadbServer::kPassword +
                                    "', '127.0.0.1', " + std::to_string(TheData().server->Port()) + ")");
}

void BM_MysqlLuasqlText(benchmark::State& state) {
  RunLua(state, LuasqlMysqlConnect(), std::string("all(conn:execute('") + kSelect + "'))");
}
void BM_MysqlLuasqlPrepared(benchmark::State& state) {
  std::string spliced = kSelectAbove;
  // Turns "WHERE id > ?" into "WHERE id > 0", the same condition the other prepared runs bind.
  spliced.replace(spliced.find('?'), 1, "0");
  RunLua(state, LuasqlMysqlConnect(), "all(conn:execute('" + spliced + "'))");
}
void BM_SqliteLuasql(benchmark::State& state) {
  RunLua(state, LuasqlConnect("sqlite3", "connect('" + TheData().sqlitePath + "')"),
         std::string("all(conn:execute('") + kSelect + "'))");
}

// --- through the client libraries alone --------------------------------------

MYSQL* MysqlConnection() {
  // The caller owns the connection and closes it with mysql_close. It uses TCP to the same address
  // and port as LuasqlMysqlConnect, so the two are compared over the same transport.
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(m, "127.0.0.1", MariadbServer::kUser, MariadbServer::kPassword,
                         MariadbServer::kDatabase, TheData().server->Port(), nullptr, 0) == nullptr) {
    Fail(mysql_error(m));
  }
  return m;
}

void BM_MysqlLibraryText(benchmark::State& state) {
  MYSQL* m = MysqlConnection();
  for (auto _ : state) {
    if (mysql_query(m, kSelect) != 0) Fail(mysql_error(m));
    // Rows are streamed from the server instead of being stored first. The loop must therefore
    // read to the end before the next query can use this connection.
    MYSQL_RES* result = mysql_use_result(m);
    unsigned columns = mysql_num_fields(result);
    std::size_t bytes = 0;
    int rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      unsigned long* lengths = mysql_fetch_lengths(result);
      // The lengths belong to the row just fetched. An SQL NULL arrives as a null pointer and
      // counts as no bytes.
      for (unsigned c = 0; c < columns; ++c) bytes += row[c] != nullptr ? lengths[c] : 0;
      ++rows;
    }
    mysql_free_result(result);
    // mysql_fetch_row returns null both at the end and on an error, so the count is what tells a
    // full result from one cut short.
    if (rows != kRows) Fail("rows: " + std::to_string(rows));
    benchmark::DoNotOptimize(bytes);
  }
  CountRows(state);
  mysql_close(m);
}

void BM_MysqlLibraryPrepared(benchmark::State& state) {
  MYSQL* m = MysqlConnection();
  for (auto _ : state) {
    // Prepared, run and closed each time, as the module does.
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    if (mysql_stmt_prepare(stmt, kSelectAbove, std::strlen(kSelectAbove)) != 0) Fail(mysql_stmt_error(stmt));
    long long above = 0;
    MYSQL_BIND parameter{};
    parameter.buffer_type = MYSQL_TYPE_LONGLONG;
    // The binding keeps only the address; the value is read at execute, so `above` has to live
    // until then.
    parameter.buffer = &above;
    mysql_stmt_bind_param(stmt, &parameter);
    if (mysql_stmt_execute(stmt) != 0) Fail(mysql_stmt_error(stmt));
    long long id = 0, size = 0;
    double score = 0;
    char sha[65], name[65];
    unsigned long shaLength = 0, nameLength = 0;
    my_bool nulls[5] = {};
    MYSQL_BIND results[5] = {};
    // The indexes follow the column order of kSelectAbove. The parameter `size` hides the column
    // variable of that name inside the lambda only; the calls below still pass the address of the
    // outer one.
    auto bind = [&](int i, enum_field_types type, void* buffer, unsigned long size, unsigned long* length) {
      results[i].buffer_type = type;
      results[i].buffer = buffer;
      results[i].buffer_length = size;
      results[i].length = length;
      results[i].is_null = &nulls[i];
    };
    // Numeric types have a fixed width, so they need neither a buffer length nor a place for the
    // actual length.
    bind(0, MYSQL_TYPE_LONGLONG, &id, 0, nullptr);
    bind(1, MYSQL_TYPE_STRING, sha, sizeof sha, &shaLength);
    bind(2, MYSQL_TYPE_LONGLONG, &size, 0, nullptr);
    bind(3, MYSQL_TYPE_STRING, name, sizeof name, &nameLength);
    bind(4, MYSQL_TYPE_DOUBLE, &score, 0, nullptr);
    mysql_stmt_bind_result(stmt, results);
    int rows = 0;
    std::size_t bytes = 0;
    // Each fetch writes the row into the bound variables. Any nonzero result ends the loop, be it
    // the end of data, an error or a truncated value, and the row count then shows whether it came
    // too soon. Row 7 adds 64 + 10 = 74 bytes.
    while (mysql_stmt_fetch(stmt) == 0) {
      bytes += shaLength + nameLength;
      ++rows;
    }
    mysql_stmt_close(stmt);
    if (rows != kRows) Fail("rows: " + std::to_string(rows));
    benchmark::DoNotOptimize(bytes);
  }
  CountRows(state);
  mysql_close(m);
}

void BM_SqliteLibrary(benchmark::State& state) {
  sqlite3* db = nullptr;
  // Read-only, like the module's mode = 'ro'; without the create flag a missing file is an error
  // rather than a new empty database.
  if (sqlite3_open_v2(TheData().sqlitePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Fail("open " + TheData().sqlitePath);
  }
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    int rows = 0;
    std::size_t bytes = 0;
    double sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += static_cast<double>(sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 2)) +
             sqlite3_column_double(stmt, 4);
      // Text is asked for before its byte count: the first call settles the value's text form, and
      // sqlite3_column_bytes then gives the length of that form.
      sqlite3_column_text(stmt, 1);
      sqlite3_column_text(stmt, 3);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1) + sqlite3_column_bytes(stmt, 3));
      ++rows;
    }
    sqlite3_finalize(stmt);
    if (rows != kRows) Fail("rows: " + std::to_string(rows));
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
  }
  CountRows(state);
  sqlite3_close(db);
}

// The ceiling of any binding that returns rows as Lua tables: the same
// 10,000 rows (two strings and three numbers each) made into tables keyed by
// column name from values already in memory, names interned once.
void BM_LuaTablesAlone(benchmark::State& state) {
  auto made = validator::lua::LuaState::New();
  if (!made.ok()) Fail(made.error().Message());
  lua_State* L = made->get();
  std::vector<std::string> shas, names;
  for (int i = 1; i <= kRows; ++i) {
    char sha[65];
    // The product wraps at 32 bits, and as the multiplier is odd, no two rows get the same number.
    // Each digest is thus a separate 64-digit Lua string.
    std::snprintf(sha, sizeof sha, "%064x", i * 2654435761u);
    shas.emplace_back(sha);
    names.push_back("file-" + std::to_string(i) + ".bin");
  }
  const char* columns[] = {"id", "sha", "size", "name", "score"};
  for (auto _ : state) {
    // Stack from here on: the result at 1, the five column names at 2 to 6, and the current row at
    // 7.
    lua_createtable(L, kRows, 0);
    for (const char* column : columns) lua_pushstring(L, column);
    for (int i = 0; i < kRows; ++i) {
      lua_createtable(L, 0, 5);
      // With the row on top, -6 is slot 2, "id". The later copies use -5 to -2 for the other names
      // in turn. Each rawset pops its key and value, so the row is back on top before the next
      // copy.
      lua_pushvalue(L, -6);
      lua_pushnumber(L, i + 1);
      lua_rawset(L, -3);
      lua_pushvalue(L, -5);
      lua_pushlstring(L, shas[i].data(), shas[i].size());
      lua_rawset(L, -3);
      lua_pushvalue(L, -4);
      lua_pushnumber(L, (i + 1) * 1000.0);
      lua_rawset(L, -3);
      lua_pushvalue(L, -3);
      lua_pushlstring(L, names[i].data(), names[i].size());
      lua_rawset(L, -3);
      lua_pushvalue(L, -2);
      lua_pushnumber(L, (i + 1) / 7.0);
      lua_rawset(L, -3);
      // Stores the row in slot 1 and pops it, which leaves the names on top for the next row. Lua
      // arrays start at 1, hence i + 1.
      lua_rawseti(L, -7, i + 1);
    }
    lua_settop(L, 0);
  }
  CountRows(state);
}

// Real time, because the MariaDB server works in another process whose time this process's CPU
// clock would miss. It is also the time the rows/s counter is divided by.
BENCHMARK(BM_MysqlModuleText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlLibraryText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlLuasqlText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlModulePrepared)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlLibraryPrepared)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlLuasqlPrepared)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteModule)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteLuasql)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuaTablesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
