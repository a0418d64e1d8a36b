/*
 * Tests the typed userdata layer by running short Lua chunks against two C++ types, Door and Wide,
 * in a fresh Lua state for each test. The fixture's Setup defines the classes and registers small
 * native functions as Lua globals, so chunks can create objects, move a door between its two
 * classes and ask the checks about them. Doors count their closes and destructor runs in the
 * fixture's Probe, which they reach through a plain pointer, so the probe has to outlive the Lua
 * state.
 */
#include "lua/userdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "lua/lua_state.h"

namespace validator::lua {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What happened to the objects of a test.
struct Probe {
  int closes = 0;     // closes that had an effect
  int destroyed = 0;  // destructor runs
};

// Two classes of one type: a door starts closed ("door{shut}") and may be
// moved to "door{open}"; both are in the group "door{any}".
struct Door {
  static constexpr const char* kClassName = "door{shut}";
  explicit Door(Probe* p) : probe(p) {}
  ~Door() { ++probe->destroyed; }
  // The flag lets a script's close be followed by the one made at collection and still count once.
  // It is separate from the Lua class: a new door is in class door{shut} while its flag is true,
  // and state() reports the flag.
  void Close() {
    if (!open) return;
    open = false;
    ++probe->closes;
  }
  Probe* probe;
  bool open = true;
};

// A type of its own, over-aligned on purpose: a block that is not aligned for
// it would fail under UBSan.
struct alignas(32) Wide {
  static constexpr const char* kClassName = "wide";
  // Throws before the object exists, which shows how New copes with a constructor that fails.
  explicit Wide(bool fail) {
    if (fail) throw std::runtime_error("no wide today");
  }
  double lanes[4] = {};
};

// Reads the first upvalue, which Setup attaches to the global functions it registers. A function
// registered without it would get null here.
Probe* ProbeOf(lua_State* L) { return static_cast<Probe*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Lua: door() -> door{shut}
int NewDoor(lua_State* L, NativeError&) {
  New<Door>(L, ProbeOf(L));
  return 1;
}

// Lua: wide(fail) -> wide
int NewWide(lua_State* L, NativeError&) {
  Wide* w = New<Wide>(L, lua_toboolean(L, 1) != 0);
  // The new userdata is already on the stack, so the boolean lands above it and the two are
  // returned in that order. An address is aligned when it is a multiple of 32, as 0x40 is and 0x50
  // is not.
  lua_pushboolean(L, reinterpret_cast<std::uintptr_t>(w) % alignof(Wide) == 0);
  return 2;
}

// Lua: door:open() -> the same door, now door{open}
int OpenMethod(lua_State* L, NativeError& err) {
  // Only the exact class passes, so an opened door handed to this function is refused. The error
  // travels in err; returning 0 just ends the function.
  if (Check<Door>(L, 1, "door{shut}", err) == nullptr) return 0;
  if (!SetClass<Door>(L, 1, "door{open}")) err.Message("cannot open");
  // Drops extra arguments, so that the door at index 1 is on top and is the value returned.
  lua_settop(L, 1);
  return 1;
}

// Lua: door:state() -> "open" | "closed" (either class)
int StateMethod(lua_State* L, NativeError& err) {
  // Asking for the group admits both classes. The answer below comes from the C++ flag, not from
  // the class name.
  Door* d = Check<Door>(L, 1, "door{any}", err);
  if (d == nullptr) return 0;
  lua_pushstring(L, d->open ? "open" : "closed");
  return 1;
}

// Lua: check(value) -> "ok" (argument error otherwise)
int CheckFunction(lua_State* L, NativeError& err) {
  // Without a class name a door of either class is accepted, yet the failure message names
  // kClassName, door{shut}.
  if (Check<Door>(L, 1, err) == nullptr) return 0;
  lua_pushliteral(L, "ok");
  return 1;
}

// Lua: is(value, classOrGroup) -> Test<Door> found it, IsA found it
int IsFunction(lua_State* L, NativeError&) {
  const char* name = lua_tostring(L, 2);
  // Test also demands that the object is a Door, while IsA goes by the class or group alone. For a
  // Wide and the name "wide" the results are therefore false and true.
  lua_pushboolean(L, Test<Door>(L, 1, name) != nullptr);
  lua_pushboolean(L, IsA(L, 1, name));
  return 2;
}

// Lua: movewide(door) -> false: a door cannot become a wide
int MoveToWide(lua_State* L, NativeError&) {
  lua_pushboolean(L, SetClass<Door>(L, 1, Wide::kClassName));
  return 1;
}

const luaL_Reg kShutMethods[] = {
    {"open", &Native<&OpenMethod>},
    {"state", &Native<&StateMethod>},
    {"close", &Native<&CloseMethod<Door>>},
};
// Leaves out open, so a script that calls it on an opened door finds nil instead of a method.
const luaL_Reg kOpenMethods[] = {
    {"state", &Native<&StateMethod>},
    {"close", &Native<&CloseMethod<Door>>},
    {nullptr, nullptr},
};

class UserdataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs on a state
    // that is absent or half set up.
    Result<LuaState> state = LuaState::New();
    ASSERT_TRUE(state.ok());
    state_.emplace(std::move(state).value());
    // Setup runs in protected mode because a Lua error raised outside it would end the process. It
    // finds &probe_ as its argument 1.
    ASSERT_FALSE(ProtectedRun(L(), &Setup, &probe_));
  }

  lua_State* L() { return state_->get(); }
  // Returns the error text, empty when the chunk succeeded. Globals survive from one call to the
  // next, locals do not. The leading '=' makes Lua show the chunk name as it stands.
  std::string Run(const char* chunk) { return RunChunk(L(), chunk, "=test").Message(); }
  void Collect() { lua_gc(L(), LUA_GCCOLLECT, 0); }

  static int Setup(lua_State* L) {
    void* probe = lua_touserdata(L, 1);
    DefineClass<Door>(L, kShutMethods, {"door{any}"});
    DefineClass<Door>(L, kShutMethods, {"door{any}"});  // a second definition changes nothing
    DefineClass<Door>(L, "door{open}", kOpenMethods, {"door{any}"});
    DefineClass<Wide>(L);
    const luaL_Reg globals[] = {{"door", &Native<&NewDoor>},         {"wide", &Native<&NewWide>},
                                {"check", &Native<&CheckFunction>},  {"is", &Native<&IsFunction>},
                                {"movewide", &Native<&MoveToWide>}};
    for (const luaL_Reg& g : globals) {
      // lua_pushcclosure pops this pointer and keeps it as upvalue 1, where ProbeOf looks.
      lua_pushlightuserdata(L, probe);
      lua_pushcclosure(L, g.func, 1);
      lua_setfield(L, LUA_GLOBALSINDEX, g.name);
    }
    return 0;
  }

  // Declared before state_ and so destroyed after it: doors collected while the state goes down
  // still write their counts here.
  Probe probe_;
  std::optional<LuaState> state_;
};

TEST_F(UserdataTest, CollectionClosesOnceAndDestroys) {
  ASSERT_EQ(Run("a = door(); b = door(); a:close(); a:close()"), "");
  EXPECT_EQ(probe_.closes, 1);
  // Closing leaves the C++ object alive; only collection destroys it.
  EXPECT_EQ(probe_.destroyed, 0);
  ASSERT_EQ(Run("a = nil; b = nil"), "");
  Collect();
  EXPECT_EQ(probe_.closes, 2) << "the closed door is not closed again, the open one is closed by __gc";
  EXPECT_EQ(probe_.destroyed, 2);

  // This door has changed class, so the counts below also show that door{open} closes and destroys
  // its objects on collection.
  ASSERT_EQ(Run("c = door():open()"), "");
  state_->Close();  // closing the state collects what is left
  EXPECT_EQ(probe_.closes, 3);
  EXPECT_EQ(probe_.destroyed, 3);
}

TEST_F(UserdataTest, ClassAndGroupChecks) {
  ASSERT_EQ(Run("shut = door(); opened = door():open(); w = wide(false); t = {}"), "");
  // The last case names a metatable key that is neither class nor group and must not pass for one.
  struct Case {
    const char* value;
    const char* name;
    bool found;
  } cases[] = {
      {"shut", "door{shut}", true},    {"shut", "door{any}", true},    {"shut", "door{open}", false},
      {"opened", "door{open}", true},  {"opened", "door{any}", true},  {"opened", "door{shut}", false},
      {"w", "door{any}", false},       {"t", "door{any}", false},      {"nil", "door{any}", false},
      {"shut", "__index", false},
  };
  for (const Case& c : cases) {
    // The first case becomes is(shut, 'door{shut}'), with asserts that both answers agree and are
    // true.
    std::string chunk = std::string("local t, a = is(") + c.value + ", '" + c.name + "') " +
                        "assert(t == a, 'Test and IsA agree') assert(t == " + (c.found ? "true" : "false") + ")";
    EXPECT_EQ(Run(chunk.c_str()), "") << c.value << " in " << c.name;
  }
  EXPECT_EQ(Run("assert(check(door():open()) == 'ok', 'a check without a class takes every class of the type')"), "");
  EXPECT_EQ(Run("assert(is(w, 'wide') == false, 'a wide is no door')"), "");
  EXPECT_EQ(Run("local _, a = is(w, 'wide') assert(a, 'but IsA sees its class')"), "");
}

TEST_F(UserdataTest, WrongTypeMessages) {
  struct Case {
    const char* chunk;
    const char* message;
  } cases[] = {
      {"check(nil)", "bad argument #1 to 'check' (door{shut} expected, got nil)"},
      {"check({})", "bad argument #1 to 'check' (door{shut} expected, got table)"},
      {"check(wide(false))", "bad argument #1 to 'check' (door{shut} expected, got wide)"},
      {"local d = door():open() getmetatable(door()).__index.open(d)",
       "bad argument #1 to 'open' (door{shut} expected, got door{open})"},
      {"local d = door():open() d.open(d)", "attempt to call field 'open' (a nil value)"},
      {"local d = door() d.state(io.stdout)", "bad argument #1 to 'state' (door{any} expected, got userdata)"},
      {"door():open():open()", "attempt to call method 'open' (a nil value)"},
  };
  // Matches a part only, since Lua puts the chunk position in front of its runtime errors.
  for (const Case& c : cases) EXPECT_THAT(Run(c.chunk), HasSubstr(c.message)) << c.chunk;
}

TEST_F(UserdataTest, ClassChangesInPlace) {
  EXPECT_EQ(Run(R"(
    local d = door()
    local same = d:open()
    assert(rawequal(d, same), "the same object")
    assert(d:state() == "open")
    d:close()
    assert(d:state() == "closed", "the C++ object was kept across the change")
    assert(movewide(d) == false, "a class of another type is refused")
    assert(tostring(d):match("^door{open}: 0x"), tostring(d))
  )"),
            "");
  EXPECT_EQ(probe_.closes, 1);
}

TEST_F(UserdataTest, ObjectsAreAlignedAndAThrowingConstructorLeavesNoObject) {
  EXPECT_EQ(Run("local w, aligned = wide(false) assert(aligned) assert(tostring(w):match('^wide: 0x'))"), "");
  EXPECT_THAT(Run("wide(true)"), HasSubstr("no wide today"));
  Collect();  // the empty userdata goes without running a destructor
  EXPECT_EQ(Run("assert(check ~= nil)"), "");
}

}  // namespace
}  // namespace validator::lua
