// Reading the time texts of the platform's history answers.
//
// A layout is written in the reference-date notation: 2006 the four-digit year, 01 the month, 02
// the day, 15 the hour (00-23), 04 the minute, 05 the second, ".000…" exactly that many fraction
// digits; a backslash makes the character after it literal; every other character stands for
// itself. Where a layout's seconds are not followed by a fraction, a fraction of any number of
// digits after them is still read (digits past the ninth are dropped).
//
// Pure functions; safe to call from any thread (the local zone is read through the C library,
// which honours TZ).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service::timex {

// Where the date and time fields of a text are read: the service's local zone or UTC.
enum class Location { Local, UTC };

// A point in time with nanosecond precision: whole seconds since the Unix epoch (negative before
// it) and the nanoseconds past that second. It holds every time a layout can read (years 0000 to
// 9999), which one 64-bit count of nanoseconds cannot (that ends in 1677 and 2262).
struct Time {
  int64_t seconds = 0;
  int64_t nanos = 0;  // 0 to 999999999
};

// The layout that reads `data`: date only for 10 characters; otherwise date and time with a "T"
// or a space between them (T when `data` contains one), then a "Z" (by the text's length) or the
// zone offset that ends the text ("+08:00" or "+0800", matched as it stands), with a fraction of
// the digits the length leaves. A suffix that has not the form of a zone is no zone: the
// fraction before it is read whole (and truncated to nanoseconds).
std::string FormatTimeFormat(std::string_view data);

// `value` read with `layout` as wall-clock time in `location`; a "Z" or offset in the layout is
// matched, not applied. Error: the text does not fit the layout ("parsing time …").
errors::Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value,
                                         Location location = Location::Local);

// Milliseconds since the Unix epoch, truncated toward zero.
int64_t UnixMilli(Time time);

}  // namespace service::timex
