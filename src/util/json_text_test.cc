#include "util/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "util/fields_json.h"
#include "util/text.h"

namespace validator {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto Fields() {
    return std::tuple{fields::Field{"Name", &Inner::Name, "name"},
                      fields::Field{"Count", &Inner::Count, "count", fields::Omit::kWhenEmpty}};
  }
};

struct Outer {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  Inner One;
  std::vector<Inner> Many;
  int64_t Local = 7;  // no JSON key: an empty key in the text is not it
  bool operator==(const Outer&) const = default;
  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{
        Field{"Text", &Outer::Text, "text"}, Field{"Number", &Outer::Number, "number"},
        Field{"Flag", &Outer::Flag, "flag"}, Field{"Tags", &Outer::Tags, "tags", fields::Omit::kWhenEmpty},
        Field{"One", &Outer::One, "one"},    Field{"Many", &Outer::Many, "many"},
        Field{"Local", &Outer::Local, ""}};
  }
};

// The direct decoding either gives exactly what the full way (a parsed
// document, then the record) gives, or declines; it must not decline the
// plain texts that servers send, or nothing is gained.
TEST(DecodeJsonDirect, AgreesWithTheFullWayOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    bool direct;  // taken the direct way
  } cases[] = {
      {"every kind of field",
       R"({"text":"a","number":-12,"flag":true,"tags":["x","y"],"one":{"name":"n","count":3},)"
       R"("many":[{"name":"m1"},{"count":2}]})",
       true},
      {"white space everywhere", " \t\r\n{ \"text\" : \"a\" , \"many\" : [ { } , { \"count\" : 1 } ] }\n ",
       true},
      {"empty object", "{}", true},
      {"nulls are zero values",
       R"({"text":null,"number":null,"flag":null,"tags":null,"one":null,"many":null})", true},
      {"unknown keys of every kind",
       R"({"x":{"y":[1,{"z":null}],"w":"s"},"text":"kept","v":[],"u":-0,"t":false,"":5})", true},
      {"escapes", R"({"text":"q\"b\\s\/n\nt\tr\rb\bf\f"})", true},
      {"unicode escapes and a surrogate pair", R"({"text":"\u00e9\u20AC\ud83d\ude00\u0041"})", true},
      {"an escaped key", R"({"t\u0065xt":"a"})", true},
      {"a NUL by escape", R"({"text":"a\u0000b"})", true},
      {"UTF-8 as it is", "{\"text\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}", true},
      {"the 64-bit limits", R"({"number":9223372036854775807,"one":{"count":-9223372036854775808}})", true},
      {"a key given twice: the last counts", R"({"number":1,"number":2,"tags":["a"],"tags":["b"]})", true},
      {"a record given twice: only the last", R"({"one":{"name":"a","count":1},"one":{"count":2}})", true},
      {"a wrong type first, the right one last", R"({"number":"x","number":5})", false},
      {"a wrong type", R"({"number":"5"})", false},
      {"a fraction", R"({"number":1.0})", false},
      {"an exponent", R"({"number":1e3})", false},
      {"past the signed range", R"({"number":9223372036854775808})", false},
      {"past any integer", R"({"number":123456789012345678901234567890})", false},
      {"a floating-point value in an unknown key", R"({"x":1.5})", false},
      {"an overflowing one", R"({"x":1e999})", false},
      {"a leading zero", R"({"number":01})", false},
      {"minus zero", R"({"number":-0})", true},
      {"a minus alone", R"({"number":-})", false},
      {"a minus before no digit", R"({"number":-x})", false},
      {"nineteen nines", R"({"number":9999999999999999999})", false},
      {"two to the 64th, 0 when cut to 64 bits", R"({"number":18446744073709551616})", false},
      {"one below the lowest", R"({"number":-9223372036854775809})", false},
      {"a fraction after zero", R"({"number":0.5})", false},
      {"an exponent after zero", R"({"number":0e1})", false},
      {"ill-formed UTF-8", "{\"text\":\"a\xC3(\"}", false},
      {"a surrogate in UTF-8", "{\"text\":\"\xED\xA0\x80\"}", false},
      {"a lone low surrogate", R"({"text":"\udc00"})", false},
      {"a high surrogate without its pair", R"({"text":"\ud83dx"})", false},
      {"a control character", "{\"text\":\"a\tb\"}", false},
      {"a bad escape", R"({"text":"\x"})", false},
      {"a trailing comma", R"({"tags":["a",]})", false},
      {"a missing comma", R"({"text":"a" "number":1})", false},
      {"text after the value", R"({} x)", false},
      {"a byte order mark", "\xEF\xBB\xBF{}", false},
      {"not an object", R"([1])", false},
      {"empty", "", false},
      {"cut short", R"({"text":"a)", false},
      {"deep nesting", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", false},
  };
  for (const Case& c : cases) {
    Outer direct;
    bool taken = fields::DecodeJsonDirect(c.text, direct);
    EXPECT_EQ(taken, c.direct) << c.name;
    Result<Outer> full = [&]() -> Result<Outer> {
      try {
        return fields::FromJsonValue<Outer>(nlohmann::json::parse(c.text));
      } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
      }
    }();
    if (taken) {
      ASSERT_TRUE(full.ok()) << c.name;
      EXPECT_EQ(direct, *full) << c.name;
    }
    // DecodeJson gives the full way's result in every case.
    Result<Outer> decoded = fields::DecodeJson<Outer>(c.text);
    ASSERT_EQ(decoded.ok(), full.ok()) << c.name;
    if (full.ok()) {
      EXPECT_EQ(*decoded, *full) << c.name;
    } else {
      EXPECT_EQ(decoded.error().Message(), full.error().Message()) << c.name;
    }
  }
}

// Keys close to each other: the reader is told which key comes next, and
// must take any other spelling the full way would.
struct Keyed {
  int64_t Id = 0;
  int64_t IdX = 0;
  std::string Quoted;  // a key that does not stand for itself in JSON text
  int64_t I = 0;
  int64_t Local = 0;  // no JSON key
  bool operator==(const Keyed&) const = default;
  static constexpr auto Fields() {
    using fields::Field;
    constexpr auto kE = fields::Omit::kWhenEmpty;
    return std::tuple{Field{"Id", &Keyed::Id, "id", kE}, Field{"IdX", &Keyed::IdX, "id_x", kE},
                      Field{"Quoted", &Keyed::Quoted, "q\"k"}, Field{"I", &Keyed::I, "i"},
                      Field{"Local", &Keyed::Local, ""}};
  }
};

struct KeyedList {
  std::vector<Keyed> Items;
  bool operator==(const KeyedList&) const = default;
  static constexpr auto Fields() { return std::tuple{fields::Field{"Items", &KeyedList::Items, "items"}}; }
};

template <class R>
Result<R> DecodeTheFullWay(const std::string& text) {
  try {
    return fields::FromJsonValue<R>(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

TEST(DecodeJsonDirect, TakesEveryKeyAsTheFullWayDoes) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"in declared order", R"({"id":1,"id_x":2,"q\"k":"s","i":3})"},
      {"in reverse", R"({"i":3,"q\"k":"s","id_x":2,"id":1})"},
      {"a prefix of the expected key", R"({"i":3,"id":1})"},
      {"the expected key and more", R"({"id_xy":5,"id_x":2})"},
      {"the expected key escaped", R"({"\u0069d":1,"id\u005fx":2})"},
      {"an escape in place of the expected key's last byte", R"({"i\u0064":1})"},
      {"a key given twice", R"({"id":1,"id":4,"id_x":2,"id_x":5})"},
      {"unknown keys between", R"({"x":1,"id":1,"idx":7,"id_x":2,"":8,"i":3})"},
      {"white space around keys", " { \"id\" : 1 ,\n\"id_x\"\t:\r2 } "},
      {"only the key without a field", R"({"":9})"},
      {"cut short in the expected key", R"({"id)"},
      {"cut short after the expected key", R"({"id")"},
      {"cut short after its colon", R"({"id":)"},
      {"no colon after the expected key", R"({"id" 1})"},
      {"a raw control byte in the expected key", "{\"i\x01\":1}"},
  };
  for (const Case& c : cases) {
    Keyed direct;
    const bool taken = fields::DecodeJsonDirect(c.text, direct);
    Result<Keyed> full = DecodeTheFullWay<Keyed>(c.text);
    EXPECT_EQ(taken, full.ok()) << c.name;
    if (taken && full.ok()) {
      EXPECT_EQ(direct, *full) << c.name;
    }
  }
}

// The records of a list share what is learnt of their members' order: a
// record in another order, or with other members, reads as the full way
// reads it.
TEST(DecodeJsonDirect, RecordsOfAListInAnyOrder) {
  const std::string text =
      R"({"items":[{"i":3,"id":1,"id_x":2},{"i":4,"id":5,"id_x":6},{"id_x":7,"i":8},)"
      R"({"id":9,"x":0,"i":10},null,{},{"q\"k":"s","i":11,"id":12},{"i":13,"i":14,"id":15}]})";
  KeyedList direct;
  ASSERT_TRUE(fields::DecodeJsonDirect(text, direct));
  Result<KeyedList> full = DecodeTheFullWay<KeyedList>(text);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(direct, *full);
  ASSERT_EQ(direct.Items.size(), 8u);
  EXPECT_EQ(direct.Items[2].IdX, 7);
  EXPECT_EQ(direct.Items[7].I, 14);
}

// The text written straight from a record is the document library's compact
// dump, byte for byte; a string that dump refuses is refused alike.
TEST(EncodeJson, WritesWhatTheDocumentDumpWrites) {
  struct Case {
    const char* name;
    std::string text;
    bool wellFormed;
  } cases[] = {
      {"plain", "a/b c", true},
      {"empty", "", true},
      {"quotes and backslashes", "\"q\" \\ \\\"", true},
      {"short escapes", "\b\f\n\r\t", true},
      {"other control characters", std::string("\x00\x01\x1f\x1b", 4), true},
      {"DEL and UTF-8 as they are", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"ill-formed UTF-8", "a\xC3(", false},
      {"an encoded surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) {
    Outer record;
    record.Text = c.text;
    record.Tags = {c.text, "t"};
    record.Many = {Inner{c.text, -3}, Inner{}};
    record.Number = -9223372036854775807 - 1;
    record.Flag = true;
    std::string dumped;
    try {
      dumped = fields::ToJsonValue(record).dump();
    } catch (const nlohmann::json::exception& e) {
      dumped = e.what();
    }
    std::string written;
    try {
      written = fields::EncodeJson(record);
    } catch (const nlohmann::json::exception& e) {
      written = e.what();
    }
    EXPECT_EQ(written, dumped) << c.name;
    std::string direct;
    EXPECT_EQ(text::AppendJsonString(direct, c.text, text::InvalidUtf8::kRefuse), c.wellFormed) << c.name;
  }
  // Fields left out when empty, and an empty list.
  EXPECT_EQ(fields::EncodeJson(Outer{}), fields::ToJsonValue(Outer{}).dump());
  // Keys written as they are and a key that needs an escape, first or not.
  for (const Keyed& keyed :
       {Keyed{}, Keyed{1, -2, "s", 3, 4}, Keyed{0, 5, "", 0, 0}, Keyed{6, 0, "t", -7, 0}}) {
    EXPECT_EQ(fields::EncodeJson(keyed), fields::ToJsonValue(keyed).dump());
  }
}

// Plain runs of a string are passed over several bytes at a time: a byte
// that ends a run is found at every offset of a word, in both directions,
// and in strings and texts of every length around the word sizes.
TEST(JsonStrings, EveryOffsetOfARunEnd) {
  struct Piece {
    const char* name;
    std::string inText;   // as it stands between the quotes of a JSON text
    std::string decoded;  // the string it stands for, when the text is valid
    bool valid;
  } pieces[] = {
      {"escaped quote", "\\\"", "\"", true},
      {"escaped backslash", "\\\\", "\\", true},
      {"short escape", "\\n", "\n", true},
      {"two-byte UTF-8", "\xC3\xA9", "\xC3\xA9", true},
      {"DEL", "\x7F", "\x7F", true},
      {"raw control character", "\x01", "", false},
      {"ill-formed UTF-8", "\xC3(", "", false},
  };
  for (const Piece& piece : pieces) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        SCOPED_TRACE(std::string(piece.name) + " at " + std::to_string(at) + " of " + std::to_string(length));
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        Outer direct;
        const bool taken =
            fields::DecodeJsonDirect("{\"text\":\"" + before + piece.inText + after + "\"}", direct);
        EXPECT_EQ(taken, piece.valid);
        if (taken) {
          EXPECT_EQ(direct.Text, before + piece.decoded + after);
        }
        if (!piece.valid) continue;
        std::string written;
        ASSERT_TRUE(text::AppendJsonString(written, direct.Text, text::InvalidUtf8::kRefuse));
        EXPECT_EQ(written, nlohmann::json(direct.Text).dump());
      }
    }
  }
}

}  // namespace
}  // namespace validator
