#include "script/module_registry.h"

#include <iterator>

#include "lua/lua_glue.h"
#include "modules/embedded_texts.h"
#include "modules/modules.h"

namespace validator::script {
namespace {

// The module set, in registration order. Entries without a loader are modules
// that are not part of this build yet.
const ModuleSpec kModules[] = {
    {.name = "json", .open = &modules::OpenJson},
    {.name = "lfs", .open = &modules::OpenLfs},
    {.name = "unprotect"},
    {.name = "ltn12", .text = modules::kLtn12Lua, .fileName = "ltn12.lua"},
    {.name = "mime.core", .open = &modules::OpenMimeCore},
    {.name = "mime", .text = modules::kMimeLua, .fileName = "mime.lua"},
    {.name = "socket", .text = modules::kSocketLua, .fileName = "socket.lua"},
    {.name = "socket.core", .open = &modules::OpenSocketCore},
    {.name = "socket.except", .text = modules::kSocketExceptLua, .fileName = "except.lua"},
    {.name = "socket.ftp", .text = modules::kSocketFtpLua, .fileName = "ftp.lua"},
    {.name = "socket.headers", .text = modules::kSocketHeadersLua, .fileName = "headers.lua"},
    {.name = "socket.http", .open = &modules::OpenSocketHttp},
    {.name = "socket.smtp", .text = modules::kSocketSmtpLua, .fileName = "smtp.lua"},
    {.name = "socket.tp", .text = modules::kSocketTpLua, .fileName = "tp.lua"},
    {.name = "socket.url", .text = modules::kSocketUrlLua, .fileName = "url.lua"},
    {.name = "icap", .open = &modules::OpenIcap},
    {.name = "mysql"},
    {.name = "sqlite3"},
};

// Loader of a text module. Upvalue 1: the ModuleSpec (light userdata).
// Argument 1: the module name, handed on to the text as `...`.
int LoadTextModule(lua_State* L) {
  const auto* spec = static_cast<const ModuleSpec*>(lua_touserdata(L, lua_upvalueindex(1)));
  return lua::RunEmbeddedText(L, spec->text, spec->fileName, lua_gettop(L));
}

}  // namespace

std::span<const ModuleSpec> ModuleSet() { return {std::begin(kModules), std::end(kModules)}; }

void RegisterModules(lua_State* L) { RegisterModules(L, ModuleSet()); }

void RegisterModules(lua_State* L, std::span<const ModuleSpec> modules) {
  lua_getfield(L, LUA_GLOBALSINDEX, "package");  // package
  lua_getfield(L, -1, "preload");                // package, preload
  for (const ModuleSpec& spec : modules) {
    if (!spec.Present()) continue;
    if (spec.open != nullptr) {
      lua_pushcfunction(L, spec.open);
    } else {
      lua_pushlightuserdata(L, const_cast<ModuleSpec*>(&spec));
      lua_pushcclosure(L, &LoadTextModule, 1);
    }
    lua_setfield(L, -2, spec.name);  // package, preload
  }
  lua_pop(L, 2);
}

}  // namespace validator::script
