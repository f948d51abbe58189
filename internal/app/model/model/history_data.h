// HistoryData: the service's store model, per-database access to the collection "report" and to
// any named collection.
//
// It holds the three clients made at start-up and nothing else: every call opens its database
// and collection handles afresh on `DB`. Safe for concurrent use (the clients are; the model has
// no mutable state), but documents and queries handed in are changed in place (store.h), so a
// caller must not share them with another thread during a call. `RedisDB` and `ZBClient` are
// carried for the business object and not used here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/model/model/store.h"
#include "service/init/cache/entity/event_handler.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"

namespace app::model {

// The collection of the model's own documents.
inline constexpr char kReportTable[] = "report";

// A count and the documents read.
struct Documents {
  int64_t count = 0;
  std::vector<mongodb::Document> list;
};
// A count (always 0) and the event handler records read.
struct EventHandlers {
  int64_t count = 0;
  std::vector<service::cache::entity::EventHandlerMongo> list;
};

struct HistoryData {
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;

  // Queries in the platform's query form (joins first / page first) on "report" or `tableName`.
  errors::Result<Documents> Query(const Context& ctx, const std::string& dbName,
                                  mongodb::Document& query) const;
  errors::Result<Documents> QueryAny(const Context& ctx, const std::string& dbName,
                                     const std::string& tableName, mongodb::Document& query) const;
  errors::Result<Documents> QueryLimit(const Context& ctx, const std::string& dbName,
                                       mongodb::Document& query) const;
  errors::Result<Documents> QueryLimitAny(const Context& ctx, const std::string& dbName,
                                          const std::string& tableName,
                                          mongodb::Document& query) const;

  // The document `id`; the "no documents" error when there is none.
  errors::Result<mongodb::Document> Get(const Context& ctx, const std::string& dbName,
                                        const std::string& id) const;
  errors::Result<mongodb::Document> GetAny(const Context& ctx, const std::string& dbName,
                                           const std::string& tableName,
                                           const std::string& id) const;

  // Saves `doc` (see store.h Create).
  errors::Result<void> Create(const Context& ctx, const std::string& dbName,
                              mongodb::Document& doc) const;
  errors::Result<void> CreateAny(const Context& ctx, const std::string& dbName,
                                 const std::string& tableName, mongodb::Document& doc) const;

  // Sets the fields of `doc` on the document `id` / on every document of `tableName`.
  errors::Result<void> Update(const Context& ctx, const std::string& dbName, const std::string& id,
                              const mongodb::Document& doc) const;
  errors::Result<void> UpdateAny(const Context& ctx, const std::string& dbName,
                                 const std::string& tableName, const std::string& id,
                                 const mongodb::Document& doc) const;
  errors::Result<void> UpdateAllAny(const Context& ctx, const std::string& dbName,
                                    const std::string& tableName,
                                    const mongodb::Document& doc) const;

  // Runs a pipeline; the count is the number of documents read.
  errors::Result<Documents> FindPipeline(const Context& ctx, const std::string& dbName,
                                         const mongodb::Document& query) const;
  errors::Result<Documents> FindPipelineAny(const Context& ctx, const std::string& dbName,
                                            const std::string& tableName,
                                            const mongodb::Document& query) const;
  // Runs a pipeline into event handler records; the count is always 0.
  errors::Result<EventHandlers> FindPipelineHandler(const Context& ctx, const std::string& dbName,
                                                    const std::string& tableName,
                                                    const mongodb::Document& query) const;
  // The number of documents `pipeLine` yields on `collection`.
  errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                                    const mongodb::Document& pipeLine) const;

  // Replaces the document `id` by `doc`, sent as given.
  errors::Result<void> Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                               const mongodb::Document& doc) const;
  errors::Result<void> ReplaceAny(const Context& ctx, const std::string& dbName,
                                  const std::string& tableName, const std::string& id,
                                  const mongodb::Document& doc) const;

  // Deletes the document `id` / every "report" document matching `condition`.
  errors::Result<void> Delete(const Context& ctx, const std::string& dbName,
                              const std::string& id) const;
  errors::Result<void> DeleteAny(const Context& ctx, const std::string& dbName,
                                 const std::string& tableName, const std::string& id) const;
  errors::Result<void> DeleteMany(const Context& ctx, const std::string& dbName,
                                  const mongodb::Document& condition) const;

  // Inserts `models` in order, unchanged; the store's insert result or its error, unannotated.
  errors::Result<mongodb::InsertManyResult> SaveManyWithoutConvert(
      const Context& ctx, const std::string& dbName, const std::string& tableName,
      const std::vector<mongodb::Document>& models) const;

  // Applies the update document `doc` to every document matching `query`, both as given.
  errors::Result<void> UpdateMany(const Context& ctx, const std::string& dbName,
                                  const std::string& tableName, const mongodb::Document& query,
                                  const mongodb::Document& doc) const;
  errors::Result<void> UpdateManyWithOption(const Context& ctx, const std::string& dbName,
                                            const std::string& tableName,
                                            const mongodb::Document& query,
                                            const mongodb::Document& doc,
                                            const mongodb::UpdateOptions& options) const;

  // Whether the "id" / "name" of `doc` is taken by another "report" document; `id` is the
  // identifier of the document being changed, empty while creating. Errors: "编号…已被占用",
  // "名称…已被占用", "历史数据名称…已被占用", "查询到相关历史数据.id格式类型不正确".
  errors::Result<void> CheckID(const Context& ctx, const std::string& dbName,
                               const mongodb::Document& doc, const std::string& id) const;
  errors::Result<void> CheckName(const Context& ctx, const std::string& dbName,
                                 const mongodb::Document& doc, const std::string& id) const;

 private:
  // The collection `tableName` of `dbName`; an error when the model has no store client.
  errors::Result<mongodb::Collection> Table(const std::string& dbName,
                                            const std::string& tableName) const;
  // `work` run on the collection `tableName` of `dbName`, or why it cannot be opened.
  template <class Work>
  auto OnTable(const std::string& dbName, const std::string& tableName, Work work) const;
};

// The model over the clients made at start-up.
std::shared_ptr<HistoryData> NewHistoryData(std::shared_ptr<mongodb::Client> db,
                                            std::shared_ptr<service::redisdb::Client> redis,
                                            std::shared_ptr<service::zeebe::Client> zeebe);

}  // namespace app::model
