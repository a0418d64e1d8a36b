// Runs a Lua benchmark script in a state with the validator's module set, as
// a Lua worker has it: script_bench <script.lua> [args...]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lua/lua_state.h"
#include "modules/module_registry.h"

namespace {

// Loads a script into memory, creates a Lua state and runs two steps in it, stopping at the first
// error: Setup, which registers the modules and fills the global arg table, then the script
// itself. Setup gets argc and argv through a pointer to a pair on main's stack.
int Setup(lua_State* L) {
  auto* args = static_cast<std::pair<int, char**>*>(lua_touserdata(L, 1));
  validator::modules::RegisterModules(L);
  lua_newtable(L);
  for (int i = 2; i < args->first; ++i) {
    // The script's own path is left out: argv[2] becomes arg[1].
    lua_pushstring(L, args->second[i]);
    lua_rawseti(L, -2, i - 1);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s script.lua [args...]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto state = validator::lua::LuaState::New();
  if (!state.ok()) return 1;
  std::pair<int, char**> args{argc, argv};
  if (auto err = validator::lua::ProtectedRun(state->get(), &Setup, &args)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  // The leading "@" tells Lua the chunk name is a file name, so messages show path and line.
  if (auto err = validator::lua::RunChunk(state->get(), text.str(), std::string("@") + argv[1])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
