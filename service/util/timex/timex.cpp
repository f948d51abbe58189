/*
 * Turns a time text into whole seconds and nanoseconds in two steps. `FormatTimeFormat` derives a
 * layout from the text's length, a few marker characters and its tail, without checking that the
 * text is a time. `ConvertStringToTime` then lets `Parser` consume layout and text side by side
 * and hands the range-checked fields to the C library for the calendar and zone arithmetic.
 * `UnixMilli` reduces the result to milliseconds.
 */
#include "service/util/timex/timex.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace service::timex {
namespace {

constexpr std::string_view kDate = "2006-01-02";

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Callers check the characters first and pass at most four digits, so the int cannot overflow.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Nanoseconds of a fraction's digits (at most 9 are significant).
int64_t Nanos(std::string_view digits) {
  // Missing digits count as zeros on the right: "25" gives 250000000.
  int64_t n = 0;
  for (size_t i = 0; i < 9; ++i) n = n * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return n;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, since it indexes the array.
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

class Parser {
 public:
  Parser(std::string_view layout, std::string_view value) : layout_(layout), value_(value) {}

  errors::Result<Fields> Run() {
    Fields f;
    std::string_view layout = layout_, value = value_;
    while (!layout.empty()) {
      // Each `n` stays in scope through the rest of the else-if chain: 0 moves on to the next
      // token, 1 ends this round with both views shortened, -1 stops the parse. Unescaped layout
      // digits that spell a token are therefore read as that token.
      if (auto n = Token(layout, value, "2006", 4, f.year); n != 0) {
        if (n < 0) return Mismatch(value, "2006");
      } else if (auto n = Token(layout, value, "01", 2, f.month); n != 0) {
        if (n < 0) return Mismatch(value, "01");
      } else if (auto n = Token(layout, value, "02", 2, f.day); n != 0) {
        if (n < 0) return Mismatch(value, "02");
      } else if (auto n = Token(layout, value, "15", 2, f.hour); n != 0) {
        if (n < 0) return Mismatch(value, "15");
      } else if (auto n = Token(layout, value, "04", 2, f.minute); n != 0) {
        if (n < 0) return Mismatch(value, "04");
      } else if (layout.starts_with("05")) {
        if (value.size() < 2 || !IsDigit(value[0]) || !IsDigit(value[1]))
          return Mismatch(value, "05");
        f.second = Number(value.substr(0, 2));
        layout.remove_prefix(2);
        value.remove_prefix(2);
        // A fraction the layout does not name is still read after the seconds.
        if (!layout.starts_with(".0") && value.size() >= 2 && value[0] == '.' &&
            IsDigit(value[1])) {
          // `n` counts the dot as well: for ".25" it ends at 3, and `Nanos` gets the two digits
          // after the dot.
          size_t n = 1;
          while (n < value.size() && IsDigit(value[n])) ++n;
          f.nanos = Nanos(value.substr(1, n - 1));
          value.remove_prefix(n);
        }
      } else if (layout.starts_with(".0")) {
        size_t n = 1;
        while (n < layout.size() && layout[n] == '0') ++n;
        std::string_view token = layout.substr(0, n);
        // ".000" needs a dot and three digits; a fourth digit stays in `value` for whatever
        // follows in the layout.
        if (value.size() < n || value[0] != '.') return Mismatch(value, token);
        for (size_t i = 1; i < n; ++i)
          if (!IsDigit(value[i])) return Mismatch(value, token);
        f.nanos = Nanos(value.substr(1, n - 1));
        layout.remove_prefix(n);
        value.remove_prefix(n);
      } else {
        // A backslash makes the next character literal (a copied zone offset such as -05:00).
        size_t at = layout.size() > 1 && layout[0] == '\\' ? 1 : 0;
        if (value.empty() || value[0] != layout[at]) return Mismatch(value, layout.substr(at, 1));
        layout.remove_prefix(at + 1);
        value.remove_prefix(1);
      }
    }
    if (!value.empty()) return Fail(fmt::format(": extra text: {:?}", std::string(value)));
    if (f.month < 1 || f.month > 12) return Fail(": month out of range");
    // The month check has to come first, because `DaysIn` indexes by month. For 2021-02-29 the
    // limit is 28, so the text fails here.
    if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return Fail(": day out of range");
    // The fields are built from digits without a sign, so the upper bound is enough here and
    // below.
    if (f.hour > 23) return Fail(": hour out of range");
    if (f.minute > 59) return Fail(": minute out of range");
    if (f.second > 59) return Fail(": second out of range");
    return f;
  }

 private:
  // 1 when the layout starts with `token` and the value with `width` digits (read into `out`),
  // -1 when the value does not fit, 0 when the layout starts with something else.
  static int Token(std::string_view& layout, std::string_view& value, std::string_view token,
                   size_t width, int& out) {
    if (!layout.starts_with(token)) return 0;
    // Neither view moves until the whole field fits, so a mismatch message quotes the text from
    // the start of the failing field.
    if (value.size() < width) return -1;
    for (size_t i = 0; i < width; ++i)
      if (!IsDigit(value[i])) return -1;
    out = Number(value.substr(0, width));
    layout.remove_prefix(token.size());
    value.remove_prefix(width);
    return 1;
  }

  // `{:?}` quotes and escapes, so a backslash in the layout shows up doubled in the message.
  std::unexpected<errors::Error> Mismatch(std::string_view rest, std::string_view token) const {
    return Fail(fmt::format(" as {:?}: cannot parse {:?} as {:?}", std::string(layout_),
                            std::string(rest), std::string(token)));
  }
  std::unexpected<errors::Error> Fail(std::string detail) const {
    return errors::Fail(fmt::format("parsing time {:?}{}", std::string(value_), detail));
  }

  // Views into the caller's texts, which must outlive the parser.
  std::string_view layout_, value_;
};

// The length of the zone offset that ends `data` after its seconds: 6 for "+hh:mm", 5 for
// "+hhmm" (either sign), 0 when the text does not end in one.
size_t ZoneLength(std::string_view data) {
  auto offset = [&](std::string_view shape) {
    // 19 is the length of "2006-01-02 15:04:05". Without this minimum the tail of "2021-03-04
    // 08:01-0500" would count as a zone although the seconds are missing.
    if (data.size() < 19 + shape.size()) return false;
    std::string_view tail = data.substr(data.size() - shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      const char c = tail[i];
      const bool fits = shape[i] == 's'   ? (c == '+' || c == '-')
                        : shape[i] == 'd' ? IsDigit(c)
                                          : c == shape[i];
      if (!fits) return false;
    }
    return true;
  };
  if (offset("sdd:dd")) return 6;
  if (offset("sdddd")) return 5;
  return 0;
}

}  // namespace

std::string FormatTimeFormat(std::string_view data) {
  const size_t length = data.size();
  // Any ten characters get the date layout; a text that is no date fails later in the parser.
  if (length == 10) return std::string(kDate);
  std::string layout =
      fmt::format("{}{}15:04:05", kDate, data.find('T') != std::string_view::npos ? 'T' : ' ');
  auto fraction = [](size_t digits) { return "." + std::string(digits, '0'); };
  // Escapes each character, since the "02" in an offset such as "+02:00" would otherwise be read
  // as the day.
  auto literal = [](std::string_view text) {
    std::string out;
    for (char c : text) (out += '\\') += c;
    return out;
  };
  if (data.find('Z') != std::string_view::npos) {
    if (length == 20) return layout + "Z";
    // Date and time, dot and "Z" take 21 characters: with ".123Z" the text has 24, which leaves 3
    // digits. For lengths that fit neither form the plain layout is returned, and the parser then
    // refuses the unread "Z".
    if (length >= 22) return layout + fraction(length - 21) + "Z";
    return layout;
  }
  const size_t zone = ZoneLength(data);
  if (zone == 0) return layout;  // a fraction of any length is still read after the seconds
  const size_t rest = length - zone;
  if (rest == 19) return layout + literal(data.substr(rest));
  // A `rest` of 22 is a dot and two digits after the seconds. A `rest` of 20 leaves one character
  // that cannot be a fraction, so the plain layout is returned and the parser reports the
  // remainder.
  if (rest >= 21) return layout + fraction(rest - 20) + literal(data.substr(rest));
  return layout;
}

errors::Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value,
                                         Location location) {
  auto fields = Parser(layout, value).Run();
  if (!fields) return errors::Fail(fields.error());
  std::tm tm{};
  // `tm` counts years from 1900 and months from 0: 2021-03 becomes 121 and 2.
  tm.tm_year = fields->year - 1900;
  tm.tm_mon = fields->month - 1;
  tm.tm_mday = fields->day;
  tm.tm_hour = fields->hour;
  tm.tm_min = fields->minute;
  tm.tm_sec = fields->second;
  tm.tm_isdst = -1;  // the zone's rules decide
  std::time_t seconds = location == Location::UTC ? timegm(&tm) : std::mktime(&tm);
  // The nanoseconds count forward before the epoch too: 1969-12-31 23:59:59.9 UTC is -1 and
  // 900000000.
  return Time{seconds, fields->nanos};
}

int64_t UnixMilli(Time time) {
  // This sum rounds down: -1 s and 999999999 ns give -1000 + 999 = -1, which the correction below
  // raises to 0.
  int64_t millis = time.seconds * 1000 + time.nanos / 1000000;
  // Before the epoch a part of a millisecond moves the value toward zero.
  if (time.seconds < 0 && time.nanos % 1000000 != 0) ++millis;
  return millis;
}

}  // namespace service::timex
