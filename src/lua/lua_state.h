#pragma once
// One Lua 5.1 interpreter state with its standard libraries open, and the
// protected ways to run code in it. Every call into Lua that can fail (an
// allocation included) goes through a protected call, so an error never
// reaches Lua's panic handler.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lua/block_cache.h"
#include "util/result.h"

namespace validator::lua {

// Owns a lua_State; closing it frees everything the scripts created in it.
// Not thread-safe: one owner (a Lua worker) uses it from one thread.
class LuaState {
 public:
  // A fresh state with base, package, table, io, os, string, math, debug and
  // coroutine open, holding at most `memoryLimit` bytes (0: no limit).
  static Result<LuaState> New(std::size_t memoryLimit = 0);

  LuaState(LuaState&&) = default;
  LuaState& operator=(LuaState&& other) noexcept {
    // The state goes before the allocator it was made with.
    state_.reset();
    blocks_ = std::move(other.blocks_);
    state_ = std::move(other.state_);
    return *this;
  }

  lua_State* get() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }
  void Close() { state_.reset(); }

  // Bytes the state holds now.
  std::size_t BytesInUse() const { return blocks_->BytesInUse(); }
  // Whether an allocation was refused for the memory limit since the last call.
  bool TakeMemoryRefused() { return blocks_->TakeRefused(); }

 private:
  struct Closer {
    void operator()(lua_State* L) const { lua_close(L); }
  };
  LuaState(std::unique_ptr<BlockCache> blocks, lua_State* L) : blocks_(std::move(blocks)), state_(L) {}

  // Declared first, so destroyed after the state.
  std::unique_ptr<BlockCache> blocks_;
  std::unique_ptr<lua_State, Closer> state_;
};

// Runs fn(L) in protected mode with `ud` as its only argument (a light
// userdata), as lua_cpcall does. Returns the error text it raised, if any.
// Leaves the stack as it found it.
Error ProtectedRun(lua_State* L, lua_CFunction fn, void* ud);

// Pushes TracebackHandler without allocating.
void PushTracebackHandler(lua_State* L);

// Message handler for lua_pcall: the error's text, a line break and the stack
// traceback. Uses the state's own debug.traceback as it was when the state was
// made, so a script that replaces debug.traceback changes nothing here.
int TracebackHandler(lua_State* L);

// Loads `text` as a chunk named `chunkName` (Lua's convention: "@path" for a
// file) and runs it. Returns the compile or run-time error.
Error RunChunk(lua_State* L, std::string_view text, const std::string& chunkName);

}  // namespace validator::lua
