// The document store client: one pool of MongoDB connections (libmongoc) shared by every caller.
//
// `Client` owns the connection pool; `Database` and `Collection` are cheap handles that name a
// database or collection and share the client. A call borrows one pooled connection for its
// duration and gives it back, so handles hold no connection and may be used from any thread.
// The pool is thread-safe (libmongoc's own locking); the client's "closed" flag and its count of
// borrowed connections are guarded by the client's mutex.
//
// Every call takes the caller's context: an expired deadline fails the call before it starts, a
// pending one bounds the wait for a pooled connection and is sent to the server as maxTimeMS.
// Errors are the store client's own texts (libmongoc's messages; "mongo: no documents in result"
// when a single-document read matches nothing).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/document.h"
#include "service/util/json/json.h"

struct _mongoc_client_pool_t;
struct _mongoc_client_t;

namespace service::mongodb {

// The text of the error a single-document read gives when nothing matches.
inline constexpr std::string_view kErrNoDocuments = "mongo: no documents in result";
// True when `err` says that no document matched.
inline bool IsNoDocuments(const errors::Error& err) { return err.Message() == kErrNoDocuments; }

struct InsertOneResult {
  Document InsertedID;
};
struct InsertManyResult {
  std::vector<Document> InsertedIDs;
};
struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Document UpsertedID;  // null unless a document was upserted
};
struct DeleteResult {
  int64_t DeletedCount = 0;
};
// Options of the update calls; unset fields keep the server's defaults.
struct UpdateOptions {
  std::optional<bool> Upsert;
};

class Client;

// One collection of one database. Documents are JSON trees in the BSON mapping of bson.h.
class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string db, std::string name)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  const std::string& DatabaseName() const { return db_; }

  // Every document of the aggregation `pipeline` (an array of stages), as stored.
  errors::Result<std::vector<Document>> Aggregate(const context::Context& ctx,
                                                  const Document& pipeline,
                                                  bool allow_disk_use = false) const;
  // The first document matching `filter`; the "no documents" error when none does.
  errors::Result<Document> FindOne(const context::Context& ctx, const Document& filter) const;
  // Inserts `doc`; a document without "_id" gets a fresh ObjectId, reported as the inserted id.
  errors::Result<InsertOneResult> InsertOne(const context::Context& ctx, const Document& doc) const;
  // Inserts `docs` in order, stopping at the first failure.
  errors::Result<InsertManyResult> InsertMany(const context::Context& ctx,
                                              const std::vector<Document>& docs) const;
  // Applies the update operators of `update` to the first / every document matching `filter`.
  errors::Result<UpdateResult> UpdateOne(const context::Context& ctx, const Document& filter,
                                         const Document& update,
                                         const UpdateOptions& options = {}) const;
  errors::Result<UpdateResult> UpdateMany(const context::Context& ctx, const Document& filter,
                                          const Document& update,
                                          const UpdateOptions& options = {}) const;
  // Replaces the first document matching `filter` by `replacement`.
  errors::Result<UpdateResult> ReplaceOne(const context::Context& ctx, const Document& filter,
                                          const Document& replacement) const;
  // Deletes the first / every document matching `filter`.
  errors::Result<DeleteResult> DeleteOne(const context::Context& ctx, const Document& filter) const;
  errors::Result<DeleteResult> DeleteMany(const context::Context& ctx,
                                          const Document& filter) const;
  // Drops the collection (a missing one is not an error).
  errors::Result<void> Drop(const context::Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
  std::string db_;
  std::string name_;
};

// One database of the client.
class Database {
 public:
  Database(std::shared_ptr<Client> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}
  mongodb::Collection Collection(std::string name) const {
    return {client_, name_, std::move(name)};
  }
  const std::string& Name() const { return name_; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Pool settings applied over those of the connection string.
  struct PoolSettings {
    int32_t max_pool_size;
    int32_t heartbeat_frequency_ms;
    int32_t max_idle_time_ms;
  };

  // A client for the connection string `uri` with `settings`; an error for a bad string or
  // setting. No connection is made yet.
  static errors::Result<std::shared_ptr<Client>> Open(const std::string& uri,
                                                      std::optional<PoolSettings> settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // No error when the primary answers "ping".
  errors::Result<void> Ping(const context::Context& ctx);
  mongodb::Database Database(std::string name) { return {shared_from_this(), std::move(name)}; }

  // Refuses new calls, waits up to `wait` for borrowed connections to come back, then closes
  // the pool. An error when some were still out (the pool then closes with the last handle).
  errors::Result<void> Disconnect(std::chrono::milliseconds wait);

  // A borrowed pooled connection, given back when it goes.
  class Lease {
   public:
    Lease(std::shared_ptr<Client> owner, _mongoc_client_t* client)
        : owner_(std::move(owner)), client_(client) {}
    Lease(Lease&& other) noexcept
        : owner_(std::move(other.owner_)), client_(std::exchange(other.client_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    _mongoc_client_t* get() const { return client_; }

   private:
    std::shared_ptr<Client> owner_;
    _mongoc_client_t* client_;
  };
  // Borrows a connection, waiting at most until the context's deadline.
  errors::Result<Lease> Borrow(const context::Context& ctx);

 private:
  explicit Client(_mongoc_client_pool_t* pool) : pool_(pool) {}
  void GiveBack(_mongoc_client_t* client);

  _mongoc_client_pool_t* pool_;  // owned; null once disconnected
  std::mutex mu_;
  std::condition_variable returned_;
  bool closed_ = false;
  int in_use_ = 0;
};

// The product of NewMongoDB: the client and the action that disconnects it.
struct Connection {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};
// A failed NewMongoDB: the error, and the clean-up when the client was made but did not answer.
struct ConnectFailure {
  errors::Error error;
  std::function<void()> cleanup;  // empty when no client was made
};

// Opens the client from the Mongo section and pings the primary. Errors:
// "创建Mongo客户端错误: …" (bad connection string or settings) and "Mongo客户端Ping错误: …".
std::expected<Connection, ConnectFailure> NewMongoDB(const config::Mongo& cfg);

// The pool settings NewMongoDB applies for `cfg` (seconds to milliseconds, 0 as explained there).
Client::PoolSettings PoolSettingsOf(const config::Mongo& cfg);

}  // namespace service::mongodb
