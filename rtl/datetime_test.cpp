#include "rtl/datetime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace norvane {
namespace {

std::string Text(const DateParts& p) {
  return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day) +
         " " + std::to_string(p.hour) + ":" + std::to_string(p.minute) + ":" +
         std::to_string(p.second) + "." + std::to_string(p.millisecond);
}

TEST(DateTimeTest, DecodeKnownValues) {
  struct Case {
    double value;
    std::string expected;
  };
  const Case cases[] = {
      {0.0, "1899-12-30 0:0:0.0"},
      {1.5, "1899-12-31 12:0:0.0"},
      {-1.25, "1899-12-29 6:0:0.0"},
      {-0.5, "1899-12-30 12:0:0.0"},
      {45306.0, "2024-1-15 0:0:0.0"},
      // Rounding to the millisecond carries into the next calendar day on both sides of
      // the epoch.
      {0.99999999999, "1899-12-31 0:0:0.0"},
      {45306.99999999999, "2024-1-16 0:0:0.0"},
      {-1.99999999999, "1899-12-30 0:0:0.0"},
      {-0.99999999999, "1899-12-31 0:0:0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(DecodeDateTime(TDateTime{c.value})), c.expected) << "value " << c.value;
  }
}

TEST(DateTimeTest, EncodeDecodeRoundTrip) {
  const DateParts samples[] = {
      {2024, 2, 29, 23, 59, 59, 999},  {1899, 12, 29, 6, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0},
      {9999, 12, 31, 12, 30, 15, 500}, {2000, 3, 1, 0, 0, 0, 1},
  };
  for (const DateParts& p : samples) {
    EXPECT_EQ(Text(DecodeDateTime(EncodeDateTime(p))), Text(p));
  }
  EXPECT_EQ(EncodeDateTime({2024, 1, 15, 12, 0, 0, 0}).value, 45306.5);
  EXPECT_THROW(EncodeDateTime({2023, 2, 29, 0, 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime({2024, 1, 15, 24, 0, 0, 0}), std::invalid_argument);
}

// The fake time is one the real clock can never give, so each check tells the clocks apart.
TEST(DateTimeTest, ClockCanBeReplaced) {
  SetClockForTesting([] { return DateParts{1901, 2, 3, 4, 5, 6, 7}; });
  EXPECT_EQ(Text(DecodeDateTime(Now())), "1901-2-3 4:5:6.7");
  EXPECT_EQ(Text(DecodeDateTime(Date())), "1901-2-3 0:0:0.0");
  SetClockForTesting({});
  // No real clock reads earlier than this.
  const TDateTime earliest_real = EncodeDateTime({2025, 1, 1, 0, 0, 0, 0});
  EXPECT_GE(Now().value, earliest_real.value) << "the real clock is back";
}

}  // namespace
}  // namespace norvane
