#include "lua/block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace validator::lua {
namespace {

// Under AddressSanitizer every block goes back to malloc at once, so that a
// use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

}  // namespace

BlockCache::~BlockCache() {
  for (FreeBlock*& head : lists_) {
    while (head != nullptr) {
      FreeBlock* next = head->next;
      std::free(head);
      head = next;
    }
  }
}

void* BlockCache::Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* self = static_cast<BlockCache*>(ud);
  if (ptr == nullptr) osize = 0;  // Lua 5.1 passes 0 then, said here for the count
  if (nsize == 0) {
    if (ptr != nullptr) {
      self->give(ptr, osize);
      self->inUse_ -= osize;
    }
    return nullptr;
  }
  if (self->limit_ != 0 && nsize > osize && nsize - osize > self->limit_ - std::min(self->inUse_, self->limit_)) {
    self->refused_ = true;
    return nullptr;
  }
  void* block = ptr == nullptr ? self->take(nsize) : self->resize(ptr, osize, nsize);
  if (block != nullptr) self->inUse_ = self->inUse_ - osize + nsize;
  return block;
}

void* BlockCache::take(std::size_t size) {
  if (!cached(size)) return std::malloc(size);
  const std::size_t cls = classOf(size);
  if (FreeBlock* block = lists_[cls]; block != nullptr) {
    lists_[cls] = block->next;
    cachedBytes_ -= sizeOf(cls);
    return block;
  }
  return std::malloc(sizeOf(cls));
}

void BlockCache::give(void* block, std::size_t size) {
  if (kKeepBlocks && cached(size)) {
    const std::size_t cls = classOf(size);
    if (cachedBytes_ + sizeOf(cls) <= kMaxCachedBytes) {
      lists_[cls] = new (block) FreeBlock{lists_[cls]};
      cachedBytes_ += sizeOf(cls);
      return;
    }
  }
  std::free(block);
}

void* BlockCache::resize(void* block, std::size_t osize, std::size_t nsize) {
  if (cached(osize) && cached(nsize) && classOf(osize) == classOf(nsize)) return block;
  if (!cached(osize) && !cached(nsize)) return std::realloc(block, nsize);
  void* moved = take(nsize);
  if (moved == nullptr) {
    // Lua counts on a shrink never failing. The block is larger than its new
    // size asks, which is all that a later give() needs.
    return nsize <= osize ? block : nullptr;
  }
  std::memcpy(moved, block, std::min(osize, nsize));
  give(block, osize);
  return moved;
}

}  // namespace validator::lua
