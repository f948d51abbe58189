// Test support for jobs through the quillet binary: the records and the history answer the
// platform stub serves, "historyData" jobs as the gateway double hands them out, and the
// configuration file that points the service at these peers.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/quillet/test_process.h"
#include "service/init/zeebe/job.h"
#include "service/util/json/json.h"

namespace quillet_test {

namespace json = service::json;

inline constexpr int kNodes = 10;

inline std::string Project(int i) { return "p" + std::to_string(i); }
inline std::string Token(int i) { return "tok-" + Project(i); }
inline std::string NodeId(int i) { return "n" + std::to_string(i); }
inline json::Value NodeRef(const std::string& id) { return {{"_tableName", "node"}, {"id", id}}; }

// Nodes n0…n9 named "name-n0"…, one system variable, and one history answer for any query.
inline json::Value Fixture() {
  json::Value nodes = json::Value::object();
  for (int i = 0; i < kNodes; ++i) {
    nodes[NodeId(i)] = {{"id", NodeId(i)}, {"name", "name-" + NodeId(i)}};
  }
  json::Value fixture = *json::Unmarshal(R"({
    "systemVariable": [{"uid": "interval", "type": "number", "value": 60}],
    "query": {"results": [{"series": [{"name": "m", "columns": ["time", "temp"],
                                        "values": [["2024-01-01T00:00:00Z", 21.5]]}]}]}})");
  fixture["node"] = nodes;
  return fixture;
}

// A history query for node `id` carrying `probe` (resolved with the rest of the settings).
inline json::Value QueryWith(const json::Value& probe, const std::string& id = "n1") {
  return {{"query", {{{"id", id}, {"measurement", "m"}, {"limit", 1}, {"probe", probe}}}}};
}

// A "historyData" job of `project` with the settings `config` (sent as its JSON text) or the
// custom headers `raw_headers` when given; its variables are `variables` plus "#project".
inline service::zeebe::Job HistoryJob(const json::Value& config, json::Value variables,
                                      int project = 0,
                                      std::optional<std::string> raw_headers = std::nullopt) {
  service::zeebe::Job job;
  job.Type = "historyData";
  job.BpmnProcessId = "jobs-test";
  job.ElementId = "step";
  job.Retries = 3;
  job.CustomHeaders =
      raw_headers ? *raw_headers : json::Marshal({{"config", json::Marshal(config)}});
  if (variables.is_object()) variables["#project"] = Project(project);
  job.Variables = json::Marshal(variables);
  return job;
}

// The peers and limits of one service run. The store, cache and broker default to the test
// servers; an empty one means they are not running.
struct ServiceSettings {
  std::string mongo = Env("QUILLET_MONGO_URI");
  std::string redis = Env("QUILLET_REDIS_ADDR");
  std::string mqtt_port = Env("QUILLET_MQTT_PORT");
  std::string api_host{};
  int api_timeout = 10;  // seconds
  int max_body_mb = 0;   // 0: the service's default
  std::string gateway{};
  int shutdown_timeout = 20;  // seconds
  int script_timeout_ms = 2000;
  int script_memory_mb = 64;
  std::string zeebe_more{};  // more keys of the Zeebe section, e.g. "StreamEnabled: true"
  std::string js_more{};     // more keys of the JS section, e.g. "ModulesDir: modules"

  bool HaveTestServers() const { return !mongo.empty() && !redis.empty() && !mqtt_port.empty(); }

  // The configuration file (YAML), logging JSON lines at info level to q.log.
  std::string Text() const {
    std::string api = fmt::format("Host: \"{}\", Timeout: {}", api_host, api_timeout);
    if (max_body_mb > 0) api += fmt::format(", MaxBodySize: {}", max_body_mb);
    return fmt::format(
        "Log: {{Level: 4, Format: json, Output: file, OutputFile: q.log}}\n"
        "Mongo: {{Addr: \"{}\"}}\nRedis: {{Addrs: [\"{}\"]}}\nMQTT: {{Host: 127.0.0.1, Port: {}}}\n"
        "API: {{{}}}\n"
        "Zeebe: {{GatewayAddress: \"{}\", UsePlaintextConnection: true, ShutdownTimeout: {}{}}}\n"
        "JS: {{Timeout: {}, MemoryLimit: {}{}}}\n",
        mongo, redis, mqtt_port, api, gateway, shutdown_timeout,
        zeebe_more.empty() ? "" : ", " + zeebe_more, script_timeout_ms, script_memory_mb,
        js_more.empty() ? "" : ", " + js_more);
  }
};

}  // namespace quillet_test
