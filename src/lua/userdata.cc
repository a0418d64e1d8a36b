#include "lua/userdata.h"

#include <cstdio>
#include <cstring>

namespace validator::lua {
namespace {

// Metatable field that names the class (for __tostring and messages).
constexpr const char* kClassField = "__class";

int ToString(lua_State* L) {
  const char* name = ClassOf(L, 1);
  lua_pushfstring(L, "%s: %p", name != nullptr ? name : luaL_typename(L, 1), lua_touserdata(L, 1));
  return 1;
}

// True when the metatable on top of the stack carries `typeKey`.
bool HasTypeKey(lua_State* L, void* typeKey) {
  lua_pushlightuserdata(L, typeKey);  // mt, key
  lua_rawget(L, -2);                  // mt, marker
  bool has = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return has;
}

// True when the metatable on top of the stack is of the class or group `name`.
bool InClassOrGroup(lua_State* L, const char* name) {
  lua_getfield(L, -1, kClassField);  // mt, class
  bool same = lua_type(L, -1) == LUA_TSTRING && std::strcmp(lua_tostring(L, -1), name) == 0;
  lua_pop(L, 1);
  if (same) return true;
  lua_getfield(L, -1, name);  // mt, member of group? (true, not just any field)
  bool member = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return member;
}

}  // namespace

namespace userdata_detail {

void DefineClass(lua_State* L, const char* className, void* typeKey, lua_CFunction collect, const luaL_Reg* methods,
                 std::size_t count, std::initializer_list<const char*> groups) {
  if (!luaL_newmetatable(L, className)) {  // mt
    lua_pop(L, 1);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(count));  // mt, methods
  for (std::size_t i = 0; i < count; ++i) {
    if (methods[i].name == nullptr) continue;
    lua_pushcfunction(L, methods[i].func);  // mt, methods, fn
    bool meta = std::strncmp(methods[i].name, "__", 2) == 0;
    lua_setfield(L, meta ? -3 : -2, methods[i].name);
  }
  lua_setfield(L, -2, "__index");  // mt
  lua_pushstring(L, className);
  lua_setfield(L, -2, kClassField);
  lua_pushcfunction(L, &ToString);
  lua_setfield(L, -2, "__tostring");
  lua_pushcfunction(L, collect);
  lua_setfield(L, -2, "__gc");
  lua_pushlightuserdata(L, typeKey);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  for (const char* group : groups) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, group);
  }
  lua_pop(L, 1);
}

Head* NewBlock(lua_State* L, const char* className, void* typeKey, std::size_t size) {
  auto* head = static_cast<Head*>(lua_newuserdata(L, size));  // ud
  head->object = nullptr;
  luaL_getmetatable(L, className);  // ud, mt
  if (!lua_istable(L, -1) || !HasTypeKey(L, typeKey)) {
    luaL_error(L, "class %s is not defined for this type", className);
  }
  lua_setmetatable(L, -2);  // ud
  return head;
}

Head* TestBlock(lua_State* L, int index, void* typeKey, const char* classOrGroup) {
  auto* head = static_cast<Head*>(lua_touserdata(L, index));
  if (head == nullptr || lua_islightuserdata(L, index) || !lua_getmetatable(L, index)) return nullptr;  // mt
  bool ok = HasTypeKey(L, typeKey) && (classOrGroup == nullptr || InClassOrGroup(L, classOrGroup));
  lua_pop(L, 1);
  return ok && head->object != nullptr ? head : nullptr;
}

bool SetClass(lua_State* L, int index, void* typeKey, const char* className) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  luaL_getmetatable(L, className);  // mt
  bool ok = lua_istable(L, -1) && HasTypeKey(L, typeKey);
  if (ok) {
    lua_setmetatable(L, index);
  } else {
    lua_pop(L, 1);
  }
  return ok;
}

void ReportMismatch(lua_State* L, int index, const char* wanted, NativeError& err) {
  const char* got = ClassOf(L, index);
  char text[160];
  std::snprintf(text, sizeof(text), "%s expected, got %s", wanted, got != nullptr ? got : luaL_typename(L, index));
  err.Argument(index, text);
}

}  // namespace userdata_detail

const char* ClassOf(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;  // mt
  lua_getfield(L, -1, kClassField);                                                      // mt, class
  // The name stays alive in the metatable after the pops.
  const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_pop(L, 2);
  return name;
}

bool IsA(lua_State* L, int index, const char* classOrGroup) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;  // mt
  bool ok = InClassOrGroup(L, classOrGroup);
  lua_pop(L, 1);
  return ok;
}

}  // namespace validator::lua
