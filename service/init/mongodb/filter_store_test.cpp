/*
 * Sends query texts through both translations to a test server and checks the documents and the
 * count that come back. The fixture seeds `items` and the two collections its joins read; the
 * tests then hand tables of queries to Run, which parses the text, resets `docs` to a marker and
 * runs the query. A test has to look at `docs` before its next Run, because the member is
 * overwritten each time. The expected results are worked out from the four seeded items, so a
 * change to the seed means a change to the tables.
 */
#include <gtest/gtest.h>

#include "service/init/mongodb/filter.h"
#include "service/init/mongodb/test_server.h"

namespace service::mongodb {
namespace {

// The translated queries run on seeded data: documents in API form and counts.
class FilterStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a client nothing is seeded and `items` stays the empty handle it is initialised
    // with.
    if (!client) return;
    items = Fresh("items");
    Seed(Fresh("units"), R"([{"_id":"u1","name":"kg"},{"_id":"u2","name":"m"}])");
    Seed(Fresh("models"), R"([{"_id":"m1","name":"pump"},{"_id":"m2","name":"fan"}])");
    // The tables count on these overlaps: a, c and d share model m1, a and c share name x and unit
    // u1, and a, b and d share status 1.
    Seed(items, R"([
      {"_id":"a","name":"x","status":1,"dept":"d1","model":{"_id":"m1"},"unitId":"u1","tags":["t"]},
      {"_id":"b","name":"y","status":1,"dept":"d1","model":{"_id":"m2"},"unitId":"u2"},
      {"_id":"c","name":"x","status":2,"dept":"d2","model":{"_id":"m1"},"unitId":"u1"},
      {"_id":"d","name":"z","status":1,"dept":"d2","model":{"_id":"m1"},"unitId":"u2"}])");
  }
  // Returns void because ASSERT_TRUE leaves the function it stands in. A failed insert therefore
  // ends only this seed, but it is a fatal failure in SetUp, so the test body does not run.
  void Seed(const Collection& col, const char* docs) {
    auto list = Document::parse(docs).get<std::vector<Document>>();
    ASSERT_TRUE(col.InsertMany(ctx, list).has_value());
  }
  // Runs `query` with the chosen translation; `docs` starts with a marker element.
  errors::Result<int64_t> Run(bool limit_first, const char* query) {
    // The text must be valid JSON. Parsing keeps the members in the order written, which the sort
    // test needs, and `q` is a fresh value because the translation changes the query it is given.
    Document q = *json::UnmarshalOrdered(query);
    docs = {"untouched"};
    return limit_first ? FindFilterLimitOld(ctx, items, docs, q)
                       : FindFilterOld(ctx, items, docs, q);
  }

  Collection items{nullptr, "", ""};
  std::vector<Document> docs;
};

TEST_F(FilterStoreTest, QueriesReturnDocumentsAndCounts) {
  struct Case {
    const char* name;
    bool limit_first;
    const char* query;
    const char* docs;  // expected documents, in order; nullptr: left untouched
    // Stays 0 in the rows that set neither withCount nor withoutBody, even though documents come
    // back.
    int64_t count;
  };
  // With status 1 matching a, b and d, withoutBody and a limit of 2 give 2 in the first form,
  // which counts the page, and 3 in the limit-first form, which counts the filter alone.
  const Case cases[] = {
      {"example 1", false,
       R"({"filter":{"modelId":"m1","id":{"$in":["a","c","d"]},"$or":[{"status":{"$in":[]}},{"name":"x"}],"disabled":{}},
           "sort":{"id":-1},"skip":0,"limit":10,"withCount":true})",
       R"([{"id":"c","name":"x","status":2,"dept":"d2","model":{"id":"m1"},"unitId":"u1"},
           {"id":"a","name":"x","status":1,"dept":"d1","model":{"id":"m1"},"unitId":"u1","tags":["t"]}])",
       2},
      {"example 2", false,
       R"({"filter":{"status":1},"groupBy":{"dept":"$dept"},"groupFields":{"total":{"$sum":1}}})",
       R"([{"id":{"dept":"d1"},"total":2},{"id":{"dept":"d2"},"total":1}])", 0},
      {"example 3", true,
       R"({"filter":{"model.name":"pump","$and":[{"tags":{"$in":[]}}],
             "$lookups":[{"from":"units","as":"unit","localField":"unitId","foreignField":"_id"}]},
           "hasForeignKey":true,"sortFirst":false,"sort":{"id":-1},"limit":2,"withCount":true,
           "queryLookupList":[{"from":"models","as":"model","localField":"model._id","foreignField":"_id"}],
           "project":{"unit":1,"model":1}})",
       R"([{"id":"d","model":[{"id":"m1","name":"pump"}],"unit":[{"id":"u2","name":"m"}]},
           {"id":"c","model":[{"id":"m1","name":"pump"}],"unit":[{"id":"u1","name":"kg"}]}])",
       3},
      {"join with a sub-pipeline", false,
       R"({"filter":{"id":"a","$lookups":[{"from":"units","let":{"u":"$unitId"},
             "pipeline":[{"$match":{"$expr":{"$eq":["$_id","$$u"]}}}],"as":"unit"},{"$project":{"unit":1}}]}})",
       R"([{"id":"a","unit":[{"id":"u1","name":"kg"}]}])", 0},
      {"group of everything", true,
       R"({"filter":{},"groupFields":{"n":{"$sum":1}},"withCount":true})", R"([{"id":null,"n":4}])",
       1},
      {"withoutBody counts at most the limit", false,
       R"({"filter":{"status":1},"limit":2,"withoutBody":true})", nullptr, 2},
      {"withoutBody of the limit-first form ignores the limit", true,
       R"({"filter":{"status":1},"limit":2,"withoutBody":true})", nullptr, 3},
      {"nothing matches", false, R"({"filter":{"name":"none"},"withCount":true})", "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = Run(c.limit_first, c.query);
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    EXPECT_EQ(*count, c.count);
    // The test server's member order is not MongoDB's: documents are compared by content.
    json::Value got = json::Value(Document(docs));
    // A row without documents expects the marker still in place, which shows that a count-only
    // query does not even clear the caller's list.
    EXPECT_EQ(got, c.docs ? json::Value::parse(c.docs) : json::Value::array({"untouched"}));
  }
}

// Operators with an empty list restrict nothing, and joins named in the filter come first,
// counted on the server.
TEST_F(FilterStoreTest, EmptyListsRestrictNothingAndJoinsComeFirst) {
  // A count of 4 means the condition vanished. Name x matches a and c, its $nor leaves b and d,
  // and unit kg joins to a and c, so the other rows give 2.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"status":{"$nin":[]}})", 4},
      {R"({"status":{"$in":[]}})", 4},
      {R"({"tags":{"$all":[]}})", 4},
      {R"({"name":{"$not":{"$in":[]}}})", 4},
      {R"({"$or":[{"name":{"$in":[]}},{"name":"x"}]})", 2},
      {R"({"$or":[{"name":{"$nin":[]}},{"name":"x"}]})", 2},
      {R"({"$and":[{"name":{"$in":[]}},{"name":"x"}]})", 2},
      {R"({"$nor":[{"name":{"$in":[]}},{"name":"x"}]})", 2},
      {R"({"$lookup":{"from":"units","as":"u","localField":"unitId","foreignField":"_id"},
           "$and":[{"u.name":"kg"}]})",
       2},
      {R"({"$lookup":{"from":"units","as":"u","localField":"unitId","foreignField":"_id"},
           "u.name":"kg"})",
       2},
  };
  for (const auto& [filter, count] : cases) {
    SCOPED_TRACE(filter);
    for (bool limit_first : {false, true}) {
      // withoutBody makes the result the count itself, and with no limit in the query both forms
      // must agree on it.
      auto n = Run(limit_first,
                   (std::string(R"({"withoutBody":true,"filter":)") + filter + "}").c_str());
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      EXPECT_EQ(*n, count);
    }
  }
}

// Several sort keys apply in the order written.
TEST_F(FilterStoreTest, SortKeysApplyInTheirOrder) {
  // By name then dept, the two x items come first (a in d1, c in d2), then b and d. By dept then
  // name, d1 gives a, b and d2 gives c, d.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":1,"dept":1})", R"([{"id":"a"},{"id":"c"},{"id":"b"},{"id":"d"}])"},
      {R"({"dept":1,"name":1})", R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}])"},
  };
  for (const auto& [sort, order] : cases) {
    SCOPED_TRACE(sort);
    auto count = Run(
        false, (std::string(R"({"filter":{},"project":{"_id":1},"sort":)") + sort + "}").c_str());
    ASSERT_TRUE(count.has_value()) << count.error().Message();
    // Arrays compare by position, so this checks the order of the documents while ignoring the
    // order of members inside them.
    EXPECT_EQ(json::Value(Document(docs)), json::Value::parse(order));
  }
}

}  // namespace
}  // namespace service::mongodb
