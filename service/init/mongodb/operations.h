// The store operations on one collection, in the platform's identifier convention.
//
// Reads hand documents back in the API form (every "_id" turned into "id", convert.h); writes by
// identifier compare "_id" with the identifier text exactly as given (never as an ObjectId).
// Errors are the store client's, unchanged. The operations keep no state; each call works on the
// collection handle it is given and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/convert.h"
#include "service/init/mongodb/document.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// The one document a {"$count": "count"} stage produces.
struct QueryCount {
  std::optional<int64_t> Count;  // "count"
};

// Runs `pipeLine` (allowDiskUse) and replaces `result` with its documents in the API form.
errors::Result<void> FindPipeline(const context::Context& ctx, const Collection& col,
                                  std::vector<Document>& result, const Document& pipeLine);

// An "_id" that is an ObjectId becomes its 24-digit hexadecimal text, the form identifiers take.
void IdAsText(Document& doc);

// Typed records: each stored document, unconverted but for an ObjectId "_id" (IdAsText), is
// decoded by `T::FromStore(document)`, which returns errors::Result<T> and maps the store's keys
// to its fields itself.
template <class T>
errors::Result<void> FindPipeline(const context::Context& ctx, const Collection& col,
                                  std::vector<T>& result, const Document& pipeLine) {
  auto docs = col.Aggregate(ctx, pipeLine, /*allow_disk_use=*/true);
  if (!docs) return errors::Fail(docs.error());
  std::vector<T> records;
  records.reserve(docs->size());
  for (auto& doc : *docs) {
    IdAsText(doc);
    auto record = T::FromStore(doc);
    if (!record) return errors::Fail(record.error());
    records.push_back(std::move(*record));
  }
  result = std::move(records);
  return {};
}

// Reads the document whose "_id" is `id` into `result` in the API form; the "no documents"
// error when there is none.
errors::Result<void> FindByID(const context::Context& ctx, const Collection& col, Document& result,
                              const std::string& id);

// The number of documents `pipeLine` yields (0 when it yields none); the caller's list is kept.
errors::Result<int64_t> FindCount(const context::Context& ctx, const Collection& col,
                                  const Document& pipeLine);

// Inserts `item` after moving its identifiers to the store form (in place, convert.h).
errors::Result<InsertOneResult> SaveOne(const context::Context& ctx, const Collection& col,
                                        Document& item);

// Sets the fields of `item` on the document whose "_id" is `id`.
errors::Result<UpdateResult> UpdateByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id, const Document& item);

// Deletes the document whose "_id" is `id`.
errors::Result<DeleteResult> DeleteByID(const context::Context& ctx, const Collection& col,
                                        const std::string& id);

// Deletes every document matching `filter`.
errors::Result<DeleteResult> DeleteMany(const context::Context& ctx, const Collection& col,
                                        const Document& filter);

// Sets the fields of `item` on every document of the collection.
errors::Result<UpdateResult> UpdateAll(const context::Context& ctx, const Collection& col,
                                       const Document& item);

}  // namespace service::mongodb
