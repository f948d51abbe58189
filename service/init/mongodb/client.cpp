/*
 * Runs document store calls on pooled libmongoc connections, turning JSON trees into BSON on the
 * way in and replies into trees on the way out. Calls that take documents convert them and build
 * their options first; WithCollection then borrows a connection and runs the driver call in a
 * callback, so bad input fails without occupying the pool. Borrow, GiveBack and Disconnect share a
 * closed flag and a count of borrowed connections, which decide when the pool may be destroyed.
 * NewMongoDB ties this together: open, ping, and hand the caller a clean-up that disconnects.
 */
#include "service/init/mongodb/client.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <mongoc/mongoc.h>

#include "service/init/mongodb/bson.h"
#include "service/logger/logger.h"

namespace service::mongodb {
namespace {

using std::chrono::milliseconds;

// Shared by Options and Borrow, so the caller sees the same text whether the time ran out before
// the call or while waiting for a connection.
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
// libmongoc's heartbeat of a pooled client when none is set; it refuses anything below 500 ms.
constexpr int32_t kDefaultHeartbeatMs = 10000;

// The driver's own diagnostics go to the service log rather than straight to standard error.
void LogDriverLine(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      logger::Errorf("mongoc {}: {}", domain, message);
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      logger::Warnf("mongoc {}: {}", domain, message);
      break;
    default:
      logger::Debugf("mongoc {}: {}", domain, message);
  }
}

// The driver is initialised once per process and never torn down: clients may live until exit.
void InitDriver() {
  static std::once_flag once;
  // Concurrent first callers block here until initialisation has finished, so none of them can
  // reach the driver too early.
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogDriverLine, nullptr);
  });
}

// Keeps the message text and drops the driver's domain and code numbers, so code further up can
// tell errors apart by text alone.
errors::Error FromBsonError(const bson_error_t& error) { return errors::Error(error.message); }

struct CollectionFree {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct CursorFree {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct UriFree {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionFree>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorFree>;
using UriPtr = std::unique_ptr<mongoc_uri_t, UriFree>;

// Call options: `extra` plus maxTimeMS from the context's deadline; an error once it has passed.
errors::Result<Bson> Options(const context::Context& ctx, Document extra = Document::object()) {
  // The remaining time is cut to whole milliseconds: 2.5 s left sends maxTimeMS 2500, while 0.4 ms
  // left becomes 0 and fails here. The zero must not be sent, because the server reads maxTimeMS 0
  // as "no limit".
  if (auto deadline = ctx.GetDeadline()) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - context::Clock::now());
    if (left.count() <= 0) return errors::Fail(std::string(kDeadlineExceeded));
    extra["maxTimeMS"] = static_cast<int64_t>(left.count());
  }
  return ToBson(extra);
}

// Reads the cursor to its end. The loop stops in the same way when the results run out and when
// the driver fails, so the caller must ask mongoc_cursor_error afterwards before trusting the
// list.
errors::Result<std::vector<Document>> Drain(mongoc_cursor_t* cursor) {
  std::vector<Document> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    // The cursor owns `doc` and may overwrite it on the next step, so it is turned into a tree at
    // once instead of keeping the pointer.
    auto read = FromBson(*doc);
    if (!read) return errors::Fail(read.error());
    docs.push_back(std::move(*read));
  }
  return docs;
}

// Reads a counter from a reply in whichever numeric form it arrived; a missing member or a value
// that is not a whole number counts as 0.
int64_t CountIn(const Document& reply, const char* key) {
  if (!reply.contains(key)) return 0;
  return IntegerOf(reply[key]).value_or(0);
}

UpdateResult UpdateResultOf(const Document& reply) {
  UpdateResult r;
  r.MatchedCount = CountIn(reply, "matchedCount");
  r.ModifiedCount = CountIn(reply, "modifiedCount");
  r.UpsertedCount = CountIn(reply, "upsertedCount");
  if (reply.contains("upsertedId")) r.UpsertedID = reply["upsertedId"];
  return r;
}

// Runs `fn` with a collection handle on a borrowed connection.
template <class Fn>
auto WithCollection(const std::shared_ptr<Client>& client, const context::Context& ctx,
                    const std::string& db, const std::string& name, Fn&& fn)
    -> decltype(fn(static_cast<mongoc_collection_t*>(nullptr))) {
  auto lease = client->Borrow(ctx);
  if (!lease) return errors::Fail(lease.error());
  // Declared after the lease, so it is destroyed before it: the collection handle belongs to the
  // borrowed connection and must be gone before another thread can get that connection. Whatever
  // `fn` returns must therefore not point into the collection or a cursor on it.
  CollectionPtr col(mongoc_client_get_collection(lease->get(), db.c_str(), name.c_str()));
  return fn(col.get());
}

using UpdateCall = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*,
                            bson_t*, bson_error_t*);

// Common path of UpdateOne, UpdateMany and ReplaceOne, whose driver functions have the same
// signature and are passed in as `call`. Both documents and the options are ready before a
// connection is borrowed.
errors::Result<UpdateResult> RunUpdate(const std::shared_ptr<Client>& client,
                                       const context::Context& ctx, const std::string& db,
                                       const std::string& name, UpdateCall call,
                                       const Document& filter, const Document& update,
                                       const UpdateOptions& options) {
  auto selector = ToBson(filter);
  if (!selector) return errors::Fail(selector.error());
  auto body = ToBson(update);
  if (!body) return errors::Fail(body.error());
  Document extra = Document::object();
  // Tests whether the option is set, not its value: an explicit false is sent as false, and an
  // unset one is left out.
  if (options.Upsert) extra["upsert"] = *options.Upsert;
  auto opts = Options(ctx, std::move(extra));
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(
      client, ctx, db, name, [&](mongoc_collection_t* col) -> errors::Result<UpdateResult> {
        bson_t reply;
        bson_error_t error;
        bool ok = call(col, selector->get(), body->get(), opts->get(), &reply, &error);
        // The driver initialises `reply` on failure too, so it is copied and destroyed before `ok`
        // is looked at. That way no return below can leak it, and the copy frees itself.
        Bson owned_reply(bson_copy(&reply));
        bson_destroy(&reply);
        if (!ok) return errors::Fail(FromBsonError(error));
        auto read = FromBson(*owned_reply.get());
        if (!read) return errors::Fail(read.error());
        return UpdateResultOf(*read);
      });
}

using DeleteCall = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*,
                            bson_error_t*);

// Common path of DeleteOne and DeleteMany, built like RunUpdate but without a body document or
// extra options.
errors::Result<DeleteResult> RunDelete(const std::shared_ptr<Client>& client,
                                       const context::Context& ctx, const std::string& db,
                                       const std::string& name, DeleteCall call,
                                       const Document& filter) {
  auto selector = ToBson(filter);
  if (!selector) return errors::Fail(selector.error());
  auto opts = Options(ctx);
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(client, ctx, db, name,
                        [&](mongoc_collection_t* col) -> errors::Result<DeleteResult> {
                          bson_t reply;
                          bson_error_t error;
                          bool ok = call(col, selector->get(), opts->get(), &reply, &error);
                          // The tree holds its own data, so the reply can be destroyed right after
                          // the conversion, on success and failure alike. `ok` is then tested
                          // before `r`, which lets the driver's error win over a decoding error.
                          auto r = FromBson(reply);
                          bson_destroy(&reply);
                          if (!ok) return errors::Fail(FromBsonError(error));
                          if (!r) return errors::Fail(r.error());
                          return DeleteResult{CountIn(*r, "deletedCount")};
                        });
}

// `doc` as BSON with an "_id" (a fresh ObjectId when it had none), and that "_id".
errors::Result<std::pair<Bson, Document>> WithId(const Document& doc) {
  auto bson = ToBson(doc);
  if (!bson) return errors::Fail(bson.error());
  // An existing id is reported as it will read back from the store, not as the caller wrote it. To
  // get that, the stored element is copied into a one-member document and decoded: an id given as
  // 5000000000 is reported as {"$numberLong": "5000000000"}, while 5 stays 5.
  if (doc.contains("_id")) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, bson->get(), "_id")) {
      Bson one;
      bson_append_iter(one.get(), "_id", 3, &it);
      auto read = FromBson(*one.get());
      if (!read) return errors::Fail(read.error());
      return std::pair{std::move(*bson), (*read)["_id"]};
    }
  }
  // The id is made on the client, so it is known before anything is sent and can be reported
  // without reading the server's reply.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  bson_append_oid(bson->get(), "_id", 3, &oid);
  return std::pair{std::move(*bson), ObjectIdValue(oid)};
}

}  // namespace

// --- Collection ------------------------------------------------------------------------------

errors::Result<std::vector<Document>> Collection::Aggregate(const context::Context& ctx,
                                                            const Document& pipeline,
                                                            bool allow_disk_use) const {
  if (!pipeline.is_array()) return errors::Fail("pipeline must be an array of stages");
  // ToBson refuses an array at the top level, so the stages are wrapped in an object. The driver
  // accepts a document whose "pipeline" member holds the array.
  auto stages = ToBson(Document{{"pipeline", pipeline}});
  if (!stages) return errors::Fail(stages.error());
  Document extra = Document::object();
  if (allow_disk_use) extra["allowDiskUse"] = true;
  auto opts = Options(ctx, std::move(extra));
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(client_, ctx, db_, name_,
                        [&](mongoc_collection_t* col) -> errors::Result<std::vector<Document>> {
                          CursorPtr cursor(mongoc_collection_aggregate(
                              col, MONGOC_QUERY_NONE, stages->get(), opts->get(), nullptr));
                          auto docs = Drain(cursor.get());
                          bson_error_t error;
                          // Asked before `docs` is used: if the connection failed after 100 of 250
                          // documents, Drain would still return those 100 as a success. A pipeline
                          // the server rejects also shows up here, since creating the cursor
                          // reports no error itself.
                          if (mongoc_cursor_error(cursor.get(), &error))
                            return errors::Fail(FromBsonError(error));
                          if (!docs) return errors::Fail(docs.error());
                          return std::move(*docs);
                        });
}

errors::Result<Document> Collection::FindOne(const context::Context& ctx,
                                             const Document& filter) const {
  auto selector = ToBson(filter);
  if (!selector) return errors::Fail(selector.error());
  // With a limit of one and a single batch the server closes its cursor after replying, so nothing
  // is left open there.
  auto opts = Options(ctx, {{"limit", 1}, {"singleBatch", true}});
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(
      client_, ctx, db_, name_, [&](mongoc_collection_t* col) -> errors::Result<Document> {
        CursorPtr cursor(
            mongoc_collection_find_with_opts(col, selector->get(), opts->get(), nullptr));
        const bson_t* doc = nullptr;
        // The tree is built before the cursor, which owns `doc`, is destroyed on return.
        if (mongoc_cursor_next(cursor.get(), &doc)) return FromBson(*doc);
        bson_error_t error;
        // No document can mean a failure or an empty result. The error is checked first so that a
        // broken connection is not reported as "no documents", which callers recognise through
        // IsNoDocuments.
        if (mongoc_cursor_error(cursor.get(), &error)) {
          return errors::Fail(FromBsonError(error));
        }
        return errors::Fail(std::string(kErrNoDocuments));
      });
}

errors::Result<InsertOneResult> Collection::InsertOne(const context::Context& ctx,
                                                      const Document& doc) const {
  // Settles the id before the insert; it reaches the caller in the result after the driver has
  // reported success.
  auto prepared = WithId(doc);
  if (!prepared) return errors::Fail(prepared.error());
  auto opts = Options(ctx);
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(client_, ctx, db_, name_,
                        [&](mongoc_collection_t* col) -> errors::Result<InsertOneResult> {
                          bson_error_t error;
                          if (!mongoc_collection_insert_one(col, prepared->first.get(), opts->get(),
                                                            nullptr, &error)) {
                            return errors::Fail(FromBsonError(error));
                          }
                          return InsertOneResult{prepared->second};
                        });
}

errors::Result<InsertManyResult> Collection::InsertMany(const context::Context& ctx,
                                                        const std::vector<Document>& docs) const {
  // Refused here, before any conversion or borrowing.
  if (docs.empty()) return errors::Fail("no documents to insert");
  std::vector<Bson> bsons;
  // Held as void pointers: bson_t's alignment attribute cannot travel through a template.
  std::vector<const void*> pointers;
  InsertManyResult result;
  // All documents are converted before a connection is borrowed, so one that cannot be converted
  // fails the whole call with nothing inserted.
  for (const auto& doc : docs) {
    auto prepared = WithId(doc);
    if (!prepared) return errors::Fail(prepared.error());
    bsons.push_back(std::move(prepared->first));
    result.InsertedIDs.push_back(std::move(prepared->second));
  }
  // The addresses are those of the heap documents, which `bsons` owns; it must stay alive and
  // unchanged until the driver call returns.
  for (const auto& b : bsons) pointers.push_back(b.get());
  // Ordered means the server stops at the first failure. If the third of five documents has a
  // duplicate id, the first two stay stored and the last two are not tried; the caller gets the
  // error without any ids.
  auto opts = Options(ctx, {{"ordered", true}});
  if (!opts) return errors::Fail(opts.error());
  return WithCollection(
      client_, ctx, db_, name_, [&](mongoc_collection_t* col) -> errors::Result<InsertManyResult> {
        bson_error_t error;
        if (!mongoc_collection_insert_many(col, reinterpret_cast<const bson_t**>(pointers.data()),
                                           pointers.size(), opts->get(), nullptr, &error)) {
          return errors::Fail(FromBsonError(error));
        }
        return result;
      });
}

errors::Result<UpdateResult> Collection::UpdateOne(const context::Context& ctx,
                                                   const Document& filter, const Document& update,
                                                   const UpdateOptions& options) const {
  return RunUpdate(client_, ctx, db_, name_, mongoc_collection_update_one, filter, update, options);
}

errors::Result<UpdateResult> Collection::UpdateMany(const context::Context& ctx,
                                                    const Document& filter, const Document& update,
                                                    const UpdateOptions& options) const {
  return RunUpdate(client_, ctx, db_, name_, mongoc_collection_update_many, filter, update,
                   options);
}

errors::Result<UpdateResult> Collection::ReplaceOne(const context::Context& ctx,
                                                    const Document& filter,
                                                    const Document& replacement) const {
  // Empty options leave "upsert" out, so a filter that matches nothing inserts nothing and gives a
  // matched count of 0.
  return RunUpdate(client_, ctx, db_, name_, mongoc_collection_replace_one, filter, replacement,
                   {});
}

errors::Result<DeleteResult> Collection::DeleteOne(const context::Context& ctx,
                                                   const Document& filter) const {
  return RunDelete(client_, ctx, db_, name_, mongoc_collection_delete_one, filter);
}

errors::Result<DeleteResult> Collection::DeleteMany(const context::Context& ctx,
                                                    const Document& filter) const {
  return RunDelete(client_, ctx, db_, name_, mongoc_collection_delete_many, filter);
}

errors::Result<void> Collection::Drop(const context::Context& ctx) const {
  return WithCollection(client_, ctx, db_, name_,
                        [&](mongoc_collection_t* col) -> errors::Result<void> {
                          bson_error_t error;
                          // Dropping a collection that does not exist counts as success. The
                          // server's exact wording is what identifies that case, so a different
                          // text would come back as an error.
                          if (!mongoc_collection_drop(col, &error) &&
                              std::string_view(error.message) != "ns not found") {
                            return errors::Fail(FromBsonError(error));
                          }
                          return {};
                        });
}

// --- Client ----------------------------------------------------------------------------------

errors::Result<std::shared_ptr<Client>> Client::Open(const std::string& uri_text,
                                                     std::optional<PoolSettings> settings) {
  // Has to come before the first driver call, which is the URI parsing just below.
  InitDriver();
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(uri_text.c_str(), &error));
  if (!uri) return errors::Fail(FromBsonError(error));
  if (settings) {
    const std::pair<const char*, int32_t> options[] = {
        {MONGOC_URI_MAXPOOLSIZE, settings->max_pool_size},
        {MONGOC_URI_HEARTBEATFREQUENCYMS, settings->heartbeat_frequency_ms},
        {MONGOC_URI_MAXIDLETIMEMS, settings->max_idle_time_ms},
    };
    for (const auto& [name, value] : options) {
      // Overwrites the same option from the connection string. The driver refuses values outside
      // an option's range: a heartbeat of 400 ms, below its minimum of 500, makes Open fail.
      if (!mongoc_uri_set_option_as_int32(uri.get(), name, value)) {
        return errors::Fail(fmt::format("invalid value {} for option {}", value, name));
      }
    }
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (!pool) return errors::Fail(FromBsonError(error));
  // Must be set before the first connection is taken from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  if (settings) mongoc_client_pool_max_size(pool, static_cast<uint32_t>(settings->max_pool_size));
  // The constructor is private, which rules out std::make_shared. The shared_ptr is required
  // because Borrow and Database call shared_from_this.
  return std::shared_ptr<Client>(new Client(pool));
}

// The pool is still set here if Disconnect was not called or timed out. A Lease shares ownership
// of the client, so this cannot run while a connection is borrowed.
Client::~Client() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

errors::Result<Client::Lease> Client::Borrow(const context::Context& ctx) {
  {
    // The closed check and the count change under one lock, so Disconnect either sees this
    // borrower or this borrower sees the client closed. The lock is released before waiting for a
    // connection; otherwise one waiting caller would hold up the others and Disconnect.
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail("client is disconnected");
    ++in_use_;
  }
  auto deadline = ctx.GetDeadline();
  mongoc_client_t* client = nullptr;
  if (!deadline) {
    client = mongoc_client_pool_pop(pool_);
  } else {
    // The pool has no timed wait: poll it until the deadline.
    while (!(client = mongoc_client_pool_try_pop(pool_))) {
      if (context::Clock::now() >= *deadline) break;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  if (!client) {
    // Takes back the count made above; with null there is no connection to push. Without this,
    // Disconnect would wait for a borrower that does not exist.
    GiveBack(nullptr);
    return errors::Fail(std::string(kDeadlineExceeded));
  }
  return Lease(shared_from_this(), client);
}

void Client::GiveBack(mongoc_client_t* client) {
  // The connection goes back before the count drops, so a count of 0 means the pool has no push
  // outstanding. In the reverse order Disconnect could destroy the pool while the push was still
  // running.
  if (client) mongoc_client_pool_push(pool_, client);
  std::lock_guard lock(mu_);
  --in_use_;
  returned_.notify_all();
}

Client::Lease::~Lease() {
  // A lease that was moved from holds null and gives nothing back, so one borrow is counted down
  // once. `owner_` is released after this body, which keeps the client alive during GiveBack.
  if (client_) owner_->GiveBack(client_);
}

errors::Result<void> Client::Ping(const context::Context& ctx) {
  auto lease = Borrow(ctx);
  if (!lease) return errors::Fail(lease.error());
  auto command = ToBson({{"ping", 1}});
  // Built after the borrow, so time spent waiting for a connection is already taken off maxTimeMS.
  auto opts = Options(ctx);
  if (!opts) return errors::Fail(opts.error());
  bson_error_t error;
  bson_t reply;
  // Null read preferences send the command to the primary.
  bool ok = mongoc_client_command_with_opts(lease->get(), "admin", command->get(), nullptr,
                                            opts->get(), &reply, &error);
  bson_destroy(&reply);
  if (!ok) return errors::Fail(FromBsonError(error));
  return {};
}

errors::Result<void> Client::Disconnect(milliseconds wait) {
  std::unique_lock lock(mu_);
  // Set before waiting, so no new borrower can join and the count can only fall. It stays set
  // after a timeout: the client refuses new calls from then on.
  closed_ = true;
  // The wait releases the mutex, which lets GiveBack lower the count and wake it. On timeout the
  // pool is left in place, because the connections still out have to be pushed back into it.
  if (!returned_.wait_for(lock, wait, [this] { return in_use_ == 0; })) {
    return errors::Fail(fmt::format("{} connections still in use", in_use_));
  }
  // Leaves null behind, so the destructor does not destroy the pool again and a second Disconnect
  // succeeds without doing anything.
  if (pool_) mongoc_client_pool_destroy(std::exchange(pool_, nullptr));
  return {};
}

// --- NewMongoDB ------------------------------------------------------------------------------

Client::PoolSettings PoolSettingsOf(const config::Mongo& cfg) {
  // Both 0 and sizes above 2147483647 become 2147483647, which keeps the cast to int32 from
  // turning negative; 50 stays 50.
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  // The configured times are in seconds: a heartbeat of 5 becomes 5000 ms and an idle time of 60
  // becomes 60000 ms, while a heartbeat of 0 selects the 10000 ms default.
  return {
      // libmongoc has no "unlimited" pool; a pool of size 0 would block every call forever, so
      // 0 means as many connections as callers, as it does for the platform's other services.
      .max_pool_size =
          static_cast<int32_t>(cfg.PoolSize == 0 ? kMax : std::min(cfg.PoolSize, kMax)),
      .heartbeat_frequency_ms =
          cfg.HeartbeatInterval == 0 ? kDefaultHeartbeatMs : cfg.HeartbeatInterval * 1000,
      .max_idle_time_ms = cfg.MaxConnIdleTime * 1000,
  };
}

std::expected<Connection, ConnectFailure> NewMongoDB(const config::Mongo& cfg) {
  auto client = Client::Open(cfg.Addr, PoolSettingsOf(cfg));
  if (!client) {
    // The clean-up is empty here, and calling an empty std::function throws, so the caller must
    // test it first.
    return std::unexpected(ConnectFailure{
        errors::Error(fmt::format("创建Mongo客户端错误: {}", client.error().Detailed())), {}});
  }
  // Holds its own reference, so the client lives at least as long as this function object. It
  // waits up to ten seconds for borrowed connections; since it returns nothing, a timeout is
  // logged instead of reported.
  std::function<void()> cleanup = [c = *client] {
    if (auto r = c->Disconnect(std::chrono::seconds(10)); !r) {
      logger::Errorf("mongo close error: {}", r.error().Message());
    }
  };
  // Open makes no connection, so this is where an unreachable server is noticed. The client
  // already exists by then, so the clean-up goes out with the error and the caller has to run it.
  if (auto ping = (*client)->Ping(context::Context::Background()); !ping) {
    return std::unexpected(ConnectFailure{
        errors::Error(fmt::format("Mongo客户端Ping错误: {}", ping.error().Detailed())),
        std::move(cleanup)});
  }
  return Connection{*client, std::move(cleanup)};
}

}  // namespace service::mongodb
