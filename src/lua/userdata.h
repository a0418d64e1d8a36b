#pragma once
// C++ objects owned by Lua: one toolkit for every userdata type.
//
// Each class has one named metatable per state (made by DefineClass, once)
// holding `__index` (the method table), `__tostring` ("<class>: 0x...") and
// `__gc`. `__gc` calls the object's Close() (when the type has one) and then
// its destructor, so collection closes exactly as the script's close method
// does; Close() must therefore be idempotent and must not throw. A class may
// belong to groups ("tcp{any}"); a check may ask for a class or a group. One
// C++ type may have several classes and an object may change class in place
// (a master becomes a client), keeping its C++ object.
//
// A complete small type:
//
//   struct Counter {
//     static constexpr const char* kClassName = "counter{open}";
//     explicit Counter(int start) : value(start) {}
//     void Close() { open = false; }  // idempotent: also what __gc calls
//     int value;
//     bool open = true;
//   };
//
//   // Lua: counter:add(n) -> new value
//   int AddMethod(lua_State* L, lua::NativeError& err) {
//     Counter* c = lua::Check<Counter>(L, 1, err);   // "counter{open} expected, got nil"
//     lua_Number n = 0;
//     if (c == nullptr || !lua::CheckNumber(L, 2, n, err)) return 0;
//     lua_pushnumber(L, c->value += static_cast<int>(n));
//     return 1;
//   }
//
//   // Lua: counter.new(start) -> counter
//   int NewFunction(lua_State* L, lua::NativeError& err) {
//     lua_Number start = 0;
//     if (!lua::CheckNumber(L, 1, start, err)) return 0;
//     lua::New<Counter>(L, static_cast<int>(start));  // pushes the userdata
//     return 1;
//   }
//
//   const luaL_Reg kCounterMethods[] = {
//       {"add", &lua::Native<&AddMethod>},
//       {"close", &lua::Native<&lua::CloseMethod<Counter>>},
//   };
//
//   int OpenCounter(lua_State* L) {                 // a package.preload loader
//     lua::DefineClass<Counter>(L, kCounterMethods, {"counter{any}"});
//     lua_newtable(L);
//     lua_pushcfunction(L, &lua::Native<&NewFunction>);
//     lua_setfield(L, -2, "new");
//     return 1;
//   }
//
// Method names starting with "__" (such as "__len") go into the metatable
// itself. A type with several classes defines each by name:
// DefineClass<Tcp>(L, "tcp{client}", kClientMethods, {"tcp{any}"}), and
// SetClass<Tcp>(L, 1, "tcp{client}") moves an object over.
//
// The rules of lua_glue.h hold: DefineClass and New allocate in Lua and may
// raise, so they run where a Lua error may unwind (a native body before any
// C++ object with a destructor, or a protected call); Test, Check and
// SetClass never raise. New constructs the object only after the userdata and
// its metatable are in place: a constructor that throws leaves an empty
// userdata that is collected without effect, and the exception goes on to the
// caller (Native<> turns it into a Lua error).

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>

#include "lua/lua_glue.h"

namespace validator::lua {
namespace userdata_detail {

// The start of every block this toolkit allocates: the object, null before
// it is constructed and after it is destroyed.
struct Head {
  void* object;
};

template <class T>
struct TypeTag {
  static inline const char key = 0;
};

// A key unique to T; every class of T carries it in its metatable.
template <class T>
void* TypeKey() {
  return const_cast<char*>(&TypeTag<T>::key);
}

template <class T>
concept Closable = requires(T& t) { t.Close(); };

// Lua's blocks are aligned for a double or a pointer; more is made by hand.
template <class T>
constexpr std::size_t BlockSize() {
  return sizeof(Head) + (alignof(T) > alignof(Head) ? alignof(T) - 1 : 0) + sizeof(T);
}

template <class T>
void* PlaceIn(void* block) {
  auto at = reinterpret_cast<std::uintptr_t>(block) + sizeof(Head);
  at = (at + alignof(T) - 1) / alignof(T) * alignof(T);
  return reinterpret_cast<void*>(at);
}

void DefineClass(lua_State* L, const char* className, void* typeKey, lua_CFunction collect, const luaL_Reg* methods,
                 std::size_t count, std::initializer_list<const char*> groups);
Head* NewBlock(lua_State* L, const char* className, void* typeKey, std::size_t size);
Head* TestBlock(lua_State* L, int index, void* typeKey, const char* classOrGroup);
bool SetClass(lua_State* L, int index, void* typeKey, const char* className);
void ReportMismatch(lua_State* L, int index, const char* wanted, NativeError& err);

// __gc of every class of T.
template <class T>
int Collect(lua_State* L) noexcept {
  auto* head = static_cast<Head*>(lua_touserdata(L, 1));
  if (head == nullptr || head->object == nullptr) return 0;
  T* object = static_cast<T*>(head->object);
  head->object = nullptr;
  if constexpr (Closable<T>) {
    try {
      object->Close();
    } catch (...) {  // a close that throws still destroys the object
    }
  }
  object->~T();
  return 0;
}

}  // namespace userdata_detail

// The class name of the userdata at `index` ("tcp{client}"), or nullptr when
// it is not an object of this toolkit. Never raises.
const char* ClassOf(lua_State* L, int index);

// True when the value at `index` is an object of the class or group
// `classOrGroup`. Never raises.
bool IsA(lua_State* L, int index, const char* classOrGroup);

// Makes the metatable of the class `className` of T, once per state; a second
// call for the same name does nothing. `methods` (Native<> wrapped) become its
// __index; entries without a name are skipped, so a luaL_Reg list with its
// terminator works too. The class joins each of `groups`.
template <class T, std::size_t N>
void DefineClass(lua_State* L, const char* className, const luaL_Reg (&methods)[N],
                 std::initializer_list<const char*> groups = {}) {
  userdata_detail::DefineClass(L, className, userdata_detail::TypeKey<T>(), &userdata_detail::Collect<T>, methods, N,
                               groups);
}
template <class T, std::size_t N>
void DefineClass(lua_State* L, const luaL_Reg (&methods)[N], std::initializer_list<const char*> groups = {}) {
  DefineClass<T>(L, T::kClassName, methods, groups);
}
// A class without methods (an object that only needs its owner and __gc).
template <class T>
void DefineClass(lua_State* L, std::initializer_list<const char*> groups = {}) {
  userdata_detail::DefineClass(L, T::kClassName, userdata_detail::TypeKey<T>(), &userdata_detail::Collect<T>, nullptr,
                               0, groups);
}

// Pushes a new userdata of class `className` (defined for T) holding
// T(args...) and returns the object. Raises when the class is not defined.
template <class T, class... Args>
T* NewAs(lua_State* L, const char* className, Args&&... args) {
  userdata_detail::Head* head =
      userdata_detail::NewBlock(L, className, userdata_detail::TypeKey<T>(), userdata_detail::BlockSize<T>());
  T* object = new (userdata_detail::PlaceIn<T>(head)) T(std::forward<Args>(args)...);
  head->object = object;
  return object;
}
// The same in T's own class, T::kClassName.
template <class T, class... Args>
T* New(lua_State* L, Args&&... args) {
  return NewAs<T>(L, T::kClassName, std::forward<Args>(args)...);
}

// The T at `index`, or nullptr when the value is not a live object of a class
// of T (or, when given, not of the class or group `classOrGroup`). Never raises.
template <class T>
T* Test(lua_State* L, int index, const char* classOrGroup = nullptr) {
  userdata_detail::Head* head = userdata_detail::TestBlock(L, index, userdata_detail::TypeKey<T>(), classOrGroup);
  return head != nullptr ? static_cast<T*>(head->object) : nullptr;
}

// Test, and when it gives nullptr reports "<wanted> expected, got <what>" as
// an argument error in `err` (wanted: `classOrGroup`, else T::kClassName;
// what: the value's class, else its Lua type). Never raises by itself.
template <class T>
T* Check(lua_State* L, int index, const char* classOrGroup, NativeError& err) {
  T* object = Test<T>(L, index, classOrGroup);
  if (object == nullptr) {
    userdata_detail::ReportMismatch(L, index, classOrGroup != nullptr ? classOrGroup : T::kClassName, err);
  }
  return object;
}
template <class T>
T* Check(lua_State* L, int index, NativeError& err) {
  return Check<T>(L, index, nullptr, err);
}

// Moves the object at `index` into the class `className` of the same type T,
// in place. False (and nothing changed) when the value is not a live T or the
// class is not one of T's. Never raises.
template <class T>
bool SetClass(lua_State* L, int index, const char* className) {
  return Test<T>(L, index) != nullptr && userdata_detail::SetClass(L, index, userdata_detail::TypeKey<T>(), className);
}

// A ready `close` method: Lua: object:close(). Calls T::Close(), the same
// close that __gc runs.
template <class T>
int CloseMethod(lua_State* L, NativeError& err) {
  T* object = Check<T>(L, 1, err);
  if (object != nullptr) object->Close();
  return 0;
}

}  // namespace validator::lua
