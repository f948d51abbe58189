/*
 * Runs the model's reads, writes and checks against a store client and compares the documents,
 * counts and error texts that come back. The fixture prepares three collections before each test:
 * the model's own "report", and "handlers" and "other" for the calls that take a table name. Tests
 * mostly write through the model and read back through it, so expected documents carry "id" where
 * the store holds "_id". Expected identifiers, orders and counts follow from the few documents
 * each test inserts itself.
 */
#include "internal/app/model/model/history_data.h"

#include <gtest/gtest.h>

#include "service/init/mongodb/test_server.h"

namespace app::model {
namespace {

// gtest builds a new fixture object for each TEST_F, so tests share no model; what they could
// share is the content of the store.
class HistoryDataTest : public service::mongodb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a client the model stays null, and neither it nor the collections may be touched.
    if (!client) return;
    // The other two clients can be null because the model only carries them and never calls them.
    model = NewHistoryData(client, nullptr, nullptr);
    // Tests reuse identifiers such as "a" and count whole collections, so documents left by an
    // earlier test would cause clashes and wrong counts.
    Fresh(kReportTable);
    Fresh("handlers");
    Fresh("other");
  }
  // Reads through GetAny, so the result has "id" instead of "_id". A missing document is a
  // non-fatal failure and gives a default document, which lets the calling test run on to its own
  // comparisons.
  mongodb::Document Stored(const std::string& table, const std::string& id) {
    auto doc = model->GetAny(ctx, db_name, table, id);
    EXPECT_TRUE(doc.has_value()) << id;
    return doc ? *doc : mongodb::Document();
  }
  std::shared_ptr<HistoryData> model;
};

TEST_F(HistoryDataTest, CreateChoosesTheIdentifier) {
  struct Case {
    const char* doc;
    const char* stored_id;  // nullptr: a fresh 24-hex identifier
  };
  // The rows cover both keys, alone, together and absent. In the last one Create leaves "_id" as
  // "z" because it is present, then the save stores the document under its "id", so "y" wins.
  const Case cases[] = {
      {R"({"_id":"given","v":1})", "given"},
      {R"({"v":2})", nullptr},
      {R"({"id":"x","v":3})", "x"},
      {R"({"id":"y","_id":"z","v":4})", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    mongodb::Document doc = mongodb::Document::parse(c.doc);
    ASSERT_TRUE(model->Create(ctx, db_name, doc).has_value());
    // Create works on `doc` in place, so the identifier finally used can be read from the caller's
    // own document.
    ASSERT_TRUE(doc["_id"].is_string());
    std::string id = doc["_id"];
    if (c.stored_id) {
      EXPECT_EQ(id, c.stored_id);
    } else {
      EXPECT_EQ(id.size(), 24u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    mongodb::Document stored = Stored(kReportTable, id);
    EXPECT_EQ(stored["id"], id);
    // The payload is compared with a fresh parse of the row because `doc` has been changed by the
    // save.
    EXPECT_EQ(stored["v"], mongodb::Document::parse(c.doc)["v"]);
  }
  // An array cannot take an "_id" key, so Create refuses it before calling the store.
  mongodb::Document not_object = mongodb::Document::array();
  EXPECT_FALSE(model->Create(ctx, db_name, not_object).has_value());
}

TEST_F(HistoryDataTest, ChecksOfIdentifierAndName) {
  for (const char* doc : {R"({"id":"a","name":"n"})", R"({"id":"b","name":"m"})"}) {
    mongodb::Document d = mongodb::Document::parse(doc);
    ASSERT_TRUE(model->Create(ctx, db_name, d).has_value());
  }
  // A stored identifier that is not a text.
  ASSERT_TRUE(client->Database(db_name)
                  .Collection(kReportTable)
                  .InsertOne(ctx, {{"_id", 5}, {"name", "five"}})
                  .has_value());
  struct Case {
    bool name_check;
    const char* doc;
    const char* id;
    const char* error;  // nullptr: no error
  };
  // An empty `id` stands for creating, where a match on the value is a clash. With `id` "a",
  // finding "a" is the document meeting itself and passes; with `id` "b" the same match is an
  // error. The name check words its error differently for creating and changing. Rows matching the
  // stored identifier 5 expect the type error, since it cannot be compared with a text `id`.
  const Case cases[] = {
      {false, R"({"name":"n"})", "", nullptr},
      {false, R"({"id":"new"})", "", nullptr},
      {false, R"({"id":"a"})", "", "编号a已被占用"},
      {false, R"({"id":"a"})", "a", nullptr},
      {false, R"({"id":"a"})", "b", "编号a已被占用"},
      {false, R"({"id":5})", "x", "查询到相关历史数据.id格式类型不正确"},
      {false, R"({"id":{}})", "", nullptr},  // no id that is not a text clashes with every one
      {false, R"({"id":{"$ne":"zz"}})", "", nullptr},
      {false, R"({"id":{"$in":[]}})", "", nullptr},
      {true, R"({"name":{"$exists":true}})", "", nullptr},
      {true, R"({"id":"a"})", "", nullptr},
      {true, R"({"name":"new"})", "", nullptr},
      {true, R"({"name":"n"})", "", "名称n已被占用"},
      {true, R"({"name":"n"})", "a", nullptr},
      {true, R"({"name":"n"})", "b", "历史数据名称n已被占用"},
      {true, R"({"name":"five"})", "b", "查询到相关历史数据.id格式类型不正确"},
  };
  for (const auto& c : cases) {
    // Several rows share the same `doc`, so the trace needs the `id` as well to tell which one
    // failed.
    SCOPED_TRACE(std::string(c.doc) + " id=" + c.id);
    mongodb::Document doc = mongodb::Document::parse(c.doc);
    auto r = c.name_check ? model->CheckName(ctx, db_name, doc, c.id)
                          : model->CheckID(ctx, db_name, doc, c.id);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Without the checked key nothing is queried: a model without a store says so otherwise.
  HistoryData offline;
  EXPECT_TRUE(offline.CheckID(ctx, db_name, {{"name", "n"}}, "").has_value());
  EXPECT_TRUE(offline.CheckName(ctx, db_name, {{"id", "a"}}, "").has_value());
  // Here the checked key is present, so the check has to open the collection and reports the
  // missing client as an error.
  EXPECT_FALSE(offline.CheckID(ctx, db_name, {{"id", "a"}}, "").has_value());
}

TEST_F(HistoryDataTest, ReadsQueriesAndPipelines) {
  auto saved = model->SaveManyWithoutConvert(ctx, db_name, "other",
                                             {{{"_id", "p"}, {"id", "kept"}, {"n", 1}},
                                              {{"_id", "q"}, {"n", 2}},
                                              {{"_id", "r"}, {"n", 3}}});
  ASSERT_TRUE(saved.has_value());
  // The identifiers come back in the order of the documents handed in.
  EXPECT_EQ(saved->InsertedIDs, (std::vector<mongodb::Document>{"p", "q", "r"}));
  // Unconverted: the stored "id" stays beside "_id" (and the read turns "_id" into "id").
  EXPECT_EQ(Stored("other", "p"), mongodb::Document::parse(R"({"id":"p","n":1})"));

  // The filter keeps q (2) and r (3), and the descending sort puts r first. "withCount" asks for
  // the count, which would otherwise be 0.
  mongodb::Document query =
      mongodb::Document::parse(R"({"filter":{"n":{"$gte":2}},"sort":{"n":-1},"withCount":true})");
  auto found = model->QueryAny(ctx, db_name, "other", query);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->count, 2);
  EXPECT_EQ(found->list,
            (std::vector<mongodb::Document>{{{"id", "r"}, {"n", 3}}, {{"id", "q"}, {"n", 2}}}));

  // The query is assigned anew because the previous call rewrote it in place. The count of 3
  // covers every match in spite of the limit of 1, and "withoutBody" leaves the list empty.
  query = mongodb::Document::parse(R"({"filter":{},"limit":1,"withoutBody":true})");
  found = model->QueryLimitAny(ctx, db_name, "other", query);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->count, 3);
  EXPECT_TRUE(found->list.empty());

  // Only p (1) and q (2) are below 3, so two documents are read.
  auto piped = model->FindPipelineAny(ctx, db_name, "other", {{{"$match", {{"n", {{"$lt", 3}}}}}}});
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(piped->count, 2) << "the number of documents read";
  // An empty pipeline filters nothing, so the count is that of the whole collection.
  auto count = model->FindCount(ctx, client->Database(db_name).Collection("other"),
                                mongodb::Document::array());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3);

  auto missing = model->Get(ctx, db_name, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(service::mongodb::IsNoDocuments(missing.error()));
  mongodb::Document bad = {{"filter", "x"}};
  // A filter that is not an object is rejected with this text.
  EXPECT_EQ(model->Query(ctx, db_name, bad).error().Message(), "filter格式不正确");
}

TEST_F(HistoryDataTest, EventHandlersAreReadAsRecordsWithCountZero) {
  ASSERT_TRUE(
      model
          ->SaveManyWithoutConvert(ctx, db_name, "handlers",
                                   {{{"_id", "h1"},
                                     {"handlerName", "mail"},
                                     {"event", "alarm"},
                                     {"settings", {{"to", "ops"}}},
                                     {"type", "notify"}},
                                    {{"_id", "h2"}, {"handlerName", "sms"}, {"event", "alarm"}}})
          .has_value());
  // The sort fixes which record is at index 0; without it the store promises no order.
  auto handlers = model->FindPipelineHandler(ctx, db_name, "handlers", {{{"$sort", {{"_id", 1}}}}});
  ASSERT_TRUE(handlers.has_value());
  // The typed read returns 0 whatever it finds, so the number of records has to be taken from the
  // list.
  EXPECT_EQ(handlers->count, 0);
  ASSERT_EQ(handlers->list.size(), 2u);
  EXPECT_EQ(handlers->list[0].ID, "h1");
  EXPECT_EQ(handlers->list[0].Settings, mongodb::Document({{"to", "ops"}}));
  // "h2" was stored without "settings" and "type", which shows that absent fields do not make the
  // read fail.
  EXPECT_EQ(handlers->list[1].HandlerName, "sms");
  // Converting a record to JSON writes its ID under the key "id".
  service::json::Value shown = handlers->list[0];
  EXPECT_EQ(shown["id"], "h1");
}

// Records whose "_id" is an ObjectId read it as its 24-digit hexadecimal text.
TEST_F(HistoryDataTest, EventHandlersWithObjectIdIdentifiers) {
  const std::string hex = "5f1d7a3b9c8e4a0012345678";
  // The "$oid" object is the extended JSON form of an ObjectId, so the stored "_id" is not a text.
  ASSERT_TRUE(model
                  ->SaveManyWithoutConvert(ctx, db_name, "handlers",
                                           {{{"_id", {{"$oid", hex}}}, {"handlerName", "mail"}}})
                  .has_value());
  auto handlers = model->FindPipelineHandler(ctx, db_name, "handlers", mongodb::Document::array());
  ASSERT_TRUE(handlers.has_value()) << handlers.error().Message();
  ASSERT_EQ(handlers->list.size(), 1u);
  EXPECT_EQ(handlers->list[0].ID, hex);
}

// A query read from text reaches the store in the order written.
TEST_F(HistoryDataTest, QueryTextKeepsItsOrder) {
  // The values make the order of the sort keys visible. Sorting by "t" first gives c (3), a (2), b
  // (1); with "p" first it would be c, b, a.
  auto saved = model->SaveManyWithoutConvert(ctx, db_name, "other",
                                             {{{"_id", "a"}, {"p", 1}, {"t", 2}},
                                              {{"_id", "b"}, {"p", 2}, {"t", 1}},
                                              {{"_id", "c"}, {"p", 2}, {"t", 3}}});
  ASSERT_TRUE(saved.has_value());
  // The ordered parse keeps "t" ahead of "p"; a parse that sorted the keys would change the
  // result.
  auto query = service::json::UnmarshalOrdered(R"({"filter":{},"sort":{"t":-1,"p":-1}})");
  ASSERT_TRUE(query);
  auto found = model->QueryAny(ctx, db_name, "other", *query);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  std::vector<std::string> ids;
  for (const auto& doc : found->list) ids.push_back(doc["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(HistoryDataTest, WritesOnReportAndNamedCollections) {
  for (const char* id : {"a", "b"}) {
    mongodb::Document doc = {{"id", id}, {"n", 1}, {"keep", true}};
    ASSERT_TRUE(model->Create(ctx, db_name, doc).has_value());
    // The first save has already moved "id" to "_id" in `doc`, so this one stores it under the
    // same identifier in "other".
    ASSERT_TRUE(model->CreateAny(ctx, db_name, "other", doc).has_value());
  }
  ASSERT_TRUE(model->Update(ctx, db_name, "a", {{"n", 2}}).has_value());
  EXPECT_EQ(Stored(kReportTable, "a")["n"], 2);
  // A replacement drops "n" and "keep", unlike the update before it, while the identifier stays.
  ASSERT_TRUE(model->Replace(ctx, db_name, "a", {{"only", 1}}).has_value());
  EXPECT_EQ(Stored(kReportTable, "a"), mongodb::Document::parse(R"({"id":"a","only":1})"));
  ASSERT_TRUE(model->UpdateAllAny(ctx, db_name, "other", {{"all", true}}).has_value());
  EXPECT_EQ(Stored("other", "b")["all"], true);

  // Both documents in "other" have "n" 1, so each becomes 1 + 5 = 6.
  ASSERT_TRUE(
      model->UpdateMany(ctx, db_name, "other", {{"n", 1}}, {{"$inc", {{"n", 5}}}}).has_value());
  EXPECT_EQ(Stored("other", "a")["n"], 6);
  // No document "c" exists yet, so the upsert inserts one, taking its "_id" from the condition and
  // "n" from "$set".
  service::mongodb::UpdateOptions upsert;
  upsert.Upsert = true;
  ASSERT_TRUE(model
                  ->UpdateManyWithOption(ctx, db_name, "other", {{"_id", "c"}},
                                         {{"$set", {{"n", 9}}}}, upsert)
                  .has_value());
  EXPECT_EQ(Stored("other", "c")["n"], 9);
  EXPECT_FALSE(model->UpdateMany(ctx, db_name, "other", {}, {{"plain", 1}}).has_value())
      << "an update document needs operators";

  ASSERT_TRUE(model->DeleteAny(ctx, db_name, "other", "c").has_value());
  ASSERT_TRUE(model->Delete(ctx, db_name, "b").has_value());
  // Document "b" is already gone and "a" was replaced by one holding "only" 1, so this empties
  // "report" and the count below is 0.
  ASSERT_TRUE(model->DeleteMany(ctx, db_name, {{"only", 1}}).has_value());
  mongodb::Document all = mongodb::Document::parse(R"({"filter":{},"withCount":true})");
  auto left = model->Query(ctx, db_name, all);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->count, 0);
  auto replaced_missing = model->UpdateAny(ctx, db_name, "other", "zz", {{"n", 1}});
  EXPECT_TRUE(replaced_missing.has_value()) << "updating no document is not an error";
}

}  // namespace
}  // namespace app::model
