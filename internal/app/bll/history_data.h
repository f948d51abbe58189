// The job business object of the service: opens the job worker for "historyData" and runs every
// job through the flow-step runner with the history data handler.
//
// Made once at start-up and owned by the wiring until the clean-ups have run; the worker's callback
// holds it weakly and keeps it alive for the length of each job. Its members are fixed after
// construction; the workflow client, the cache client and the API client are themselves safe for
// concurrent use, so the handler threads share the object without a lock.
#pragma once

#include <chrono>
#include <memory>

#include "internal/app/bll/history_handler.h"
#include "internal/app/model/model/history_data.h"
#include "service/api/client.h"
#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/init/zeebe/client.h"

namespace service::mq {
class MQ;
}

namespace app::bll {

// The job type this service works on.
inline constexpr const char* kJobType = "historyData";

class HistoryData : public std::enable_shared_from_this<HistoryData> {
 public:
  // The store model gives the workflow client (`ZBClient`, which opens the worker) and the cache
  // client (`RedisDB`, behind the handler's per-job API client made with the `api` section);
  // `apiClient` is shared by all jobs for the template lookups.
  // `worker` holds the job worker's settings (name, handler threads, limits).
  HistoryData(std::shared_ptr<model::HistoryData> historyDataModel,
              std::shared_ptr<service::mq::MQ> mq, std::shared_ptr<service::api::Client> apiClient,
              service::config::API api, service::zeebe::WorkerOptions worker = {});

  // Opens the job worker for "historyData" on `HistoryDataModel->ZBClient` and returns once it is
  // open. The workflow client's clean-up (or its StopWorkers) stops it gracefully. The object must
  // be owned by a shared_ptr. Called once, on the thread that wires the service.
  void JobHandler();

  // The worker JobHandler opened (for its health), or nullptr before.
  std::shared_ptr<service::zeebe::JobWorker> Worker() const { return worker_; }
  const service::zeebe::WorkerOptions& WorkerSettings() const { return worker_options_; }

  // The worker's per-job callback: runs the job through the flow runner under a 60 s deadline.
  void handleJob(service::zeebe::JobClient& client, const service::zeebe::Job& job) const;

  // The history data handler bound to this object: (project id, settings) → result object, its
  // request ending by the job's `deadline`.
  errors::Result<json::Value> Handler(service::context::Deadline deadline,
                                      const std::string& projectId,
                                      const json::Value& settings) const;

  std::shared_ptr<model::HistoryData> HistoryDataModel;
  std::shared_ptr<service::mq::MQ> Mq;  // not used on the job path
  std::shared_ptr<service::api::Client> APIClient;

 private:
  service::config::API api_;
  service::zeebe::WorkerOptions worker_options_;
  std::shared_ptr<service::zeebe::JobWorker> worker_;  // set once by JobHandler
};

}  // namespace app::bll
