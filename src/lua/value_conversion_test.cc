/*
 * Checks which Lua value each kind of C++ input turns into, by comparing a text dump of the result
 * with the expected text. The cases cover scalars, JSON, lists, maps, pointers and described
 * records, along with kinds that must come out as nil. Expected tables show their keys in sorted
 * order, so a record's fields need not appear as declared.
 */
#include "lua/value_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lua/testing/value_dump.h"

namespace validator::lua {
namespace {

// The smallest described record. Expected tables key it by the first string of its field, "A", and
// not by the last, "a".
struct Inner {
  int64_t A = 0;
  static constexpr auto Fields() { return std::tuple{fields::Field{"A", &Inner::A, "a"}}; }
};

enum class Color { kRed };

// Mixes fields that convert with two that cannot: Small is a 16-bit integer and Shade an enum, so
// neither leaves a key although both hold a value.
struct Outer {
  std::string Name;
  Inner* Ref = nullptr;
  std::vector<Inner> List;
  int16_t Small = 7;
  nlohmann::json Meta;
  Color Shade = Color::kRed;
  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{Field{"Name", &Outer::Name, "name"}, Field{"Ref", &Outer::Ref, "ref"},
                      Field{"List", &Outer::List, "list"}, Field{"Small", &Outer::Small, "small"},
                      Field{"Meta", &Outer::Meta, "meta"}, Field{"Shade", &Outer::Shade, "shade"}};
  }
};

using ValueConversionTest = testing::ValueDump;

TEST_F(ValueConversionTest, ScalarsAndStrings) {
  // Numbers reach Lua as doubles, so the largest int64_t, 2^63 - 1, comes out as 2^63. The 42LL
  // case covers long long on platforms where int64_t is long.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"text", DumpOf(std::string("a b")), R"("a b")"},
      {"empty text", DumpOf(std::string()), R"("")"},
      {"text keeps its bytes", DumpOf(std::string("a\0b", 3)), R"("a\000b")"},
      {"string_view", DumpOf(std::string_view("v")), R"("v")"},
      {"int32", DumpOf(int32_t{-5}), "-5"},
      {"int64 rounds past 2^53", DumpOf(std::numeric_limits<int64_t>::max()), "9.2233720368547758e+18"},
      {"long long", DumpOf(42LL), "42"},
      {"uint32", DumpOf(std::numeric_limits<uint32_t>::max()), "4294967295"},
      {"uint64 max is 2^64, not -1", DumpOf(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19"},
      {"float widened", DumpOf(1.5f), "1.5"},
      {"double", DumpOf(0.25), "0.25"},
      {"true", DumpOf(true), "true"},
      {"false", DumpOf(false), "false"},
      {"int8 is not converted", DumpOf(int8_t{1}), "nil"},
      {"int16 is not converted", DumpOf(int16_t{1}), "nil"},
      {"uint16 is not converted", DumpOf(uint16_t{1}), "nil"},
      {"an enum is a distinct type", DumpOf(Color::kRed), "nil"},
      {"fixed-size array", DumpOf(std::array<int, 2>{1, 2}), "nil"},
      {"map with other value type", DumpOf(std::map<std::string, int>{{"a", 1}}), "nil"},
      {"function", DumpOf(std::function<void()>()), "nil"},
      {"C string pointer", DumpOf(static_cast<const char*>("x")), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(ValueConversionTest, JsonValues) {
  using nlohmann::json;
  // The value is stored as json, so these cases go through PushJson whatever kind of value they
  // hold.
  struct Case {
    const char* name;
    json value;
    const char* want;
  } cases[] = {
      {"null", nullptr, "nil"},
      {"array drops nulls without holes", json::parse("[1, null, 2]"), "{1=1,2=2}"},
      {"object drops null members", json::parse(R"({"a": null, "b": "x"})"), R"({b="x"})"},
      {"nested", json::parse(R"({"l": [true, {"n": -1.5}], "u": 18446744073709551615})"),
       "{l={1=true,2={n=-1.5}},u=1.8446744073709552e+19}"},
      {"empty array", json::array(), "{}"},
      {"empty object", json::object(), "{}"},
      {"string", "s", R"("s")"},
      {"integer", 12, "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpOf(c.value), c.want) << c.name;

  // A vector or map of JSON values takes PushList or PushJsonMap instead, which must drop nulls
  // just as PushJson does: "x" moves up from position 3 to index 2.
  EXPECT_EQ(DumpOf(std::vector<json>{1, nullptr, "x"}), R"({1=1,2="x"})");
  EXPECT_EQ(DumpOf(std::map<std::string, json>{{"a", 1}, {"b", nullptr}}), "{a=1}");
  EXPECT_EQ(DumpOf(std::map<std::string, json>{}), "{}");
}

TEST_F(ValueConversionTest, DeepJsonNestingStopsInsteadOfOverflowing) {
  // The outermost array is at depth 0 and depth 200 still makes a table, so 201 tables are built.
  // The array at depth 201 becomes nil and is skipped, which leaves the innermost table empty.
  nlohmann::json deep = nlohmann::json::parse(std::string(5000, '[') + "1" + std::string(5000, ']'));
  std::string got = DumpOf(deep);
  // Searching backwards from position 0 can only match a prefix, so this shows that the outer
  // levels were kept.
  EXPECT_EQ(got.rfind("{1=", 0), 0u);
  // A number that survived would print as {1=1}; nested tables alone print 1={ and cannot match.
  EXPECT_EQ(got.find("1=1"), std::string::npos) << "the innermost levels are cut off";
}

TEST_F(ValueConversionTest, ListsRecordsAndPointers) {
  Inner inner{3};
  Outer outer;
  outer.Name = "o";
  // outer only borrows inner, which has to stay alive until the dumps are made.
  outer.Ref = &inner;
  outer.List = {Inner{1}, Inner{2}};
  // The null is skipped but the array around it still converts, so k holds an empty table rather
  // than being absent.
  outer.Meta = nlohmann::json::parse(R"({"k": [null]})");
  Outer bare;  // null pointer, empty list, JSON null

  Inner* nullInner = nullptr;
  std::string text = "t";
  // Pointers are followed only to lists and described records, so this one gives nil although the
  // text itself would convert.
  std::string* textPtr = &text;
  auto sharedList = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{4, 5});

  // In the list of pointers only stored elements advance the index, so its second and fourth
  // elements end up at 1 and 2.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"record", DumpOf(outer), R"({List={1={A=1},2={A=2}},Meta={k={}},Name="o",Ref={A=3}})"},
      {"null pointer field and JSON null leave no key; empty list stays", DumpOf(bare), R"({List={},Name=""})"},
      {"pointer to record converts like the record", DumpOf(&inner), DumpOf(inner)},
      {"null pointer", DumpOf(nullInner), "nil"},
      {"pointer to text", DumpOf(textPtr), "nil"},
      {"pointer to pointer", DumpOf(&textPtr), "nil"},
      {"shared pointer to list", DumpOf(sharedList), "{1=4,2=5}"},
      {"unique pointer to record", DumpOf(std::make_unique<Inner>(Inner{9})), "{A=9}"},
      {"list of unconvertible elements", DumpOf(std::vector<int16_t>{1, 2}), "{}"},
      {"list of booleans", DumpOf(std::vector<bool>{true, false}), "{1=true,2=false}"},
      {"list with nil elements skipped", DumpOf(std::vector<Inner*>{nullptr, &inner, nullptr, &inner}),
       "{1={A=3},2={A=3}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Calls SliceToTable directly. An empty list must still give a table, not nil.
  EXPECT_EQ(Dump([](lua_State* s) { SliceToTable(s, std::vector<std::string>{}); }), "{}");
  EXPECT_EQ(Dump([](lua_State* s) { SliceToTable(s, std::vector<std::string>{"a", "b"}); }), R"({1="a",2="b"})");
}

}  // namespace
}  // namespace validator::lua
