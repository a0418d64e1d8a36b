/*
 * Checks that TruncateToInt64 saturates at both ends of its range, and that TextForm renders
 * values of several types without running a metamethod or changing what is on the stack.
 */
#include "lua/lua_glue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lua/lua_state.h"

namespace validator::lua {
namespace {

using ::testing::StartsWith;

TEST(LuaGlueTest, TruncateToInt64StaysInRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    lua_Number in;
    int64_t want;
  } cases[] = {
      {99.9, 99},   {-1.5, -1},  {0.0, 0},  {1e300, kMax}, {-1e300, kMin},
      {9223372036854775808.0, kMax}, {-9223372036854775808.0, kMin},
      {std::numeric_limits<lua_Number>::infinity(), kMax},
      {std::numeric_limits<lua_Number>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.want) << c.in;
}

TEST(LuaGlueTest, TextFormRunsNoMetamethod) {
  Result<LuaState> state = LuaState::New();
  ASSERT_TRUE(state.ok());
  lua_State* L = state->get();
  // The __tostring here raises, so a TextForm that called it would fail instead of giving the type
  // and address.
  ASSERT_FALSE(RunChunk(L, "v = setmetatable({}, {__tostring = function() error('called') end})", "=t"));
  lua_getglobal(L, "v");
  // Only the prefix is compared, because the address differs from run to run.
  EXPECT_THAT(TextForm(L, -1), StartsWith("table: 0x"));
  lua_pushnumber(L, 100);
  EXPECT_EQ(TextForm(L, -1), "100");
  EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER) << "the number is not turned into a string in place";
  lua_pushnumber(L, 0.1);
  EXPECT_EQ(TextForm(L, -1), "0.1");
  lua_pushboolean(L, 0);
  EXPECT_EQ(TextForm(L, -1), "false");
  // One past the top is a valid index with no value (LUA_TNONE), which reads as nil.
  EXPECT_EQ(TextForm(L, lua_gettop(L) + 1), "nil");
  lua_settop(L, 0);
}

}  // namespace
}  // namespace validator::lua
