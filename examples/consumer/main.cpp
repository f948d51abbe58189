// consumer: a small service built on the installed shared service library. It reads its
// configuration file (JSON, YAML or TOML, with the environment overrides), sets up logging from
// its Log section, connects to Redis and asks the platform's history endpoint for one device's
// series with the project's service token (read from Redis by the API client). It prints how many
// results came back and ends with 0, or logs the error and ends with 1.
//
//   consumer CONFIG_FILE PROJECT DEVICE_ID
#include <cstdio>
#include <string>

#include "internal/app/config/config.h"
#include "service/api/client.h"
#include "service/init/logger/new_logger.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"

namespace logger = service::logger;
namespace json = service::json;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consumer CONFIG_FILE PROJECT DEVICE_ID\n");
    return 2;
  }
  const std::string project = argv[2], device = argv[3];
  auto log = logger::WithContext(
      logger::NewTagContext(service::context::Context::Background(), "consumer"));

  auto config = app::config::Load({argv[1]});
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Message().c_str());
    return 1;
  }
  auto log_file = logger::NewLogger(config->Log);
  if (!log_file) {
    std::fprintf(stderr, "%s\n", log_file.error().Message().c_str());
    return 1;
  }

  auto redis = service::redisdb::NewRedisDB(config->Redis);
  if (!redis) {
    log.Errorf("{}", redis.error().Message());
    return 1;
  }
  auto api = service::api::NewClient(redis->product, config->API);

  service::api::Headers headers{{"x-request-project", project}};
  json::Value query = json::Value::array({{{"id", device}, {"measurement", "temperature"}}});
  json::Value answer;
  auto sent = api->PostQuery(headers, query, answer);
  int status = 0;
  if (sent) {
    const json::Value* results =
        answer.is_object() && answer.contains("results") ? &answer["results"] : nullptr;
    const size_t count = results && results->is_array() ? results->size() : 0;
    log.Infof("历史数据查询完成: 项目 {}, 设备 {}", project, device);
    std::printf("consumer: %zu results for %s\n", count, device.c_str());
  } else {
    log.Errorf("历史数据查询失败: {}", sent.error().Message());
    status = 1;
  }
  redis->cleanup();
  (*log_file)();
  return status;
}
