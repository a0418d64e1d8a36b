#pragma once
// A fixture that renders the Lua value a conversion pushes as one canonical
// string, so that a test compares a whole table at once. Tests only.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <functional>
#include <string>

#include "lua/value_conversion.h"

namespace validator::lua::testing {

// Renders a Lua value canonically: keys sorted (numbers first), numbers with
// full precision, strings quoted, so a table's whole shape is one string.
inline constexpr const char* kDump = R"lua(
  local function key_less(a, b)
    if type(a) ~= type(b) then return type(a) == "number" end
    return a < b
  end
  function dump(v)
    local t = type(v)
    if t == "table" then
      if getmetatable(v) ~= nil then return "<metatable>" end
      local keys = {}
      for k in pairs(v) do keys[#keys + 1] = k end
      table.sort(keys, key_less)
      local parts = {}
      for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. dump(v[k]) end
      return "{" .. table.concat(parts, ",") .. "}"
    elseif t == "string" then return string.format("%q", v)
    elseif t == "number" then return string.format("%.17g", v)
    else return tostring(v) end
  end
)lua";

class ValueDump : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, kDump), 0) << lua_tostring(L, -1);
  }
  void TearDown() override { lua_close(L); }

  // Runs push (which must push exactly one value) and renders the value.
  std::string Dump(const std::function<void(lua_State*)>& push) {
    int top = lua_gettop(L);
    lua_getglobal(L, "dump");
    push(L);
    EXPECT_EQ(lua_gettop(L), top + 2) << "exactly one value pushed";
    if (lua_pcall(L, 1, 1, 0) != 0) return std::string("error: ") + lua_tostring(L, -1);
    std::string out = lua_tostring(L, -1);
    lua_settop(L, top);
    return out;
  }

  template <class T>
  std::string DumpOf(const T& v) {
    return Dump([&](lua_State* s) { ToLValue(s, v); });
  }

  lua_State* L = nullptr;
};

}  // namespace validator::lua::testing
