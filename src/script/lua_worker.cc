#include "script/lua_worker.h"

#include <cstdio>

#include "script/url_path.h"

namespace validator::script {
namespace {

struct MainCall {
  void (*push)(lua_State*, const void*);
  const void* record;
};

int CallMain(lua_State* L) {
  const auto* call = static_cast<const MainCall*>(lua_touserdata(L, 1));
  call->push(L, call->record);
  lua_setfield(L, LUA_GLOBALSINDEX, "env");
  PushTracebackHandler(L);  // ud, handler
  lua_getfield(L, LUA_GLOBALSINDEX, "__main__");
  if (lua_pcall(L, 0, 0, 2) != 0) return lua_error(L);  // the message already carries its traceback
  return 0;
}

}  // namespace

bool ReadEnv(lua_State* L, bool needServerId, EnvEntries& out, NativeError& err) {
  // The entries stay on the stack until the calling function returns.
  if (!lua_checkstack(L, 5)) {
    err.Message("stack overflow");
    return false;
  }
  lua_getfield(L, LUA_GLOBALSINDEX, "env");
  if (!lua_istable(L, -1)) {
    err.Message(std::string("env is not a table (a ") + luaL_typename(L, -1) + " value)");
    return false;
  }
  int env = lua_gettop(L);
  lua_getfield(L, env, "SessionUuid");
  lua::TextOf(L, -1, out.sessionUuid);
  lua_getfield(L, env, "Path");
  lua::TextOf(L, -1, out.path);
  lua_getfield(L, env, "FileId");
  lua::TextOf(L, -1, out.fileId);
  if (needServerId) {
    lua_getfield(L, env, "ServerId");
    if (lua_type(L, -1) != LUA_TNUMBER) {
      err.Message(std::string("env.ServerId is not a number (a ") + luaL_typename(L, -1) + " value)");
      return false;
    }
    out.serverId = TruncateToInt64(lua_tonumber(L, -1));
  }
  return true;
}

int UrlPathFunction(lua_State* L, NativeError& err) {
  LuaText text;
  if (!CheckText(L, 1, text, err)) return 0;
  RawUrlPath raw = FindUrlPath(text.view);
  if (raw.error != nullptr) {
    err.Message(UrlPathError(text.view, raw));  // the temporary is gone before the raise
    return 0;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  DecodeUrlPath(raw.path, [&](char c) { luaL_addchar(&b, c); });
  luaL_pushresult(&b);
  return 1;
}

int RefuseExitFunction(lua_State*, NativeError& err) {
  err.Message("os.exit is not available to validation scripts");
  return 0;
}

Error RunMainOnce(lua_State* L, void (*push)(lua_State*, const void*), const void* record) {
  MainCall call{push, record};
  Error err = ProtectedRun(L, &CallMain, &call);
  lua_settop(L, 0);
  return err;
}

void WriteLine(std::FILE* out, std::string_view line) {
  // Under the stream's lock, so that lines of different workers (and of the
  // logger, when it writes to standard output) never interleave.
  ::flockfile(out);
  ::fwrite_unlocked(line.data(), 1, line.size(), out);
  ::putc_unlocked('\n', out);
  ::fflush_unlocked(out);
  ::funlockfile(out);
}

}  // namespace validator::script
