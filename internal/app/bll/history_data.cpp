#include "internal/app/bll/history_data.h"

#include "service/flow/flow.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"

namespace app::bll {

namespace {
constexpr std::chrono::seconds kJobDeadline{60};
}

HistoryData::HistoryData(std::shared_ptr<model::HistoryData> historyDataModel,
                         std::shared_ptr<service::mq::MQ> mq,
                         std::shared_ptr<service::api::Client> apiClient, service::config::API api,
                         service::zeebe::WorkerOptions worker)
    : HistoryDataModel(std::move(historyDataModel)),
      Mq(std::move(mq)),
      APIClient(std::move(apiClient)),
      api_(std::move(api)),
      worker_options_(std::move(worker)) {}

void HistoryData::JobHandler() {
  // Weak: the worker's threads must not keep the graph (and through it the worker) alive.
  std::weak_ptr<const HistoryData> weak = weak_from_this();
  worker_ = HistoryDataModel->ZBClient->NewJobWorker(
      kJobType,
      [weak](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
        if (auto self = weak.lock()) {
          self->handleJob(client, job);
        } else {
          service::logger::Errorf("流程 [{}] 服务已停止, 任务 {} 未处理", job.BpmnProcessId,
                                  job.Key);
        }
      },
      worker_options_);
}

void HistoryData::handleJob(service::zeebe::JobClient& client,
                            const service::zeebe::Job& job) const {
  // Without its evaluators (they could not start) this replica cannot run the job: it is left to
  // the gateway, which offers it again after its timeout, rather than failed, which would cost it
  // a retry for this replica's fault.
  if (auto engine = service::flow::js::Default(); !engine) {
    service::logger::Errorf("流程 [{}] 脚本执行进程不可用, 任务 {} 留待重新分配: {}",
                            job.BpmnProcessId, job.Key, engine.error().Message());
    return;
  }
  auto deadline = service::context::Clock::now() + kJobDeadline;
  // `this` is kept alive by the caller for the whole (synchronous) run.
  service::flow::Flow(deadline, client, job, *APIClient,
                      [this, deadline](const std::string& projectId, const json::Value& settings) {
                        return Handler(deadline, projectId, settings);
                      });
}

errors::Result<json::Value> HistoryData::Handler(service::context::Deadline deadline,
                                                 const std::string& projectId,
                                                 const json::Value& settings) const {
  // A fresh client per job: its token table starts empty, tokens come from the cache. Its
  // requests end by the job's deadline, whatever API.Timeout says.
  auto client = service::api::NewClient(HistoryDataModel->RedisDB, api_)->WithDeadline(deadline);
  return HandleHistoryData(
      projectId, settings,
      [&](service::api::Headers& headers, const json::Value& query, json::Value& answer) {
        auto sent = client->PostQuery(headers, query, answer);
        if (!sent) service::flow::NoteFailure(service::metrics::FailReason::kPlatform);
        return sent;
      });
}

}  // namespace app::bll
