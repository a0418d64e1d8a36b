/*
 * Checks duration formatting against fixed texts, then parses formatted values back and feeds the
 * parser malformed input.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

namespace validator {
namespace {

using std::chrono::milliseconds;

// The cases sit on unit boundaries: 60000 ms must keep its zero seconds as "1m0s", and 3723004 ms
// must keep the zeros inside "3.004s".
TEST(DurationTextTest, LargestUnitsFirst) {
  struct Case {
    milliseconds in;
    const char* out;
  } cases[] = {
      {milliseconds(90000), "1m30s"}, {milliseconds(60000), "1m0s"}, {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},   {milliseconds(2000), "2s"},    {milliseconds(3723004), "1h2m3.004s"},
      {milliseconds(0), "0s"},        {milliseconds(1), "1ms"},      {milliseconds(3600000), "1h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.in), c.out) << c.in.count();
  EXPECT_EQ(DurationText(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(DurationText(std::chrono::nanoseconds(1500)), "1.5\xC2\xB5s");
}

TEST(DurationTextTest, ParsesWhatItWritesAndRejectsGarbage) {
  for (long ms : {1L, 500L, 1500L, 2000L, 60000L, 90000L, 3723004L}) {
    Result<std::chrono::nanoseconds> back = ParseDuration(DurationText(milliseconds(ms)));
    ASSERT_TRUE(back.ok()) << ms;
    EXPECT_EQ(*back, milliseconds(ms));
  }
  EXPECT_EQ(*ParseDuration("0"), std::chrono::nanoseconds(0));
  EXPECT_EQ(*ParseDuration("250us"), std::chrono::microseconds(250));
  // Each text breaks one rule: "1m30" ends in a number without a unit, "1x" names an unknown unit,
  // "..s" has dots but no digit, and "-" has nothing after its sign.
  for (const char* bad : {"", "5", "s", "1.5", "1x", "-", "1m30", "..s"})
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
}

}  // namespace
}  // namespace validator
