// The two coders of a described record (util/fields_json.h), against each
// other on the same random records and answers:
//  - writing: the direct writer gives exactly the dump of the record's JSON
//    value, and refuses exactly the records that the dump refuses (a text
//    that is not UTF-8);
//  - reading: an answer written from a random record, its members in an order
//    that mostly repeats from one record of a list to the next (the direct
//    reader learns it) and sometimes changes, with unknown members, a key
//    given twice, nulls, escaped keys and white space here and there. When
//    the direct reader takes it, the full way (a parsed document) gives the
//    same record; when the full way takes it, so does the direct reader (every
//    answer written here is plain: integers in range, no fractions).
// Any difference aborts with both sides.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "fuzz/json_oracle.h"
#include "util/fields_json.h"
#include "util/text.h"

namespace validator::fuzz {
namespace {

struct Leaf {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  bool operator==(const Leaf&) const = default;
  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{Field{"Name", &Leaf::Name, "name"},
                      Field{"Count", &Leaf::Count, "count", fields::Omit::kWhenEmpty},
                      Field{"On", &Leaf::On, "on", fields::Omit::kWhenEmpty}};
  }
};

struct Node {
  std::string Text;
  std::string Odd;  // under a key that needs escapes
  int64_t Number = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::vector<int64_t> Numbers;
  Leaf One;
  std::vector<Leaf> Many;
  int64_t Local = 0;  // no JSON key
  bool operator==(const Node&) const = default;
  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{Field{"Text", &Node::Text, "text"},
                      Field{"Odd", &Node::Odd, "o\"d\\d\xC3\xA9"},
                      Field{"Number", &Node::Number, "number", fields::Omit::kWhenEmpty},
                      Field{"Flag", &Node::Flag, "flag"},
                      Field{"Tags", &Node::Tags, "tags", fields::Omit::kWhenEmpty},
                      Field{"Numbers", &Node::Numbers, "numbers"},
                      Field{"One", &Node::One, "one"},
                      Field{"Many", &Node::Many, "many", fields::Omit::kWhenEmpty},
                      Field{"Local", &Node::Local, ""}};
  }
};

struct Answer {
  std::vector<Node> Nodes;
  int64_t Total = 0;
  bool operator==(const Answer&) const = default;
  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{Field{"Nodes", &Answer::Nodes, "nodes"}, Field{"Total", &Answer::Total, "total"}};
  }
};

// A random value of each field type.
template <class T>
void Fill(FuzzedDataProvider& in, T& v) {
  if constexpr (fields::Described<T>) {
    fields::ForEachField<T>([&](const auto& field) { Fill(in, field.Of(v)); });
  } else if constexpr (fields::json_detail::IsVector<T>::value) {
    v.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& e : v) Fill(in, e);
  } else if constexpr (std::is_same_v<T, bool>) {
    v = in.ConsumeBool();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v = in.ConsumeIntegral<int64_t>();
  } else {
    static_assert(std::is_same_v<T, std::string>);
    v = in.ConsumeRandomLengthString(24);
    // Mostly UTF-8: one string that is not makes both coders refuse the
    // whole record.
    if (in.ConsumeIntegralInRange(0, 7) != 0) {
      for (std::size_t i = 0; i < v.size();) {
        const text::Decoded d = text::DecodeUtf8(std::string_view(v).substr(i));
        if (d.codePoint < 0) v[i] = '?';
        i += d.length;
      }
    }
  }
}

// Writes answers as a server might: the choices come from the input.
class AnswerWriter {
 public:
  explicit AnswerWriter(FuzzedDataProvider& in) : in_(in) {}

  template <class T>
  void Value(std::string& out, const T& v) {
    if constexpr (fields::Described<T>) {
      Record(out, v);
    } else if constexpr (fields::json_detail::IsVector<T>::value) {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        Space(out);
        Value(out, v[i]);
      }
      out += ']';
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out += std::to_string(v);
    } else {
      String(out, v);
    }
  }

 private:
  void Space(std::string& out) {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) out += " \n\t\r"[in_.ConsumeIntegralInRange(0, 3)];
  }

  // A string with the escapes JSON needs, its bytes otherwise as they are;
  // at times an ASCII letter as \u00XX.
  void String(std::string& out, std::string_view s) {
    std::string plain;
    text::AppendJsonString(plain, s, text::InvalidUtf8::kKeep);
    if (in_.ConsumeIntegralInRange(0, 7) != 0) {
      out += plain;
      return;
    }
    for (char c : plain) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
      } else {
        out += c;
      }
    }
  }

  // A member the record does not have.
  void Unknown(std::string& out) {
    static constexpr const char* kValues[] = {"0", "-17", "123456789012345678", "\"x\"", "null", "true",
                                              "[]", "[1,\"a\",{}]", "{\"k\":{\"z\":[null]}}"};
    out += "\"u";
    out += std::to_string(in_.ConsumeIntegralInRange(0, 3));
    out += "\":";
    out += kValues[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kValues) - 1)];
    out += ',';
  }

  template <fields::Described R>
  void Record(std::string& out, const R& r) {
    struct Member {
      std::string_view key;
      std::function<void(std::string&)> write;
    };
    std::vector<Member> members;
    fields::ForEachField<R>([&](const auto& field) {
      if (field.jsonKey.empty()) return;
      members.push_back({field.jsonKey, [this, &value = field.Of(r)](std::string& o) { Value(o, value); }});
    });
    // The order of the last record of this type, changed at times.
    std::vector<std::size_t>& order = orders_[std::type_index(typeid(R))];
    if (order.size() != members.size()) {
      order.resize(members.size());
      std::iota(order.begin(), order.end(), 0);
    }
    if (in_.ConsumeIntegralInRange(0, 3) == 0) {
      for (std::size_t i = order.size(); i > 1; --i) {
        std::swap(order[i - 1], order[in_.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
      }
    }
    out += '{';
    bool first = true;
    for (std::size_t index : order) {
      const Member& m = members[index];
      // 0: left out; 1: an unknown member first; 2: null; 3: null, then the
      // value under the same key; 4: the key escaped.
      const int choice = in_.ConsumeIntegralInRange(0, 15);
      if (choice == 0) continue;
      if (!first) out += ',';
      first = false;
      Space(out);
      if (choice == 1) Unknown(out);
      if (choice == 3) {
        text::AppendJsonString(out, m.key, text::InvalidUtf8::kKeep);
        out += ":null,";
      }
      if (choice == 4) {
        String(out, m.key);
      } else {
        text::AppendJsonString(out, m.key, text::InvalidUtf8::kKeep);
      }
      Space(out);
      out += ':';
      Space(out);
      if (choice == 2) {
        out += "null";
      } else {
        m.write(out);
      }
      Space(out);
    }
    out += '}';
  }

  FuzzedDataProvider& in_;
  std::map<std::type_index, std::vector<std::size_t>> orders_;
};

void CheckWriting(const Answer& answer) {
  const std::optional<std::string> direct = fields::EncodeJsonDirect(answer);
  std::optional<std::string> dumped;
  try {
    dumped = fields::ToJsonValue(answer).dump();
  } catch (const nlohmann::json::exception&) {
  }
  if (direct.has_value() != dumped.has_value()) {
    Fail(direct ? "the direct writer wrote a record the dump refuses" : "the direct writer refused a record",
         direct ? *direct : *dumped);
  }
  if (direct && *direct != *dumped) Fail("the direct writer and the dump disagree", *direct + " vs " + *dumped);
}

void CheckReading(const std::string& text) {
  Answer direct;
  const bool directTook = fields::DecodeJsonDirect(text, direct);
  Answer full;
  bool fullTook = false;
  try {
    Result<Answer> decoded = fields::FromJsonValue<Answer>(nlohmann::json::parse(text));
    if (decoded.ok()) {
      full = std::move(decoded).value();
      fullTook = true;
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (directTook && !fullTook) Fail("the direct reader took an answer the full way refuses", text);
  if (!directTook && fullTook) Fail("the direct reader declined a plain answer", text);
  if (directTook && !(direct == full)) {
    Fail("the direct reader and the full way disagree",
         text + "\n" + fields::ToJsonValue(direct).dump() + " vs " + fields::ToJsonValue(full).dump());
  }
}

}  // namespace
}  // namespace validator::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator::fuzz;
  FuzzedDataProvider in(data, size);
  Answer answer;
  Fill(in, answer);
  CheckWriting(answer);
  std::string text;
  AnswerWriter(in).Value(text, answer);
  CheckReading(text);
  return 0;
}
