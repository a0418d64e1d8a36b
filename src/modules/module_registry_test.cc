/*
 * Checks two things about the module registry: the fixed order of its list, and that registering a
 * module merely stores a loader that runs at the first require. The loader test registers a small
 * list of its own in a fresh state, then drives it through Lua scripts that assert on what they
 * see.
 */
#include "modules/module_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/lua_state.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using lua::LuaState;
using lua::ProtectedRun;
using lua::RunChunk;

TEST(ModuleRegistryTest, SetIsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const ModuleEntry& m : ModuleSet()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"json", "lfs", "unprotect", "ltn12", "mime.core", "mime", "socket",
                                             "socket.core", "socket.except", "socket.ftp", "socket.headers",
                                             "socket.http", "socket.smtp", "socket.tp", "socket.url", "icap", "clamd",
                                             "mysql", "sqlite3"}));
}

int OpenNative(lua_State* L) {
  lua_newtable(L);
  lua_pushliteral(L, "native");
  lua_setfield(L, -2, "kind");
  return 1;
}

TEST(ModuleRegistryTest, LoadersRunOnFirstRequireOnly) {
  // Static, because a text module's loader keeps a pointer to its entry, which must outlive the
  // state; it also lets the captureless lambda below name the array.
  static const ModuleEntry kTestModules[] = {
      {.name = "native", .open = &OpenNative},
      {.name = "greeting", .text = "loads = (loads or 0) + 1 return {name = ...}", .fileName = "greeting.lua"},
      {.name = "broken", .text = "return {", .fileName = "broken.lua"},
      {.name = "failing", .text = "error('inside', 0)", .fileName = "failing.lua"},
  };
  Result<LuaState> state = LuaState::New();
  ASSERT_TRUE(state.ok());
  lua_State* L = state->get();
  // Registering allocates in L and may raise a Lua error, hence the protected run. The comma
  // expression returns 0, as no results are left for the caller.
  ASSERT_FALSE(ProtectedRun(
      L, [](lua_State* s) { return RegisterModules(s, kTestModules), 0; }, nullptr));
  EXPECT_FALSE(RunChunk(L, R"(
    assert(loads == nil, "registering runs nothing")
    local a = require("greeting")
    a.changed = true
    local b = require("greeting")
    assert(a == b and b.changed and loads == 1, "one instance per state")
    assert(b.name == "greeting", "the text gets the module name")
    assert(require("native").kind == "native")
  )", "=test"));
  // A chunk that does not compile and one that raises while running get the same prefix. Level 0
  // in the failing text keeps Lua from adding a position before "inside".
  EXPECT_THAT(RunChunk(L, "require('broken')", "=test").Message(), HasSubstr("Error loading broken.lua: "));
  EXPECT_THAT(RunChunk(L, "require('failing')", "=test").Message(), HasSubstr("Error loading failing.lua: inside"));
}

}  // namespace
}  // namespace validator::modules
