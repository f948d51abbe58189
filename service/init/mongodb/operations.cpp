#include "service/init/mongodb/operations.h"

#include "service/init/mongodb/bson.h"

namespace service::mongodb {

errors::Result<void> FindPipeline(const context::Context& ctx, const Collection& col,
                                  std::vector<json::Value>& result, const json::Value& pipeLine) {
  auto docs = col.Aggregate(ctx, pipeLine, /*allow_disk_use=*/true);
  if (!docs) return errors::Fail(docs.error());
  result = std::move(*docs);
  for (auto& doc : result) ConvertKeyUnderlineID(doc);
  return {};
}

errors::Result<void> FindByID(const context::Context& ctx, const Collection& col,
                              json::Value& result, const std::string& id) {
  auto doc = col.FindOne(ctx, {{"_id", id}});
  if (!doc) return errors::Fail(doc.error());
  result = std::move(*doc);
  ConvertKeyUnderlineID(result);
  return {};
}

errors::Result<int64_t> FindCount(const context::Context& ctx, const Collection& col,
                                  const json::Value& pipeLine) {
  if (!pipeLine.is_array()) return errors::Fail("pipeline must be an array of stages");
  json::Value counted = pipeLine;
  counted.push_back({{"$count", "count"}});
  auto docs = col.Aggregate(ctx, counted);
  if (!docs) return errors::Fail(docs.error());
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
                                        json::Value& item) {
  return col.InsertOne(ctx, ConvertKeyID(item));
}

errors::Result<UpdateResult> UpdateByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id, const json::Value& item) {
  return col.UpdateOne(ctx, {{"_id", id}}, {{"$set", item}});
}

errors::Result<DeleteResult> DeleteByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id) {
  return col.DeleteOne(ctx, {{"_id", id}});
}

errors::Result<DeleteResult> DeleteMany(const context::Context& ctx, const Collection& col,
                                        const json::Value& filter) {
  return col.DeleteMany(ctx, filter);
}

errors::Result<UpdateResult> UpdateAll(const context::Context& ctx, const Collection& col,
                                       const json::Value& item) {
  return col.UpdateMany(ctx, json::Value::object(), {{"$set", item}});
}

}  // namespace service::mongodb
