// The lfs module: LuaFileSystem, linked from Debian's lua-filesystem-dev,
// with the locking and mode functions taken out.

#include <lua.hpp>

#include <initializer_list>

extern "C" {
#include <lfs.h>
}

#include "modules/modules.h"

namespace validator::modules {
namespace {

int Unimplemented(lua_State* L) { return luaL_error(L, "unimplemented function"); }

}  // namespace

// Lua: require("lfs") -> LuaFileSystem's table
int OpenLfs(lua_State* L) {
  // LuaFileSystem also publishes itself as the global "lfs"; scripts get the
  // module from require only, so the global is put back as it was.
  lua_getfield(L, LUA_GLOBALSINDEX, "lfs");  // old
  lua_pushcfunction(L, &luaopen_lfs);
  lua_call(L, 0, 1);  // old, lfs
  lua_pushvalue(L, -2);
  lua_setfield(L, LUA_GLOBALSINDEX, "lfs");
  lua_remove(L, -2);  // lfs
  for (const char* name : {"lock", "unlock", "lock_dir", "setmode"}) {
    lua_pushcfunction(L, &Unimplemented);
    lua_setfield(L, -2, name);
  }
  return 1;
}

}  // namespace validator::modules
