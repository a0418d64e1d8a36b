#pragma once
// The allocator of a Lua state. Every file a script judges makes the same
// handful of small objects (the env table and its node array, the strings of
// its fields) and the collector frees them again a few files later; through
// malloc each of those costs a lock of the allocator's arena and a search of
// its bins. Here a freed small block waits in a list of its size class and
// the next object of that class takes it back at the cost of a pointer pop.
//
// Blocks of a class are all allocated at the class's full size, so any block
// of a class serves any size in it. The lists hold at most kMaxCachedBytes
// in all; beyond that, and for large blocks, the allocator is plain malloc,
// realloc and free, so a script that once built a large table gives its
// memory back as before.
//
// It also keeps the state within a memory limit: an allocation that would
// take the bytes the state holds beyond it fails, which Lua raises as the
// error "not enough memory" in the code that asked. Freeing and shrinking
// never fail.
//
// Not thread-safe: one Lua state, used by one thread at a time, as Lua
// requires anyway.

#include <lua.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace validator::lua {

class BlockCache {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kMaxBlock = 2048;  // the largest size cached
  static constexpr std::size_t kMaxCachedBytes = 1 << 20;

  // `limit`: the most bytes the state may hold; 0 for no limit.
  explicit BlockCache(std::size_t limit = 0) : limit_(limit) {}
  // Frees the cached blocks. The state that used it must be closed first.
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A lua_Alloc; `ud` is the cache.
  static void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

  // Bytes held in the lists now.
  std::size_t CachedBytes() const { return cachedBytes_; }
  // Bytes the state holds now, as it counts them.
  std::size_t BytesInUse() const { return inUse_; }
  // Whether an allocation was refused for the limit since the last call.
  bool TakeRefused() { return std::exchange(refused_, false); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr std::size_t kClasses = kMaxBlock / kGranule;

  // The class of a size of 1..kMaxBlock, and its full size.
  static std::size_t classOf(std::size_t size) { return (size - 1) / kGranule; }
  static std::size_t sizeOf(std::size_t cls) { return (cls + 1) * kGranule; }
  static bool cached(std::size_t size) { return size > 0 && size <= kMaxBlock; }

  void* take(std::size_t size);
  void give(void* block, std::size_t size);
  void* resize(void* block, std::size_t osize, std::size_t nsize);

  std::array<FreeBlock*, kClasses> lists_{};
  std::size_t cachedBytes_ = 0;
  const std::size_t limit_;
  std::size_t inUse_ = 0;
  bool refused_ = false;
};

}  // namespace validator::lua
