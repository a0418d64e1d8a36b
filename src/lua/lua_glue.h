#pragma once
// Everything that touches the Lua C API on behalf of native functions: the
// trampoline every native function is registered through, argument checks
// that never raise by themselves, and the text form of Lua values.
//
// Debian's Lua 5.1 is built as C, so raising a Lua error is a longjmp. No C++
// exception may cross a Lua frame, and no object with a destructor may be
// alive in a frame that a longjmp leaves. Hence the shape of every native
// function here:
//
//   // Lua: greet(name) -> text
//   int GreetBody(lua_State* L, NativeError& err) {
//     LuaText name;
//     if (!CheckText(L, 1, name, err)) return 0;   // misuse: reported, not raised
//     {
//       std::string s = ...;                        // C++ work in an inner scope,
//       scratch = std::move(s);                     // results kept outside the frame
//     }
//     lua_pushlstring(L, scratch.data(), scratch.size());  // pushes only after the scope
//     return 1;
//   }
//   lua_pushcfunction(L, &Native<&GreetBody>);
//
// The body reports misuse through `err`; Native<> raises it once the body has
// returned (and every destructor has run), and turns a C++ exception into a
// Lua error the same way.

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator::lua {

// A script error that a native function body reports. Trivially destructible,
// so it may live in the frame that raises it.
class NativeError {
 public:
  // Raised as Lua's "bad argument #<arg> to '<function>' (<message>)".
  void Argument(int arg, std::string_view message) { set(kArgument, arg, message); }
  // Raised as the plain message.
  void Message(std::string_view message) { set(kMessage, 0, message); }
  void TypeMismatch(lua_State* L, int arg, const char* expected);

  bool IsSet() const { return kind_ != kNone; }

  // Raises the error in L. Does not return.
  int Raise(lua_State* L) const;

 private:
  enum Kind { kNone, kArgument, kMessage };
  void set(Kind kind, int arg, std::string_view message);

  Kind kind_ = kNone;
  int arg_ = 0;
  char message_[512] = {};
};

using NativeBody = int (*)(lua_State*, NativeError&);

// The lua_CFunction for a body: runs it, then raises what it reported or what
// it threw, after its frame is gone.
template <NativeBody Body>
int Native(lua_State* L) noexcept {
  NativeError err;
  int results = 0;
  try {
    results = Body(L, err);
  } catch (const std::exception& e) {
    err.Message(e.what());
  } catch (...) {
    err.Message("unknown C++ exception");
  }
  if (err.IsSet()) return err.Raise(L);
  return results;
}

// A text argument: a string, or a number taken as its text. Trivially
// destructible; `view` points into the Lua stack or into `buffer`.
struct LuaText {
  std::string_view view;
  char buffer[40];
};

// Argument checks. None raises; a failure is reported in `err` with Lua's own
// wording ("string expected, got nil") and false is returned.
bool CheckText(lua_State* L, int arg, LuaText& out, NativeError& err);          // string or number
bool CheckNumber(lua_State* L, int arg, lua_Number& out, NativeError& err);     // a number, not a numeric string
bool OptString(lua_State* L, int arg, std::string_view& out, NativeError& err);  // absent, nil or a string

// The interpreter's text form of the value at `index` ("nil", "true", "12",
// "1.5", "table: 0x5581..."). Never runs a metamethod and never allocates in
// Lua, so it cannot raise. TextOf allocates nothing at all: `out.view` points
// into the string on the stack (which must stay there) or into `out.buffer`.
void TextOf(lua_State* L, int index, LuaText& out);
std::string TextForm(lua_State* L, int index);

// Runs a Lua text built into the program as a module would be run: compiles
// it as the chunk "=<fileName>" and calls it with the top `nargs` values of
// the stack as its arguments, which its one result replaces. Raises
// "Error loading <fileName>: <error>" when it does not compile or fails.
// Returns 1, so a loader may end with `return RunEmbeddedText(...)`.
int RunEmbeddedText(lua_State* L, std::string_view text, const char* fileName, int nargs);

// Pushes the string `text`, which must have static storage (a literal, as
// `static constexpr char kName[] = "env"`): the first push per Lua state
// keeps it in the registry under the text's address, later ones read it
// from there instead of hashing it into the string table again. For the
// names a per-file path looks up every time. May raise (an allocation).
void PushStaticText(lua_State* L, const char* text);

// A number truncated toward zero; NaN gives 0 and values out of range the
// nearest end of the range.
int64_t TruncateToInt64(lua_Number n);

}  // namespace validator::lua
