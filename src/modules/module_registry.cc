#include "modules/module_registry.h"

#include <iterator>

#include "lua/lua_glue.h"
#include "modules/embedded_texts.h"
#include "modules/modules.h"

namespace validator::modules {
namespace {

// The module set, in registration order. Entries without a loader are modules
// that are not part of this build yet.
const ModuleEntry kModules[] = {
    {.name = "json", .open = &OpenJson},
    {.name = "lfs", .open = &OpenLfs},
    {.name = "unprotect", .open = &OpenUnprotect},
    {.name = "ltn12", .text = kLtn12Lua, .fileName = "ltn12.lua"},
    {.name = "mime.core", .open = &OpenMimeCore},
    {.name = "mime", .text = kMimeLua, .fileName = "mime.lua"},
    {.name = "socket", .text = kSocketLua, .fileName = "socket.lua"},
    {.name = "socket.core", .open = &OpenSocketCore},
    {.name = "socket.except", .text = kSocketExceptLua, .fileName = "except.lua"},
    {.name = "socket.ftp", .open = &OpenSocketFtp},
    {.name = "socket.headers", .text = kSocketHeadersLua, .fileName = "headers.lua"},
    {.name = "socket.http", .open = &OpenSocketHttp},
    {.name = "socket.smtp", .text = kSocketSmtpLua, .fileName = "smtp.lua"},
    {.name = "socket.tp", .text = kSocketTpLua, .fileName = "tp.lua"},
    {.name = "socket.url", .text = kSocketUrlLua, .fileName = "url.lua"},
    {.name = "icap", .open = &OpenIcap},
    {.name = "clamd", .open = &OpenClamd},
    {.name = "mysql", .open = &OpenMysql},
    {.name = "sqlite3", .open = &OpenSqlite3},
};

// Loader of a text module. Upvalue 1: the ModuleEntry (light userdata).
// Argument 1: the module name, handed on to the text as `...`.
int LoadTextModule(lua_State* L) {
  const auto* entry = static_cast<const ModuleEntry*>(lua_touserdata(L, lua_upvalueindex(1)));
  return lua::RunEmbeddedText(L, entry->text, entry->fileName, lua_gettop(L));
}

}  // namespace

std::span<const ModuleEntry> ModuleSet() { return {std::begin(kModules), std::end(kModules)}; }

void RegisterModules(lua_State* L) { RegisterModules(L, ModuleSet()); }

void RegisterModules(lua_State* L, std::span<const ModuleEntry> modules) {
  lua_getfield(L, LUA_GLOBALSINDEX, "package");  // package
  lua_getfield(L, -1, "preload");                // package, preload
  for (const ModuleEntry& entry : modules) {
    if (!entry.Present()) continue;
    if (entry.open != nullptr) {
      lua_pushcfunction(L, entry.open);
    } else {
      lua_pushlightuserdata(L, const_cast<ModuleEntry*>(&entry));
      lua_pushcclosure(L, &LoadTextModule, 1);
    }
    lua_setfield(L, -2, entry.name);  // package, preload
  }
  lua_pop(L, 2);
}

namespace {
// Its address is the registry key of the run's counters.
const char kRunMetricsKey = 0;
}  // namespace

void SetRunMetrics(lua_State* L, metrics::RunMetrics* run) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRunMetricsKey));
  lua_pushlightuserdata(L, run);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

metrics::RunMetrics* RunMetricsOf(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kRunMetricsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* run = static_cast<metrics::RunMetrics*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return run;
}

}  // namespace validator::modules
