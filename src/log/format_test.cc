/*
 * Checks the text, JSON and terminal forms of a log line, mostly by comparing the output with
 * exact strings. The lines are built from one fixed instant, so their time text depends on nothing
 * but the process time zone. That zone is shared by the whole process: a test that compares the
 * full time holds a ScopedTimeZone while it formats, and others match only a part of the line or
 * parse it. The escaping test calls the quoting helpers directly, with the special byte moved
 * through values of many lengths.
 */
#include "log/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace validator::log {
namespace {

using std::chrono::system_clock;

// 2024-01-19T17:10:52Z plus 900 ms, which must not show.
const system_clock::time_point kTime = system_clock::from_time_t(1705684252) + std::chrono::milliseconds(900);

// Sets the process time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  // Changing TZ alone is not enough: tzset() updates the C library's zone globals, which the
  // formatter compares to decide whether its kept time text still holds.
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string because the setenv() below may invalidate the pointer
    // that getenv() returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again rather than set to an empty string.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

// POSIX zone strings count hours west of UTC, so their sign is the reverse of the one printed:
// "XYZ-1" gives +01:00. The last case also crosses midnight: 17:10 plus 13:45 is 06:55 on the next
// day.
TEST(FormatTimeTest, WritesSecondsAndTheZoneOffsetOfTheProcess) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-01-19T17:10:52Z"},
      {"XYZ-1", "2024-01-19T18:10:52+01:00"},
      {"ABC+5:30", "2024-01-19T11:40:52-05:30"},
      {"DEF-13:45", "2024-01-20T06:55:52+13:45"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    // FormatTime works the text out on each call, while FormatLine goes through the per-thread
    // kept text. The instant is the same in every case, so only the zone comparison can renew that
    // text.
    EXPECT_EQ(FormatTime(kTime), c.want) << c.tz;
    // Lines keep the text of their second; a new zone is a new text.
    EXPECT_THAT(FormatLine(Form::kText, kTime, Level::kInfo, "m", {}),
                testing::StartsWith("time=\"" + std::string(c.want) + "\""))
        << c.tz;
  }
}

TEST(TextFormTest, QuotesValuesThatAreNotPlainWords) {
  struct Case {
    // A std::string rather than a C string, so that a value can hold a NUL byte; the case with one
    // passes its length explicitly.
    std::string value;
    std::string want;
  } cases[] = {
      {"abc", "abc"},
      {"a-b.c_d/e@f^g+h0", "a-b.c_d/e@f^g+h0"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"line\nnext\r\t", R"("line\nnext\r\t")"},
      {std::string("nul\0bel\a", 8), R"("nul\x00bel\a")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable UTF-8 stays as it is
      {"bad\xff\xc3", R"("bad\xff\xc3")"},  // bytes that are not UTF-8
      {"\xe2\x80\xae"
       "evil",
       R"("\u202eevil")"},  // right-to-left override
      {"\xc2\x85"
       "next",
       R"("\u0085next")"},  // C1 control
  };
  for (const Case& c : cases) {
    const std::string line = FormatLine(Form::kText, kTime, Level::kInfo, "m", {{"V", c.value}});
    // Only the end of the line is matched, so the test needs no fixed time zone.
    EXPECT_THAT(line, testing::EndsWith(" V=" + c.want + "\n")) << testing::PrintToString(c.value);
  }
}

// Runs of bytes that need no escape are found many bytes at a time: a byte
// that does must be found wherever it stands in a run, in values of every
// length around the size of a step.
TEST(EscapingTest, FindsTheByteToEscapeAtEveryOffset) {
  struct Case {
    // One character or invalid byte; a character may take several bytes, as the three of U+202E
    // do.
    std::string byte;
    std::string quoted;  // within the text form's quotes
    // Differs from the text form in places: DEL and U+202E stay raw, and a byte that is not UTF-8
    // becomes an escaped U+FFFD, since JSON has no escape for a single byte.
    std::string json;    // within a JSON string
  } cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {std::string(1, '\0'), R"(\x00)", R"(\u0000)"},
      {"\x1f", R"(\x1f)", R"(\u001f)"},
      {"\x7f", R"(\x7f)", "\x7f"},
      {"\xff", R"(\xff)", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xae", R"(\u202e)", "\xe2\x80\xae"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Plain, but not bare: among them the neighbours of the bare ranges.
  for (char c : std::string(" =*,:?[]`{")) all.push_back({std::string(1, c), std::string(1, c), std::string(1, c)});
  // Every kind of byte a bare value may hold, the ends of its ranges among them.
  const std::string bare = "aZ09-._/@^+zAm";
  for (const Case& c : all) {
    // The search for bare bytes compares 16 at a time, so lengths up to 40 cover two full steps
    // and a remainder of up to 8.
    for (size_t size = 1; size <= 40; ++size) {
      for (size_t at = 0; at < size; ++at) {
        std::string before, after;
        for (size_t i = 0; i < at; ++i) before += bare[i % bare.size()];
        // The filler continues by position, so only the byte at `at` differs from the plain value.
        // Its 14 bytes do not divide 16, so a given filler byte falls in different lanes: 'a' at
        // positions 0, 14 and 28 is in lanes 0, 14 and 12.
        for (size_t i = at + 1; i < size; ++i) after += bare[i % bare.size()];
        const std::string value = before + c.byte + after;
        SCOPED_TRACE(testing::PrintToString(value));
        EXPECT_FALSE(IsBareValue(value));
        std::string quoted;
        AppendQuoted(quoted, value);
        EXPECT_EQ(quoted, "\"" + before + c.quoted + after + "\"");
        std::string json;
        text::AppendJsonString(json, value, text::InvalidUtf8::kReplace, text::JsonEscapes::kOneLine);
        EXPECT_EQ(json, "\"" + before + c.json + after + "\"");
      }
    }
  }
  // The counterpart of the loop above, which would also pass if IsBareValue refused everything.
  for (size_t size = 1; size <= 40; ++size) {
    std::string value;
    for (size_t i = 0; i < size; ++i) value += bare[i % bare.size()];
    EXPECT_TRUE(IsBareValue(value)) << value;
  }
}

// Names sort by byte value, so "B" precedes "a", and "b" precedes the longer "big". The largest
// unsigned 64-bit number shows that it does not pass through a signed type.
TEST(TextFormTest, WholeLineWithSortedFieldsAndTypedValues) {
  ScopedTimeZone tz("XYZ-1");
  const std::string line = FormatLine(Form::kText, kTime, Level::kWarning, "Lua error: [boom \"x\"]",
                                      {{"b", 1},
                                       {"a", "x y"},
                                       {"B", -2},
                                       {"ratio", 0.5},
                                       {"ok", true},
                                       {"big", uint64_t{18446744073709551615u}}});
  EXPECT_EQ(line,
            "time=\"2024-01-19T18:10:52+01:00\" level=warning msg=\"Lua error: [boom \\\"x\\\"]\" "
            "B=-2 a=\"x y\" b=1 big=18446744073709551615 ok=true ratio=0.5\n");
}

// The stable sort leaves the two A fields in the order given, 1 then 3, and the last of the run is
// kept.
TEST(TextFormTest, RepeatedFieldNameKeepsTheLastValue) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(FormatLine(Form::kText, kTime, Level::kDebug, "m", {{"A", 1}, {"B", 2}, {"A", 3}}),
            "time=\"2024-01-19T17:10:52Z\" level=debug msg=\"m\" A=3 B=2\n");
}

// Lists already in strict order skip the sort. An equal neighbour counts as out of order, so the
// A, A, B case still reaches the step that drops repeats.
TEST(TextFormTest, FieldsComeOutInNameOrderWhateverOrderTheyComeIn) {
  ScopedTimeZone tz("UTC0");
  const std::string start = "time=\"2024-01-19T17:10:52Z\" level=info msg=\"m\"";
  Fields many, manyReversed;
  std::string manyWant;
  for (char c = 'a'; c < 'a' + 20; ++c) {
    many.push_back({std::string(1, c), 1});
    manyWant += std::string(" ") + c + "=1";
  }
  // Copied only after the loop has filled `many`; both lists must give the same text.
  manyReversed.assign(many.rbegin(), many.rend());
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {{{"A", 1}, {"B", 2}, {"C", 3}}, " A=1 B=2 C=3"},
      {{{"Se", 1}, {"ServerId", 2}, {"SessionUuid", 3}, {"Status", 4}},
       " Se=1 ServerId=2 SessionUuid=3 Status=4"},
      {{{"Status", 4}, {"SessionUuid", 3}, {"ServerId", 2}, {"Se", 1}},
       " Se=1 ServerId=2 SessionUuid=3 Status=4"},
      {{{"A", 1}, {"A", 2}, {"B", 3}}, " A=2 B=3"},  // in order, but a name repeats
      {{{"", 1}, {"a", 2}}, " =1 a=2"},
      // Names that differ past their fourth byte, shorter and longer than eight.
      {{{"Pathb", 1}, {"Pathaaaa", 2}, {"Ab", 3}, {"Aaaa", 4}}, " Aaaa=4 Ab=3 Pathaaaa=2 Pathb=1"},
      {many, manyWant},
      {manyReversed, manyWant},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(Form::kText, kTime, Level::kInfo, "m", c.fields), start + c.want + "\n");
  }
}

TEST(TextFormTest, LevelWords) {
  ScopedTimeZone tz("UTC0");
  // The first pair spells out its type so that the element type of the list can be deduced from
  // it.
  for (auto [level, word] : {std::pair{Level::kFatal, "fatal"},
                             {Level::kError, "error"},
                             {Level::kWarning, "warning"},
                             {Level::kInfo, "info"},
                             {Level::kDebug, "debug"}}) {
    EXPECT_THAT(FormatLine(Form::kText, kTime, level, "m", {}),
                testing::HasSubstr(std::string(" level=") + word + " msg="))
        << word;
  }
}

// The caller's "level" and "time" get the prefix "fields." and so do not replace the line's own
// keys. Quotes follow the kind of the value and not its look: the string "12" stays quoted, while
// the number 5 does not.
TEST(JsonFormTest, SortedKeysClashingFieldsAndTypedValues) {
  ScopedTimeZone tz("XYZ-1");
  const std::string line = FormatLine(Form::kJson, kTime, Level::kInfo, "hello \"you\"\n",
                                      {{"b", 1},
                                       {"a", "x"},
                                       {"level", "mine"},
                                       {"time", 5},
                                       {"ok", false},
                                       {"ratio", 0.25},
                                       {"neg", int64_t{-3}},
                                       {"s", "12"},
                                       {"Z", 7u}});
  EXPECT_EQ(line, R"({"Z":7,"a":"x","b":1,"fields.level":"mine","fields.time":5,"level":"info",)"
                  R"("msg":"hello \"you\"\n","neg":-3,"ok":false,"ratio":0.25,"s":"12",)"
                  R"("time":"2024-01-19T18:10:52+01:00"})"
                  "\n");
}

TEST(JsonFormTest, EveryLineIsValidJsonWhateverTheText) {
  struct Case {
    std::string text;
    bool validUtf8;  // then it must read back unchanged
  } cases[] = {
      {"plain", true},
      {"quote\" backslash\\ slash/", true},
      {std::string("ctl\0\x01\x1f\x7f", 8), true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"sep\xe2\x80\xa8"
       "line",
       true},
      {"bad\xff\xfe utf8 \xc3", false},
  };
  for (const Case& c : cases) {
    const std::string line = FormatLine(Form::kJson, kTime, Level::kError, c.text, {{"error", c.text}});
    ASSERT_THAT(line, testing::EndsWith("}\n"));
    // Without exceptions a parse failure gives a discarded value, so the assertion below can print
    // the offending line.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    if (c.validUtf8) {
      EXPECT_EQ(parsed["msg"], c.text);
      EXPECT_EQ(parsed["error"], c.text);
    } else {
      // Each of the three invalid bytes gets its own replacement character.
      EXPECT_EQ(parsed["msg"], "bad\ufffd\ufffd utf8 \ufffd");
    }
  }
}

// JSON has no literal for these values. They are told by an "i" or "n" in their text, which the
// text of 1e300 does not contain.
TEST(JsonFormTest, NonFiniteNumbersBecomeText) {
  const std::string line = FormatLine(Form::kJson, kTime, Level::kInfo, "m",
                                      {{"inf", std::numeric_limits<double>::infinity()},
                                       {"nan", std::numeric_limits<double>::quiet_NaN()},
                                       {"big", 1e300}});
  auto parsed = nlohmann::json::parse(line);
  EXPECT_TRUE(parsed["inf"].is_string());
  EXPECT_TRUE(parsed["nan"].is_string());
  EXPECT_EQ(parsed["big"], 1e300);
}

TEST(TerminalFormTest, ColouredLevelFullTimePaddedMessageColouredNames) {
  ScopedTimeZone tz("XYZ-1");
  // The message has 17 characters, so 27 spaces fill it to 44; the space before the first field
  // comes on top of these.
  EXPECT_EQ(FormatLine(Form::kTerminal, kTime, Level::kInfo, "Validator started", {{"b", "x y"}, {"a", 1}}),
            "\x1b[34mINFO\x1b[0m[2024-01-19T18:10:52+01:00] Validator started" + std::string(44 - 17, ' ') +
                " \x1b[34ma\x1b[0m=1 \x1b[34mb\x1b[0m=\"x y\"\n");

  struct Case {
    Level level;
    const char* prefix;
  } cases[] = {
      {Level::kFatal, "\x1b[31mFATA\x1b[0m["},   {Level::kError, "\x1b[31mERRO\x1b[0m["},
      {Level::kWarning, "\x1b[33mWARN\x1b[0m["}, {Level::kInfo, "\x1b[34mINFO\x1b[0m["},
      {Level::kDebug, "\x1b[37mDEBU\x1b[0m["},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(FormatLine(Form::kTerminal, kTime, c.level, "m", {}), testing::StartsWith(c.prefix));
  }
}

// With no fields the line feed follows the message directly. Double quotes stay raw here, because
// the message is not put in quotes.
TEST(TerminalFormTest, MessageWithoutFieldsIsNotPaddedAndControlsAreEscaped) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(FormatLine(Form::kTerminal, kTime, Level::kError, "bad \x1b[2Jname\n\"q\"", {}),
            "\x1b[31mERRO\x1b[0m[2024-01-19T17:10:52Z] bad \\x1b[2Jname\\n\"q\"\n");
  // Padding counts characters, not bytes.
  const std::string line = FormatLine(Form::kTerminal, kTime, Level::kInfo, "caf\xc3\xa9", {{"A", 1}});
  // The word is four characters in five bytes, so the padding is 40 spaces; counting bytes would
  // give 39 and fail the match.
  EXPECT_THAT(line, testing::HasSubstr("caf\xc3\xa9" + std::string(40, ' ') + " \x1b[34mA"));
}

}  // namespace
}  // namespace validator::log
