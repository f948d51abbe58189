// The store model's operations on one collection handle.
//
// Each wraps one store operation or translation of service/init/mongodb and annotates its error
// with the call stack. Documents and queries handed in are changed in place as the operation
// underneath says (Create sets "_id", the save moves "id", the translation rewrites the query),
// so callers must not share them with another thread during a call. No state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/operations.h"
#include "service/util/json/json.h"

namespace app::model {

namespace errors = service::errors;
namespace json = service::json;
namespace mongodb = service::mongodb;
using service::context::Context;

// Runs `pipeLine` into `result` (API form); the number of documents read.
errors::Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& collection,
                                     std::vector<mongodb::Document>& result,
                                     const mongodb::Document& pipeLine);

// Runs `pipeLine` into typed records (T::FromStore); always 0.
template <class T>
errors::Result<int64_t> FindPipelineStruct(const Context& ctx,
                                           const mongodb::Collection& collection,
                                           std::vector<T>& result,
                                           const mongodb::Document& pipeLine) {
  if (auto r = mongodb::FindPipeline(ctx, collection, result, pipeLine); !r) {
    return errors::Fail(errors::WithStack(r.error()));
  }
  return 0;
}

// The number of documents `pipeLine` yields.
errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                                  const mongodb::Document& pipeLine);

// The query form translated joins-first / page-first; the count asked for ("withCount",
// "withoutBody"), else 0.
errors::Result<int64_t> Query(const Context& ctx, const mongodb::Collection& collection,
                              std::vector<mongodb::Document>& result, mongodb::Document& query);
errors::Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                   std::vector<mongodb::Document>& result,
                                   mongodb::Document& query);

// The document with identifier `id` into `result`; the "no documents" error when there is none.
errors::Result<void> Get(const Context& ctx, const mongodb::Collection& collection,
                         const std::string& id, mongodb::Document& result);

// Saves `doc` (an object), giving it a fresh 24-hex identifier when it has no "_id"; a top-level
// "id" still wins, as the save stores the document under it.
errors::Result<void> Create(const Context& ctx, const mongodb::Collection& collection,
                            mongodb::Document& doc);

// Sets the fields of `doc` on the document `id` / on every document.
errors::Result<void> Update(const Context& ctx, const mongodb::Collection& collection,
                            const std::string& id, const mongodb::Document& doc);
errors::Result<void> UpdateAll(const Context& ctx, const mongodb::Collection& collection,
                               const mongodb::Document& doc);

// Replaces the document `id` by `doc`, sent as given.
errors::Result<void> Replace(const Context& ctx, const mongodb::Collection& collection,
                             const std::string& id, const mongodb::Document& doc);

// Deletes the document `id` / every document matching `condition`.
errors::Result<void> Delete(const Context& ctx, const mongodb::Collection& collection,
                            const std::string& id);
errors::Result<void> DeleteMany(const Context& ctx, const mongodb::Collection& collection,
                                const mongodb::Document& condition);

// Applies the update document `doc` (with its operators) to every document matching
// `condition`, both sent as given; the second form with the store's update options (upsert).
errors::Result<void> UpdateMany(const Context& ctx, const mongodb::Collection& collection,
                                const mongodb::Document& condition, const mongodb::Document& doc);
errors::Result<void> UpdateManyWithOption(const Context& ctx, const mongodb::Collection& collection,
                                          const mongodb::Document& condition,
                                          const mongodb::Document& doc,
                                          const mongodb::UpdateOptions& options);

}  // namespace app::model
