// Internal to the workflow client: the gRPC stub and the calls made over it, shared by the client
// and its workers (a worker's handler may outlive a Close, so the core is reference-counted).
// Safe for concurrent use: the stub is immutable, `closed_` is atomic.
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

namespace service::zeebe {

// "rpc error: code = Unavailable desc = …", the form the gateway's clients report.
errors::Error StatusError(const grpc::Status& status);

Job FromProto(const gateway_protocol::ActivatedJob& job);

class GatewayCore : public JobClient {
 public:
  explicit GatewayCore(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(gateway_protocol::Gateway::NewStub(channel_)) {}

  errors::Result<void> CompleteJob(context::Deadline deadline, int64_t key,
                                   const std::string& variables) override;
  errors::Result<void> FailJob(context::Deadline deadline, int64_t key, int32_t retries,
                               const std::string& message) override;
  errors::Result<std::string> Topology(context::Deadline deadline);

  // One activation request on `ctx` (the caller may cancel it); every job received is passed to
  // `deliver` as it arrives. Returns the number of jobs, or the status error.
  errors::Result<int> ActivateJobs(grpc::ClientContext& ctx,
                                   const gateway_protocol::ActivateJobsRequest& request,
                                   const std::function<void(Job)>& deliver);

  // True while the channel has a live connection to the gateway.
  bool Connected() const { return channel_->GetState(false) == GRPC_CHANNEL_READY; }

  // Makes every later command fail; returns false when it was closed already.
  bool MarkClosed() { return !closed_.exchange(true); }
  bool Closed() const { return closed_.load(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  std::atomic<bool> closed_{false};
};

// Starts a worker's poller and handler threads.
std::shared_ptr<JobWorker> StartJobWorker(std::shared_ptr<GatewayCore> core,
                                          const std::string& jobType, JobHandler handler,
                                          WorkerOptions options);

}  // namespace service::zeebe
