// The script module `json`: decode of any text in a script's Lua state, and
// encode of what it decoded. A value decoded, encoded and decoded again
// encodes to the same text.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/json_oracle.h"
#include "lua/lua_state.h"
#include "modules/module_registry.h"

namespace {

constexpr char kCheck[] = R"(
local json = require('json')
return function(text)
  local ok, value = pcall(json.decode, text)
  if not ok then return end
  local encoded = json.encode(value)
  if type(encoded) ~= 'string' then return end
  local again = json.decode(encoded)
  local reencoded = json.encode(again)
  if reencoded ~= encoded then return 'encode(decode(encode(v))) differs: ' .. encoded end
end
)";

int Setup(lua_State* L) {
  validator::modules::RegisterModules(L);
  return 0;
}

struct Harness {
  std::optional<validator::lua::LuaState> state;
  Harness() {
    auto made = validator::lua::LuaState::New();
    if (!made.ok()) std::abort();
    state.emplace(std::move(made).value());
    lua_State* L = state->get();
    if (validator::lua::ProtectedRun(L, &Setup, nullptr)) std::abort();
    if (luaL_loadbuffer(L, kCheck, sizeof kCheck - 1, "=check") != 0 || lua_pcall(L, 0, 1, 0) != 0) std::abort();
    lua_setfield(L, LUA_REGISTRYINDEX, "fuzz_check");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  lua_State* L = harness.state->get();
  lua_settop(L, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, "fuzz_check");
  lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
  if (lua_pcall(L, 1, 1, 0) != 0) {
    size_t n = 0;
    const char* message = lua_tolstring(L, -1, &n);
    validator::fuzz::Fail("the check raised", std::string_view(message ? message : "", n));
  }
  if (lua_isstring(L, -1)) validator::fuzz::Fail("json", lua_tostring(L, -1));
  lua_settop(L, 0);
  return 0;
}
