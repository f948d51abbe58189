// A stand-in for the Zeebe gateway: a gRPC server speaking the gateway protocol (ActivateJobs with
// long polling, StreamActivatedJobs, CompleteJob, FailJob, Topology) over jobs queued through this
// API, recording every complete and fail command it receives; a job left unanswered past its
// deadline is offered again, as the engine does. A job queued (or offered again) while streams for
// its type are open is pushed to one of those that are ready, chosen at random, else kept for
// polls; a stream is ready while fewer than a few pushed jobs wait to be written (a worker that
// stops reading leaves its stream blocked in a write), and what a stream that ends could not
// write is offered again.
// It can be stopped and started again on the same port, its queue and records intact, to let
// clients see a gateway restart.
//
// Like a secured production gateway it can serve TLS, ask every call for a bearer token, hand out
// only the jobs of the tenants a request names (no names: the default tenant), and push back on
// activation with RESOURCE_EXHAUSTED for a while.
//
// Thread-safety: every method may be called from any thread; the queue, the activated jobs and
// the records are guarded by one mutex, shared with the gRPC handler threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/init/zeebe/job.h"

namespace tools::gateway_double {

using service::zeebe::Job;

// A complete or fail command as received.
struct Record {
  enum class Kind { Completed, Failed };
  Kind kind = Kind::Completed;
  int64_t key = 0;
  std::string variables;  // CompleteJob's variables (JSON text)
  int32_t retries = 0;    // FailJob's retries
  std::string message;    // FailJob's error message
  std::chrono::steady_clock::time_point at;
  int64_t retry_backoff = 0;  // FailJob's retryBackOff, ms
};

// An activation request as received, and the status code it was answered with.
struct Activation {
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> tenant_ids;
  int code = 0;
};

// A job pushed over a job stream, and to which worker and stream.
struct Push {
  int64_t key = 0;
  std::string worker;
  uint64_t stream = 0;
};

// A job handed to a worker: written in an activation response (polled) or to a job stream
// (pushed), when the write returned.
struct Delivery {
  int64_t key = 0;
  std::chrono::steady_clock::time_point at;
  bool pushed = false;
};

// The tenant of jobs activated without tenant ids.
inline constexpr const char* kDefaultTenant = "<default>";

class GatewayDouble {
 public:
  // A double for 127.0.0.1:`port`; 0 takes a free port at the first Start.
  explicit GatewayDouble(int port = 0);
  ~GatewayDouble();
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;

  // Serve TLS with this certificate chain and key (PEM texts) from the next Start on.
  void UseTls(std::string cert_chain_pem, std::string private_key_pem);
  // Every call must carry "authorization: Bearer <t>" with `accept(t)` true; other calls are
  // answered UNAUTHENTICATED. An empty function (the default) asks for nothing.
  void RequireToken(std::function<bool(const std::string& token)> accept);
  // Activation requests are answered RESOURCE_EXHAUSTED (the engine's back-pressure) for `span`.
  void Exhaust(std::chrono::milliseconds span);
  // The next `requests` activation requests are answered RESOURCE_EXHAUSTED, however long that
  // takes.
  void ExhaustNext(int requests);

  // StreamActivatedJobs is answered UNIMPLEMENTED, as by a gateway older than 8.3.
  void RefuseStreams();

  // Starts serving (again, on the same port after a Stop). Error: the port cannot be bound.
  service::errors::Result<void> Start();
  // Stops serving; pending long polls end empty. Queue and records stay.
  void Stop();

  int Port() const;
  // "127.0.0.1:port".
  std::string Address() const;
  // The `Zeebe` section of a client of this double: its address, plaintext, and
  // `shutdown_seconds` for a stopping worker.
  service::config::Zeebe ClientConfig(int64_t shutdown_seconds) const;

  // Queues `job` for activation; a key of 0 gets the next free key, an empty tenant the default
  // one. Returns the key.
  int64_t AddJob(Job job);
  // Jobs queued and not yet activated.
  size_t Pending() const;
  std::vector<Record> Records() const;
  // The records from the `first`th on, waiting up to `timeout` for one when there are none yet.
  std::vector<Record> RecordsSince(size_t first, std::chrono::milliseconds timeout) const;
  std::vector<Activation> Activations() const;
  std::vector<Push> Pushes() const;
  std::vector<Delivery> Deliveries() const;
  // Job streams open now.
  size_t OpenStreams() const;
  // Calls answered UNAUTHENTICATED.
  int64_t Unauthenticated() const;
  // The record for `key`, waiting up to `timeout` for it to arrive.
  std::optional<Record> WaitForRecord(int64_t key, std::chrono::milliseconds timeout) const;
  // True once at least `count` records arrived within `timeout`.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout) const;
  // Called (on a gRPC thread) for every record as it arrives.
  void OnRecord(std::function<void(const Record&)> callback);

 private:
  struct State;
  class Service;
  std::shared_ptr<State> state_;
  std::unique_ptr<Service> service_;
};

}  // namespace tools::gateway_double
