/*
 * Checks the literal shortcut against the real engine: a text it answers must give the engine's
 * own value, any other listed script must give no value, and numbers that look like ids must come
 * back as their own text.
 */
#include "service/flow/js/literal.h"

#include <gtest/gtest.h>

#include "service/flow/js/engine.h"

namespace service::flow::js {
namespace {

Engine& Shared() {
  static std::shared_ptr<Engine> engine = *Engine::New({});
  return *engine;
}

// What the engine itself makes of `source`: wrapped in parentheses, which keeps the value of any
// literal but is never taken for one.
json::Value FromEngine(const std::string& source) {
  Outcome outcome = Shared().Evaluate("(" + source + ")");
  if (auto* value = std::get_if<json::Value>(&outcome)) return *value;
  // No listed literal has this text as its value, so an evaluation that yields no value fails the
  // comparison.
  return "not a value";
}

TEST(LiteralTest, AnsweredLiteralsEqualTheEnginesValue) {
  // "-0" is expected as the integer 0, since JsonNumber casts integral values to int64_t.
  const std::string literals[] = {
      "'dev-1'",    "\"temperature\"",
      "  'pump'  ", "'温度 ℃'",
      "''",         "'a\"b'",
      "\"it's\"",   "42",
      "-7",         "0",
      "-0",         "3.25",
      "1.",         ".5",
      "-.5",        "1e3",
      "2.5E-3",     "9007199254740992",
      "1e23",       "1.50",
      "0.1",        "true",
      "false",      "null",
      "\n\t1\n",
  };
  for (const std::string& source : literals) {
    SCOPED_TRACE(source);
    auto literal = internal::EvaluateLiteral(source);
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, FromEngine(source));
    EXPECT_EQ(json::Marshal(*literal), json::Marshal(FromEngine(source)));
  }
}

TEST(LiteralTest, EverythingElseIsLeftToTheEngine) {
  // '\xed\xa0\x80' encodes the surrogate U+D800, which ValidUtf8 rejects; 1e400 and 1e-400 are
  // well formed but out of a double's range.
  const std::string scripts[] = {
      "temp",      "3 * 2", "'a' + 'b'", "'a\\nb'", "'open", "'a'b'",  "0x1F",
      "1_000",     "+5",    "1e",        "-",       ".",     "'\xff'", "`x`",
      "undefined", "'a';",  "(1)",       "- 1",     "",      "  ",     "'\xed\xa0\x80'",
      "true1",     "nulls", "1e400",     "1e-400",
  };
  for (const std::string& source : scripts) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(internal::EvaluateLiteral(source).has_value());
  }
}

// Ids that look like numbers keep their form: the engine would read "0123" as octal 83 and
// "123456789012345678901234" as 1.2345678901234568e+23.
TEST(LiteralTest, NumbersThatCannotKeepTheirDigitsStayText) {
  // 9007199254740993 is 2^53 + 1: its nearest double writes back as 9007199254740992, so the text
  // is kept. " 0123 " keeps its spaces too, because `source` is returned untrimmed.
  const std::string ids[] = {
      "0123",
      "08",
      "-012",
      "+07",
      "00",
      " 0123 ",
      "123456789012345678901234",
      "9007199254740993",
      "123456789012345678",
      "0.30000000000000001",
      "1.0000000000000000001",
  };
  for (const std::string& source : ids) {
    SCOPED_TRACE(source);
    auto literal = internal::EvaluateLiteral(source);
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, json::Value(source));
  }
}

}  // namespace
}  // namespace service::flow::js
