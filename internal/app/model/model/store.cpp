/*
 * Carries out the model's operations on a collection handle that the caller has already opened.
 * Most go through the helpers of service/init/mongodb, while replacing and updating many call the
 * collection directly. Each error leaves here with the call stack attached; on success a caller
 * gets a count, a filled output argument or nothing. No state is kept between calls.
 */
#include "internal/app/model/model/store.h"

#include "service/init/mongodb/bson.h"
#include "service/init/mongodb/filter.h"

namespace app::model {
namespace {

// The error of `r`, annotated with the call stack, or no error.
template <class T>
errors::Result<void> Annotated(const errors::Result<T>& r) {
  // Only success or failure survives: the value in `r`, such as the result of an update, is
  // dropped.
  if (!r) return errors::Fail(errors::WithStack(r.error()));
  return {};
}

}  // namespace

errors::Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& collection,
                                     std::vector<mongodb::Document>& result,
                                     const mongodb::Document& pipeLine) {
  if (auto r = Annotated(mongodb::FindPipeline(ctx, collection, result, pipeLine)); !r) {
    // The error already carries its stack from Annotated, so it is passed on without a second
    // annotation.
    return errors::Fail(r.error());
  }
  // The count is the size of `result` after the run, not the answer of a separate count query.
  return static_cast<int64_t>(result.size());
}

errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                                  const mongodb::Document& pipeLine) {
  auto n = mongodb::FindCount(ctx, collection, pipeLine);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  return *n;
}

errors::Result<int64_t> Query(const Context& ctx, const mongodb::Collection& collection,
                              std::vector<mongodb::Document>& result, mongodb::Document& query) {
  // The translation rewrites `query` in place, so a caller who wants to run the same query again
  // needs its own copy.
  auto n = mongodb::FindFilterOld(ctx, collection, result, query);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  return *n;
}

errors::Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                   std::vector<mongodb::Document>& result,
                                   mongodb::Document& query) {
  // Differs from Query only in the translation used, which applies the page before the joins.
  auto n = mongodb::FindFilterLimitOld(ctx, collection, result, query);
  if (!n) return errors::Fail(errors::WithStack(n.error()));
  return *n;
}

errors::Result<void> Get(const Context& ctx, const mongodb::Collection& collection,
                         const std::string& id, mongodb::Document& result) {
  return Annotated(mongodb::FindByID(ctx, collection, result, id));
}

errors::Result<void> Create(const Context& ctx, const mongodb::Collection& collection,
                            mongodb::Document& doc) {
  // Must come first, because the key access below needs an object.
  if (!doc.is_object()) return errors::Fail(errors::New("document must be a JSON object"));
  // An existing "_id" is kept. For {"id":"x"} a fresh identifier is set here, but the save then
  // stores the document under "x".
  if (!doc.contains("_id")) doc["_id"] = mongodb::NewObjectIdHex();
  return Annotated(mongodb::SaveOne(ctx, collection, doc));
}

errors::Result<void> Update(const Context& ctx, const mongodb::Collection& collection,
                            const std::string& id, const mongodb::Document& doc) {
  return Annotated(mongodb::UpdateByID(ctx, collection, id, doc));
}

errors::Result<void> UpdateAll(const Context& ctx, const mongodb::Collection& collection,
                               const mongodb::Document& doc) {
  // There is no condition: the fields are set on the whole collection.
  return Annotated(mongodb::UpdateAll(ctx, collection, doc));
}

errors::Result<void> Replace(const Context& ctx, const mongodb::Collection& collection,
                             const std::string& id, const mongodb::Document& doc) {
  // `doc` becomes the whole new content, so fields it lacks are lost. The store's result is
  // dropped, so a caller is not told how many documents matched.
  return Annotated(collection.ReplaceOne(ctx, {{"_id", id}}, doc));
}

errors::Result<void> Delete(const Context& ctx, const mongodb::Collection& collection,
                            const std::string& id) {
  return Annotated(mongodb::DeleteByID(ctx, collection, id));
}

errors::Result<void> DeleteMany(const Context& ctx, const mongodb::Collection& collection,
                                const mongodb::Document& condition) {
  return Annotated(mongodb::DeleteMany(ctx, collection, condition));
}

errors::Result<void> UpdateMany(const Context& ctx, const mongodb::Collection& collection,
                                const mongodb::Document& condition, const mongodb::Document& doc) {
  // `doc` needs update operators such as "$set"; a plain document like {"plain":1} comes back as
  // an error.
  return Annotated(collection.UpdateMany(ctx, condition, doc));
}

errors::Result<void> UpdateManyWithOption(const Context& ctx, const mongodb::Collection& collection,
                                          const mongodb::Document& condition,
                                          const mongodb::Document& doc,
                                          const mongodb::UpdateOptions& options) {
  // With the upsert option set, a condition that matches nothing inserts a document instead of
  // leaving the collection as it was.
  return Annotated(collection.UpdateMany(ctx, condition, doc, options));
}

}  // namespace app::model
