// Internal to the workflow client: the gRPC stub and the calls made over it, shared by the client
// and its workers (a worker's handler may outlive a Close, so the core is reference-counted).
// With OAuth settings every call carries "authorization: Bearer <token>" from the token source.
// Safe for concurrent use: the stub and token source are immutable pointers (the source guards
// itself), `closed_` is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "service/init/zeebe/gateway.grpc.pb.h"
#include "service/init/zeebe/job.h"
#include "service/init/zeebe/job_client.h"
#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/oauth.h"

namespace service::zeebe {

// "rpc error: code = Unavailable desc = …", the form the gateway's clients report.
errors::Error StatusError(const grpc::Status& status);

Job FromProto(const gateway_protocol::ActivatedJob& job);

// How an activation request ended: the number of jobs received, or the failure, the status code
// it ended with, and whether the gateway or this worker refused the connection (a certificate,
// the transport, a token: a setting to mend, not a gateway that is away).
struct Activation {
  errors::Result<int> received = 0;
  grpc::StatusCode code = grpc::StatusCode::OK;
  bool refused = false;
};

class GatewayCore : public JobClient {
 public:
  // `fail_retry_backoff`: how long the engine waits before offering a failed job again;
  // `tokens`: where access tokens come from (null: the gateway asks for none).
  GatewayCore(std::shared_ptr<grpc::Channel> channel, bool plaintext,
              std::chrono::milliseconds fail_retry_backoff, std::shared_ptr<TokenSource> tokens)
      : channel_(std::move(channel)),
        stub_(gateway_protocol::Gateway::NewStub(channel_)),
        plaintext_(plaintext),
        fail_retry_backoff_(fail_retry_backoff),
        tokens_(std::move(tokens)) {}

  errors::Result<void> CompleteJob(context::Deadline deadline, int64_t key,
                                   const std::string& variables) override;
  errors::Result<void> FailJob(context::Deadline deadline, int64_t key, int32_t retries,
                               const std::string& message) override;
  errors::Result<std::string> Topology(context::Deadline deadline);

  // One activation request on `ctx` (the caller may cancel it); every job received is passed to
  // `deliver` as it arrives. Returns the number of jobs, or the status error and its code (a
  // token that could not be fetched counts as UNAUTHENTICATED; a refused one is replaced for the
  // next request).
  Activation ActivateJobs(grpc::ClientContext& ctx,
                          const gateway_protocol::ActivateJobsRequest& request,
                          const std::function<void(Job)>& deliver);

  // One job stream on `ctx` (the caller may cancel it): every job pushed is passed to `deliver`,
  // which returns false to end the stream (the stream is cancelled). Returns the jobs received
  // once the stream ended without an error, or its status error, as ActivateJobs does.
  Activation StreamJobs(grpc::ClientContext& ctx,
                        const gateway_protocol::StreamActivatedJobsRequest& request,
                        const std::function<bool(Job)>& deliver);

  // True while the channel has a live connection to the gateway.
  bool Connected() const { return channel_->GetState(false) == GRPC_CHANNEL_READY; }

  // Makes every later command fail; returns false when it was closed already.
  bool MarkClosed() { return !closed_.exchange(true); }
  bool Closed() const { return closed_.load(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  // Adds the bearer token to `ctx`; returns the token sent ("" without OAuth). A job's answer
  // (`patient`) waits for the token endpoint until `deadline`, as it waits for the gateway.
  errors::Result<std::string> Authorize(grpc::ClientContext& ctx, context::Deadline deadline,
                                        bool patient);
  // One unary call made by `call` on a fresh context; made once more with a new token when the
  // gateway refuses the one sent.
  template <class Call>
  errors::Result<void> Unary(context::Deadline deadline, bool patient, Call&& call);

  // The status as an error; a refused connection names the setting to look at.
  errors::Error Failure(const grpc::Status& status) const;
  // How a failed activation request or job stream ended; a refused `token` is replaced for the
  // next call.
  Activation Ended(const grpc::Status& status, const std::string& token);
  // What to look at when `status` says the connection was refused; null otherwise.
  const char* RefusalHint(const grpc::Status& status) const;

  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  const bool plaintext_;
  const std::chrono::milliseconds fail_retry_backoff_;
  const std::shared_ptr<TokenSource> tokens_;
  std::atomic<bool> closed_{false};
};

// Starts a worker's poller and handler threads.
std::shared_ptr<JobWorker> StartJobWorker(std::shared_ptr<GatewayCore> core,
                                          const std::string& jobType, JobHandler handler,
                                          WorkerOptions options);

}  // namespace service::zeebe
