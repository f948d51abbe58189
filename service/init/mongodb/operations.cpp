/*
 * Carries out reads, counts and writes on a collection handle and converts identifiers between the
 * store form and the API form on the way. The reads fill the caller's `result` only after every
 * step has succeeded, so a failed call leaves it as it was. Of the writes, only SaveOne converts
 * keys; the others pass filters and fields on as given.
 */
#include "service/init/mongodb/operations.h"

#include "service/init/mongodb/bson.h"

namespace service::mongodb {

// Only an object with $oid as its sole member and a text as its value is replaced. Other object
// ids, such as a group key {"dept":"d1"}, stay as they are.
void IdAsText(Document& doc) {
  if (!doc.is_object()) return;
  auto id = doc.find("_id");
  if (id == doc.end() || !id->is_object() || id->size() != 1) return;
  auto oid = id->find("$oid");
  // The text is copied first because `oid` points into the very object that the assignment
  // replaces.
  if (oid != id->end() && oid->is_string()) *id = Document(*oid);
}

errors::Result<void> FindPipeline(const context::Context& ctx, const Collection& col,
                                  std::vector<Document>& result, const Document& pipeLine) {
  auto docs = col.Aggregate(ctx, pipeLine, /*allow_disk_use=*/true);
  if (!docs) return errors::Fail(docs.error());
  for (auto& doc : *docs) {
    // Converts within the local list, so an error halfway does not reach the caller's documents.
    if (auto r = ConvertKeyUnderlineID(doc); !r) return r;
  }
  result = std::move(*docs);
  return {};
}

errors::Result<void> FindByID(const context::Context& ctx, const Collection& col, Document& result,
                              const std::string& id) {
  auto doc = col.FindOne(ctx, {{"_id", id}});
  if (!doc) return errors::Fail(doc.error());
  if (auto r = ConvertKeyUnderlineID(*doc); !r) return r;
  result = std::move(*doc);
  return {};
}

errors::Result<int64_t> FindCount(const context::Context& ctx, const Collection& col,
                                  const Document& pipeLine) {
  // The $count stage is appended with push_back, which needs a list.
  if (!pipeLine.is_array()) return errors::Fail("pipeline must be an array of stages");
  Document counted = pipeLine;
  counted.push_back({{"$count", "count"}});
  auto docs = col.Aggregate(ctx, counted);
  if (!docs) return errors::Fail(docs.error());
  // A pipeline yielding three documents gives one {"count":3}. $count emits nothing for empty
  // input, so the loop is skipped and 0 is returned.
  for (const auto& doc : *docs) {
    QueryCount decoded;
    if (auto it = doc.find("count"); it != doc.end()) {
      decoded.Count = IntegerOf(*it);
      if (!decoded.Count) return errors::Fail("cannot decode \"count\" as an integer");
    }
    if (decoded.Count) return *decoded.Count;
  }
  return 0;
}

errors::Result<InsertOneResult> SaveOne(const context::Context& ctx, const Collection& col,
                                        Document& item) {
  // The caller's item keeps the store form afterwards, even when the insert fails.
  if (auto r = ConvertKeyID(item); !r) return errors::Fail(r.error());
  return col.InsertOne(ctx, item);
}

errors::Result<UpdateResult> UpdateByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id, const Document& item) {
  // Keys in `item` must already be in store form; fields it does not name keep their values.
  return col.UpdateOne(ctx, {{"_id", id}}, {{"$set", item}});
}

errors::Result<DeleteResult> DeleteByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id) {
  return col.DeleteOne(ctx, {{"_id", id}});
}

errors::Result<DeleteResult> DeleteMany(const context::Context& ctx, const Collection& col,
                                        const Document& filter) {
  // An empty filter matches the whole collection.
  return col.DeleteMany(ctx, filter);
}

errors::Result<UpdateResult> UpdateAll(const context::Context& ctx, const Collection& col,
                                       const Document& item) {
  return col.UpdateMany(ctx, Document::object(), {{"$set", item}});
}

}  // namespace service::mongodb
