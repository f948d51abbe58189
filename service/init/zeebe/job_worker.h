// A job worker: one poller thread that activates jobs of one type by long polling, and handler
// threads (Concurrency of them, more while jobs are parked) that run the handler once per
// activated job.
//
// The poller keeps at most MaxJobsActive jobs activated (queued or running) and asks for more
// whenever fewer than PollThreshold × MaxJobsActive remain. A job whose handler waits on
// something slow (a script near its time limit; util/parking) counts against neither: another
// thread takes the queue and the poller fetches more, up to 2 × MaxJobsActive jobs in all. While
// the gateway cannot be reached (or pushes back) it retries with a growing, jittered delay capped
// at MaxBackoff (backoff.h) and logs each failed attempt, so it never gives up and never spins.
// Handler faults (exceptions) are logged and never leave the thread.
//
// Thread-safety: Stop may be called from any thread, once or several times. The worker's state
// (queue, counters, flags, the in-flight poll) is guarded by one mutex inside a shared state that
// the threads co-own, so a handler still running after Stop gave up waiting stays valid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/init/zeebe/job_client.h"

namespace service::zeebe {

// The per-job callback: runs on a handler thread with the client for the job's commands.
using JobHandler = std::function<void(JobClient& client, const Job& job)>;

// Worker settings; the defaults are the service's.
struct WorkerOptions {
  std::string Name = "default";
  std::chrono::milliseconds Timeout{300000};  // how long an activated job stays reserved
  int MaxJobsActive = 32;
  int Concurrency = 4;  // handler threads
  std::chrono::milliseconds PollInterval{100};
  double PollThreshold = 0.3;
  std::chrono::milliseconds RequestTimeout{10000};      // long-poll hold at the gateway
  std::chrono::milliseconds ActivationDeadline{20000};  // per activation request
  std::vector<std::string> FetchVariables;              // empty: all variables
  std::vector<std::string> TenantIds;                   // empty: the engine's default tenant
  std::chrono::milliseconds MaxBackoff{5000};
  // Threads beyond Concurrency that stayed idle all through a window this long end at its end.
  std::chrono::milliseconds RetireAfter{30000};
  // Jobs also pushed over a stream as they become activatable; polling goes on beside it. A
  // stream is reopened after StreamTimeout.
  bool StreamEnabled = false;
  std::chrono::milliseconds StreamTimeout{8 * 3600 * 1000};
};

class JobWorker {
 public:
  virtual ~JobWorker() = default;

  // Stops activating jobs (the request in flight is cancelled); returns at once.
  virtual void StopActivating() = 0;

  // Stops activating jobs, then waits up to `timeout` for the jobs already activated to be
  // handled. Returns true when all of them finished; jobs still queued after the wait are left to
  // run out their activation at the gateway. Safe to call again; later calls return at once.
  virtual bool Stop(std::chrono::milliseconds timeout) = 0;

  // Jobs activated and not yet finished (queued or running).
  virtual int Active() const = 0;

  // Handler threads alive: Concurrency, more while jobs are parked or until spare ones end.
  virtual int HandlerThreads() const = 0;

  // Whether the worker is in touch with the gateway: no activation request has failed since the
  // last one answered, and an answer came within the request timeout, or a request is being held
  // by the gateway over a live connection, or the worker is not asking because it holds as many
  // jobs as it may.
  virtual bool InContact() const = 0;

  // Why the last activation request failed, while no later one has been answered; "" otherwise.
  virtual std::string LastFailure() const = 0;
};

}  // namespace service::zeebe
