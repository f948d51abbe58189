/*
 * Pins the exact text the JSON functions write and the trees and errors they return when reading.
 * Number and surrogate cases are tables run in a loop, with SCOPED_TRACE naming the input that
 * failed. The nesting tests go far past the limit, so a check made only after parsing would risk
 * exhausting the stack.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

namespace service::json {
namespace {

TEST(JsonTest, MarshalSortsKeysAndEscapesHtml) {
  Value v = Value::parse(R"({"b":"<a&b>","a":1})");
  EXPECT_EQ(Marshal(v), R"({"a":1,"b":"\u003ca\u0026b\u003e"})");
}

TEST(JsonTest, IntegersStayExactAndDoublesAreShortest) {
  // The first number is 2^53 + 1, which a double cannot hold; it would come back as
  // 9007199254740992 if integers passed through one.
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
  // The filled array takes one line per element, while the empty object stays "{}" on its member's
  // line.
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
  // An object's text form is its Marshal output, so keys are sorted and "<" is escaped; a plain
  // string value is returned without quotes or escapes.
  EXPECT_EQ(TextForm(Value::parse(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
}

TEST(JsonTest, NumbersAreWrittenAsThePlatformWritesThem) {
  struct Case {
    const char* in;
    std::string json;  // Marshal
    std::string text;  // TextForm, the decimal text
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, while the text form never has an exponent. For 1.5e300 the digits "15" need 299 zeros to
  // fill 301 places; -2.5e-300 needs 299 zeros after the point. "42" takes the integer path.
  const Case cases[] = {
      {"100.0", "100", "100"},
      {"1e-5", "0.00001", "0.00001"},
      {"1e20", "100000000000000000000", "100000000000000000000"},
      {"-0.0", "-0", "0"},
      {"2.5", "2.5", "2.5"},
      {"0.1", "0.1", "0.1"},
      {"1e21", "1e+21", "1000000000000000000000"},
      {"1.5e-7", "1.5e-7", "0.00000015"},
      {"1.5e300", "1.5e+300", "15" + std::string(299, '0')},
      {"-2.5e-300", "-2.5e-300", "-0." + std::string(299, '0') + "25"},
      {"42", "42", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Unmarshal(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(Marshal(*v), c.json);
    EXPECT_EQ(TextForm(*v), c.text);
  }
  // Numbers inside arrays and objects must follow the same format as a number at the top.
  EXPECT_EQ(Marshal(Value::parse(R"({"v":[100.0,{"w":1e-5}]})")), R"({"v":[100,{"w":0.00001}]})");
  EXPECT_EQ(MarshalIndent(Value::parse("[1.0]"), "", " "), "[\n 1\n]");
}

TEST(JsonTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* in;
    const char* out;  // the string read
  };
  const Case cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("x\ud800")", "x\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Unmarshal(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.out);
  }
  // Member names are repaired too, because the scan works on the raw text and does not tell names
  // from values.
  auto key = Unmarshal(R"({"\ud800":1})");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->contains("\uFFFD"));
}

TEST(JsonTest, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  auto nested = [](int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // Exactly at the limit is still accepted; the loop below starts one level above it.
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth, '[', ']')));
  for (int levels : {kMaxDepth + 1, 100000}) {
    auto v = Unmarshal(nested(levels, '[', ']'));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "JSON nested deeper than 1000 levels");
  }
  std::string objects;
  // Objects count toward the same limit as arrays, and both tree types must refuse the text with
  // the same error.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  EXPECT_EQ(Unmarshal(objects).error().Message(), TooDeep().Message());
  EXPECT_EQ(UnmarshalOrdered(objects).error().Message(), TooDeep().Message());
  // Brackets inside strings do not count.
  EXPECT_TRUE(Unmarshal("\"" + std::string(5000, '[') + "\""));
}

TEST(JsonTest, UnmarshalOrderedKeepsTheWrittenOrder) {
  auto v = UnmarshalOrdered(R"({"priority":-1,"createTime":-1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin().key(), "priority");
  // Marshal takes only the sorted type, so the ordered tree is converted on the way in and loses
  // its written order.
  EXPECT_EQ(Marshal(*v), R"({"createTime":-1,"priority":-1})") << "output in ascending key order";
}

}  // namespace
}  // namespace service::json
