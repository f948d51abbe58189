// Test and benchmark support: the real Redis named by QUILLET_REDIS_ADDR, an in-process platform
// stub, and tokens written into the "authToken" hash. Not part of the library.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "tools/platform-stub/stub_server.h"

namespace service::api::testing {

// A connected cache client, or an error saying why there is none.
inline errors::Result<redisdb::Connector> ConnectRedis() {
  const char* addr = std::getenv("QUILLET_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') {
    return errors::Fail("QUILLET_REDIS_ADDR is not set (start the test servers)");
  }
  config::Redis conf;
  conf.Addrs = std::vector<std::string>{addr};
  return redisdb::NewRedisDB(conf);
}

// Unix seconds from the same clock the client reads.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the token of `project` as the platform's token writer does.
inline errors::Result<void> PutToken(redisdb::Client& redis, const std::string& project,
                                     const std::string& access, int64_t expires_at,
                                     const std::string& type = "Bearer") {
  json::Value token = {{"tokenType", type}, {"expiresAt", expires_at}, {"accessToken", access}};
  auto done =
      redis.HSet(context::Context::Background(), "authToken", {{project, json::Marshal(token)}});
  if (!done) return errors::Fail(done.error());
  return {};
}

inline errors::Result<void> PutRawToken(redisdb::Client& redis, const std::string& project,
                                        const std::string& text) {
  auto done = redis.HSet(context::Context::Background(), "authToken", {{project, text}});
  if (!done) return errors::Fail(done.error());
  return {};
}

inline void DropToken(redisdb::Client& redis, const std::string& project) {
  (void)redis.HDel(context::Context::Background(), "authToken", {project});
}

}  // namespace service::api::testing
