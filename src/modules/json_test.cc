/*
 * Runs short Lua chunks against the json module and compares the values they return, rendered as
 * text, with expected strings. The encode and decode cases sit in tables that one helper walks
 * with a single fixture per table. A last test checks that text survives decoding and encoding
 * again, that a refused encode does not affect the next one, and that a missing argument raises an
 * error.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/testing/script_fixture.h"

namespace validator::modules {
namespace {

using testing::ScriptFixture;
using testing::Values;

struct Case {
  const char* chunk;  // run after `local json = require('json')`
  // One string per returned value. A nil still takes a place as "nil", so a refused call is
  // expected as two entries, "nil" and the message.
  Values want;
};

void RunCases(const Case* begin, const Case* end) {
  ScriptFixture lua;
  for (const Case* c = begin; c != end; ++c) {
    // EXPECT rather than ASSERT, so one mismatch is reported with its chunk and the remaining
    // cases still run.
    EXPECT_EQ(lua.Eval(std::string("local json = require('json') ") + c->chunk), c->want) << c->chunk;
  }
}

TEST(JsonTest, Encode) {
  // An array is accepted only when its largest index equals its entry count: {1, nil, 3} has 2
  // entries but index 3, so it is sparse. The shared table is refused without any cycle, because a
  // table stays in the seen set after it has been written. Names sort by byte, which puts "B"
  // before "a".
  static const Case cases[] = {
      {"return json.encode(nil)", {"null"}},
      {"return json.encode()", {"null"}},
      {"return json.encode(true), json.encode(false)", {"true", "false"}},
      {"return json.encode(42), json.encode(-7), json.encode(1.5), json.encode(0.1)", {"42", "-7", "1.5", "0.1"}},
      {"return json.encode(1e300), json.encode(2^53)", {"1e+300", "9007199254740992"}},
      {"return json.encode('a\"b\\\\c\\n\\t\\1/é')", {"\"a\\\"b\\\\c\\n\\t\\u0001/é\""}},
      {"return json.encode({})", {"[]"}},
      {"return json.encode({1, 'two', true})", {"[1,\"two\",true]"}},
      {"return json.encode({b = 1, a = 2, ab = 3, B = 4})", {"{\"B\":4,\"a\":2,\"ab\":3,\"b\":1}"}},
      {"return json.encode({list = {{x = {}}, {}}, n = {[1] = 'x', [2] = 'y'}})",
       {"{\"list\":[{\"x\":[]},[]],\"n\":[\"x\",\"y\"]}"}},
      {"local shared = {1} return json.encode({shared, {shared}})",
       {"nil", "cannot encode recursively nested tables to JSON"}},
      {"local t = {} t.self = t return json.encode(t)", {"nil", "cannot encode recursively nested tables to JSON"}},
      {"return json.encode({1, nil, 3})", {"nil", "cannot encode sparse array"}},
      {"return json.encode({[2] = 'x'})", {"nil", "cannot encode sparse array"}},
      {"return json.encode({1, a = 2})", {"nil", "cannot encode mixed or invalid key types"}},
      {"return json.encode({[1.5] = 1})", {"nil", "cannot encode mixed or invalid key types"}},
      {"return json.encode({[true] = 1})", {"nil", "cannot encode mixed or invalid key types"}},
      {"return json.encode({{[0] = 1}})", {"nil", "cannot encode mixed or invalid key types"}},
      {"return json.encode(print)", {"nil", "cannot encode function to JSON"}},
      {"return json.encode({f = io.stdout})", {"nil", "cannot encode userdata to JSON"}},
      {"return json.encode(coroutine.create(function() end))", {"nil", "cannot encode thread to JSON"}},
      {"return json.encode(0/0)", {"nil", "cannot encode NaN or infinite numbers to JSON"}},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(JsonTest, Decode) {
  // Escapes pass through C++, then Lua, then JSON: four backslashes here leave one for the parser.
  // The pair d83d, de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. Positions count from 1;
  // the 1001st bracket is at depth 1000, the first depth refused.
  static const Case cases[] = {
      {"return json.decode('null')", {"nil"}},
      {"return json.decode(' true '), json.decode('false')", {"true", "false"}},
      {"return json.decode('-12.5e1'), json.decode('0'), json.decode('123456789012345678')",
       {"-125", "0", "1.2345678901235e+17"}},
      {"return json.decode('\"a\\\\u00e9\\\\ud83d\\\\ude00\\\\n\\\\/\"')", {"a\xC3\xA9\xF0\x9F\x98\x80\n/"}},
      {"return json.decode('\"\\\\ud800x\"')", {"\xEF\xBF\xBDx"}},
      {"local t = json.decode('[1, null, \"three\", null]') return #t, t[1], t[2], t[3]", {"2", "1", "three", "nil"}},
      {"local t = json.decode('{\"a\": {\"b\": [true]}, \"gone\": null, \"a2\": 1}') "
       "return t.a.b[1], t.gone, t.a2",
       {"true", "nil", "1"}},
      {"local t = json.decode('{}') return type(t), next(t)", {"table", "nil"}},
      {"return json.decode(42)", {"42"}},
      // Failures: nil and the parser's message.
      {"return json.decode('')", {"nil", "unexpected end of JSON text"}},
      {"return json.decode('[1,]')", {"nil", "unexpected character ']' at position 4"}},
      {"return json.decode('{\"a\" 1}')", {"nil", "unexpected character '1' at position 6"}},
      {"return json.decode('[1] x')", {"nil", "unexpected character 'x' at position 5"}},
      {"return json.decode('tru')", {"nil", "unexpected end of JSON text"}},
      {"return json.decode('nul!')", {"nil", "unexpected character '!' at position 4"}},
      {"return json.decode('01')", {"nil", "unexpected character '1' at position 2"}},
      {"return json.decode('\"a\\\\x\"')", {"nil", "invalid escape in string at position 3"}},
      {"return json.decode('\"a\\nb\"')", {"nil", "control character in string at position 3"}},
      {"return json.decode('1e999')", {"nil", "number out of range at position 1"}},
      {"return json.decode(string.rep('[', 1001))", {"nil", "nesting deeper than 1000 levels at position 1001"}},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(JsonTest, RoundTripAndMisuse) {
  ScriptFixture lua;
  // The texts can be compared byte for byte because encode sorts the names, whatever order Lua
  // walks the table in. Encoding {print} fails after its opening bracket is already in the shared
  // buffer, so '[1]' shows that the buffer was cleared.
  EXPECT_EQ(lua.Run(R"(
    local json = require('json')
    local record = {id = 7, name = 'file "x".bin', tags = {'a', 'b'}, nested = {deep = {1, 2.25, -3}}, ok = false}
    local text = assert(json.encode(record))
    assert(json.encode(json.decode(text)) == text, text)
    -- An encode that failed leaves nothing behind for the next one.
    assert(json.encode({print}) == nil)
    assert(json.encode({1}) == '[1]')
  )"),
            "");
  // A missing argument raises a Lua error, unlike malformed text, which returns nil and a message.
  EXPECT_EQ(lua.Eval("return require('json').decode()"),
            Values({"error: test:1: bad argument #1 to 'decode' (string expected, got no value)"}));
}

}  // namespace
}  // namespace validator::modules
