#include "lua/lua_state.h"

#include <cstdio>
#include <memory>

#include "lua/lua_glue.h"

namespace validator::lua {
namespace {

// Registry key of the traceback function saved at creation.
constexpr const char* kTracebackKey = "validator.traceback";

// Registry slots keyed by a C function's address (light userdata) hold that
// function, made once: pushing it later allocates nothing.
void* KeyOf(lua_CFunction fn) { return reinterpret_cast<void*>(fn); }

int StoreFunction(lua_State* L) {
  auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, KeyOf(fn));
  lua_pushcfunction(L, fn);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the stored function for fn, or nil when there is none yet.
void PushStored(lua_State* L, lua_CFunction fn) {
  lua_pushlightuserdata(L, KeyOf(fn));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

int OpenState(lua_State* L) {
  luaL_openlibs(L);
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");  // ud, debug
  lua_getfield(L, -1, "traceback");            // ud, debug, traceback
  lua_setfield(L, LUA_REGISTRYINDEX, kTracebackKey);
  lua_pop(L, 1);
  lua_pushlightuserdata(L, KeyOf(&TracebackHandler));
  lua_pushcfunction(L, &TracebackHandler);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

struct Chunk {
  std::string_view text;
  const char* name;
};

int LoadAndRun(lua_State* L) {
  const auto* chunk = static_cast<const Chunk*>(lua_touserdata(L, 1));
  PushTracebackHandler(L);  // ud, handler
  if (luaL_loadbuffer(L, chunk->text.data(), chunk->text.size(), chunk->name) != 0) {
    return lua_error(L);  // compile error, as it stands
  }
  if (lua_pcall(L, 0, 0, 2) != 0) return lua_error(L);
  return 0;
}

// What an error outside any protected call ends with (as in luaL_newstate);
// every call into Lua here is protected, so this is a fault of ours.
int Panic(lua_State* L) {
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
  return 0;
}

}  // namespace

Result<LuaState> LuaState::New(std::size_t memoryLimit) {
  auto blocks = std::make_unique<BlockCache>(memoryLimit);
  lua_State* L = lua_newstate(&BlockCache::Allocate, blocks.get());
  if (L == nullptr) return Error("cannot create Lua state: not enough memory");
  lua_atpanic(L, &Panic);
  LuaState state(std::move(blocks), L);
  if (Error err = ProtectedRun(L, &OpenState, nullptr)) return err.Wrap("cannot open Lua libraries");
  return state;
}

void PushTracebackHandler(lua_State* L) { PushStored(L, &TracebackHandler); }

Error ProtectedRun(lua_State* L, lua_CFunction fn, void* ud) {
  int top = lua_gettop(L);
  // Like lua_cpcall, without making a new closure on every call: the first
  // call stores fn in the registry (in protected mode, as that allocates).
  PushStored(L, fn);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    if (lua_cpcall(L, &StoreFunction, KeyOf(fn)) == 0) {
      PushStored(L, fn);
    } else {
      lua_settop(L, top);
      lua_pushnil(L);
    }
  }
  int status;
  if (lua_isfunction(L, -1)) {
    lua_pushlightuserdata(L, ud);
    status = lua_pcall(L, 1, 0, 0);
  } else {
    lua_pop(L, 1);
    status = lua_cpcall(L, fn, ud);  // could not store it: the plain way
  }
  Error err;
  if (status != 0) {
    std::size_t len = 0;
    // The error object was turned into text by TracebackHandler where it
    // mattered; anything else that is not text is described by its type.
    const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    err = s != nullptr ? Error(std::string(s, len))
                       : Error(std::string("(error object is a ") + luaL_typename(L, -1) + " value)");
  }
  lua_settop(L, top);
  return err;
}

int TracebackHandler(lua_State* L) {
  // Give the error object a text form first, without metamethods.
  LuaText text;
  TextOf(L, 1, text);
  lua_pushlstring(L, text.view.data(), text.view.size());  // err, text
  lua_getfield(L, LUA_REGISTRYINDEX, kTracebackKey);  // err, text, traceback
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_insert(L, -2);        // err, traceback, text
  lua_pushinteger(L, 2);    // skip this handler and traceback itself
  lua_call(L, 2, 1);        // err, "text\nstack traceback:..."
  return 1;
}

Error RunChunk(lua_State* L, std::string_view text, const std::string& chunkName) {
  Chunk chunk{text, chunkName.c_str()};
  return ProtectedRun(L, &LoadAndRun, &chunk);
}

}  // namespace validator::lua
