#include "internal/app/bll/history_data.h"

#include "service/flow/flow.h"

namespace app::bll {

namespace {
constexpr std::chrono::seconds kJobDeadline{60};
}

HistoryData::HistoryData(std::shared_ptr<model::HistoryData> historyDataModel,
                         std::shared_ptr<service::mq::MQ> mq,
                         std::shared_ptr<service::api::Client> apiClient, service::config::API api)
    : HistoryDataModel(std::move(historyDataModel)),
      Mq(std::move(mq)),
      APIClient(std::move(apiClient)),
      api_(std::move(api)) {}

void HistoryData::JobHandler() {
  HistoryDataModel->ZBClient->NewJobWorker(
      kJobType, [this](service::zeebe::JobClient& client, const service::zeebe::Job& job) {
        handleJob(client, job);
      });
}

void HistoryData::handleJob(service::zeebe::JobClient& client,
                            const service::zeebe::Job& job) const {
  auto deadline = service::context::Clock::now() + kJobDeadline;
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
        return client->PostQuery(headers, query, answer);
      });
}

}  // namespace app::bll
