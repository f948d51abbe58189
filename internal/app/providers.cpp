#include "internal/app/providers.h"

#include "internal/app/config/config.h"
#include "service/flow/js/engine.h"
#include "service/init/logger/new_logger.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/job_worker.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/metrics.h"

namespace app {
namespace {

using service::errors::Fail;
using service::errors::Result;

Result<Cleanup> StartEvaluators(Graph&) {
  // The evaluator processes (as many as the CPUs, extras up to one per handler thread while
  // scripts run long) take longer to start than anything else: they start first and warm up
  // while the service connects and opens its worker; a job that comes meanwhile waits for them.
  // Init ends with them ready, or fails. They are ended after the worker drained.
  auto worker = service::zeebe::ResolveWorkerOptions(config::C.Zeebe);
  if (!worker) return Fail(worker.error());
  service::flow::js::StartConfigure(config::C.JS, worker->Concurrency);
  return Cleanup([] { service::flow::js::Shutdown(); });
}

Result<Cleanup> InitMongoDB(Graph& graph) {
  // A client that was made but did not answer the ping is dropped with the failure: the
  // connectors made before it are released by the caller, and nothing of it outlives start-up.
  auto made = service::mongodb::NewMongoDB(config::C.Mongo);
  if (!made) return Fail(made.error().error);
  graph.DB = made->client;
  return Cleanup(std::move(made->cleanup));
}

Result<Cleanup> InitRedisDB(Graph& graph) {
  auto made = service::redisdb::NewRedisDB(config::C.Redis);
  if (!made) return Fail(made.error());
  graph.RedisDB = made->product;
  return Cleanup(std::move(made->cleanup));
}

Result<Cleanup> InitZBCClient(Graph& graph) {
  // The worker's settings are checked first: a wrong one ends start-up before anything connects.
  auto worker = service::zeebe::ResolveWorkerOptions(config::C.Zeebe);
  if (!worker) return Fail(worker.error());
  graph.Worker = std::move(*worker);
  auto made = service::zeebe::NewZeebe(config::C.Zeebe);
  if (!made) return Fail(made.error());
  graph.ZBClient = made->product;
  return Cleanup(std::move(made->cleanup));
}

Result<Cleanup> InitHistoryDataModel(Graph& graph) {
  graph.HistoryDataModel = std::make_shared<model::HistoryData>(
      model::HistoryData{graph.DB, graph.RedisDB, graph.ZBClient});
  return Cleanup();
}

Result<Cleanup> InitMQ(Graph& graph) {
  auto made = service::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ);
  if (!made) return Fail(made.error());
  graph.Mq = made->product;
  return Cleanup(std::move(made->cleanup));
}

Result<Cleanup> InitAPIClient(Graph& graph) {
  graph.APIClient = service::api::NewClient(graph.RedisDB, config::C.API);
  return Cleanup();
}

Result<Cleanup> InitHistoryDataBll(Graph& graph) {
  namespace js = service::flow::js;
  service::metrics::SetEvaluatorSource([] {
    auto live = js::Current();
    if (!live) return service::metrics::EvaluatorFigures{};
    const js::Engine::ContextCounts made = live->ContextsMade();
    return service::metrics::EvaluatorFigures{.restarts = live->Restarts(),
                                              .running = live->Running(),
                                              .slow = live->Slow(),
                                              .kept_contexts = made.kept,
                                              .fresh_contexts = made.fresh};
  });
  graph.HistoryDataBll = std::make_shared<bll::HistoryData>(
      graph.HistoryDataModel, graph.Mq, graph.APIClient, config::C.API, graph.Worker);
  return Cleanup([] { service::metrics::SetEvaluatorSource(nullptr); });
}

}  // namespace

Result<Cleanup> InitLogger() { return service::logger::NewLogger(config::C.Log); }

const std::vector<ProviderStep>& ProviderSteps() {
  static const std::vector<ProviderStep> steps = {
      {"evaluators", StartEvaluators}, {"mongodb", InitMongoDB},        {"redis", InitRedisDB},
      {"zeebe", InitZBCClient},        {"model", InitHistoryDataModel}, {"mq", InitMQ},
      {"api", InitAPIClient},          {"bll", InitHistoryDataBll},
  };
  return steps;
}

}  // namespace app
