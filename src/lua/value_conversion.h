#pragma once
// ToLValue: the one conversion of the system's records and values into Lua
// values. Every table it builds is new and has no metatable; a script that
// changes it changes nothing in the record.
//
// Rules, first match wins:
//   1. std::string / std::string_view            -> string (same bytes)
//   2. a list of JSON values                     -> list table
//   3. a map from text to JSON values, a JSON object -> keyed table (null members leave no key)
//   4. int, long, long long and their unsigned kinds, float, double -> number
//      (unsigned by their unsigned value, rounded to the nearest double)
//   5. bool                                      -> boolean
//   6. otherwise:
//      - a pointer (raw or smart) is followed once: to a list or a described
//        record it converts as that; to anything else, or null, it gives nil;
//      - any other std::vector                   -> list table (SliceToTable)
//      - a described record (util/fields.h)      -> keyed table of its field names
//      - everything else gives nil: 8- and 16-bit integers, enums, fixed-size
//        arrays, other maps, functions, a JSON null.
// Lists never have holes: an element that converts to nil is skipped and the
// rest move up. A record field or map entry that converts to nil leaves no key.
//
// Each call pushes exactly one value. The functions keep no object with a
// destructor alive while they call the Lua API, so they may run inside a
// protected call where an allocation failure unwinds with longjmp.

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/fields.h"

namespace validator::lua {

namespace conversion_detail {

// Deeper nesting (only possible in free-form JSON) converts to nil rather
// than exhausting the Lua or the C stack.
inline constexpr int kMaxDepth = 200;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsJsonMap : std::false_type {};
template <class C, class A>
struct IsJsonMap<std::map<std::string, nlohmann::json, C, A>> : std::true_type {};
template <class H, class E, class A>
struct IsJsonMap<std::unordered_map<std::string, nlohmann::json, H, E, A>> : std::true_type {};

template <class T>
struct PointerTarget {
  using type = void;
};
template <class T>
struct PointerTarget<T*> {
  using type = std::remove_cv_t<T>;
};
template <class T, class D>
struct PointerTarget<std::unique_ptr<T, D>> {
  using type = std::remove_cv_t<T>;
};
template <class T>
struct PointerTarget<std::shared_ptr<T>> {
  using type = std::remove_cv_t<T>;
};

template <class T>
inline constexpr bool kIsPointer = !std::is_void_v<typename PointerTarget<T>::type>;

template <class T>
inline constexpr bool kIsNumber =
    std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned> || std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
void Push(lua_State* L, const T& value, int depth);

inline void PushJson(lua_State* L, const nlohmann::json& j, int depth);

template <class Vector>
void PushList(lua_State* L, const Vector& list, int depth) {
  if (depth > kMaxDepth || !lua_checkstack(L, 3)) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, static_cast<int>(list.size()), 0);
  int index = 1;
  for (const auto& element : list) {
    Push<typename Vector::value_type>(L, element, depth + 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);  // skipped: the next element takes its place
    } else {
      lua_rawseti(L, -2, index++);
    }
  }
}

// Pops the value on top and stores it under `key` in the table below it,
// unless it is nil.
inline void SetField(lua_State* L, std::string_view key) {
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushlstring(L, key.data(), key.size());  // table, value, key
  lua_insert(L, -2);                           // table, key, value
  lua_rawset(L, -3);                           // table
}

template <class Map>
void PushJsonMap(lua_State* L, const Map& map, int depth) {
  if (depth > kMaxDepth || !lua_checkstack(L, 3)) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(map.size()));
  for (auto it = map.begin(); it != map.end(); ++it) {
    PushJson(L, it->second, depth + 1);
    SetField(L, it->first);
  }
}

// Pushes the table of R's field names (1..n, as Lua strings), made once per
// Lua state and kept in its registry under the address of a tag of R's own:
// a record's keys are then array reads rather than a hash of each name into
// the string table on every conversion.
template <fields::Described R>
void PushFieldNames(lua_State* L) {
  static char tag;
  lua_pushlightuserdata(L, &tag);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, static_cast<int>(fields::FieldCount<R>()), 0);
  int index = 1;
  fields::ForEachField<R>([&](const auto& field) {
    lua_pushlstring(L, field.name.data(), field.name.size());
    lua_rawseti(L, -2, index++);
  });
  lua_pushlightuserdata(L, &tag);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

template <fields::Described R>
void PushRecord(lua_State* L, const R& record, int depth) {
  if (depth > kMaxDepth || !lua_checkstack(L, 4)) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, static_cast<int>(fields::FieldCount<R>()));  // table
  PushFieldNames<R>(L);                                                // table, names
  int index = 1;
  fields::ForEachField<R>([&](const auto& field) {
    using Member = typename std::remove_cvref_t<decltype(field)>::MemberType;
    lua_rawgeti(L, -1, index++);                       // table, names, key
    Push<Member>(L, field.Of(record), depth + 1);      // table, names, key, value
    if (lua_isnil(L, -1)) {
      lua_pop(L, 2);
    } else {
      lua_rawset(L, -4);
    }
  });
  lua_pop(L, 1);  // table
}

inline void PushJson(lua_State* L, const nlohmann::json& j, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: {
      const std::string& s = j.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case nlohmann::json::value_t::array:
      if (depth > kMaxDepth || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
      }
      lua_createtable(L, static_cast<int>(j.size()), 0);
      {
        int index = 1;
        for (auto it = j.begin(); it != j.end(); ++it) {
          PushJson(L, *it, depth + 1);
          if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
          } else {
            lua_rawseti(L, -2, index++);
          }
        }
      }
      return;
    case nlohmann::json::value_t::object:
      if (depth > kMaxDepth || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
      }
      lua_createtable(L, 0, static_cast<int>(j.size()));
      for (auto it = j.begin(); it != j.end(); ++it) {
        PushJson(L, it.value(), depth + 1);
        SetField(L, it.key());
      }
      return;
    case nlohmann::json::value_t::number_integer:
      lua_pushnumber(L, static_cast<lua_Number>(j.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<lua_Number>(j.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      lua_pushnumber(L, static_cast<lua_Number>(j.get<double>()));
      return;
    case nlohmann::json::value_t::boolean:
      lua_pushboolean(L, j.get<bool>() ? 1 : 0);
      return;
    default:  // null, binary, discarded
      lua_pushnil(L);
      return;
  }
}

template <class T>
void Push(lua_State* L, const T& value, int depth) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    lua_pushlstring(L, value.data(), value.size());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    PushJson(L, value, depth);
  } else if constexpr (IsJsonMap<T>::value) {
    PushJsonMap(L, value, depth);
  } else if constexpr (kIsNumber<T>) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    lua_pushboolean(L, value ? 1 : 0);
  } else if constexpr (kIsPointer<T>) {
    using Target = typename PointerTarget<T>::type;
    if constexpr (IsVector<Target>::value || fields::Described<Target>) {
      if (value == nullptr) {
        lua_pushnil(L);
      } else {
        Push<Target>(L, *value, depth);
      }
    } else {
      lua_pushnil(L);
    }
  } else if constexpr (IsVector<T>::value) {
    PushList(L, value, depth);
  } else if constexpr (fields::Described<T>) {
    PushRecord(L, value, depth);
  } else {
    lua_pushnil(L);
  }
}

}  // namespace conversion_detail

// Pushes the Lua value for `value` (exactly one stack slot).
template <class T>
void ToLValue(lua_State* L, const T& value) {
  conversion_detail::Push<T>(L, value, 0);
}

// Pushes the list table for `list`: elements converted in order, nil ones
// skipped, so the table is a sequence 1..k without holes. Empty: an empty table.
template <class T, class A>
void SliceToTable(lua_State* L, const std::vector<T, A>& list) {
  conversion_detail::PushList(L, list, 0);
}

}  // namespace validator::lua
