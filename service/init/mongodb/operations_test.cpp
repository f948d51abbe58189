/*
 * Exercises the operations against a store reached through the StoreTest fixture, which supplies
 * `ctx`, and checks both what a call returns and what a later read finds. Within a test the calls
 * build on one another, so the counts expected further down hold only after the writes and deletes
 * above them. TypedDoc and ReadBack work as a pair: the first builds what is saved, the second
 * what a read of it must equal.
 */
#include "service/init/mongodb/operations.h"

#include <gtest/gtest.h>

#include "service/init/mongodb/test_server.h"

namespace service::mongodb {
namespace {

using OperationsTest = testing::StoreTest;

// A document holding every type the tree keeps apart, with identifiers nested at every depth.
Document TypedDoc(const std::string& id) {
  Document doc = Document::parse(R"({
    "i32": 5, "i64": {"$numberLong": "5"}, "big": 5000000000, "d": 1.5, "whole": 2.0,
    "b": true, "n": null, "s": "text", "date": {"$date": 1700000000123},
    "oid": {"$oid": "5f1d7a3b9c8e4a0012345678"},
    "model": {"id": "m1", "list": [{"id": "n2", "v": 1}]}, "arr": [1, "a", 2.5]
  })");
  doc["id"] = id;
  return doc;
}

// The same document as reads give it back: identifiers as "id", int64 kept as int64.
Document ReadBack(const std::string& id) {
  Document doc = TypedDoc(id);
  // 5000000000 is above the 32-bit maximum of 2147483647, so it is stored as int64 and read back
  // inside "$numberLong"; "i32" holds 5, which fits, and stays a plain number.
  doc["big"] = {{"$numberLong", "5000000000"}};
  return doc;
}

TEST_F(OperationsTest, SaveAndReadKeepTypesAndIdentifiers) {
  Collection col = Fresh("docs");
  Document doc = TypedDoc("a");
  auto saved = SaveOne(ctx, col, doc);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->InsertedID, "a");
  EXPECT_EQ(doc["model"]["_id"], "m1") << "the caller's document is converted in place";

  Document got;
  ASSERT_TRUE(FindByID(ctx, col, got, "a").has_value());
  EXPECT_EQ(got, ReadBack("a"));

  // Stored form: nested references under "_id", so "model._id" finds them.
  std::vector<Document> docs;
  // The braces matter: a pair that starts with a string becomes an object member, the list around
  // it the stage object, and the outermost list the pipeline array. With one level fewer the
  // argument would be an object, not an array of stages.
  ASSERT_TRUE(FindPipeline(ctx, col, docs, {{{"$match", {{"model._id", "m1"}}}}}).has_value());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], ReadBack("a"));

  // A document without identifier gets an ObjectId.
  Document anonymous = {{"x", 1}};
  saved = SaveOne(ctx, col, anonymous);
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->InsertedID.contains("$oid"));

  // The same identifier twice is the store's duplicate-key error.
  Document again = TypedDoc("a");
  auto dup = SaveOne(ctx, col, again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Message().find("E11000"), std::string::npos) << dup.error().Message();
}

TEST_F(OperationsTest, FindByIDComparesTheTextAndReportsNoDocuments) {
  Collection col = Fresh("docs");
  // The identifier looks like an ObjectId but is stored as a string. A lookup that turned 24
  // hexadecimal digits into an ObjectId would miss it, because the store never matches a string
  // with an ObjectId.
  Document doc = {{"_id", "5f1d7a3b9c8e4a0012345678"}, {"v", 1}};
  ASSERT_TRUE(SaveOne(ctx, col, doc).has_value());
  Document got = "unchanged";
  ASSERT_TRUE(FindByID(ctx, col, got, "5f1d7a3b9c8e4a0012345678").has_value());
  EXPECT_EQ(got["v"], 1);
  auto missing = FindByID(ctx, col, got, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNoDocuments(missing.error()));
}

TEST_F(OperationsTest, WritesByIdentifierAndOnTheWholeCollection) {
  Collection col = Fresh("docs");
  for (const char* id : {"a", "b", "c"}) {
    // The std::string makes this a comparison of text instead of pointers. "a" and "b" get kind
    // "y", "c" gets "x"; the delete counts below rely on that split.
    Document doc = {{"id", id}, {"n", 1}, {"kind", id == std::string("c") ? "x" : "y"}};
    ASSERT_TRUE(SaveOne(ctx, col, doc).has_value());
  }
  auto updated = UpdateByID(ctx, col, "a", {{"n", 2}, {"extra", {{"$date", 1000}}}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->MatchedCount, 1);
  EXPECT_EQ(updated->ModifiedCount, 1);

  auto all = UpdateAll(ctx, col, {{"flag", true}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->MatchedCount, 3);

  auto count = FindCount(ctx, col, {{{"$match", {{"flag", true}}}}});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3);
  // With no input the store's count stage yields no document at all, so this checks that an empty
  // answer becomes 0 and not an error.
  count = FindCount(ctx, col, {{{"$match", {{"flag", false}}}}});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);

  Document a;
  ASSERT_TRUE(FindByID(ctx, col, a, "a").has_value());
  EXPECT_EQ(a,
            Document::parse(R"({"id":"a","n":2,"kind":"y","extra":{"$date":1000},"flag":true})"));

  auto deleted = DeleteByID(ctx, col, "a");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->DeletedCount, 1);
  // "a" had kind "y" too but is already gone, so only "b" is left to match.
  deleted = DeleteMany(ctx, col, {{"kind", "y"}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->DeletedCount, 1);
  // An empty pipeline counts the whole collection; only "c" remains.
  count = FindCount(ctx, col, Document::array());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

TEST_F(OperationsTest, ReadsAcrossSeveralBatches) {
  Collection col = Fresh("many");
  std::vector<Document> docs;
  // The server's first batch holds 101 documents by default, so 250 force the cursor to fetch
  // more. InsertMany on the collection does no key conversion, hence "_id" is written here
  // directly, also in "sub".
  for (int i = 0; i < 250; ++i) docs.push_back({{"_id", i}, {"sub", {{"_id", i}}}});
  ASSERT_TRUE(col.InsertMany(ctx, docs).has_value());
  std::vector<Document> got;
  // Without the sort the store promises no order, and the check of index 249 would be unreliable.
  ASSERT_TRUE(FindPipeline(ctx, col, got, {{{"$sort", {{"_id", 1}}}}}).has_value());
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got[249], Document::parse(R"({"id":249,"sub":{"id":249}})"));
}

TEST_F(OperationsTest, BadPipelineIsTheStoreError) {
  Collection col = Fresh("docs");
  // One placeholder element makes an overwritten or cleared result visible after the failed call.
  std::vector<Document> got = {1};
  auto r = FindPipeline(ctx, col, got, {{{"$nosuchstage", 1}}});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(got.size(), 1u) << "the result is kept on error";
  EXPECT_FALSE(FindCount(ctx, col, {{{"$nosuchstage", 1}}}).has_value());
}

}  // namespace
}  // namespace service::mongodb

namespace service::mongodb {
namespace {

TEST_F(OperationsTest, PendingDeadlineTravelsWithEveryCall) {
  Collection col = Fresh("docs");
  // Five seconds leaves the deadline pending while the insert, update, read, count and delete
  // below share it, so they must succeed with a time limit attached.
  auto deadline = context::Context::Background().WithTimeout(std::chrono::seconds(5));
  Document doc = {{"id", "a"}, {"n", 1}};
  ASSERT_TRUE(SaveOne(deadline, col, doc).has_value());
  EXPECT_TRUE(UpdateByID(deadline, col, "a", {{"n", 2}}).has_value());
  Document got;
  ASSERT_TRUE(FindByID(deadline, col, got, "a").has_value());
  EXPECT_EQ(got["n"], 2);
  auto n = FindCount(deadline, col, Document::array());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(DeleteMany(deadline, col, Document::object()).has_value());
}

}  // namespace
}  // namespace service::mongodb
