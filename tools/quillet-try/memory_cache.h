// An in-memory cache client for the dry-run tool: keys and hashes in one map, no expiry, no
// pipelines. It lets the API client find the service token the tool makes up when the platform is
// answered from a file. Safe for concurrent use: the map is guarded by the client's mutex.
#pragma once

#include <memory>

#include "service/init/redisdb/client.h"

namespace tools::quillet_try {

std::shared_ptr<service::redisdb::Client> NewMemoryCache();

}  // namespace tools::quillet_try
