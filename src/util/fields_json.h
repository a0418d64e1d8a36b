#pragma once
// JSON coding of described records (util/fields.h), with the rules of the
// servers' wire formats:
//  - encoding writes the fields in declaration order under their JSON keys,
//    leaving out fields without a key and kWhenEmpty fields at their zero value;
//  - decoding matches keys exactly, ignores keys it does not know, takes an
//    absent key or a JSON null as the zero value, and fails as a whole on a
//    value of the wrong JSON type.
//
// Coding to and from text goes straight from and into the record
// (util/json_text.h) and only takes the full way, through a document, for
// what the direct way does not take, such as a fault to report.
//
// Field types understood: int64_t, bool, std::string, nlohmann::json (kept as
// decoded), std::vector of any of these, and described records.

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/fields.h"
#include "util/json_text.h"
#include "util/text.h"
#include "util/result.h"

namespace validator::fields {

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // a nested record is never left out
  }
}

template <class T>
nlohmann::ordered_json Encode(const T& v);

template <Described R>
nlohmann::ordered_json EncodeRecord(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  ForEachField<R>([&](const auto& field) {
    if (field.jsonKey.empty()) return;
    const auto& value = field.Of(record);
    if (field.omit == Omit::kWhenEmpty && IsEmpty(value)) return;
    out[std::string(field.jsonKey)] = Encode(value);
  });
  return out;
}

template <class T>
nlohmann::ordered_json Encode(const T& v) {
  if constexpr (Described<T>) {
    return EncodeRecord(v);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(v);
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>,
                  "field type without a JSON form");
    return nlohmann::ordered_json(v);
  }
}

inline std::string TypeError(std::string_view path, std::string_view want, const nlohmann::json& got) {
  // A lenient parse (util/json_lenient.h) leaves a binary value where a
  // string was not well-formed UTF-8.
  if (got.is_binary()) return "ill-formed UTF-8 in " + std::string(path);
  return "cannot decode " + std::string(got.type_name()) + " into " + std::string(path) + " (" +
         std::string(want) + " expected)";
}

// Whether a JSON key stands for itself between quotes: printable ASCII
// other than the quote and the backslash.
constexpr bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// `,"key":`, what comes before the value of R's field number I when the
// field's key is plain (the comma is left off before the first member).
template <Described R, std::size_t I>
struct MemberPrefix {
  static constexpr std::string_view kKey = std::get<I>(R::Fields()).jsonKey;
  static constexpr bool kPlain = IsPlainKey(kKey);
  static constexpr std::array<char, kKey.size() + 4> kText = [] {
    std::array<char, kKey.size() + 4> text{};
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i < kKey.size(); ++i) text[i + 2] = kKey[i];
    text[kKey.size() + 2] = '"';
    text[kKey.size() + 3] = ':';
    return text;
  }();
};

template <class T>
bool Write(std::string& out, const T& v);

// Appends R's field number I as a member (unless it has no key or is left
// out); `first` says no member was written before it.
template <Described R, std::size_t I>
bool WriteMember(std::string& out, const R& record, bool& first) {
  static constexpr auto kField = std::get<I>(R::Fields());
  if constexpr (kField.jsonKey.empty()) {
    return true;
  } else {
    const auto& value = kField.Of(record);
    if (kField.omit == Omit::kWhenEmpty && IsEmpty(value)) return true;
    using Prefix = MemberPrefix<R, I>;
    if constexpr (Prefix::kPlain) {
      const std::size_t skip = first ? 1 : 0;
      out.append(Prefix::kText.data() + skip, Prefix::kText.size() - skip);
    } else {
      if (!first) out += ',';
      if (!text::AppendJsonString(out, kField.jsonKey, text::InvalidUtf8::kRefuse)) return false;
      out += ':';
    }
    first = false;
    return Write(out, value);
  }
}

template <Described R, std::size_t... I>
bool WriteMembers(std::string& out, const R& record, std::index_sequence<I...>) {
  bool first = true;
  return (WriteMember<R, I>(out, record, first) && ...);
}

// Appends v as JSON text exactly as the dump of Encode(v) writes it; false
// when a string in it is not well-formed UTF-8 (the dump refuses those: the
// caller takes the full way, which reports it).
template <class T>
bool Write(std::string& out, const T& v) {
  if constexpr (Described<T>) {
    out += '{';
    if (!WriteMembers(out, v, std::make_index_sequence<FieldCount<T>()>())) return false;
    out += '}';
    return true;
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (!Write(out, v[i])) return false;
    }
    out += ']';
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return false;  // a document of its own: the full way
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? std::string_view("true") : std::string_view("false"));
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    char digits[24];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, static_cast<std::size_t>(written.ptr - digits));
    return true;
  } else {
    static_assert(std::is_same_v<T, std::string>, "field type without a JSON form");
    return text::AppendJsonString(out, v, text::InvalidUtf8::kRefuse);
  }
}

// Each Decode leaves `out` at its zero value for a JSON null and returns an
// error text (empty on success) for a value of the wrong type.
template <class T>
std::string Decode(const nlohmann::json& j, T& out, const std::string& path);

template <Described R>
std::string DecodeRecord(const nlohmann::json& j, R& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(path, "object", j);
  std::string err;
  ForEachField<R>([&](const auto& field) {
    if (!err.empty() || field.jsonKey.empty()) return;
    auto it = j.find(field.jsonKey);
    if (it == j.end()) return;
    std::string key(field.jsonKey);
    err = Decode(*it, field.Of(out), path.empty() ? key : path + "." + key);
  });
  return err;
}

template <class T>
std::string Decode(const nlohmann::json& j, T& out, const std::string& path) {
  if constexpr (Described<T>) {
    return DecodeRecord(j, out, path);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError(path, "array", j);
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      std::string err = Decode(j[i], out[i], path + "[" + std::to_string(i) + "]");
      if (!err.empty()) return err;
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return out = false, std::string();
    if (!j.is_boolean()) return TypeError(path, "boolean", j);
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_null()) return out = 0, std::string();
    // Only integral literals: 1.5 or 1e3 is no integer, and an unsigned value
    // past the signed range does not fit.
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return "cannot decode " + std::to_string(u) + " into " + path + " (out of range)";
      }
      out = static_cast<int64_t>(u);
      return {};
    }
    if (!j.is_number_integer()) return TypeError(path, "integer", j);
    out = j.get<int64_t>();
    return {};
  } else {
    static_assert(std::is_same_v<T, std::string>, "field type without a JSON form");
    if (j.is_null()) return out.clear(), std::string();
    if (!j.is_string()) return TypeError(path, "string", j);
    out = j.get_ref<const std::string&>();
    return {};
  }
}

// Reads a value into `out` as Decode would read its parsed form; false when
// the reader does not take it or it is of the wrong type (nothing to report
// here: the caller decodes the full way).
template <class T>
bool Read(JsonReader& in, T& out);

// Reads the value of R's field number I into `out`.
template <Described R, std::size_t I>
bool ReadField(JsonReader& in, R& out) {
  static constexpr auto kFields = R::Fields();
  return Read(in, std::get<I>(kFields).Of(out));
}

// R's fields by JSON key, in declaration order, each with its reader.
template <Described R>
struct MemberReader {
  std::string_view key;  // empty: the field is not read from JSON
  bool (*read)(JsonReader&, R&);
};

template <Described R, std::size_t... I>
constexpr std::array<MemberReader<R>, sizeof...(I)> MemberReaders(std::index_sequence<I...>) {
  constexpr auto kFields = R::Fields();
  return {MemberReader<R>{std::get<I>(kFields).jsonKey, &ReadField<R, I>}...};
}

template <Described R, std::size_t N>
constexpr bool KeysAreUnique(const std::array<MemberReader<R>, N>& readers) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (!readers[i].key.empty() && readers[i].key == readers[j].key) return false;
    }
  }
  return true;
}

// The field whose key is expected to come after each field of R (index
// FieldCount<R>(): the first member), FieldCount<R>() when none is. A server
// writes its members in the same order every time: the records of a list
// share one MemberOrder, which learns that order from the first of them.
template <Described R>
using MemberOrder = std::array<std::size_t, FieldCount<R>() + 1>;

// At first, the field with a key that comes next in declaration order.
template <Described R>
constexpr MemberOrder<R> DeclaredMemberOrder() {
  constexpr auto kReaders = MemberReaders<R>(std::make_index_sequence<FieldCount<R>()>());
  constexpr std::size_t kCount = kReaders.size();
  MemberOrder<R> order{};
  for (std::size_t last = 0; last <= kCount; ++last) {
    order[last] = kCount;
    const std::size_t start = last == kCount ? 0 : last + 1;
    for (std::size_t i = 0; i < kCount; ++i) {
      const std::size_t index = (start + i) % kCount;
      if (kReaders[index].key.empty()) continue;
      order[last] = index;
      break;
    }
  }
  return order;
}

template <Described R>
bool ReadRecord(JsonReader& in, R& out, MemberOrder<R>& order) {
  static constexpr auto kReaders = MemberReaders<R>(std::make_index_sequence<FieldCount<R>()>());
  static_assert(KeysAreUnique(kReaders), "two fields with one JSON key");
  constexpr std::size_t kCount = kReaders.size();
  // The key that the reader is told to expect for each field: only a plain
  // one (util/json_text.h), and none past the last field.
  static constexpr auto kExpectedKeys = [] {
    std::array<std::string_view, kCount + 1> keys{};
    for (std::size_t i = 0; i < kCount; ++i) {
      if (IsPlainKey(kReaders[i].key)) keys[i] = kReaders[i].key;
    }
    return keys;
  }();
  if (in.Peek() == JsonReader::Kind::kNull) return in.ReadNull();
  if (!in.BeginObject()) return false;
  std::string_view key;
  std::size_t last = kCount;  // the field that the last key matched: none yet
  for (;;) {
    const std::size_t expected = order[last];
    const std::string_view expectedKey = kExpectedKeys[expected];
    if (!in.NextMember(key, expectedKey)) break;
    std::size_t found = kCount;
    if (key.data() == expectedKey.data() && key.size() == expectedKey.size() && !key.empty()) {
      found = expected;
    } else {
      // The search starts after the field that the last key matched.
      const std::size_t start = last == kCount ? 0 : last + 1;
      for (std::size_t i = 0; i < kCount; ++i) {
        const std::size_t candidate = start + i < kCount ? start + i : start + i - kCount;
        if (kReaders[candidate].key == key && !kReaders[candidate].key.empty()) {
          found = candidate;
          order[last] = found;
          break;
        }
      }
    }
    if (found == kCount) {
      if (!in.Skip()) return false;
      continue;
    }
    if (!kReaders[found].read(in, out)) return false;
    last = found;
  }
  return in.ok();
}

template <Described R>
bool ReadRecord(JsonReader& in, R& out) {
  static constexpr MemberOrder<R> kDeclared = DeclaredMemberOrder<R>();
  MemberOrder<R> order = kDeclared;
  return ReadRecord(in, out, order);
}

template <class T>
bool Read(JsonReader& in, T& out) {
  const bool null = in.Peek() == JsonReader::Kind::kNull;
  if constexpr (Described<T>) {
    // A key given twice counts once, as the parsed document keeps the last.
    out = T{};
    return ReadRecord(in, out);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (null) return in.ReadNull();
    if (!in.BeginArray()) return false;
    if constexpr (Described<typename T::value_type>) {
      static constexpr auto kDeclared = DeclaredMemberOrder<typename T::value_type>();
      MemberOrder<typename T::value_type> order = kDeclared;
      while (in.NextElement()) {
        // A new element is already at its zero value: a record is read
        // straight into it.
        out.emplace_back();
        if (!ReadRecord(in, out.back(), order)) return false;
      }
    } else {
      while (in.NextElement()) {
        out.emplace_back();
        if (!Read(in, out.back())) return false;
      }
    }
    return in.ok();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return false;  // kept as a document: the full way
  } else if constexpr (std::is_same_v<T, bool>) {
    if (null) return out = false, in.ReadNull();
    return in.ReadBool(out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (null) return out = 0, in.ReadNull();
    return in.ReadInt64(out);
  } else {
    static_assert(std::is_same_v<T, std::string>, "field type without a JSON form");
    if (null) return out.clear(), in.ReadNull();
    return in.ReadString(out);
  }
}

}  // namespace json_detail

// Decodes JSON text straight into `out`, without a parsed document, when the
// text decodes without fault and holds nothing that only the full way reads
// alike (a floating-point number, say). False for any other text, leaving
// `out` unspecified; DecodeJson then takes the full way.
template <Described R>
bool DecodeJsonDirect(std::string_view text, R& out) {
  JsonReader in(text);
  out = R{};
  return json_detail::ReadRecord(in, out) && in.AtEnd();
}

// The record as a JSON value (keys in declaration order).
template <Described R>
nlohmann::ordered_json ToJsonValue(const R& record) {
  return json_detail::EncodeRecord(record);
}

// The record as JSON text written straight from the record, or nullopt when
// one of its texts is not well-formed UTF-8 (the caller says what then).
template <Described R>
std::optional<std::string> EncodeJsonDirect(const R& record) {
  if (std::string out; json_detail::Write(out, record)) return out;
  return std::nullopt;
}

// The record as JSON text, written straight from the record.
template <Described R>
std::string EncodeJson(const R& record) {
  if (std::optional<std::string> direct = EncodeJsonDirect(record)) return std::move(*direct);
  return ToJsonValue(record).dump();
}

// Decodes an already parsed JSON value into a fresh record.
template <Described R>
Result<R> FromJsonValue(const nlohmann::json& j) {
  R record{};
  std::string err = json_detail::DecodeRecord(j, record, "");
  if (!err.empty()) return Error(err);
  return record;
}

// Parses and decodes JSON text. A text that is not JSON, or a value of the
// wrong type anywhere in it, fails the whole decoding.
template <Described R>
Result<R> DecodeJson(std::string_view text) {
  if (R record; DecodeJsonDirect(text, record)) return record;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return FromJsonValue<R>(j);
}

}  // namespace validator::fields
