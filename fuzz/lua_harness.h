#pragma once
// A script's Lua state for the fuzz targets that go through the script
// modules: the modules registered, and a chunk run once whose returned
// function each input then calls (PushCheck). A set-up that fails aborts:
// the target could test nothing.

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lua/lua_state.h"
#include "modules/module_registry.h"

namespace validator::fuzz {

class LuaHarness {
 public:
  // Runs `chunk` with `args` as its arguments (strings) and keeps the
  // function it returns.
  explicit LuaHarness(std::string_view chunk, std::initializer_list<std::string> args = {}) {
    auto made = lua::LuaState::New();
    if (!made.ok()) std::abort();
    state_.emplace(std::move(made).value());
    lua_State* L = state_->get();
    if (lua::ProtectedRun(L, &Register, nullptr)) std::abort();
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=harness") != 0) Abort(L);
    for (const std::string& arg : args) lua_pushlstring(L, arg.data(), arg.size());
    if (lua_pcall(L, static_cast<int>(args.size()), 1, 0) != 0 || !lua_isfunction(L, -1)) Abort(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kCheck);
  }

  lua_State* L() { return state_->get(); }

  // Empties the stack and pushes the kept function.
  void PushCheck() {
    lua_State* L = state_->get();
    lua_settop(L, 0);
    lua_getfield(L, LUA_REGISTRYINDEX, kCheck);
  }

 private:
  static constexpr const char* kCheck = "fuzz_check";

  static int Register(lua_State* L) {
    modules::RegisterModules(L);
    return 0;
  }
  [[noreturn]] static void Abort(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "the harness chunk failed: %s\n", message ? message : "(no function returned)");
    std::abort();
  }

  std::optional<lua::LuaState> state_;
};

}  // namespace validator::fuzz
