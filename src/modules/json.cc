// The json module: encode(value) and decode(text), straight between Lua values
// and text with no tree in between.
//
// Lua errors are longjmps, so every frame below holds only trivially
// destructible locals; the growing buffers live in a scratch object owned by
// the module (a userdata whose __gc destroys it) and are reused by every call.

#include <lua.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "modules/modules.h"
#include "lua/lua_glue.h"
#include "lua/userdata.h"
#include "util/hex.h"
#include "util/text.h"

namespace validator::modules {
namespace {

using lua::NativeError;

// Deeper nesting is refused rather than risking the C stack.
constexpr int kMaxDepth = 1000;
// A buffer that grew beyond this for one call is given back afterwards;
// below it, it is kept for the next call (a state encodes many similar texts).
constexpr std::size_t kKeepCapacity = 16 << 20;
constexpr std::size_t kKeepSlots = 1 << 20;

// Tables already met during one encode: open addressing over their addresses.
// Clearing is O(1): a slot counts only when it carries the current generation.
class PointerSet {
 public:
  // True when p was not in the set yet.
  bool Insert(const void* p) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(p) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = {p, generation_};
        ++count_;
        return true;
      }
      if (slot.pointer == p) return false;
    }
  }
  void Clear() {
    if (count_ == 0) return;
    count_ = 0;
    if (slots_.size() > kKeepSlots) {
      std::vector<Slot>().swap(slots_);
    } else if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

 private:
  struct Slot {
    const void* pointer = nullptr;
    uint32_t generation = 0;  // 0: never used
  };

  static std::size_t hash(const void* p) {
    auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v >> 4) * 0x9E3779B97F4A7C15ull >> 16);
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    uint32_t live = generation_;
    generation_ = 1;
    count_ = 0;
    for (const Slot& slot : old) {
      if (slot.generation == live) Insert(slot.pointer);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  uint32_t generation_ = 1;
};

// A member of an object being encoded: its name, and where its value is.
struct Member {
  const char* name;
  std::size_t length;
  int valueIndex;  // stack index of the value, or 0: look it up by name
};

// Buffers shared by the calls of one state's json module.
struct Scratch {
  static constexpr const char* kClassName = "validator.json.scratch";
  std::string out;              // encode: the text so far; decode: an unescaped string
  std::vector<Member> members;  // encode: the members of the objects open at the moment
  PointerSet seen;
  char message[160] = {};

  void Fail(const char* text) { std::snprintf(message, sizeof(message), "%s", text); }
  void Release() {
    if (out.capacity() > kKeepCapacity) std::string().swap(out);
    if (members.capacity() > 4096) std::vector<Member>().swap(members);
    seen.Clear();
  }
};

Scratch& ScratchOf(lua_State* L) { return *lua::Test<Scratch>(L, lua_upvalueindex(1)); }


// ---------------------------------------------------------------- encoding

// Strings go as they are, but for the escapes JSON needs: the bytes are not
// looked at for UTF-8.
void AppendString(std::string& out, const char* s, std::size_t n) {
  text::AppendJsonString(out, std::string_view(s, n), text::InvalidUtf8::kKeep);
}

bool AppendNumber(Scratch& s, lua_Number d) {
  if (!std::isfinite(d)) {
    s.Fail("cannot encode NaN or infinite numbers to JSON");
    return false;
  }
  char buffer[32];
  std::to_chars_result r;
  // Whole numbers print without a fraction or exponent, as Lua prints them.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    r = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<long long>(d));
  } else {
    r = std::to_chars(buffer, buffer + sizeof(buffer), d);  // shortest text that reads back the same
  }
  s.out.append(buffer, r.ptr);
  return true;
}

bool EncodeValue(lua_State* L, int index, Scratch& s, int depth);

bool EncodeTable(lua_State* L, int t, Scratch& s, int depth) {
  if (depth >= kMaxDepth) {
    s.Fail("cannot encode tables nested deeper than 1000 levels to JSON");
    return false;
  }
  if (!s.seen.Insert(lua_topointer(L, t))) {
    s.Fail("cannot encode recursively nested tables to JSON");
    return false;
  }
  if (!lua_checkstack(L, 4)) {
    s.Fail("cannot encode: Lua stack exhausted");
    return false;
  }
  const int base = lua_gettop(L);
  const std::size_t firstMember = s.members.size();
  std::size_t entries = 0;
  lua_Number maxIndex = 0;
  bool numberKeys = false, stringKeys = false, invalidKeys = false;

  // One pass over the entries decides the form. Values of string keys stay
  // on the stack (while it has room) so that they need no second lookup.
  lua_pushnil(L);  // ..., nil
  while (lua_next(L, t) != 0) {  // ..., [values], key, value
    ++entries;
    switch (lua_type(L, -2)) {
      case LUA_TSTRING: {
        stringKeys = true;
        std::size_t len = 0;
        const char* name = lua_tolstring(L, -2, &len);
        if (lua_checkstack(L, 3)) {
          lua_insert(L, -2);  // ..., [values], value, key
          s.members.push_back({name, len, lua_gettop(L) - 1});
          continue;
        }
        s.members.push_back({name, len, 0});
        break;
      }
      case LUA_TNUMBER: {
        numberKeys = true;
        lua_Number k = lua_tonumber(L, -2);
        if (k >= 1 && k == std::floor(k)) {
          maxIndex = std::max(maxIndex, k);
        } else {
          invalidKeys = true;
        }
        break;
      }
      default:
        invalidKeys = true;
    }
    lua_pop(L, 1);  // ..., [values], key
  }

  bool ok = true;
  if (entries == 0) {
    s.out.append("[]", 2);
  } else if (invalidKeys || (numberKeys && stringKeys)) {
    s.Fail("cannot encode mixed or invalid key types");
    ok = false;
  } else if (numberKeys) {
    if (maxIndex != static_cast<lua_Number>(entries)) {
      s.Fail("cannot encode sparse array");
      ok = false;
    } else {
      s.out.push_back('[');
      for (std::size_t i = 1; ok && i <= entries; ++i) {
        if (i > 1) s.out.push_back(',');
        lua_rawgeti(L, t, static_cast<int>(i));
        ok = EncodeValue(L, lua_gettop(L), s, depth + 1);
        lua_pop(L, 1);
      }
      s.out.push_back(']');
    }
  } else {
    auto first = s.members.begin() + static_cast<std::ptrdiff_t>(firstMember);
    std::sort(first, s.members.end(), [](const Member& a, const Member& b) {
      int c = std::memcmp(a.name, b.name, std::min(a.length, b.length));
      return c != 0 ? c < 0 : a.length < b.length;
    });
    s.out.push_back('{');
    // Indexes, not iterators: nested objects append to (and may move) the vector.
    for (std::size_t i = firstMember; ok && i < s.members.size(); ++i) {
      Member m = s.members[i];
      if (i > firstMember) s.out.push_back(',');
      AppendString(s.out, m.name, m.length);
      s.out.push_back(':');
      if (m.valueIndex != 0) {
        ok = EncodeValue(L, m.valueIndex, s, depth + 1);
      } else {
        lua_pushlstring(L, m.name, m.length);
        lua_rawget(L, t);
        ok = EncodeValue(L, lua_gettop(L), s, depth + 1);
        lua_pop(L, 1);
      }
    }
    s.out.push_back('}');
  }
  s.members.resize(firstMember);
  lua_settop(L, base);
  return ok;
}

bool EncodeValue(lua_State* L, int index, Scratch& s, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      s.out.append("null", 4);
      return true;
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, index)) {
        s.out.append("true", 4);
      } else {
        s.out.append("false", 5);
      }
      return true;
    case LUA_TNUMBER:
      return AppendNumber(s, lua_tonumber(L, index));
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* str = lua_tolstring(L, index, &len);
      AppendString(s.out, str, len);
      return true;
    }
    case LUA_TTABLE:
      return EncodeTable(L, index, s, depth);
    default:
      std::snprintf(s.message, sizeof(s.message), "cannot encode %s to JSON", luaL_typename(L, index));
      return false;
  }
}

// Lua: json.encode(value) -> text | nil, message
int EncodeBody(lua_State* L, NativeError&) {
  Scratch& s = ScratchOf(L);
  s.out.clear();
  s.members.clear();
  s.seen.Clear();
  lua_settop(L, 1);
  bool ok = EncodeValue(L, 1, s, 0);
  if (ok) {
    lua_pushlstring(L, s.out.data(), s.out.size());
  } else {
    lua_pushnil(L);
    lua_pushstring(L, s.message);
  }
  s.Release();
  return ok ? 1 : 2;
}

// ---------------------------------------------------------------- decoding

class Parser {
 public:
  Parser(lua_State* L, Scratch& s, const char* text, std::size_t n) : L_(L), s_(s), begin_(text), p_(text), end_(text + n) {}

  // Pushes the value of the whole text (nothing for null) and reports whether
  // something was pushed in `pushed`.
  bool Document(bool& pushed) {
    skipSpace();
    if (!value(0, pushed)) return false;
    skipSpace();
    if (p_ != end_) return unexpected();
    return true;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(const char* what) {
    std::snprintf(s_.message, sizeof(s_.message), "%s at position %zu", what,
                  static_cast<std::size_t>(p_ - begin_) + 1);
    return false;
  }
  bool unexpected() {
    if (p_ == end_) {
      std::snprintf(s_.message, sizeof(s_.message), "unexpected end of JSON text");
      return false;
    }
    auto c = static_cast<unsigned char>(*p_);
    char what[48];
    if (c >= 0x20 && c < 0x7f) {
      std::snprintf(what, sizeof(what), "unexpected character '%c'", c);
    } else {
      std::snprintf(what, sizeof(what), "unexpected byte 0x%02x", c);
    }
    return fail(what);
  }

  // Pushes one value; null pushes nothing and sets pushed to false.
  bool value(int depth, bool& pushed) {
    pushed = true;
    if (p_ == end_) return unexpected();
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true", 4) && (lua_pushboolean(L_, 1), true);
      case 'f': return literal("false", 5) && (lua_pushboolean(L_, 0), true);
      case 'n':
        pushed = false;
        return literal("null", 4);
      default: return number();
    }
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
      // Point at the first character that differs.
      while (p_ != end_ && *word != '\0' && *p_ == *word) ++p_, ++word;
      return unexpected();
    }
    p_ += n;
    return true;
  }

  bool enter(int depth) {
    if (depth >= kMaxDepth) return fail("nesting deeper than 1000 levels");
    if (!lua_checkstack(L_, 4)) return fail("Lua stack exhausted");
    return true;
  }

  bool object(int depth) {
    if (!enter(depth)) return false;
    ++p_;  // {
    lua_createtable(L_, 0, 4);
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return unexpected();
      if (!string()) return false;  // table, name
      skipSpace();
      if (p_ == end_ || *p_ != ':') return unexpected();
      ++p_;
      skipSpace();
      bool pushed = false;
      if (!value(depth + 1, pushed)) return false;  // table, name[, value]
      if (pushed) {
        lua_rawset(L_, -3);
      } else {
        lua_pop(L_, 1);  // a null member is no member
      }
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  bool array(int depth) {
    if (!enter(depth)) return false;
    ++p_;  // [
    lua_createtable(L_, 4, 0);
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    int n = 0;
    for (;;) {
      bool pushed = false;
      if (!value(depth + 1, pushed)) return false;
      // A null element is left out: the elements after it move up.
      if (pushed) lua_rawseti(L_, -2, ++n);
      skipSpace();
      if (p_ == end_) return unexpected();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return unexpected();
      ++p_;
      skipSpace();
    }
  }

  // Reads the 4 hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexDigitValue(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // p_ at the opening quote. Pushes the string.
  bool string() {
    const char* start = ++p_;
    // Common case: no escape at all, pushed straight from the text.
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ == end_) return unexpected();
    if (*p_ == '"') {
      lua_pushlstring(L_, start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    std::string& out = s_.out;
    out.assign(start, p_);
    for (;;) {
      if (p_ == end_) return unexpected();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        const char* run = p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        out.append(run, p_);
        continue;
      }
      ++p_;
      if (p_ == end_) return unexpected();
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return fail("invalid \\u escape");
          uint32_t code = static_cast<uint32_t>(cp);
          if (code >= 0xD800 && code < 0xDC00) {
            // A high surrogate needs its low half; alone it becomes U+FFFD.
            const char* save = p_;
            int low = -1;
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              low = hex4();
            }
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            } else {
              p_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xDC00 && code < 0xE000) {
            code = 0xFFFD;
          }
          text::AppendUtf8(out, code);
          break;
        }
        default:
          p_ -= 2;  // at the backslash
          return fail("invalid escape in string");
      }
    }
    ++p_;  // closing quote
    lua_pushlstring(L_, out.data(), out.size());
    return true;
  }

  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') {
      p_ = start;
      return unexpected();
    }
    bool integral = true;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return unexpected();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return unexpected();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Short integers are exact in a double: no need for the general parser.
    if (integral && p_ - start <= 16) {
      const char* q = start;
      bool negative = *q == '-';
      if (negative) ++q;
      int64_t v = 0;
      for (; q != p_; ++q) v = v * 10 + (*q - '0');
      lua_pushnumber(L_, static_cast<lua_Number>(negative ? -v : v));
      return true;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      p_ = start;
      return fail("number out of range");
    }
    if (ec != std::errc() || ptr != p_) {
      p_ = start;
      return fail("invalid number");
    }
    lua_pushnumber(L_, d);
    return true;
  }

  lua_State* L_;
  Scratch& s_;
  const char* begin_;
  const char* p_;
  const char* end_;
};

// Lua: json.decode(text) -> value | nil, message
int DecodeBody(lua_State* L, NativeError& err) {
  lua::LuaText text;
  if (!lua::CheckText(L, 1, text, err)) return 0;
  Scratch& s = ScratchOf(L);
  int top = lua_gettop(L);
  bool pushed = false;
  bool ok = Parser(L, s, text.view.data(), text.view.size()).Document(pushed);
  s.Release();
  if (!ok) {
    lua_settop(L, top);
    lua_pushnil(L);
    lua_pushstring(L, s.message);
    return 2;
  }
  if (!pushed) lua_pushnil(L);
  return 1;
}

}  // namespace

// Lua: require("json") -> {encode = ..., decode = ...}
int OpenJson(lua_State* L) {
  lua_createtable(L, 0, 2);  // module
  lua::DefineClass<Scratch>(L);
  lua::New<Scratch>(L);  // module, scratch
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, &lua::Native<&EncodeBody>, 1);
  lua_setfield(L, -3, "encode");
  lua_pushcclosure(L, &lua::Native<&DecodeBody>, 1);
  lua_setfield(L, -2, "decode");
  return 1;
}

}  // namespace validator::modules
