#include "lua/block_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lua/lua_state.h"

namespace validator::lua {
namespace {

void* Alloc(BlockCache& cache, std::size_t size) { return BlockCache::Allocate(&cache, nullptr, 0, size); }
void Free(BlockCache& cache, void* p, std::size_t size) { BlockCache::Allocate(&cache, p, size, 0); }

// Every way a block can change size keeps its bytes: within a class, across
// classes, from and to sizes that are not cached.
TEST(BlockCacheTest, AResizeKeepsTheBlocksBytes) {
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  const Case cases[] = {
      {1, 16},       {16, 17},   {40, 1280},  {1280, 40},   {2048, 2049}, {2049, 2048},
      {5000, 9000},  {9000, 24}, {24, 9000},  {100, 100},   {2047, 2},
  };
  BlockCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto* p = static_cast<unsigned char*>(Alloc(cache, c.from));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
    auto* q = static_cast<unsigned char*>(BlockCache::Allocate(&cache, p, c.from, c.to));
    ASSERT_NE(q, nullptr);
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
      ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 3)) << "byte " << i;
    }
    // The whole new size is usable.
    std::memset(q, 0xAB, c.to);
    Free(cache, q, c.to);
  }
}

TEST(BlockCacheTest, TheListsStayWithinTheirLimit) {
  BlockCache cache;
  std::vector<void*> blocks;
  const std::size_t count = 2 * BlockCache::kMaxCachedBytes / 64;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(Alloc(cache, 64));
  for (void* p : blocks) Free(cache, p, 64);
  EXPECT_LE(cache.CachedBytes(), BlockCache::kMaxCachedBytes);
  // Large blocks are never kept.
  Free(cache, Alloc(cache, BlockCache::kMaxBlock + 1), BlockCache::kMaxBlock + 1);
  EXPECT_LE(cache.CachedBytes(), BlockCache::kMaxCachedBytes);
  // Blocks taken back leave the lists.
  for (std::size_t i = 0; i < count; ++i) Free(cache, Alloc(cache, 64), 64);
  blocks.clear();
  const std::size_t before = cache.CachedBytes();
  for (int i = 0; i < 10; ++i) blocks.push_back(Alloc(cache, 60));
  if (before >= 10 * 64) {
    EXPECT_EQ(cache.CachedBytes(), before - 10 * 64);
  }
  for (void* p : blocks) Free(cache, p, 60);
}

// A state made with it runs a script that makes and drops many objects of
// every size, strings growing past the cached sizes and tables rehashing.
TEST(BlockCacheTest, AStateChurnsThroughObjectsOfEverySize) {
  Result<LuaState> state = LuaState::New();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  lua_State* L = state->get();
  const char* script = R"(
    local kept = {}
    for round = 1, 200 do
      local t = {}
      for i = 1, round do t[i] = string.rep("x", i * 13) .. round end
      local s = table.concat(t, ",")
      kept[round % 17] = { s = s, n = #s, t = t }
      collectgarbage("step", 10)
    end
    collectgarbage()
    local total = 0
    for _, v in pairs(kept) do
      assert(#v.s == v.n)
      total = total + #v.t
    end
    result = total
  )";
  ASSERT_FALSE(RunChunk(L, script, "=churn")) << "the script failed";
  lua_getglobal(L, "result");
  EXPECT_GT(lua_tonumber(L, -1), 0);
  lua_pop(L, 1);
}

// A state under a memory limit: growth beyond it fails (Lua's "not enough
// memory" in the code that asked), what is freed makes room again, and
// freeing and shrinking always work. In bytes the state holds: the cache's
// own lists do not count.
TEST(BlockCacheTest, AMemoryLimitRefusesOnlyGrowthBeyondIt) {
  BlockCache cache(10000);
  void* big = Alloc(cache, 6000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(cache.BytesInUse(), 6000u);
  EXPECT_EQ(Alloc(cache, 5000), nullptr) << "beyond the limit";
  EXPECT_TRUE(cache.TakeRefused());
  EXPECT_FALSE(cache.TakeRefused()) << "said once";
  EXPECT_EQ(BlockCache::Allocate(&cache, big, 6000, 12000), nullptr) << "a growth beyond it";
  big = BlockCache::Allocate(&cache, big, 6000, 100);
  ASSERT_NE(big, nullptr) << "a shrink";
  void* small = Alloc(cache, 40);
  ASSERT_NE(small, nullptr);
  Free(cache, small, 40);
  void* again = Alloc(cache, 9000);
  ASSERT_NE(again, nullptr) << "room made by the shrink";
  Free(cache, again, 9000);
  Free(cache, big, 100);
  EXPECT_EQ(cache.BytesInUse(), 0u);

  // Through Lua: the script's error, and the state goes on.
  Result<LuaState> state = LuaState::New(4 << 20);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(RunChunk(state->get(), "local t = {} for i = 1, 64 do t[i] = string.rep('x', 1048576) .. i end", "=t")
                .Message(),
            "not enough memory");
  EXPECT_TRUE(state->TakeMemoryRefused());
  lua_gc(state->get(), LUA_GCCOLLECT, 0);
  EXPECT_FALSE(RunChunk(state->get(), "local s = string.rep('x', 1048576)", "=t")) << "room again after a collection";
}

}  // namespace
}  // namespace validator::lua
