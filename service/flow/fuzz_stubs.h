// In-memory stand-ins for the flow package's fuzz targets: a platform that answers record and
// system-variable lookups from a fixed set of records, a script evaluator that needs no
// interpreter, a workflow client that accepts every command, and a logger that writes nowhere.
// Nothing here touches the network or starts a process, so one input runs in microseconds.
// Each stand-in is stateless apart from what it records; not for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/flow/js/outcome.h"
#include "service/init/zeebe/job_client.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace service::flow::fuzz {

// The records the platform stand-in holds: the same shapes as the template tests' fixture, plus
// the odd answers a platform may give (a record that is not an object, a null system variable,
// a failing lookup).
inline const json::Value& Records() {
  static const json::Value records = {
      {"Node",
       {{"d42", {{"id", "d42"}, {"name", "pump-7"}, {"props", {{"rate", 1.5}, {"tags", {1, 2}}}}}},
        {"odd", {1, "two", nullptr}},
        {"down", "error"}}},
      {"User", {{"u1", {{"id", "u1"}, {"name", "li"}}}}},
      {"Model", {{"m1", {{"id", "m1"}, {"name", "boiler"}}}}},
      {"Department", {{"g1", {{"id", "g1"}, {"name", "ops"}}}}},
      {"SystemVariable",
       {{"rate", {{{"uid", "rate"}, {"type", "number"}, {"value", 0.25}}}},
        {"site", {{{"uid", "site"}, {"type", "string"}, {"VALUE", "north"}}}},
        {"unset", {{{"uid", "unset"}, {"type", "string"}}}},
        {"null", {nullptr}},
        {"text", {"value"}},
        {"object", {{"value", 1}}},
        {"down", "error"}}},
  };
  return records;
}

// The platform: resource reads by id and queries filtered by "uid" are answered from Records();
// an entry "error" fails the call; everything else fails as a platform without that endpoint.
class MemoryClient final : public api::Client {
 public:
  template <class T>
  using Result = api::Result<T>;
  using Headers = api::Headers;
  using URL = api::URL;
  using Body = api::Body;

  Result<std::shared_ptr<const api::AuthToken>> FindToken(const std::string&) override {
    return std::make_shared<const api::AuthToken>(api::AuthToken{"Bearer", 4102444800, "fuzz"});
  }

  // Nothing here waits on a network: this client serves any deadline. Not owning: the view is
  // used only during the call that asked for it, while the caller's client lives.
  std::shared_ptr<api::Client> WithDeadline(context::Deadline) const override {
    return std::shared_ptr<api::Client>(const_cast<MemoryClient*>(this), [](api::Client*) {});
  }
  Result<void> Get(const URL&, Headers&, json::Value&) override { return Absent(); }
  Result<void> Post(const URL&, Headers&, Body, json::Value&) override { return Absent(); }
  Result<void> Put(const URL&, Headers&, Body, json::Value&) override { return Absent(); }
  Result<void> Patch(const URL&, Headers&, Body, json::Value&) override { return Absent(); }
  Result<void> Delete(const URL&, Headers&, json::Value&) override { return Absent(); }
  api::ResponseResult GetResp(const URL&, Headers&, json::Value&) override { return AbsentResp(); }
  api::ResponseResult PostResp(const URL&, Headers&, Body, json::Value&) override {
    return AbsentResp();
  }
  api::ResponseResult PutResp(const URL&, Headers&, Body, json::Value&) override {
    return AbsentResp();
  }
  api::ResponseResult PatchResp(const URL&, Headers&, Body, json::Value&) override {
    return AbsentResp();
  }
  api::ResponseResult DeleteResp(const URL&, Headers&, json::Value&) override {
    return AbsentResp();
  }
  Result<void> PostQuery(Headers&, const json::Value&, json::Value&) override { return Absent(); }
  Result<void> GetQuery(Headers&, const json::Value&, json::Value&) override { return Absent(); }
  Result<void> PostLatest(Headers&, const json::Value&, json::Value&) override { return Absent(); }
  Result<void> GetLatest(Headers&, const json::Value&, json::Value&) override { return Absent(); }
  Result<void> ChangeCommand(Headers&, const std::string&, const json::Value&,
                             json::Value&) override {
    return Absent();
  }
  Result<void> FindTagsById(Headers&, const std::string&, json::Value&) override {
    return Absent();
  }
  Result<void> FindGatewayByType(Headers&, const std::string&, json::Value&) override {
    return Absent();
  }
  api::StatusResult FindFlowTaskById(Headers&, const std::string&, json::Value&) override {
    return {404, errors::Error("404 page not found")};
  }
  Result<std::string> DriverConfig(Headers&, const std::string&, const std::string&) override {
    return errors::Fail("请求状态:404,响应:404 page not found");
  }
  api::StatusResult FindProjectQuery(Headers&, std::chrono::milliseconds, const json::Value&,
                                     json::Value&) override {
    return {404, errors::Error("404 page not found")};
  }

#define QUILLET_FUZZ_BODY_Query(Name) \
  { return Query(#Name, headers, query, result); }
#define QUILLET_FUZZ_BODY_ById(Name) \
  { return ById(#Name, headers, id, result); }
#define QUILLET_FUZZ_BODY_Save(Name) \
  { return Write(headers, data, result); }
#define QUILLET_FUZZ_BODY_Del(Name) \
  { return Write(headers, id, result); }
#define QUILLET_FUZZ_BODY_Update(Name) \
  { return Write(headers, data, result, id); }
#define QUILLET_FUZZ_BODY_Replace(Name) \
  { return Write(headers, data, result, id); }
#define QUILLET_FUZZ_BODY_UpdateAll(Name) \
  { return Write(headers, data, result); }
#define QUILLET_FUZZ_BODY_ReplaceAll(Name) \
  { return Write(headers, data, result); }
#define QUILLET_FUZZ_IMPL(kind, Name) override QUILLET_FUZZ_BODY_##kind(Name)
#define QUILLET_FUZZ_DEFINE_RESOURCE(Name, base_path, read_path, shape) \
  QUILLET_API_SHAPE_##shape(QUILLET_API_SIG, Name, QUILLET_FUZZ_IMPL)
  QUILLET_API_RESOURCES(QUILLET_FUZZ_DEFINE_RESOURCE)
#undef QUILLET_FUZZ_DEFINE_RESOURCE
#undef QUILLET_FUZZ_IMPL

  Result<void> FindWarnQuery(Headers&, bool, const json::Value&, json::Value&) override {
    return Absent();
  }
  Result<void> FindWarnById(Headers&, const std::string&, bool, json::Value&) override {
    return Absent();
  }
  Result<void> SaveWarn(Headers&, const json::Value&, bool, json::Value&) override {
    return Absent();
  }
  Result<void> DelWarnById(Headers&, const std::string&, bool, json::Value&) override {
    return Absent();
  }
  Result<void> UpdateWarnById(Headers&, const std::string&, bool, const json::Value&,
                              json::Value&) override {
    return Absent();
  }
  Result<void> ReplaceWarnById(Headers&, const std::string&, bool, const json::Value&,
                               json::Value&) override {
    return Absent();
  }
  Result<void> FindExtQuery(Headers&, const std::string&, const json::Value&,
                            json::Value&) override {
    return Absent();
  }
  Result<void> FindExtById(Headers&, const std::string&, const std::string&,
                           json::Value&) override {
    return Absent();
  }
  Result<void> SaveExt(Headers&, const std::string&, const json::Value&, json::Value&) override {
    return Absent();
  }
  Result<void> SaveManyExt(Headers&, const std::string&, const json::Value&,
                           json::Value&) override {
    return Absent();
  }
  Result<void> DelExtById(Headers&, const std::string&, const std::string&, json::Value&) override {
    return Absent();
  }
  Result<void> DelExtAll(Headers&, const json::Value&, json::Value&) override { return Absent(); }
  Result<void> DelManyExt(Headers&, const std::string&, const json::Value&, json::Value&) override {
    return Absent();
  }
  Result<void> UpdateExtById(Headers&, const std::string&, const std::string&, const json::Value&,
                             json::Value&) override {
    return Absent();
  }
  Result<void> UpdateManyExt(Headers&, const std::string&, const json::Value&, const json::Value&,
                             json::Value&) override {
    return Absent();
  }
  Result<void> ReplaceExtById(Headers&, const std::string&, const std::string&, const json::Value&,
                              json::Value&) override {
    return Absent();
  }

  // Lookups answered since the client was made.
  int lookups = 0;

 private:
  static std::unexpected<errors::Error> Absent() { return errors::Fail("404 page not found"); }
  static api::ResponseResult AbsentResp() { return {std::nullopt, errors::Error("no platform")}; }

  // Every lookup must carry the project it acts for.
  static errors::Result<void> Project(const Headers& headers) {
    auto project = headers.find("x-request-project");
    if (project == headers.end() || project->second.empty())
      return errors::Fail("no x-request-project");
    return {};
  }

  static Result<void> Answer(const json::Value* entry, json::Value& result) {
    if (entry == nullptr) return errors::Fail("{\"message\":\"not found\"}");
    if (*entry == "error") return errors::Fail("connection refused");
    result = *entry;
    return {};
  }

  Result<void> ById(std::string_view resource, Headers& headers, const std::string& id,
                    json::Value& result) {
    ++lookups;
    if (auto project = Project(headers); !project) return project;
    const json::Value& table = Records().value(std::string(resource), json::Value::object());
    auto it = table.find(id);
    return Answer(it == table.end() ? nullptr : &*it, result);
  }

  Result<void> Query(std::string_view resource, Headers& headers, const json::Value& query,
                     json::Value& result) {
    ++lookups;
    if (auto project = Project(headers); !project) return project;
    const json::Value* uid = nullptr;
    if (auto filter = query.find("filter"); filter != query.end() && filter->is_object()) {
      if (auto it = filter->find("uid"); it != filter->end() && it->is_string()) uid = &*it;
    }
    const json::Value& table = Records().value(std::string(resource), json::Value::object());
    if (uid == nullptr) return Answer(&table, result);
    auto it = table.find(uid->get_ref<const std::string&>());
    if (it == table.end()) {
      result = json::Value::array();
      return {};
    }
    return Answer(&*it, result);
  }

  template <class... Ignored>
  static Result<void> Write(Headers&, const Ignored&...) {
    return errors::Fail("read-only platform");
  }
};

// Settings scripts without an interpreter: a script that is JSON text has that value; one that
// starts with "while" runs out of time and one that starts with "new Array" out of memory; any
// other script throws.
inline js::Outcome FakeEvaluate(std::string_view script, std::string_view /*tenant*/) {
  static const js::Limits limits;
  if (auto value = json::Unmarshal(script)) return std::move(*value);
  if (script.starts_with("while")) return limits.Timeout();
  if (script.starts_with("new Array")) return limits.OutOfMemory();
  return js::ScriptError{"SyntaxError: Unexpected token"};
}

// The workflow engine: accepts every command and keeps the last completion's variables.
class AcceptingJobClient final : public zeebe::JobClient {
 public:
  errors::Result<void> CompleteJob(context::Deadline, int64_t,
                                   const std::string& variables) override {
    completed = variables;
    return {};
  }
  errors::Result<void> FailJob(context::Deadline, int64_t, int32_t, const std::string&) override {
    return {};
  }

  std::string completed;
};

// A log output that drops every line, so warnings cost nothing while fuzzing.
class Discard final : public logger::Writer {
 public:
  errors::Result<void> Write(std::string_view) override { return {}; }
};

}  // namespace service::flow::fuzz
