#include "service/init/mongodb/query_option.h"

#include <gtest/gtest.h>

namespace service::mongodb {
namespace {

TEST(QueryOption, ReadsKeysWithoutRegardToCaseAndWritesOnlyWhatIsSet) {
  auto q = QueryOptionFromJSON(json::Value::parse(
      R"({"LIMIT":10,"skip":2.0,"withCount":true,"Filter":{"a":1},"sort":{"id":-1},"groupby":null})"));
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->Limit, 10);
  EXPECT_EQ(q->Skip, 2);
  EXPECT_EQ(q->WithCount, true);
  EXPECT_FALSE(q->WithoutBody.has_value());
  EXPECT_FALSE(q->GroupBy.has_value());
  EXPECT_EQ(ToJSON(*q),
            json::Value::parse(
                R"({"limit":10,"skip":2,"withCount":true,"filter":{"a":1},"sort":{"id":-1}})"));

  for (const char* bad : {R"({"limit":"ten"})", R"({"withoutBody":"yes"})", R"([1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QueryOptionFromJSON(json::Value::parse(bad)).has_value());
  }
}

}  // namespace
}  // namespace service::mongodb
