#pragma once
// One description per record: each field's declared name (the key scripts
// see), its member, its JSON key and its omit rule. The JSON coding
// (util/fields_json.h) and the Lua conversion (lua/value_conversion.h) are
// derived from it, so a record's field list is written exactly once.
//
// A record describes itself with a static member function:
//
//   struct Point {
//     int64_t X = 0;
//     std::string Label;
//     static constexpr auto Fields() {
//       return std::tuple{fields::Field{"X", &Point::X, "x", fields::Omit::kWhenEmpty},
//                         fields::Field{"Label", &Point::Label, "label"}};
//     }
//   };

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace validator::fields {

enum class Omit {
  kNever,      // always written, also at its zero value
  kWhenEmpty,  // left out at 0, false, "", an empty list or a JSON null
};

template <class Record, class Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;

  std::string_view name;     // declared name: the key of the script's table
  Member Record::*member;
  std::string_view jsonKey;  // empty: never written to nor read from JSON
  Omit omit = Omit::kNever;

  const Member& Of(const Record& r) const { return r.*member; }
  Member& Of(Record& r) const { return r.*member; }
};

template <class R, class M>
Field(std::string_view, M R::*, std::string_view, Omit) -> Field<R, M>;
template <class R, class M>
Field(std::string_view, M R::*, std::string_view) -> Field<R, M>;

// A type that describes its fields.
template <class T>
concept Described = requires { T::Fields(); };

template <Described R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(R::Fields())>;
}

// Calls fn(field) for every field of R, in declaration order.
template <Described R, class Fn>
void ForEachField(Fn&& fn) {
  static constexpr auto kFields = R::Fields();
  std::apply([&](const auto&... field) { (fn(field), ...); }, kFields);
}

// "{a 0 true}": the field values of a record in declaration order, separated
// by single blanks, as log lines print a record.
template <Described R>
std::string ValuesText(const R& record) {
  std::string out = "{";
  bool first = true;
  ForEachField<R>([&](const auto& field) {
    if (!first) out += ' ';
    first = false;
    const auto& value = field.Of(record);
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, bool>) {
      out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, std::string>) {
      out += value;
    } else {
      static_assert(std::is_integral_v<V>, "field type without a value text");
      out += std::to_string(value);
    }
  });
  return out + "}";
}

}  // namespace validator::fields
