#include "script/script_system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lua/lua_state.h"
#include "script/lua_worker.h"

namespace validator::script {
namespace {

constexpr char kChildrenKey[] = "validator.children";
constexpr char kHandlesKey[] = "validator.handles";  // handle -> true, weak keys

// The functions below are plain lua_CFunctions that raise Lua errors: their
// frames hold only trivially destructible objects.

ScriptChildren* ChildrenOf(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kChildrenKey);
  auto* children = static_cast<ScriptChildren*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return children;
}

void Track(lua_State* L, int index) {
  lua_getfield(L, LUA_REGISTRYINDEX, kHandlesKey);
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, index);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
}

// nil, "<what>: <text>" (or the text alone), errno: how the io library fails.
int PushFailure(lua_State* L, const char* what, int err) {
  char buffer[256];
  const char* text = ::strerror_r(err, buffer, sizeof(buffer));
  lua_pushnil(L);
  if (what != nullptr) {
    lua_pushfstring(L, "%s: %s", what, text);
  } else {
    lua_pushstring(L, text);
  }
  lua_pushinteger(L, err);
  return 3;
}

// Lua: os.execute([command]) -> wait status, as system() gives it.
int Execute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushinteger(L, 1);  // a shell is there
    return 1;
  }
  const int status = ChildrenOf(L)->Execute(command);
  ScriptInterrupter::RaiseIfDue(L);  // the command was ended for the time limit or the stop
  lua_pushinteger(L, status);
  return 1;
}

// The __close of io.popen's handles, called by the io library (f:close(),
// io.close, the collector) with the handle at index 1.
int ClosePipe(lua_State* L) {
  auto* handle = static_cast<std::FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  std::FILE* stream = *handle;
  *handle = nullptr;
  ScriptChildren* children = ChildrenOf(L);
  const int status = children != nullptr ? children->Close(stream) : (std::fclose(stream) == 0 ? 0 : -1);
  if (status == -1) return PushFailure(L, nullptr, errno);
  lua_pushboolean(L, 1);
  return 1;
}

// Lua: io.popen(command [, mode]) -> handle | nil, message, errno. The
// handle's environment is this function's, whose __close is ClosePipe.
int Popen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  if ((mode[0] != 'r' && mode[0] != 'w') || (mode[1] != '\0' && std::strcmp(mode + 1, "e") != 0)) {
    return luaL_argerror(L, 2, "invalid mode (\"r\" or \"w\" expected)");
  }
  auto* handle = static_cast<std::FILE**>(lua_newuserdata(L, sizeof(std::FILE*)));
  *handle = nullptr;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  std::FILE* stream = ChildrenOf(L)->Open(command, mode[0] == 'w');
  if (stream == nullptr) return PushFailure(L, command, errno);
  *handle = stream;
  Track(L, lua_gettop(L));
  return 1;
}

// io.open and io.tmpfile as they were (upvalue 1), with the handle tracked.
int TrackedOpen(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  if (lua_type(L, 1) == LUA_TUSERDATA) Track(L, 1);
  return lua_gettop(L);
}

void WrapOpen(lua_State* L, int io, const char* name) {
  lua_getfield(L, io, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, &TrackedOpen, 1);
  lua_setfield(L, io, name);
}

struct Sweep {
  bool collect;
  int closed = 0;
};

// Open tracked handles; closed ones leave the table.
int CountOpen(lua_State* L, int handles) {
  int open = 0;
  lua_pushnil(L);
  while (lua_next(L, handles) != 0) {
    lua_pop(L, 1);
    auto* handle = static_cast<std::FILE**>(lua_touserdata(L, -1));
    if (handle != nullptr && *handle != nullptr) {
      ++open;
    } else {
      lua_pushvalue(L, -1);
      lua_pushnil(L);
      lua_rawset(L, handles);  // clearing a present key is allowed during lua_next
    }
  }
  return open;
}

int SweepHandles(lua_State* L) {
  auto* sweep = static_cast<Sweep*>(lua_touserdata(L, 1));
  lua_getfield(L, LUA_REGISTRYINDEX, kHandlesKey);
  if (!lua_istable(L, -1)) return 0;
  const int handles = lua_gettop(L);
  const int before = CountOpen(L, handles);
  if (before <= kKeptHandles && !sweep->collect) return 0;
  lua_gc(L, LUA_GCCOLLECT, 0);
  sweep->closed = before - CountOpen(L, handles);
  return 0;
}

}  // namespace

void InstallScriptSystem(lua_State* L, ScriptChildren* children) {
  lua_pushlightuserdata(L, children);
  lua_setfield(L, LUA_REGISTRYINDEX, kChildrenKey);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, kHandlesKey);

  lua_getfield(L, LUA_GLOBALSINDEX, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, &Execute);
    lua_setfield(L, -2, "execute");
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "io");
  if (lua_istable(L, -1)) {
    const int io = lua_gettop(L);
    WrapOpen(L, io, "open");
    WrapOpen(L, io, "tmpfile");
    lua_pushcfunction(L, &Popen);
    lua_newtable(L);
    lua_pushcfunction(L, &ClosePipe);
    lua_setfield(L, -2, "__close");
    lua_setfenv(L, -2);
    lua_setfield(L, io, "popen");
  }
  lua_pop(L, 1);
}

Result<int> CollectLeftHandles(lua_State* L, bool collect) {
  Sweep sweep{collect};
  if (Error err = lua::ProtectedRun(L, &SweepHandles, &sweep)) return err;
  return sweep.closed;
}

}  // namespace validator::script
