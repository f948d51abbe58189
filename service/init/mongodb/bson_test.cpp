#include "service/init/mongodb/bson.h"

#include <gtest/gtest.h>

namespace service::mongodb {
namespace {

// The BSON type each tree form becomes, and that it reads back unchanged.
TEST(Bson, EveryFormRoundTripsWithItsType) {
  struct Case {
    json::Value value;
    bson_type_t type;
  };
  const Case cases[] = {
      {5, BSON_TYPE_INT32},
      {-2147483648LL, BSON_TYPE_INT32},
      {5000000000LL, BSON_TYPE_INT64},
      {{{"$numberLong", "7"}}, BSON_TYPE_INT64},
      {1.5, BSON_TYPE_DOUBLE},
      {2.0, BSON_TYPE_DOUBLE},
      {true, BSON_TYPE_BOOL},
      {nullptr, BSON_TYPE_NULL},
      {"text", BSON_TYPE_UTF8},
      {{{"$oid", "5f1d7a3b9c8e4a0012345678"}}, BSON_TYPE_OID},
      {{{"$date", 1700000000123LL}}, BSON_TYPE_DATE_TIME},
      {{{"$numberDecimal", "1.25"}}, BSON_TYPE_DECIMAL128},
      {{{"$regularExpression", {{"pattern", "^a"}, {"options", "i"}}}}, BSON_TYPE_REGEX},
      {{{"$timestamp", {{"t", 5u}, {"i", 1u}}}}, BSON_TYPE_TIMESTAMP},
      {{{"a", 1}, {"b", {1, "x"}}}, BSON_TYPE_DOCUMENT},
      {json::Value::array({1, {{"_id", "x"}}}), BSON_TYPE_ARRAY},
      // Near-misses of the extended forms stay plain documents.
      {{{"$oid", "not-hex"}}, BSON_TYPE_DOCUMENT},
      {{{"$date", "2020"}}, BSON_TYPE_DOCUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto doc = ToBson({{"v", c.value}});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "v"));
    EXPECT_EQ(bson_iter_type(&it), c.type);
    json::Value expected = c.value;
    if (c.type == BSON_TYPE_INT64 && c.value.is_number()) {
      expected = {{"$numberLong", std::to_string(c.value.get<int64_t>())}};
    }
    EXPECT_EQ(FromBson(*doc->get())["v"], expected);
  }
}

TEST(Bson, RefusesWhatItCannotStore) {
  EXPECT_FALSE(ToBson(json::Value::array({1})).has_value());           // not an object
  EXPECT_FALSE(ToBson({{"n", 18446744073709551615ULL}}).has_value());  // beyond int64
  json::Value deep = 1;
  for (int i = 0; i < 300; ++i) deep = {{"a", deep}};
  auto r = ToBson(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("nested too deeply"), std::string::npos);
}

TEST(Bson, FreshObjectIdsAre24LowercaseHexDigits) {
  std::string a = NewObjectIdHex(), b = NewObjectIdHex();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace service::mongodb
