#include "tools/gateway-double/gateway_double.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/gateway.grpc.pb.h"

namespace tools::gateway_double {

using Clock = std::chrono::steady_clock;
namespace pb = gateway_protocol;

// An open job stream: what it asks for and the pushed jobs still to be written.
struct JobStream {
  uint64_t id = 0;
  std::string type, worker;
  std::vector<std::string> tenants;
  int64_t timeout = 0;
  // Filled by `State::Offer` and drained by the stream's own handler, both with `State::mu` held.
  std::deque<Job> inbox;
  bool writing = false;
  // Room for more, as a transport's window: a worker that stops reading leaves the writer
  // blocked and the window fills.
  static constexpr size_t kWindow = 8;
  // The job being written has already left the inbox, so a blocked stream can hold nine jobs: one
  // in the write and eight waiting.
  bool Ready() const { return inbox.size() < kWindow; }
};

// Shared by the test-facing object and the handlers. One condition variable serves polls, streams
// and record waiters alike, so a change is announced with notify_all and each waiter tests its own
// condition again.
struct GatewayDouble::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<Job> queue;
  // Jobs handed out and not yet answered, by key. An entry goes when a command answers it, its
  // deadline is found passed, or its stream write fails.
  std::map<int64_t, Job> activated;
  std::vector<Record> records;
  std::function<void(const Record&)> on_record;
  int64_t next_key = 2251799813685249;  // the shape of the engine's keys
  bool serving = false;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::string tls_cert, tls_key;  // PEM; empty: plaintext
  std::function<bool(const std::string&)> accept_token;
  Clock::time_point exhausted_until{};
  int exhausted_requests = 0;
  std::vector<Activation> activations;
  int64_t unauthenticated = 0;
  bool refuse_streams = false;
  std::map<uint64_t, std::shared_ptr<JobStream>> streams;
  uint64_t next_stream = 1;
  std::vector<Push> pushes;
  std::vector<Delivery> deliveries;
  std::mt19937 random{std::random_device{}()};

  // A job becomes activatable (queued, or offered again): pushed to one of the ready streams that
  // ask for it, chosen at random, as the engine pushes it at that moment; else queued (at the
  // front when `again`). Jobs queued earlier are left to polls. Call with `mu` held.
  void Offer(Job job, bool again);
  // Activated jobs whose deadline has passed unanswered are offered again, as the engine offers a
  // timed-out job again. Call with `mu` held.
  void ReturnTimedOut();
};

namespace {

// Copies the job as it stands, so `Worker` and `Deadline` have to be set before the call.
void ToProto(const Job& job, pb::ActivatedJob& out) {
  out.set_key(job.Key);
  out.set_type(job.Type);
  out.set_processinstancekey(job.ProcessInstanceKey);
  out.set_bpmnprocessid(job.BpmnProcessId);
  out.set_processdefinitionversion(job.ProcessDefinitionVersion);
  out.set_processdefinitionkey(job.ProcessDefinitionKey);
  out.set_elementid(job.ElementId);
  out.set_elementinstancekey(job.ElementInstanceKey);
  out.set_customheaders(job.CustomHeaders);
  out.set_worker(job.Worker);
  out.set_retries(job.Retries);
  out.set_deadline(job.Deadline);
  out.set_variables(job.Variables);
  out.set_tenantid(job.TenantId);
}

// Whether `job` may go to a request naming `tenants` (none: the default tenant).
template <class Tenants>
bool ForTenants(const Job& job, const Tenants& tenants) {
  // The conditional yields a temporary string in either case; binding it to a const reference
  // keeps it alive to the end of the function.
  const std::string& tenant = job.TenantId.empty() ? std::string(kDefaultTenant) : job.TenantId;
  if (tenants.empty()) return tenant == kDefaultTenant;
  return std::find(tenants.begin(), tenants.end(), tenant) != tenants.end();
}

// Wall-clock milliseconds since the Unix epoch, the same scale `ReturnTimedOut` compares with; the
// steady clock used for the logs would not match.
int64_t DeadlineAfter(int64_t timeout_ms) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms))
                 .time_since_epoch())
      .count();
}

}  // namespace

void GatewayDouble::State::Offer(Job job, bool again) {
  // Plain pointers are enough here: the map cannot lose a stream while the caller holds `mu`.
  std::vector<JobStream*> ready;
  for (auto& [id, stream] : streams) {
    if (stream->Ready() && stream->type == job.Type && ForTenants(job, stream->tenants))
      ready.push_back(stream.get());
  }
  if (ready.empty()) {
    if (again) {
      queue.push_front(std::move(job));
    } else {
      queue.push_back(std::move(job));
    }
  } else {
    // Both bounds of the distribution are inclusive, hence the minus one; `ready` is not empty
    // here, so it cannot wrap.
    JobStream& to = *ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random)];
    job.Worker = to.worker;
    // The push is logged before the job is moved into the inbox, and before anything is written: a
    // push whose write later fails stays in the log.
    pushes.push_back({job.Key, to.worker, to.id});
    to.inbox.push_back(std::move(job));
  }
  changed.notify_all();
}

// No timer runs this. Polls and idle streams call it while they wait, so an expired job comes back
// when one of them next looks.
void GatewayDouble::State::ReturnTimedOut() {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::vector<Job> expired;
  for (auto it = activated.begin(); it != activated.end();) {
    // A deadline equal to the present millisecond counts as passed.
    if (it->second.Deadline > now_ms) {
      ++it;
      continue;
    }
    expired.push_back(std::move(it->second));
    it = activated.erase(it);
  }
  for (Job& job : expired) Offer(std::move(job), /*again=*/true);
}

namespace {}  // namespace

// gRPC calls these handlers from several threads at once, so what they share is kept in `State`
// and not in members of their own.
class GatewayDouble::Service final : public pb::Gateway::Service {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Long poll in three steps: decide and log admission, wait for a matching job, then activate up
  // to the wanted number and write them as one response.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest* request,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer) override {
    // `Authorized` locks `mu` itself, so it has to run before the block below takes that
    // non-recursive mutex.
    grpc::Status allowed = Authorized(*ctx);
    {
      std::lock_guard lock(state_->mu);
      // A call without a valid token does not use up a planned refusal. After `ExhaustNext(2)` the
      // next two authorized polls are refused and the third goes through, unless a span set by
      // `Exhaust` is still running.
      if (allowed.ok() &&
          (Clock::now() < state_->exhausted_until || state_->exhausted_requests > 0)) {
        if (state_->exhausted_requests > 0) --state_->exhausted_requests;
        allowed = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "Expected to activate jobs, but the partition is busy");
      }
      // Logged on arrival, before any holding, with the status code of the admission: 0 for an
      // accepted poll, 8 for RESOURCE_EXHAUSTED.
      state_->activations.push_back({Clock::now(),
                                     {request->tenantids().begin(), request->tenantids().end()},
                                     static_cast<int>(allowed.error_code())});
    }
    if (!allowed.ok()) return allowed;
    // A zero or negative request timeout becomes no hold at all: the queue is looked at once and
    // the call returns.
    auto hold = std::chrono::milliseconds(std::max<int64_t>(0, request->requesttimeout()));
    auto until = Clock::now() + hold;
    pb::ActivateJobsResponse response;
    {
      std::unique_lock lock(state_->mu);
      auto wanted_here = [&](const Job& job) {
        return job.Type == request->type() && ForTenants(job, request->tenantids());
      };
      // More than a test: it first brings back expired jobs, which may be what this poll is
      // waiting for. It is also true once serving has ended, so `Stop` releases held polls.
      // Cancellation and passing deadlines signal nothing, which is why the wait below goes in
      // slices of at most 50 ms.
      auto ready = [&] {
        state_->ReturnTimedOut();
        for (const auto& job : state_->queue)
          if (wanted_here(job)) return true;
        return !state_->serving;
      };
      // Long polling: hold the request until a job arrives, the hold ends or the caller leaves.
      while (!ready() && Clock::now() < until && !ctx->IsCancelled())
        state_->changed.wait_for(
            lock, std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
      // A request for zero or fewer jobs is treated as a request for one.
      int wanted = std::max(1, request->maxjobstoactivate());
      // Read once, so the jobs of one response share the same deadline.
      auto now = std::chrono::system_clock::now();
      for (auto it = state_->queue.begin(); it != state_->queue.end() && wanted > 0;) {
        if (!wanted_here(*it)) {
          ++it;
          continue;
        }
        Job job = std::move(*it);
        it = state_->queue.erase(it);
        job.Worker = request->worker();
        job.Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (now + std::chrono::milliseconds(request->timeout())).time_since_epoch())
                           .count();
        // The message is filled before the job is moved into `activated`. The entry exists before
        // the write below, so a quick answer from the worker finds its job.
        ToProto(job, *response.add_jobs());
        state_->activated[job.Key] = std::move(job);
        --wanted;
      }
    }
    // With nothing to hand out the call ends OK without a message. If the write fails, the jobs
    // stay activated and are offered again after their deadline.
    if (response.jobs_size() > 0 && writer->Write(response)) {
      // Taken before locking, so waiting for the mutex does not add to the delivery time.
      const auto written = Clock::now();
      std::lock_guard lock(state_->mu);
      for (const auto& job : response.jobs()) state_->deliveries.push_back({job.key(), written});
    }
    return grpc::Status::OK;
  }

  // Registers a stream for `Offer` to push to, then writes its inbox one job at a time until
  // serving ends, the caller leaves or a write fails. `mu` is held throughout except during waits
  // and writes.
  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx,
                                   const pb::StreamActivatedJobsRequest* request,
                                   grpc::ServerWriter<pb::ActivatedJob>* writer) override {
    if (grpc::Status allowed = Authorized(*ctx); !allowed.ok()) return allowed;
    auto stream = std::make_shared<JobStream>();
    stream->type = request->type();
    stream->worker = request->worker();
    stream->tenants.assign(request->tenantids().begin(), request->tenantids().end());
    stream->timeout = request->timeout();
    std::unique_lock lock(state_->mu);
    if (state_->refuse_streams)
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
    stream->id = state_->next_stream++;
    // From here on `Offer` can choose this stream. Jobs already in the queue are not moved over.
    state_->streams[stream->id] = stream;
    while (state_->serving && !ctx->IsCancelled()) {
      if (stream->inbox.empty()) {
        // Jobs whose activation ran out are offered again, to streams first.
        state_->ReturnTimedOut();
        // Gives up `mu` while waiting. The short limit lets the loop notice a cancelled call or an
        // expired job, neither of which signals `changed`.
        state_->changed.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      Job job = std::move(stream->inbox.front());
      stream->inbox.pop_front();
      // Activated from the write on (its deadline counts from there): the worker may answer
      // before the write returns.
      job.Deadline = DeadlineAfter(stream->timeout);
      pb::ActivatedJob out;
      ToProto(job, out);
      // A copy, because the local job is still needed to recognise and re-offer it should the
      // write fail.
      state_->activated[job.Key] = job;
      stream->writing = true;
      // A write can block for as long as the worker does not read. Holding `mu` through it would
      // stop commands, polls and the test's own calls.
      lock.unlock();
      const bool written = writer->Write(out);
      const auto written_at = Clock::now();
      lock.lock();
      stream->writing = false;
      if (written) state_->deliveries.push_back({job.Key, written_at, /*pushed=*/true});
      if (!written) {
        // Unless its deadline passed meanwhile and it went to someone else, it is offered again.
        auto mine = state_->activated.find(job.Key);
        // Worker and deadline together identify this hand-out. If the worker has answered, the
        // entry is gone; if the job has been activated elsewhere, the entry differs. In both cases
        // this stream has no claim left and must not offer the job a second time.
        if (mine != state_->activated.end() && mine->second.Worker == job.Worker &&
            mine->second.Deadline == job.Deadline) {
          state_->activated.erase(mine);
          stream->inbox.push_front(std::move(job));
        }
        break;
      }
    }
    // What the stream could not take is offered again.
    state_->streams.erase(stream->id);
    // The stream must be out of the map before this loop: otherwise `Offer` could push a job back
    // into the very inbox being iterated and invalidate the iteration.
    for (Job& job : stream->inbox) state_->Offer(std::move(job), /*again=*/true);
    state_->changed.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest* request,
                           pb::CompleteJobResponse*) override {
    if (grpc::Status allowed = Authorized(*ctx); !allowed.ok()) return allowed;
    Record record{
        Record::Kind::Completed, request->jobkey(), request->variables(), 0, "", Clock::now()};
    return Finish("COMPLETE", std::move(record));
  }

  // A failed job is recorded with its retries and backoff but not queued again, whatever number of
  // retries is left; a test that wants another attempt adds the job itself.
  grpc::Status FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest* request,
                       pb::FailJobResponse*) override {
    if (grpc::Status allowed = Authorized(*ctx); !allowed.ok()) return allowed;
    Record record{Record::Kind::Failed,   request->jobkey(),       "",
                  request->retries(),     request->errormessage(), Clock::now(),
                  request->retrybackoff()};
    return Finish("FAIL", std::move(record));
  }

  // Describes a cluster of one broker with one partition, the broker being this server.
  grpc::Status Topology(grpc::ServerContext* ctx, const pb::TopologyRequest*,
                        pb::TopologyResponse* response) override {
    if (grpc::Status allowed = Authorized(*ctx); !allowed.ok()) return allowed;
    auto* broker = response->add_brokers();
    broker->set_host("127.0.0.1");
    broker->set_port(state_->port);
    response->set_clustersize(1);
    response->set_partitionscount(1);
    response->set_replicationfactor(1);
    response->set_gatewayversion("8.3.2-double");
    return grpc::Status::OK;
  }

 private:
  // OK when no token is asked for, or the call's bearer token is accepted.
  grpc::Status Authorized(const grpc::ServerContext& ctx) {
    std::function<bool(const std::string&)> accept;
    {
      std::lock_guard lock(state_->mu);
      // Copied out so that the check runs without `mu`: it may be slow or call back into the
      // double.
      accept = state_->accept_token;
    }
    if (!accept) return grpc::Status::OK;
    std::string token;
    const auto& metadata = ctx.client_metadata();
    if (auto found = metadata.find("authorization"); found != metadata.end()) {
      std::string_view value(found->second.data(), found->second.size());
      // The scheme is matched with exact case and its seven characters are cut off: "Bearer abc"
      // gives "abc". Any other form leaves the token empty, which is refused without asking
      // `accept`.
      if (value.starts_with("Bearer ")) token = value.substr(7);
    }
    if (!token.empty() && accept(token)) return grpc::Status::OK;
    std::lock_guard lock(state_->mu);
    ++state_->unauthenticated;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Expected a valid bearer token");
  }

  // Records a command for an activated job, as the engine rejects commands for unknown keys.
  grpc::Status Finish(const char* command, Record record) {
    std::function<void(const Record&)> callback;
    {
      std::lock_guard lock(state_->mu);
      // Erasing doubles as the lookup, so a job is answered once: a second command for the key, or
      // one arriving after the job was taken back, gets NOT_FOUND and leaves no record.
      if (state_->activated.erase(record.key) == 0)
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            fmt::format("Command '{}' rejected with code 'NOT_FOUND': Expected to "
                                        "find an activated job with key '{}', but none was found",
                                        command, record.key));
      state_->records.push_back(record);
      callback = state_->on_record;
      state_->changed.notify_all();
    }
    // Called without `mu`, so the callback may use the double, for instance to add a follow-up
    // job. It runs on the handler's thread before the worker gets its reply, and a test waiting
    // for the record may wake before it has finished.
    if (callback) callback(record);
    return grpc::Status::OK;
  }

  std::shared_ptr<State> state_;
};

GatewayDouble::GatewayDouble(int port)
    : state_(std::make_shared<State>()), service_(std::make_unique<Service>(state_)) {
  state_->port = port;
}

GatewayDouble::~GatewayDouble() { Stop(); }

// Does nothing when already running. Holding `mu` to the end makes early calls wait until
// `serving` is set, so they do not take the server for a stopped one.
service::errors::Result<void> GatewayDouble::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->server) return {};
  grpc::ServerBuilder builder;
  // Filled in by BuildAndStart with the bound port; it stays 0 when binding fails.
  int selected = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!state_->tls_cert.empty()) {
    grpc::SslServerCredentialsOptions options;
    // The pair takes the private key first, then the certificate chain.
    options.pem_key_cert_pairs.push_back({state_->tls_key, state_->tls_cert});
    credentials = grpc::SslServerCredentials(options);
  }
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", state_->port), credentials, &selected);
  // The builder does not take ownership: the service has to outlive the server, and is registered
  // again on a later start.
  builder.RegisterService(service_.get());
  state_->server = builder.BuildAndStart();
  if (!state_->server || selected == 0) {
    state_->server.reset();
    return service::errors::Fail(
        fmt::format("gateway double: cannot listen on 127.0.0.1:{}", state_->port));
  }
  // Keeps the port the system chose for port 0, so a restart after `Stop` listens on the same
  // address.
  state_->port = selected;
  state_->serving = true;
  return {};
}

// Queue, activated jobs and records survive, so a later `Start` carries on with them. A second
// call finds no server and does nothing.
void GatewayDouble::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(state_->mu);
    state_->serving = false;
    state_->changed.notify_all();
    // Moved out so that the shutdown runs without `mu`, which the handlers need in order to
    // return.
    server = std::move(state_->server);
  }
  if (server) {
    // Calls still open after half a second are cancelled; Wait then returns once the handlers are
    // done.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    server->Wait();
  }
}

// Read when the server is built, so it has to be called before `Start`; a running server keeps its
// credentials.
void GatewayDouble::UseTls(std::string cert_chain_pem, std::string private_key_pem) {
  std::lock_guard lock(state_->mu);
  state_->tls_cert = std::move(cert_chain_pem);
  state_->tls_key = std::move(private_key_pem);
}

void GatewayDouble::RequireToken(std::function<bool(const std::string& token)> accept) {
  std::lock_guard lock(state_->mu);
  state_->accept_token = std::move(accept);
}

// Refuses polls only; streams and commands go on. A new call replaces the earlier span, and a span
// of zero ends it.
void GatewayDouble::Exhaust(std::chrono::milliseconds span) {
  std::lock_guard lock(state_->mu);
  state_->exhausted_until = Clock::now() + span;
}

// Sets the count and does not add to it: 3 followed by 1 leaves one refusal.
void GatewayDouble::ExhaustNext(int requests) {
  std::lock_guard lock(state_->mu);
  state_->exhausted_requests = requests;
}

// Streams already open stay open; later attempts get UNIMPLEMENTED, as from a gateway without the
// method.
void GatewayDouble::RefuseStreams() {
  std::lock_guard lock(state_->mu);
  state_->refuse_streams = true;
}

// Jobs assigned to a stream, written or not; `Deliveries` lists those whose write succeeded.
std::vector<Push> GatewayDouble::Pushes() const {
  std::lock_guard lock(state_->mu);
  return state_->pushes;
}

// A stream counts until its handler has noticed the end, so the number can lag a little behind the
// worker's disconnect.
size_t GatewayDouble::OpenStreams() const {
  std::lock_guard lock(state_->mu);
  return state_->streams.size();
}

std::vector<Delivery> GatewayDouble::Deliveries() const {
  std::lock_guard lock(state_->mu);
  return state_->deliveries;
}

std::vector<Activation> GatewayDouble::Activations() const {
  std::lock_guard lock(state_->mu);
  return state_->activations;
}

int64_t GatewayDouble::Unauthenticated() const {
  std::lock_guard lock(state_->mu);
  return state_->unauthenticated;
}

// With port 0 given to the constructor this is 0 until `Start` has bound a port, so `Address` and
// `ClientConfig` are of use after that.
int GatewayDouble::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

std::string GatewayDouble::Address() const { return fmt::format("127.0.0.1:{}", Port()); }

service::config::Zeebe GatewayDouble::ClientConfig(int64_t shutdown_seconds) const {
  service::config::Zeebe cfg;
  cfg.GatewayAddress = Address();
  cfg.UsePlaintextConnection = true;
  cfg.ShutdownTimeout = shutdown_seconds;
  return cfg;
}

int64_t GatewayDouble::AddJob(Job job) {
  std::lock_guard lock(state_->mu);
  // Key 0 asks for a new key; any other is kept as given.
  if (job.Key == 0) job.Key = state_->next_key++;
  int64_t key = job.Key;
  state_->Offer(std::move(job), /*again=*/false);
  return key;
}

// Counts the queue alone: jobs in a stream's inbox or activated are not in it, nor are expired
// ones until a poll or stream brings them back.
size_t GatewayDouble::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

std::vector<Record> GatewayDouble::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// `first` is the number of records already seen: with 2 seen and 3 present, the third is returned
// at once. One new record ends the wait; a timeout gives an empty list.
std::vector<Record> GatewayDouble::RecordsSince(size_t first,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() > first; });
  if (state_->records.size() <= first) return {};
  return {state_->records.begin() + static_cast<ptrdiff_t>(first), state_->records.end()};
}

std::optional<Record> GatewayDouble::WaitForRecord(int64_t key,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  std::optional<Record> found;
  // The scan runs to the end, so the latest record of the key wins: a failure followed by a
  // completion yields the completion if both are there.
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& record : state_->records)
      if (record.key == key) found = record;
    return found.has_value();
  });
  return found;
}

// Counts the records since construction, not since the call; false when the time runs out first.
bool GatewayDouble::WaitForRecords(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() >= count; });
}

// Replaces the earlier callback; an empty function turns it off. A command already past `Finish`'s
// locked part still calls the old one.
void GatewayDouble::OnRecord(std::function<void(const Record&)> callback) {
  std::lock_guard lock(state_->mu);
  state_->on_record = std::move(callback);
}

}  // namespace tools::gateway_double
