/*
 * Checks the BSON conversions by writing small trees with ToBson, looking at the stored type
 * through a libbson iterator, and reading the result back with FromBson. Values are wrapped under
 * a key "v" because ToBson accepts nothing but an object at the top. The remaining tests cover
 * date texts, member order, the nesting limit in both directions, refused input and fresh ids. No
 * test needs a server or shares state with another.
 */
#include "service/init/mongodb/bson.h"

#include <gtest/gtest.h>

#include <memory>

namespace service::mongodb {
namespace {

// The BSON type each tree form becomes, and that it reads back unchanged.
TEST(Bson, EveryFormRoundTripsWithItsType) {
  struct Case {
    Document value;
    bson_type_t type;
  };
  // The integers probe the int32 edge: -2147483648 is the smallest int32 and stays one, while
  // 5000000000 exceeds 2147483647 and becomes int64. The wrapped "7" must stay int64 although it
  // would fit in 32 bits.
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
      {Document::array({1, {{"_id", "x"}}}), BSON_TYPE_ARRAY},
      // Near-misses of the extended forms stay plain documents.
      {{{"$oid", "not-hex"}}, BSON_TYPE_DOCUMENT},
      {{{"$date", "2020"}}, BSON_TYPE_DOCUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto doc = ToBson({{"v", c.value}});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    bson_iter_t it;
    // The iterator points into the buffer of `doc`, so `doc` has to outlive it.
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "v"));
    EXPECT_EQ(bson_iter_type(&it), c.type);
    Document expected = c.value;
    // A bare integer too large for int32 reads back in its wrapped form, so 5000000000 is expected
    // as {"$numberLong": "5000000000"}. The case that is already wrapped is an object, not a
    // number, and is compared as it stands.
    if (c.type == BSON_TYPE_INT64 && c.value.is_number()) {
      expected = {{"$numberLong", std::to_string(c.value.get<int64_t>())}};
    }
    EXPECT_EQ((*FromBson(*doc->get()))["v"], expected);
  }
}

// Both Extended JSON forms of a date are written as BSON dates.
TEST(Bson, DatesInEveryExtendedJsonForm) {
  // Offsets are taken off to reach UTC: 08:00 at +08:00 and 19:00 the evening before at -0500 are
  // both midnight on 1 January. The fraction .1239 is cut, not rounded up, to 123 ms, and times
  // before 1970 give negative counts.
  const std::pair<Document, int64_t> cases[] = {
      {{{"$date", "2024-01-01T00:00:00Z"}}, 1704067200000},
      {{{"$date", {{"$numberLong", "1704067200000"}}}}, 1704067200000},
      {{{"$date", "2024-01-01T08:00:00.1239+08:00"}}, 1704067200123},
      {{{"$date", "2023-12-31T19:00:00-0500"}}, 1704067200000},
      {{{"$date", "1969-12-31T23:59:59.999Z"}}, -1},
      {{{"$date", {{"$numberLong", "-5"}}}}, -5},
  };
  for (const auto& [value, millis] : cases) {
    SCOPED_TRACE(value.dump());
    auto doc = ToBson({{"v", value}});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "v"));
    ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
    EXPECT_EQ(bson_iter_date_time(&it), millis);
  }
  // A missing time, a missing zone, month 13 and a one-digit offset are not errors: the value is
  // stored as an ordinary document with a "$date" member.
  for (const char* text :
       {"2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00+8"}) {
    auto doc = ToBson({{"v", {{"$date", text}}}});
    ASSERT_TRUE(doc.has_value());
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "v"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DOCUMENT) << text;
  }
}

// Members go to the store in the order written: the store's sort and sub-document equality
// depend on it.
TEST(Bson, MembersAreWrittenInTheirOrder) {
  // Neither pair is in alphabetical order, so a tree that sorted its keys would fail here.
  auto query =
      json::UnmarshalOrdered(R"({"$sort":{"priority":-1,"createTime":-1},"value":{"b":1,"a":2}})");
  ASSERT_TRUE(query);
  auto doc = ToBson(*query);
  ASSERT_TRUE(doc.has_value());
  char* text = bson_as_relaxed_extended_json(doc->get(), nullptr);
  EXPECT_STREQ(
      text,
      R"({ "$sort" : { "priority" : -1, "createTime" : -1 }, "value" : { "b" : 1, "a" : 2 } })");
  // libbson allocated the text, so it must go back through bson_free.
  bson_free(text);
  auto back = FromBson(*doc->get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *query) << "read back in the same order";
}

// A document nested beyond the limit is refused when read, never walked without a bound.
TEST(Bson, DeepDocumentsAreRefusedWhenRead) {
  Bson doc;
  // bson_t is over-aligned: an array new honours that, a std::vector of it would not.
  constexpr size_t kLevels = 3000;
  auto levels = std::make_unique<bson_t[]>(kLevels);
  bson_t* parent = doc.get();
  for (size_t i = 0; i < kLevels; ++i) {
    bson_append_document_begin(parent, "a", 1, &levels[i]);
    parent = &levels[i];
  }
  // Children are closed from the innermost outwards, since closing one completes its length inside
  // its parent. The test `i-- > 0` runs i from 2999 down to 0 without wrapping the unsigned
  // counter.
  for (size_t i = kLevels; i-- > 0;) {
    bson_append_document_end(i == 0 ? doc.get() : &levels[i - 1], &levels[i]);
  }
  auto read = FromBson(*doc.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "cannot decode document: nested too deeply");
}

TEST(Bson, RefusesWhatItCannotStore) {
  EXPECT_FALSE(ToBson(Document::array({1})).has_value());              // not an object
  // This is 2^64 - 1, which has no int64 form; the call must fail rather than store a wrapped
  // negative number.
  EXPECT_FALSE(ToBson({{"n", 18446744073709551615ULL}}).has_value());  // beyond int64
  Document deep = 1;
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
