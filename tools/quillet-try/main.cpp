// quillet-try: for people writing BPMN steps. Given the step's settings and the process variables
// (and optionally a recorded history answer), prints the resolved settings and the result object
// the "historyData" step would produce, through the worker's own resolution and reshaping, and
// how each settings string evaluated as a script was answered (literal, reused or fresh context).
//
// Platform lookups (records, system variables, the history query) go to a real platform with
// --api-host (service tokens read from Redis at --redis), or are answered in process from a
// platform-stub fixture file (--fixture). --answer answers the history query from a file in
// either case.
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "service/init/redisdb/redisdb.h"
#include "tools/platform-stub/stub_server.h"
#include "tools/quillet-try/dry_run.h"
#include "tools/quillet-try/memory_cache.h"

namespace {

namespace json = service::json;
namespace errors = service::errors;

errors::Result<json::Value> ReadJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::Unmarshal(text.str());
  if (!value) return errors::Fail(path + ": " + value.error().Message());
  return value;
}

int Fail(const std::string& message) {
  std::cerr << "quillet-try: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quillet-try: dry-run a historyData step"};
  std::string settings_path, variables_path, answer_path, fixture_path, api_host,
      redis_addr = "127.0.0.1:6379";
  app.add_option("settings", settings_path,
                 "the step's settings (the \"config\" header) as a JSON file")
      ->required();
  app.add_option("variables", variables_path, "the process variables as a JSON file")->required();
  app.add_option("--answer", answer_path, "a recorded answer of the history query (JSON file)");
  app.add_option("--fixture", fixture_path,
                 "platform-stub fixture answering record lookups (and the query)");
  app.add_option("--api-host", api_host,
                 "the platform's address (host:port) for lookups and the query");
  app.add_option("--redis", redis_addr, "Redis holding the service tokens, with --api-host");
  CLI11_PARSE(app, argc, argv);

  auto settings = ReadJson(settings_path);
  if (!settings) return Fail(settings.error().Message());
  auto variables = ReadJson(variables_path);
  if (!variables) return Fail(variables.error().Message());
  std::optional<json::Value> answer;
  if (!answer_path.empty()) {
    auto read = ReadJson(answer_path);
    if (!read) return Fail(read.error().Message());
    answer = *read;
  }

  service::config::API apiConfig;
  std::shared_ptr<service::redisdb::Client> cache;
  std::function<void()> release;
  tools::platform_stub::StubServer stub;
  if (!api_host.empty()) {
    service::config::Redis redis;
    redis.Addrs = std::vector<std::string>{redis_addr};
    auto connected = service::redisdb::NewRedisDB(redis);
    if (!connected) return Fail(connected.error().Message());
    cache = connected->product;
    release = connected->cleanup;
    apiConfig.Host = api_host;
  } else {
    json::Value fixture = json::Value::object();
    if (!fixture_path.empty()) {
      auto read = ReadJson(fixture_path);
      if (!read) return Fail(read.error().Message());
      fixture = *read;
    }
    stub.SetFixture(fixture);
    auto port = stub.Start(0);
    if (!port) return Fail(port.error().Message());
    apiConfig.Host = stub.Address();
    // The in-process platform accepts any token; the client still wants one for the project.
    cache = tools::quillet_try::NewMemoryCache();
    const json::Value* project =
        variables->is_object() ? json::FindMemberFold(*variables, "#project") : nullptr;
    json::Value token = {
        {"tokenType", "Bearer"}, {"expiresAt", 4102444800}, {"accessToken", "dry-run"}};
    (void)cache->HSet(service::context::Context::Background(), "authToken",
                      {{project ? json::TextForm(*project) : "", json::Marshal(token)}});
  }
  auto apiClient = service::api::NewClient(cache, apiConfig);
  app::bll::HistoryQuery post = [&](service::api::Headers& headers, const json::Value& query,
                                    json::Value& out) {
    if (answer) {
      out = *answer;
      return errors::Result<void>{};
    }
    return apiClient->PostQuery(headers, query, out);
  };

  auto run = tools::quillet_try::Try(*settings, *variables, *apiClient, post);
  if (release) release();
  if (!run) return Fail(run.error().Message());
  for (const auto& warning : run->Warnings)
    std::cerr << "quillet-try: warning: " << warning << "\n";
  // How each evaluated string ran, so a slow step shows which strings missed the cheap path.
  json::Value evaluations = json::Value::array();
  for (const auto& e : run->Evaluations) {
    evaluations.push_back({{"script", e.Script}, {"path", e.Path}});
  }
  std::cout << json::MarshalIndent(json::Value{{"settings", run->Settings},
                                               {"result", run->Result},
                                               {"evaluations", evaluations}},
                                   "", "  ")
            << std::endl;
  return 0;
}
