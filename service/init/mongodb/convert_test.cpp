/*
 * Checks both identifier conversions on small JSON texts and at the nesting limit. Check parses a
 * row's input, converts it in place and compares the tree with the parsed expectation, so one
 * table per direction covers nesting, key clashes and values that are not objects.
 */
#include "service/init/mongodb/convert.h"

#include <gtest/gtest.h>

namespace service::mongodb {
namespace {

struct Case {
  const char* in;
  const char* out;
};

void Check(errors::Result<void> (*convert)(Document&), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Document data = Document::parse(c.in);
    // A failed conversion may leave the tree half changed, so the assertion leaves Check at once
    // and skips the remaining rows.
    ASSERT_TRUE(convert(data));
    EXPECT_EQ(data, Document::parse(c.out)) << "converted in place";
  }
}

// When both keys exist, the value under "_id" wins. The row with "b" and "a" around "_id" covers
// the place of the renamed key.
TEST(Convert, KeyUnderlineIDTurnsEveryStoreIdIntoApiId) {
  Check(ConvertKeyUnderlineID,
        {
            {R"({"_id":"a","child":{"_id":"b","list":[{"_id":"c"}]}})",
             R"({"id":"a","child":{"id":"b","list":[{"id":"c"}]}})"},
            {R"({"id":"x","_id":"y"})", R"({"id":"y"})"},
            {R"({"b":1,"_id":"y","a":2})", R"({"b":1,"id":"y","a":2})"},
            {R"([{"_id":1},[{"_id":2}],"t"])", R"([{"id":1},[{"id":2}],"t"])"},
            {R"("text")", R"("text")"},
            {R"({"_id":{"$oid":"5f1d7a3b9c8e4a0012345678"}})",
             R"({"id":{"$oid":"5f1d7a3b9c8e4a0012345678"}})"},
        });
}

// Here the clash goes the other way: "id" is the source, so its value "x" replaces "y".
TEST(Convert, KeyIDIsTheInverseAtEveryDepth) {
  Check(ConvertKeyID, {
                          {R"({"id":"x","name":"n"})", R"({"_id":"x","name":"n"})"},
                          {R"({"id":"x","_id":"y"})", R"({"_id":"x"})"},
                          {R"({"id":"a","model":{"id":"m","tags":[{"id":"t"}]}})",
                           R"({"_id":"a","model":{"_id":"m","tags":[{"_id":"t"}]}})"},
                          {R"([{"id":1}])", R"([{"_id":1}])"},
                      });
}

// A document nested far deeper than any store allows gives an error, not a stack overflow.
TEST(Convert, DeepNestingIsRefused) {
  for (auto convert : {ConvertKeyUnderlineID, ConvertKeyID}) {
    Document deep = {{"_id", 1}, {"id", 2}};
    for (int i = 0; i < 100000; ++i) {
      Document outer = Document::array();
      // Moving the tree into its new wrapper avoids copying every level built so far on each of
      // the 100000 rounds.
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    auto r = convert(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), json::TooDeep().Message());
  }
  // The deepest tree still accepted: the loop wraps kMaxDepth - 1 times, so the innermost object
  // sits at depth kMaxDepth - 1. With a limit of 3 the objects would be at depths 0, 1 and 2.
  Document limit = Document::object();
  for (int i = 1; i < json::kMaxDepth; ++i) limit = Document{{"_id", std::move(limit)}};
  EXPECT_TRUE(ConvertKeyUnderlineID(limit));
}

}  // namespace
}  // namespace service::mongodb
