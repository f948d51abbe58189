/*
 * Checks the layout choice by itself, then the whole path from text to milliseconds, then the
 * error messages. The conversion tests feed each text to `FormatTimeFormat` and parse it with the
 * layout that returns, so a wrong layout shows up there as well. Expected values depend on the
 * zone: one test sets TZ for the process, another passes UTC, and the rejected texts fail before
 * any zone is consulted.
 */
#include "service/util/timex/timex.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace service::timex {
namespace {

TEST(FormatTimeFormat, PicksTheLayoutByShape) {
  // Lengths decide most rows. "2021-03-04T08:01Z" has 17 characters, too few for a "Z" after
  // seconds, so its layout names none; the row with nine fraction digits has 30, and 30 - 21 gives
  // the nine zeros. The empty text shows that a layout comes back for any input.
  const std::pair<const char*, const char*> cases[] = {
      {"2021-03-04", "2006-01-02"},
      {"2021-03-04T08:01:00Z", "2006-01-02T15:04:05Z"},
      {"2021-03-04 08:01:00Z", "2006-01-02 15:04:05Z"},
      {"2021-03-04T08:01:00.5Z", "2006-01-02T15:04:05.0Z"},
      {"2021-03-04T08:01:00.123Z", "2006-01-02T15:04:05.000Z"},
      {"2021-03-04T08:01:00.123456789Z", "2006-01-02T15:04:05.000000000Z"},
      {"2021-03-04T08:01Z", "2006-01-02T15:04:05"},
      {"2021-03-04T08:01:00+08:00", R"(2006-01-02T15:04:05\+\0\8\:\0\0)"},
      {"2021-03-04 08:01:00-05:00", R"(2006-01-02 15:04:05\-\0\5\:\0\0)"},
      {"2021-03-04T08:01:00.12+08:00", R"(2006-01-02T15:04:05.00\+\0\8\:\0\0)"},
      {"2021-03-04 08:01:00", "2006-01-02 15:04:05"},
      {"2021-03-04 08:01:00.25", "2006-01-02 15:04:05"},
      {"2021-03-04 08:01:00.1234567", "2006-01-02 15:04:05"},  // no zone: the fraction is whole
      {"2021-03-04 08:01:00.12345", "2006-01-02 15:04:05"},
      {"2021-03-04T08:01:00+0800", R"(2006-01-02T15:04:05\+\0\8\0\0)"},
      {"2021-03-04T08:01:00.123-0500", R"(2006-01-02T15:04:05.000\-\0\5\0\0)"},
      {"", "2006-01-02 15:04:05"},
  };
  for (const auto& [text, layout] : cases) EXPECT_EQ(FormatTimeFormat(text), layout) << text;
}

// Milliseconds of a text read in Asia/Shanghai (UTC+8, no daylight saving).
TEST(ConvertStringToTime, ReadsLocalWallClockTime) {
  // `mktime` consults TZ, so this must be set before the first conversion. It holds for the whole
  // process, hence the `unsetenv` at the end.
  setenv("TZ", "Asia/Shanghai", 1);
  const int64_t minute = 1614816060000;  // 2021-03-04 08:01:00 local = 00:01:00 UTC
  // The rows of 25 and 27 characters without a zone are as long as texts with one, so they show
  // that length alone does not make a zone. Local midnight lies 8 hours and 1 minute, 481 minutes,
  // before `minute`.
  const std::pair<const char*, int64_t> cases[] = {
      {"2021-03-04T08:01:00Z", minute},
      {"2021-03-04 08:01:00Z", minute},  // the space form equals the T form
      {"2021-03-04 08:01:00", minute},
      {"2021-03-04T08:01:00.123Z", minute + 123},
      {"2021-03-04T08:01:00.1239Z", minute + 123},  // truncated, not rounded
      {"2021-03-04 08:01:00.5", minute + 500},      // a fraction the layout does not name
      {"2021-03-04T08:01:00+08:00", minute},        // offsets are matched, not applied
      {"2021-03-04T08:01:00-05:00", minute},
      {"2021-03-04T08:01:00.25+01:00", minute + 250},
      {"2021-03-04", minute - (8 * 60 + 1) * 60000},  // local midnight
      {"1970-01-01 07:59:59.9", -100},                // before the epoch, toward zero
      {"2021-03-04 08:01:00.1234567", minute + 123},  // 27 characters without a zone
      {"2021-03-04T08:01:00.1234567", minute + 123},
      {"2021-03-04 08:01:00.12345", minute + 123},  // 25 characters without a zone
      {"2021-03-04 08:01:00.123456789012", minute + 123},
      {"2021-03-04T08:01:00+0800", minute},
      {"2021-03-04T08:01:00.123-0500", minute + 123},
  };
  for (const auto& [text, millis] : cases) {
    auto time = ConvertStringToTime(FormatTimeFormat(text), text);
    // Stops at the first text that fails, because the next line reads the value, which a failed
    // result does not have.
    ASSERT_TRUE(time) << text << ": " << time.error().Message();
    EXPECT_EQ(UnixMilli(*time), millis) << text;
  }
  // TZ still names Shanghai here. If the location were ignored, the result would be eight hours
  // earlier, -28799000.
  auto utc = ConvertStringToTime("2006-01-02 15:04:05", "1970-01-01 00:00:01", Location::UTC);
  ASSERT_TRUE(utc);
  EXPECT_EQ(UnixMilli(*utc), 1000);
  unsetenv("TZ");
}

// Every year a layout can read is converted exactly, also far outside the range of a 64-bit count
// of nanoseconds (1677 to 2262), where the conversion used to overflow.
TEST(ConvertStringToTime, ReadsEveryFourDigitYear) {
  // 2262-04-12 is 9223372800 seconds after the epoch, just past the 9223372036 that fit in 64 bits
  // as nanoseconds. For the year 1600, -11676096000 s and 500000000 ns give a value 500 ms closer
  // to zero. The last row is -1000 + 998 = -2 with no part of a millisecond left, so no correction
  // applies.
  const std::pair<const char*, int64_t> cases[] = {
      {"9999-12-31 23:59:59.999999999", 253402300799999},
      {"2262-04-12 00:00:00", 9223372800000},
      {"1600-01-01 00:00:00.5", -11676095999500},
      {"0000-01-01", -62167219200000},
      {"1969-12-31 23:59:59.999999999", 0},  // a nanosecond before the epoch, toward zero
      {"1969-12-31 23:59:59.998", -2},
  };
  for (const auto& [text, millis] : cases) {
    auto time = ConvertStringToTime(FormatTimeFormat(text), text, Location::UTC);
    ASSERT_TRUE(time) << text << ": " << time.error().Message();
    EXPECT_EQ(UnixMilli(*time), millis) << text;
  }
}

TEST(ConvertStringToTime, RejectsTextsThatDoNotFit) {
  // The rows fail at different stages: in a field or literal, in a range check, or on text left
  // over. The last two differ by one character. "XY" leaves 21 characters before the zone, so the
  // layout asks for a one-digit fraction and the parse stops at ".0"; "X" leaves 20, so the plain
  // layout is used and the remainder is extra text.
  const std::pair<const char*, const char*> cases[] = {
      {"2021/03/04", R"(parsing time "2021/03/04" as "2006-01-02": cannot parse "/03/04" as "-")"},
      {"2021-13-04", R"(parsing time "2021-13-04": month out of range)"},
      {"2021-02-29", R"(parsing time "2021-02-29": day out of range)"},
      {"2021-03-04 24:00:00", R"(parsing time "2021-03-04 24:00:00": hour out of range)"},
      {"2021-03-04T08:01Z",
       R"(parsing time "2021-03-04T08:01Z" as "2006-01-02T15:04:05": cannot parse "Z" as ":")"},
      {"abcdefghijk",
       R"(parsing time "abcdefghijk" as "2006-01-02 15:04:05": cannot parse "abcdefghijk" as "2006")"},
      {"2021-03-04T08:01:00XY+08:00",
       R"(parsing time "2021-03-04T08:01:00XY+08:00" as "2006-01-02T15:04:05.0\\+\\0\\8\\:\\0\\0": cannot parse "XY+08:00" as ".0")"},
      {"2021-03-04T08:01:00X+08:00",
       R"(parsing time "2021-03-04T08:01:00X+08:00": extra text: "X+08:00")"},
  };
  for (const auto& [text, message] : cases) {
    auto time = ConvertStringToTime(FormatTimeFormat(text), text);
    ASSERT_FALSE(time) << text;
    // The whole message is compared, so a change to its wording or quoting has to be made here
    // too.
    EXPECT_EQ(time.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace service::timex
