// The mime.core module: LuaSocket's own C implementation, linked from Debian's
// lua-socket-dev.
//
// Its open function fills static lookup tables every time it runs, which would
// be a data race between workers that require it at the same time. So it runs
// once, in a private state at first use, and every state gets a table of the
// same C functions (they keep no upvalues and no per-state data).

#include <lua.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "modules/modules.h"

extern "C" int luaopen_mime_core(lua_State* L);

namespace validator::modules {
namespace {

struct MimeCore {
  std::vector<std::pair<std::string, lua_CFunction>> functions;
  std::string version;
};

int CollectMimeCore(lua_State* L) {
  auto* core = static_cast<MimeCore*>(lua_touserdata(L, 1));
  lua_pushcfunction(L, &luaopen_mime_core);
  lua_call(L, 0, 1);  // table
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {  // table, key, value
    if (lua_type(L, -2) == LUA_TSTRING) {
      try {  // nothing may be thrown across the Lua frames around us
        if (lua_iscfunction(L, -1)) {
          core->functions.emplace_back(lua_tostring(L, -2), lua_tocfunction(L, -1));
        } else if (lua_type(L, -1) == LUA_TSTRING) {
          core->version = lua_tostring(L, -1);
        }
      } catch (...) {
        core->functions.clear();
        return 0;
      }
    }
    lua_pop(L, 1);
  }
  return 0;
}

const MimeCore& Core() {
  static MimeCore core;
  static std::once_flag once;
  std::call_once(once, [] {
    lua_State* L = luaL_newstate();
    if (L == nullptr) return;
    lua_cpcall(L, &CollectMimeCore, &core);
    lua_close(L);
  });
  return core;
}

}  // namespace

// Lua: require("mime.core") -> {b64, unb64, qp, unqp, qpwrp, wrp, eol, dot, _VERSION}
int OpenMimeCore(lua_State* L) {
  const MimeCore& core = Core();  // no C++ object of this frame needs destroying
  lua_createtable(L, 0, static_cast<int>(core.functions.size()) + 1);
  for (const auto& [name, fn] : core.functions) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name.c_str());
  }
  if (!core.version.empty()) {
    lua_pushstring(L, core.version.c_str());
    lua_setfield(L, -2, "_VERSION");
  }
  return 1;
}

}  // namespace validator::modules
