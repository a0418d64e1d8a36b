#pragma once
// A Lua state with the whole module set registered, as a Lua worker has it,
// for tests of the script modules. Header-only; tests only.
//
//   ScriptFixture lua;
//   EXPECT_EQ(lua.Eval("return require('json').encode({})"), Values({"[]"}));
//   EXPECT_EQ(lua.Run("assert(false, 'boom')"), "");  // "" when the chunk ran through

#include <gtest/gtest.h>
#include <lua.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/lua_glue.h"
#include "lua/lua_state.h"
#include "modules/module_registry.h"

namespace validator::modules::testing {

using Values = std::vector<std::string>;

class ScriptFixture {
 public:
  ScriptFixture() {
    Result<lua::LuaState> state = lua::LuaState::New();
    if (!state.ok()) {
      ADD_FAILURE() << state.error().Message();
      return;
    }
    state_.emplace(std::move(state).value());
    Error err = lua::ProtectedRun(L(), &Setup, this);
    if (err) ADD_FAILURE() << err.Message();
  }

  lua_State* L() const { return state_->get(); }

  // Runs `chunk`; returns the error text with its traceback, "" on success.
  std::string Run(std::string_view chunk) { return lua::RunChunk(L(), chunk, "=test").Message(); }

  // Runs `chunk` and returns the text forms of all its results ("nil" for
  // nil). A chunk that fails gives {"error: <message>"}.
  Values Eval(std::string_view chunk) {
    lua_State* L = this->L();
    lua_settop(L, 0);
    Values out;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      out.push_back("error: " + lua::TextForm(L, -1));
    } else {
      for (int i = 1; i <= lua_gettop(L); ++i) out.push_back(lua::TextForm(L, i));
    }
    lua_settop(L, 0);
    return out;
  }

  // The update_status calls the scripts made: "status bytes".
  const std::vector<std::string>& StatusUpdates() const { return updates_; }

 private:
  static int Setup(lua_State* L) {
    void* self = lua_touserdata(L, 1);
    RegisterModules(L);
    lua_pushlightuserdata(L, self);
    lua_pushcclosure(L, &UpdateStatus, 1);
    lua_setfield(L, LUA_GLOBALSINDEX, "update_status");
    return 0;
  }

  // Lua: update_status(status, bytes). Records the call; only for tests, where
  // an allocation failure is not a concern.
  static int UpdateStatus(lua_State* L) {
    auto* self = static_cast<ScriptFixture*>(lua_touserdata(L, lua_upvalueindex(1)));
    self->updates_.push_back(lua::TextForm(L, 1) + " " + lua::TextForm(L, 2));
    return 0;
  }

  std::optional<lua::LuaState> state_;
  std::vector<std::string> updates_;
};

}  // namespace validator::modules::testing
