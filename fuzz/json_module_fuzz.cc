// The script module `json`: decode of any text in a script's Lua state, and
// encode of what it decoded. A value decoded, encoded and decoded again
// encodes to the same text.
#include <cstddef>
#include <cstdint>

#include "fuzz/json_oracle.h"
#include "fuzz/lua_harness.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static validator::fuzz::LuaHarness harness(kCheck);
  lua_State* L = harness.L();
  harness.PushCheck();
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
