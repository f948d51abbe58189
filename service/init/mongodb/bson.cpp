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

std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::optional<int64_t> SignedOf(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

errors::Result<void> AppendValue(bson_t* parent, const std::string& key, const json::Value& v,
                                 int depth);

errors::Result<void> AppendDocument(bson_t* parent, const std::string& key, const json::Value& v,
                                    int depth) {
  bson_t child;
  if (!bson_append_document_begin(parent, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail(EncodeError("invalid key \"" + key + "\""));
  }
  for (const auto& [k, member] : v.items()) {
    auto r = AppendValue(&child, k, member, depth + 1);
    if (!r) {
      bson_append_document_end(parent, &child);
      return r;
    }
  }
  if (!bson_append_document_end(parent, &child)) return errors::Fail(EncodeError("too large"));
  return {};
}

errors::Result<void> AppendArray(bson_t* parent, const std::string& key, const json::Value& v,
                                 int depth) {
  bson_t child;
  if (!bson_append_array_begin(parent, key.data(), static_cast<int>(key.size()), &child)) {
    return errors::Fail(EncodeError("invalid key \"" + key + "\""));
  }
  uint32_t i = 0;
  for (const auto& element : v) {
    char buf[16];
    const char* index_key = nullptr;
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
bool AppendSpecial(bson_t* parent, const std::string& key, const json::Value& v, bool* ok) {
  if (v.size() != 1) return false;
  const auto first = v.begin();
  const std::string& name = first.key();
  const json::Value& inner = first.value();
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
    auto ms = SignedOf(inner);
    if (!ms) return false;
    *ok = bson_append_date_time(parent, k, kl, *ms);
    return true;
  }
  if (name == "$numberLong" && inner.is_string()) {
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

errors::Result<void> AppendValue(bson_t* parent, const std::string& key, const json::Value& v,
                                 int depth) {
  if (depth > kMaxDepth) return errors::Fail(EncodeError("nested too deeply"));
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      ok = bson_append_null(parent, k, kl);
      break;
    case json::Value::value_t::boolean:
      ok = bson_append_bool(parent, k, kl, v.get<bool>());
      break;
    case json::Value::value_t::number_float:
      ok = bson_append_double(parent, k, kl, v.get<double>());
      break;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: {
      auto n = SignedOf(v);
      if (!n) return errors::Fail(EncodeError("integer out of range for \"" + key + "\""));
      if (*n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max()) {
        ok = bson_append_int32(parent, k, kl, static_cast<int32_t>(*n));
      } else {
        ok = bson_append_int64(parent, k, kl, *n);
      }
      break;
    }
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      ok = bson_append_utf8(parent, k, kl, s.data(), static_cast<int>(s.size()));
      break;
    }
    case json::Value::value_t::array:
      return AppendArray(parent, key, v, depth);
    case json::Value::value_t::object:
      if (AppendSpecial(parent, key, v, &ok)) break;
      return AppendDocument(parent, key, v, depth);
    case json::Value::value_t::binary:
      return errors::Fail(EncodeError("binary values are not supported"));
  }
  if (!ok) return errors::Fail(EncodeError("invalid key or value at \"" + key + "\""));
  return {};
}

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

json::Value ReadIter(bson_iter_t* it, bool as_array);

json::Value ReadValue(bson_iter_t* it) {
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
      if (!bson_iter_recurse(it, &child)) return json::Value::object();
      return ReadIter(&child, bson_iter_type(it) == BSON_TYPE_ARRAY);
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

json::Value ReadIter(bson_iter_t* it, bool as_array) {
  json::Value out = as_array ? json::Value::array() : json::Value::object();
  while (bson_iter_next(it)) {
    if (as_array) {
      out.push_back(ReadValue(it));
    } else {
      out[std::string(bson_iter_key(it), bson_iter_key_len(it))] = ReadValue(it);
    }
  }
  return out;
}

}  // namespace

errors::Result<Bson> ToBson(const json::Value& object) {
  if (!object.is_object()) return errors::Fail(EncodeError("not an object"));
  Bson doc;
  for (const auto& [k, v] : object.items()) {
    auto r = AppendValue(doc.get(), k, v, 1);
    if (!r) return errors::Fail(r.error());
  }
  return doc;
}

json::Value FromBson(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return json::Value::object();
  return ReadIter(&it, false);
}

json::Value ObjectIdValue(const bson_oid_t& oid) {
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return {{"$oid", std::string(hex, 24)}};
}

json::Value DateValue(int64_t millis) { return {{"$date", millis}}; }

std::string NewObjectIdHex() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex, 24);
}

std::optional<int64_t> IntegerOf(const json::Value& value) {
  if (auto n = SignedOf(value)) return n;
  if (value.is_number_float()) {
    double d = value.get<double>();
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
