// The service's workflow connection: the Zeebe client made from the `Zeebe` configuration
// section, with the standard Zeebe client environment variables taking precedence.
#pragma once

#include <functional>
#include <memory>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/job_worker.h"

namespace service::zeebe {

// A connector's product and the clean-up that releases it.
struct Connector {
  std::shared_ptr<Client> product;
  std::function<void()> cleanup;
};

// The settings `cfg` gives once ZEEBE_ADDRESS, ZEEBE_HOST, ZEEBE_PORT,
// ZEEBE_INSECURE_CONNECTION, ZEEBE_CA_CERTIFICATE_PATH and ZEEBE_KEEP_ALIVE are applied; an
// unreadable variable is an error.
errors::Result<ConnectionSettings> ResolveSettings(const config::Zeebe& cfg);

// The job worker's settings from `cfg`: a key left 0 (or empty) takes WorkerOptions' default, and
// each activation request may take RequestTimeout plus 10 s. Error: a key outside its range
// ("Zeebe.HandlerThreads must be between 1 and 256, got 1000").
errors::Result<WorkerOptions> ResolveWorkerOptions(const config::Zeebe& cfg);

// The workflow client and its clean-up (graceful worker stop, then close; a close error is logged
// as "zb close error: …"). Error: "创建流程引擎客户端错误: …" with the cause in detail.
errors::Result<Connector> NewZeebe(const config::Zeebe& cfg);

}  // namespace service::zeebe
