#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "service/init/zeebe/backoff.h"
#include "service/init/zeebe/gateway_core.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/parking/parking.h"

namespace service::zeebe {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct WorkerState;
void HandlerLoop(std::shared_ptr<WorkerState> state);

// A handler thread waiting for work, woken on its own condition variable: the worker picks whom
// to wake (the thread idle the shortest, so that those the load does not need stay idle and
// end), and no wake-up meant for one thread can be taken by another. Guarded by the worker's
// `mu`.
struct Waiter {
  std::condition_variable wake;
  bool woken = false;
};

// Everything the worker's threads share; co-owned by them so that a handler still running after
// Stop stopped waiting keeps valid state. All members below `mu` are guarded by it.
//
// A job whose handler waits on something slow (parking.h) is parked: it neither counts against
// the handler threads nor against the jobs the poller keeps activated, so one party's slow jobs
// do not hold up the rest. Parked or not, at most 2 × MaxJobsActive jobs are activated at once;
// another thread is started for the queue whenever a job parks and no thread is idle, so there
// are at most Concurrency + 2 × MaxJobsActive. Threads beyond Concurrency that the queue did not
// need end: at the end of every RetireAfter window, as many as were idle all through it (the
// fewest idle at once is what the pool had to spare). The next thread to end, or Stop, joins them.
struct WorkerState : parking::Listener, std::enable_shared_from_this<WorkerState> {
  std::shared_ptr<GatewayCore> core;
  std::string type;
  JobHandler handler;
  WorkerOptions options;
  int threshold = 0;

  std::mutex mu;
  // A change wakes only those it concerns: one idle handler thread per job, and the poller, the
  // stream and Stop (waiting on `room`) once there is room or the last job ended.
  std::vector<std::shared_ptr<Waiter>> idle;  // handler threads waiting for work, latest last
  std::condition_variable room;
  std::deque<Job> queue;
  int active = 0;                         // activated and not finished: queued + running
  int running = 0;                        // being handled
  int parked = 0;                         // being handled and waiting on something slow
  std::vector<std::thread> threads;       // the handler threads; joined by Stop
  std::thread::id ended;                  // a thread that ended and is still to be joined
  Clock::time_point window_end;           // when the threads spare in this window are counted
  int spare = 0;                          // the fewest idle threads at once in this window
  int retiring = 0;                       // spare threads of the last window still to end
  bool stopping = false;                  // no more activations
  bool fetched = false;                   // stopping, and the poller and the stream have ended
  bool abandoned = false;                 // no more handler runs: Stop gave up waiting
  grpc::ClientContext* poll = nullptr;    // the activation request in flight
  grpc::ClientContext* stream = nullptr;  // the job stream open now
  Clock::time_point answered{};           // the last activation request answered
  bool failing = false;                   // the last activation request failed
  std::string failure;                    // and why
  std::string refusal;                    // the last refusal explained since the last answer

  int Concurrency() const { return std::max(1, options.Concurrency); }

  // Jobs that count against MaxJobsActive: all but the parked ones.
  int Counted() const { return active - parked; }

  // Jobs the poller may ask for now; 0: none.
  int Wanted() const {
    return std::min(options.MaxJobsActive - Counted(), 2 * options.MaxJobsActive - active);
  }

  // Whether a handler thread may start on a queued job: the unparked ones stay within the
  // configured concurrency.
  bool MayRun() const { return !queue.empty() && running - parked < Concurrency(); }

  // Whether a pushed job may be read now: the worker has room for it. (An activation request in
  // flight may still bring jobs beside it; counting what it asked for would hold the stream for
  // the whole long poll.)
  bool Room() const {
    return Counted() < options.MaxJobsActive && active < 2 * options.MaxJobsActive;
  }

  void Deliver(Job job, metrics::JobSource source) {
    metrics::JobActivated(source);
    std::lock_guard lock(mu);
    queue.push_back(std::move(job));
    ++active;
    WakeHandler();
  }

  // Wakes the handler thread idle the shortest, if any. Holds `mu`.
  void WakeHandler() {
    if (idle.empty()) return;
    Waiter& waiter = *idle.back();
    waiter.woken = true;
    waiter.wake.notify_all();
    idle.pop_back();
  }

  // The calling handler thread waits until woken or, unless stopping, until the window ends;
  // true when woken. Holds `mu` through `lock`.
  bool AwaitWork(const std::shared_ptr<Waiter>& me, std::unique_lock<std::mutex>& lock) {
    me->woken = false;
    idle.push_back(me);
    auto woken = [&] { return me->woken; };
    if (stopping) {
      me->wake.wait(lock, woken);
    } else if (!me->wake.wait_until(lock, window_end, woken)) {
      std::erase(idle, me);
    }
    return me->woken;
  }

  // Whether the poller, waiting for room, may ask for jobs now.
  bool MayPoll() const { return Counted() < threshold && Wanted() > 0; }

  // Wakes those waiting for room once one of them can go on: the poller, the stream or a Stop
  // that waits for the last job. Holds `mu`. (A job that ends while the worker stays full wakes
  // nobody.)
  void RoomChanged() {
    if (stopping || MayPoll() || Room() || active == 0) room.notify_all();
  }

  // Wakes every thread, for a stop. Holds `mu`.
  void WakeAll() {
    WakeHandlers();
    room.notify_all();
  }

  // Wakes every idle handler thread. Holds `mu`.
  void WakeHandlers() {
    while (!idle.empty()) WakeHandler();
  }

  // Handler threads alive (one that ended and awaits its join is not), and those of them idle.
  int Live() const {
    return static_cast<int>(threads.size()) - (ended != std::thread::id() ? 1 : 0);
  }
  int Idle() const { return Live() - running; }

  // Starts one more handler thread unless one is idle or enough are there. Holds `mu`.
  void AddThreadIfNeeded() {
    const int most = Concurrency() + 2 * options.MaxJobsActive;
    if (stopping || Idle() > 0 || Live() >= most) return;
    try {
      threads.emplace_back(HandlerLoop, shared_from_this());
    } catch (const std::system_error& e) {
      // The queue still has the configured threads.
      logger::Warnf("job worker [{}] cannot start another handler thread: {}", type, e.what());
    }
  }

  // Joins the thread that ended last, if any. Holds `mu`; that thread no longer needs it.
  void JoinEnded() {
    if (ended == std::thread::id()) return;
    auto it = std::find_if(threads.begin(), threads.end(),
                           [&](const std::thread& t) { return t.get_id() == ended; });
    if (it != threads.end()) {
      it->join();
      threads.erase(it);
    }
    ended = std::thread::id();
  }

  // A handler thread takes a queued job. Holds `mu`.
  void TakeJob() {
    ++running;
    spare = std::min(spare, Idle());
  }

  // Whether the calling thread, idle at the end of a window, is one the queue did not need and
  // ends. The first thread to see a window end counts its spare threads and opens the next.
  // Holds `mu`.
  bool EndSpareThread() {
    const auto now = Clock::now();
    if (now >= window_end) {
      retiring = std::min(spare, Live() - Concurrency());
      spare = Idle();
      window_end = now + options.RetireAfter;
    }
    if (retiring <= 0 || Live() <= Concurrency()) return false;
    --retiring;
    --spare;
    JoinEnded();
    ended = std::this_thread::get_id();
    return true;
  }

  // A parked job frees a handler slot (a queued job may run) and an activation slot.
  void Parked() override {
    std::lock_guard lock(mu);
    ++parked;
    JoinEnded();
    AddThreadIfNeeded();
    WakeHandler();
    RoomChanged();
  }

  // Taking the slots back frees nothing: nobody to wake.
  void Resumed() override {
    std::lock_guard lock(mu);
    --parked;
  }
};

// The job's identifiers as log fields; keys as decimal texts, exact in every reader.
logger::Fields JobFields(const Job& job) {
  logger::Fields fields = {{"jobKey", std::to_string(job.Key)},
                           {"processInstanceKey", std::to_string(job.ProcessInstanceKey)},
                           {"bpmnProcessId", job.BpmnProcessId},
                           {"elementId", job.ElementId}};
  if (!job.TenantId.empty()) fields.push_back({"tenantId", job.TenantId});
  return fields;
}

void RunHandler(WorkerState& state, const Job& job) {
  logger::ScopedFields fields(JobFields(job));
  try {
    state.handler(*state.core, job);
  } catch (const std::exception& e) {
    logger::Errorf("job worker [{}] handler fault on job {}: {}", state.type, job.Key, e.what());
  } catch (...) {
    logger::Errorf("job worker [{}] handler fault on job {}: unknown exception", state.type,
                   job.Key);
  }
}

void HandlerLoop(std::shared_ptr<WorkerState> state) {
  parking::Listening listening(*state);
  auto me = std::make_shared<Waiter>();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mu);
      // While stopping, a thread ends once nothing more can arrive and the queue is empty (a
      // job the poller or the stream delivered as the stop began still gets a thread).
      auto ready = [&] {
        return state->abandoned || state->MayRun() || (state->fetched && state->queue.empty());
      };
      if (!ready()) {
        const bool woken = state->AwaitWork(me, lock);
        if (!woken && !ready() && !state->stopping && state->EndSpareThread()) return;
        continue;
      }
      if (state->abandoned || state->queue.empty()) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
      state->TakeJob();
      // The last job of a stop is taken: the idle threads may end now.
      if (state->fetched && state->queue.empty()) state->WakeHandlers();
    }
    RunHandler(*state, job);
    metrics::JobDone();
    // No handler thread is woken: this one goes on with the next queued job itself.
    std::lock_guard lock(state->mu);
    --state->running;
    --state->active;
    state->RoomChanged();
  }
}

// One activation request; returns the jobs received or the error.
Activation Activate(WorkerState& state, int wanted) {
  gateway_protocol::ActivateJobsRequest request;
  request.set_type(state.type);
  request.set_worker(state.options.Name);
  request.set_timeout(state.options.Timeout.count());
  request.set_maxjobstoactivate(wanted);
  request.set_requesttimeout(state.options.RequestTimeout.count());
  for (const auto& name : state.options.FetchVariables) request.add_fetchvariable(name);
  for (const auto& tenant : state.options.TenantIds) request.add_tenantids(tenant);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + state.options.ActivationDeadline);
  {
    std::lock_guard lock(state.mu);
    if (state.stopping) return {};
    state.poll = &ctx;
  }
  Activation activation = state.core->ActivateJobs(
      ctx, request, [&](Job job) { state.Deliver(std::move(job), metrics::JobSource::kPolled); });
  std::lock_guard lock(state.mu);
  state.poll = nullptr;
  if (!activation.received && state.stopping) return {};  // cancelled by Stop
  return activation;
}

// Notes how an activation request ended, for InContact and the metrics.
void Record(WorkerState& state, const Activation& activation) {
  std::lock_guard lock(state.mu);
  if (state.stopping) return;  // cancelled, not answered
  const errors::Result<int>& received = activation.received;
  if (!received) {
    state.failing = true;
    state.failure = received.error().Message();
    // A refused connection's later attempts often end less clearly (a handshake cut short while
    // gRPC backs off): the explained reason stays in view until the gateway answers.
    if (activation.refused) {
      state.refusal = state.failure;
    } else if (!state.refusal.empty()) {
      state.failure += " (earlier: " + state.refusal + ")";
    }
    metrics::GatewayPollFailed(static_cast<int>(activation.code));
    return;
  }
  state.failing = false;
  state.failure.clear();
  state.refusal.clear();
  state.answered = Clock::now();
  metrics::GatewayPolled(*received > 0 ? metrics::PollOutcome::kJobs
                                       : metrics::PollOutcome::kEmpty);
}

void PollLoop(std::shared_ptr<WorkerState> state) {
  Backoff backoff(state->options.MaxBackoff);
  // While a stream is open, empty polls come further apart (doubling up to MaxBackoff): the
  // stream brings new jobs, polls only find those that became activatable before it opened.
  milliseconds empty_pause = state->options.PollInterval;
  for (;;) {
    int wanted;
    {
      std::unique_lock lock(state->mu);
      state->room.wait(lock, [&] { return state->stopping || state->MayPoll(); });
      if (state->stopping) return;
      wanted = state->Wanted();
    }
    Activation activation = Activate(*state, wanted);
    Record(*state, activation);
    const errors::Result<int>& received = activation.received;
    milliseconds pause{0};
    if (!received) {
      // The engine's back-pressure (RESOURCE_EXHAUSTED) is waited out the same way. A refused
      // connection will not mend by itself: an error, where a gateway that is away is a warning.
      pause = backoff.Next();
      if (activation.refused) {
        logger::Errorf("job worker [{}] cannot activate jobs, retrying in {} ms: {}", state->type,
                       pause.count(), received.error().Message());
      } else {
        logger::Warnf("job worker [{}] cannot activate jobs, retrying in {} ms: {}", state->type,
                      pause.count(), received.error().Message());
      }
    } else {
      if (!backoff.Idle()) {
        logger::Warnf("job worker [{}] reaches the gateway again", state->type);
        metrics::GatewayReconnected();
      }
      backoff.Reset();
      // The gateway held the request open and found nothing: ask again after the poll interval.
      bool streaming;
      {
        std::lock_guard lock(state->mu);
        streaming = state->stream != nullptr;
      }
      if (*received > 0 || !streaming) empty_pause = state->options.PollInterval;
      if (*received == 0) {
        pause = empty_pause;
        if (streaming) empty_pause = std::min(empty_pause * 2, state->options.MaxBackoff);
      }
    }
    if (pause.count() > 0) {
      std::unique_lock lock(state->mu);
      state->room.wait_for(lock, pause, [&] { return state->stopping; });
    }
  }
}

// One job stream, open until it ends, fails or Stop cancels it: each pushed job is delivered,
// and the next one read only once the worker has room for it again (the gateway then sees the
// stream not ready and gives its jobs to others).
Activation Stream(WorkerState& state, grpc::ClientContext& ctx) {
  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type(state.type);
  request.set_worker(state.options.Name);
  request.set_timeout(state.options.Timeout.count());
  for (const auto& name : state.options.FetchVariables) request.add_fetchvariable(name);
  for (const auto& tenant : state.options.TenantIds) request.add_tenantids(tenant);
  ctx.set_deadline(std::chrono::system_clock::now() + state.options.StreamTimeout);
  {
    std::lock_guard lock(state.mu);
    if (state.stopping) return {};
    state.stream = &ctx;
  }
  metrics::GatewayStreamOpened();
  Activation ended = state.core->StreamJobs(ctx, request, [&](Job job) {
    state.Deliver(std::move(job), metrics::JobSource::kPushed);
    std::unique_lock lock(state.mu);
    state.room.wait(lock, [&] { return state.stopping || state.Room(); });
    return !state.stopping;
  });
  std::lock_guard lock(state.mu);
  state.stream = nullptr;
  return ended;
}

void StreamLoop(std::shared_ptr<WorkerState> state) {
  Backoff backoff(state->options.MaxBackoff);
  for (;;) {
    grpc::ClientContext ctx;
    const auto opened = Clock::now();
    Activation ended = Stream(*state, ctx);
    // A stream that stayed open a while (or brought jobs) shows the gateway was there.
    const bool lasted = Clock::now() - opened >= std::chrono::seconds(1);
    if (lasted || (ended.received && *ended.received > 0)) backoff.Reset();
    {
      std::lock_guard lock(state->mu);
      if (state->stopping) return;
    }
    const errors::Result<int>& received = ended.received;
    milliseconds pause{0};
    if (ended.code == grpc::StatusCode::DEADLINE_EXCEEDED && lasted) {
      // Its time ran out (StreamTimeout): the next opens at once.
    } else if (ended.code == grpc::StatusCode::UNIMPLEMENTED) {
      logger::Warnf("job worker [{}]: the gateway cannot push jobs ({}); polling only", state->type,
                    received.error().Message());
      return;
    } else {
      // A gateway that is away, or one that closed the stream: reopened after a growing pause.
      pause = backoff.Next();
      logger::Warnf("job worker [{}] job stream ended, reopening in {} ms: {}", state->type,
                    pause.count(), received ? "closed by the gateway" : received.error().Message());
    }
    if (pause.count() > 0) {
      std::unique_lock lock(state->mu);
      state->room.wait_for(lock, pause, [&] { return state->stopping; });
    }
  }
}

class ThreadedJobWorker : public JobWorker {
 public:
  explicit ThreadedJobWorker(std::shared_ptr<WorkerState> state) : state_(std::move(state)) {
    poller_ = std::thread(PollLoop, state_);
    if (state_->options.StreamEnabled) streamer_ = std::thread(StreamLoop, state_);
    std::lock_guard lock(state_->mu);
    for (int i = 0; i < state_->Concurrency(); ++i)
      state_->threads.emplace_back(HandlerLoop, state_);
  }
  ~ThreadedJobWorker() override { Stop(milliseconds(0)); }

  void StopActivating() override {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    if (state_->poll) state_->poll->TryCancel();
    if (state_->stream) state_->stream->TryCancel();
    state_->WakeAll();
  }

  bool Stop(milliseconds timeout) override {
    std::lock_guard stop_lock(stop_mu_);
    StopActivating();
    if (poller_.joinable()) poller_.join();
    if (streamer_.joinable()) streamer_.join();
    {
      std::lock_guard lock(state_->mu);
      state_->fetched = true;
      state_->WakeAll();
    }
    bool drained;
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(state_->mu);
      drained = state_->room.wait_for(lock, timeout, [&] { return state_->active == 0; });
      if (!drained) {
        state_->abandoned = true;
        state_->WakeAll();
        if (!state_->threads.empty())
          logger::Warnf("job worker [{}] stopped with {} jobs unfinished", state_->type,
                        state_->active);
      }
      // No thread is added once stopping; one that ended is joined below with the rest.
      state_->ended = std::thread::id();
      threads = std::move(state_->threads);
      state_->threads.clear();
    }
    for (auto& thread : threads) {
      // A handler that overran the wait keeps running on its own; the state it uses is shared.
      if (drained)
        thread.join();
      else
        thread.detach();
    }
    return drained;
  }

  int Active() const override {
    std::lock_guard lock(state_->mu);
    return state_->active;
  }

  int HandlerThreads() const override {
    std::lock_guard lock(state_->mu);
    return state_->Live();
  }

  std::string LastFailure() const override {
    std::lock_guard lock(state_->mu);
    return state_->failure;
  }

  bool InContact() const override {
    std::lock_guard lock(state_->mu);
    if (state_->failing || state_->stopping) return false;
    const bool answered_once = state_->answered != Clock::time_point{};
    if (answered_once && (Clock::now() - state_->answered <= state_->options.RequestTimeout ||
                          state_->Counted() >= state_->threshold))
      return true;
    return state_->poll != nullptr && state_->core->Connected();
  }

 private:
  std::shared_ptr<WorkerState> state_;
  std::mutex stop_mu_;  // serialises Stop calls; guards the poller's handle
  std::thread poller_;
  std::thread streamer_;  // only with StreamEnabled
};

}  // namespace

std::shared_ptr<JobWorker> StartJobWorker(std::shared_ptr<GatewayCore> core,
                                          const std::string& jobType, JobHandler handler,
                                          WorkerOptions options) {
  auto state = std::make_shared<WorkerState>();
  state->core = std::move(core);
  state->type = jobType;
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->threshold = std::max(1, static_cast<int>(std::lround(state->options.MaxJobsActive *
                                                              state->options.PollThreshold)));
  return std::make_shared<ThreadedJobWorker>(std::move(state));
}

}  // namespace service::zeebe
