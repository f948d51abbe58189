/*
 * Converts between JSON-like documents and BSON, using Extended JSON forms such as {"$oid": …} for
 * types that JSON lacks. Writing starts in ToBson and recurses through AppendValue, which hands
 * containers to AppendDocument and AppendArray and lets AppendSpecial try the one-member forms
 * first. Reading starts in FromBson and recurses between ReadIter and ReadValue, sharing one
 * Reader that counts the nesting. Both directions stop with an error when a tree is too deep. The
 * remaining functions build or interpret single values in the same forms.
 */
#include "service/init/mongodb/bson.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace service::mongodb {
namespace {

// Deeper trees than this are refused: the server allows 100 levels, and the limit keeps the
// recursion of the conversion bounded whatever the input.
constexpr int kMaxDepth = 200;

errors::Error EncodeError(std::string_view what) {
  return errors::Error(fmt::format("cannot encode document: {}", what));
}

// The whole text must be the number: "12a", "+5", " 5" and values outside 64 bits all give
// nullopt.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The unsigned case comes first because is_number_integer is also true for unsigned values;
// anything above 2^63 - 1 would turn negative in the cast, so it gives nullopt. Floats are refused
// even when whole.
std::optional<int64_t> SignedOf(const Document& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

errors::Result<void> AppendValue(bson_t* parent, const std::string& key, const Document& v,
                                 int depth);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
  // falls in era -1 as year 399 of it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. Five months from March have 153 days, and the rounding
  // spreads them over the months: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Milliseconds of an ISO-8601 date-time in the Extended JSON form: "YYYY-MM-DDTHH:MM:SS", an
// optional fraction (truncated to milliseconds), then "Z", "+HH:MM" or "+HHMM" (either sign).
std::optional<int64_t> ParseIsoMillis(std::string_view t) {
  // Reads exactly `width` digits, with no sign or space allowed, and checks the bounds first, so
  // callers may ask past the end.
  auto number = [&](size_t at, size_t width) -> std::optional<int64_t> {
    if (at + width > t.size()) return std::nullopt;
    int64_t n = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    return n;
  };
  // 20 is the 19 characters up to the seconds plus at least one for the zone, which makes the
  // fixed positions and t[19] readable.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
       sec = number(17, 2);
  // Second 60 is let through for leap seconds and comes out as the first second of the next
  // minute.
  if (!y || !mo || !d || !h || !mi || !sec || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *sec > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t millis = 0;
  if (t[at] == '.') {
    size_t digits = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digits) {
      // Digits after the third are checked and skipped; the loop further down pads short
      // fractions, so ".5" becomes 500 and ".123456" becomes 123.
      if (digits < 3) millis = millis * 10 + (t[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  int64_t offset_minutes = 0;
  std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    // The minutes start one place later when the zone has a colon: at 4 in "+08:00", at 3 in
    // "+0800".
    auto zh = number(at + 1, 2), zm = number(at + (zone.size() == 6 ? 4 : 3), 2);
    if (!zh || !zm || *zm > 59) return std::nullopt;
    offset_minutes = (*zh * 60 + *zm) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time minus the offset is UTC: "1970-01-01T08:00:00.5+08:00" gives 28800 - 480 * 60 = 0
  // seconds, so the result is 500.
  const int64_t seconds =
      ((DaysFromCivil(*y, *mo, *d) * 24 + *h) * 60 + *mi) * 60 + *sec - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// The milliseconds a "$date" value names: an integer, {"$numberLong": "<digits>"} (canonical
// Extended JSON) or an ISO-8601 text (relaxed Extended JSON).
std::optional<int64_t> DateMillis(const Document& inner) {
  if (auto ms = SignedOf(inner)) return ms;
  if (inner.is_object() && inner.size() == 1 && inner.contains("$numberLong") &&
      inner["$numberLong"].is_string()) {
    return ParseInt64(inner["$numberLong"].get_ref<const std::string&>());
  }
  if (inner.is_string()) return ParseIsoMillis(inner.get_ref<const std::string&>());
  return std::nullopt;
}

// The child writes into the parent's buffer, so the parent must not be appended to until the child
// is ended.
errors::Result<void> AppendDocument(bson_t* parent, const std::string& key, const Document& v,
                                    int depth) {
  bson_t child;
  if (!bson_append_document_begin(parent, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail(EncodeError("invalid key \"" + key + "\""));
  }
  for (const auto& [k, member] : v.items()) {
    auto r = AppendValue(&child, k, member, depth + 1);
    if (!r) {
      // The child is ended on failure as well, to leave the parent closed properly; the member's
      // own error is what the caller gets.
      bson_append_document_end(parent, &child);
      return r;
    }
  }
  if (!bson_append_document_end(parent, &child)) return errors::Fail(EncodeError("too large"));
  return {};
}

errors::Result<void> AppendArray(bson_t* parent, const std::string& key, const Document& v,
                                 int depth) {
  bson_t child;
  if (!bson_append_array_begin(parent, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail(EncodeError("invalid key \"" + key + "\""));
  }
  uint32_t i = 0;
  for (const auto& element : v) {
    char buf[16];
    const char* index_key = nullptr;
    // BSON arrays are documents keyed "0", "1", "2" and so on. The returned text may lie in `buf`
    // or in a table of the library, hence the use of index_key and not of `buf`.
    size_t len = bson_uint32_to_string(i++, &index_key, buf, sizeof buf);
    auto r = AppendValue(&child, std::string(index_key, len), element, depth + 1);
    if (!r) {
      bson_append_array_end(parent, &child);
      return r;
    }
  }
  if (!bson_append_array_end(parent, &child)) return errors::Fail(EncodeError("too large"));
  return {};
}

// Appends the BSON type that a one-member extended form names; false when `v` is no such form.
bool AppendSpecial(bson_t* parent, const std::string& key, const Document& v, bool* ok) {
  // False leaves the parent untouched, and AppendValue then stores `v` as an ordinary embedded
  // document; {"$oid": "xyz"} is kept that way instead of being an error. Once a form is
  // recognised the result is true, and a failed append is told through `ok` alone.
  if (v.size() != 1) return false;
  const auto first = v.begin();
  const std::string& name = first.key();
  const Document& inner = first.value();
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  if (name == "$oid" && inner.is_string()) {
    const auto& s = inner.get_ref<const std::string&>();
    if (s.size() != 24 || !bson_oid_is_valid(s.data(), s.size())) return false;
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, s.c_str());
    *ok = bson_append_oid(parent, k, kl, &oid);
    return true;
  }
  if (name == "$date") {
    auto ms = DateMillis(inner);
    if (!ms) return false;
    *ok = bson_append_date_time(parent, k, kl, *ms);
    return true;
  }
  if (name == "$numberLong" && inner.is_string()) {
    // Goes in as a 64-bit integer even when small: {"$numberLong": "5"} stays int64, while a plain
    // 5 is written as int32.
    auto n = ParseInt64(inner.get_ref<const std::string&>());
    if (!n) return false;
    *ok = bson_append_int64(parent, k, kl, *n);
    return true;
  }
  if (name == "$numberDecimal" && inner.is_string()) {
    bson_decimal128_t dec;
    if (!bson_decimal128_from_string(inner.get_ref<const std::string&>().c_str(), &dec)) {
      return false;
    }
    *ok = bson_append_decimal128(parent, k, kl, &dec);
    return true;
  }
  if (name == "$regularExpression" && inner.is_object() && inner.size() == 2 &&
      inner.contains("pattern") && inner["pattern"].is_string() && inner.contains("options") &&
      inner["options"].is_string()) {
    *ok = bson_append_regex(parent, k, kl, inner["pattern"].get<std::string>().c_str(),
                            inner["options"].get<std::string>().c_str());
    return true;
  }
  if (name == "$timestamp" && inner.is_object() && inner.size() == 2 && inner.contains("t") &&
      inner.contains("i") && inner["t"].is_number_unsigned() && inner["i"].is_number_unsigned()) {
    *ok = bson_append_timestamp(parent, k, kl, inner["t"].get<uint32_t>(),
                                inner["i"].get<uint32_t>());
    return true;
  }
  return false;
}

errors::Result<void> AppendValue(bson_t* parent, const std::string& key, const Document& v,
                                 int depth) {
  // Members of the root are at depth 1, so a value at depth 200 is still written and one at 201 is
  // refused.
  if (depth > kMaxDepth) return errors::Fail(EncodeError("nested too deeply"));
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded:
      ok = bson_append_null(parent, k, kl);
      break;
    case Document::value_t::boolean:
      ok = bson_append_bool(parent, k, kl, v.get<bool>());
      break;
    case Document::value_t::number_float:
      ok = bson_append_double(parent, k, kl, v.get<double>());
      break;
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned: {
      auto n = SignedOf(v);
      if (!n) return errors::Fail(EncodeError("integer out of range for \"" + key + "\""));
      // The narrowest type is chosen by value: 2147483647 is written as int32, 2147483648 as
      // int64.
      if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
        ok = bson_append_int32(parent, k, kl, static_cast<int32_t>(*n));
      } else {
        ok = bson_append_int64(parent, k, kl, *n);
      }
      break;
    }
    case Document::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The explicit length keeps text with embedded zero bytes whole.
      ok = bson_append_utf8(parent, k, kl, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Document::value_t::array:
      return AppendArray(parent, key, v, depth);
    case Document::value_t::object:
      if (AppendSpecial(parent, key, v, &ok)) break;
      return AppendDocument(parent, key, v, depth);
    case Document::value_t::binary:
      return errors::Fail(EncodeError("binary values are not supported"));
  }
  if (!ok) return errors::Fail(EncodeError("invalid key or value at \"" + key + "\""));
  return {};
}

// Each group of three bytes becomes four characters, with "=" for missing bytes: the single byte
// 0x4D gives the indexes 19 and 16, so "TQ==".
std::string Base64(const uint8_t* data, uint32_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t n = data[i] << 16;
    if (i + 1 < len) n |= data[i + 1] << 8;
    if (i + 2 < len) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Reading keeps a nesting count; past kMaxDepth `too_deep` is set and nothing deeper is read.
struct Reader {
  int depth = 0;
  bool too_deep = false;
};

Document ReadIter(bson_iter_t* it, bool as_array, Reader& reader);

Document ReadValue(bson_iter_t* it, Reader& reader) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return Document::object();
      // Checked before going down. The null returned here never reaches a caller, as FromBson
      // turns the flag into an error.
      if (reader.depth >= kMaxDepth) {
        reader.too_deep = true;
        return nullptr;
      }
      ++reader.depth;
      Document inner = ReadIter(&child, bson_iter_type(it) == BSON_TYPE_ARRAY, reader);
      --reader.depth;
      return inner;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      return {{"$binary",
               {{"base64", Base64(data, len)}, {"subType", fmt::format("{:02x}", int(subtype))}}}};
    }
    case BSON_TYPE_OID:
      return ObjectIdValue(*bson_iter_oid(it));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_DATE_TIME:
      return DateValue(bson_iter_date_time(it));
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      return {{"$regularExpression", {{"pattern", pattern}, {"options", options}}}};
    }
    // Code and symbols become plain texts, so writing the result back stores them as strings.
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return {{"$timestamp", {{"t", t}, {"i", i}}}};
    }
    case BSON_TYPE_INT64:
      // Wrapped and kept as text so that the 64-bit type survives a round trip through
      // AppendSpecial; a bare number would come back as int32 whenever it fits.
      return {{"$numberLong", std::to_string(bson_iter_int64(it))}};
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      return {{"$numberDecimal", buf}};
    }
    default:  // undefined, null, min/max key, db pointer, code with scope
      return nullptr;
  }
}

Document ReadIter(bson_iter_t* it, bool as_array, Reader& reader) {
  Document out = as_array ? Document::array() : Document::object();
  // Once the flag is set, every enclosing level leaves its loop here too, so the whole read
  // unwinds at once.
  while (!reader.too_deep && bson_iter_next(it)) {
    if (as_array) {
      out.push_back(ReadValue(it, reader));
    } else {
      // BSON allows a key to occur twice; the assignment makes the last one win.
      out[std::string(bson_iter_key(it), bson_iter_key_len(it))] = ReadValue(it, reader);
    }
  }
  return out;
}

}  // namespace

errors::Result<Bson> ToBson(const Document& object) {
  if (!object.is_object()) return errors::Fail(EncodeError("not an object"));
  Bson doc;
  for (const auto& [k, v] : object.items()) {
    // The first failure ends the conversion, and the half-built document is dropped.
    auto r = AppendValue(doc.get(), k, v, 1);
    if (!r) return errors::Fail(r.error());
  }
  return doc;
}

errors::Result<Document> FromBson(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Document::object();
  // The root counts as level 1, which leaves room for 199 nested levels below it.
  Reader reader{1, false};
  Document out = ReadIter(&it, false, reader);
  if (reader.too_deep) return errors::Fail("cannot decode document: nested too deeply");
  return out;
}

Document ObjectIdValue(const bson_oid_t& oid) {
  // 24 hex digits and the terminating zero.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return {{"$oid", std::string(hex, 24)}};
}

Document DateValue(int64_t millis) { return {{"$date", millis}}; }

std::string NewObjectIdHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex, 24);
}

// Accepts more than SignedOf: also whole floats and the "$numberLong" form that ReadValue
// produces, so a stored integer is understood whichever numeric type holds it.
std::optional<int64_t> IntegerOf(const Document& value) {
  if (auto n = SignedOf(value)) return n;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bounds lie just inside the 64-bit range, about 9.22e18, so the cast is defined; NaN
    // fails the comparisons. Casting back finds fractions: 3.0 gives 3, while 3.5 gives nullopt.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  if (value.is_object() && value.size() == 1 && value.contains("$numberLong") &&
      value["$numberLong"].is_string()) {
    return ParseInt64(value["$numberLong"].get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace service::mongodb
