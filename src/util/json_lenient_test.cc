#include "util/json_lenient.h"

#include <gtest/gtest.h>

#include <string>

#include "util/fields_json.h"

namespace validator {
namespace {

struct Named {
  std::string Path;
  std::string Note;
  static constexpr auto Fields() {
    return std::tuple{fields::Field{"Path", &Named::Path, "path"}, fields::Field{"Note", &Named::Note, "note"}};
  }
};

// Which strings of {"path": P, "note": "n"} come back marked: only the one
// that held an ill-formed byte, whatever its kind.
TEST(ParseJsonMarkingIllFormedText, MarksOnlyTheStringThatHeldAnIllFormedByte) {
  struct Case {
    const char* name;
    std::string path;  // raw bytes between the quotes
    bool illFormed;
  } cases[] = {
      {"ASCII", "/in/a.txt", false},
      {"two-byte", "/in/\xC3\xA9t\xC3\xA9", false},
      {"four-byte", "/in/\xF0\x9F\x98\x80", false},
      {"escaped NUL stays a NUL", "/in/a\\u0000b", false},
      {"lone continuation byte", "/in/\x80", true},
      {"Latin-1 byte", "/in/caf\xE9", true},
      {"overlong slash", "/in/\xC0\xAF", true},
      {"surrogate", "/in/\xED\xA0\x80", true},
      {"beyond U+10FFFF", "/in/\xF4\x90\x80\x80", true},
      {"truncated before the quote", "/in/\xE2\x82", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"path\": \"" + c.path + "\", \"note\": \"n\"}";
    Result<nlohmann::json> parsed = ParseJsonMarkingIllFormedText(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    Result<Named> named = fields::FromJsonValue<Named>(*parsed);
    if (c.illFormed) {
      ASSERT_FALSE(named.ok());
      EXPECT_EQ(named.error().Message(), "ill-formed UTF-8 in path");
      EXPECT_EQ((*parsed)["note"], "n") << "the next string is not marked";
    } else {
      ASSERT_TRUE(named.ok()) << named.error().Message();
      EXPECT_EQ(named->Note, "n");
    }
  }
}

TEST(ParseJsonMarkingIllFormedText, OtherFaultsOfTheTextStillFailTheParse) {
  for (const std::string& text : {std::string("{\"path\": \"a"), std::string("{\"path\": \x80}"),
                                 std::string("{\"path\": \"\\\x80\"}"), std::string("{\"path\": \"a\tb\"}")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJsonMarkingIllFormedText(text).ok());
  }
}

// The direct reader answers for most texts; what it leaves to the parser and
// what it takes must both come out as the parser says.
TEST(IsJsonText, AgreesWithTheParser) {
  const std::string texts[] = {
      R"({"files":[{"id":"f-1","status":"ok"}],"n":12})",
      "  [1, -2, true, false, null, \"x\\u00e9\"]  ",
      "1.5e3",                      // a float: the parser's to judge
      "123456789012345678901234",   // past 64 bits
      "\xEF\xBB\xBF{}",             // byte order mark
      std::string(100, '[') + std::string(100, ']'),  // deeper than the reader goes
      R"({"a":1,})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\x80\"}",
      "[1] [2]",
      "",
      "nul",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsJsonText(text), nlohmann::json::accept(text));
  }
}

}  // namespace
}  // namespace validator
