/*
 * Turns Lua values into C++ text and numbers for native functions and carries the errors those
 * functions report. The argument checks look at the type tag first and record a mismatch in a
 * NativeError, which keeps its own copy of the message until Raise hands it to Lua.
 * RunEmbeddedText and PushStaticText, unlike the checks, may raise directly.
 */
#include "lua/lua_glue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace validator::lua {

void NativeError::set(Kind kind, int arg, std::string_view message) {
  kind_ = kind;
  arg_ = arg;
  // Keeps at most 511 bytes, leaving room for the terminator; a 600-byte message loses its last
  // 89.
  std::size_t n = std::min(message.size(), sizeof(message_) - 1);
  std::memcpy(message_, message.data(), n);
  message_[n] = '\0';
}

void NativeError::TypeMismatch(lua_State* L, int arg, const char* expected) {
  char text[128];
  std::snprintf(text, sizeof(text), "%s expected, got %s", expected, luaL_typename(L, arg));
  Argument(arg, text);
}

int NativeError::Raise(lua_State* L) const {
  // Either way Lua copies the text into a string of its own before it jumps, so message_ may
  // vanish with the caller's frame.
  if (kind_ == kArgument) return luaL_argerror(L, arg_, message_);
  lua_pushstring(L, message_);
  return lua_error(L);
}

namespace {

// Lua's own number format (LUAI_NUMFFORMAT), without converting in place.
std::string_view FormatNumber(lua_Number n, char* buffer, std::size_t size) {
  int len = std::snprintf(buffer, size, LUA_NUMBER_FMT, n);
  // A negative result must become 0 before the cast to size_t, where it would turn huge and pass
  // as size - 1.
  if (len < 0) len = 0;
  return {buffer, std::min(static_cast<std::size_t>(len), size - 1)};
}

}  // namespace

bool CheckText(lua_State* L, int arg, LuaText& out, NativeError& err) {
  switch (lua_type(L, arg)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, arg, &len);
      out.view = {s, len};
      return true;
    }
    case LUA_TNUMBER:
      // lua_tolstring would turn the stack slot into a string and could raise on allocation. The
      // view points into out itself, so a copied LuaText still refers to the original's buffer.
      out.view = FormatNumber(lua_tonumber(L, arg), out.buffer, sizeof(out.buffer));
      return true;
    default:
      err.TypeMismatch(L, arg, "string");
      return false;
  }
}

bool CheckNumber(lua_State* L, int arg, lua_Number& out, NativeError& err) {
  if (lua_type(L, arg) != LUA_TNUMBER) {
    err.TypeMismatch(L, arg, "number");
    return false;
  }
  out = lua_tonumber(L, arg);
  return true;
}

bool OptString(lua_State* L, int arg, std::string_view& out, NativeError& err) {
  switch (lua_type(L, arg)) {
    case LUA_TNONE:
    case LUA_TNIL:
      out = {};
      return true;
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, arg, &len);
      out = {s, len};
      return true;
    }
    default:
      err.TypeMismatch(L, arg, "string");
      return false;
  }
}

void TextOf(lua_State* L, int index, LuaText& out) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      out.view = "nil";
      return;
    case LUA_TBOOLEAN:
      out.view = lua_toboolean(L, index) ? "true" : "false";
      return;
    case LUA_TNUMBER:
      out.view = FormatNumber(lua_tonumber(L, index), out.buffer, sizeof(out.buffer));
      return;
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      out.view = {s, len};
      return;
    }
    default: {
      int n = std::snprintf(out.buffer, sizeof(out.buffer), "%s: %p", luaL_typename(L, index), lua_topointer(L, index));
      out.view = {out.buffer, std::min(static_cast<std::size_t>(n < 0 ? 0 : n), sizeof(out.buffer) - 1)};
      return;
    }
  }
}

std::string TextForm(lua_State* L, int index) {
  LuaText text;
  TextOf(L, index, text);
  return std::string(text.view);
}

int RunEmbeddedText(lua_State* L, std::string_view text, const char* fileName, int nargs) {
  lua_pushfstring(L, "=%s", fileName);  // args..., chunkname
  const char* chunkName = lua_tostring(L, -1);
  // The name stays on the stack until the load is done, since chunkName points into it.
  if (luaL_loadbuffer(L, text.data(), text.size(), chunkName) != 0) {
    return luaL_error(L, "Error loading %s: %s", fileName, lua_tostring(L, -1));
  }
  lua_remove(L, -2);            // args..., chunk
  // With nargs 2, the stack a, b, chunk becomes chunk, a, b, the order lua_pcall expects.
  lua_insert(L, -(nargs + 1));  // chunk, args...
  if (lua_pcall(L, nargs, 1, 0) != 0) {
    return luaL_error(L, "Error loading %s: %s", fileName, lua_tostring(L, -1));
  }
  return 1;
}

void PushStaticText(lua_State* L, const char* text) {
  void* key = const_cast<char*>(text);
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_pushstring(L, text);
  lua_pushlightuserdata(L, key);
  // lua_rawset pops the key and this copy, so the first string stays on top as the result.
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int64_t TruncateToInt64(lua_Number n) {
  // NaN compares false with both limits and would otherwise reach the cast, which is undefined for
  // it.
  if (std::isnan(n)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr lua_Number kLimit = 9223372036854775808.0;
  // 2^63 is one past the largest int64_t, so equality must saturate too.
  if (n >= kLimit) return std::numeric_limits<int64_t>::max();
  if (n <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);  // truncates toward zero
}

}  // namespace validator::lua
