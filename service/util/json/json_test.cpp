#include "service/util/json/json.h"

#include <gtest/gtest.h>

namespace service::json {
namespace {

TEST(JsonTest, MarshalSortsKeysAndEscapesHtml) {
  Value v = Value::parse(R"({"b":"<a&b>","a":1})");
  EXPECT_EQ(Marshal(v), R"({"a":1,"b":"\u003ca\u0026b\u003e"})");
}

TEST(JsonTest, IntegersStayExactAndDoublesAreShortest) {
  auto v = Unmarshal(R"([9007199254740993, 2.5, 0.1, -3])");
  ASSERT_TRUE(v);
  EXPECT_EQ(Marshal(*v), "[9007199254740993,2.5,0.1,-3]");
}

TEST(JsonTest, UnmarshalReportsTheParserMessage) {
  auto v = Unmarshal("{bad");
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().Message().empty());
}

TEST(JsonTest, MarshalIndentUsesPrefixAndIndent) {
  Value v = Value::parse(R"({"a":[1,2],"b":{}})");
  EXPECT_EQ(MarshalIndent(v, "", " "), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
}

TEST(JsonTest, FindMemberFoldIgnoresCase) {
  Value v = Value::parse(R"({"TokenType":"Bearer"})");
  ASSERT_NE(FindMemberFold(v, "tokentype"), nullptr);
  EXPECT_EQ(*FindMemberFold(v, "tokentype"), "Bearer");
  EXPECT_EQ(FindMemberFold(v, "missing"), nullptr);
}

TEST(JsonTest, TextForm) {
  EXPECT_EQ(TextForm(Value("pump")), "pump");
  EXPECT_EQ(TextForm(Value(3)), "3");
  EXPECT_EQ(TextForm(Value(true)), "true");
  EXPECT_EQ(TextForm(Value(nullptr)), "");
  EXPECT_EQ(TextForm(Value::parse(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
}

}  // namespace
}  // namespace service::json
