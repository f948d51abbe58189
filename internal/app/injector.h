// The object graph of the service and its wiring.
//
// BuildInjector makes every object once, at start-up, on the main thread, from the process-wide
// configuration: the connectors in a fixed order, each by one provider step (providers.h), then
// the objects that only combine them. The graph is shared read-only for the life of the process;
// its connectors are released by the clean-up action BuildInjector returns, in the reverse order of
// their making.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/bll/history_data.h"
#include "internal/app/cleanup.h"
#include "internal/app/model/model/history_data.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/job_worker.h"

namespace app {

// Everything the provider steps make, filled in step order; a step reads what earlier steps made.
struct Graph {
  std::shared_ptr<service::mongodb::Client> DB;
  std::shared_ptr<service::redisdb::Client> RedisDB;
  std::shared_ptr<service::zeebe::Client> ZBClient;
  service::zeebe::WorkerOptions Worker;  // the job worker's settings, read with the client
  std::shared_ptr<model::HistoryData> HistoryDataModel;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  std::shared_ptr<bll::HistoryData> HistoryDataBll;
};

// The root of the object graph: what start-up hands to the job worker.
struct Injector {
  std::shared_ptr<bll::HistoryData> HistoryDataBll;
};

// One provider step: makes its product into the graph and returns the product's clean-up action
// (empty when there is nothing to release), or the constructor's error.
struct ProviderStep {
  std::string name;
  std::function<service::errors::Result<Cleanup>(Graph&)> make;
};

// The injector and the clean-up action releasing its connectors.
struct Wired {
  std::shared_ptr<Injector> injector;
  Cleanup cleanup;
};

// Runs `steps` in order on `graph`. When a step fails (or throws), the clean-ups of the steps
// already done run in reverse order and the step's error is returned unchanged; otherwise returns
// one action running all the clean-ups in reverse order.
service::errors::Result<Cleanup> RunProviderSteps(const std::vector<ProviderStep>& steps,
                                                  Graph& graph);

// Builds the object graph from the process-wide configuration. Errors are the constructors'.
service::errors::Result<Wired> BuildInjector();

// Opens the job worker on the built graph. Returns the drain action, which stops the worker
// gracefully and runs at shutdown before the connectors are released.
service::errors::Result<Cleanup> OpenJobWorker(Injector& injector);

}  // namespace app
