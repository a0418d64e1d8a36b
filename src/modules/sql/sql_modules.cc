// The script modules "mysql" and "sqlite3": client objects that hold one
// database handle each and turn query results into Lua tables.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <lua.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lua/lua_glue.h"
#include "lua/userdata.h"
#include "modules/modules.h"
#include "modules/sql/data_source.h"
#include "modules/sql/database.h"
#include "modules/sql/value.h"
#include "metrics/work_board.h"

namespace validator::modules {
namespace {

using lua::NativeError;
using sql::Value;

// A script's database client. Not thread-safe: it belongs to the Lua state
// that made it and is used by that worker's thread alone.
struct SqlClient {
  std::unique_ptr<sql::Database> db;     // none after new and after close
  std::chrono::milliseconds timeout{0};  // applied when a handle is made

  // Scratch of the methods, kept here rather than in their frames so that a
  // Lua error raised while results are pushed unwinds no C++ object.
  std::vector<Value> parameters;
  sql::ResultSet rows;
  std::string message;

  // Closes and forgets the handle; Error: the driver's. Idempotent.
  Error CloseHandle() {
    if (!db) return {};
    Error err = db->Close();
    db.reset();
    return err;
  }
  // What the script's close and the collector run.
  void Close() { CloseHandle(); }

  // A new handle in place of the current one. The old one is closed: the
  // script can no longer reach it, and its pooled connections would
  // otherwise stay open for the worker's life.
  void Replace(std::unique_ptr<sql::Database> next) {
    CloseHandle();
    db = std::move(next);
  }
};

struct MysqlClient : SqlClient {
  static constexpr const char* kClassName = "mysql{client}";
};

struct SqliteClient : SqlClient {
  static constexpr const char* kClassName = "sqlite3{client}";
};

// The client that a method is called on.
template <class Client>
Client* CheckClient(lua_State* L, NativeError& err) {
  if (Client* client = lua::Test<Client>(L, 1)) return client;
  if (lua_type(L, 1) == LUA_TUSERDATA) {
    err.Argument(1, "client expected");
  } else {
    err.TypeMismatch(L, 1, "userdata");
  }
  return nullptr;
}

// A string or number argument as text; anything else is empty.
std::string_view TextArgument(lua_State* L, int index, lua::LuaText& text) {
  int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return {};
  lua::TextOf(L, index, text);
  return text.view;
}

// A number or numeric text argument, truncated; anything else is 0.
int64_t IntegerArgument(lua_State* L, int index) { return lua::TruncateToInt64(lua_tonumber(L, index)); }

// --- Lua values to database values ------------------------------------------

constexpr int kMaxDepth = 100;
constexpr int64_t kMaxListLength = int64_t{1} << 24;

// Makes room on the stack for converting nested tables (two slots a level),
// so that the conversion itself never grows the stack: growing may raise,
// and it runs while C++ objects are alive. Call before any such object.
bool ReserveConversionStack(lua_State* L, NativeError& err) {
  if (lua_checkstack(L, 2 * kMaxDepth + 8)) return true;
  err.Message("stack overflow");
  return false;
}

bool IsIntegral(lua_Number n) {
  return std::isfinite(n) && std::trunc(n) == n && n >= -9223372036854775808.0 && n < 9223372036854775808.0;
}

bool ToValue(lua_State* L, int index, Value& out, NativeError& err, int depth = 0);

// A table: a list when every key is an integer (as long as its largest
// positive key, missing entries null), else a map with text keys.
bool TableToValue(lua_State* L, int index, Value& out, NativeError& err, int depth) {
  if (depth >= kMaxDepth) {
    err.Message("table nested too deeply to convert");
    return false;
  }
  struct Entry {
    bool integerKey;
    int64_t integer;
    std::string text;
    Value value;
  };
  std::vector<Entry> entries;
  bool allIntegers = true;
  int64_t length = 0;
  lua_pushnil(L);                    // nil
  while (lua_next(L, index) != 0) {  // key, value
    Entry entry{};
    int keyType = lua_type(L, -2);
    if (keyType == LUA_TNUMBER && IsIntegral(lua_tonumber(L, -2))) {
      entry.integerKey = true;
      entry.integer = static_cast<int64_t>(lua_tonumber(L, -2));
      length = std::max(length, entry.integer);
    } else if (keyType == LUA_TSTRING) {
      std::size_t size = 0;
      const char* key = lua_tolstring(L, -2, &size);  // a string key: converted in place never
      entry.text.assign(key, size);
      allIntegers = false;
    } else {
      lua::LuaText text;
      lua::TextOf(L, -2, text);
      std::string message = keyType == LUA_TNUMBER
                                ? "cannot convert the table key " + std::string(text.view)
                                : std::string("cannot convert a table key of type ") + luaL_typename(L, -2);
      err.Message(message);
      lua_pop(L, 2);
      return false;
    }
    if (!ToValue(L, lua_gettop(L), entry.value, err, depth + 1)) {
      lua_pop(L, 2);
      return false;
    }
    lua_pop(L, 1);  // key
    entries.push_back(std::move(entry));
  }
  if (allIntegers) {
    if (length > kMaxListLength) {
      err.Message("table too long to convert");
      return false;
    }
    out = Value();
    out.kind = Value::Kind::kList;
    out.list.resize(static_cast<std::size_t>(length));
    for (Entry& e : entries) {
      if (e.integer >= 1) out.list[static_cast<std::size_t>(e.integer - 1)] = std::move(e.value);
    }
    return true;
  }
  out = Value();
  out.kind = Value::Kind::kMap;
  for (Entry& e : entries) {
    out.map.emplace_back(e.integerKey ? std::to_string(e.integer) : std::move(e.text), std::move(e.value));
  }
  return true;
}

bool ToValue(lua_State* L, int index, Value& out, NativeError& err, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      out = Value::Null();
      return true;
    case LUA_TBOOLEAN:
      out = Value::Bool(lua_toboolean(L, index) != 0);
      return true;
    case LUA_TNUMBER: {
      lua_Number n = lua_tonumber(L, index);
      out = IsIntegral(n) ? Value::Int(static_cast<int64_t>(n)) : Value::Double(n);
      return true;
    }
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* s = lua_tolstring(L, index, &size);
      out = Value::Text(std::string(s, size));
      return true;
    }
    case LUA_TTABLE:
      return TableToValue(L, index, out, err, depth);
    default:
      err.Message(std::string("unknown lua type: ") + luaL_typename(L, index));
      return false;
  }
}

// --- Result rows to Lua tables ---------------------------------------------

// Pushes the result table: the rows in order, each a table from column name
// to value, NULLs left out. A date or time value reports a script error.
int PushRows(lua_State* L, const sql::ResultSet& rows, NativeError& err) {
  const std::size_t columns = rows.Columns().size();
  const std::size_t count = rows.RowCount();
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(count, INT_MAX)), 0);  // result
  const int result = lua_gettop(L);
  // The names go on the stack once (when there is room), so each row only
  // copies references to them.
  const bool namesOnStack = columns < INT_MAX / 2 && lua_checkstack(L, static_cast<int>(columns) + 4);
  if (namesOnStack) {
    for (const std::string& name : rows.Columns()) lua_pushlstring(L, name.data(), name.size());
  }
  for (std::size_t r = 0; r < count; ++r) {
    lua_createtable(L, 0,
                    static_cast<int>(std::min<std::size_t>(columns, INT_MAX)));  // result, names..., row
    for (std::size_t c = 0; c < columns; ++c) {
      const sql::Cell& cell = rows.At(r, c);
      if (cell.kind == sql::CellKind::kNull || rows.Shadowed(c)) continue;
      if (cell.kind == sql::CellKind::kTime) {
        std::string_view text = rows.Bytes(cell);
        char message[256];
        std::snprintf(message, sizeof message, "cannot convert the date and time value %.*s of column %.*s",
                      static_cast<int>(std::min<std::size_t>(text.size(), 64)), text.data(),
                      static_cast<int>(std::min<std::size_t>(rows.Columns()[c].size(), 64)),
                      rows.Columns()[c].data());
        err.Message(message);
        return 0;
      }
      if (namesOnStack) {
        lua_pushvalue(L, result + 1 + static_cast<int>(c));
      } else {
        lua_pushlstring(L, rows.Columns()[c].data(), rows.Columns()[c].size());
      }
      switch (cell.kind) {
        case sql::CellKind::kInt:
          lua_pushnumber(L, static_cast<lua_Number>(cell.integer));
          break;
        case sql::CellKind::kUint:
          lua_pushnumber(L, static_cast<lua_Number>(cell.unsignedInteger));
          break;
        case sql::CellKind::kDouble:
          lua_pushnumber(L, cell.number);
          break;
        default: {
          std::string_view bytes = rows.Bytes(cell);
          lua_pushlstring(L, bytes.data(), bytes.size());
        }
      }
      lua_rawset(L, -3);  // row[name] = value
    }
    lua_rawseti(L, result, static_cast<int>(r + 1));
  }
  lua_settop(L, result);
  return 1;
}

// --- Methods of both clients -------------------------------------------------

// Lua: client:set_timeout(milliseconds)
template <class Client>
int SetTimeoutMethod(lua_State* L, NativeError& err) {
  Client* client = CheckClient<Client>(L, err);
  if (client == nullptr) return 0;
  client->timeout = std::chrono::milliseconds(IntegerArgument(L, 2));
  return 0;
}

// Lua: client:close() -> true | false, message
template <class Client>
int CloseClientMethod(lua_State* L, NativeError& err) {
  Client* client = CheckClient<Client>(L, err);
  if (client == nullptr) return 0;
  bool closed = false;
  {
    Error failure = client->CloseHandle();
    closed = !failure;
    client->message = failure.Message();
  }
  if (closed) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushboolean(L, 0);
  lua_pushlstring(L, client->message.data(), client->message.size());
  return 2;
}

// Lua: client:query(sql, ...) -> rows | nil, message | nothing without a handle.
// The further arguments are bound to the placeholders.
template <class Client>
int QueryMethod(lua_State* L, NativeError& err) {
  Client* client = CheckClient<Client>(L, err);
  if (client == nullptr || !ReserveConversionStack(L, err)) return 0;
  lua::LuaText text;
  std::string_view sql = TextArgument(L, 2, text);
  if (!client->db) return 0;
  if (sql.empty()) {
    err.Argument(2, "query string required");
    return 0;
  }
  bool ok = false;
  {
    client->parameters.clear();
    for (int i = 3, top = lua_gettop(L); i <= top; ++i) {
      if (!ToValue(L, i, client->parameters.emplace_back(), err)) return 0;
    }
    const metrics::WaitMark waiting(metrics::Wait::kSql);
    Error failure = client->db->Query(sql, client->parameters, client->rows);
    ok = !failure;
    client->message = failure.Message();
  }
  if (!ok) {
    lua_pushnil(L);
    lua_pushlstring(L, client->message.data(), client->message.size());
    return 2;
  }
  return PushRows(L, client->rows, err);
}

// Pushes true, or false and the client's message.
int PushOutcome(lua_State* L, bool ok, const std::string& message) {
  lua_pushboolean(L, ok ? 1 : 0);
  if (ok) return 1;
  lua_pushlstring(L, message.data(), message.size());
  return 2;
}

// --- mysql -------------------------------------------------------------------

// Lua: client:connect(options) -> true | false, message
int ConnectMethod(lua_State* L, NativeError& err) {
  MysqlClient* client = CheckClient<MysqlClient>(L, err);
  if (client == nullptr || !ReserveConversionStack(L, err)) return 0;
  bool ok = false;
  {
    Value options;
    if (!ToValue(L, 2, options, err)) return 0;
    std::optional<sql::DataSource> source = sql::MysqlDataSource(options, client->timeout);
    if (!source) {
      err.Argument(2, "options or connection string excepted");
      return 0;
    }
    Result<std::unique_ptr<sql::Database>> db = sql::OpenDatabase(source->driver, source->name);
    ok = db.ok();
    client->message = db.error().Message();
    client->Replace(ok ? std::move(db).value() : nullptr);
  }
  return PushOutcome(L, ok, client->message);
}

// Lua: client:set_keepalive(lifetime_ms, idle_count) -> true | false, "connect required"
int SetKeepaliveMethod(lua_State* L, NativeError& err) {
  MysqlClient* client = CheckClient<MysqlClient>(L, err);
  if (client == nullptr) return 0;
  if (!client->db) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "connect required");
    return 2;
  }
  client->db->SetMaxLifetime(std::chrono::milliseconds(IntegerArgument(L, 2)));
  int64_t idle = IntegerArgument(L, 3);
  client->db->SetMaxIdle(static_cast<int>(std::clamp<int64_t>(idle, INT_MIN, INT_MAX)));
  lua_pushboolean(L, 1);
  return 1;
}

// Lua: mysql.new() -> client
template <class Client>
int NewFunction(lua_State* L, NativeError&) {
  lua::New<Client>(L);
  return 1;
}

// Lua: mysql.escape(text) -> text with \n, \r, \Z, \", \', \\ escaped
int EscapeFunction(lua_State* L, NativeError&) {
  lua::LuaText text;
  std::string_view in = TextArgument(L, 1, text);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  for (char c : in) {
    switch (c) {
      case '\n':
        luaL_addstring(&out, "\\n");
        break;
      case '\r':
        luaL_addstring(&out, "\\r");
        break;
      case '\x1a':
        luaL_addstring(&out, "\\Z");
        break;
      case '"':
        luaL_addstring(&out, "\\\"");
        break;
      case '\'':
        luaL_addstring(&out, "\\'");
        break;
      case '\\':
        luaL_addstring(&out, "\\\\");
        break;
      default:
        luaL_addchar(&out, c);
    }
  }
  luaL_pushresult(&out);
  return 1;
}

const luaL_Reg kMysqlMethods[] = {
    {"connect", &lua::Native<&ConnectMethod>},
    {"set_timeout", &lua::Native<&SetTimeoutMethod<MysqlClient>>},
    {"set_keepalive", &lua::Native<&SetKeepaliveMethod>},
    {"close", &lua::Native<&CloseClientMethod<MysqlClient>>},
    {"query", &lua::Native<&QueryMethod<MysqlClient>>},
};

// --- sqlite3 -----------------------------------------------------------------

// Lua: client:open(path, options) -> true | false, message
int OpenMethod(lua_State* L, NativeError& err) {
  SqliteClient* client = CheckClient<SqliteClient>(L, err);
  if (client == nullptr || !ReserveConversionStack(L, err)) return 0;
  lua::LuaText text;
  std::string_view path = TextArgument(L, 2, text);
  if (path.empty()) {
    err.Argument(2, "file path string excepted");
    return 0;
  }
  bool ok = false;
  {
    Value options;
    if (!ToValue(L, 3, options, err)) return 0;
    std::optional<std::string> uri = sql::SqliteDataSource(path, options, client->timeout);
    if (!uri) {
      err.Argument(3, "options excepted");
      return 0;
    }
    Result<std::unique_ptr<sql::Database>> db = sql::OpenDatabase("sqlite3", *uri);
    ok = db.ok();
    client->message = db.error().Message();
    client->Replace(ok ? std::move(db).value() : nullptr);
  }
  return PushOutcome(L, ok, client->message);
}

const luaL_Reg kSqliteMethods[] = {
    {"open", &lua::Native<&OpenMethod>},
    {"set_timeout", &lua::Native<&SetTimeoutMethod<SqliteClient>>},
    {"close", &lua::Native<&CloseClientMethod<SqliteClient>>},
    {"query", &lua::Native<&QueryMethod<SqliteClient>>},
};

// The module table: the functions, _DEBUG and _VERSION.
void PushModule(lua_State* L, const luaL_Reg* functions, std::size_t count) {
  lua_createtable(L, 0, static_cast<int>(count) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    lua_pushcfunction(L, functions[i].func);
    lua_setfield(L, -2, functions[i].name);
  }
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "_DEBUG");
  lua_pushliteral(L, "0.0.0");
  lua_setfield(L, -2, "_VERSION");
}

}  // namespace

int OpenMysql(lua_State* L) {
  lua::DefineClass<MysqlClient>(L, kMysqlMethods);
  static const luaL_Reg functions[] = {
      {"new", &lua::Native<&NewFunction<MysqlClient>>},
      {"escape", &lua::Native<&EscapeFunction>},
  };
  PushModule(L, functions, std::size(functions));
  return 1;
}

int OpenSqlite3(lua_State* L) {
  lua::DefineClass<SqliteClient>(L, kSqliteMethods);
  static const luaL_Reg functions[] = {
      {"new", &lua::Native<&NewFunction<SqliteClient>>},
  };
  PushModule(L, functions, std::size(functions));
  return 1;
}

}  // namespace validator::modules
