#pragma once
// The set of modules that every script state can require, in registration
// order. Registering stores a loader per module in package.preload and runs
// nothing; the first require of a name runs its loader, and Lua caches the
// result in package.loaded for the state's life.
//
// A module joins the set by filling in its entry in module_registry.cc (a
// native open function, or an embedded Lua text and its file name) and by
// linking its library into validator_modules. Until then its entry is empty and
// require falls through to Lua's own searchers and their error message.

#include <lua.hpp>

#include <span>
#include <string_view>

namespace validator::modules {

struct ModuleEntry {
  const char* name = nullptr;
  // Native module: builds the module's value and returns it (1 result).
  lua_CFunction open = nullptr;
  // Text module: a Lua chunk whose return value is the module.
  std::string_view text{};
  // The text's file name, for "Error loading <fileName>: <error>".
  const char* fileName = nullptr;

  bool Present() const { return open != nullptr || !text.empty(); }
};

// Every module of the set in registration order, present or not yet built.
std::span<const ModuleEntry> ModuleSet();

// Stores a loader for each present module of the set in package.preload, in
// order. REQUIRES: runs inside a protected call (it allocates in L).
void RegisterModules(lua_State* L);
// The same for another list (tests). The entries must outlive the state.
void RegisterModules(lua_State* L, std::span<const ModuleEntry> modules);

}  // namespace validator::modules
